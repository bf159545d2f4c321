/*
 * Checks the product list of the billing page from its arithmetic up to its pixels. Small builders
 * turn literals into a billing snapshot; plain tests feed rows, amounts and subscriptions to free
 * functions, while the fixture tests put the snapshot in a ProductDetails, render or show it, and
 * read the result through the model's roles, the view's geometry, the accessibility tree or a
 * grabbed picture. Lines are found by kind and identity rather than by row number, since opening a
 * line or loading a snapshot can move them. Geometry and ink are read after the widget has been
 * rendered or shown, because line heights depend on its width.
 */
#include "Spendlark/components/ProductDetails.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>
#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextLayout>
#include <QWheelEvent>

#include "RenderProbe.h"
#include "Spendlark/base/Localization.h"
#include "Spendlark/base/RemoteText.h"
#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/components/BrandPalette.h"
#include "Spendlark/components/ProductListModel.h"
#include "Spendlark/components/ProductListView.h"
#include "Spendlark/components/UsageTrendChart.h"
#include "core/model/Calendar.h"

namespace spendlark {
namespace {

using test::orangeColumns;
using test::render;

constexpr double day = 86400;
const Instant march = calendar::instantOf({2026, 3, 1});
// Runs from 1 March to 1 April 2026. The end is exclusive: a subscription that starts exactly at
// cycle31.end does not belong to the cycle.
const Cycle cycle31{march, march + 31 * day};

// A null text stands for a missing amount, so the case tables can write nullptr both for an absent
// input and for an expected absence of a result.
std::optional<Decimal> amount(const char* text) {
    return text ? std::optional(Decimal::fromString(text)) : std::nullopt;
}

// A null cost makes a row whose cost is unknown, which the code under test treats differently from
// a cost of zero.
UsageDisplayRow row(const char* name, const char* cost, const char* currency = "USD") {
    return {name, currency, amount(cost), "source"};
}

// The cost goes through amount(), so nullptr gives a product without a cost. Without the last
// argument the product has no list of raw service names.
UsageProductTotal product(const char* name, const char* currency, const char* cost,
                          std::optional<std::vector<std::string>> raw = std::nullopt) {
    return {name, currency, amount(cost), "cumulative", true, std::move(raw)};
}

// Two points, on 2 and 3 March, always in USD. The source decides whether a chart is drawn:
// "cumulative" gives one, "period-sum" the placeholder. With complete set to false the line
// carries the "Partial trend" note.
UsageTrend trend(const char* name, const char* source, bool complete = true) {
    return {
        "USD", name, {{march + day, Decimal(1)}, {march + 2 * day, Decimal(2)}}, complete, source};
}

// The name comes second here but last in the struct, so id and name are easily swapped when this
// is edited. A null price means the price is unknown.
FixedSubscription subscription(const char* id, const char* name, const char* price, Cycle period) {
    return {id, "USD", amount(price), period, name};
}

// The defaults let a test name just the parts it cares about. For products and trends, nullopt and
// an empty list differ: absent trends make the list ask for a refresh, while an empty list makes
// it say that no trend data is available.
struct SnapshotParts {
    std::vector<CurrencyTotals> totals = {};
    std::optional<std::vector<UsageProductTotal>> products = std::nullopt;
    std::optional<std::vector<UsageTrend>> trends = std::nullopt;
    std::vector<FixedSubscription> subscriptions = {};
};

// Takes the parts by value and moves out of its own copy, so a test may pass the same named parts
// twice. The cycle is cycle31 throughout, and the snapshot's instants lie ten days into it.
BillingSnapshot snapshotOf(SnapshotParts parts) {
    return BillingSnapshot("account", {cycle31}, std::move(parts.totals), march + 10 * day, true,
                           std::move(parts.subscriptions), {}, {}, march + 10 * day, false, cycle31,
                           std::nullopt, false, std::nullopt, std::nullopt,
                           std::move(parts.products), std::move(parts.trends), std::nullopt);
}

// The usage goes in the third field, which is the total that product costs are compared with. The
// field before it stays at zero.
CurrencyTotals usageTotal(const char* currency, const char* usage) {
    return {currency, Decimal(0), amount(usage), std::nullopt, true};
}

// Null in total or expected means no value, as amount() reads it.
struct ShareBaseCase {
    const char* name;
    std::vector<UsageDisplayRow> rows;
    const char* total;
    const char* expected;
};

// The total serves as the base for shares just when it is positive, each row has a non-negative
// cost and the costs add up to it. Here 6 + 4.00 + 0 equals 10.0 although the decimals are written
// with different scales, while a total of 10.01 is refused for a difference of one cent.
TEST(UsageShareBase, IsTheTotalOnlyWhenTheRowsAddUpToItExactly) {
    const std::vector<UsageDisplayRow> rows = {row("a", "6"), row("b", "4.00"), row("c", "0")};
    // The negative row is the subtle case: 11 - 1 does equal the total of 10, yet the base is
    // refused, because the first row's share would come out as 110%.
    const std::vector<ShareBaseCase> cases = {
        {"sums exactly, scales differ", rows, "10.0", "10"},
        {"total absent", rows, nullptr, nullptr},
        {"total zero", {row("a", "0")}, "0", nullptr},
        {"total negative", {row("a", "-1")}, "-1", nullptr},
        {"a row without cost", {row("a", "6"), row("b", nullptr)}, "6", nullptr},
        {"a negative row", {row("a", "11"), row("b", "-1")}, "10", nullptr},
        {"sum differs", rows, "10.01", nullptr},
        {"no rows", {}, "10", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides are optionals, so one comparison covers the right number as well as the
        // expected absence of one.
        EXPECT_EQ(usageShareBase(c.rows, amount(c.total)), amount(c.expected));
    }
}

// Zero is judged by value, so "0.00" goes with the zero-cost rows, whereas a row without a cost
// stays among the regular ones. Both halves keep the order of the input.
TEST(ProductRows, ZeroCostRowsAndFamiliesKeepRowOrder) {
    const auto split = splitZeroCostRows(
        {row("R2 (a)", "0.00"), row("KV (b)", nullptr), row("R2 (c)", "2"), row("D1 (d)", "0")});
    ASSERT_EQ(split.zeroCost.size(), 2u);
    EXPECT_EQ(split.zeroCost[0].name, "R2 (a)");
    EXPECT_EQ(split.zeroCost[1].name, "D1 (d)");
    ASSERT_EQ(split.regular.size(), 2u);
    EXPECT_EQ(split.regular[0].name, "KV (b)");

    // The family of the first row comes first, whatever the families' names.
    const auto groups = familyGroups({row("R2 (x)", "3"), row("KV (y)", "2"), row("R2 (z)", "1")});
    // The third row joins the first group although a KV row stands between them, so grouping is by
    // family and not by neighbouring rows. The family key is in lower case.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].family, "r2");
    ASSERT_EQ(groups[0].rows.size(), 2u);
    EXPECT_EQ(groups[0].rows[1].name, "R2 (z)");
    EXPECT_EQ(groups[1].family, "kv");
}

// Both ends of the range count: 10 of 10 gives 1.0 and 0 of 10 gives 0.0. Outside it, as with 11
// of 10 or -1 of 10, there is no value rather than a clamped one, and the same holds when the cost
// or the base is missing.
TEST(ProductShare, IsDrawnOnlyWithinZeroToOne) {
    const struct {
        const char* cost;
        const char* base;
        std::optional<double> expected;
    } cases[] = {
        {"10", "10", 1.0},
        {"0", "10", 0.0},
        {"2.5", "10", 0.25},
        {"11", "10", std::nullopt},
        {"-1", "10", std::nullopt},
        {nullptr, "10", std::nullopt},
        {"1", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(productShare(amount(c.cost), amount(c.base)), c.expected)
            << (c.cost ? c.cost : "none") << " of " << (c.base ? c.base : "none");
    }
}

// Touching the cycle is not enough: "before" ends at the instant the cycle starts and "after"
// starts at the instant it ends, and both are left out. "across" starts a day early but reaches a
// day into the cycle, so it stays.
TEST(CurrentSubscriptions, OverlapStrictlyAndDropExactRepeats) {
    const Cycle inside{march + day, march + 2 * day};
    // Three entries share the id "x". Two are identical and collapse into one; the third ends a
    // day later and is kept, so the id alone does not make a repeat.
    const auto snapshot = snapshotOf(
        {.subscriptions = {subscription("before", "B", "1", {march - day, march}),
                           subscription("after", "A", "1", {cycle31.end, cycle31.end + day}),
                           subscription("x", "X", "1", inside), subscription("x", "X", "1", inside),
                           subscription("x", "X", "1", {march, march + 3 * day}),
                           subscription("across", "C", "1", {march - day, march + day})}});
    std::vector<std::string> listed;
    for (const auto& s : currentSubscriptions(snapshot, cycle31)) {
        // The end is written as seconds after 1 March to tell the two "x" entries apart: two days
        // are 172800 and three days 259200. std::to_string prints a double with six decimals.
        listed.push_back(s.id + "/" + std::to_string(s.period.end - march));
    }
    // The order is that of the snapshot. Sorted by name, C would come before X; sorted by start,
    // "across" would come first.
    EXPECT_EQ(listed, (std::vector<std::string>{"x/172800.000000", "x/259200.000000",
                                                "across/86400.000000"}));
    // Without a cycle there is nothing to overlap, so the result is empty even though the snapshot
    // has subscriptions.
    EXPECT_TRUE(currentSubscriptions(snapshot, std::nullopt).empty());
}

// The price is spread evenly over the subscription's period. In "half inside" the period is 20
// days, 10 of them in the cycle, so a price of 20 gives 20 * 10 / 20 = 10. A period wholly inside
// returns the price unchanged, 12.34, with no rounding trace. A missing price or cycle gives no
// amount. The snapshot needs no parts, as the subscription is passed separately.
TEST(CurrentPeriodOverlapAmount, IsThePriceShareInsideTheCycle) {
    const auto snapshot = snapshotOf({});
    const struct {
        const char* name;
        FixedSubscription subscription;
        std::optional<Cycle> cycle;
        const char* expected;
    } cases[] = {
        {"wholly inside", subscription("a", "A", "12.34", {march + day, march + 5 * day}), cycle31,
         "12.34"},
        {"half inside", subscription("a", "A", "20", {march - 10 * day, march + 10 * day}), cycle31,
         "10"},
        {"no price", subscription("a", "A", nullptr, {march + day, march + 5 * day}), cycle31,
         nullptr},
        {"no cycle", subscription("a", "A", "5", {march + day, march + 5 * day}), std::nullopt,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(currentPeriodOverlapAmount(snapshot, c.cycle, c.subscription),
                  amount(c.expected));
    }
}

// The flag matters for "Example subscription" alone: it is translated when the flag is true and
// left as it is when false. "Account" is localized with either value, and other names pass through
// untouched, the ampersand included.
TEST(SubscriptionDisplayName, LocalizesOnlyTheKnownNames) {
    const FixedSubscription example = subscription("e", "Example subscription", "1", cycle31);
    const FixedSubscription account = subscription("a", "Account", "1", cycle31);
    const FixedSubscription other = subscription("o", "Pro Plan & more", "1", cycle31);
    previewLanguageOverride = "zh";
    EXPECT_EQ(subscriptionDisplayName(example, true), "示例订阅");
    EXPECT_EQ(subscriptionDisplayName(example, false), "Example subscription");
    EXPECT_EQ(subscriptionDisplayName(account, false), "账户订阅");
    EXPECT_EQ(subscriptionDisplayName(other, true), "Pro Plan & more");
    previewLanguageOverride = "en";
    EXPECT_EQ(subscriptionDisplayName(account, true), "Account subscription");
    // The override is a global that outlives the test, and this test has no fixture or guard
    // object, so it must be cleared by hand. A failed EXPECT does not leave the function, so this
    // line is still reached.
    previewLanguageOverride.reset();
}

// ProductDetails receives its snapshot through a shared pointer to const, so the snapshot built by
// a test is moved into one here.
std::shared_ptr<const BillingSnapshot> shared(BillingSnapshot snapshot) {
    return std::make_shared<const BillingSnapshot>(std::move(snapshot));
}

// The role carries the kind as an integer, hence the cast before comparing.
bool isKind(const QModelIndex& line, ProductLineKind kind) {
    return line.data(ProductListModel::KindRole).toInt() == static_cast<int>(kind);
}

// What the list shows, line by line as the delegate paints it: the line's label; for a product
// its amount, share text or note, "Details" and trend text; what an open line discloses.
QStringList shownTexts(const ProductListModel& model) {
    QStringList texts;
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex line = model.index(row);
        const auto add = [&](int role) {
            // Roles without a text are skipped, so a missing share or note leaves no blank entry
            // and the counts in the tests refer to texts really shown.
            if (const QString text = line.data(role).toString(); !text.isEmpty()) {
                texts.push_back(text);
            }
        };
        add(Qt::DisplayRole);
        if (isKind(line, ProductLineKind::product)) {
            add(ProductListModel::AmountRole);
            add(ProductListModel::ShareTextRole);
            add(ProductListModel::NoteRole);
            // This label is added for each product without asking the model, in the language in
            // force at the moment of the call, so the override must not change between rendering
            // and reading.
            texts.push_back(localizedText("Details", "详情"));
            add(ProductListModel::TrendTextRole);
        }
        // A closed line contributes nothing here, even though the model can return its details
        // texts while it is closed.
        if (line.data(ProductListModel::ExpandedRole).toBool()) {
            texts += line.data(ProductListModel::ExpandedTextsRole).toStringList();
        }
    }
    return texts;
}

// Lines whose role holds a value: a true flag, a share.
int countLines(const ProductListModel& model, int role) {
    int count = 0;
    for (int row = 0; row < model.rowCount(); ++row) {
        const QVariant value = model.index(row).data(role);
        // A flag counts when it is true, any other value when it is present. A share of 0.0
        // therefore counts as a share, while a role the model leaves unset does not.
        count += value.typeId() == QMetaType::Bool ? value.toBool() : value.isValid();
    }
    return count;
}

// The kind is needed beside the identity because several kinds share one: "USD" identifies the
// family lines, the share explanation and the zero-cost toggle of that currency. A product's
// identity is the currency, a bar and the name. Returns the first match, or -1, which callers
// check before relying on the row.
int lineOf(const ProductListModel& model, ProductLineKind kind, const QString& identity) {
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex line = model.index(row);
        if (isKind(line, kind) &&
            line.data(ProductListModel::IdentityRole).toString() == identity) {
            return row;
        }
    }
    return -1;
}

class ProductListRender : public test::EnglishRenderTest {
protected:
    // USD: shares of 10 over two products and three at zero.
    // EUR: a negative adjustment and a product without a cost, so no shares at all.
    static BillingSnapshot mixed() {
        // In both currencies the costs agree with the total: USD has 6 + 4 = 10 and EUR has 3 - 1
        // = 2. So EUR loses its shares to the negative row and the missing cost, not to a sum that
        // differs.
        return snapshotOf(
            {.totals = {usageTotal("USD", "10"), usageTotal("EUR", "2")},
             .products =
                 std::vector<UsageProductTotal>{
                     product("R2 (Class A)", "USD", "6", std::vector<std::string>{"R2 A", "R2 B"}),
                     product("KV (Storage)", "USD", "4"), product("D1 (rows)", "EUR", nullptr),
                     product("R2 (Class B)", "USD", "0"), product("KV (Reads)", "USD", "0.00"),
                     product("D1 (writes)", "USD", "0"), product("R2 (Storage)", "EUR", "3"),
                     product("KV (Refund)", "EUR", "-1"), product("D1 (zero)", "EUR", "0")},
             .trends = std::vector<UsageTrend>{trend("R2 (Class A)", "cumulative", false),
                                               trend("KV (Storage)", "period-sum"),
                                               trend("KV (Storage)", "cumulative")}});
    }
};

// The zero-cost groups start closed, so the texts and counts below cover five products: two in USD
// and three in EUR.
TEST_F(ProductListRender, ShowsCurrenciesInCodeOrderWithSharesAndNotes) {
    ProductDetails details(shared(mixed()), cycle31, false);
    render(details, 600);
    const QStringList texts = shownTexts(*details.model());
    const QString all = texts.join('\n');
    EXPECT_LT(texts.indexOf("EUR"), texts.indexOf("USD"));
    EXPECT_EQ(texts.count("Usage-cost shares are unavailable when the total is zero, incomplete, "
                          "or includes negative adjustments."),
              1);  // EUR only
    EXPECT_TRUE(texts.contains("Negative adjustment"));
    // 6 of 10 and, below, 4 of 10: the two regular USD products are measured against the USD total
    // alone.
    EXPECT_TRUE(texts.contains("60.0%"));
    EXPECT_TRUE(texts.contains("40.0%"));
    EXPECT_TRUE(texts.contains("Unavailable"));
    EXPECT_TRUE(texts.contains("Partial trend"));
    // No share for EUR or for a row without a cost.
    EXPECT_EQ(countLines(*details.model(), ProductListModel::ShareRole), 2);
    // The first KV trend is a period sum: the placeholder, though a cumulative one follows.
    EXPECT_EQ(countLines(*details.model(), ProductListModel::HasChartRole), 1);
    // Of the five listed products R2 (Class A) has the chart. KV (Storage), D1 (rows), R2
    // (Storage) and KV (Refund) show the dash.
    EXPECT_EQ(texts.count("—"), 4);
    EXPECT_TRUE(all.contains("3 zero-cost product(s)"));
    EXPECT_TRUE(all.contains("1 zero-cost product(s)"));
    // Families under each currency in the order of their first product, dearest first.
    const QStringList usd = texts.mid(texts.indexOf("USD"));
    // The search starts at the USD heading because EUR, which comes earlier, has an R2 and a KV
    // family of its own.
    EXPECT_LT(usd.indexOf(QString::fromStdString(familyDisplayName("r2"))),
              usd.indexOf(QString::fromStdString(familyDisplayName("kv"))));
}

// Each currency has its own toggle, and showZero() on the widget reports the currencies whose
// group is open, so the model and the widget have to agree after each toggle.
TEST_F(ProductListRender, ZeroCostGroupsOpenOnePerCurrency) {
    ProductDetails details(shared(mixed()), cycle31, false);
    render(details, 600);
    ProductListModel& model = *details.model();
    const int usd = lineOf(model, ProductLineKind::zeroCostToggle, "USD");
    ASSERT_GE(usd, 0);
    ASSERT_GE(lineOf(model, ProductLineKind::zeroCostToggle, "EUR"), 0);
    EXPECT_FALSE(model.isExpanded(usd));
    EXPECT_FALSE(shownTexts(model).contains("0.0%"));
    model.toggle(usd);
    EXPECT_EQ(details.showZero(), std::set<std::string>{"USD"});
    EXPECT_FALSE(model.isExpanded(lineOf(model, ProductLineKind::zeroCostToggle, "EUR")));
    // Zero-cost rows keep the currency's share base, and come with their families.
    EXPECT_EQ(shownTexts(model).count("0.0%"), 3);
    int r2Families = 0;
    for (int row = 0; row < model.rowCount(); ++row) {
        // A family line carries its currency as identity and its family name as display text, so
        // both are compared to leave out the R2 family under EUR. Each match adds one.
        r2Families +=
            isKind(model.index(row), ProductLineKind::family) &&
            model.index(row).data(ProductListModel::IdentityRole) == "USD" &&
            model.index(row).data().toString() == QString::fromStdString(familyDisplayName("r2"));
    }
    EXPECT_EQ(r2Families, 2);  // one among the regular rows, one in the open group
    // The row is looked up again instead of reusing the earlier number, since opening a group
    // inserts lines.
    model.toggle(lineOf(model, ProductLineKind::zeroCostToggle, "USD"));
    EXPECT_TRUE(details.showZero().empty());
    EXPECT_FALSE(shownTexts(model).contains("0.0%"));
}

// Two settings act at once: the override chooses the language of the texts, here Chinese, while
// the user's locale chooses how numbers are written. German writes 60.0% with a decimal comma and
// a no-break space before the sign.
TEST_F(ProductListRender, SharesFollowTheUsersLocaleNotTheOverride) {
    previewLanguageOverride = "zh";
    setCurrentLocaleForTesting("de_DE");
    ProductDetails details(shared(mixed()), cycle31, false);
    render(details, 600);
    const QStringList texts = shownTexts(*details.model());
    EXPECT_TRUE(texts.contains(QString::fromUtf8("60,0\u00A0%")));
    EXPECT_TRUE(texts.contains(QString::fromStdString(formattedAmount(Decimal(6), "USD"))));
    EXPECT_TRUE(texts.contains("负费用调整"));
    for (const QString& text : texts) {
        // Chinese texts and the no-break space must both be drawable, so each shown text is
        // checked for characters that the font would leave as empty boxes.
        EXPECT_TRUE(test::hasAllGlyphs(text, systemFont(13))) << text.toStdString();
    }
}

TEST_F(ProductListRender, ListsTheCyclesSubscriptionsWithUnknownAmountsUnavailable) {
    // Products and trends are present but empty, which yields the "No ... available" sentences
    // instead of the request to refresh. Subscription "c" ends exactly when the cycle starts and
    // must not be listed.
    auto parts = SnapshotParts{
        .totals = {usageTotal("USD", "0")},
        .products = std::vector<UsageProductTotal>{},
        .trends = std::vector<UsageTrend>{},
        .subscriptions = {subscription("a", "Account", "10", {march + day, march + 2 * day}),
                          subscription("b", "Zone plan", nullptr, {march, cycle31.end}),
                          subscription("c", "Old", "1", {march - day, march})}};
    ProductDetails details(shared(snapshotOf(parts)), cycle31, false);
    render(details, 600);
    ProductListModel& model = *details.model();
    QStringList texts = shownTexts(model);
    EXPECT_TRUE(texts.contains("No product trend data is available for this cycle."));
    EXPECT_TRUE(texts.contains("No usage charges are available."));
    EXPECT_TRUE(texts.contains("Fixed subscriptions"));
    EXPECT_TRUE(texts.contains("Account subscription"));
    EXPECT_FALSE(texts.contains("Old"));
    // With no products and no zero-cost group, the two listed subscriptions are all that can open.
    ASSERT_EQ(countLines(model, ProductListModel::ExpandableRole), 2);
    const int collapsedHeight = details.view()->heightForWidth(600);
    // Opens both subscriptions. A subscription discloses its texts within its own line, so walking
    // the rows while toggling them skips none.
    for (int row = 0; row < model.rowCount(); ++row) {
        if (model.index(row).data(ProductListModel::ExpandableRole).toBool()) {
            model.toggle(row);
        }
    }
    texts = shownTexts(model);
    EXPECT_EQ(texts.count("Unavailable"), 2);  // the unknown price and its overlap
    // The price and its share inside the cycle: the one-day period of "a" lies wholly in March, so
    // both are 10.
    EXPECT_EQ(texts.count(QString::fromStdString(formattedAmount(Decimal(10), "USD"))), 2);
    EXPECT_GT(details.view()->heightForWidth(600), collapsedHeight);  // open lines take room

    // Without a cycle the list shrinks to a single sentence, and the subscriptions go as well.
    ProductDetails noCycle(shared(snapshotOf(parts)), std::nullopt, false);
    render(noCycle, 600);
    EXPECT_EQ(shownTexts(*noCycle.model()),
              QStringList{"Product costs unavailable until the next refresh."});
}

// Trends are left as nullopt here, not as an empty list. Costs and shares do not depend on them: 1
// of 1 still reads 100.0%, and the trend column shows the dash.
TEST_F(ProductListRender, WithoutTrendsAsksForARefresh) {
    auto parts = SnapshotParts{
        .totals = {usageTotal("USD", "1")},
        .products = std::vector<UsageProductTotal>{product("R2 (Class A)", "USD", "1")}};
    ProductDetails details(shared(snapshotOf(parts)), cycle31, false);
    render(details, 600);
    const QStringList texts = shownTexts(*details.model());
    EXPECT_EQ(texts.front(), "Refresh to load product trends.");
    EXPECT_TRUE(texts.contains("100.0%"));
    EXPECT_TRUE(texts.contains("—"));
}

TEST_F(ProductListRender, DetailsNameTheServicesAndStayOpenAcrossARefresh) {
    ProductDetails details(shared(mixed()), cycle31, false);
    render(details, 600);
    ProductListModel& model = *details.model();
    model.toggle(lineOf(model, ProductLineKind::product, "USD|R2 (Class A)"));
    model.toggle(lineOf(model, ProductLineKind::zeroCostToggle, "EUR"));
    QStringList texts = shownTexts(model);
    // Each service name is wrapped by isolatedText separately, with the comma outside, so that a
    // name in a right-to-left script cannot reorder the text around it.
    EXPECT_TRUE(texts.contains("Cloudflare services: " + isolatedText("R2 A") + ", " +
                               isolatedText("R2 B")));
    EXPECT_EQ(model.index(lineOf(model, ProductLineKind::product, "USD|R2 (Class A)"))
                  .data(ProductListModel::ExpandedTextsRole)
                  .toStringList()
                  .size(),
              2);  // the services and where the figure comes from

    // Same identities in the next snapshot: still open; a product gone takes nothing with it.
    details.setSnapshot(shared(mixed()), cycle31, false);
    // Rows are looked up again because the new snapshot may have rebuilt the lines; what is open
    // is remembered by identity, not by row number.
    EXPECT_TRUE(model.isExpanded(lineOf(model, ProductLineKind::product, "USD|R2 (Class A)")));
    EXPECT_FALSE(model.isExpanded(lineOf(model, ProductLineKind::product, "USD|KV (Storage)")));
    EXPECT_EQ(details.showZero(), std::set<std::string>{"EUR"});
    // The second snapshot is built from the same data, so the whole list, open lines included,
    // must read exactly as before.
    EXPECT_EQ(shownTexts(model), texts);
}

// Reads the list as a screen reader would, through the children of the view's accessible
// interface. Each line needs a name and a description that make sense without the lines around it,
// which is why the family is repeated in the name of the product.
TEST_F(ProductListRender, EachProductIsReadWithItsFamilyNameAndAmount) {
    previewLanguageOverride = "zh";
    ProductDetails details(shared(mixed()), cycle31, false);
    render(details, 600);
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(details.view());
    ASSERT_NE(list, nullptr);
    QStringList names;
    QStringList descriptions;
    for (int i = 0; i < list->childCount(); ++i) {
        // A child may come back null, so it is checked before its texts are read.
        if (QAccessibleInterface* line = list->child(i)) {
            names.push_back(line->text(QAccessible::Name));
            descriptions.push_back(line->text(QAccessible::Description));
        }
    }
    const QString name =
        QString::fromStdString(familyDisplayName("r2")) + ": " +
        isolatedText(QString::fromStdString(productDetailName("R2 (Class A)", displayCatalog())));
    EXPECT_TRUE(names.contains(name)) << names.join(" | ").toStdString();
    // The amount, the share or the note, and the trend's first and last day or its absence.
    const QString usd = QString::fromStdString(formattedAmount(Decimal(6), "USD"));
    const QString eur = QString::fromStdString(formattedAmount(Decimal(-1), "EUR"));
    // Returns the first description with the given start, or an empty string, so a missing line
    // shows up as a failed comparison below.
    const auto described = [&](const QString& start) {
        for (const QString& description : descriptions) {
            if (description.startsWith(start)) {
                return description;
            }
        }
        return QString();
    };
    // The trend's dates are not spelled out here; the start fixes the amount and the share, and
    // the closing full stop shows that a trend sentence follows them.
    EXPECT_TRUE(described(usd + ", 按量费用占比 60.0%; ").endsWith("。"));
    EXPECT_EQ(described(eur), eur + ", 负费用调整; 趋势不可用");
    EXPECT_TRUE(names.contains("USD"));
    EXPECT_TRUE(names.contains("3 个零费用产品"));
}

TEST_F(ProductListRender, KeysMoveAlongWhatOpensAndSpaceOrEnterOpensIt) {
    ProductDetails details(shared(mixed()), cycle31, false);
    render(details, 600);
    // Focus and key events need a window that is really on screen, so the test waits until it is
    // exposed.
    details.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&details));
    ProductListView* view = details.view();
    EXPECT_TRUE(view->focusPolicy() & Qt::TabFocus);
    view->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    // Headings and notes are passed over: every stop opens something.
    QStringList stops;
    // Seven lines can open: three products and a toggle under EUR, two products and a toggle under
    // USD. Twelve presses therefore go past the end, where the current line must still be valid
    // and one that opens.
    for (int i = 0; i < 12; ++i) {
        const QModelIndex current = view->currentIndex();
        ASSERT_TRUE(current.isValid());
        EXPECT_TRUE(current.data(ProductListModel::ExpandableRole).toBool());
        stops.push_back(current.data(ProductListModel::IdentityRole).toString());
        QTest::keyClick(view, Qt::Key_Down);
    }
    // EUR comes before USD, and its product without a cost stands ahead of the one that costs 3.
    EXPECT_EQ(stops.front(), "EUR|D1 (rows)");
    EXPECT_TRUE(stops.contains("USD"));  // the zero-cost toggle

