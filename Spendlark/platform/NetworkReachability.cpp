/*
 * Reports Qt's reachability as a plain yes or no through pathUpdated. create() loads a backend
 * first, since there is no instance to watch without one; the constructor then forwards changes
 * and queues one report of the current state.
 */
#include "Spendlark/platform/NetworkReachability.h"

#include <QMetaObject>

#include "Spendlark/platform/PlatformServices.h"

namespace spendlark {

std::shared_ptr<NetworkReachability> NetworkReachability::create() {
    if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        return nullptr;
    }
    auto* information = QNetworkInformation::instance();
    if (information == nullptr) {
        return nullptr;
    }
    return std::shared_ptr<NetworkReachability>(new NetworkReachability(information));
}

NetworkReachability::NetworkReachability(QNetworkInformation* information) {
    // A change that comes before the queued report is emitted first. The queued call reads the
    // reachability when it runs, so it repeats the current state, not an old one.
    connect(information, &QNetworkInformation::reachabilityChanged, this,
            [this](QNetworkInformation::Reachability reachability) {
                emit pathUpdated(isSatisfied(reachability));
            });
    // Queued, so whoever creates the monitor has connected to it before the first update.
    QMetaObject::invokeMethod(
        this, [this, information] { emit pathUpdated(isSatisfied(information->reachability())); },
        Qt::QueuedConnection);
}

bool NetworkReachability::isSatisfied(QNetworkInformation::Reachability reachability) {
    // Unknown counts as no network too, just as Site and Local do.
    return reachability == QNetworkInformation::Reachability::Online;
}

std::shared_ptr<NetworkMonitor> makeDefaultNetworkMonitor() {
    return NetworkReachability::create();
}

}  // namespace spendlark
