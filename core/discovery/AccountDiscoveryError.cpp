/*
 * Turns the stored case into a fixed string literal, so what() allocates nothing and its pointer
 * outlives the error object; the HTTP status is left out of the text.
 */
#include "core/discovery/AccountDiscoveryError.h"

namespace spendlark {

const char* AccountDiscoveryError::what() const noexcept {
    switch (case_) {
        case Case::httpStatus:
            return "account discovery: HTTP status";
        case Case::invalidToken:
            return "account discovery: invalid token";
        case Case::insufficientPermissions:
            return "account discovery: insufficient permissions";
        case Case::noAccounts:
            return "account discovery: no accounts";
        case Case::invalidResponse:
            return "account discovery: invalid response";
        case Case::networkError:
            return "account discovery: network error";
    }
    // Reached only when case_ holds none of the enumerators.
    return "account discovery error";
}

}  // namespace spendlark
