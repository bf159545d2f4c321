/*
 * Checks the rules that decide which cumulative cost trends are usable, how products are ordered
 * and which one is selected, then checks the widget that draws the outcome. Small helpers build
 * trends and whole snapshots from a few parts. The rule tests hand those to free functions, while
 * the view tests build a UsageTrendsSummary from a snapshot and a cycle and read its child widgets
 * back. The language is a global override shared by all of this, so a test that depends on wording
 * or localized order sets it before building anything.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QTest>

#include "Spendlark/base/Localization.h"
#include "Spendlark/components/UsageTrendChart.h"
#include "Spendlark/components/UsageTrendsSummary.h"

namespace spendlark {
namespace {

// Seconds, the unit in which offsets are added to an Instant.
constexpr double day = 86400;
// The two instants are 2678400 seconds apart, which is 31 days. An offset of 0 or 5 days from the
// start therefore falls inside the cycle, while -3, 40 and 45 fall outside.
constexpr Cycle march{Instant::fromUnix(1709251200), Instant::fromUnix(1711929600)};
// Begins exactly where March ends and lasts 30 days, so a point 45 days after the start of March
// belongs here. The ordering test relies on that for its "Outside" product.
constexpr Cycle april{march.end, Instant::fromUnix(1714521600)};

// Holds the language override for one scope. The destructor clears the override instead of
// restoring an earlier value, so an inner guard would leave an outer one without effect. Declare
// it ahead of the widgets or keys that are to be made in that language.
class ScopedLanguage {
public:
    explicit ScopedLanguage(const char* language) { previewLanguageOverride = language; }
    ~ScopedLanguage() { previewLanguageOverride.reset(); }
};

// A cumulative trend with one point per given day offset into March.
UsageTrend trend(std::string currency, std::string service, std::vector<double> days = {1, 2, 3},
                 std::string source = "cumulative") {
    UsageTrend t{std::move(currency), std::move(service), {}, true, std::move(source)};
    int cost = 1;
    for (double d : days) {
        // Costs count up in the order the days are listed, not in date order: days {40, -3, 5} get
        // costs 1, 2 and 3. Points are not sorted either, so a test can pass them out of order.
        t.points.push_back({march.start + d * day, Decimal(cost++), false});
    }
    return t;
}

// Passing false for complete gives a row whose cost is only partly known. The ordering tests
// expect such a row to rank as unknown, even though it carries an amount.
UsageProductTotal productTotal(std::string service, std::string currency,
                               std::optional<Decimal> cost, bool complete = true) {
    return {std::move(service), std::move(currency), cost, "cumulative", complete, std::nullopt};
}

// The tests fill this by position, so a new field belongs at the end; one inserted earlier would
// shift the values in the tables below. Fields left out keep their defaults, which is why most
// rows stop after the third value.
struct SnapshotParts {
    std::vector<std::string> totalCurrencies = {};
    // No value means the trends were never loaded, while an empty list means they were loaded and
    // there are none. The widget shows a different note for each.
    std::optional<std::vector<UsageTrend>> products = std::nullopt;
    std::optional<std::vector<UsageTrend>> totals = std::nullopt;
    std::optional<std::vector<UsageProductTotal>> productTotals = std::nullopt;
    std::optional<Cycle> selected = march;
    std::string account = "account-1";
};

BillingSnapshot snapshot(SnapshotParts parts) {
    std::vector<CurrencyTotals> totals;
    for (const std::string& code : parts.totalCurrencies) {
        totals.push_back({code, Decimal(1), Decimal(2), std::nullopt, true});
    }
    // The last three arguments run product totals, product trends, total trends, which is not the
    // order of SnapshotParts. The two trend lists have the same type, so swapping them would still
    // compile.
    return BillingSnapshot(parts.account, {march}, std::move(totals), march.start + 10 * day, true,
                           {}, {}, {}, std::nullopt, false, parts.selected, std::nullopt, false,
                           std::nullopt, std::nullopt, std::move(parts.productTotals),
                           std::move(parts.products), std::move(parts.totals));
}

// The pointers refer to the caller's own elements, so the vector must outlive them and must not
// grow or be reassigned meanwhile. A temporary vector would leave them dangling after the full
// expression.
std::vector<const UsageTrend*> pointersTo(const std::vector<UsageTrend>& trends) {
    std::vector<const UsageTrend*> pointers;
    for (const UsageTrend& t : trends) {
        pointers.push_back(&t);
    }
    return pointers;
}

std::vector<std::string> names(const std::vector<const UsageTrend*>& trends) {
    std::vector<std::string> result;
    for (const UsageTrend* t : trends) {
        result.push_back(t->serviceName);
    }
    return result;
}

// A trend needs the cumulative source and at least one point in the cycle. Completeness plays no
// part, points outside do no harm beside one inside, and the cycle's start counts as inside.
TEST(UsageTrendRules, UsableTrendsAreCumulativeWithPointsInTheCycle) {
    struct Case {
        const char* what;
        UsageTrend trend;
        bool usable;
    };
    UsageTrend incomplete = trend("USD", "A");
    incomplete.isComplete = false;
    const std::vector<Case> cases{
        {"cumulative inside", trend("USD", "A"), true},
        {"incomplete still counts", incomplete, true},
        {"period sums", trend("USD", "A", {1, 2}, "period-sum"), false},
        {"mixed", trend("USD", "A", {1, 2}, "mixed"), false},
        {"all points before the cycle", trend("USD", "A", {-3, -2}), false},
        {"all points after the cycle", trend("USD", "A", {40, 41}), false},
        {"no points", trend("USD", "A", {}), false},
        {"one point inside among others", trend("USD", "A", {40, -3, 5}), true},
        {"a point at the cycle's start", trend("USD", "A", {0}), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isUsableTrend(c.trend, march), c.usable) << c.what;
    }
}

// The predicate looks at the snapshot as a whole: a usable total in EUR turns it off even though
// the only products are in USD. It also needs a cycle to be asked for, and that cycle must be the
// one the snapshot has selected.
TEST(UsageTrendRules, ProductTrendsOnlyWhenNoTotalButSomeProductIsUsable) {
    const std::vector<UsageTrend> usableProduct{trend("USD", "Workers")};
    struct Case {
        const char* what;
        SnapshotParts parts;
        std::optional<Cycle> cycle;
        bool expected;
    };
    // Rows that stop at the third part keep March as the selected cycle; the "no selected cycle"
    // row spells out all five to clear it. The product at day 45 lies in April and so is not
    // usable for March.
    const std::vector<Case> cases{
        {"products only", {{"USD"}, usableProduct, std::nullopt}, march, true},
        {"unusable total",
         {{"USD"}, usableProduct, {{trend("USD", "", {1}, "period-sum")}}},
         march,
         true},
        {"no cycle", {{"USD"}, usableProduct, std::nullopt}, std::nullopt, false},
        {"no selected cycle",
         {{"USD"}, usableProduct, std::nullopt, std::nullopt, std::nullopt},
         march,
         false},
        {"another cycle", {{"USD"}, usableProduct, std::nullopt}, april, false},
        {"usable total in another currency",
         {{"USD"}, usableProduct, {{trend("EUR", "")}}},
         march,
         false},
        {"no usable product", {{"USD"}, {{trend("USD", "A", {45})}}, std::nullopt}, march, false},
        {"no product list", {{"USD"}, std::nullopt, std::nullopt}, march, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(showsProductTrendsOnly(snapshot(c.parts), c.cycle), c.expected) << c.what;
    }
}

TEST(UsageTrendRules, CurrenciesOnceEachInCodePointOrder) {
    // Each of the three sources adds a code the others lack or repeats one: USD and EUR from the
    // totals, USD and JPY from the products, EUR and CHF from the total trends. Six mentions must
    // come out as four codes.
    const auto s = snapshot({{"USD", "EUR"},
                             {{trend("USD", "A"), trend("JPY", "B")}},
                             {{trend("EUR", ""), trend("CHF", "")}}});
    EXPECT_EQ(trendCurrencies(s), (std::vector<std::string>{"CHF", "EUR", "JPY", "USD"}));
    // The empty vector is written out because a bare {} in that place would mean no list at all.
    EXPECT_TRUE(trendCurrencies(snapshot({{}, std::vector<UsageTrend>{}, std::nullopt})).empty());
}

// Products of every kind of cost, each listed in the order a USD picker for March shows.
struct CostOrderFixture {
    // Stays declared ahead of s, whose initializer copies it; members are initialized in the order
    // of declaration. "Euro" has another currency and "Outside" has its only point in April, so
    // neither may appear in the March order.
    std::vector<UsageTrend> trends{
        trend("USD", "Workers 10"),    trend("USD", "Three"),      trend("USD", "Incomplete"),
        trend("USD", "Five"),          trend("EUR", "Euro"),       trend("USD", "Workers 9"),
        trend("USD", "Outside", {45}), trend("USD", "No row"),     trend("USD", "Other currency"),
        trend("USD", "Twice"),         trend("USD", "Half known"),
    };
    // A product listed twice takes the cost its first row shows: unknown before known, the
    // dearer before the cheaper.
    BillingSnapshot s = snapshot(
        {{"USD"},
         trends,
         std::nullopt,
         {{productTotal("Three", "USD", Decimal(3)), productTotal("Five", "USD", Decimal(5)),
           productTotal("Incomplete", "USD", Decimal(9), false),
           productTotal("Other currency", "EUR", Decimal(7)),
           productTotal("Twice", "USD", Decimal(1)), productTotal("Twice", "USD", Decimal(8)),
           productTotal("Half known", "USD", Decimal(6)),
           productTotal("Half known", "USD", Decimal(2), false)}}});
    // Known costs come first, dearest on top: Twice counts as 8, then Five at 5 and Three at 3.
    // Half known has a complete row of 6 but also an incomplete one, so it joins the unknown
    // costs, which go by name. Numbers within names compare by value, putting Workers 9 before
    // Workers 10.
    std::vector<std::string> marchOrder{"Twice",          "Five",      "Three",
                                        "Half known",     "Incomplete", "No row",
                                        "Other currency", "Workers 9", "Workers 10"};
};

TEST(UsageTrendRules, ProductsOrderedByKnownCostThenName) {
    const CostOrderFixture fixture;
    const auto trends = pointersTo(fixture.trends);
    const auto& s = fixture.s;
    EXPECT_EQ(names(sortedProductTrends(trends, s, march, "USD")), fixture.marchOrder);
    // Usable means usable in the cycle asked for.
    EXPECT_EQ(names(sortedProductTrends(trends, s, april, "USD")),
              std::vector<std::string>{"Outside"});
    // Without rows every cost is unknown: names alone decide.
    const auto noRows = snapshot({{"USD"}, fixture.trends, std::nullopt, std::nullopt});
    // With its cost of 8 gone, Twice drops from first place to seventh.
    EXPECT_EQ(
        names(sortedProductTrends(trends, noRows, march, "USD")),
        (std::vector<std::string>{"Five", "Half known", "Incomplete", "No row", "Other currency",
                                  "Three", "Twice", "Workers 9", "Workers 10"}));
}

// Keys and costs made with the product lines order the picker only where they fit it: lines of
// another cycle have no costs for this one, lines of another language other keys, and trends
// the caller holds apart from the snapshot have none in the lines.
TEST(UsageTrendRules, ProductsOrderedTheSameWithLinesMadeBeforehand) {
    // Must precede the table, whose rows read the current language. With English fixed here, the
    // "zh" row is certain to differ from it.
    const ScopedLanguage english("en");
    const CostOrderFixture fixture;
    const auto ofSnapshot = pointersTo(*fixture.s.usageTrends());
    // Equal in content to the snapshot's trends but at other addresses, so only the pointers tell
    // the two lists apart.
    const auto copies = pointersTo(fixture.trends);
    // The trends field is a reference, so ofSnapshot and copies have to stay alive for as long as
    // the table is used.
    const struct {
        const char* what;
        std::optional<Cycle> linesCycle;
        DisplayLanguage language;
        const std::vector<const UsageTrend*>& trends;
    } cases[] = {
        {"made for the cycle on view", march, currentDisplayLanguage(), ofSnapshot},
        {"made for another cycle", april, currentDisplayLanguage(), ofSnapshot},
        {"made without a cycle", std::nullopt, currentDisplayLanguage(), ofSnapshot},
        {"made in another language", march, {true, "zh"}, ofSnapshot},
        {"trends apart from the snapshot", march, currentDisplayLanguage(), copies},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the cycle and language of the lines vary; the sort below asks for March each time.
        // The result is held in a local because the sort receives a bare pointer to it.
        const SharedProductLines lines = makeProductLines(fixture.s, c.linesCycle, c.language);
        EXPECT_EQ(names(sortedProductTrends(c.trends, fixture.s, march, "USD", lines.get())),
                  fixture.marchOrder);
    }
}

// The name has to match exactly, so "b" does not find "B" and falls back like a product that has
// gone. Only an empty list gives null, which callers must check for before reading the trend.
TEST(UsageTrendRules, SelectedTrendFallsBackToTheFirst) {
    const std::vector<UsageTrend> menu{trend("USD", "A"), trend("USD", "B")};
    const auto trends = pointersTo(menu);
    EXPECT_EQ(selectedTrend(trends, "B")->serviceName, "B");
    EXPECT_EQ(selectedTrend(trends, "gone")->serviceName, "A");
    EXPECT_EQ(selectedTrend(trends, "b")->serviceName, "A");
    EXPECT_EQ(selectedTrend(trends, std::nullopt)->serviceName, "A");
    EXPECT_EQ(selectedTrend({}, "A"), nullptr);
}

// The identity joins account, cycle start, cycle end and currency with bars. A change in its
// format would make an otherwise unchanged picker look like a new one.
TEST(UsageTrendRules, PickerIdentityWritesInstantsAsUnixSeconds) {
    struct Case {
        Cycle cycle;
        const char* expected;
    };
    // Whole seconds keep a ".0", fractions keep their digits, and 1e11 is written out in full
    // without an exponent. An end that lies before the start is written as it is, since the
    // function does not judge the cycle.
    const std::vector<Case> cases{
        {{Instant::fromUnix(0), Instant::fromUnix(86400)}, "abc|0.0|86400.0|USD"},
        {march, "abc|1709251200.0|1711929600.0|USD"},
        {{Instant::fromUnix(0.5), Instant::fromUnix(-86400)}, "abc|0.5|-86400.0|USD"},
        {{Instant::fromUnix(1e11), Instant::fromUnix(1709251200.25)},
         "abc|100000000000.0|1709251200.25|USD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(productTrendPickerIdentity("abc", c.cycle, "USD"), c.expected);
    }
}

// The summary as drawn

class UsageTrendsSummaryView : public ::testing::Test {
protected:
    // Runs after the guards in a test body are gone, so that a test setting the override directly
    // cannot pass its language on to the next one.
    void TearDown() override { previewLanguageOverride.reset(); }

    // Collects labels at any depth. It asks isHidden and not isVisible because these widgets are
    // never shown on screen: isVisible would be false for every label, while isHidden still
    // singles out those hidden on purpose.
    static std::vector<QString> texts(const QWidget& widget) {
        std::vector<QString> result;
        for (const QLabel* label : widget.findChildren<QLabel*>()) {
            if (!label->isHidden()) {
                result.push_back(label->text());
            }
        }
        return result;
    }

    // Compares a label's whole text, so part of a sentence does not match.
    static bool shows(const QWidget& widget, const QString& text) {
        const auto all = texts(widget);
        return std::find(all.begin(), all.end(), text) != all.end();
    }

    // Saves a picture for viewing only when the environment variable names a folder, which is
    // created if needed. No expectation depends on it, and a failed save goes unnoticed.
    static void keep(QWidget& widget, const QString& name) {
        const QString dir = qEnvironmentVariable("SPENDLARK_RENDER_DIR");
        if (!dir.isEmpty()) {
            QDir().mkpath(dir);
            widget.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
        }
    }

    static QStringList menuItems(const ProductTrendPicker& picker) {
        QStringList items;
        for (int i = 0; i < picker.menu()->count(); ++i) {
            items << picker.menu()->itemText(i);
        }
        return items;
    }
};

TEST_F(UsageTrendsSummaryView, NotesStandInForMissingData) {
    struct Case {
        const char* what;
        SnapshotParts parts;
        std::optional<Cycle> cycle;
        const char* english;
        const char* chinese;
    };
    const char* refreshEnglish = "Refresh to load the cumulative cost trend.";
    const char* refreshChinese = "刷新后加载累计费用趋势。";
    // A missing or different cycle and trends that were never loaded all ask for a refresh. A
    // loaded but empty list with no currencies says instead that the cycle has no data.
    const std::vector<Case> cases{
        {"no cycle",
         {{"USD"}, {{trend("USD", "A")}}, std::nullopt},
         std::nullopt,
         refreshEnglish,
         refreshChinese},
        {"another cycle",
         {{"USD"}, {{trend("USD", "A")}}, std::nullopt},
         april,
         refreshEnglish,
         refreshChinese},
        {"trends not loaded",
         {{"USD"}, std::nullopt, std::nullopt},
         march,
         refreshEnglish,
         refreshChinese},
        {"no currency",
         {{}, std::vector<UsageTrend>{}, std::nullopt},
         march,
         "No trend data is available for this cycle.",
         "本账期暂无可用趋势数据。"},
    };
    for (const Case& c : cases) {
        for (const char* language : {"en", "zh"}) {
            // Made before the summary so that its labels are built in this language, and destroyed
            // after it, since locals go in reverse order.
            ScopedLanguage scoped(language);
            UsageTrendsSummary summary(snapshot(c.parts), c.cycle);
            // Comparing the full list of labels also proves that nothing is drawn beside the note,
            // such as a currency heading.
            EXPECT_EQ(texts(summary), std::vector<QString>{QString::fromUtf8(
                                          std::string(language) == "en" ? c.english : c.chinese)})
                << c.what << " " << language;
        }
    }
}

TEST_F(UsageTrendsSummaryView, EachCurrencyShowsItsTotalItsProductsOrANote) {
    ScopedLanguage scoped("en");
    // Each currency takes a different path. USD has a usable total, so its product is not offered;
    // EUR has no total but two usable products, so it gets a picker; GBP has only a period-sum
    // total and a product at day 50, so it gets a note.
    UsageTrendsSummary summary(
        snapshot({{"USD", "GBP", "EUR"},
                  {{trend("USD", "Hidden product"), trend("EUR", "Workers Standard"),
                    trend("EUR", "R2 Storage"), trend("GBP", "Unusable", {50})}},
                  {{trend("USD", ""), trend("GBP", "", {1}, "period-sum")}}}),
        march);
    summary.resize(520, summary.sizeHint().height());
    keep(summary, QStringLiteral("trends-summary-en"));

    // Sections in code-point order, whatever the order of totals.
    std::vector<QString> order;
    // Looks at direct children only, which come in the order they were added. Sections carry their
    // currency code as object name; the layout and unnamed widgets are passed over.
    for (const QObject* child : summary.children()) {
        if (child->isWidgetType() && !child->objectName().isEmpty()) {
            order.push_back(child->objectName());
        }
    }
    EXPECT_EQ(order, (std::vector<QString>{"EUR", "GBP", "USD"}));

    const QWidget* usd = summary.findChild<QWidget*>(QStringLiteral("USD"));
    ASSERT_NE(usd, nullptr);
    EXPECT_TRUE(shows(*usd, QStringLiteral("USD")));
    EXPECT_EQ(usd->findChildren<UsageTrendChart*>().size(), 1);
    // An empty service name marks the trend of the currency's total.
    EXPECT_EQ(usd->findChild<UsageTrendChart*>()->trend().serviceName, "");
    EXPECT_EQ(usd->findChild<ProductTrendPicker*>(), nullptr);

    const QWidget* gbp = summary.findChild<QWidget*>(QStringLiteral("GBP"));
    ASSERT_NE(gbp, nullptr);
    EXPECT_TRUE(shows(*gbp, QStringLiteral("No reliable trend data is available for this cycle.")));
    EXPECT_EQ(gbp->findChild<UsageTrendChart*>(), nullptr);

    // The EUR section is itself the picker. The cast gives null both when the section is absent
    // and when it is some other widget, so one assertion covers both.
    const auto* eur =
        qobject_cast<const ProductTrendPicker*>(summary.findChild<QWidget*>(QStringLiteral("EUR")));
    ASSERT_NE(eur, nullptr);
    EXPECT_TRUE(shows(*eur, QStringLiteral("Product dates differ; view one product's cumulative "
                                           "cost.")));
    EXPECT_TRUE(shows(*eur, QStringLiteral("Product")));
    // No costs known: names in the localized order; the first one is selected and drawn.
    ASSERT_EQ(eur->sortedTrends().size(), 2u);
    EXPECT_EQ(eur->sortedTrends()[0]->serviceName, "R2 Storage");
    EXPECT_EQ(eur->selection(), "R2 Storage");
    // The menu shows the display name, while selection() holds the raw service name.
    EXPECT_EQ(eur->menu()->currentText(),
              QString::fromStdString(productDisplayName("R2 Storage", displayCatalog())));
    EXPECT_LE(eur->menu()->maximumWidth(), 240);
    EXPECT_EQ(eur->findChild<UsageTrendChart*>()->trend().serviceName, "R2 Storage");
}

TEST_F(UsageTrendsSummaryView, PickerSelectionFollowsTheUserAndItsIdentity) {
    ScopedLanguage scoped("zh");
    const std::vector<UsageTrend> products{trend("USD", "Alpha"), trend("USD", "Beta"),
                                           trend("USD", "Gamma")};
    UsageTrendsSummary summary(snapshot({{"USD"}, products, std::nullopt}), march);
    // Looks the picker up afresh on each use, because a new snapshot may replace the widget and a
    // stored pointer could then dangle.
    auto picker = [&] { return summary.findChild<ProductTrendPicker*>(QStringLiteral("USD")); };
    ASSERT_NE(picker(), nullptr);
    EXPECT_EQ(picker()->selection(), "Alpha");
    // Changes the menu as a user's choice would. The selection must follow at once; the chart is
    // checked only after pending events have run.
    picker()->menu()->setCurrentIndex(1);
    EXPECT_EQ(picker()->selection(), "Beta");
    QCoreApplication::processEvents();
    EXPECT_EQ(picker()->findChildren<UsageTrendChart*>().size(), 1);
    EXPECT_EQ(picker()->findChild<UsageTrendChart*>()->trend().serviceName, "Beta");
    summary.resize(520, summary.sizeHint().height());
    keep(summary, QStringLiteral("trends-picker-zh"));

    // A new order of the same products keeps the choice.
    summary.setSnapshot(
        snapshot({{"USD"}, products, std::nullopt, {{productTotal("Gamma", "USD", Decimal(5))}}}),
        march);
    ASSERT_NE(picker(), nullptr);
    // Gamma now has a known cost of 5 and moves to the front, while the other two remain in name
    // order.
    EXPECT_EQ(names(picker()->sortedTrends()),
              (std::vector<std::string>{"Gamma", "Alpha", "Beta"}));
    EXPECT_EQ(picker()->selection(), "Beta");
    // The choice is kept by name and not by position: Beta was at index 1 and is now at 2.
    EXPECT_EQ(picker()->menu()->currentIndex(), 2);

    // The chosen product leaves: the first one is shown and becomes the selection.
    summary.setSnapshot(snapshot({{"USD"}, {{products[0], products[2]}}, std::nullopt}), march);
    EXPECT_EQ(picker()->selection(), "Alpha");
    // Moves off the default, so that the next step can tell a fresh selection from a kept one.
    picker()->menu()->setCurrentIndex(1);
    EXPECT_EQ(picker()->selection(), "Gamma");

    // Another account is another picker: its selection starts afresh.
    SnapshotParts other{{"USD"}, products, std::nullopt};
    // Only the account differs. Gamma is still among the products, so a selection carried over
    // would show Gamma and not Alpha.
    other.account = "account-2";
    summary.setSnapshot(snapshot(other), march);
    EXPECT_EQ(picker()->selection(), "Alpha");
    QCoreApplication::processEvents();
    // Exactly one picker may remain, so the one for the previous account must not linger among the
    // children.
    EXPECT_EQ(summary.findChildren<ProductTrendPicker*>().size(), 1);
}

TEST_F(UsageTrendsSummaryView, LongProductNamesStayWithinTheMenusWidth) {
    ScopedLanguage scoped("en");
    const std::string longName =
        "Workers Trace Events Logpush & Analytics Engine Data Points Written (per million)";
    UsageTrendsSummary summary(
        snapshot({{"USD"}, {{trend("USD", longName), trend("USD", "Zeta")}}, std::nullopt}), march);
    summary.resize(520, summary.sizeHint().height());
    // A widget that is never shown does not lay itself out, so this forces the layout; without it
    // the width read below would not be the final one.
    summary.layout()->activate();
    const auto* picker = summary.findChild<ProductTrendPicker*>();
    ASSERT_NE(picker, nullptr);
    // The item keeps the full display name; only the menu's width is limited.
    EXPECT_EQ(picker->menu()->itemText(0).toStdString(),
              productDisplayName(longName, displayCatalog()));
    EXPECT_LE(picker->menu()->width(), 240);
    keep(summary, QStringLiteral("trends-picker-long-name"));
}

}  // namespace
}  // namespace spendlark
