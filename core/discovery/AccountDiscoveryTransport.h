#pragma once

#include <stop_token>

#include "core/api/BillingTransport.h"

namespace spendlark {

// The sender of account discovery, over libcurl with a session of its own (created on the
// first request, kept for the process): redirects are never followed, so a 3xx comes back
// as the answer itself; no cookies, no .netrc credentials and no cache, so nothing of one
// request reaches the next. Network failures (TransportError) and CancellationError pass
// through unchanged; an answer that is not HTTP is AccountDiscoveryError::invalidResponse.
class AccountDiscoveryTransport final : public BillingTransport {
public:
    AccountDiscoveryTransport() = default;

    HttpResponse data(const HttpRequest& request, std::stop_token stop) override;
};

}  // namespace spendlark
