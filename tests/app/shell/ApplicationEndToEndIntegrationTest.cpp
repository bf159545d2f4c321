// The whole application as a user meets it: the program's own launch handling, with its tray
// item, main window and pages, over a model on its default services (settings file, cache
// folder, keyring, desktop notifications), on an X server of the test's own with a
// StatusNotifier host and dbusmock's notification daemon on the private session bus, and the
// billing API's address pointed at the loopback model of the API. This executable's
// QApplication is on the offscreen platform, so the test starts itself once more as a child
// process on that X server and runs the application there.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QThread>
#include <QToolButton>

#include "Spendlark/AppDelegate.h"
#include "Spendlark/MainWindowPresenter.h"
#include "Spendlark/TrayItem.h"
#include "Spendlark/base/BundleInfo.h"
#include "Spendlark/base/Localization.h"
#include "Spendlark/components/DisclosureGroup.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/model/DefaultsStore.h"
#include "Spendlark/platform/AutostartLoginItem.h"
#include "Spendlark/views/AccountConnection.h"
#include "Spendlark/views/BudgetPage.h"
#include "Spendlark/views/MainWindow.h"
#include "core/store/KeychainTokenStore.h"
#include "support/ApiServer.h"
#include "support/BillingApiModel.h"
#include "support/app/DBusTestCalls.h"

namespace spendlark {
namespace {

using test::ApiServer;
using test::BillingApiModel;

constexpr int timeoutMs = 60'000;
constexpr int childTimeoutMs = 400'000;
// Set in the child's environment: run the application here instead of starting a child.
constexpr const char* insideVariable = "SPENDLARK_E2E_INSIDE";

const std::string accountID = "7c1e4a9b3d5f60828a4c6e0b2d4f6a8c";
const std::string token = "e2e-token-Zq8Wm3Kd5Vx1Pr7Tn4";
const std::string accountName = "Billing team";
// 41 so far and about 42 by the cycle's end: 80 % of 45 is reached, 100 % and the forecast
// are not.
const char* const subscriptionPrice = "40";
const char* const usageCost = "1.00";
const char* const budget = "45";

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString notificationService = QStringLiteral("org.freedesktop.Notifications");

QString systemPython() {
    return std::filesystem::exists("/usr/bin/python3") ? QStringLiteral("/usr/bin/python3")
                                                       : QStringLiteral("python3");
}

bool notificationDaemonPresent() {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(notificationService);
}

// The summaries and bodies of every Notify call dbusmock's daemon has received.
std::vector<std::pair<QString, QString>> notifications() {
    std::vector<std::pair<QString, QString>> result;
    const auto calls =
        test::mockCalls(notificationService, QStringLiteral("/org/freedesktop/Notifications"));
    if (!calls) {
        ADD_FAILURE() << "no answer from the notification daemon";
        return result;
    }
    for (const auto& call : *calls) {
        if (call.method == QStringLiteral("Notify") && call.arguments.size() == 8) {
            result.emplace_back(call.arguments[3].toString(), call.arguments[4].toString());
        }
    }
    return result;
}

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The regular files under root that hold the token; how many files were read goes to `read`.
std::vector<std::string> filesWithToken(const std::filesystem::path& root, int& read) {
    std::vector<std::string> found;
    std::error_code error;
    const auto options = std::filesystem::directory_options::skip_permission_denied;
    for (auto it = std::filesystem::recursive_directory_iterator(root, options, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file(error) || it->is_symlink(error)) {
            continue;
        }
        ++read;
        if (contents(it->path()).find(token) != std::string::npos) {
            found.push_back(it->path().string());
        }
    }
    return found;
}

// A helper process that is ended however the test ends.
struct Helper {
    QProcess process;
    ~Helper() {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(5'000)) {
                process.kill();
                process.waitForFinished(5'000);
            }
        }
    }
};

// The part of a StatusNotifier host that items talk to: it takes registrations and says that a
// host is present.
class StatusNotifierWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    QStringList registeredItems() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

public slots:
    void RegisterStatusNotifierItem(const QString& serviceOrPath, const QDBusMessage& message) {
        const QString service =
            serviceOrPath.startsWith(QLatin1Char('/')) ? message.service() : serviceOrPath;
        {
            std::lock_guard lock(mutex_);
            items_.append(service);
        }
        emit StatusNotifierItemRegistered(service);
    }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierHostRegistered();

private:
    mutable std::mutex mutex_;
    QStringList items_;
};

// The tray host runs on a thread and a bus connection of its own: the tray item's blocking
// calls to it come from the main thread, which would otherwise wait on itself.
class TrayHost : public QThread {
public:
    ~TrayHost() override {
        quit();
        wait();
    }

