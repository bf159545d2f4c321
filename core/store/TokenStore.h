#pragma once

#include <optional>
#include <string>
#include <vector>

namespace spendlark {

// The replaceable store of API tokens by account id. Failures are thrown (KeychainError for
// the keychain store).
class TokenStore {
public:
    virtual ~TokenStore() = default;

    // Stores the token, replacing any stored token of that account.
    virtual void save(const std::string& token, const std::string& accountID) = 0;
    // The stored token, or none when the account has none.
    virtual std::optional<std::string> load(const std::string& accountID) = 0;
    // Removes the account's token; removing a token that does not exist succeeds.
    virtual void remove(const std::string& accountID) = 0;
    // The ids of every account with a stored token; none when this store cannot list them.
    // Left for every store to say, so that a store that wraps another cannot forget to ask it.
    virtual std::optional<std::vector<std::string>> storedAccountIDs() = 0;
};

}  // namespace spendlark