    view->setCurrentIndex(details.model()->index(
        lineOf(*details.model(), ProductLineKind::product, "USD|KV (Storage)")));
    // Space opens the line, Return closes the same line again, and Enter on the keypad opens the
    // zero-cost group, so the three keys act as toggles on products and groups alike.
    QTest::keyClick(view, Qt::Key_Space);
    EXPECT_TRUE(view->currentIndex().data(ProductListModel::ExpandedRole).toBool());
    QTest::keyClick(view, Qt::Key_Return);
    EXPECT_FALSE(view->currentIndex().data(ProductListModel::ExpandedRole).toBool());
    view->setCurrentIndex(
        details.model()->index(lineOf(*details.model(), ProductLineKind::zeroCostToggle, "USD")));
    QTest::keyClick(view, Qt::Key_Enter);
    EXPECT_EQ(details.showZero(), std::set<std::string>{"USD"});

    // A click on "Details" opens it too.
    const QModelIndex kv = details.model()->index(
        lineOf(*details.model(), ProductLineKind::product, "USD|KV (Storage)"));
    // The delegate works out the label's rectangle from the line's visual rectangle, so it is in
    // viewport coordinates, and the click goes to the viewport rather than to the view. The KV
    // line was closed again by Return above, so one click has to open it.
    const QRect toggle = view->rowDelegate()->toggleRect(kv, view->visualRect(kv));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, toggle.center());
    EXPECT_TRUE(kv.data(ProductListModel::ExpandedRole).toBool());
}