    bool begin() {
        start();
        ready_.acquire();
        return registered_;
    }

    QStringList items() const { return watcher_ ? watcher_->registeredItems() : QStringList(); }

protected:
    void run() override {
        const QString name = QStringLiteral("spendlark-e2e-tray-host");
        {
            QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
            StatusNotifierWatcher watcher;
            bus.registerObject(watcherPath, &watcher,
                               QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                   QDBusConnection::ExportAllProperties);
            registered_ = bus.isConnected() && bus.registerService(watcherService);
            watcher_ = &watcher;
            ready_.release();
            exec();
            bus.unregisterService(watcherService);
            bus.unregisterObject(watcherPath);
        }
        QDBusConnection::disconnectFromBus(name);
    }

private:
    QSemaphore ready_;
    bool registered_ = false;
    StatusNotifierWatcher* watcher_ = nullptr;
};

// A call to the tray item, which this very process serves: the event loop runs meanwhile.
QDBusMessage callItem(const QDBusMessage& message) {
    QDBusPendingCall call = QDBusConnection::sessionBus().asyncCall(message, timeoutMs);
    (void)QTest::qWaitFor([&call] { return call.isFinished(); }, timeoutMs);
    return call.reply();
}

// The tooltip title the tray host reads from the item.
// The tooltip as a host shows it: it is rich text.
QString toolTip(const QString& item) {
    QTextDocument shown;
    shown.setHtml(test::toolTipTitle(callItem(test::toolTipRequest(item))));
    return shown.toPlainText();
}

// What a click on the item in the tray does.
void activate(const QString& item) {
    const QDBusMessage reply = callItem(test::activateRequest(item));
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
}

QString amountText(const std::optional<Decimal>& amount) {
    return QString::fromStdString(formattedAmount(amount, "USD"));
}

template <class Widget>
Widget* child(QWidget* root, const char* name) {
    return root == nullptr ? nullptr : root->findChild<Widget*>(QString::fromLatin1(name));
}

QPushButton* buttonWithText(QWidget* root, const QString& text) {
    for (QPushButton* button : root->findChildren<QPushButton*>()) {
        if (button->text() == text) {
            return button;
        }
    }
    return nullptr;
}

// The application in this process, started and ended as the user would.
class RunningApplication {
public:
    RunningApplication() {
        // A cycle that began two weeks ago, whatever the date, with usage through today: the
        // forecast stays near the total, under the budget.
        const QDateTime cycleStart(QDateTime::currentDateTimeUtc().date().addDays(-14), QTime(0, 0),
                                   Qt::UTC);
        const auto iso = [](const QDateTime& at) { return at.toString(Qt::ISODate).toStdString(); };
        api.anchorsJson = {BillingApiModel::anchor("paygo-1", iso(cycleStart), iso(cycleStart))};
        api.usageRowsJson = {BillingApiModel::usageRow("Workers Standard", "Requests",
                                                       iso(cycleStart), iso(cycleStart.addDays(14)),
                                                       iso(cycleStart), usageCost, usageCost)};
        api.accountSubscriptionsJson = {BillingApiModel::subscription(
            "acct-sub", subscriptionPrice, iso(cycleStart), iso(cycleStart.addMonths(1)))};
        api.install();
    }
    ~RunningApplication() { quit(); }

