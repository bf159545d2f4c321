// What the benchmarks that run the built application (and the bare tray floor program beside
// it) share: an X server of their own, a stand-in StatusNotifier watcher on the session bus
// that can click an item as a tray host does, a view of the X server's windows as they map and
// are drawn, and homes prepared with cached accounts.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include "ProductSnapshot.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/model/DefaultsStore.h"
#include "core/model/Json.h"
#include "core/store/SnapshotCache.h"

namespace spendlark::bench {

class Watcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host)
    Q_PROPERTY(int ProtocolVersion READ version)

public:
    QStringList items() const { return items_; }
    bool host() const { return true; }
    int version() const { return 0; }

    // Called with the item's bus name as it registers.
    std::function<void(const QString& service)> onRegistered;

    // Registers on the session bus; false without one.
    bool begin() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), this,
                           QDBusConnection::ExportAllContents);
        return bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    }

    // What a tray host does at a click on the item.
    static void activate(const QString& service) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            service, QStringLiteral("/StatusNotifierItem"),
            QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Activate"));
        call << 640 << 12;
        QDBusConnection::sessionBus().asyncCall(call);
    }

    static bool ownedBy(const QString& service, qint64 pid) {
        const auto owner = QDBusConnection::sessionBus().interface()->servicePid(service);
        return owner.isValid() && qint64(owner.value()) == pid;
    }

public slots:
    void RegisterStatusNotifierItem(const QString& item, const QDBusMessage& message) {
        const QString service = item.startsWith(QLatin1Char('/')) ? message.service() : item;
        items_.append(service);
        if (onRegistered) {
            onRegistered(service);
        }
    }
    void RegisterStatusNotifierHost(const QString&) {}

private:
    QStringList items_;
};

// The X server's top-level windows as they map and unmap, and whether one has been drawn.
class Screen {
public:
    struct Event {
        xcb_window_t window;
        bool mapped;  // else unmapped
        QByteArray title;
    };

    explicit Screen(const QString& display) {
        connection_ = xcb_connect(display.toLocal8Bit().constData(), nullptr);
        if (xcb_connection_has_error(connection_) != 0) {
            return;
        }
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
        netWmName_ = atom("_NET_WM_NAME");
        xcb_flush(connection_);
    }
    ~Screen() { xcb_disconnect(connection_); }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    bool connected() const { return xcb_connection_has_error(connection_) == 0; }
    int fd() const { return xcb_get_file_descriptor(connection_); }

    // Maps and unmaps since the last call, with the windows' titles.
    std::vector<Event> events() {
        std::vector<Event> result;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            const int type = event->response_type & 0x7f;
            if (type == XCB_MAP_NOTIFY) {
                const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
                result.push_back({map->window, true, title(map->window)});
            } else if (type == XCB_UNMAP_NOTIFY) {
                const auto* unmap = reinterpret_cast<xcb_unmap_notify_event_t*>(event);
                result.push_back({unmap->window, false, {}});
            }
            std::free(event);
        }
        return result;
    }

    // Text, antialiasing and fills show as many colours; a window not yet drawn shows what lay
    // under it (here the root's one colour).
    bool drawn(xcb_window_t window) {
        auto* geometry =
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
        if (geometry == nullptr) {
            return false;
        }
        const auto width = geometry->width;
        const auto height = geometry->height;
        std::free(geometry);
        auto* image = xcb_get_image_reply(
            connection_,
            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, width, height, ~0u),
            nullptr);
        if (image == nullptr) {
            return false;
        }
        const auto* pixels = reinterpret_cast<const uint32_t*>(xcb_get_image_data(image));
        const int count = xcb_get_image_data_length(image) / 4;
        std::set<uint32_t> colours;
        for (int i = 0; i < count && colours.size() < 3; ++i) {
            colours.insert(pixels[i] & 0xffffff);
        }
        std::free(image);
        return colours.size() >= 3;
    }

