#pragma once

#include <QObject>

namespace spendlark {

// Tells when the system woke from sleep. Linux: logind's PrepareForSleep(false).
class WakeMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void woke();
};

// Network-path updates: whether a usable network path exists. Linux: QNetworkInformation.
class NetworkMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void pathUpdated(bool satisfied);
};

}  // namespace spendlark