    // The launch at login, as the autostart entry starts the application: the launch handling
    // builds the tray item and leaves the main window for later, over a model with every default
    // but the billing API's address. The item is registered with the host when it returns.
    void start() {
        const auto before = host.items().size();
        delegate = std::make_unique<StartupDelegate>(
            std::vector<std::string>{"spendlark", autostartArgument}, [this]() -> AppModel& {
                AppModelOptions options;
                options.designPreview = false;
                options.apiBaseURL = server.baseURL();
                model = std::make_unique<AppModel>(std::move(options));
                return *model;
            });
        const std::optional<int> exitStatus = delegate->handleLaunch();
        ASSERT_EQ(exitStatus, std::nullopt) << "the launch ended the application";
        ASSERT_NE(model, nullptr);
        tray = delegate->trayItem();
        ASSERT_NE(tray, nullptr);
        ASSERT_TRUE(tray->isHosted()) << "the tray host was not found";
        EXPECT_EQ(MainWindowPresenter::shared().window(), nullptr)
            << "a start at login opened the main window";
        ASSERT_TRUE(QTest::qWaitFor([&] { return host.items().size() > before; }, timeoutMs))
            << "the item did not register with the tray host";
        item = host.items().back();
    }

    // Ends the application as Quit does: windows, tray item and model go, in that order.
    void quit() {
        if (model) {
            (void)QTest::qWaitFor([&] { return model->loadingIDs().empty(); }, timeoutMs);
        }
        QPointer<QWidget> window = MainWindowPresenter::shared().window();
        if (window) {
            window->close();
            EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, timeoutMs));
        }
        tray = nullptr;
        delegate.reset();
        model.reset();
    }

    // The panel popup, opened through the tray host. A click just after the panel closed is
    // taken as part of that closing, so the user clicks again.
    QWidget* openPanel() {
        const auto open = [&] { return tray->panelPopup() && tray->panelPopup()->isVisible(); };
        const bool opened = QTest::qWaitFor(
            [&] {
                if (!open()) {
                    activate(item);
                }
                return open();
            },
            timeoutMs);
        if (!opened) {
            ADD_FAILURE() << "the panel did not open";
            return nullptr;
        }
        return tray->panelPopup();
    }

    void closePanel() {
        QPointer<QWidget> popup = tray->panelPopup();
        if (popup) {
            activate(item);
            EXPECT_TRUE(
                QTest::qWaitFor([&] { return popup.isNull() || !popup->isVisible(); }, timeoutMs));
        }
    }

    // The main window's root view, showing page.
    SettingsView* showPage(AppPage page) {
        MainWindowFrame* window = MainWindowPresenter::shared().window();
        SettingsView* view = window ? window->findChild<SettingsView*>() : nullptr;
        if (view == nullptr || !QTest::qWaitFor([&] { return view->isVisible(); }, timeoutMs)) {
            ADD_FAILURE() << "no main window";
            return nullptr;
        }
        QTest::mouseClick(view->row(page), Qt::LeftButton);
        if (view->page() != page) {
            ADD_FAILURE() << "the sidebar did not switch to " << rawValue(page);
            return nullptr;
        }
        return view;
    }

    ApiServer server;
    BillingApiModel api{server, accountID, token};
    TrayHost host;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<StartupDelegate> delegate;
    TrayItem* tray = nullptr;
    QString item;
};