// The fault was a bar as wide as what its share text left: "100.0%" ended its bar further left
// than "0.1%".
TEST_F(ProductListRender, EveryShareBarEndsAtTheSameEdge) {
    // The amounts are chosen for share texts of different widths: 9.99 of 10 is 99.9%, 0.01 of 10
    // is 0.1%, and 5 of 5 is 100.0%.
    auto parts = SnapshotParts{.totals = {usageTotal("USD", "10"), usageTotal("EUR", "5")},
                               .products = std::vector<UsageProductTotal>{
                                   product("A (x)", "USD", "9.99"), product("B (y)", "USD", "0.01"),
                                   product("C (z)", "EUR", "5")}};
    ProductDetails details(shared(snapshotOf(parts)), cycle31, false);
    render(details, 600);
    ProductListView* view = details.view();
    const QImage image = view->grab().toImage();
    std::vector<int> rights;
    for (int row = 0; row < details.model()->rowCount(); ++row) {
        const QModelIndex line = details.model()->index(row);
        if (!line.data(ProductListModel::ShareRole).isValid()) {
            continue;
        }
        const QRect bar = view->rowDelegate()->shareBarRect(line, view->visualRect(line));
        rights.push_back(bar.right());
        // Just the EUR product has a share of exactly one. The other bars are partly filled, so
        // their drawn colour would not reveal where the bar ends.
        if (line.data(ProductListModel::ShareRole).toDouble() == 1.0) {
            // The full bar is drawn where the rectangle says.
            const auto columns =
                orangeColumns(image.copy(0, bar.top(), image.width(), bar.height()));
            // The strip is copied from x = 0, so its column numbers equal the view's x. One column
            // just inside the right edge must be filled and one a little beyond it must not, which
            // leaves room for a softened edge.
            EXPECT_TRUE(columns[static_cast<std::size_t>(bar.right() - 1)]);
            EXPECT_FALSE(columns[static_cast<std::size_t>(bar.right() + 3)]);
        }
    }
    // Two USD bars and one EUR bar. The count comes first because the comparisons below index the
    // vector.
    ASSERT_EQ(rights.size(), 3u);
    EXPECT_EQ(rights[0], rights[1]);
    EXPECT_EQ(rights[1], rights[2]);
}

