/*
 * Holds one optional identifier for the whole process in a function-local static, built on first
 * use, and returns version texts fixed by compile-time macros.
 */
#include "Spendlark/base/BundleInfo.h"

namespace spendlark::bundle {

namespace {
std::optional<std::string>& storedIdentifier() {
    static std::optional<std::string> id;
    return id;
}
}  // namespace

std::optional<std::string> identifier() {
    return storedIdentifier();
}

void setIdentifier(std::optional<std::string> id) {
    storedIdentifier() = std::move(id);
}

std::string shortVersion() {
    return SPENDLARK_VERSION;
}

std::string buildNumber() {
    return SPENDLARK_BUILD_NUMBER;
}

}  // namespace spendlark::bundle
