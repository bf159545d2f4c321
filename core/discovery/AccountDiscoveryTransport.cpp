#include "core/discovery/AccountDiscoveryTransport.h"

#include <memory>

#include "core/api/BillingError.h"
#include "core/api/CurlTransport.h"
#include "core/discovery/AccountDiscoveryError.h"

namespace spendlark {

namespace {

// Kept apart from the billing requests' session, so discovery shares no connection state
// with them. Static initialisation is thread-safe.
const std::shared_ptr<CurlSession>& discoverySession() {
    static const auto session = std::make_shared<CurlSession>();
    return session;
}

}  // namespace

HttpResponse AccountDiscoveryTransport::data(const HttpRequest& request, std::stop_token stop) {
    CurlTransportOptions options;
    options.followRedirects = false;
    CurlTransport transport(options, discoverySession());
    try {
        return transport.data(request, stop);
    } catch (const BillingError& error) {
        if (error.kind() == BillingError::Case::invalidResponse ||
            error.kind() == BillingError::Case::answerTooLarge) {
            throw AccountDiscoveryError::invalidResponse();
        }
        throw;
    }
}

}  // namespace spendlark
