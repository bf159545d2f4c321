// The services module: the parts of the billing core that need libcurl or libsecret, loaded by
// the application on first use (Spendlark/platform/DeferredServices.h).
#include <memory>

#include "Spendlark/platform/DeferredServices.h"
#include "core/api/CurlTransport.h"
#include "core/discovery/AccountDiscoveryTransport.h"
#include "core/store/KeychainTokenStore.h"

extern "C" __attribute__((visibility("default"))) const spendlark::ServiceFactories*
spendlarkServiceFactories() {
    using namespace spendlark;
    static const ServiceFactories factories{
        []() -> std::shared_ptr<BillingTransport> { return std::make_shared<CurlTransport>(); },
        []() -> std::shared_ptr<BillingTransport> {
            return std::make_shared<AccountDiscoveryTransport>();
        },
        []() -> std::shared_ptr<TokenStore> { return std::make_shared<KeychainTokenStore>(); },
    };
    return &factories;
}
