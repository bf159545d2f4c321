// The tray panel over real models (fake token store, memory defaults, a temporary cache, a
// manual executor and a scripted fetch), in both languages: which rows show, what they say,
// what Refresh hands to the fetch, and whether the laid-out texts fit.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "Spendlark/base/Localization.h"
#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/components/DateFormatting.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/views/PanelView.h"
#include "app/components/RenderProbe.h"
#include "app/views/PageTestSupport.h"
#include "core/sample/SampleBilling.h"
#include "core/store/SnapshotCache.h"
#include "support/app/InertServices.h"

namespace spendlark {
namespace {

using test::NoLoginItem;
using test::NoNotifier;

// The fake clock's fixed time. It falls inside cycleA, 83,200 seconds before that cycle ends, so
// every model in these tests works with the same moment whenever the tests run.
const Instant t0 = Instant::fromUnix(1'796'000'000);  // 2026-11-30
// A 30-day cycle, and the default for snapshotOf. cycleB is the 31 days just before it and ends on
// the second cycleA begins, so the two are adjacent and do not overlap.
const Cycle cycleA{Instant::fromUnix(1'793'491'200), Instant::fromUnix(1'796'083'200)};
const Cycle cycleB{Instant::fromUnix(1'790'812'800), Instant::fromUnix(1'793'491'200)};

// Amounts are written as text, so 80.04 is stated in decimal digits and never passes through a
// binary floating-point literal.
Decimal dec(const char* text) {
    return Decimal::fromString(text);
}

// Keeps tokens in a plain map that the fixture can fill directly. One instance serves all models
// of a test, so tokens from an earlier make() stay until a later one with accounts replaces the
// whole map.
class FakeTokens final : public TokenStore {
public:
    void save(const std::string& token, const std::string& id) override { values[id] = token; }
    // An account without an entry gives nullopt, not an empty token.
    std::optional<std::string> load(const std::string& id) override {
        auto it = values.find(id);
        return it == values.end() ? std::nullopt : std::optional(it->second);
    }
    void remove(const std::string& id) override { values.erase(id); }
    // Gives nullopt, not an empty list: this store names no stored accounts, even when values
    // holds some.
    std::optional<std::vector<std::string>> storedAccountIDs() override { return std::nullopt; }
    std::map<std::string, std::string> values;
};

// Builds a snapshot stamped one hour before t0. By default it is complete and offers cycleA alone,
// also as the selected cycle. The refresh test passes other cycles to steer which one Refresh asks
// for, and isComplete = false brings up the warning line.
BillingSnapshot snapshotOf(const std::string& id, std::vector<CurrencyTotals> totals,
                           bool isComplete = true, std::vector<Cycle> cycles = {cycleA},
                           std::optional<Cycle> selected = cycleA) {
    return BillingSnapshot(id, std::move(cycles), std::move(totals), t0 - 3600, isComplete, {}, {},
                           {}, std::nullopt, false, selected, std::nullopt, false, std::nullopt,
                           std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

// The standard figures: 5 fixed plus 12.5 usage give the 17.5 that many tests expect as the
// current amount, and 31.25 is the forecast. The fake fetch returns the same figures, so 17.5 also
// marks a successful refresh.
CurrencyTotals usd() {
    return {"USD", dec("5"), dec("12.5"), dec("31.25"), true};
}

// One call of the fake fetch, recorded so that tests can check which account, token and cycle a
// refresh really passed on.
struct FetchCall {
    std::string accountID;
    std::string token;
    OptionalCycle cycle;
};

// The code goes into previewLanguageOverride, which sets the language of the panel; the flag makes
// t() pick the matching expected text. Both must name the same language.
struct Language {
    const char* code;
    bool chinese;
};
const Language languages[] = {{"en", false}, {"zh", true}};

// Each test calls make() to prepare storage and a model, then show() to build the panel on it, and
// reads the result through texts(), amounts() and button(). Refreshes wait in the manual executor
// until the test calls runAll(), so the state while loading can be checked as well.
class PanelViewTest : public ::testing::Test {
public:
    // The panel holds a reference to the model, so it goes first. The language override outlives
    // the fixture and must be cleared, or the next test would start in this one's language.
    ~PanelViewTest() override {
        panel.reset();
        model.reset();
        previewLanguageOverride.reset();
    }

    // Cloudflare accounts "a" and "b" ("a" selected) with tokens, or no accounts at all; the
    // cached snapshots in `cached` are on disk before the model starts.
    AppModel& make(bool withAccounts, std::vector<BillingSnapshot> cached = {},
                   bool seedSample = false, bool designPreview = false) {
        // Tests call make() repeatedly in loops, so the previous panel is dropped before the model
        // it refers to. References from earlier make() or show() calls are dead from here on.
        panel.reset();
        model.reset();
        defaults = std::make_shared<MemoryDefaultsStore>();
        if (withAccounts) {
            // The name is pasted into the JSON unescaped, so firstName must not contain a quote or
            // a backslash. It has to be set before make() is called, since the model reads it from
            // here.
            defaults->setData("accounts",
                              R"([{"id":"a","name":")" + firstName +
                                  R"(","source":"cloudflare"},)"
                                  R"({"id":"b","name":"Second","source":"cloudflare"}])");
            defaults->setText("selected", "a");
            tokens->values = {{"a", "token-a"}, {"b", "token-b"}};
        }
        // Each call gets its own folder, cache1, cache2 and so on, so snapshots saved for one case
        // or language cannot turn up in the next.
        cacheDir =
            std::filesystem::path(dir.path().toStdString()) / ("cache" + std::to_string(++folders));
        for (const auto& snapshot : cached) {
            SnapshotCache(cacheDir).save(snapshot);
        }
        // Counts start again with each model, which lets tests in a loop expect exactly one call
        // per round.
        calls.clear();

        AppModelOptions options;
        options.designPreview = designPreview;
        options.previewDefaults = defaults;
        options.defaults = defaults;
        options.tokenStore = tokens;
        options.cacheDirectory = cacheDir;
        options.seedSample = seedSample;
        options.startLifecycle = false;
        options.clock = [] { return t0; };
        // The executor belongs to the fixture and is shared by all its models. Nothing handed to
        // it runs until runAll(), which is what keeps an account busy between a refresh and its
        // result.
        options.executor = executor;
        options.loginItem = std::make_shared<NoLoginItem>();
        options.notifier = std::make_shared<NoNotifier>();
        options.requestNotificationAuthorization = [] {};
        // Reports every notice as not delivered, and does so at once, inside the call.
        options.deliverNotice = [](const NotificationRequest&, std::function<void(bool)> done) {
            done(false);
        };
        // Stands in for the network. It captures the fixture, which outlives the model because the
        // model is a member of it.
        options.fetch = [this](const AccountProfile& account, const std::string& token,
                               const OptionalCycle& cycle, std::stop_token) {
            // Recorded before the failure check, so a failing fetch counts as a call too.
            calls.push_back({account.id, token, cycle});
            // Read when the task runs, not when the refresh is requested. A test must therefore
            // keep failFetch set until runAll() has returned.
            if (failFetch) {
                throw std::runtime_error("connection reset");
            }
            // The answer ignores the requested cycle and always carries the standard figures for
            // the account asked about. Tests check the cycle through calls instead.
            return snapshotOf(account.id, {usd()});
        };
        model = std::make_unique<AppModel>(std::move(options));
        // The other accounts' cached snapshots, read on the executor after construction.
        executor->runAll();
        return *model;
    }

    // Needs a model from make(). It only builds the panel and does not put it on screen; tests
    // that need real layout, focus or exposure also call panel->show().
    PanelView& show() {
        panel = std::make_unique<PanelView>(
            *model, PanelActions{[this] { ++opened; }, [this] { ++quits; }});
        return *panel;
    }

    // Texts of the visible labels, buttons and picker items, in creation order.
    QStringList texts() const {
        QStringList result;
        for (const QWidget* child : panel->findChildren<QWidget*>()) {
            // Asks whether the child would be visible if the panel were, so hidden rows are left
            // out although most tests never open the window.
            if (!child->isVisibleTo(panel.get())) {
                continue;
            }
            // Empty labels are skipped. Repeated texts are kept, which lets tests count one
            // caption per currency.
            if (const auto* label = qobject_cast<const QLabel*>(child)) {
                if (!label->text().isEmpty()) {
                    result.push_back(label->text());
                }
            } else if (const auto* pill = qobject_cast<const StatusPill*>(child)) {
                result.push_back(pill->text());
            } else if (const auto* button = qobject_cast<const QPushButton*>(child)) {
                result.push_back(button->text());
            } else if (const auto* picker = qobject_cast<const QComboBox*>(child)) {
                // Lists every entry of the picker, not only the chosen one, so an account name
                // found in texts() need not be the selected account's.
                for (int i = 0; i < picker->count(); ++i) {
                    result.push_back(picker->itemText(i));
                }
            }
        }
        return result;
    }

    // Collects the visible labels with this object name, in creation order, which tests compare
    // with the order of the currencies. It returns the label's full text, not what is painted
    // after shortening; the currency code test uses paintedText() for that. An empty list means
    // that no figures are shown.
    QStringList amounts(const char* name) const {
        QStringList result;
        for (const QLabel* label : panel->findChildren<QLabel*>(QString::fromLatin1(name))) {
            if (label->isVisibleTo(panel.get())) {
                result.push_back(label->text());
            }
        }
        return result;
    }

    // Matches the whole text in the current language and also finds hidden buttons, so a caller
    // that cares must check visibility itself. Gives nullptr if there is no match, and most
    // callers use the result unchecked.
    QPushButton* button(const QString& text) const {
        for (auto* candidate : panel->findChildren<QPushButton*>()) {
            if (candidate->text() == text) {
                return candidate;
            }
        }
        return nullptr;
    }

    static QString t(const Language& language, const char* english, const char* chinese) {
        return QString::fromUtf8(language.chinese ? chinese : english);
    }

    // Expected amounts go through formattedAmount(), so tests compare figures and leave the number
    // format to that function.
    static QString amount(const std::optional<Decimal>& value, const char* currency) {
        return QString::fromStdString(formattedAmount(value, currency));
    }

    QTemporaryDir dir;
    std::filesystem::path cacheDir;
    // Counts the make() calls of this test and names their cache folders.
    int folders = 0;
    std::shared_ptr<MemoryDefaultsStore> defaults;
    std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    std::vector<FetchCall> calls;
    bool failFetch = false;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<PanelView> panel;
    // Count how often the panel called its two actions. make() does not reset them, so they run on
    // for the whole test.
    int opened = 0;
    int quits = 0;
    // The first account's name, from outside: markup and an ampersand stay as written.
    std::string firstName = "Ops & Billing <b>";
};

// --- What each state shows, in both languages ---------------------------------------------

TEST_F(PanelViewTest, SampleAccountShowsItsNoteAndFigures) {
    for (const auto& language : languages) {
        SCOPED_TRACE(language.code);
        previewLanguageOverride = language.code;
        make(false, {}, true);
        ASSERT_TRUE(model->isSampleSelected());
        show();
        const QStringList shown = texts();
        EXPECT_TRUE(shown.contains(t(language, "Sample account", "示例账户")));
        EXPECT_TRUE(shown.contains(t(language, "Local sample data", "本地示例数据")));
        EXPECT_FALSE(
            shown.contains(t(language, "No saved billing data yet.", "暂无保存的账单数据。")));

        const auto totals = model->currentTotals();
        // Without figures the expected lists below would be empty, and a panel that shows nothing
        // would pass.
        ASSERT_FALSE(totals.empty());
        QStringList current;
        QStringList forecast;
        // The expected values come from the model in its own order, so the comparison covers the
        // order of the rows as well as their figures.
        for (const auto& entry : totals) {
            current.push_back(amount(entry.total(), entry.currency.c_str()));
            forecast.push_back(amount(entry.forecastCost, entry.currency.c_str()));
        }
        EXPECT_EQ(amounts("currentAmount"), current);
        EXPECT_EQ(amounts("forecastAmount"), forecast);
        EXPECT_EQ(shown.count(t(language, "Current estimated cost", "当前估算费用")),
                  totals.size());
        EXPECT_TRUE(shown.contains(
            t(language, "Last checked: ", "上次检查：") +
            QString::fromStdString(formatTimestamp(model->currentSnapshot()->checkedAt()))));
        EXPECT_TRUE(button(t(language, "Refresh", "刷新"))->isEnabled());
    }
}

TEST_F(PanelViewTest, SeveralCurrenciesInCodeOrderWithIncompleteFigures) {
    // EUR is complete; USD is not, yet has a forecast; GBP has no forecast at all.
    const std::vector<CurrencyTotals> totals = {
        {"EUR", dec("1"), dec("2.5"), dec("7"), true},
        {"GBP", dec("3"), std::nullopt, std::nullopt, false},
        {"USD", dec("5"), dec("12.5"), dec("31.25"), false},
    };
    for (const auto& language : languages) {
        SCOPED_TRACE(language.code);
        previewLanguageOverride = language.code;
        make(true, {snapshotOf("a", totals, false)});
        show();
        const QString unavailable = t(language, "Unavailable", "暂不可用");
        // EUR is 1 + 2.5 = 3.5. USD has both parts, 5 and 12.5, but is marked incomplete, so its
        // sum of 17.5 must not be shown as if it were the whole cost.
        EXPECT_EQ(amounts("currentAmount"),
                  (QStringList{amount(dec("3.5"), "EUR"), unavailable, unavailable}));
        // The forecast does not depend on the complete flag: USD still shows 31.25, and only GBP,
        // which has none, is unavailable.
        EXPECT_EQ(amounts("forecastAmount"),
                  (QStringList{amount(dec("7"), "EUR"), unavailable, amount(dec("31.25"), "USD")}));
        const QStringList shown = texts();
        for (const auto& [english, chinese] :
             {std::pair{"Current estimated cost", "当前估算费用"},
              {"Fixed subscription cost + usage charges incurred", "本账期固定费 + 已产生按量费"},
              {"Estimated end-of-cycle total", "账期结束预计总费用"},
              {"Includes fixed cost; not an extra charge or final bill.",
               "已包含固定费，并非额外收费或最终账单。"}}) {
            // Once for each of the three currencies, also where the amount is unavailable. The
            // warning and the time of the last check below belong to the whole snapshot and appear
            // once.
            EXPECT_EQ(shown.count(t(language, english, chinese)), 3) << english;
        }
        EXPECT_EQ(
            shown.count(t(language, "Some billing data is unavailable.", "部分账单数据不可用。")),
            1);
        EXPECT_EQ(shown.filter(t(language, "Last checked: ", "上次检查：")).size(), 1);
        EXPECT_FALSE(shown.contains(t(language, "Local sample data", "本地示例数据")));
    }
}

TEST_F(PanelViewTest, LanguageChangeDrawsEveryTextAgain) {
    previewLanguageOverride = "en";
    make(false, {}, true);
    show();
    EXPECT_TRUE(texts().contains("Current estimated cost"));
    previewLanguageOverride = "zh";
    QEvent change(QEvent::LanguageChange);
    // sendEvent() delivers before it returns and leaves the event with the caller, so a local
    // object will do and the new texts can be read on the next line.
    QCoreApplication::sendEvent(panel.get(), &change);
    const QStringList shown = texts();
    for (const char* chinese :
         {"当前估算费用", "示例账户", "本地示例数据", "刷新", "适用于 Cloudflare®"}) {
        EXPECT_TRUE(shown.contains(QString::fromUtf8(chinese))) << chinese;
    }
    EXPECT_FALSE(shown.contains("Current estimated cost"));
    EXPECT_FALSE(shown.contains("Sample account"));
}

TEST_F(PanelViewTest, DemoPillFollowsTheLanguage) {
    previewLanguageOverride = "en";
    make(false, {}, false, true);
    show();
    // Looks the pill up anew each time, because the language change may replace the widget and
    // leave a stored pointer dangling.
    const auto pill = [this] { return panel->findChild<StatusPill*>("demoPill"); };
    ASSERT_NE(pill(), nullptr);
    EXPECT_EQ(pill()->text(), "Demo");
    EXPECT_TRUE(pill()->isVisibleTo(panel.get()));
    previewLanguageOverride = "zh";
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(panel.get(), &change);
    // findChildren() also returns hidden widgets, so this catches an old pill left beside the new
    // one.
    ASSERT_EQ(panel->findChildren<StatusPill*>().size(), 1);
    EXPECT_EQ(pill()->text(), QString::fromUtf8("演示"));
    EXPECT_TRUE(pill()->isVisibleTo(panel.get()));
}

// Refreshes of accounts the panel does not show must not rebuild its rows (a refresh pass over
// many accounts would otherwise rebuild the open panel once per account).
TEST_F(PanelViewTest, OnlyTheSelectedAccountsSnapshotRebuildsTheFigures) {
    previewLanguageOverride = "en";
    make(true, {snapshotOf("a", {usd()}), snapshotOf("b", {usd()})});
    show();
    // A QPointer turns null when its widget is destroyed, so it shows whether the figures were
    // rebuilt without touching a dead widget.
    QPointer<QWidget> figures = panel->findChild<QWidget*>("figures");
    ASSERT_TRUE(figures);

    model->refreshAccount(model->accounts()[1], std::nullopt);
    executor->runAll();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].accountID, "b");
    EXPECT_TRUE(figures) << "another account's refresh rebuilt the figures";
    EXPECT_EQ(panel->findChild<QWidget*>("figures"), figures.data());

