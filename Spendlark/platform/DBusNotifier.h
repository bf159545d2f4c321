#pragma once

#include <deque>
#include <functional>
#include <string>

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include "Spendlark/platform/Notifier.h"

namespace spendlark {

// A notice's title or body as sent: D-Bus strings end at a NUL, so each control character
// (account names are outside text) becomes U+FFFD and the rest of the text still arrives.
QString notificationText(const std::string& text);

// Desktop notifications over org.freedesktop.Notifications. There is no permission to ask
// for on Linux: a notification service that answers counts as granted, none as refused, and a
// notice that finds no service is simply not delivered.
class DBusNotifier final : public QObject, public Notifier {
    Q_OBJECT
public:
    explicit DBusNotifier(QDBusConnection bus = QDBusConnection::sessionBus(),
                          QObject* parent = nullptr);

    void requestAuthorization() override;
    // Asks the service for its capabilities first, so that a service that renders body markup
    // gets the body escaped (account names are outside text), then calls Notify. Notices are
    // sent one after another in the order given.
    void deliver(const NotificationRequest& request, std::function<void(bool)> done) override;

private:
    // `then` runs on the main thread with whether a service answered and whether it renders
    // body markup.
    void queryCapabilities(std::function<void(bool present, bool markup)> then);
    void notify(const NotificationRequest& request, bool markup, std::function<void(bool)> done);
    void reportMissingService();
    void sendNext();

    struct Pending {
        NotificationRequest request;
        std::function<void(bool)> done;
    };
    QDBusConnection bus_;
    // The notice being sent first; the answers of two capability queries can come back in
    // either order, so the next is only started once the one before has its answer.
    std::deque<Pending> queue_;
    bool reportedMissing_ = false;
};

}  // namespace spendlark
