#include "Spendlark/components/ProductDetails.h"

#include <gtest/gtest.h>
#include <QAccessible>
#include <QCoreApplication>
#include <QLabel>
#include <QToolButton>

#include "RenderProbe.h"
#include "Spendlark/base/Localization.h"
#include "Spendlark/base/RemoteText.h"
#include "Spendlark/components/DisclosureGroup.h"
#include "Spendlark/components/UsageTrendChart.h"
#include "core/model/Calendar.h"

namespace spendlark {
namespace {

using test::orangeColumns;
using test::render;
using test::visibleTexts;

constexpr double day = 86400;
const Instant march = calendar::instantOf({2026, 3, 1});
const Cycle cycle31{march, march + 31 * day};

std::optional<Decimal> amount(const char* text) {
    return text ? std::optional(Decimal::fromString(text)) : std::nullopt;
}

UsageDisplayRow row(const char* name, const char* cost, const char* currency = "USD") {
    return {name, currency, amount(cost), "source"};
}

UsageProductTotal product(const char* name, const char* currency, const char* cost,
                          std::optional<std::vector<std::string>> raw = std::nullopt) {
    return {name, currency, amount(cost), "cumulative", true, std::move(raw)};
}

UsageTrend trend(const char* name, const char* source, bool complete = true) {
    return {
        "USD", name, {{march + day, Decimal(1)}, {march + 2 * day, Decimal(2)}}, complete, source};
}

FixedSubscription subscription(const char* id, const char* name, const char* price, Cycle period) {
    return {id, "USD", amount(price), period, name};
}

struct SnapshotParts {
    std::vector<CurrencyTotals> totals = {};
    std::optional<std::vector<UsageProductTotal>> products = std::nullopt;
    std::optional<std::vector<UsageTrend>> trends = std::nullopt;
    std::vector<FixedSubscription> subscriptions = {};
};

BillingSnapshot snapshotOf(SnapshotParts parts) {
    return BillingSnapshot("account", {cycle31}, std::move(parts.totals), march + 10 * day, true,
                           std::move(parts.subscriptions), {}, {}, march + 10 * day, false, cycle31,
                           std::nullopt, false, std::nullopt, std::nullopt,
                           std::move(parts.products), std::move(parts.trends), std::nullopt);
}

CurrencyTotals usageTotal(const char* currency, const char* usage) {
    return {currency, Decimal(0), amount(usage), std::nullopt, true};
}

struct ShareBaseCase {
    const char* name;
    std::vector<UsageDisplayRow> rows;
    const char* total;
    const char* expected;
};

TEST(UsageShareBase, IsTheTotalOnlyWhenTheRowsAddUpToItExactly) {
    const std::vector<UsageDisplayRow> rows = {row("a", "6"), row("b", "4.00"), row("c", "0")};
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
        EXPECT_EQ(usageShareBase(c.rows, amount(c.total)), amount(c.expected));
    }
}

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
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].family, "r2");
    ASSERT_EQ(groups[0].rows.size(), 2u);
    EXPECT_EQ(groups[0].rows[1].name, "R2 (z)");
    EXPECT_EQ(groups[1].family, "kv");
}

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

TEST(CurrentSubscriptions, OverlapStrictlyAndDropExactRepeats) {
    const Cycle inside{march + day, march + 2 * day};
    const auto snapshot = snapshotOf(
        {.subscriptions = {subscription("before", "B", "1", {march - day, march}),
                           subscription("after", "A", "1", {cycle31.end, cycle31.end + day}),
                           subscription("x", "X", "1", inside), subscription("x", "X", "1", inside),
                           subscription("x", "X", "1", {march, march + 3 * day}),
                           subscription("across", "C", "1", {march - day, march + day})}});
    std::vector<std::string> listed;
    for (const auto& s : currentSubscriptions(snapshot, cycle31)) {
        listed.push_back(s.id + "/" + std::to_string(s.period.end - march));
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"x/172800.000000", "x/259200.000000",
                                                "across/86400.000000"}));
    EXPECT_TRUE(currentSubscriptions(snapshot, std::nullopt).empty());
}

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
    previewLanguageOverride.reset();
}

