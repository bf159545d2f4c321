/*
 * Turns the case of a billing error into a fixed English text. Only the case is read, never the
 * payload, and each result is a string literal, so the pointer outlives the error object and
 * nothing here can throw.
 */
#include "core/api/BillingError.h"

namespace spendlark {

const char* BillingError::what() const noexcept {
    switch (case_) {
        case Case::httpStatus:
            return "billing API answered with an HTTP error status";
        case Case::requestFailure:
            return "billing API request failed";
        case Case::decoding:
            return "billing API answer could not be decoded";
        case Case::invalidToken:
            return "invalid API token";
        case Case::insufficientPermissions:
            return "API token lacks billing permissions";
        case Case::invalidResponse:
            return "invalid response from the billing API";
        case Case::answerTooLarge:
            return "billing API answer too large";
        case Case::apiFailure:
            return "billing API reported a failure";
        case Case::unsupportedAccount:
            return "account is not supported by the billing API";
        case Case::noBillingCycle:
            return "no billing cycle";
    }
    // Reached only if the value matches no enumerator; without a default label, compilers can warn
    // when a new case has no text.
    return "billing error";
}

}  // namespace spendlark
