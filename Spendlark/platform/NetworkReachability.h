#pragma once

#include <memory>

#include <QNetworkInformation>

#include "Spendlark/platform/SystemEvents.h"

namespace spendlark {

// Network-path updates from QNetworkInformation's reachability. The state at start counts as
// the first update; every change after it is another.
class NetworkReachability final : public NetworkMonitor {
    Q_OBJECT
public:
    // None when no backend that reports reachability can be loaded (no NetworkManager, say).
    static std::shared_ptr<NetworkReachability> create();

    // Billing needs the internet: a network that reaches only the site or the link does not
    // count, so logging in behind a captive portal is a return of the network.
    static bool isSatisfied(QNetworkInformation::Reachability reachability);

private:
    explicit NetworkReachability(QNetworkInformation* information);
};

}  // namespace spendlark
