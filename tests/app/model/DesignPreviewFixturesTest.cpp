/*
 * Checks how an AppModel built in design-preview mode fills itself with fixed example accounts,
 * billing snapshots and trends, and how it stores, restores or ignores the selection between them.
 * The tests build their models through one fixture whose clock is pinned and whose key-value store
 * lives in memory, so the expected amounts and instants can be written as exact constants. Seeding
 * happens while the model is constructed, so the time zone, language and stored keys have to be in
 * place before makeModel is called. Screenshot mode depends on the command line of the process, so
 * one test launches this same executable again with the needed switches and judges it by its exit
 * code and output.
 */
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include "Spendlark/base/Localization.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/model/DefaultsStore.h"
#include "Spendlark/model/Tasks.h"
#include "core/sample/SampleBilling.h"
#include "support/app/InertServices.h"

namespace spendlark {
namespace {

using test::NoLoginItem;
using test::NoNotifier;

// Seconds in a day, as a double because it is added to Instant values.
constexpr double kDay = 86400;
const Instant kStart = Instant::fromUnix(1793491200);      // 2026-11-01 00:00:00 UTC
// The models' clock returns this instant, exactly three days after kStart. That gives the three
// daily trend points and, in a 30-day cycle, the forecast factor of 30 / 3 = 10, so moving it
// changes both.
const Instant kCheckedAt = Instant::fromUnix(1793750400);  // 2026-11-04 00:00:00 UTC
const Instant kUTCEnd = Instant::fromUnix(1796083200);     // 2026-12-01 00:00:00 UTC
// Serves as both the display name and the raw name of the fallback product. A test also pins its
// length at 86 characters, so editing the text means editing that number.
const char* const kLongName =
    "Browser Run - Extremely Long Demonstration Service Name for Picker Layout Verification";

// Amounts are written as text so that exact equality checks do not depend on how a binary literal
// such as 4.60 rounds.
Decimal dec(const char* text) {
    return Decimal::fromString(text);
}

// Sets the process's time zone for one test and puts the previous one back.
class ScopedTimeZone {
public:
    // Must be constructed before the model, because the cycle's end is worked out in the local
    // zone during seeding.
    explicit ScopedTimeZone(const char* zone) {
        // The old value is copied into a string at once, since the pointer from getenv may stop
        // being valid after setenv. The tzset call then makes the C library read the new TZ.
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        // A variable that was not set before is removed rather than set to something, so later
        // tests see the same environment as earlier ones.
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ was not set at construction, which is different from TZ being set to an empty
    // value.
    std::optional<std::string> old_;
};

// Shared set-up for the tests. GoogleTest creates a new object per test, so stored keys and cache
// files do not carry over from one test to the next, while models built within a single test share
// the same store.
class DesignPreviewFixtures : public ::testing::Test {
protected:
    // The override is a global, so it is set before each test and reset afterwards. Names such as
    // "Example account" are compared literally and need English.
    void SetUp() override { previewLanguageOverride = "en"; }
    void TearDown() override { previewLanguageOverride.reset(); }

    // Builds a model with its outside dependencies replaced: fixed clock, manual executor, inert
    // notifier and login item, and notices that report failure at once. With designPreview true
    // the returned model is already seeded from whatever the store holds at that moment, so write
    // stored keys first.
    std::unique_ptr<AppModel> makeModel(bool designPreview) {
        AppModelOptions options;
        options.designPreview = designPreview;
        // Both roles get the same store, so a test can look in one place for a write made through
        // either of them.
        options.previewDefaults = defaults;
        options.defaults = defaults;
        options.cacheDirectory = std::filesystem::path(cacheDir.path().toStdString());
        options.seedSample = false;
        options.startLifecycle = false;
        options.clock = [] { return kCheckedAt; };
        options.executor = std::make_shared<ManualExecutor>();
        options.notifier = std::make_shared<NoNotifier>();
        options.loginItem = std::make_shared<NoLoginItem>();
        options.deliverNotice = [](const NotificationRequest&, std::function<void(bool)> done) {
            done(false);
        };
        return std::make_unique<AppModel>(std::move(options));
    }