class ProductListRender : public test::EnglishRenderTest {
protected:
    // USD: shares of 10 over two products and three at zero.
    // EUR: a negative adjustment and a product without a cost, so no shares at all.
    static BillingSnapshot mixed() {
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

TEST_F(ProductListRender, ShowsCurrenciesInCodeOrderWithSharesAndNotes) {
    ProductDetails details(mixed(), cycle31, false);
    render(details, 600);
    const QStringList texts = visibleTexts(details);
    const QString all = texts.join('\n');
    EXPECT_LT(texts.indexOf("EUR"), texts.indexOf("USD"));
    EXPECT_EQ(texts.count("Usage-cost shares are unavailable when the total is zero, incomplete, "
                          "or includes negative adjustments."),
              1);  // EUR only
    EXPECT_TRUE(texts.contains("Negative adjustment"));
    EXPECT_TRUE(texts.contains("60.0%"));
    EXPECT_TRUE(texts.contains("40.0%"));
    // The bar says the share; its text is not read a second time.
    for (auto* label : details.findChildren<QLabel*>()) {
        if (label->text() == "60.0%") {
            EXPECT_TRUE(QAccessible::queryAccessibleInterface(label)->state().invisible);
        }
    }
    EXPECT_TRUE(texts.contains("Unavailable"));
    EXPECT_TRUE(texts.contains("Partial trend"));
    EXPECT_EQ(details.findChildren<UsageShareBar*>().size(), 2);  // no share for EUR or no cost
    // The first KV trend is a period sum: the placeholder, though a cumulative one follows.
    EXPECT_EQ(details.findChildren<UsageTrendChart*>().size(), 1);
    EXPECT_EQ(texts.count("—"), 4);
    EXPECT_TRUE(all.contains("3 zero-cost product(s)"));
    EXPECT_TRUE(all.contains("1 zero-cost product(s)"));
}

TEST_F(ProductListRender, ZeroCostGroupsOpenOnePerCurrency) {
    ProductDetails details(mixed(), cycle31, false);
    render(details, 600);
    auto* usd = details.findChild<DisclosureGroup*>("zeroCost-USD");
    auto* eur = details.findChild<DisclosureGroup*>("zeroCost-EUR");
    ASSERT_TRUE(usd && eur);
    EXPECT_FALSE(usd->isExpanded());
    EXPECT_FALSE(visibleTexts(details).contains("0.0%"));
    usd->setExpanded(true);
    EXPECT_EQ(details.showZero(), std::set<std::string>{"USD"});
    EXPECT_FALSE(eur->isExpanded());
    // Zero-cost rows keep the currency's share base.
    EXPECT_EQ(visibleTexts(details).count("0.0%"), 3);
    usd->setExpanded(false);
    EXPECT_TRUE(details.showZero().empty());
}

TEST_F(ProductListRender, SharesFollowTheUsersLocaleNotTheOverride) {
    previewLanguageOverride = "zh";
    setCurrentLocaleForTesting("de_DE");
    ProductDetails details(mixed(), cycle31, false);
    render(details, 600);
    const QStringList texts = visibleTexts(details);
    EXPECT_TRUE(texts.contains(QString::fromUtf8("60,0\u00A0%")));
    EXPECT_TRUE(texts.contains(QString::fromStdString(formattedAmount(Decimal(6), "USD"))));
    EXPECT_TRUE(texts.contains("负费用调整"));
    for (const auto* label : details.findChildren<QLabel*>()) {
        EXPECT_TRUE(test::hasAllGlyphs(label->text(), label->font()))
            << label->text().toStdString();
    }
}

TEST_F(ProductListRender, ListsTheCyclesSubscriptionsWithUnknownAmountsUnavailable) {
    auto parts = SnapshotParts{
        .totals = {usageTotal("USD", "0")},
        .products = std::vector<UsageProductTotal>{},
        .trends = std::vector<UsageTrend>{},
        .subscriptions = {subscription("a", "Account", "10", {march + day, march + 2 * day}),
                          subscription("b", "Zone plan", nullptr, {march, cycle31.end}),
                          subscription("c", "Old", "1", {march - day, march})}};
    ProductDetails details(snapshotOf(parts), cycle31, false);
    render(details, 600);
    QStringList texts = visibleTexts(details);
    EXPECT_TRUE(texts.contains("No product trend data is available for this cycle."));
    EXPECT_TRUE(texts.contains("No usage charges are available."));
    EXPECT_TRUE(texts.contains("Fixed subscriptions"));
    EXPECT_TRUE(texts.contains("Account subscription"));
    EXPECT_FALSE(texts.contains("Old"));
    auto groups = details.findChildren<DisclosureGroup*>();
    ASSERT_EQ(groups.size(), 2);
    for (auto* group : groups) {
        group->setExpanded(true);
    }
    texts = visibleTexts(details);
    EXPECT_EQ(texts.count("Unavailable"), 2);  // the unknown price and its overlap
    EXPECT_EQ(texts.count(QString::fromStdString(formattedAmount(Decimal(10), "USD"))), 2);

    ProductDetails noCycle(snapshotOf(parts), std::nullopt, false);
    render(noCycle, 600);
    EXPECT_EQ(visibleTexts(noCycle),
              QStringList{"Product costs unavailable until the next refresh."});
}

TEST_F(ProductListRender, WithoutTrendsAsksForARefresh) {
    auto parts = SnapshotParts{
        .totals = {usageTotal("USD", "1")},
        .products = std::vector<UsageProductTotal>{product("R2 (Class A)", "USD", "1")}};
    ProductDetails details(snapshotOf(parts), cycle31, false);
    render(details, 600);
    const QStringList texts = visibleTexts(details);
    EXPECT_EQ(texts.front(), "Refresh to load product trends.");
    EXPECT_TRUE(texts.contains("100.0%"));
    EXPECT_TRUE(texts.contains("—"));
}

TEST(UsageShareBarRender, FillsTheShareFromTheLeadingEdge) {
    const struct {
        double value;
        bool left;
        bool right;
    } cases[] = {{1.0, true, true}, {0.5, true, false}, {0.0, false, false}};
    for (const auto& c : cases) {
        UsageShareBar bar(c.value);
        bar.resize(200, UsageShareBar::barHeight);
        const auto columns = orangeColumns(bar.grab().toImage());
        EXPECT_EQ(columns[3], c.left) << c.value;
        EXPECT_EQ(columns[196], c.right) << c.value;
    }
    previewLanguageOverride = "zh";
    setCurrentLocaleForTesting("en_US");
    UsageShareBar bar(0.5);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&bar);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name), "按量费用占比");
    EXPECT_EQ(accessible->text(QAccessible::Value), "50.0%");
    previewLanguageOverride.reset();
    setCurrentLocaleForTesting(std::nullopt);
}

}  // namespace
}  // namespace spendlark

