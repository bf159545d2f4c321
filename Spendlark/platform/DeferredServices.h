#pragma once

#include <memory>

#include "core/api/BillingTransport.h"
#include "core/store/TokenStore.h"

namespace spendlark {

// What the services module hands out. libcurl, libsecret and the two dozen libraries under
// them (TLS, Kerberos, LDAP, ...) live in that module, so a start maps none of them; the
// module is loaded with the first request or keyring access.
struct ServiceFactories {
    std::shared_ptr<BillingTransport> (*billingTransport)();
    std::shared_ptr<BillingTransport> (*discoveryTransport)();
    std::shared_ptr<TokenStore> (*tokenStore)();
};
inline constexpr const char* serviceFactoriesSymbol = "spendlarkServiceFactories";

// The libcurl sender of the billing requests (CurlTransport), of account discovery
// (AccountDiscoveryTransport) and the keyring store (KeychainTokenStore), each made from the
// module when first used. A module that cannot be loaded fails each use as the service would
// fail without its system: a transport error, a keychain error.
std::shared_ptr<BillingTransport> makeDeferredBillingTransport();
std::shared_ptr<BillingTransport> makeDeferredDiscoveryTransport();
std::shared_ptr<TokenStore> makeDeferredTokenStore();

}  // namespace spendlark