// The most frequent colour of the picture: what nothing is drawn on.
QRgb backgroundOf(const QImage& image) {
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            ++counts[image.pixel(x, y)];
        }
    }
    // The picture must have at least one pixel, since the iterator found here is dereferenced at
    // once.
    return std::max_element(counts.begin(), counts.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
}

// Heights of the runs of rows that carry ink inside the region, top to bottom.
std::vector<int> inkBands(const QImage& image, const QRect& region) {
    // The background is taken from the whole picture and not from the region, so a region filled
    // evenly with another colour counts as ink from top to bottom.
    const QColor background = QColor::fromRgb(backgroundOf(image));
    std::vector<int> bands;
    int run = 0;
    const QRect inside = region.intersected(image.rect());
    // Goes one row past the region. No pixel is read there, so the row counts as blank and closes
    // a run that reaches the last row; without it that run would be lost.
    for (int y = inside.top(); y <= inside.bottom() + 1; ++y) {
        bool ink = false;
        for (int x = inside.left(); x <= inside.right() && y <= inside.bottom() && !ink; ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Adds up the differences of the three channels. A pixel that is 20 off in each gives
            // 60 and is still background; 61 is ink. Faint smoothing at the edges of glyphs is
            // thus left out, in the view and in the reference picture alike.
            ink = std::abs(pixel.red() - background.red()) +
                      std::abs(pixel.green() - background.green()) +
                      std::abs(pixel.blue() - background.blue()) >
                  60;
        }
        if (ink) {
            ++run;
        } else if (run > 0) {
            bands.push_back(run);
            run = 0;
        }
    }
    return bands;
}