    // The counterpart: the same steps for the selected account must replace the widget. Without
    // it, a panel that never updates would pass the first half.
    model->refreshAccount(model->accounts()[0], std::nullopt);
    executor->runAll();
    EXPECT_FALSE(figures) << "the selected account's refresh left the old figures";
}

TEST_F(PanelViewTest, CompleteSnapshotHasNoWarning) {
    previewLanguageOverride = "en";
    make(true, {snapshotOf("a", {usd()})});
    show();
    EXPECT_EQ(amounts("currentAmount"), QStringList{amount(dec("17.5"), "USD")});
    EXPECT_FALSE(texts().contains("Some billing data is unavailable."));
}

TEST_F(PanelViewTest, ErrorLineBesideTheSavedFigures) {
    for (const auto& language : languages) {
        SCOPED_TRACE(language.code);
        previewLanguageOverride = language.code;
        make(true, {snapshotOf("a", {usd()})});
        show();
        // Set before runAll() and cleared after it, because the fetch reads it when it runs.
        // Between refreshAccount() and runAll() the account is busy, and the checks in between see
        // that state.
        failFetch = true;
        model->refreshAccount(model->accounts().front(), cycleA);
        // While figures are shown, the running check is not announced.
        EXPECT_FALSE(texts().contains(t(language, "Checking billing…", "正在读取账单…")));
        EXPECT_EQ(amounts("currentAmount"), QStringList{amount(dec("17.5"), "USD")});
        EXPECT_FALSE(button(t(language, "Refresh", "刷新"))->isEnabled());
        executor->runAll();
        failFetch = false;
        // The expected message is taken from the model, so the test does not depend on how a
        // connection error is worded.
        const auto error = model->selectedError();
        ASSERT_TRUE(error.has_value());
        const QStringList shown = texts();
        EXPECT_TRUE(shown.contains(QString::fromStdString(*error)));
        // A failed refresh must not replace or clear the saved figures: 5 + 12.5 is still shown
        // beside the error.
        EXPECT_EQ(amounts("currentAmount"), QStringList{amount(dec("17.5"), "USD")});
        // The account's name from outside is shown as written, markup and ampersand included.
        EXPECT_TRUE(shown.contains("Ops & Billing <b>"));
    }
}

