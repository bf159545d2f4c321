// The built application as a desktop sees it: started as child processes on an X server of the
// test's own, with a StatusNotifier watcher of the test's own on the private session bus.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

#include "Spendlark/AppDelegate.h"
#include "Spendlark/base/BundleInfo.h"
#include "Spendlark/model/DefaultsStore.h"
#include "Spendlark/platform/AutostartLoginItem.h"
#include "support/app/DBusTestCalls.h"

namespace spendlark {
namespace {

constexpr int startTimeoutMs = 30000;
const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

// The part of a StatusNotifier host that items talk to: it takes registrations and says that
// a host is present.
class StatusNotifierWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    QStringList registeredItems() const { return items_; }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

public slots:
    void RegisterStatusNotifierItem(const QString& serviceOrPath, const QDBusMessage& message) {
        // Items name their bus service, or only their object path on the sender's connection.
        const QString service =
            serviceOrPath.startsWith(QLatin1Char('/')) ? message.service() : serviceOrPath;
        items_.append(service);
        emit StatusNotifierItemRegistered(service);
    }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierHostRegistered();

private:
    QStringList items_;
};

QString binaryDir() {
    const QByteArray configured = qgetenv("SPENDLARK_BIN_DIR");
    if (!configured.isEmpty()) {
        return QString::fromLocal8Bit(configured);
    }
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../Spendlark"));
}

class ShellIntegration : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xServer = new QProcess;
        // -displayfd picks a free display and writes its number to standard output.
        xServer->start(
            QStringLiteral("Xvfb"),
            {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
             QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
             QStringLiteral("tcp")});
        QByteArray number;
        while (!number.contains('\n') && xServer->waitForReadyRead(startTimeoutMs)) {
            number += xServer->readAllStandardOutput();
        }
        display = QStringLiteral(":") + QString::fromLatin1(number.trimmed());