// The ink height of a text laid out alone, with nothing to cut it, in the colours it is drawn in.
int inkHeightAlone(const QString& text, const QFont& font, const QColor& pen, QRgb background) {
    // Builds the reference height for the clipping test. The single line is 4000 wide and is drawn
    // 50 pixels down a picture 200 high, so tall glyphs have room above and below.
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine().setLineWidth(4000);
    layout.endLayout();
    QImage image(4000, 200, QImage::Format_ARGB32_Premultiplied);
    // The colours must be those of the view, because the ink threshold depends on the contrast
    // between pen and background.
    image.fill(background);
    QPainter painter(&image);
    painter.setPen(pen);
    layout.draw(&painter, QPointF(0, 50));
    painter.end();
    const auto bands = inkBands(image, image.rect());
    // Anything but one band means that the text drew nothing or fell apart into separate runs. -1
    // matches no real ink height, so the comparison in the test then fails.
    return bands.size() == 1 ? bands.front() : -1;
}

// Texts whose glyphs come from a fallback font taller than the body font (a CJK face for
// Chinese, the face that covers the isolate marks around outside names): each shows whole.
TEST_F(ProductListRender, TextsInATallerFallbackFontShowWhole) {
    // Setting the application fonts affects the whole process, so the earlier font is kept and put
    // back at the end for the tests that follow.
    const QFont saved = QApplication::font();
    applyApplicationFonts();
    const struct {
        const char* language;
        const char* service;
        const char* details;  // the first text of the open details
    } cases[] = {
        {"zh", "存储 gq", "服务名："},
        {"en", "Storage gq", "Service: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        previewLanguageOverride = c.language;
        // No usage total: no share row, so the product's left column holds the name, the
        // "Details" label and the two details texts.
        auto parts = SnapshotParts{
            .products = std::vector<UsageProductTotal>{product(c.service, "USD", "5")},
            .trends = std::vector<UsageTrend>{trend(c.service, "cumulative", false)}};
        ProductDetails details(shared(snapshotOf(parts)), cycle31, false);
        ProductListModel& model = *details.model();
        const int row = lineOf(model, ProductLineKind::product, QStringLiteral("USD|") + c.service);
        ASSERT_GE(row, 0);
        // Opened before rendering, so that the picture includes the details texts.
        model.toggle(row);
        render(details, 600);
        ProductListView* view = details.view();
        const QImage image = view->grab().toImage();
        const QRect line = view->visualRect(model.index(row));
        const QFont body = systemFont(13);
        const QFont caption = systemFont(10);

        const QString first =
            QString::fromUtf8(c.details) + isolatedText(QString::fromUtf8(c.service));
        // Everything left of the trend column, less a gap of 16 pixels, so that ink from the chart
        // cannot merge with the bands of the texts.
        const QRect left(line.left(), line.top(),
                         line.width() - ProductRowDelegate::trendColumnWidth - 16, line.height());
        // The name apart from the amount at the other end of its line.
        const std::vector<int> texts = inkBands(image, left.adjusted(0, 0, -left.width() / 2, 0));
        ASSERT_EQ(texts.size(), 4u);  // name, "Details", the service, the cost's source
        const QRgb background = backgroundOf(image);
        const QColor secondary = BrandPalette::secondaryTextColor();
        // Heights are compared for equality: a line cut at the top or bottom would lose rows of
        // ink against the same text drawn alone.
        EXPECT_EQ(texts[0],
                  inkHeightAlone(QString::fromUtf8(c.service), systemFont(13, QFont::Medium),
                                 BrandPalette::primaryTextColor(), background));
        EXPECT_EQ(texts[2], inkHeightAlone(first, body, secondary, background));

        // The trend column: the sparkline, then the note under it.
        const QRect trendColumn(line.right() - ProductRowDelegate::trendColumnWidth + 1, line.top(),
                                ProductRowDelegate::trendColumnWidth, line.height());
        const std::vector<int> trend = inkBands(image, trendColumn);
        // The sparkline may leave more than one band, so a minimum is asked for and just the last
        // band, the note, is measured.
        ASSERT_GE(trend.size(), 2u);
        EXPECT_EQ(trend.back(), inkHeightAlone(localizedText("Partial trend", "趋势数据不完整"),
                                               caption, BrandPalette::warningColor(), background));

        // Without a usage total there is no base for shares, so the list explains this in a line
        // of its own, in the caption font.
        const int explanation = lineOf(model, ProductLineKind::shareExplanation, "USD");
        ASSERT_GE(explanation, 0);
        const QModelIndex explained = model.index(explanation);
        const std::vector<int> shares = inkBands(image, view->visualRect(explained));
        ASSERT_EQ(shares.size(), 1u);
        EXPECT_EQ(shares[0],
                  inkHeightAlone(explained.data().toString(), caption, secondary, background));
    }
    QApplication::setFont(saved);
}

// Looks at one column near each end of a bar 200 pixels wide. A share of 0.5 fills about 100 of
// them, so column 3 is orange and column 196 is not. A share of zero must leave both ends empty,
// with no minimum stub.
TEST(UsageShareBarRender, FillsTheShareFromTheLeadingEdge) {
    const struct {
        double value;
        bool left;
        bool right;
    } cases[] = {{1.0, true, true}, {0.5, true, false}, {0.0, false, false}};
    for (const auto& c : cases) {
        QImage image(200, usageShareBarHeight, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        paintUsageShareBar(painter, QRectF(image.rect()), c.value);
        painter.end();
        const auto columns = orangeColumns(image);
        EXPECT_EQ(columns[3], c.left) << c.value;
        EXPECT_EQ(columns[196], c.right) << c.value;
    }
}

}  // namespace
}  // namespace spendlark