// The application's part of the test, in the child process on the test's X server.
void runApplication() {
    RunningApplication app;
    ASSERT_TRUE(app.host.begin()) << "could not register the tray host";
    ASSERT_TRUE(notificationDaemonPresent());

    // First start: the sample account's estimate in the tooltip.
    app.start();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    ASSERT_TRUE(app.model->isSampleSelected());
    const auto sampleTotals = app.model->currentTotals();
    ASSERT_FALSE(sampleTotals.empty());
    ASSERT_TRUE(sampleTotals.front().total());
    const QString sampleAmount = QString::fromStdString(
        formattedAmount(sampleTotals.front().total(), sampleTotals.front().currency));
    EXPECT_EQ(toolTip(app.item), QStringLiteral("Sample ≈") + sampleAmount +
                                     QStringLiteral("\nLocal sample data, Cloudflare® billing "
                                                    "estimate: ") +
                                     sampleAmount);

    // Add the account by hand on the Accounts page, opened from the item's menu.
    app.tray->contextMenu()->actions().front()->trigger();
    SettingsView* view = app.showPage(AppPage::accounts);
    ASSERT_NE(view, nullptr);
    auto* connection = view->findChild<AccountConnection*>();
    ASSERT_NE(connection, nullptr);
    QTest::mouseClick(connection->manualSetup()->button(), Qt::LeftButton);
    ASSERT_TRUE(connection->manualExpanded());
    auto* name = child<QLineEdit>(connection, "manualName");
    auto* id = child<QLineEdit>(connection, "manualAccountID");
    auto* tokenField = child<QLineEdit>(connection, "manualToken");
    auto* save = child<QPushButton>(connection, "validateAndSave");
    ASSERT_TRUE(name && id && tokenField && save);
    QTest::keyClicks(name, QString::fromStdString(accountName));
    // Typed as the dashboard shows it, upper case with a stray space.
    QTest::keyClicks(id, QString::fromStdString(" " + accountID).toUpper());
    QTest::keyClicks(tokenField, QString::fromStdString(token));
    ASSERT_TRUE(save->isEnabled());
    QTest::mouseClick(save, Qt::LeftButton);
    // A successful save empties the form.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tokenField->text().isEmpty(); }, timeoutMs))
        << "not saved; the page says: " << app.model->selectedError().value_or("(nothing)");
    ASSERT_EQ(app.model->selectedID(), accountID);
    ASSERT_EQ(app.model->accounts().size(), 2u);
    EXPECT_EQ(app.model->accounts().back().name, accountName);
    const BillingSnapshot* added = app.model->currentSnapshot();
    ASSERT_NE(added, nullptr);
    ASSERT_EQ(added->totals().size(), 1u);
    const CurrencyTotals figures = added->totals().front();
    ASSERT_EQ(figures.currency, "USD");
    // The budget below must cross 80 % and nothing more.
    const Decimal limit = Decimal::fromString(budget);
    const auto text = [](const std::optional<Decimal>& amount) {
        return amount ? amount->toString() : std::string("none");
    };
    ASSERT_TRUE(figures.isComplete && figures.total() && figures.forecastCost &&
                *figures.total() >= limit * Decimal::fromString("0.8") &&
                *figures.total() < limit && *figures.forecastCost < limit)
        << "complete " << figures.isComplete << ", total " << text(figures.total()) << ", forecast "
        << text(figures.forecastCost);
    const QString total = amountText(figures.total());

    // Its figures in the tooltip and the panel.
    EXPECT_EQ(toolTip(app.item), QStringLiteral("≈") + total +
                                     QStringLiteral("\nCloudflare® billing estimate: ") + total);
    QWidget* panel = app.openPanel();
    ASSERT_NE(panel, nullptr);
    auto* current = child<QLabel>(panel, "currentAmount");
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->text(), total);
    EXPECT_EQ(child<QLabel>(panel, "forecastAmount")->text(), amountText(figures.forecastCost));

    // Back to the main window through the panel, and a budget on the Budget alerts page.
    QPushButton* open = buttonWithText(panel, QStringLiteral("Open app"));
    ASSERT_NE(open, nullptr);
    QTest::mouseClick(open, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !app.tray->panelPopup() || !app.tray->panelPopup()->isVisible(); },
        timeoutMs));
    view = app.showPage(AppPage::budget);
    ASSERT_NE(view, nullptr);
    auto* budgetPage = view->findChild<BudgetPage*>();
    ASSERT_NE(budgetPage, nullptr);
    ASSERT_FALSE(budgetPage->notificationSwitch()->isChecked());
    QTest::keyClick(budgetPage->notificationSwitch(), Qt::Key_Space);
    ASSERT_TRUE(budgetPage->notificationSwitch()->isChecked());
    ASSERT_TRUE(budgetPage->amountField()->isVisible());
    QTest::keyClicks(budgetPage->amountField(), QString::fromLatin1(budget));
    QTest::mouseClick(budgetPage->saveButton(), Qt::LeftButton);
    const std::string budgetKey = "budget." + accountID + ".USD";
    EXPECT_EQ(app.model->defaults().boolean(budgetKey + ".enabled"), true);
    EXPECT_EQ(app.model->defaults().text(budgetKey + ".amount"), budget);
    // Setting a budget notifies nobody by itself; the next refresh does.
    EXPECT_TRUE(notifications().empty());

    // Refresh from the panel: the 80 % notice arrives once.
    panel = app.openPanel();
    ASSERT_NE(panel, nullptr);
    QPushButton* refresh = buttonWithText(panel, QStringLiteral("Refresh"));
    ASSERT_NE(refresh, nullptr);
    const auto requestsBefore = app.server.requestCount();
    QTest::mouseClick(refresh, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notifications().empty(); }, timeoutMs))
        << "no notification arrived";
    EXPECT_GT(app.server.requestCount(), requestsBefore);
    const Cycle cycle = app.model->currentSnapshot()->selectedCycle().value_or(
        app.model->currentSnapshot()->cycles().front());
    const std::string noticeKey =
        "notice." + accountID +
        ".USD:" + std::to_string(static_cast<long long>(cycle.start.unixSeconds())) + ":80";
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.model->defaults().boolean(noticeKey) == true; },
                                timeoutMs))
        << "the delivered notice was not marked";
    const auto delivered = notifications();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].first, QStringLiteral("Cloudflare budget"));
    EXPECT_EQ(delivered[0].second, QString::fromStdString(accountName) + QStringLiteral(": USD ") +
                                       total + QStringLiteral(", reached 80% of budget."));
    app.closePanel();

    // A further refresh in the same cycle announces nothing again.
    bool refreshed = false;
    app.model->refreshAccount(app.model->accounts().back(), std::nullopt,
                              [&refreshed] { refreshed = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return refreshed; }, timeoutMs));
    const BillingSnapshot beforeQuit = *app.model->currentSnapshot();
    const AccountList accounts = app.model->accounts();

    // Quit and start again over the same settings, cache and keyring.
    app.quit();
    const auto requestsAtQuit = app.server.requestCount();
    app.start();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    EXPECT_EQ(app.model->accounts(), accounts);
    EXPECT_EQ(app.model->selectedID(), accountID);
    ASSERT_NE(app.model->currentSnapshot(), nullptr);
    EXPECT_EQ(app.model->currentSnapshot()->checkedAt(), beforeQuit.checkedAt());
    EXPECT_EQ(app.model->currentSnapshot()->totals(), beforeQuit.totals());
    EXPECT_EQ(app.model->tokens().load(accountID), token);
    EXPECT_EQ(app.model->defaults().boolean(noticeKey), true);
    EXPECT_EQ(toolTip(app.item), QStringLiteral("≈") + total +
                                     QStringLiteral("\nCloudflare® billing estimate: ") + total);
    panel = app.openPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(child<QLabel>(panel, "currentAmount")->text(), total);
    app.closePanel();
    // The restored figures came from the cache, not from the API.
    EXPECT_EQ(app.server.requestCount(), requestsAtQuit);
    EXPECT_EQ(notifications().size(), 1u);

    // The token is in the keyring and in no file under the home folder, where the settings
    // file and the cache are.
    const std::filesystem::path home = QDir::homePath().toStdString();
    const auto settings = std::filesystem::path(
        SettingsDefaultsStore::pathForName(std::string(bundle::applicationID)));
    const auto cached = app.model->cache().fileURL(accountID);
    for (const auto& written : {settings, cached}) {
        ASSERT_TRUE(std::filesystem::is_regular_file(written)) << written;
        EXPECT_EQ(std::filesystem::relative(written, home).begin()->string(), "tmp") << written;
    }
    EXPECT_NE(contents(settings).find(accountID), std::string::npos);
    int read = 0;
    EXPECT_EQ(filesWithToken(home, read), std::vector<std::string>());
    EXPECT_GE(read, 2);
    app.quit();
}