TEST_F(PanelViewTest, AccountWithoutSnapshotWhileLoadingAndAfter) {
    for (const auto& language : languages) {
        SCOPED_TRACE(language.code);
        previewLanguageOverride = language.code;
        make(true);
        show();
        const QString noData = t(language, "No saved billing data yet.", "暂无保存的账单数据。");
        const QString checking = t(language, "Checking billing…", "正在读取账单…");
        EXPECT_TRUE(texts().contains(noData));
        EXPECT_TRUE(button(t(language, "Refresh", "刷新"))->isEnabled());

        // Only queues the fetch. Without figures to show, the panel now has to announce the check
        // in place of the "no data" text, and Refresh is off until runAll() finishes it.
        model->refreshAccount(model->accounts().front(), std::nullopt);
        ASSERT_TRUE(model->isBusy());
        EXPECT_TRUE(texts().contains(checking));
        EXPECT_FALSE(texts().contains(noData));
        EXPECT_FALSE(button(t(language, "Refresh", "刷新"))->isEnabled());
        EXPECT_TRUE(amounts("currentAmount").isEmpty());

        executor->runAll();
        // Once figures arrive no check is announced.
        EXPECT_FALSE(texts().contains(checking));
        EXPECT_EQ(amounts("currentAmount"), QStringList{amount(dec("17.5"), "USD")});
        EXPECT_TRUE(button(t(language, "Refresh", "刷新"))->isEnabled());
    }
}

