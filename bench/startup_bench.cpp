// Start-up of the built application, as a user meets it, on an X server of its own:
// - started at login (the autostart entry's marker): from process start to its tray item
//   registering with a StatusNotifier watcher, and to the panel drawn, the watcher clicking the
//   item (its Activate method, as a tray host does) the moment it registers;
// - started by hand: to the item registering and to the main window mapped and drawn;
// - the resident memory of each once idle with the sample account, anonymous and file-backed.
// A window counts as drawn once its pixels show more than a flat fill. Needs a session bus (run
// under scripts/with-keyring.sh) and Xvfb; the application targets must be built.
// Usage: startup_bench [runs] [program...]; more than one program (another build, say) take
// turns within each run, so a change is measured under the same load as what it replaces.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>

namespace {

constexpr int launchTimeoutMs = 30'000;
// How long after the last mark the process is left alone before its memory is read.
constexpr int settleMs = 3'000;

constexpr const char* loginTray = "a login start to tray item registered";
constexpr const char* loginPanelMapped = "a login start to panel mapped (item clicked)";
constexpr const char* loginPanelDrawn = "a login start to panel drawn (item clicked)";
constexpr const char* handTray = "a start by hand to tray item registered";
constexpr const char* handWindowMapped = "a start by hand to main window mapped";
constexpr const char* handWindowDrawn = "a start by hand to main window drawn";
constexpr const char* handResident = "idle after a start by hand: resident";
constexpr const char* handAnonymous = "  anonymous";
constexpr const char* handFile = "  file-backed";
constexpr const char* loginResident = "idle after a login start, panel open: resident";
constexpr const char* loginAnonymous = "  anonymous (login start)";
constexpr const char* loginFile = "  file-backed (login start)";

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

// The X server's top-level windows as they map, and whether one has been drawn yet.
class Screen {
public:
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

    bool connected() const { return xcb_connection_has_error(connection_) == 0; }
    int fd() const { return xcb_get_file_descriptor(connection_); }