namespace spendlark {
namespace {

// Builds snapshots of any size whose products all cost something and have no family in the
// catalog. Costs rise with the index, so the list, dearest first, shows them in reverse order.
class LargeProductList : public test::EnglishRenderTest {
protected:
    // Long enough to wrap in a narrow list, short enough not to in a wide one.
    static QString name(int i) {
        return "P" + QString::number(i) + " with a name that wraps when narrow";
    }

    // Products "P0" ... named as the catalog does not know them, the later ones dearer.
    static BillingSnapshot manyProducts(int count) {
        std::vector<UsageProductTotal> products;
        Decimal sum(0);
        for (int i = 0; i < count; ++i) {
            products.push_back(
                {name(i).toStdString(), "USD", Decimal(i + 1), "cumulative", true, std::nullopt});
            // The total is the exact sum of the costs, which gives the currency a base for shares.
            // For three products it is 1 + 2 + 3 = 6.
            sum += Decimal(i + 1);
        }
        return BillingSnapshot("account", {cycle31}, {{"USD", Decimal(0), sum, std::nullopt, true}},
                               march + 10 * day, true, {}, {}, {}, march + 10 * day, false, cycle31,
                               std::nullopt, false, std::nullopt, std::nullopt, products,
                               std::vector<UsageTrend>{}, std::nullopt);
    }

