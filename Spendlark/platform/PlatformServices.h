#pragma once

#include <memory>

#include "Spendlark/platform/LoginItem.h"
#include "Spendlark/platform/Notifier.h"
#include "Spendlark/platform/SystemEvents.h"

// The real Linux services, one file each; the model asks for these when it is given none.
namespace spendlark {

std::shared_ptr<LoginItem> makeDefaultLoginItem();
std::shared_ptr<Notifier> makeDefaultNotifier();
// None when the system offers no such signal (no system bus or logind; no network backend);
// the model then runs without that trigger and says so once in its log.
std::shared_ptr<WakeMonitor> makeDefaultWakeMonitor();
std::shared_ptr<NetworkMonitor> makeDefaultNetworkMonitor();

}  // namespace spendlark
