#pragma once

// D-Bus conversations the integration tests hold with dbusmock's stand-ins and with the tray
// item: the calls a mock recorded, and the item's tooltip and click.

#include <optional>
#include <vector>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QString>
#include <QVariantList>

namespace spendlark::test {

// One call a dbusmock object received.
struct MockCall {
    QString method;
    QVariantList arguments;
};

// Every call the mock object at service and path received, in order; none when it does not
// answer.
inline std::optional<std::vector<MockCall>> mockCalls(const QString& service, const QString& path) {
    const QDBusMessage reply = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Mock"),
                                       QStringLiteral("GetCalls")),
        QDBus::Block, 10'000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    std::vector<MockCall> calls;
    const auto list = reply.arguments().at(0).value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        quint64 timestamp = 0;
        MockCall call;
        list.beginStructure();
        list >> timestamp >> call.method;
        list.beginArray();
        while (!list.atEnd()) {
            QDBusVariant value;
            list >> value;
            call.arguments << value.variant();
        }
        list.endArray();
        list.endStructure();
        calls.push_back(std::move(call));
    }
    list.endArray();
    return calls;
}

inline const QString trayItemInterface = QStringLiteral("org.kde.StatusNotifierItem");

// The request for the tray item's tooltip, as a tray host reads it.
inline QDBusMessage toolTipRequest(const QString& item) {
    QDBusMessage get = QDBusMessage::createMethodCall(
        item, QStringLiteral("/StatusNotifierItem"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << trayItemInterface << QStringLiteral("ToolTip");
    return get;
}

// The title of the tooltip in the answer to toolTipRequest.
inline QString toolTipTitle(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return QStringLiteral("<no reply: %1>").arg(reply.errorMessage());
    }
    // (icon name, icon pixmaps, title, subtitle)
    const QDBusArgument argument =
        reply.arguments().front().value<QDBusVariant>().variant().value<QDBusArgument>();
    QString iconName;
    QString title;
    QString subtitle;
    argument.beginStructure();
    argument >> iconName;
    argument.beginArray();
    while (!argument.atEnd()) {
        int width = 0;
        int height = 0;
        QByteArray bytes;
        argument.beginStructure();
        argument >> width >> height >> bytes;
        argument.endStructure();
    }
    argument.endArray();
    argument >> title >> subtitle;
    argument.endStructure();
    return title;
}

// What a click on the item in the tray sends.
inline QDBusMessage activateRequest(const QString& item) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        item, QStringLiteral("/StatusNotifierItem"), trayItemInterface, QStringLiteral("Activate"));
    call << 40 << 10;
    return call;
}

}  // namespace spendlark::test
