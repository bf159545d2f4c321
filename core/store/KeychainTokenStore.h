#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/store/TokenStore.h"

namespace spendlark {

// Tokens in the desktop keychain (the Secret Service, through libsecret): one item per
// account, identified by exactly two attributes, the service "Spendlark" and the account id.
// Items of the account written by other programs or schemas count as its items too: load
// reads one, save leaves exactly one (the new token) and remove removes them all.
// There is no fallback: when no Secret Service is reachable every call throws KeychainError,
// and a token is never written anywhere else. Stateless; every call goes to the service.
class KeychainTokenStore final : public TokenStore {
public:
    KeychainTokenStore() = default;

    void save(const std::string& token, const std::string& accountID) override;
    std::optional<std::string> load(const std::string& accountID) override;
    void remove(const std::string& accountID) override;
    // Every account with an item of the service, locked or not; nothing is unlocked for it.
    std::optional<std::vector<std::string>> storedAccountIDs() override;
};

}  // namespace spendlark