TEST_F(PanelViewTest, NoAccounts) {
    struct Case {
        const char* name;
        bool designPreview;
        const char* english;
        const char* chinese;
    };
    const Case cases[] = {
        {"normal build", false, "Add an account to see billing estimates.",
         "添加账户以查看费用估算。 "},
        {"design preview", true, "No demo accounts remain.", "没有剩余的演示账户。"},
    };
    for (const auto& c : cases) {
        for (const auto& language : languages) {
            SCOPED_TRACE(std::string(c.name) + " " + language.code);
            previewLanguageOverride = language.code;
            make(false, {}, false, c.designPreview);
            // A design preview starts with demo accounts, which have to go first. The loop takes
            // the front account afresh each time because removal changes the list.
            while (!model->accounts().empty()) {
                model->removeAccount(model->accounts().front());
            }
            show();
            const QStringList shown = texts();
            EXPECT_TRUE(shown.contains(t(language, c.english, c.chinese)));
            // The picker has to exist even without accounts; it is hidden, not removed.
            EXPECT_FALSE(panel->findChild<QComboBox*>()->isVisibleTo(panel.get()));
            EXPECT_TRUE(amounts("currentAmount").isEmpty());
            EXPECT_EQ(shown.contains(t(language, "Demo", "演示")), c.designPreview);
            EXPECT_FALSE(button(t(language, "Refresh", "刷新"))->isEnabled());
            EXPECT_TRUE(button(t(language, "Open app", "打开应用"))->isEnabled());
            EXPECT_TRUE(button(t(language, "Quit", "退出"))->isEnabled());

            // button() finds hidden buttons too, so the restore button must exist in both cases
            // and only its visibility differs.
            QPushButton* restore = button(t(language, "Restore demo data", "恢复演示数据"));
            ASSERT_NE(restore, nullptr);
            EXPECT_EQ(restore->isVisibleTo(panel.get()), c.designPreview);
            if (c.designPreview) {
                // The checks follow without a turn of the event loop, so restoring has to take
                // effect within the click, unlike a refresh.
                QTest::mouseClick(restore, Qt::LeftButton);
                EXPECT_FALSE(model->accounts().empty());
                EXPECT_TRUE(panel->findChild<QComboBox*>()->isVisibleTo(panel.get()));
                // Demo accounts are never refreshed.
                EXPECT_FALSE(button(t(language, "Refresh", "刷新"))->isEnabled());
            }
        }
    }
}