    // Keeps the model's own account order, which the tests compare as well as the contents.
    static std::vector<std::string> ids(const AppModel& model) {
        std::vector<std::string> result;
        for (const auto& account : model.accounts()) {
            result.push_back(account.id);
        }
        return result;
    }
    // Collects the keys in the iteration order of the snapshot container, and the expected lists
    // rely on that order too.
    static std::vector<std::string> snapshotIDs(const AppModel& model) {
        std::vector<std::string> result;
        for (const auto& [id, snapshot] : model.snapshots()) {
            result.push_back(id);
        }
        return result;
    }

    // Held by shared pointer so that it outlasts a single model; building a second model on it
    // imitates the next run of the program.
    std::shared_ptr<MemoryDefaultsStore> defaults = std::make_shared<MemoryDefaultsStore>();
    QTemporaryDir cacheDir;
};

// Expects one cost per day, given as running totals and not daily amounts: 1.00, 2.10, 3.42 means
// 3.42 spent by the third day. The name is also put in the trace, because several trends go
// through this helper.
void expectTrend(const UsageTrend& trend, const std::string& name,
                 const std::vector<const char*>& costs) {
    SCOPED_TRACE(name);
    EXPECT_EQ(trend.serviceName, name);
    EXPECT_EQ(trend.currency, "USD");
    EXPECT_TRUE(trend.isComplete);
    EXPECT_EQ(trend.source, "cumulative");
    // Stops the helper before the loop could index past the end of a shorter list. It leaves only
    // this function; the calling test carries on.
    ASSERT_EQ(trend.points.size(), costs.size());
    for (std::size_t i = 0; i < costs.size(); ++i) {
        // 2026-11-02, -03 and -04 at 00:00:00 UTC, whatever the local zone.
        EXPECT_EQ(trend.points[i].at, kStart + static_cast<double>(i + 1) * kDay);
        EXPECT_EQ(trend.points[i].cost, dec(costs[i]));
        // The three days form one unbroken segment, so only the first point opens one.
        EXPECT_EQ(trend.points[i].startsSegment, i == 0);
    }
}

// One time zone with the cycle end and forecast range expected there. The start is the same
// instant for all zones; only the end and what follows from it can differ.
struct ZoneCase {
    const char* zone;
    // The cycle's end: one calendar month in the local zone.
    Instant end;
    // Forecasts are bounded where the cycle is not exactly 30 days.
    Decimal forecast1Low, forecast1High, forecast2Low, forecast2High;
};

class FixtureFigures : public DesignPreviewFixtures,
                       public ::testing::WithParamInterface<ZoneCase> {};

// Compares both seeded snapshots field by field. The loop covers what the accounts share, and the
// parts after it cover each account's own charges, product totals and trends.
TEST_P(FixtureFigures, BothAccountsCarryTheirFixedFigures) {
    const ZoneCase& zone = GetParam();
    ScopedTimeZone tz(zone.zone);
    auto model = makeModel(true);

    ASSERT_EQ(model->accounts(),
              (AccountList{{"demo", "Example account", AccountSource::cloudflare},
                           {"demo2", "Studio account", AccountSource::cloudflare}}));
    EXPECT_EQ(model->selectedID(), "demo");
    // Has to hold before the loop, because at() throws for a missing key.
    ASSERT_EQ(snapshotIDs(*model), (std::vector<std::string>{"demo", "demo2"}));

    const Cycle cycle{kStart, zone.end};
    struct Expected {
        const char* id;
        Decimal usage, forecastLow, forecastHigh;
    };
    for (const Expected& expected :
         {Expected{"demo", dec("4.60"), zone.forecast1Low, zone.forecast1High},
          Expected{"demo2", dec("14.70"), zone.forecast2Low, zone.forecast2High}}) {
        SCOPED_TRACE(expected.id);
        const BillingSnapshot& s = *model->snapshots().at(expected.id);
        EXPECT_EQ(s.accountID(), expected.id);
        EXPECT_EQ(s.cycles(), std::vector<Cycle>{cycle});
        EXPECT_EQ(s.selectedCycle(), cycle);
        EXPECT_EQ(s.checkedAt(), kCheckedAt);
        EXPECT_EQ(s.sourceAsOf(), kCheckedAt);
        EXPECT_FALSE(s.fixedCostIsEstimate());
        EXPECT_FALSE(s.fixedEstimateNote());
        EXPECT_TRUE(s.forecastIsEstimate());
        EXPECT_FALSE(s.forecastNote());
        EXPECT_TRUE(s.isComplete());
        EXPECT_TRUE(s.issues().empty());
        EXPECT_FALSE(s.usageDiagnostics());
        EXPECT_EQ(
            s.subscriptions(),
            (std::vector<FixedSubscription>{{"workers", "USD", dec("5"), cycle, "Workers Paid"}}));
        ASSERT_EQ(s.totals().size(), 1u);
        const CurrencyTotals& t = s.totals().front();
        EXPECT_EQ(t.currency, "USD");
        EXPECT_EQ(t.fixedCost, dec("5"));
        EXPECT_EQ(t.usageCost, expected.usage);
        // The forecast is optional, so its presence is asserted before it is dereferenced in the
        // range checks.
        ASSERT_TRUE(t.forecastCost);
        EXPECT_GE(*t.forecastCost, expected.forecastLow);
        EXPECT_LE(*t.forecastCost, expected.forecastHigh);
        EXPECT_TRUE(t.isComplete);
        ASSERT_TRUE(s.usageTotalTrends());
        ASSERT_EQ(s.usageTotalTrends()->size(), 1u);
    }

    const BillingSnapshot& first = *model->snapshots().at("demo");
    EXPECT_EQ(first.usage(),
              (std::vector<UsageCharge>{{"r2", "USD", dec("3.42"), cycle, "R2"},
                                        {"images", "USD", dec("1.18"), cycle, "Images"}}));
    ASSERT_TRUE(first.usageProductTotals());
    ASSERT_EQ(first.usageProductTotals()->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& p = (*first.usageProductTotals())[i];
        EXPECT_EQ(p.serviceName, i == 0 ? "R2" : "Images");
        EXPECT_EQ(p.currency, "USD");
        EXPECT_EQ(p.cost, dec(i == 0 ? "3.42" : "1.18"));
        EXPECT_EQ(p.source, "period-sum");
        EXPECT_TRUE(p.isComplete);
        // Seeded products carry no raw names, unlike the product added by
        // seedProductFallbackPreview.
        EXPECT_FALSE(p.rawServiceNames);
    }
    ASSERT_TRUE(first.usageTrends());
    ASSERT_EQ(first.usageTrends()->size(), 2u);
    expectTrend((*first.usageTrends())[0], "R2", {"1.00", "2.10", "3.42"});
    expectTrend((*first.usageTrends())[1], "Images", {"0.30", "0.70", "1.18"});
    ASSERT_TRUE(first.usageTotalTrends());
    ASSERT_FALSE(first.usageTotalTrends()->empty());
    // Each total point is the sum of the two service trends on that day: 1.00 + 0.30 = 1.30, 2.10
    // + 0.70 = 2.80 and 3.42 + 1.18 = 4.60. The last one equals the account's usage cost, so these
    // figures have to change together.
    expectTrend(first.usageTotalTrends()->front(), "", {"1.30", "2.80", "4.60"});

    const BillingSnapshot& second = *model->snapshots().at("demo2");
    EXPECT_EQ(second.usage(), (std::vector<UsageCharge>{{"kv", "USD", dec("14.70"), cycle, "KV"}}));
    ASSERT_TRUE(second.usageProductTotals());
    ASSERT_EQ(second.usageProductTotals()->size(), 1u);
    EXPECT_EQ(second.usageProductTotals()->front().serviceName, "KV");
    EXPECT_EQ(second.usageProductTotals()->front().cost, dec("14.70"));
    EXPECT_EQ(second.usageProductTotals()->front().source, "period-sum");
    ASSERT_TRUE(second.usageTrends());
    ASSERT_EQ(second.usageTrends()->size(), 1u);
    expectTrend(second.usageTrends()->front(), "KV", {"4.00", "9.00", "14.70"});
    ASSERT_TRUE(second.usageTotalTrends());
    ASSERT_FALSE(second.usageTotalTrends()->empty());
    expectTrend(second.usageTotalTrends()->front(), "", {"4.00", "9.00", "14.70"});
}

// For New York the cycle lasts 721 hours, of which 72 are observed. Usage of 4.60 × 721 / 72 is
// about 46.064, plus 5 gives 51.064; 14.70 gives about 147.204, so 152.204. Neither is a round
// amount, hence the narrow ranges, while the 30-day zones use equal bounds.
INSTANTIATE_TEST_SUITE_P(
    Zones, FixtureFigures,
    ::testing::Values(
        // 30 days: 3 of them observed, so usage × 10 on top of the fixed 5.
        ZoneCase{"UTC", kUTCEnd, dec("51"), dec("51"), dec("152"), dec("152")},
        // No daylight-saving change in between: the same instants.
        ZoneCase{"Asia/Shanghai", kUTCEnd, dec("51"), dec("51"), dec("152"), dec("152")},
        // Leaves daylight-saving time on 1 November: the local month is an hour longer.
        ZoneCase{"America/New_York", kUTCEnd + 3600, dec("51.06"), dec("51.07"), dec("152.20"),
                 dec("152.21")}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in parameter names, so
        // "Asia/Shanghai" becomes "Asia_Shanghai".
        std::string name = info.param.zone;
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        return name;
    });

struct SelectionCase {
    const char* name;
    // Without a value the key is not written at all, which is a different case from storing an
    // empty list. The variant type also allows a value of the wrong kind, as in NotAList.
    std::optional<DefaultsValue> storedIDs;
    std::optional<std::string> storedSelected;
    std::vector<std::string> accounts;
    std::string selected;
};

class StoredSelection : public DesignPreviewFixtures,
                        public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(StoredSelection, ShowsOnlyTheStoredFixturesInFixtureOrder) {
    const SelectionCase& c = GetParam();
    // Written before makeModel, since the constructor is what reads these keys.
    if (c.storedIDs) {
        defaults->set("demo.accountIDs", *c.storedIDs);
    }
    if (c.storedSelected) {
        defaults->setText("demo.selected", *c.storedSelected);
    }
    auto model = makeModel(true);
    EXPECT_EQ(ids(*model), c.accounts);
    EXPECT_EQ(model->selectedID(), c.selected);
    EXPECT_EQ(snapshotIDs(*model), c.accounts);

    // A reset seeding ignores whatever is stored.
    model->seedDesignPreview(true);
    EXPECT_EQ(ids(*model), (std::vector<std::string>{"demo", "demo2"}));
    EXPECT_EQ(model->selectedID(), "demo");
    EXPECT_EQ(snapshotIDs(*model), (std::vector<std::string>{"demo", "demo2"}));
}

using List = std::vector<std::string>;
// A stored selection is kept only if that account is shown; otherwise the first shown account is
// selected, as OnlyStudio does with "demo" stored but only "demo2" listed. Stored ids act as a
// filter, so order, repeats and unknown ids have no effect. A value that is not a list counts as
// nothing stored and shows both accounts, while an empty list shows none.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredSelection,
    ::testing::Values(
        SelectionCase{"NothingStored", std::nullopt, std::nullopt, {"demo", "demo2"}, "demo"},
        SelectionCase{"OnlyStudio", DefaultsValue(List{"demo2"}), "demo", {"demo2"}, "demo2"},
        SelectionCase{"Empty", DefaultsValue(List{}), "demo", {}, ""},
        SelectionCase{"ReversedOrder",
                      DefaultsValue(List{"demo2", "demo"}),
                      "demo2",
                      {"demo", "demo2"},
                      "demo2"},
        SelectionCase{"RepeatedAndUnknown",
                      DefaultsValue(List{"demo", "demo", "other"}),
                      std::nullopt,
                      {"demo"},
                      "demo"},
        SelectionCase{
            "NotAList", DefaultsValue(std::string("demo2")), "nobody", {"demo", "demo2"}, "demo"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DesignPreviewFixtures, NamesFollowTheLanguageAtSeedingOnly) {
    previewLanguageOverride = "zh";
    auto model = makeModel(true);
    ASSERT_EQ(model->accounts().size(), 2u);
    EXPECT_EQ(model->accounts()[0].name, "示例账户");
    EXPECT_EQ(model->accounts()[1].name, "工作室账户");

    // Changing the language leaves the names already in the model alone. They are replaced only
    // when seeding runs again, here without a reset.
    previewLanguageOverride = "en";
    EXPECT_EQ(model->accounts()[0].name, "示例账户");
    model->seedDesignPreview(false);
    EXPECT_EQ(model->accounts()[0].name, "Example account");
    EXPECT_EQ(model->accounts()[1].name, "Studio account");
}

TEST_F(DesignPreviewFixtures, SeedingClearsTheBudgetFormButNotTheCycle) {
    auto model = makeModel(true);
    // The picked cycle survives even a reset seeding; resetDesignPreview is the call that clears
    // it.
    const Cycle picked{kStart, kUTCEnd};
    model->setSelectedCycle(picked);
    model->setBudgetEnabled(true);
    model->setBudgetText("12");
    model->setBudgetCurrency("EUR");
    model->seedDesignPreview(true);
    EXPECT_FALSE(model->budgetEnabled());
    EXPECT_EQ(model->budgetText(), "");
    EXPECT_EQ(model->budgetCurrency(), "USD");
    EXPECT_EQ(model->selectedCycle(), picked);
}

TEST_F(DesignPreviewFixtures, SelectionSurvivesInTheFixturesSuiteUntilReset) {
    // Only the id list is stored. The selection key is missing until persistDemoSelection writes
    // it, so "demo2" is selected for being the only account shown.
    defaults->setTextList("demo.accountIDs", {"demo2"});
    auto model = makeModel(true);
    model->persistDemoSelection();
    EXPECT_EQ(defaults->textList("demo.accountIDs"), List{"demo2"});
    EXPECT_EQ(defaults->text("demo.selected"), "demo2");

    // Both removed: an empty list is stored, and the next run shows nothing.
    model->setAccounts({});
    model->persistDemoSelection();
    auto next = makeModel(true);
    EXPECT_TRUE(next->accounts().empty());
    EXPECT_EQ(next->selectedID(), "");
    EXPECT_TRUE(next->snapshots().empty());

    next->setSelectedCycle(Cycle{kStart, kUTCEnd});
    // Goes further than seeding: it drops the picked cycle and also writes both keys back, so the
    // next run would show both accounts again.
    next->resetDesignPreview();
    EXPECT_EQ(ids(*next), (List{"demo", "demo2"}));
    EXPECT_EQ(next->selectedID(), "demo");
    EXPECT_FALSE(next->selectedCycle());
    EXPECT_EQ(snapshotIDs(*next), (List{"demo", "demo2"}));
    EXPECT_EQ(defaults->textList("demo.accountIDs"), (List{"demo", "demo2"}));
    EXPECT_EQ(defaults->text("demo.selected"), "demo");
}

// The added product has a zero cost and a flat trend, so the account's usage stays at 4.60. The
// list of total trends remains present but becomes empty.
TEST_F(DesignPreviewFixtures, FallbackProductIsAppendedToTheSelectedSnapshot) {
    auto model = makeModel(true);
    model->seedProductFallbackPreview();
    const BillingSnapshot& s = *model->snapshots().at("demo");
    ASSERT_TRUE(s.usageProductTotals());
    ASSERT_EQ(s.usageProductTotals()->size(), 3u);
    const UsageProductTotal& product = s.usageProductTotals()->back();
    EXPECT_EQ(product.serviceName, kLongName);
    EXPECT_EQ(product.serviceName.size(), 86u);
    EXPECT_EQ(product.cost, Decimal(0));
    EXPECT_EQ(product.source, "cumulative");
    EXPECT_TRUE(product.isComplete);
    EXPECT_EQ(product.rawServiceNames, List{kLongName});
    ASSERT_TRUE(s.usageTrends());
    ASSERT_EQ(s.usageTrends()->size(), 3u);
    expectTrend(s.usageTrends()->back(), kLongName, {"0", "0", "0"});
    ASSERT_TRUE(s.usageTotalTrends());
    EXPECT_TRUE(s.usageTotalTrends()->empty());
    // Everything else stays, the other account included.
    EXPECT_EQ(s.totals().front().usageCost, dec("4.60"));
    EXPECT_EQ(model->snapshots().at("demo2")->usageProductTotals()->size(), 1u);

    // Calling it again appends another entry instead of replacing the first, taking the count from
    // 3 to 4. The snapshot is looked up afresh, so the check does not depend on the earlier
    // reference.
    model->seedProductFallbackPreview();
    EXPECT_EQ(model->snapshots().at("demo")->usageProductTotals()->size(), 4u);
}

TEST_F(DesignPreviewFixtures, FallbackNeedsASelectedSnapshotWithACycle) {
    // An empty stored list leaves no account to select, so the call has no snapshot to extend and
    // must not create one.
    defaults->setTextList("demo.accountIDs", {});
    auto model = makeModel(true);
    model->seedProductFallbackPreview();
    EXPECT_TRUE(model->snapshots().empty());
}

TEST_F(DesignPreviewFixtures, NormalBuildIgnoresEveryFixtureOperation) {
    auto model = makeModel(false);
    // Set before the calls below because seeding in preview mode clears the budget text; the "7"
    // still being there shows that they did nothing.
    model->setBudgetText("7");
    model->seedDesignPreview(true);
    model->seedStoreScreenshot();
    model->seedProductFallbackPreview();
    model->resetDesignPreview();
    EXPECT_TRUE(model->accounts().empty());
    EXPECT_TRUE(model->snapshots().empty());
    EXPECT_EQ(model->budgetText(), "7");
    EXPECT_FALSE(defaults->contains("demo.accountIDs"));
    EXPECT_FALSE(defaults->contains("demo.selected"));
}

TEST_F(DesignPreviewFixtures, StoreScreenshotNeedsItsLaunchOptions) {
    auto model = makeModel(true);
    // Establishes that this process was started without the screenshot switches, in which case
    // seedStoreScreenshot must leave the ordinary fixtures in place.
    ASSERT_FALSE(model->isStoreScreenshot());
    model->seedStoreScreenshot();
    EXPECT_EQ(ids(*model), (List{"demo", "demo2"}));
}

// Both switches are required. The parent and child tests use the same check to decide which of
// them should run in the current process.
bool launchedForStoreScreenshot() {
    const auto arguments = QCoreApplication::arguments();
    return arguments.contains("--export-previews") && arguments.contains("--store-screenshot");
}

// Runs only in the child process that StoreScreenshotMode starts with the export's options.
TEST_F(DesignPreviewFixtures, StoreScreenshotChild) {
    if (!launchedForStoreScreenshot()) {
        GTEST_SKIP() << "runs inside StoreScreenshotMode";
    }
    auto model = makeModel(true);
    ASSERT_TRUE(model->isStoreScreenshot());
    EXPECT_EQ(ids(*model),
              (List{"a1b2c3d4e5f67890123456789abc9f0e", "d4e5f67890123456789abcdef0127b8c"}));

    // Puts the model in a state that seedStoreScreenshot has to undo. The budget is enabled after
    // seeding, since seeding would switch it off again.
    model->seedDesignPreview(true);
    model->setSelectedCycle(Cycle{kStart, kUTCEnd});
    model->setBudgetEnabled(true);
    model->seedStoreScreenshot();
    const AccountProfile sample = SampleBilling::account();
    EXPECT_EQ(model->accounts(), AccountList{sample});
    EXPECT_EQ(model->selectedID(), sample.id);
    // The model's own choice of cycle is cleared, while the sample snapshot still reports its
    // November cycle below.
    EXPECT_FALSE(model->selectedCycle());
    ASSERT_EQ(snapshotIDs(*model), List{sample.id});
    const BillingSnapshot& s = *model->snapshots().at(sample.id);
    EXPECT_EQ(s.checkedAt(), kCheckedAt);
    EXPECT_EQ(s.selectedCycle(), (Cycle{kStart, kUTCEnd}));
    EXPECT_FALSE(model->budgetEnabled());
    EXPECT_EQ(model->budgetCurrency(), "USD");
    // Checked ahead of resetDesignPreview, which in the ordinary preview mode writes this key.
    EXPECT_FALSE(defaults->contains("demo.accountIDs"));

    // Restoring brings back the fixtures of this mode, not an empty list.
    model->resetDesignPreview();
    EXPECT_EQ(ids(*model),
              (List{"a1b2c3d4e5f67890123456789abc9f0e", "d4e5f67890123456789abcdef0127b8c"}));
    EXPECT_EQ(model->selectedID(), "a1b2c3d4e5f67890123456789abc9f0e");
}

// Runs the child test in a fresh process, as the switches belong to a process's command line. It
// sits in a different suite from the child, so the exact filter does not select it there, and the
// skip keeps a process with the switches from launching another.
TEST(DesignPreviewStoreScreenshot, StoreScreenshotMode) {
    if (launchedForStoreScreenshot()) {
        GTEST_SKIP() << "already the child";
    }
    QProcess child;
    // Merging the channels lets a single readAll return standard output and errors together for
    // the failure messages.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=DesignPreviewFixtures.StoreScreenshotChild", "--export-previews",
                 "--store-screenshot"});
    // Waits up to 120000 ms, which is two minutes, and also fails if the program could not be
    // started.
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // The exit code alone is not enough: GoogleTest also returns 0 when the test was skipped or
    // the filter matched nothing. Requiring one passed test and no skipped one shows that the
    // child's checks really ran.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    EXPECT_FALSE(output.contains("SKIPPED")) << output.toStdString();
}

}  // namespace
}  // namespace spendlark