    // Windows mapped since the last call, with their titles.
    std::vector<std::pair<xcb_window_t, QByteArray>> mapped() {
        std::vector<std::pair<xcb_window_t, QByteArray>> windows;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
                windows.emplace_back(map->window, title(map->window));
            }
            std::free(event);
        }
        return windows;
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

struct Memory {
    double residentMiB = 0;
    double anonymousMiB = 0;
    double fileMiB = 0;
};

// Resident memory split as smaps_rollup does: anonymous pages and the file-backed rest.
Memory memoryOf(qint64 pid) {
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

struct Launch {
    double trayMs = -1;
    double windowMappedMs = -1;
    double windowDrawnMs = -1;
    Memory idle;
};

class Bench {
public:
    Bench(QString program, QString display, Watcher& watcher, Screen& screen)
        : program_(std::move(program)),
          display_(std::move(display)),
          watcher_(watcher),
          screen_(screen) {}

    // One start of the application. With clickItem the watcher activates the item as it
    // registers and the panel is the window awaited; else the main window.
    std::optional<Launch> run(const QStringList& arguments, bool clickItem) {
        QTemporaryDir home;
        for (const char* dir : {"config", "data", "cache", "runtime"}) {
            QDir(home.path()).mkdir(QString::fromLatin1(dir));
        }
        QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display_);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        for (const auto& [name, dir] :
             {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data"},
              std::pair{"XDG_CACHE_HOME", "cache"}, std::pair{"XDG_RUNTIME_DIR", "runtime"}}) {
            env.insert(QString::fromLatin1(name), home.filePath(QString::fromLatin1(dir)));
        }
        const QByteArray wanted =
            clickItem ? QByteArray("Spendlark panel") : QByteArray("Spendlark for Cloudflare");

        Launch launch;
        QProcess spendlark;
        spendlark.setProcessEnvironment(env);
        QElapsedTimer clock;
        QEventLoop loop;
        std::optional<xcb_window_t> window;
        const auto elapsedMs = [&clock] { return clock.nsecsElapsed() / 1e6; };
        const auto finishWhenDone = [&] {
            if (launch.trayMs >= 0 && launch.windowDrawnMs >= 0) {
                loop.quit();
            }
        };

        watcher_.onRegistered = [&](const QString& service) {
            const auto owner = QDBusConnection::sessionBus().interface()->servicePid(service);
            if (launch.trayMs >= 0 || !owner.isValid() ||
                qint64(owner.value()) != spendlark.processId()) {
                return;
            }
            launch.trayMs = elapsedMs();
            if (clickItem) {
                QDBusMessage activate = QDBusMessage::createMethodCall(
                    service, QStringLiteral("/StatusNotifierItem"),
                    QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Activate"));
                activate << 640 << 12;
                QDBusConnection::sessionBus().asyncCall(activate);
            }
            finishWhenDone();
        };
        // Drawing follows the map within a frame or so; the pixels are looked at every
        // millisecond until it shows.
        QTimer drawnPoll;
        drawnPoll.setInterval(1);
        QObject::connect(&drawnPoll, &QTimer::timeout, [&] {
            if (window && screen_.drawn(*window)) {
                launch.windowDrawnMs = elapsedMs();
                drawnPoll.stop();
                finishWhenDone();
            }
        });
        QSocketNotifier events(screen_.fd(), QSocketNotifier::Read);
        const auto takeEvents = [&] {
            for (const auto& [id, title] : screen_.mapped()) {
                if (!window && title.contains(wanted)) {
                    window = id;
                    launch.windowMappedMs = elapsedMs();
                    drawnPoll.start();
                }
            }
        };
        QObject::connect(&events, &QSocketNotifier::activated, takeEvents);
        takeEvents();
        QTimer::singleShot(launchTimeoutMs, &loop, &QEventLoop::quit);

        clock.start();
        spendlark.start(program_, arguments);
        if (!spendlark.waitForStarted(10'000)) {
            std::fprintf(stderr, "startup_bench: cannot start %s\n", qPrintable(program_));
            return std::nullopt;
        }
        loop.exec();
        watcher_.onRegistered = nullptr;
        events.setEnabled(false);

        // Idle: the start-up work is over and only the timers remain.
        QEventLoop idle;
        QTimer::singleShot(settleMs, &idle, &QEventLoop::quit);
        idle.exec();
        launch.idle = memoryOf(spendlark.processId());
        spendlark.terminate();
        spendlark.waitForFinished(5'000);
        screen_.mapped();
        if (launch.trayMs < 0 || launch.windowDrawnMs < 0) {
            return std::nullopt;
        }
        return launch;
    }

private:
    QString program_;
    QString display_;
    Watcher& watcher_;
    Screen& screen_;
};

void report(const char* what, std::vector<double> values, const char* unit) {
    std::sort(values.begin(), values.end());
    std::printf("%-46s median %7.1f %s  min %7.1f  max %7.1f  (%zu runs)\n", what,
                values[values.size() / 2], unit, values.front(), values.back(), values.size());
}

QString loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("?");
    }
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    QStringList programs = QCoreApplication::arguments().mid(2);
    if (programs.isEmpty()) {
        programs.append(QDir(QCoreApplication::applicationDirPath())
                            .filePath(QStringLiteral("../Spendlark/spendlark")));
    }

    QProcess xServer;
    xServer.start(QStringLiteral("Xvfb"),
                  {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                   QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                   QStringLiteral("tcp")});
    QByteArray number;
    while (!number.contains('\n') && xServer.waitForReadyRead(10'000)) {
        number += xServer.readAllStandardOutput();
    }
    const QString display = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
    Screen screen(display);
    if (number.trimmed().isEmpty() || !screen.connected()) {
        std::fputs("startup_bench: Xvfb did not start\n", stderr);
        return 2;
    }

    Watcher watcher;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                       QDBusConnection::ExportAllContents);
    if (!bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
        std::fputs("startup_bench: needs a session bus (scripts/with-keyring.sh)\n", stderr);
        return 2;
    }

    std::printf("load average before: %s\n", qPrintable(loadAverage()));
    std::fflush(stdout);
    // Per program, in the order first added, which is the order printed.
    using Figures = std::vector<std::tuple<const char*, const char*, std::vector<double>>>;
    std::vector<Figures> figuresOf(programs.size());
    for (int run = 0; run < runs; ++run) {
        for (qsizetype index = 0; index < programs.size(); ++index) {
            Bench bench(programs[index], display, watcher, screen);
            Figures& figures = figuresOf[index];
            const auto add = [&figures](const char* name, const char* unit, double value) {
                auto it = std::find_if(figures.begin(), figures.end(), [name](const auto& figure) {
                    return std::get<0>(figure) == name;
                });
                if (it == figures.end()) {
                    figures.emplace_back(name, unit, std::vector<double>{});
                    it = std::prev(figures.end());
                }
                std::get<2>(*it).push_back(value);
            };
            const auto atLogin = bench.run({QStringLiteral("--autostart")}, true);
            const auto byHand = bench.run({}, false);
            if (!atLogin || !byHand) {
                std::fputs("startup_bench: the application never registered or never drew\n",
                           stderr);
                return 1;
            }
            add(loginTray, "ms", atLogin->trayMs);
            add(loginPanelMapped, "ms", atLogin->windowMappedMs);
            add(loginPanelDrawn, "ms", atLogin->windowDrawnMs);
            add(handTray, "ms", byHand->trayMs);
            add(handWindowMapped, "ms", byHand->windowMappedMs);
            add(handWindowDrawn, "ms", byHand->windowDrawnMs);
            add(handResident, "MiB", byHand->idle.residentMiB);
            add(handAnonymous, "MiB", byHand->idle.anonymousMiB);
            add(handFile, "MiB", byHand->idle.fileMiB);
            add(loginResident, "MiB", atLogin->idle.residentMiB);
            add(loginAnonymous, "MiB", atLogin->idle.anonymousMiB);
            add(loginFile, "MiB", atLogin->idle.fileMiB);
        }
    }
    for (qsizetype index = 0; index < programs.size(); ++index) {
        std::printf("%s\n", qPrintable(programs[index]));
        for (const auto& [name, unit, values] : figuresOf[index]) {
            report(name, values, unit);
        }
    }
    std::printf("load average after: %s\n", qPrintable(loadAverage()));
    xServer.terminate();
    xServer.waitForFinished(5'000);
    return 0;
}

#include "startup_bench.moc"