namespace spendlark {
namespace {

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
            sum += Decimal(i + 1);
        }
        return BillingSnapshot("account", {cycle31}, {{"USD", Decimal(0), sum, std::nullopt, true}},
                               march + 10 * day, true, {}, {}, {}, march + 10 * day, false, cycle31,
                               std::nullopt, false, std::nullopt, std::nullopt, products,
                               std::vector<UsageTrend>{}, std::nullopt);
    }

    static QStringList productNames(const QWidget& details) {
        QStringList names;
        for (const QString& text : visibleTexts(details)) {
            if (text.startsWith('P')) {
                names.push_back(text);
            }
        }
        return names;
    }
};

TEST_F(LargeProductList, RowsPastTheFirstScreenArriveAfterwardsInTheSameOrder) {
    const int count = ProductDetails::eagerRows + 3 * ProductDetails::rowsPerBatch;
    ProductDetails details(manyProducts(count), cycle31, false);
    render(details, 600);
    EXPECT_TRUE(details.hasPendingRows());
    const QStringList first = productNames(details);
    EXPECT_EQ(first.size(), ProductDetails::eagerRows);
    // Rows not built yet still say which product they stand for.
    QStringList announced;
    for (const QWidget* child : details.findChildren<QWidget*>()) {
        for (const QString& name : child->accessibleName().split("; ")) {
            if (name.startsWith("Other services: ")) {
                announced.push_back(name);
            }
        }
    }
    EXPECT_EQ(announced.size(), count);
    EXPECT_TRUE(announced.contains("Other services: " + isolatedText(name(0))));

    for (int turn = 0; turn < 10 && details.hasPendingRows(); ++turn) {
        QCoreApplication::processEvents();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(details.hasPendingRows());
    QStringList expected;
    for (int i = count - 1; i >= 0; --i) {
        expected.push_back(name(i));  // dearest first
    }
    EXPECT_EQ(productNames(details), expected);
    EXPECT_EQ(details.findChildren<UsageShareBar*>().size(), count);

    // Narrower, the batches built later take their new height too: no row is squeezed or runs
    // into the next.
    render(details, 250);
    // A batch finds its new height when it is resized; the list takes it on the next layout.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    render(details, 250);
    int bottom = -1;
    for (const QString& name : expected) {
        for (auto* label : details.findChildren<QLabel*>()) {
            if (label->text() == name) {
                const QRect box(label->mapTo(&details, QPoint(0, 0)), label->size());
                EXPECT_GT(box.top(), bottom) << name.toStdString();
                EXPECT_GE(box.height(), label->heightForWidth(box.width())) << name.toStdString();
                bottom = box.bottom();
                // Not cut off by any of the widgets around it.
                for (QWidget* around = label->parentWidget(); around != &details;
                     around = around->parentWidget()) {
                    EXPECT_TRUE(
                        QRect(around->mapTo(&details, QPoint(0, 0)), around->size()).contains(box))
                        << name.toStdString();
                }
            }
        }
    }
    EXPECT_LE(bottom, details.height());
}

TEST_F(LargeProductList, ARowComingIntoViewIsBuiltAtOnce) {
    ProductDetails details(manyProducts(ProductDetails::eagerRows + 400), cycle31, false);
    details.resize(600, details.sizeHint().height());
    // Paint only the bottom of the list, where the last rows wait.
    QImage image(600, 200, QImage::Format_ARGB32_Premultiplied);
    details.render(&image, QPoint(), QRegion(0, details.height() - 200, 600, 200));
    QCoreApplication::processEvents();
    EXPECT_TRUE(productNames(details).contains(name(0)));  // the cheapest comes last
    EXPECT_TRUE(details.hasPendingRows());
}

TEST_F(LargeProductList, ANameWithoutSpacesBreaksInsteadOfWideningTheList) {
    const std::string unbroken(90, 'W');
    const std::string huge(64 * 1024, 'x');
    BillingSnapshot snapshot =
        snapshotOf({.totals = {usageTotal("USD", "3")},
                    .products = std::vector<UsageProductTotal>{
                        product(unbroken.c_str(), "USD", "2"), product(huge.c_str(), "USD", "1")}});
    ProductDetails details(std::move(snapshot), cycle31, false);
    for (auto* group : details.findChildren<DisclosureGroup*>()) {
        group->setExpanded(group->button()->text() == "Details" &&
                           group->parentWidget()->findChildren<QLabel*>().front()->text() ==
                               QString::fromStdString(unbroken));
    }
    render(details, 600);
    EXPECT_LE(details.minimumSizeHint().width(), 600);
    EXPECT_LT(details.height(), 600);  // the 64 KB name is cut short

    const QString longName = QString::fromStdString(huge);
    QLabel* cut = nullptr;
    QLabel* wrapped = nullptr;
    for (auto* label : details.findChildren<QLabel*>()) {
        if (label->text().startsWith("xxx")) {
            cut = label;
        } else if (label->text() == QString::fromStdString(unbroken)) {
            wrapped = label;
        }
    }
    ASSERT_NE(cut, nullptr);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(cut->text(), longName.left(200) + QChar(0x2026));
    EXPECT_EQ(cut->toolTip(), plainTextToolTip(longName));
    // The whole of the unbroken name shows, on more than one line, inside the row.
    EXPECT_GT(wrapped->height(), wrapped->fontMetrics().height() * 3 / 2);
    EXPECT_LE(wrapped->geometry().right(), 600);
    const QStringList texts = visibleTexts(details);
    EXPECT_TRUE(texts.contains(QStringLiteral("Service: ") +
                               isolatedText(QString::fromStdString(unbroken))));
}

}  // namespace
}  // namespace spendlark