// --- Actions ------------------------------------------------------------------------------

TEST_F(PanelViewTest, RefreshFetchesTheSelectedAccountForItsSnapshotsCycle) {
    // The order in which Refresh picks its cycle: the snapshot's selected cycle, else the first in
    // its list, else none. With cycles A and B and B selected it asks for B; with nothing selected
    // it asks for A.
    struct Case {
        const char* name;
        std::optional<BillingSnapshot> cached;
        OptionalCycle expected;
    };
    const Case cases[] = {
        {"selected cycle", snapshotOf("a", {usd()}, true, {cycleA, cycleB}, cycleB), cycleB},
        {"first cycle", snapshotOf("a", {usd()}, true, {cycleA, cycleB}, std::nullopt), cycleA},
        {"no cycles", snapshotOf("a", {usd()}, true, {}, std::nullopt), std::nullopt},
        {"no snapshot", std::nullopt, std::nullopt},
    };
    previewLanguageOverride = "en";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BillingSnapshot> cached;
        if (c.cached) {
            cached.push_back(*c.cached);
        }
        make(true, cached);
        show();
        QTest::mouseClick(button("Refresh"), Qt::LeftButton);
        // The refresh runs as a task of its own, not inside the click.
        EXPECT_EQ(executor->pending(), 0u);
        // Turns the event loop for up to five seconds until the click's own task has handed the
        // fetch to the executor. runAll() before that would find nothing to run.
        QTRY_COMPARE_WITH_TIMEOUT(executor->pending(), 1u, 5000);
        executor->runAll();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].accountID, "a");
        EXPECT_EQ(calls[0].token, "token-a");
        EXPECT_EQ(calls[0].cycle, c.expected);
    }
}