    static QStringList productNames(const ProductListModel& model) {
        QStringList names;
        for (int row = 0; row < model.rowCount(); ++row) {
            if (isKind(model.index(row), ProductLineKind::product)) {
                names.push_back(model.index(row).data().toString());
            }
        }
        return names;
    }
};

// Painting counts the lines it is asked for.
class CountingDelegate : public ProductRowDelegate {
public:
    using ProductRowDelegate::ProductRowDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        ++painted;
        ProductRowDelegate::paint(painter, option, index);
    }
    // Mutable because paint() is const in the delegate's interface and still has to count.
    mutable int painted = 0;
};

// Size must cost neither widgets nor painting. The widget tree is compared with that of a
// three-product list, and the painting is counted by a delegate that stands in for the view's own.
TEST_F(LargeProductList, ThousandsOfProductsCostNoWidgetAndPaintOnlyWhatIsOnScreen) {
    const int count = 3000;
    ProductDetails few(shared(manyProducts(3)), cycle31, false);
    QScrollArea page;
    page.setWidgetResizable(true);
    auto* details = new ProductDetails(shared(manyProducts(count)), cycle31, false);
    // The scroll area takes ownership of the widget, which is why details is created with new and
    // not deleted here.
    page.setWidget(details);
    page.resize(600, 400);
    EXPECT_EQ(details->findChildren<QWidget*>().size(), few.findChildren<QWidget*>().size());

    ProductListView* view = details->view();
    auto* counting = new CountingDelegate(view);
    view->setItemDelegate(counting);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QCoreApplication::processEvents();
    // Longer than the page shows: as tall as the page's view, scrolling its own lines.
    EXPECT_EQ(view->height(), page.viewport()->height());
    // The list scrolls by itself over more than 3000 * 40 = 120000 pixels, while the page around
    // it may scroll by no more than one screen.
    EXPECT_GT(view->verticalScrollBar()->maximum(), count * 40);
    EXPECT_LE(page.verticalScrollBar()->maximum(), page.viewport()->height());

    // Showing the window has painted already, so the count restarts just before the grab.
    counting->painted = 0;
    page.grab();
    EXPECT_GT(counting->painted, 0);
    // The page is 400 pixels high and the lines average more than 40, so about ten fit; twenty
    // leaves a margin and is still far from 3000.
    EXPECT_LT(counting->painted, 20);

    QStringList expected;
    for (int i = count - 1; i >= 0; --i) {
        expected.push_back(name(i));  // dearest first
    }
    EXPECT_EQ(productNames(*details->model()), expected);

    // The wheel scrolls the list's lines, and is left to the page at the list's ends.
    const QPoint at = view->viewport()->rect().center();
    // The order matters. The list is still at its top, so a notch up has nothing to scroll and
    // must stay unaccepted for the page to use; the notch down is taken by the list.
    const struct {
        int notch;
        bool taken;
    } turns[] = {{120, false}, {-120, true}};
    for (const auto& turn : turns) {
        QWheelEvent wheel(at, view->viewport()->mapToGlobal(at), QPoint(), QPoint(0, turn.notch),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view->viewport(), &wheel);
        EXPECT_EQ(wheel.isAccepted(), turn.taken) << turn.notch;
    }
    EXPECT_GT(view->verticalScrollBar()->value(), 0);

    // The keyboard's line is brought into view by the page.
    const QModelIndex last = details->model()->index(details->model()->rowCount() - 1);
    view->setCurrentIndex(last);
    // The line is mapped into the coordinates of the page's content, where the visible part starts
    // at the page's scroll value. That makes it comparable with the two limits below.
    const QRect shown(view->viewport()->mapTo(page.widget(), view->visualRect(last).topLeft()),
                      view->visualRect(last).size());
    const int top = page.verticalScrollBar()->value();
    EXPECT_GE(shown.top(), top);
    EXPECT_LE(shown.bottom(), top + page.viewport()->height());
}

// Ink anywhere inside the rectangle of the picture.
bool hasInk(const QImage& image, const QRect& rect) {
    return !inkBands(image, rect).empty();
}

// At these sizes a line can be laid out correctly and yet not be drawn, so the test looks for ink
// in the grabbed page and not just at rectangles.
TEST_F(LargeProductList, EveryLinePaintsWhenScrolledToAtAnyCount) {
    for (const int count : {20000, 50000}) {
        SCOPED_TRACE(count);
        QScrollArea page;
        page.setWidgetResizable(true);
        auto* details = new ProductDetails(shared(manyProducts(count)), cycle31, false);
        page.setWidget(details);
        page.resize(600, 500);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        QCoreApplication::processEvents();
        ProductListView* view = details->view();
        ProductListModel& model = *details->model();

        // End in the list: the last line is on screen and drawn.
        view->setFocus();
        QTest::keyClick(view, Qt::Key_End);
        QCoreApplication::processEvents();
        const QModelIndex last = model.index(model.rowCount() - 1);
        EXPECT_EQ(view->currentIndex(), last);
        QImage shown = page.grab().toImage();
        // Mapped to the page itself, because the picture was grabbed from the page, frame
        // included.
        const QRect lastLine(view->viewport()->mapTo(&page, view->visualRect(last).topLeft()),
                             view->visualRect(last).size());
        EXPECT_TRUE(page.viewport()->geometry().contains(lastLine));
        EXPECT_TRUE(hasInk(shown, lastLine));

        // The page's scroll bar taken low, then high: the list is drawn wherever it shows.
        for (const int at : {page.verticalScrollBar()->maximum(), 0}) {
            page.verticalScrollBar()->setValue(at);
            QCoreApplication::processEvents();
            shown = page.grab().toImage();
            const QRect visible =
                QRect(view->viewport()->mapTo(&page, QPoint()), view->viewport()->size())
                    .intersected(page.viewport()->geometry());
            // An empty rectangle holds no ink in any case, so the list must first be seen to have
            // some area on the page.
            ASSERT_FALSE(visible.isEmpty()) << at;
            EXPECT_TRUE(hasInk(shown, visible)) << at;
        }
    }
}

// The list begins with headings, which take no focus: Home went to them and so nowhere.
TEST_F(LargeProductList, HomeAndEndGoToTheFirstAndLastLinesThatTakeFocusAtAnyCount) {
    for (const int count : {3, 50000}) {
        SCOPED_TRACE(count);
        // Lower than the list: the page scrolls too.
        QScrollArea page;
        page.setWidgetResizable(true);
        auto* details = new ProductDetails(shared(manyProducts(count)), cycle31, false);
        page.setWidget(details);
        // Only 200 pixels high, so that even the list of three products does not fit and the page
        // has to scroll too.
        page.resize(600, 200);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        QCoreApplication::processEvents();
        ProductListView* view = details->view();
        const ProductListModel& model = *details->model();
        // Headings are disabled items, so the first enabled row is where Home has to stop. There
        // must be at least one heading above it for the case to mean anything.
        int first = 0;
        while (first < model.rowCount() &&
               !model.index(first).flags().testFlag(Qt::ItemIsEnabled)) {
            ++first;
        }
        ASSERT_GT(first, 0);
        const int last = model.rowCount() - 1;
        ASSERT_TRUE(model.index(last).flags().testFlag(Qt::ItemIsEnabled));

        // Whether the line is on screen from top to bottom, in the list's view and the page's.
        const auto shown = [&](int row) {
            // Two conditions, because two things scroll: the line must lie whole within the list's
            // viewport, and its position on the page whole within the page's viewport.
            const QRect line = view->visualRect(model.index(row));
            const int top = view->viewport()->mapTo(&page, line.topLeft()).y();
            const QRect pageView = page.viewport()->geometry();
            return line.top() >= 0 && line.bottom() < view->viewport()->height() &&
                   top >= pageView.top() && top + line.height() - 1 <= pageView.bottom();
        };
        // Events are processed before the row is read, so the scrolling that a key sets off is
        // finished when shown() is asked.
        const auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
            QTest::keyClick(view, key, modifiers);
            QCoreApplication::processEvents();
            return view->currentIndex().row();
        };
        view->setFocus();
        EXPECT_EQ(press(Qt::Key_End), last);
        EXPECT_TRUE(shown(last));
        // Page Down on the last line stays there, and Page Up leaves it. The same is checked in
        // reverse at the top, where Page Up on the first line must keep the headings in view.
        EXPECT_EQ(press(Qt::Key_PageDown), last);
        EXPECT_LT(press(Qt::Key_PageUp), last);

        // Home shows the headings above the line as well.
        EXPECT_EQ(press(Qt::Key_Home), first);
        EXPECT_TRUE(shown(first));
        EXPECT_TRUE(shown(0));
        EXPECT_EQ(press(Qt::Key_PageUp), first);
        EXPECT_TRUE(shown(0));
        EXPECT_GT(press(Qt::Key_PageDown), first);
        EXPECT_EQ(press(Qt::Key_Home, Qt::ControlModifier), first);
        EXPECT_TRUE(shown(0));

        // On the first line already, with the list and the page scrolled away from it.
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
        // Scroll bars move the view without changing the current line. Home then finds its target
        // already current, so no change of line occurs that could do the scrolling, and the key
        // must bring the line back by itself.
        page.verticalScrollBar()->setValue(page.verticalScrollBar()->maximum());
        EXPECT_EQ(press(Qt::Key_Home), first);
        EXPECT_TRUE(shown(first));
        EXPECT_TRUE(shown(0));
        EXPECT_EQ(press(Qt::Key_End, Qt::ControlModifier), last);
        EXPECT_TRUE(shown(last));
    }
}

