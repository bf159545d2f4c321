#include "Spendlark/platform/DBusNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>
#include <QStringList>
#include <QVariantMap>

#include "Spendlark/base/BundleInfo.h"
#include "Spendlark/platform/PlatformServices.h"

namespace spendlark {

namespace {

Q_LOGGING_CATEGORY(lcNotify, "spendlark.notify")

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

QString applicationID() {
    return QString::fromUtf8(bundle::applicationID.data(),
                             static_cast<qsizetype>(bundle::applicationID.size()));
}

// Runs `handle` with the finished call on the main thread, also when the call failed at once
// (no bus): the watcher then reports when control returns to the event loop.
template <class Handle>
void whenFinished(QObject* owner, const QDBusPendingCall& call, Handle handle) {
    auto* watcher = new QDBusPendingCallWatcher(call, owner);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner,
                     [watcher, handle = std::move(handle)]() mutable {
                         watcher->deleteLater();
                         handle(*watcher);
                     });
}

}  // namespace

QString notificationText(const std::string& text) {
    QString out = QString::fromStdString(text);
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u < 0xa0)) {
            c = QChar::ReplacementCharacter;
        }
    }
    return out;
}

DBusNotifier::DBusNotifier(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {}

void DBusNotifier::requestAuthorization() {
    // Nothing to grant: finding the service is the answer, and its absence is only logged.
    queryCapabilities([](bool, bool) {});
}

void DBusNotifier::deliver(const NotificationRequest& request, std::function<void(bool)> done) {
    queue_.push_back({request, std::move(done)});
    if (queue_.size() == 1) {
        sendNext();
    }
}

void DBusNotifier::sendNext() {
    // Capabilities are asked for each notice: the service may have been replaced since the
    // last one, and notices are rare.
    const auto finish = [this](bool delivered) {
        auto done = std::move(queue_.front().done);
        queue_.pop_front();
        if (!queue_.empty()) {
            sendNext();
        }
        done(delivered);
    };
    queryCapabilities([this, finish](bool present, bool markup) {
        if (!present) {
            finish(false);
            return;
        }
        notify(queue_.front().request, markup, finish);
    });
}

void DBusNotifier::queryCapabilities(std::function<void(bool, bool)> then) {
    if (!bus_.isConnected()) {
        // A call on a dead connection never finishes; answer "no service" from the event loop,
        // as a real answer would come.
        QMetaObject::invokeMethod(
            this,
            [this, then = std::move(then)] {
                reportMissingService();
                then(false, false);
            },
            Qt::QueuedConnection);
        return;
    }
    auto call = bus_.asyncCall(
        QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities"));
    whenFinished(this, call, [this, then = std::move(then)](QDBusPendingCallWatcher& watcher) {
        QDBusPendingReply<QStringList> reply = watcher;
        if (reply.isError()) {
            reportMissingService();
            then(false, false);
            return;
        }
        reportedMissing_ = false;
        then(true, reply.value().contains(QStringLiteral("body-markup")));
    });
}

void DBusNotifier::notify(const NotificationRequest& request, bool markup,
                          std::function<void(bool)> done) {
    QString body = notificationText(request.body);
    if (markup) {
        // Names and amounts must show as typed, never as markup.
        body = body.toHtmlEscaped();
    }
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), applicationID());
    hints.insert(QStringLiteral("suppress-sound"), true);
    auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    message << QStringLiteral("Spendlark") << 0u << applicationID()
            << notificationText(request.title) << body << QStringList() << hints
            << static_cast<qint32>(-1);
    whenFinished(this, bus_.asyncCall(message),
                 [done = std::move(done)](QDBusPendingCallWatcher& watcher) {
                     if (watcher.isError()) {
                         qCInfo(lcNotify) << "Notification refused:" << watcher.error().name();
                     }
                     done(!watcher.isError());
                 });
}

void DBusNotifier::reportMissingService() {
    if (!reportedMissing_) {
        reportedMissing_ = true;
        qCInfo(lcNotify) << "No desktop notification service answers on the session bus; "
                            "budget notices are not shown.";
    }
}

std::shared_ptr<Notifier> makeDefaultNotifier() {
    return std::make_shared<DBusNotifier>();
}

}  // namespace spendlark
