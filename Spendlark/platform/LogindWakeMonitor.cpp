#include "Spendlark/platform/PlatformServices.h"

namespace spendlark {

std::shared_ptr<WakeMonitor> makeDefaultWakeMonitor() {
    return nullptr;
}

}  // namespace spendlark