TEST_F(LargeProductList, NarrowLinesTakeTheHeightOfTheirWrappedNames) {
    // Few enough that the list shows them all, narrow or wide.
    ProductDetails details(shared(manyProducts(3)), cycle31, false);
    render(details, 600);
    ProductListView* view = details.view();
    const int wide = view->heightForWidth(600);
    render(details, 250);
    // Delivers the pending layout requests now, so that the view's height already matches the new
    // width when it is compared.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    EXPECT_GT(view->heightForWidth(250), wide);
    EXPECT_EQ(view->height(), view->heightForWidth(250));
    // Line after line, nothing squeezed or run into the next.
    int bottom = -1;
    // Each line must start one pixel below the bottom of the one before. With bottom starting at
    // -1 the first line has to start at 0, and the check after the loop makes the last one end
    // exactly at the view's height.
    for (int row = 0; row < details.model()->rowCount(); ++row) {
        const QRect line = view->visualRect(details.model()->index(row));
        EXPECT_EQ(line.top(), bottom + 1) << row;
        EXPECT_EQ(line.height(), view->lineHeight(row)) << row;
        EXPECT_EQ(line.width(), 250) << row;
        bottom = line.bottom();
    }
    EXPECT_EQ(bottom + 1, view->height());
}

TEST_F(LargeProductList, LinesFarDownTakeTheirWrappedHeightOnceScrolledTo) {
    const int count = 400;  // more lines than are measured before they are shown
    QScrollArea page;
    page.setWidgetResizable(true);
    auto* details = new ProductDetails(shared(manyProducts(count)), cycle31, false);
    page.setWidget(details);
    page.resize(260, 400);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QCoreApplication::processEvents();
    ProductListView* view = details->view();
    const QModelIndex last = details->model()->index(details->model()->rowCount() - 1);
    // The height the last line should end up with at the current width, asked of the delegate
    // directly and so independent of what the view has measured so far.
    const int wrapped = view->rowDelegate()->lineHeight(last, view->width());
    const int oneLine = view->rowDelegate()->lineHeight(details->model()->index(1), 4000);
    // If the name did not wrap at this width, the checks below would pass without testing
    // anything.
    ASSERT_GT(wrapped, oneLine);

    // The page and the list scrolled to their ends and painted, as often as they take to settle.
    for (int turn = 0; turn < 3; ++turn) {
        // Lines get their real height once they are shown, which lengthens the list and moves both
        // ends further down. Scrolling, painting and laying out are therefore repeated until the
        // ends stay put.
        page.verticalScrollBar()->setValue(page.verticalScrollBar()->maximum());
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
        page.grab();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(view->lineHeight(last.row()), wrapped);
    EXPECT_EQ(view->visualRect(last).height(), wrapped);
    EXPECT_EQ(view->height(), view->heightForWidth(view->width()));
    // The last line is on screen, whole.
    const QPoint top = view->viewport()->mapTo(details, view->visualRect(last).topLeft());
    // The line's position is taken within details, the page's content, so it can be compared with
    // the page's scroll value directly.
    EXPECT_GE(top.y(), page.verticalScrollBar()->value());
    EXPECT_LE(top.y() + wrapped, page.verticalScrollBar()->value() + page.viewport()->height());
}

// Two names without a place to break: 90 wide letters, which must wrap inside the row, and 65536
// letters, which must be cut short in the row but stay available in full elsewhere.
TEST_F(LargeProductList, ANameWithoutSpacesBreaksInsteadOfWideningTheList) {
    const std::string unbroken(90, 'W');
    const std::string huge(64 * 1024, 'x');
    BillingSnapshot snapshot =
        snapshotOf({.totals = {usageTotal("USD", "3")},
                    .products = std::vector<UsageProductTotal>{
                        product(unbroken.c_str(), "USD", "2"), product(huge.c_str(), "USD", "1")}});
    ProductDetails details(shared(std::move(snapshot)), cycle31, false);
    ProductListModel& model = *details.model();
    const int wrapped =
        lineOf(model, ProductLineKind::product, QString::fromStdString("USD|" + unbroken));
    // The identity holds the whole name even though the row shows a shortened one, so long names
    // that begin alike remain distinct lines.
    const int cut = lineOf(model, ProductLineKind::product, QString::fromStdString("USD|" + huge));
    ASSERT_GE(wrapped, 0);
    ASSERT_GE(cut, 0);
    model.toggle(wrapped);
    render(details, 600);
    EXPECT_LE(details.minimumSizeHint().width(), 600);
    EXPECT_LT(details.height(), 600);  // the 64 KB name is cut short

    const QString longName = QString::fromStdString(huge);
    // The row shows the first 200 characters and an ellipsis.
    EXPECT_EQ(model.index(cut).data().toString(), longName.left(200) + QChar(0x2026));
    // The tooltip holds the name's start only, lest it cover the screen; the Details show the
    // whole name and a reader hears it.
    const QString tip = model.index(cut).data(Qt::ToolTipRole).toString();
    EXPECT_EQ(tip, plainTextToolTip(longName));
    // Counts the letter to prove how much of the name the tooltip holds, as the name consists of
    // nothing else.
    EXPECT_EQ(tip.count(QLatin1Char('x')), toolTipTextLength);
    EXPECT_TRUE(model.index(cut)
                    .data(ProductListModel::ExpandedTextsRole)
                    .toStringList()
                    .value(0)
                    .endsWith(isolatedText(longName)));
    EXPECT_TRUE(model.index(cut)
                    .data(Qt::AccessibleDescriptionRole)
                    .toString()
                    .startsWith(isolatedText(longName)));
    // The whole of the unbroken name shows, on more than one line, inside the row.
    const QModelIndex line = model.index(wrapped);
    EXPECT_EQ(line.data().toString(), QString::fromStdString(unbroken));
    ProductRowDelegate* delegate = details.view()->rowDelegate();
    // At a width of 4000 the name fits on one line, so being taller at 600 shows that it wrapped
    // there.
    EXPECT_GT(delegate->lineHeight(line, 600), delegate->lineHeight(line, 4000));
    EXPECT_TRUE(shownTexts(model).contains(QStringLiteral("Service: ") +
                                           isolatedText(QString::fromStdString(unbroken))));
}

}  // namespace
}  // namespace spendlark
