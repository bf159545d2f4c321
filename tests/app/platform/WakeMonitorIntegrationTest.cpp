// logind's PrepareForSleep(false) reaches the model as a refresh pass. A logind stand-in
// (python3-dbusmock's template) runs on the test's private session bus.
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "Spendlark/model/AppModel.h"
#include "Spendlark/platform/LogindWakeMonitor.h"

namespace spendlark {
namespace {

const QString login1 = QStringLiteral("org.freedesktop.login1");

// dbusmock lives with the system's Python, which need not be the first python3 on PATH.
QString systemPython() {
    return std::filesystem::exists("/usr/bin/python3") ? QStringLiteral("/usr/bin/python3")
                                                       : QStringLiteral("python3");
}

// Runs dbusmock's logind template as a child process for as long as the object lives, and emits
// logind's sleep signal through it on demand.
class LogindStandIn {
public:
    explicit LogindStandIn(const QDBusConnection& bus) : bus_(bus) {
        // The watcher is in place before the process starts, so a registration that comes after
        // the query below still reaches the spy.
        QDBusServiceWatcher watcher(login1, bus_, QDBusServiceWatcher::WatchForRegistration);
        QSignalSpy registered(&watcher, &QDBusServiceWatcher::serviceRegistered);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(systemPython(), {"-m", "dbusmock", "--template", "logind", "--session"});
        // The query covers a name registered by now, the wait one that comes later. Either failing
        // leaves started_ false for the test to check.
        started_ =
            process_.waitForStarted(10'000) &&
            (bus_.interface()->isServiceRegistered(login1).value() || registered.wait(30'000));
    }
    // Once the process is gone the bus drops its name, which the test without logind needs to find
    // free.
    ~LogindStandIn() {
        process_.terminate();
        if (!process_.waitForFinished(10'000)) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    bool started() const { return started_; }

    void prepareForSleep(bool start) {
        // The mock's own EmitSignal method takes the interface, the signal name, the D-Bus
        // signature and a list of arguments: for a resume, "b" and [false].
        auto call = QDBusMessage::createMethodCall(login1, "/org/freedesktop/login1",
                                                   "org.freedesktop.DBus.Mock", "EmitSignal");
        call << QStringLiteral("org.freedesktop.login1.Manager")
             << QStringLiteral("PrepareForSleep") << QStringLiteral("b")
             << QVariant(QVariantList{QVariant(start)});
        // Block does not run the event loop, so signals that come in during the call wait for the
        // test's woke.wait().
        auto reply = bus_.call(call, QDBus::Block, 10'000);
        ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
    }

private:
    QDBusConnection bus_;
    QProcess process_;
    bool started_ = false;
};

// Hands out a token for whatever account is asked for, so the fetch can run without a keyring.
class MemoryTokens final : public TokenStore {
public:
    void save(const std::string&, const std::string&) override {}
    std::optional<std::string> load(const std::string&) override { return "token"; }
    void remove(const std::string&) override {}
    std::optional<std::vector<std::string>> storedAccountIDs() override { return std::nullopt; }
};

class SilentNetwork final : public NetworkMonitor {};

TEST(LogindWakeMonitor, NoMonitorWithoutABusOrWithoutLogind) {
    // A name never passed to connectToBus gives a connection that is not connected.
    EXPECT_EQ(LogindWakeMonitor::create(QDBusConnection(QStringLiteral("never-connected"))),
              nullptr);
    auto bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    // With logind on this bus, the null result below would prove nothing.
    ASSERT_FALSE(bus.interface()->isServiceRegistered(login1).value());
    EXPECT_EQ(LogindWakeMonitor::create(bus), nullptr);
}

TEST(LogindWakeMonitor, ResumeStartsARefreshPass) {
    auto bus = QDBusConnection::sessionBus();
    // This has to be up before create(), which returns null when login1 is absent.
    LogindStandIn logind(bus);
    ASSERT_TRUE(logind.started()) << "python3-dbusmock's logind template did not start";
    auto monitor = LogindWakeMonitor::create(bus);
    ASSERT_NE(monitor, nullptr);

    QTemporaryDir dir;
    auto defaults = std::make_shared<MemoryDefaultsStore>();
    // One account and no sample, so one pass adds exactly one to fetches.
    defaults->setData("accounts", R"([{"id":"a","name":"A","source":"cloudflare"}])");
    auto executor = std::make_shared<ManualExecutor>();
    int fetches = 0;
    AppModelOptions options;
    options.designPreview = false;
    options.defaults = defaults;
    options.tokenStore = std::make_shared<MemoryTokens>();
    options.cacheDirectory = std::filesystem::path(dir.path().toStdString());
    options.seedSample = false;
    options.executor = executor;
    options.wakeMonitor = monitor;
    options.networkMonitor = std::make_shared<SilentNetwork>();
    options.deliverNotice = [](const NotificationRequest&, std::function<void(bool)> done) {
        done(false);
    };
    options.requestNotificationAuthorization = [] {};
    options.fetch = [&](const AccountProfile& account, const std::string&, const OptionalCycle&,
                        std::stop_token) {
        ++fetches;
        // Checked long ago: every pass fetches again.
        return BillingSnapshot(account.id, {}, {}, Instant{0}, true, {}, {}, {}, std::nullopt,
                               false, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt, std::nullopt);
    };
    // Built after everything its callbacks capture by reference, so it is destroyed before fetches
    // is.
    AppModel model(std::move(options));
    QCoreApplication::processEvents();
    executor->runAll();
    ASSERT_EQ(fetches, 1);  // the start-up pass

    QSignalSpy woke(monitor.get(), &WakeMonitor::woke);
    // The bus keeps one sender's messages in order, so the suspend signal reaches the monitor
    // ahead of the resume that ends the wait.
    logind.prepareForSleep(true);
    logind.prepareForSleep(false);
    ASSERT_TRUE(woke.wait(30'000));
    executor->runAll();
    // The suspend announcement starts nothing; the resume starts one pass.
    EXPECT_EQ(woke.count(), 1);
    // One fetch from start-up plus one from the resume. A total of 1 would mean the wake was lost,
    // 3 that an extra pass ran.
    EXPECT_EQ(fetches, 2);
}

}  // namespace
}  // namespace spendlark
