// Start-up of the built application: from process start to its tray item registering with a
// StatusNotifier watcher, to the main window being mapped (its first paint follows the map
// at once), and the resident memory once idle with the sample account. Needs a session bus
// (run under scripts/with-keyring.sh), Xvfb and xwininfo; the application targets must be
// built. Usage: startup_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

namespace {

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

public slots:
    void RegisterStatusNotifierItem(const QString& item, const QDBusMessage& message) {
        items_.append(item.startsWith(QLatin1Char('/')) ? message.service() : item);
    }
    void RegisterStatusNotifierHost(const QString&) {}

private:
    QStringList items_;
};

bool registeredBy(const Watcher& watcher, qint64 pid) {
    for (const QString& item : watcher.items()) {
        const auto owner = QDBusConnection::sessionBus().interface()->servicePid(item);
        if (owner.isValid() && qint64(owner.value()) == pid) {
            return true;
        }
    }
    return false;
}

// Whether an xwininfo tree lists the main window at its opening size; Qt maps and paints it at
// once.
bool listsMainWindow(const QByteArray& tree) {
    for (const QByteArray& line : tree.split('\n')) {
        if (line.contains("Spendlark for Cloudflare") && line.contains("1100x780")) {
            return true;
        }
    }
    return false;
}

long residentKiB(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const auto match = QRegularExpression(QStringLiteral(R"(VmRSS:\s+(\d+))"))
                           .match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLong() : -1;
}

void report(const char* what, std::vector<double> values, const char* unit) {
    std::sort(values.begin(), values.end());
    std::printf("%-34s median %8.1f %s  min %8.1f  max %8.1f  (%zu runs)\n", what,
                values[values.size() / 2], unit, values.front(), values.back(), values.size());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    const QString program = QDir(QCoreApplication::applicationDirPath())
                                .filePath(QStringLiteral("../Spendlark/spendlark"));

    QProcess xServer;
    xServer.start(QStringLiteral("Xvfb"),
                  {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                   QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                   QStringLiteral("tcp")});
    QByteArray number;
    while (!number.contains('\n') && xServer.waitForReadyRead(10000)) {
        number += xServer.readAllStandardOutput();
    }
    const QString display = QStringLiteral(":") + QString::fromLatin1(number.trimmed());

    Watcher watcher;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                       QDBusConnection::ExportAllContents);
    if (!bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
        std::fputs("startup_bench: needs a session bus (scripts/with-keyring.sh)\n", stderr);
        return 2;
    }

    std::vector<double> trayMs;
    std::vector<double> windowMs;
    std::vector<double> idleMiB;
    for (int run = 0; run < runs; ++run) {
        QTemporaryDir home;
        for (const char* dir : {"config", "data", "cache", "runtime"}) {
            QDir(home.path()).mkdir(QString::fromLatin1(dir));
        }
        QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        for (const auto& [name, dir] :
             {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data"},
              std::pair{"XDG_CACHE_HOME", "cache"}, std::pair{"XDG_RUNTIME_DIR", "runtime"}}) {
            env.insert(QString::fromLatin1(name), home.filePath(QString::fromLatin1(dir)));
        }

        QProcess spendlark;
        spendlark.setProcessEnvironment(env);
        QElapsedTimer clock;
        clock.start();
        spendlark.start(program, {});
        if (!spendlark.waitForStarted(10000)) {
            std::fprintf(stderr, "startup_bench: cannot start %s\n", qPrintable(program));
            return 2;
        }
        const qint64 pid = spendlark.processId();
        bool tray = false;
        bool window = false;
        // The X server is asked without blocking, so the watcher answers the application at once.
        QProcess probe;
        const QStringList probeArguments = {QStringLiteral("-display"), display,
                                            QStringLiteral("-root"), QStringLiteral("-tree")};
        QObject::connect(&probe, &QProcess::finished, [&] {
            if (!window && listsMainWindow(probe.readAllStandardOutput())) {
                window = true;
                windowMs.push_back(clock.nsecsElapsed() / 1e6);
            }
        });
        while ((!tray || !window) && clock.elapsed() < 30000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            if (!tray && registeredBy(watcher, pid)) {
                tray = true;
                trayMs.push_back(clock.nsecsElapsed() / 1e6);
            }
            if (!window && probe.state() == QProcess::NotRunning) {
                probe.start(QStringLiteral("xwininfo"), probeArguments);
            }
        }
        probe.waitForFinished(5000);
        // Idle: the start-up work is over and only the timers remain.
        QElapsedTimer idle;
        idle.start();
        while (idle.elapsed() < 3000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        idleMiB.push_back(residentKiB(pid) / 1024.0);
        spendlark.terminate();
        spendlark.waitForFinished(5000);
    }
    if (trayMs.empty() || windowMs.empty()) {
        std::fputs("startup_bench: the application never registered or never showed\n", stderr);
        return 1;
    }
    report("start to tray item registered", trayMs, "ms");
    report("start to main window mapped", windowMs, "ms");
    report("resident when idle (sample account)", idleMiB, "MiB");
    xServer.terminate();
    xServer.waitForFinished(5000);
    return 0;
}

#include "startup_bench.moc"
