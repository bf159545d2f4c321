#pragma once

#include <memory>

#include <QDBusConnection>

#include "Spendlark/platform/SystemEvents.h"

namespace spendlark {

// Wake from sleep as logind tells it: PrepareForSleep(false) of org.freedesktop.login1.Manager.
class LogindWakeMonitor final : public WakeMonitor {
    Q_OBJECT
public:
    // None when the bus is not connected or logind is neither running nor activatable on it.
    // The application passes the system bus; tests pass a private one with a logind stand-in.
    static std::shared_ptr<LogindWakeMonitor> create(const QDBusConnection& bus);

private slots:
    void prepareForSleep(bool start);

private:
    explicit LogindWakeMonitor(const QDBusConnection& bus);

    QDBusConnection bus_;
};

}  // namespace spendlark
