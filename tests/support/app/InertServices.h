#pragma once

// Services for models whose tests and benchmarks never use them: no tokens are kept, launch at
// login stays off, and nothing is delivered.

#include <functional>
#include <optional>
#include <string>

#include "Spendlark/platform/LoginItem.h"
#include "Spendlark/platform/Notifier.h"
#include "core/store/TokenStore.h"

namespace spendlark::test {

class NoTokens final : public TokenStore {
public:
    void save(const std::string&, const std::string&) override {}
    std::optional<std::string> load(const std::string&) override { return std::nullopt; }
    void remove(const std::string&) override {}
    std::optional<std::vector<std::string>> storedAccountIDs() override { return std::nullopt; }
};

class NoLoginItem final : public LoginItem {
public:
    bool isEnabled() const override { return false; }
    void registerItem() override {}
    void unregisterItem() override {}
};

class NoNotifier final : public Notifier {
public:
    void requestAuthorization() override {}
    void deliver(const NotificationRequest&, std::function<void(bool)> done) override {
        done(false);
    }
};

}  // namespace spendlark::test