TEST_F(PanelViewTest, RefreshKeepsTheFocusWhileItsAccountIsBusy) {
    previewLanguageOverride = "en";
    make(true);
    show();
    panel->show();
    // Focus needs an active window, so unlike most tests here this one opens the panel and waits
    // for it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
    // The same pointer is used until the end of the test, so the button must survive the refresh
    // and not be rebuilt with the figures.
    QPushButton* refresh = button("Refresh");
    QTest::mouseClick(refresh, Qt::LeftButton);
    ASSERT_EQ(panel->focusWidget(), refresh);
    QTRY_COMPARE_WITH_TIMEOUT(executor->pending(), 1u, 5000);
    // Qt moves the focus to the next widget when the focused one is disabled, so the panel has to
    // keep or return it. The test looks at it both while busy and afterwards.
    ASSERT_FALSE(refresh->isEnabled());
    // Not handed on to "Open app", where Space would open the window.
    EXPECT_NE(panel->focusWidget(), button("Open app"));
    executor->runAll();
    EXPECT_TRUE(refresh->isEnabled());
    EXPECT_EQ(panel->focusWidget(), refresh);
}

TEST_F(PanelViewTest, RefreshAfterTheSelectedAccountIsGoneDoesNothing) {
    previewLanguageOverride = "en";
    make(true);
    show();
    // An id that no account has, so the panel's Refresh finds no account to fetch.
    model->selectAccount("gone");
    QTest::mouseClick(button("Refresh"), Qt::LeftButton);
    // Lets the task queued by the click run. Without this the executor would be empty in any case
    // and the checks below would prove nothing.
    QCoreApplication::processEvents();
    EXPECT_EQ(executor->pending(), 0u);
    EXPECT_TRUE(calls.empty());
}

