/*
 * Setter and getter share one function-local static, built on first use, so either may be called
 * first, even during static initialisation.
 */
#include "Spendlark/ActivationPolicy.h"

namespace spendlark::activation {

namespace {
std::optional<ActivationPolicy>& stored() {
    static std::optional<ActivationPolicy> policy;
    return policy;
}
}  // namespace

bool setActivationPolicy(ActivationPolicy policy) {
    stored() = policy;
    return true;
}

std::optional<ActivationPolicy> requestedPolicy() {
    return stored();
}

}  // namespace spendlark::activation
