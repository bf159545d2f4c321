#include "Spendlark/platform/PlatformServices.h"

namespace spendlark {

std::shared_ptr<NetworkMonitor> makeDefaultNetworkMonitor() {
    return nullptr;
}

}  // namespace spendlark