        watcher = new StatusNotifierWatcher;
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), watcher,
                           QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                               QDBusConnection::ExportAllProperties);
        watcherRegistered = bus.registerService(watcherService);
    }

    static void TearDownTestSuite() {
        QDBusConnection::sessionBus().unregisterService(watcherService);
        QDBusConnection::sessionBus().unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        delete watcher;
        xServer->terminate();
        xServer->waitForFinished(5000);
        delete xServer;
    }

    void SetUp() override {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "needs a session bus";
        ASSERT_TRUE(watcherRegistered);
        ASSERT_NE(display, QStringLiteral(":")) << "Xvfb did not start";
        ASSERT_TRUE(QFileInfo::exists(program("spendlark")))
            << "build the spendlark and spendlark-design-preview targets first";
        ASSERT_TRUE(home.isValid());
        for (const char* dir : {"config", "data", "cache", "runtime", "tmp"}) {
            QDir(home.path()).mkdir(QString::fromLatin1(dir));
        }
        QFile::setPermissions(path("runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void TearDown() override {
        for (auto& process : processes) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(5000)) {
                    process->kill();
                    process->waitForFinished(5000);
                }
            }
        }
        processes.clear();
    }

    // XDG_RUNTIME_DIR of the starts; empty: the runtime folder made for the test.
    QString runtime;

    QString path(const char* name) const {
        return QDir(home.path()).filePath(QString::fromLatin1(name));
    }

    static QString program(const char* name) {
        return QDir(binaryDir()).filePath(QString::fromLatin1(name));
    }

    QProcess* start(const char* name, const QStringList& arguments, bool withDisplay = true,
                    const QProcessEnvironment& extra = {}) {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(extra);
        env.insert(QStringLiteral("DISPLAY"), display);
        if (!withDisplay) {
            env.remove(QStringLiteral("DISPLAY"));
        }
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path("config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), path("data"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), path("cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"),
                   runtime.isEmpty() ? path("runtime") : runtime);
        // Where Qt would make a runtime folder of its own in place of an unsuitable one.
        env.insert(QStringLiteral("TMPDIR"), path("tmp"));
        env.insert(QStringLiteral("LANGUAGE"), QStringLiteral("en_US"));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("en_US.UTF-8"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
        env.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
        env.remove(QStringLiteral("QT_QPA_PLATFORMTHEME"));
        process->setProcessEnvironment(env);
        process->start(program(name), arguments);
        process->waitForStarted(startTimeoutMs);
        processes.push_back(std::move(process));
        return processes.back().get();
    }

    // Waits for the process to end; the event loop keeps serving the watcher meanwhile.
    static bool finishes(QProcess* process) {
        if (process->state() == QProcess::NotRunning) {
            return true;
        }
        QSignalSpy finished(process, &QProcess::finished);
        return finished.wait(startTimeoutMs);
    }

    // The bus service of the item that process registered.
    static QString awaitItem(QProcess* process) {
        // Items register by service name or by object path (then the sender's unique name
        // stands for them); the bus tells which process owns each.
        QString found;
        const auto registered = [&] {
            for (const QString& item : watcher->registeredItems()) {
                const auto pid = QDBusConnection::sessionBus().interface()->servicePid(item);
                if (pid.isValid() && qint64(pid.value()) == process->processId()) {
                    found = item;
                }
            }
            return !found.isEmpty();
        };
        if (!QTest::qWaitFor(registered, startTimeoutMs)) {
            ADD_FAILURE() << "no tray item registered; the application said: "
                          << process->readAllStandardError().toStdString();
        }
        return found;
    }

    // The tooltip as a host shows it: it is rich text.
    static QString toolTip(const QString& service) {
        QTextDocument shown;
        shown.setHtml(test::toolTipTitle(QDBusConnection::sessionBus().call(
            test::toolTipRequest(service), QDBus::Block, 10000)));
        return shown.toPlainText();
    }

    static void activate(const QString& service) {
        QDBusConnection::sessionBus().call(test::activateRequest(service), QDBus::Block, 10000);
    }

    // Sizes of the mapped top-level windows whose name contains text.
    static QList<QSize> viewableWindows(const QString& text) {
        QList<QSize> sizes;
        QProcess tree;
        tree.start(QStringLiteral("xwininfo"), {QStringLiteral("-display"), display,
                                                QStringLiteral("-root"), QStringLiteral("-tree")});
        tree.waitForFinished(10000);
        static const QRegularExpression line(QStringLiteral(R"(^\s*(0x[0-9a-f]+) \"(.*)\":)"));
        for (const QString& entry : QString::fromUtf8(tree.readAllStandardOutput()).split('\n')) {
            const auto match = line.match(entry);
            if (!match.hasMatch() || !match.captured(2).contains(text)) {
                continue;
            }
            QProcess info;
            info.start(QStringLiteral("xwininfo"), {QStringLiteral("-display"), display,
                                                    QStringLiteral("-id"), match.captured(1)});
            info.waitForFinished(10000);
            const QString details = QString::fromUtf8(info.readAllStandardOutput());
            if (!details.contains(QStringLiteral("Map State: IsViewable"))) {
                continue;
            }
            static const QRegularExpression width(QStringLiteral(R"(Width: (\d+))"));
            static const QRegularExpression height(QStringLiteral(R"(Height: (\d+))"));
            sizes.append(QSize(width.match(details).captured(1).toInt(),
                               height.match(details).captured(1).toInt()));
        }
        return sizes;
    }

    static bool mainWindowShown() {
        return viewableWindows(QStringLiteral("Spendlark for Cloudflare"))
            .contains(QSize(1100, 780));
    }

    QString socketPath() const {
        return QDir(path("runtime"))
            .filePath(QString::fromLatin1(bundle::applicationID.data()) +
                      QStringLiteral(".socket"));
    }

    static inline QProcess* xServer = nullptr;
    static inline QString display;
    static inline StatusNotifierWatcher* watcher = nullptr;
    static inline bool watcherRegistered = false;
    QTemporaryDir home;
    std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(ShellIntegration, TooltipOfTheFirstStartShowsTheSampleEstimate) {
    QProcess* app = start("spendlark", {QString::fromLatin1(autostartArgument)});
    const QString item = awaitItem(app);
    ASSERT_FALSE(item.isEmpty());
    const QStringList lines = toolTip(item).split('\n');
    ASSERT_EQ(lines.size(), 2) << lines.join('|').toStdString();
    const auto label = QRegularExpression(QStringLiteral("^Sample ≈(\\S+)$")).match(lines[0]);
    ASSERT_TRUE(label.hasMatch()) << lines[0].toStdString();
    EXPECT_EQ(lines[1], QStringLiteral("Local sample data, Cloudflare® billing estimate: ") +
                            label.captured(1));
    // A start at login with a tray host stays in the tray.
    EXPECT_FALSE(mainWindowShown());
}

TEST_F(ShellIntegration, TooltipWithoutFiguresShowsDashes) {
    // A user who removed the sample account: no accounts and no second seeding.
    SettingsDefaultsStore(
        QDir(path("config"))
            .filePath(QString::fromLatin1(bundle::applicationID.data()) + QStringLiteral(".conf"))
            .toStdString())
        .setBool("sample.initialized", true);
    QProcess* app = start("spendlark", {QString::fromLatin1(autostartArgument)});
    const QString item = awaitItem(app);
    ASSERT_FALSE(item.isEmpty());
    EXPECT_EQ(toolTip(item), QStringLiteral("--\nCloudflare® billing estimate: Unavailable"));
}

TEST_F(ShellIntegration, DesignPreviewTooltipCarriesThePreviewPrefix) {
    QProcess* app = start("spendlark-design-preview", {});
    const QString item = awaitItem(app);
    ASSERT_FALSE(item.isEmpty());
    const QStringList lines = toolTip(item).split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Preview "))) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Preview, Cloudflare® billing estimate: ")))
        << lines[1].toStdString();
    // The design preview opens its main window even when started at login.
    QTRY_VERIFY_WITH_TIMEOUT(
        viewableWindows(QStringLiteral("Design Preview")).contains(QSize(1100, 780)),
        startTimeoutMs);
}

