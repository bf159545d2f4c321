#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace spendlark {

// The error of the billing client. Callers match on the case; the texts shown to
// users are made elsewhere, so what() never carries API text, tokens or ids.
class BillingError : public std::exception {
public:
    enum class Case {
        httpStatus,
        requestFailure,
        decoding,
        invalidToken,
        insufficientPermissions,
        invalidResponse,
        // An answer refused for its size: its body past the transport's cap, or what reading
        // it would build past the limits of its kind.
        answerTooLarge,
        apiFailure,
        unsupportedAccount,
        noBillingCycle,
    };

    struct RequestFailure {
        std::int64_t status = 0;
        std::vector<std::int64_t> codes;
        bool noSubscriptionMessage = false;
        bool notFoundMessage = false;
        std::vector<std::string> messageWords;
        bool noActiveSubscription = false;
        std::optional<std::string> safeSummary;
    };

    static BillingError httpStatus(std::int64_t status) {
        return BillingError(Case::httpStatus, status);
    }
    static BillingError requestFailure(RequestFailure failure) {
        return BillingError(Case::requestFailure, std::move(failure));
    }
    static BillingError decoding(std::string path) {
        return BillingError(Case::decoding, std::move(path));
    }
    static BillingError invalidToken() { return BillingError(Case::invalidToken); }
    static BillingError insufficientPermissions() {
        return BillingError(Case::insufficientPermissions);
    }
    static BillingError invalidResponse() { return BillingError(Case::invalidResponse); }
    static BillingError answerTooLarge() { return BillingError(Case::answerTooLarge); }
    static BillingError apiFailure() { return BillingError(Case::apiFailure); }
    static BillingError unsupportedAccount() { return BillingError(Case::unsupportedAccount); }
    static BillingError noBillingCycle() { return BillingError(Case::noBillingCycle); }

    Case kind() const { return case_; }
    // Payloads; only valid for their own case.
    std::int64_t status() const { return std::get<std::int64_t>(payload_); }
    const RequestFailure& failure() const { return std::get<RequestFailure>(payload_); }
    const std::string& path() const { return std::get<std::string>(payload_); }

    const char* what() const noexcept override;

private:
    using Payload = std::variant<std::monostate, std::int64_t, RequestFailure, std::string>;
    explicit BillingError(Case c, Payload payload = {}) : case_(c), payload_(std::move(payload)) {}

    Case case_;
    Payload payload_;
};

}  // namespace spendlark