TEST(ApplicationEndToEnd, StartAddAccountBudgetNoticeQuitAndRestart) {
    if (qEnvironmentVariableIsSet(insideVariable)) {
        runApplication();
        return;
    }
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "needs a session bus";
    ASSERT_FALSE(notificationDaemonPresent()) << "another notification daemon is on the bus";

    // -displayfd picks a free display and writes its number to standard output.
    Helper xServer;
    xServer.process.start(
        QStringLiteral("Xvfb"),
        {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
         QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
         QStringLiteral("tcp")});
    QByteArray number;
    while (!number.contains('\n') && xServer.process.waitForReadyRead(timeoutMs)) {
        number += xServer.process.readAllStandardOutput();
    }
    ASSERT_FALSE(number.trimmed().isEmpty()) << "Xvfb did not start";

    Helper daemon;
    daemon.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon.process.start(systemPython(),
                         {QStringLiteral("-m"), QStringLiteral("dbusmock"),
                          QStringLiteral("--template"), QStringLiteral("notification_daemon")});
    ASSERT_TRUE(daemon.process.waitForStarted(timeoutMs));
    ASSERT_TRUE(QTest::qWaitFor(notificationDaemonPresent, timeoutMs))
        << "dbusmock's notification daemon did not start";

    // The child's home holds everything it writes, its temporary folders included.
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    ASSERT_TRUE(QDir(home.path()).mkdir(QStringLiteral("tmp")));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(insideVariable), QStringLiteral("1"));
    env.insert(QStringLiteral("DISPLAY"),
               QStringLiteral(":") + QString::fromLatin1(number.trimmed()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("TMPDIR"), QDir(home.path()).filePath(QStringLiteral("tmp")));
    env.insert(QStringLiteral("LANGUAGE"), QStringLiteral("en"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    for (const char* name : {"XDG_CURRENT_DESKTOP", "QT_QPA_PLATFORMTHEME", "WAYLAND_DISPLAY"}) {
        env.remove(QString::fromLatin1(name));
    }

    Helper application;
    application.process.setProcessEnvironment(env);
    application.process.setProcessChannelMode(QProcess::ForwardedChannels);
    application.process.start(QCoreApplication::applicationFilePath(),
                              {QStringLiteral("--gtest_filter=ApplicationEndToEnd.*")});
    ASSERT_TRUE(application.process.waitForStarted(timeoutMs));
    ASSERT_TRUE(application.process.waitForFinished(childTimeoutMs)) << "the application hung";
    EXPECT_EQ(application.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(application.process.exitCode(), 0) << "the application's part failed (above)";

    // Once for the whole run, restart included.
    EXPECT_EQ(notifications().size(), 1u);

    // Nothing the child left, and not the keyring's own files either, holds the token in
    // plain text. The keyring script keeps its files beside the home it sets.
    int read = 0;
    EXPECT_EQ(filesWithToken(home.path().toStdString(), read), std::vector<std::string>());
    if (qEnvironmentVariableIsSet("SPENDLARK_TEST_KEYRING_PASSWORD")) {
        const auto keyringRoot =
            std::filesystem::path(QDir::homePath().toStdString()).parent_path();
        const int before = read;
        EXPECT_EQ(filesWithToken(keyringRoot, read), std::vector<std::string>());
        EXPECT_GT(read, before) << "no keyring files under " << keyringRoot;
        EXPECT_EQ(KeychainTokenStore().load(accountID), token);
    }
    try {
        KeychainTokenStore().remove(accountID);
    } catch (...) {
    }
}

}  // namespace
}  // namespace spendlark

#include "ApplicationEndToEndIntegrationTest.moc"
