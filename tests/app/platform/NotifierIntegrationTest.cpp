// Budget notices over the real D-Bus notifier, against python3-dbusmock's notification daemon on
// the test's private session bus (and against no daemon at all).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "Spendlark/base/Localization.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/model/DefaultsStore.h"
#include "Spendlark/model/Tasks.h"
#include "Spendlark/platform/DBusNotifier.h"
#include "core/model/Json.h"
#include "support/app/DBusTestCalls.h"
#include "support/app/InertServices.h"

namespace spendlark {
namespace {

using test::NoLoginItem;
using test::NoTokens;

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const Instant kNovember = Instant::fromUnix(1793491200);  // 2026-11-01 00:00:00 UTC
// The starts are 30 and then 31 days apart, so the two cycles meet without a gap. Each start in
// Unix seconds also becomes part of the keys that mark a notice as sent.
const Instant kDecember = Instant::fromUnix(1796083200);
const Instant kJanuary = Instant::fromUnix(1798761600);
const std::string kID = "0123456789abcdef0123456789abcdef";
// An upper limit for slow machines; each wait returns as soon as its condition holds.
constexpr int kTimeoutMs = 30'000;

// dbusmock lives with the system's Python, which need not be the first python3 on PATH.
QString systemPython() {
    return std::filesystem::exists("/usr/bin/python3") ? QStringLiteral("/usr/bin/python3")
                                                       : QStringLiteral("python3");
}

bool serviceRegistered() {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(kService);
}

// The four arguments of a Notify call that the tests compare.
struct NotifyCall {
    QString appName;
    QString icon;
    QString summary;
    QString body;
};

// The notification daemon stand-in, stopped (and its name released) when this goes.
class MockDaemon {
public:
    // Without capabilities the daemon keeps the template's own set. Otherwise they are passed as a
    // JSON parameter, with the names separated by spaces.
    explicit MockDaemon(std::optional<QString> capabilities = std::nullopt) {
        QStringList arguments{"-m", "dbusmock", "--template", "notification_daemon"};
        if (capabilities) {
            arguments << "-p" << QStringLiteral("{\"capabilities\": \"%1\"}").arg(*capabilities);
        }
        // Lets Python's error messages through to the test output, where a missing dbusmock would
        // show up.
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(systemPython(), arguments);
        // A running process is not enough: the daemon can be called only once it has taken its
        // name on the bus.
        started_ = process_.waitForStarted(10'000) &&
                   QTest::qWaitFor([] { return serviceRegistered(); }, kTimeoutMs);
    }
    // Asks the process to exit and kills it only after ten seconds, so that a stuck daemon cannot
    // outlive its test.
    ~MockDaemon() {
        process_.terminate();
        if (!process_.waitForFinished(10'000)) {
            process_.kill();
            process_.waitForFinished();
        }
        // The next test may need the name free (or taken by a daemon of its own).
        (void)QTest::qWaitFor([] { return !serviceRegistered(); }, kTimeoutMs);
    }
    // A constructor cannot fail a test with a fatal assertion, so each test has to assert this
    // before relying on the daemon.
    bool started() const { return started_; }

    // Every method the daemon was called with, in order.
    std::vector<QString> methods() const { return calls(nullptr); }
    std::vector<NotifyCall> notifications() const {
        std::vector<NotifyCall> result;
        calls(&result);
        return result;
    }

private:
    // Reads the daemon's call log once for both public methods; notifies may be null when only the
    // names are wanted. A log that cannot be read looks the same as an empty one.
    static std::vector<QString> calls(std::vector<NotifyCall>* notifies) {
        std::vector<QString> methods;
        for (const auto& call :
             test::mockCalls(kService, kPath).value_or(std::vector<test::MockCall>{})) {
            methods.push_back(call.method);
            const QVariantList& args = call.arguments;
            // Notify takes eight arguments. Index 1, the id of a notice to replace, is passed
            // over, so the copied ones are 0, 2, 3 and 4.
            if (notifies && call.method == "Notify" && args.size() == 8) {
                notifies->push_back({args[0].toString(), args[2].toString(), args[3].toString(),
                                     args[4].toString()});
            }
        }
        return methods;
    }

    QProcess process_;
    bool started_ = false;
};

// Builds the figures for one cycle from a total and a forecast. The total is split into two parts
// that add up to it: 120 becomes 5 and 115.
BillingSnapshot snapshot(const Cycle& cycle, const char* total, const char* forecast) {
    CurrencyTotals figures{"USD", Decimal(5), Decimal::fromString(total) - Decimal(5),
                           Decimal::fromString(forecast), true};
    return BillingSnapshot(kID, {cycle}, {figures}, cycle.start + 3 * 86400.0, true, {}, {}, {},
                           std::nullopt, true, cycle, std::nullopt, false, std::nullopt,
                           std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

class NotifierIntegration : public ::testing::Test {
protected:
    // The notices are compared as text, so the language is fixed. One test switches it midway, and
    // resetting it afterwards keeps that from reaching the next test.
    void SetUp() override { previewLanguageOverride = "en"; }
    void TearDown() override { previewLanguageOverride.reset(); }

    // A normal model whose notices go through its default delivery to the real notifier.
    std::unique_ptr<AppModel> makeModel(const std::string& accountName) {
        // The account and its selection go into the store before the model that receives this
        // store is built.
        defaults->setData("accounts",
                          json::encode(AccountList{{kID, accountName, AccountSource::cloudflare}}));
        defaults->setText("selected", kID);
        AppModelOptions options;
        options.designPreview = false;
        options.defaults = defaults;
        options.tokenStore = std::make_shared<NoTokens>();
        options.cacheDirectory = std::filesystem::path(cacheDir.path().toStdString());
        options.seedSample = false;
        options.startLifecycle = false;
        options.clock = [] { return kNovember; };
        // No test here runs this executor, so tasks given to it stay queued. The D-Bus replies
        // arrive through the event loop instead.
        options.executor = std::make_shared<ManualExecutor>();
        options.loginItem = std::make_shared<NoLoginItem>();
        options.notifier = std::make_shared<DBusNotifier>();
        auto model = std::make_unique<AppModel>(std::move(options));
        // Through the form, as the Budget alerts page saves it.
        model->setBudgetCurrency("USD");
        model->setBudgetEnabled(true);
        // With a budget of 100, a total of 120 is past both the 80% and the 100% threshold, and a
        // forecast of 150 exceeds the budget: three notices.
        model->setBudgetText("100");
        model->saveBudgetSettings();
        return model;
    }

    // Repeats the key the model stores for a sent notice: the account id after "notice.", then for
    // November ".USD:1793491200:80". A changed format in the model would make waitForMarks time
    // out.
    static std::string key(const Instant& start, const std::string& threshold) {
        return "notice." + kID +
               ".USD:" + std::to_string(static_cast<long long>(start.unixSeconds())) + ":" +
               threshold;
    }
    // Waits until all three notices of a cycle are marked. A mark follows a successful delivery,
    // so the daemon's log is complete for that cycle when this returns true.
    bool waitForMarks(const Instant& start) {
        return QTest::qWaitFor(
            [&] {
                for (const char* threshold : {"80", "100", "forecast"}) {
                    if (!defaults->boolean(key(start, threshold))) {
                        return false;
                    }
                }
                return true;
            },
            kTimeoutMs);
    }

    // Shared by the model and the test, which is how a test can see the marks.
    std::shared_ptr<MemoryDefaultsStore> defaults = std::make_shared<MemoryDefaultsStore>();
    QTemporaryDir cacheDir;
};

// The amount goes through the program's own formatter, so these tests check which amount is shown
// and not how it is formatted.
QString expectedBody(const std::string& name, const char* amount, const std::string& status) {
    return QString::fromStdString(name + ": USD " +
                                  formattedAmount(Decimal::fromString(amount), "USD") + ", " +
                                  status + ".");
}

TEST_F(NotifierIntegration, DueNoticesReachNotifyOncePerCycleAndThreshold) {
    // Has to be up before makeModel, because saving the budget there already contacts the service.
    MockDaemon daemon;
    ASSERT_TRUE(daemon.started()) << "python3-dbusmock's notification_daemon did not start";
    auto model = makeModel("Acme");
    // Saving with the switch on asked the service, which counts as permission.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !daemon.methods().empty(); }, kTimeoutMs));
    EXPECT_EQ(daemon.methods().front(), "GetCapabilities");

    const Cycle november{kNovember, kDecember};
    model->evaluateBudgetAlerts(snapshot(november, "120", "150"));
    ASSERT_TRUE(waitForMarks(kNovember));
    // A second evaluation of the same cycle starts nothing: every key is marked.
    model->evaluateBudgetAlerts(snapshot(november, "130", "160"));
    // Gives a delivery started by mistake the chance to go out before the calls are counted.
    QCoreApplication::processEvents();

    auto notes = daemon.notifications();
    ASSERT_EQ(notes.size(), 3u);
    for (const auto& note : notes) {
        EXPECT_EQ(note.appName, "Spendlark");
        EXPECT_EQ(note.icon, "app.spendlark.Spendlark");
        EXPECT_EQ(note.summary, "Cloudflare budget");
    }
    EXPECT_EQ(notes[0].body, expectedBody("Acme", "120", "reached 80% of budget"));
    EXPECT_EQ(notes[1].body, expectedBody("Acme", "120", "reached 100% of budget"));
    // The forecast notice carries the forecast of 150, where the other two carry the total of 120.
    EXPECT_EQ(notes[2].body, expectedBody("Acme", "150", "forecast exceeds budget"));

    // The next cycle announces again, here in Chinese.
    previewLanguageOverride = "zh";
    // Same figures, but the new start gives new keys, so November's marks do not hold these
    // notices back.
    model->evaluateBudgetAlerts(snapshot(Cycle{kDecember, kJanuary}, "120", "150"));
    ASSERT_TRUE(waitForMarks(kDecember));
    notes = daemon.notifications();
    // The log is cumulative: three from November and three from December, with the new ones from
    // index 3 on.
    ASSERT_EQ(notes.size(), 6u);
    EXPECT_EQ(notes[3].summary, "Cloudflare 预算");
    EXPECT_EQ(notes[3].body, expectedBody("Acme", "120", "达到预算的 80%"));
    EXPECT_EQ(notes[5].body, expectedBody("Acme", "150", "预测超出预算"));
}

TEST_F(NotifierIntegration, NamesAreEscapedOnlyForAServiceThatRendersMarkup) {
    const std::string name = "A&B <b>Co</b>";
    struct Case {
        std::optional<QString> capabilities;
        QString shownName;
    };
    // The default daemon announces body-markup, so the ampersand and angle brackets must be
    // escaped to show as typed. The second one does not, and would display the escapes themselves,
    // so it must get the name untouched.
    for (const Case& c : {Case{std::nullopt, "A&amp;B &lt;b&gt;Co&lt;/b&gt;"},
                          Case{QStringLiteral("body actions"), QString::fromStdString(name)}}) {
        SCOPED_TRACE(c.capabilities.value_or("default, with body-markup").toStdString());
        // A fresh store for each case: with the first case's marks still present, the second would
        // have nothing to announce.
        defaults = std::make_shared<MemoryDefaultsStore>();
        // Lives inside the loop, so its destructor frees the bus name before the next daemon asks
        // for it.
        MockDaemon daemon(c.capabilities);
        ASSERT_TRUE(daemon.started());
        auto model = makeModel(name);
        model->evaluateBudgetAlerts(snapshot(Cycle{kNovember, kDecember}, "120", "150"));
        ASSERT_TRUE(waitForMarks(kNovember));
        const auto notes = daemon.notifications();
        ASSERT_EQ(notes.size(), 3u);
        EXPECT_TRUE(notes[0].body.startsWith(c.shownName + ": USD "))
            << notes[0].body.toStdString();
    }
}

// A NUL would end the D-Bus string and take the amount with it; control characters of a name
// show as U+FFFD and the whole body arrives.
TEST_F(NotifierIntegration, ControlCharactersInANameNeitherCutNorBreakTheBody) {
    // Plain body text without markup, so escaping plays no part in the result.
    MockDaemon daemon(QStringLiteral("body"));
    ASSERT_TRUE(daemon.started());
    // The length is given because the text contains a NUL; without it the string would end after
    // the first letter. The six characters are three letters, each followed by a control
    // character.
    auto model = makeModel(std::string("n\0u\x1bl\x7f", 6));
    model->evaluateBudgetAlerts(snapshot(Cycle{kNovember, kDecember}, "120", "150"));
    ASSERT_TRUE(waitForMarks(kNovember));
    const auto notes = daemon.notifications();
    ASSERT_EQ(notes.size(), 3u);
    const QString shown = QStringLiteral("n\uFFFDu\uFFFDl\uFFFD");
    // The name is put in front separately, with an empty one passed to the helper, so the check
    // covers the replaced characters as well as the amount that follows them.
    EXPECT_EQ(notes[0].body, shown + expectedBody("", "120", "reached 80% of budget"))
        << notes[0].body.toStdString();
}

TEST_F(NotifierIntegration, WithoutAServiceNothingIsMarkedAndNothingFails) {
    // A daemon left over from an earlier test would make this one pass or fail for the wrong
    // reason.
    ASSERT_FALSE(serviceRegistered());
    auto model = makeModel("Acme");  // the permission request finds no service
    const auto s = snapshot(Cycle{kNovember, kDecember}, "120", "150");
    model->evaluateBudgetAlerts(s);
    QCoreApplication::processEvents();  // the deliveries have asked for the service

    // Each delivery ends as not delivered: no mark, and the notice is offered again later.
    DBusNotifier notifier;
    std::optional<bool> delivered;
    // The model does not show the test when a delivery has failed, so a notifier of its own
    // reports through its callback that the service is absent.
    notifier.deliver({"id", "title", "body"}, [&](bool ok) { delivered = ok; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return delivered.has_value(); }, kTimeoutMs));
    EXPECT_FALSE(*delivered);
    QCoreApplication::processEvents();
    // The key must be missing altogether, not stored as false.
    EXPECT_FALSE(defaults->contains(key(kNovember, "80")));

    // Once a service appears, the same figures are announced.
    MockDaemon daemon;
    ASSERT_TRUE(daemon.started());
    model->evaluateBudgetAlerts(s);
    EXPECT_TRUE(waitForMarks(kNovember));
    // Exactly three: the failed attempts were not kept and sent as well once the service appeared.
    EXPECT_EQ(daemon.notifications().size(), 3u);
}

TEST_F(NotifierIntegration, WithoutASessionBusDeliveryReportsFailure) {
    // No socket exists at this address, so the connection object is usable but not connected.
    auto bus = QDBusConnection::connectToBus(
        QStringLiteral("unix:path=/nonexistent/spendlark-test-bus"), QStringLiteral("none"));
    ASSERT_FALSE(bus.isConnected());
    DBusNotifier notifier(bus);
    // Has to return quietly even though there is no bus to ask.
    notifier.requestAuthorization();
    std::optional<bool> delivered;
    notifier.deliver({"id", "title", "body"}, [&](bool ok) { delivered = ok; });
    EXPECT_FALSE(delivered.has_value());  // answers later, never inside the call
    ASSERT_TRUE(QTest::qWaitFor([&] { return delivered.has_value(); }, kTimeoutMs));
    EXPECT_FALSE(*delivered);
    // Qt keeps named connections for the whole process, so this one is removed by its name.
    QDBusConnection::disconnectFromBus(QStringLiteral("none"));
}

}  // namespace
}  // namespace spendlark