TEST_F(PanelViewTest, PickerFollowsAndChangesTheSelection) {
    previewLanguageOverride = "en";
    make(true, {snapshotOf("a", {usd()}),
                snapshotOf("b", {{"EUR", dec("1"), dec("1"), dec("4"), true}})});
    show();
    auto* picker = panel->findChild<QComboBox*>();
    ASSERT_EQ(picker->count(), 2);
    EXPECT_EQ(picker->currentIndex(), 0);

    // A choice in the picker goes to the model, and the figures follow.
    picker->setCurrentIndex(1);
    // setCurrentIndex() does not emit activated(), which Qt keeps for a choice made by the user,
    // so the test emits it itself.
    emit picker->activated(1);
    EXPECT_EQ(model->selectedID(), "b");
    // Account "b" has 1 + 1 = 2 EUR, a different amount and currency from "a", so figures left
    // over from the other account would be noticed.
    EXPECT_EQ(amounts("currentAmount"), QStringList{amount(dec("2"), "EUR")});

    // A selection made elsewhere moves the picker.
    model->selectAccount("a");
    EXPECT_EQ(picker->currentIndex(), 0);
    EXPECT_EQ(amounts("currentAmount"), QStringList{amount(dec("17.5"), "USD")});
}

TEST_F(PanelViewTest, OpenAppAndQuitCallTheirActions) {
    previewLanguageOverride = "zh";
    make(true);
    show();
    QTest::mouseClick(button(QString::fromUtf8("打开应用")), Qt::LeftButton);
    EXPECT_EQ(opened, 1);
    // Opening the app must not also quit it.
    EXPECT_EQ(quits, 0);
    QTest::mouseClick(button(QString::fromUtf8("退出")), Qt::LeftButton);
    EXPECT_EQ(quits, 1);
}

// --- Layout -------------------------------------------------------------------------------

// Every visible label gets the room its text needs at the panel's width, in both languages
// and palettes; Chinese text has its glyphs. With SPENDLARK_PANEL_RENDERS set, the images are
// written there for a look.
TEST_F(PanelViewTest, TextsFitAndHaveTheirGlyphs) {
    // The palette belongs to the whole application, so the original is kept, used for the light
    // runs and put back at the end.
    const QPalette light = QApplication::palette();
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::Text, Qt::white);
    dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
    dark.setColor(QPalette::ButtonText, Qt::white);
    const QString out = qEnvironmentVariable("SPENDLARK_PANEL_RENDERS");

    // A scene prepares the model and the state to draw; the loop then builds the panel on it. Each
    // scene is built anew for both languages and both palettes, 28 panels in all.
    struct Scene {
        const char* name;
        std::function<void(PanelViewTest&)> build;
    };
    const std::vector<Scene> scenes = {
        {"sample", [](PanelViewTest& test) { test.make(false, {}, true); }},
        {"currencies",
         [](PanelViewTest& test) {
             // Wide figures on purpose: the EUR total is 1234.5 + 98765.43 = 99,999.93 with a
             // forecast above a million, next to an incomplete USD row.
             test.make(true, {snapshotOf(
                                 "a",
                                 {{"EUR", dec("1234.5"), dec("98765.43"), dec("1234567.89"), true},
                                  {"USD", dec("5"), std::nullopt, dec("31.25"), false}},
                                 false)});
             test.failFetch = true;
             // The failing refresh adds the error line, so this scene has figures, the incomplete
             // warning and an error to fit together.
             test.model->refreshAccount(test.model->accounts().front(), cycleA);
             test.executor->runAll();
             test.failFetch = false;
         }},
        {"loading",
         [](PanelViewTest& test) {
             test.make(true);
             // Left queued without runAll(), so the panel is drawn while the account is still
             // busy.
             test.model->refreshAccount(test.model->accounts().front(), std::nullopt);
         }},
        {"empty", [](PanelViewTest& test) { test.make(false); }},
        {"demo", [](PanelViewTest& test) { test.make(false, {}, false, true); }},
        {"long-name",
         [](PanelViewTest& test) {
             // Has to be set before make(), which writes it into the stored accounts, and is put
             // back afterwards for the scenes that follow.
             test.firstName =
                 "Production account of the European subsidiary (billing, "
                 "read-only token)";
             test.make(true, {snapshotOf("a", {usd()})});
             test.firstName = "Ops & Billing <b>";
         }},
        {"demo-empty",
         [](PanelViewTest& test) {
             test.make(false, {}, false, true);
             while (!test.model->accounts().empty()) {
                 test.model->removeAccount(test.model->accounts().front());
             }
         }},
    };
    for (const auto& scene : scenes) {
        for (const auto& language : languages) {
            for (bool isDark : {false, true}) {
                SCOPED_TRACE(std::string(scene.name) + " " + language.code +
                             (isDark ? " dark" : " light"));
                // Set before the scene is built, so the panel is created with these colours.
                QApplication::setPalette(isDark ? dark : light);
                previewLanguageOverride = language.code;
                scene.build(*this);
                show();
                panel->show();
                // Sizes are only final once the window is shown and laid out; measuring earlier
                // would compare against provisional geometry.
                ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
                EXPECT_EQ(panel->width(), PanelView::panelWidth);
                for (const QLabel* label : panel->findChildren<QLabel*>()) {
                    if (!label->isVisible() || label->text().isEmpty()) {
                        continue;
                    }
                    SCOPED_TRACE(label->text().toStdString());
                    // The label's rectangle in the panel's coordinates, whatever it is nested in,
                    // so text pushed past the panel's edge is caught.
                    const QRect inPanel(label->mapTo(panel.get(), QPoint(0, 0)), label->size());
                    EXPECT_TRUE(panel->rect().contains(inPanel));
                    // The height of wrapped text depends on the width it was given, so it is asked
                    // for at that width. A single line needs its size hint, and only such a line
                    // is checked for width below, since a wrapped one may be narrower than its
                    // hint.
                    const int needed = label->wordWrap() ? label->heightForWidth(label->width())
                                                         : label->sizeHint().height();
                    EXPECT_GE(label->height(), needed);
                    if (!label->wordWrap()) {
                        EXPECT_GE(label->width(), label->sizeHint().width());
                    }
                    EXPECT_TRUE(test::hasAllGlyphs(label->text(), label->font()));
                }
                if (!out.isEmpty()) {
                    // One image per combination, for example panel-loading-zh-dark-1x.png at a
                    // pixel ratio of 1.
                    panel->grab().save(
                        QStringLiteral("%1/panel-%2-%3-%4-%5x.png")
                            .arg(out, scene.name, language.code, isDark ? "dark" : "light")
                            .arg(panel->devicePixelRatio()));
                }
            }
        }
    }
    QApplication::setPalette(light);
}

