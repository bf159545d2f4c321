/*
 * Turns logind's sleep signal into woke(). The constructor only stores the bus; create() checks
 * that logind can be reached and subscribes, so a monitor that a caller receives is already
 * connected.
 */
#include "Spendlark/platform/LogindWakeMonitor.h"

#include <QDBusConnectionInterface>

#include "Spendlark/platform/PlatformServices.h"

namespace spendlark {

namespace {
const QString service = QStringLiteral("org.freedesktop.login1");
const QString path = QStringLiteral("/org/freedesktop/login1");
const QString interface = QStringLiteral("org.freedesktop.login1.Manager");
}  // namespace

LogindWakeMonitor::LogindWakeMonitor(const QDBusConnection& bus) : bus_(bus) {}

std::shared_ptr<LogindWakeMonitor> LogindWakeMonitor::create(const QDBusConnection& bus) {
    if (!bus.isConnected() || bus.interface() == nullptr) {
        return nullptr;
    }
    auto* names = bus.interface();
    const bool running = names->isServiceRegistered(service).value();
    // A logind that is not running yet still counts when the bus can start it by name.
    if (!running && !names->activatableServiceNames().value().contains(service)) {
        return nullptr;
    }
    std::shared_ptr<LogindWakeMonitor> monitor(new LogindWakeMonitor(bus));
    // SLOT names the method as text, so it must match a declared slot of the same signature. After
    // a mismatch connect returns false and no monitor is made.
    if (!monitor->bus_.connect(service, path, interface, QStringLiteral("PrepareForSleep"),
                               monitor.get(), SLOT(prepareForSleep(bool)))) {
        return nullptr;
    }
    return monitor;
}

void LogindWakeMonitor::prepareForSleep(bool start) {
    // true announces the suspend; false comes after the system has resumed.
    if (!start) {
        emit woke();
    }
}

std::shared_ptr<WakeMonitor> makeDefaultWakeMonitor() {
    return LogindWakeMonitor::create(QDBusConnection::systemBus());
}

}  // namespace spendlark