private:
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, uint16_t(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t result = reply != nullptr ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return result;
    }

    QByteArray title(xcb_window_t window) {
        for (xcb_atom_t property : {netWmName_, xcb_atom_t(XCB_ATOM_WM_NAME)}) {
            auto* reply =
                xcb_get_property_reply(connection_,
                                       xcb_get_property(connection_, 0, window, property,
                                                        XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
                                       nullptr);
            QByteArray text;
            if (reply != nullptr) {
                text = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)),
                                  xcb_get_property_value_length(reply));
                std::free(reply);
            }
            if (!text.isEmpty()) {
                return text;
            }
        }
        return {};
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t netWmName_ = XCB_ATOM_NONE;
};

// An Xvfb of its own; its display name, or empty when it did not start.
inline QString startXvfb(QProcess& server) {
    server.start(QStringLiteral("Xvfb"),
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                  QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                  QStringLiteral("tcp")});
    QByteArray number;
    while (!number.contains('\n') && server.waitForReadyRead(10'000)) {
        number += server.readAllStandardOutput();
    }
    number = number.trimmed();
    return number.isEmpty() ? QString() : QStringLiteral(":") + QString::fromLatin1(number);
}

// A user's home: the XDG folders the application reads and writes, owned by the benchmark.
// With accounts > 0 it holds that many Cloudflare accounts, each with a fresh cached snapshot
// of `products` products in two currencies, the first selected; with none it is a first start
// (the sample account).
class Home {
public:
    Home(int accounts, int products) {
        for (const char* dir : {"config", "data", "cache", "runtime"}) {
            QDir(dir_.path()).mkdir(QString::fromLatin1(dir));
        }
        QFile::setPermissions(dir_.filePath(QStringLiteral("runtime")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (accounts <= 0) {
            return;
        }
        AccountList list;
        for (int i = 0; i < accounts; ++i) {
            std::string id = std::to_string(1000000 + i);
            id.resize(32, 'a');
            list.push_back({id, "Account " + std::to_string(i), AccountSource::cloudflare});
        }
        {
            SettingsDefaultsStore store(
                dir_.filePath(QStringLiteral("config/app.spendlark.Spendlark.conf")).toStdString());
            store.setData("accounts", json::encode(list));
            store.setText("selected", list.front().id);
            store.setBool("sample.initialized", true);
        }
        // Checked now, in a cycle around now: fresh, so no start-up pass fetches anything.
        const double unixNow = double(QDateTime::currentSecsSinceEpoch());
        const Instant now = Instant::fromUnix(unixNow);
        const Cycle cycle{now - 20 * secondsPerDay, now + 10 * secondsPerDay};
        const SnapshotCache cache(
            dir_.filePath(QStringLiteral("data/Spendlark/cache")).toStdString());
        for (const auto& account : list) {
            cache.save(productSnapshot(account.id, products, cycle, now));
        }
    }

    QProcessEnvironment environment(const QString& display) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        for (const auto& [name, dir] :
             {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data"},
              std::pair{"XDG_CACHE_HOME", "cache"}, std::pair{"XDG_RUNTIME_DIR", "runtime"}}) {
            env.insert(QString::fromLatin1(name), dir_.filePath(QString::fromLatin1(dir)));
        }
        return env;
    }

private:
    QTemporaryDir dir_;
};

struct Memory {
    double residentMiB = 0;
    double anonymousMiB = 0;
    double fileMiB = 0;
};

// Resident memory split as smaps_rollup does: anonymous pages and the file-backed rest.
inline Memory memoryOf(qint64 pid) {
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!rollup.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QString text = QString::fromLatin1(rollup.readAll());
    const auto field = [&text](const char* name) {
        const auto match =
            QRegularExpression(QStringLiteral(R"(\n%1:\s+(\d+) kB)").arg(QLatin1String(name)))
                .match(text);
        return match.hasMatch() ? match.captured(1).toDouble() / 1024.0 : 0.0;
    };
    Memory memory;
    memory.residentMiB = field("Rss");
    memory.anonymousMiB = field("Anonymous");
    memory.fileMiB = memory.residentMiB - memory.anonymousMiB;
    return memory;
}

inline QString loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("?");
    }
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

// The built programs next to the benchmark: the application and the tray floor.
inline QString builtProgram(const char* relative) {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromLatin1(relative));
}

}  // namespace spendlark::bench