// A currency code from the API with line breaks, an override or 20 KB: the panel still shows
// the real total on one line, whole, in its own order. With SPENDLARK_PANEL_RENDERS set, the
// images are written there for a look.
TEST_F(PanelViewTest, AHostileCurrencyCodeLeavesTheTotalInView) {
    previewLanguageOverride = "en";
    const QString out = qEnvironmentVariable("SPENDLARK_PANEL_RENDERS");
    for (const auto& [name, code] : pagetest::hostileCurrencyCodes()) {
        SCOPED_TRACE(name);
        // 12.5 + 80.04 = 92.54 is the current total and 140 the forecast. Only the currency code
        // changes from case to case, so both figures must stay readable in each.
        make(true, {snapshotOf("a", {{code, dec("12.5"), dec("80.04"), dec("140"), true}})});
        show();
        panel->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
        // This is the label's full text. The loop below looks at what is really painted, where the
        // code may be cut but the figure may not.
        const QStringList current = amounts("currentAmount");
        ASSERT_EQ(current.size(), 1);
        EXPECT_TRUE(current.front().contains(QStringLiteral("92.54")))
            << current.front().toStdString();
        for (const char* row : {"currentAmount", "forecastAmount"}) {
            const QLabel* amount = panel->findChild<QLabel*>(QString::fromLatin1(row));
            ASSERT_NE(amount, nullptr);
            const QString shown = pagetest::paintedText(*amount);
            EXPECT_TRUE(shown.contains(row == std::string("currentAmount") ? "92.54" : "140.00"))
                << row << ": " << shown.toStdString();
            // The painted text must fit inside the label, or its end would be clipped although the
            // string itself is right.
            EXPECT_LE(amount->fontMetrics().horizontalAdvance(shown),
                      amount->contentsRect().width())
                << row;
            const QRect inPanel(amount->mapTo(panel.get(), QPoint(0, 0)), amount->size());
            // Leaves 16 pixels free at the right edge, so a label that merely touches the panel's
            // border fails too.
            EXPECT_TRUE(panel->rect().adjusted(0, 0, -16, 0).contains(inPanel)) << row;
            // Allows for less than two lines' worth of padding. The code with 40 line breaks would
            // make the label far taller if they were kept.
            EXPECT_LE(amount->height(), 2 * amount->fontMetrics().height());
        }
        // A 20 KB code must not stretch the panel either.
        EXPECT_EQ(panel->width(), PanelView::panelWidth);
        if (!out.isEmpty()) {
            panel->grab().save(QStringLiteral("%1/panel-currency-%2.png").arg(out, name));
        }
    }
}

}  // namespace
}  // namespace spendlark
