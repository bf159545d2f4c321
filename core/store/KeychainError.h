#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace spendlark {

// A failure of the keychain token store. status is 0 when an item was read but its data
// is not a token (not UTF-8 text); otherwise it is the code of the Secret Service failure,
// and domain names the error domain that code belongs to (GLib quark names such as
// "g-io-error-quark", "g-dbus-error-quark" or "secret-error"). what() says in words what
// went wrong (no Secret Service answered, the keyring is locked, ...), then the code and
// domain. Never carries a token.
class KeychainError : public std::exception {
public:
    // The status of a failure whose own code is 0 (the generic "failed" of G_IO_ERROR and
    // G_DBUS_ERROR), since a status of 0 means an item that holds no token.
    static constexpr std::int32_t genericFailure = -1;

    // A status given with a domain is a failure's code, so 0 there becomes genericFailure.
    explicit KeychainError(std::int32_t status, std::string domain = {});

    std::int32_t status() const { return status_; }
    const std::string& domain() const { return domain_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::int32_t status_;
    std::string domain_;
    std::string what_;
};

}  // namespace spendlark
