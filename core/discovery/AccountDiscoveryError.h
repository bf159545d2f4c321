#pragma once

#include <cstdint>
#include <exception>

namespace spendlark {

// The error of account discovery. Callers match on the case and word their own messages,
// so what() names only the case.
class AccountDiscoveryError : public std::exception {
public:
    enum class Case {
        httpStatus,
        invalidToken,
        insufficientPermissions,
        noAccounts,
        invalidResponse,
        networkError,
    };

    static AccountDiscoveryError httpStatus(std::int64_t status) {
        return AccountDiscoveryError(Case::httpStatus, status);
    }
    static AccountDiscoveryError invalidToken() {
        return AccountDiscoveryError(Case::invalidToken);
    }
    static AccountDiscoveryError insufficientPermissions() {
        return AccountDiscoveryError(Case::insufficientPermissions);
    }
    static AccountDiscoveryError noAccounts() { return AccountDiscoveryError(Case::noAccounts); }
    static AccountDiscoveryError invalidResponse() {
        return AccountDiscoveryError(Case::invalidResponse);
    }
    static AccountDiscoveryError networkError() {
        return AccountDiscoveryError(Case::networkError);
    }

    Case kind() const { return case_; }
    // The HTTP status of httpStatus; 0 for every other case.
    std::int64_t status() const { return status_; }

    const char* what() const noexcept override;

    friend bool operator==(const AccountDiscoveryError& a, const AccountDiscoveryError& b) {
        return a.case_ == b.case_ && a.status_ == b.status_;
    }

private:
    explicit AccountDiscoveryError(Case c, std::int64_t status = 0) : case_(c), status_(status) {}

    Case case_;
    std::int64_t status_;
};

}  // namespace spendlark