TEST_F(ShellIntegration, ActivatingTheItemShowsThePanelPopup) {
    QProcess* app = start("spendlark", {QString::fromLatin1(autostartArgument)});
    const QString item = awaitItem(app);
    ASSERT_FALSE(item.isEmpty());
    EXPECT_TRUE(viewableWindows(QStringLiteral("Spendlark panel")).isEmpty());
    activate(item);
    QTRY_VERIFY_WITH_TIMEOUT(!viewableWindows(QStringLiteral("Spendlark panel")).isEmpty(),
                             startTimeoutMs);
}

TEST_F(ShellIntegration, SecondStartReopensTheFirstAndEnds) {
    QProcess* first = start("spendlark", {QString::fromLatin1(autostartArgument)});
    ASSERT_FALSE(awaitItem(first).isEmpty());
    ASSERT_FALSE(mainWindowShown());
    EXPECT_EQ(QFileInfo(socketPath()).permissions() &
                  (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              QFile::Permissions());

    QProcess* second = start("spendlark", {});
    ASSERT_TRUE(finishes(second));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(mainWindowShown(), startTimeoutMs);
    EXPECT_EQ(first->state(), QProcess::Running);
}

TEST_F(ShellIntegration, StaleSocketDoesNotBlockTheNextStart) {
    // What a crashed instance leaves: a socket file that nobody listens on.
    const QByteArray stale = socketPath().toLocal8Bit();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, stale.constData(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    ASSERT_TRUE(QFileInfo::exists(socketPath()));

    QProcess* first = start("spendlark", {QString::fromLatin1(autostartArgument)});
    ASSERT_FALSE(awaitItem(first).isEmpty());
    QProcess* second = start("spendlark", {});
    ASSERT_TRUE(finishes(second));
    EXPECT_EQ(second->exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(mainWindowShown(), startTimeoutMs);
}

// A first instance that is stopped takes the connection into the socket's backlog and never
// answers: the second start must not take that for a hand-over.
TEST_F(ShellIntegration, AStartBesideAStoppedInstanceSaysSoAndExitsOne) {
    QProcess* first = start("spendlark", {QString::fromLatin1(autostartArgument)});
    ASSERT_FALSE(awaitItem(first).isEmpty());
    ASSERT_EQ(::kill(static_cast<pid_t>(first->processId()), SIGSTOP), 0);
    QProcess* second = start("spendlark", {});
    const bool ended = finishes(second);
    ::kill(static_cast<pid_t>(first->processId()), SIGCONT);
    ASSERT_TRUE(ended);
    EXPECT_EQ(second->exitCode(), 1);
    EXPECT_TRUE(QString::fromUtf8(second->readAllStandardError())
                    .contains(QStringLiteral("holds the lock")));
    EXPECT_EQ(first->state(), QProcess::Running);
}

// Where the lock cannot be taken safely, a start says so and ends, rather than run unguarded
// beside another.
TEST_F(ShellIntegration, AStartWithoutASafeLockSaysSoAndExitsOne) {
    const QString lock =
        QDir(path("runtime"))
            .filePath(QString::fromLatin1(bundle::applicationID.data()) + QStringLiteral(".lock"));
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"a link", [&] { ASSERT_TRUE(QFile::link(path("config"), lock)); }},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(lock).constData(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        QProcess* app = start("spendlark", {QString::fromLatin1(autostartArgument)});
        ASSERT_TRUE(finishes(app));
        EXPECT_EQ(app->exitCode(), 1);
        EXPECT_TRUE(QString::fromUtf8(app->readAllStandardError())
                        .contains(QStringLiteral("cannot make sure that it runs only once")));
        QFile::remove(lock);
    }
}

// A runtime folder that cannot hold the lock ends the start with one line, before Qt could
// quietly take a folder of its own in its place.
TEST_F(ShellIntegration, AnUnsafeRuntimeFolderEndsTheStartWithOneLine) {
    struct Case {
        const char* name;
        std::function<QString()> arrange;  // the runtime folder
        bool needsRoot = false;
    };
    const std::vector<Case> cases = {
        {"open to others",
         [&] {
             QFile::setPermissions(path("runtime"), QFile::ReadOwner | QFile::WriteOwner |
                                                        QFile::ExeOwner | QFile::ReadOther |
                                                        QFile::ExeOther);
             return path("runtime");
         }},
        {"root's", [] { return QStringLiteral("/"); }},
        {"another user's",
         [&] {
             EXPECT_EQ(::chown(QFile::encodeName(path("runtime")).constData(), 65534, 65534), 0);
             return path("runtime");
         },
         true},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && ::geteuid() != 0) {
            continue;
        }
        SCOPED_TRACE(c.name);
        runtime = c.arrange();
        for (const char* program : {"spendlark", "spendlark-design-preview"}) {
            QProcess* app = start(program, {QString::fromLatin1(autostartArgument)});
            ASSERT_TRUE(finishes(app));
            EXPECT_EQ(app->exitCode(), 1) << program;
            const QString said = QString::fromUtf8(app->readAllStandardError());
            EXPECT_TRUE(said.startsWith(
                QStringLiteral("Spendlark cannot make sure that it runs only once (the runtime "
                               "folder %1 ")
                    .arg(runtime)))
                << said.toStdString();
            EXPECT_EQ(said.count(QLatin1Char('\n')), 1) << said.toStdString();
        }
        EXPECT_EQ(QDir(path("tmp")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList());
        ::chown(QFile::encodeName(path("runtime")).constData(), ::geteuid(), ::getegid());
        QFile::setPermissions(path("runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Sound again, the start is the instance.
    runtime.clear();
    QProcess* app = start("spendlark", {QString::fromLatin1(autostartArgument)});
    EXPECT_FALSE(awaitItem(app).isEmpty());
}

QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

// Whether the process is stopped (state T in its stat line, after the name in parentheses).
bool isStopped(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray line = stat.readAll();
    const auto name = line.lastIndexOf(')');
    return name >= 0 && line.size() > name + 2 && line[name + 2] == 'T';
}

// A logout (SIGTERM), Ctrl-C (SIGINT) or a closed terminal (SIGHUP) that comes while a settings
// write is under way ends the run as Quit does: the write finishes, the process exits 0, and
// the folder where writes are prepared is left empty.
TEST_F(ShellIntegration, AQuitSignalDuringASettingsWriteLetsTheWriteFinish) {
    const QString name =
        QString::fromLatin1(bundle::applicationID.data()) + QStringLiteral(".conf");
    const QString settings = QDir(path("config")).filePath(name);
    const QString writes = QDir(path("config")).filePath(QLatin1Char('.') + name + ".tmp");
    // The first write stops the process with its temporary file written and not yet renamed.
    QProcessEnvironment stopAtWrite;
    stopAtWrite.insert(QStringLiteral("LD_PRELOAD"),
                       QStringLiteral(SPENDLARK_STOP_AT_WRITE_LIBRARY));
    // A library preloaded before the sanitizer's runtime is refused unless told otherwise.
    QString sanitizer = qEnvironmentVariable("ASAN_OPTIONS");
    if (!sanitizer.isEmpty()) {
        sanitizer += QLatin1Char(':');
    }
    stopAtWrite.insert(QStringLiteral("ASAN_OPTIONS"),
                       sanitizer + QStringLiteral("verify_asan_link_order=0"));
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        // A first start writes the sample account at once.
        QFile::remove(settings);
        QProcess* app = start("spendlark", {QString::fromLatin1(autostartArgument)}, true,
                              stopAtWrite);
        const auto pid = static_cast<pid_t>(app->processId());

        QElapsedTimer waited;
        waited.start();
        while (!isStopped(pid) && waited.elapsed() < startTimeoutMs &&
               app->state() == QProcess::Running) {
            QTest::qWait(5);
        }
        ASSERT_TRUE(isStopped(pid)) << "no write seen; the application said: "
                                    << app->readAllStandardError().toStdString();
        ASSERT_FALSE(entries(writes).isEmpty());
        ASSERT_EQ(::kill(pid, signal), 0);
        ASSERT_EQ(::kill(pid, SIGCONT), 0);

        ASSERT_TRUE(finishes(app));
        EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app->exitCode(), 0) << app->readAllStandardError().toStdString();
        EXPECT_EQ(entries(writes).join(' ').toStdString(), "");
        // Read only now: a store that opens the file clears what a dead writer left.
        EXPECT_EQ(SettingsDefaultsStore(settings.toStdString()).boolean("sample.initialized"),
                  true);
        QFile::remove(settings);
    }
}

// The design preview's private cache folder goes with the run, also when a signal ends it.
TEST_F(ShellIntegration, TheDesignPreviewEndedByASignalLeavesNothingInTheTemporaryFolder) {
    QProcess* app = start("spendlark-design-preview", {});
    ASSERT_FALSE(awaitItem(app).isEmpty());
    EXPECT_EQ(entries(path("tmp")).size(), 1) << entries(path("tmp")).join(' ').toStdString();
    ASSERT_EQ(::kill(static_cast<pid_t>(app->processId()), SIGTERM), 0);
    ASSERT_TRUE(finishes(app));
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app->exitCode(), 0);
    EXPECT_EQ(entries(path("tmp")).join(' ').toStdString(), "");
}

TEST_F(ShellIntegration, NormalBuildRefusesPreviewOptionsAndDoesNothingElse) {
    const QList<QStringList> cases = {
        {QStringLiteral("--show-preview")},
        {QStringLiteral("--show-settings"), QStringLiteral("--show-preview")},
        {QStringLiteral("--export-previews"), path("cache")},
        {QStringLiteral("--export-previews")},
    };
    for (const auto& arguments : cases) {
        QProcess* app = start("spendlark", arguments);
        ASSERT_TRUE(finishes(app)) << arguments.join(' ').toStdString();
        EXPECT_EQ(app->exitCode(), 2);
        EXPECT_EQ(app->readAllStandardError().toStdString(), previewRefusalText)
            << arguments.join(' ').toStdString();
        EXPECT_FALSE(QFileInfo::exists(socketPath()));
        EXPECT_FALSE(QFileInfo::exists(path("runtime") + QStringLiteral("/") +
                                       QString::fromLatin1(bundle::applicationID.data()) +
                                       QStringLiteral(".lock")));
    }
    // From a terminal without a display, too.
    QProcess* app = start("spendlark", {QStringLiteral("--show-preview")}, false);
    ASSERT_TRUE(finishes(app));
    EXPECT_EQ(app->exitCode(), 2);
    EXPECT_EQ(app->readAllStandardError().toStdString(), previewRefusalText);
}

TEST_F(ShellIntegration, DesignPreviewIgnoresAnExportWithoutDirectory) {
    QProcess* app = start("spendlark-design-preview",
                          {QStringLiteral("--show-preview"), QStringLiteral("--export-previews")});
    // The panel opens in a window of its own; the process keeps running.
    QTRY_VERIFY_WITH_TIMEOUT(
        viewableWindows(QStringLiteral("Design Preview")).contains(QSize(370, 620)),
        startTimeoutMs);
    EXPECT_FALSE(viewableWindows(QStringLiteral("Design Preview")).contains(QSize(1100, 780)));
    EXPECT_EQ(app->state(), QProcess::Running);
}

}  // namespace
}  // namespace spendlark

#include "ShellIntegrationTest.moc"
