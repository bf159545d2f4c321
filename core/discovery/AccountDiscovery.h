#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/BillingTransport.h"
#include "core/api/Request.h"
#include "core/model/Records.h"

namespace spendlark {

// Whether an id has the form discovery takes from the account list: 32 ASCII letters or
// digits. An id typed by hand (32 lower-case hexadecimal digits) has it too, so no id the
// application stored itself lacks it.
bool hasAccountIDForm(std::string_view id);

// Lists the accounts that an API token can reach, page by page, with strict checks of the
// paging: it returns the complete list or fails, never part of a list.
class AccountDiscovery {
public:
    static constexpr int perPage = 50;
    // A server that keeps announcing more pages is not followed without end.
    static constexpr std::int64_t maxPages = 1000;
    static constexpr double requestTimeoutSeconds = 30;

    // Throws std::invalid_argument for a missing transport or an unacceptable base address
    // (https, or http to a loopback host).
    explicit AccountDiscovery(std::shared_ptr<BillingTransport> transport,
                              std::string apiBaseURL = std::string(defaultAPIBaseURL));

    // The accounts in the order of the pages and of their items, first occurrence of an id
    // winning; never empty. Throws AccountDiscoveryError, or CancellationError when stop
    // is requested before the first request, between pages, or while a request fails.
    // The token is used as given: surrounding white space is an invalid token.
    std::vector<AccountProfile> discover(const std::string& token, std::stop_token stop) const;

    const std::shared_ptr<BillingTransport>& transport() const { return transport_; }
    const std::string& apiBaseURL() const { return apiBaseURL_; }

private:
    std::shared_ptr<BillingTransport> transport_;
    std::string apiBaseURL_;
};

}  // namespace spendlark
