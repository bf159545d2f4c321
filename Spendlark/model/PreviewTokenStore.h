#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/store/TokenStore.h"

namespace spendlark {

// The design preview's token store: in memory only, gone when the process ends. Never throws.
class PreviewTokenStore final : public TokenStore {
public:
    void save(const std::string& token, const std::string& accountID) override {
        values[accountID] = token;
    }
    std::optional<std::string> load(const std::string& accountID) override {
        auto it = values.find(accountID);
        return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void remove(const std::string& accountID) override { values.erase(accountID); }
    std::optional<std::vector<std::string>> storedAccountIDs() override { return std::nullopt; }

    std::map<std::string, std::string> values;
};

}  // namespace spendlark
