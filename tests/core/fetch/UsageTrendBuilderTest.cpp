/*
 * Feeds series of usage observations, product totals and currency totals to build and checks the
 * two lists it returns: a cost trend for a product and a total trend for a currency. Inputs are
 * written as days from the start of one shared cycle and as cost text; small helpers turn them
 * into model values, and results are flattened to strings so that a mismatch can be read in the
 * failure. Tables of cases pin down the rules one by one. Later tests draw random inputs from
 * fixed seeds and compare build with itself on shuffled input, or with a slow pairwise reference.
 * The last tests cover key equality and cancellation.
 */
#include "core/fetch/UsageTrendBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/model/Calendar.h"
#include "core/model/Cancellation.h"
#include "core/model/Text.h"

namespace spendlark {
namespace {

using Series = std::vector<UsageTrendObservation>;
using UsageTrendBuilder::build;

constexpr double secondsPerDay = 86400;
// Must stay above cycle, whose initializer reads it: constants in one file are initialized in the
// order they are defined.
const Instant cycleStart = calendar::instantOf({2024, 5, 1});
const Cycle cycle{cycleStart, calendar::instantOf({2024, 6, 1})};  // 31 days

// Fractions, negative days and NaN all pass through, and the cases rely on it: day(-1) lies before
// the cycle, day(1.5) is midday of the second day, and NaN stands for a start that could not be
// read.
Instant day(double d) {
    return cycleStart + d * secondsPerDay;
}

std::optional<Decimal> money(const std::optional<std::string>& text) {
    // No text stays no cost, which the cases treat differently from a cost of zero.
    if (!text) {
        return std::nullopt;
    }
    return Decimal::fromString(*text);
}

// Both times are days from the cycle start. Nothing checks that from is before to, so cases can
// build empty periods (3 to 3) and inverted ones (3.4 to 3.2).
UsageTrendObservation obs(double from, double to, std::optional<std::string> cumulative,
                          std::string service = "Workers", std::string currency = "USD") {
    return {std::move(service), std::move(currency), {day(from), day(to)}, money(cumulative)};
}

// The defaults describe a product that can have a trend: these tests expect none for a source
// other than "cumulative".
UsageProductTotal product(std::string service, std::string currency,
                          std::optional<std::string> cost, bool isComplete = true,
                          std::string source = "cumulative") {
    return {std::move(service), std::move(currency), money(cost),
            std::move(source),  isComplete,          std::vector<std::string>{}};
}

// Only the currency and the usage cost vary in these tests; the other values are the same for
// every entry.
CurrencyTotals usageTotal(std::string currency, std::optional<std::string> usageCost) {
    return {std::move(currency), Decimal(0), money(usageCost), std::nullopt, true};
}

// Days after the cycle's start, the cost as text and startsSegment: readable in failures,
// and the cost text also catches a sum that lost or gained trailing zeros.
std::string describe(const std::vector<UsageTrendPoint>& points) {
    std::string text;
    for (const UsageTrendPoint& p : points) {
        const double days = (p.at - cycleStart) / secondsPerDay;
        char at[32];
        // %g keeps six significant digits, so the text fits well inside 32 bytes. The closest ends
        // used here are 3/700 of a day apart, about 0.0043, and still print differently.
        std::snprintf(at, sizeof at, "%g", days);
        // Points at day 1 for 1.00 and day 2 for 2.00, the first starting a segment, give "1=1.00|
        // 2=2.00".
        text += std::string(text.empty() ? "" : " ") + at + "=" + p.cost.toString() +
                (p.startsSegment ? "|" : "");
    }
    return text;
}

std::vector<std::string> describe(const std::vector<UsageTrend>& trends) {
    std::vector<std::string> lines;
    // One line for each trend, in the order given, so comparing two results checks their order
    // too. A total trend has an empty service name and prints as "USD//cumulative complete: ...".
    for (const UsageTrend& t : trends) {
        lines.push_back(t.currency + "/" + t.serviceName + "/" + t.source +
                        (t.isComplete ? " complete: " : " incomplete: ") + describe(t.points));
    }
    return lines;
}

struct ExpectedPoint {
    double day;
    const char* cost;
    bool startsSegment;
};

// Expected points take the same route through Decimal and the formatter as real ones, so the two
// sides can differ only in value, not in how they are printed.
std::string describe(const std::vector<ExpectedPoint>& points) {
    std::vector<UsageTrendPoint> made;
    for (const ExpectedPoint& p : points) {
        made.push_back({day(p.day), Decimal::fromString(p.cost), p.startsSegment});
    }
    return describe(made);
}

// One product "Workers" in USD whose currency's usage cost equals the product's cost, so the
// total trend must repeat the product trend exactly.
struct ProductCase {
    std::string name;
    std::vector<Series> series;
    std::vector<ExpectedPoint> points = {};  // empty: no trend at all
    // False unless a case claims it, so a case about a flaw need not mention completeness.
    bool complete = false;
    // In days. With 3.5 a period ending on day 3 counts and one ending on day 4 does not.
    double now = 3.5;
    // Used twice: as the product's own cost and as the usage cost of USD. Without it neither trend
    // can be complete.
    std::optional<std::string> cost = "3.00";
    bool productComplete = true;
    bool usageComplete = true;
    // Names only the product total. Observations keep the name given to obs, which lets a case
    // spell the two differently.
    std::string productService = "Workers";
};

// A trend is expected to be complete only when nothing was left out, the periods link up from the
// cycle start, both completeness flags are true and the cost equals the last point by value, so
// "3" matches "3.00". Breaking any one of these leaves the points that remain usable but clears
// the flag.
TEST(UsageTrendBuilderTest, ProductTrendFromItsSeries) {
    // Three linked days from the cycle start. Costs are running totals, so the last one, 3.00, is
    // the cost of the whole product.
    const Series chain = {obs(0, 1, "1.00"), obs(1, 2, "2.00"), obs(2, 3, "3.00")};
    // A date gets a point only if every non-empty series has a usable observation ending there,
    // and the point's cost is the sum over the series. A point starts a segment when it is the
    // first, or when a period ending there does not begin at the previous point: with ends 1 and 2
    // and then a period from 3 to 4, day 4 starts a new segment. Two costs of 9e164 would add up
    // to 1.8e165, which is too large, so no trend is expected at all.
    const std::vector<ProductCase> cases = {
        {.name = "chain from the cycle start",
         .series = {chain},
         .points = {{1, "1.00", true}, {2, "2.00", false}, {3, "3.00", false}},
         .complete = true},
        {.name = "chain given backwards",
         .series = {{chain[2], chain[0], chain[1]}},
         .points = {{1, "1.00", true}, {2, "2.00", false}, {3, "3.00", false}},
         .complete = true},
        {.name = "two dimensions add up",
         .series = {{obs(0, 1, "1.00"), obs(1, 2, "2.00")}, {obs(0, 1, "0.50"), obs(1, 2, "1.50")}},
         .points = {{1, "1.50", true}, {2, "3.50", false}},
         .complete = true,
         .cost = "3.50"},
        {.name = "one observation from the cycle start",
         .series = {{obs(0, 3, "3.00")}},
         .points = {{3, "3.00", true}},
         .complete = true},
        {.name = "one observation starting late",
         .series = {{obs(1, 3, "3.00")}},
         .points = {{3, "3.00", true}}},
        {.name = "equal ends in one series are left out",
         .series = {{obs(0, 1, "1.00"), obs(1, 2, "2.00"), obs(1.5, 2, "2.10")}},
         .points = {{1, "1.00", true}}},
        {.name = "a series of equal ends only gives no trend",
         .series = {{obs(0, 2, "2.00"), obs(1, 2, "2.10")}}},
        {.name = "equal ends in two series are one date",
         .series = {{obs(0, 2, "1.00")}, {obs(0, 2, "2.00")}},
         .points = {{2, "3.00", true}},
         .complete = true},
        {.name = "overlapping periods are left out",
         .series = {{obs(0, 1, "0.50"), obs(1, 3, "1.00"), obs(2, 4, "2.00")}},
         .points = {{1, "0.50", true}},
         .now = 5},
        {.name = "an empty period inside another makes both ambiguous",
         .series = {{obs(0, 1, "1.00"), obs(1, 3, "3.00"), obs(2, 2, "9.00")}},
         .points = {{1, "1.00", true}}},
        {.name = "an end shared with an unreadable start is ambiguous",
         .series = {{obs(0, 1, "1.00"), obs(1, 2, "2.00"), obs(std::nan(""), 2, "2.10")}},
         .points = {{1, "1.00", true}}},
        {.name = "touching periods are linked",
         .series = {{obs(1, 2, "1.00"), obs(2, 3, "2.00")}},
         .points = {{2, "1.00", true}, {3, "2.00", false}}},
        {.name = "a period starting before the cycle is left out",
         .series = {{obs(-1, 1, "1.00"), obs(1, 2, "2.00"), obs(2, 3, "3.00")}},
         .points = {{2, "2.00", true}, {3, "3.00", false}}},
        {.name = "a period ending after now is left out",
         .series = {{chain[0], chain[1], chain[2], obs(3, 4, "4.00")}},
         .points = {{1, "1.00", true}, {2, "2.00", false}, {3, "3.00", false}}},
        {.name = "a period ending exactly at now is taken",
         .series = {chain},
         .points = {{1, "1.00", true}, {2, "2.00", false}, {3, "3.00", false}},
         .complete = true,
         .now = 3},
        {.name = "after the cycle the limit is its end",
         .series = {{obs(0, 31, "3.00")}},
         .points = {{31, "3.00", true}},
         .complete = true,
         .now = 40},
        {.name = "a period ending after the cycle is left out",
         .series = {{obs(0, 30, "2.00"), obs(30, 32, "3.00")}},
         .points = {{30, "2.00", true}},
         .now = 40},
        {.name = "an observation without cumulative cost is left out",
         .series = {{chain[0], obs(1, 2, std::nullopt), chain[2]}},
         .points = {{1, "1.00", true}, {3, "3.00", true}}},
        {.name = "empty and inverted periods are left out",
         .series = {{obs(0, 1, "1.00"), obs(1, 2, "2.00"), obs(3, 3, "9.00"),
                     obs(3.4, 3.2, "9.00")}},
         .points = {{1, "1.00", true}, {2, "2.00", false}},
         .cost = "2.00"},
        {.name = "an observation of another service is left out",
         .series = {{obs(0, 1, "1.00"), obs(1, 2, "2.00", "Other")}},
         .points = {{1, "1.00", true}},
         .cost = "1.00"},
        {.name = "an observation of another currency is left out",
         .series = {{obs(0, 1, "1.00"), obs(1, 2, "2.00", "Workers", "EUR")}},
         .points = {{1, "1.00", true}},
         .cost = "1.00"},
        {.name = "series with different ends meet at their common ends",
         .series = {chain, {obs(0, 3, "0.50")}},
         .points = {{3, "3.50", true}},
         .cost = "3.50"},
        {.name = "a gap starts a new segment",
         .series = {{chain[0], chain[1], obs(3, 4, "3.00")}},
         .points = {{1, "1.00", true}, {2, "2.00", false}, {4, "3.00", true}},
         .now = 5},
        {.name = "usage steps with an issue",
         .series = {chain},
         .points = {{1, "1.00", true}, {2, "2.00", false}, {3, "3.00", false}},
         .usageComplete = false},
        {.name = "incomplete product total",
         .series = {chain},
         .points = {{1, "1.00", true}, {2, "2.00", false}, {3, "3.00", false}},
         .productComplete = false},
        {.name = "product total without cost",
         .series = {chain},
         .points = {{1, "1.00", true}, {2, "2.00", false}, {3, "3.00", false}},
         .cost = std::nullopt},
        {.name = "product cost differs from the last point",
         .series = {chain},
         .points = {{1, "1.00", true}, {2, "2.00", false}, {3, "3.00", false}},
         .cost = "3.01"},
        {.name = "costs compare by value",
         .series = {chain},
         .points = {{1, "1.00", true}, {2, "2.00", false}, {3, "3.00", false}},
         .complete = true,
         .cost = "3"},
        {.name = "a series with no usable observation withholds the trend",
         .series = {{obs(0, 1, "1.00")}, {obs(0, 1, std::nullopt)}},
         .cost = "1.00"},
        {.name = "series without a common end give no trend",
         .series = {{obs(0, 1, "1.00")}, {obs(0, 2, "2.00")}}},
        {.name = "a sum beyond the decimal range withholds the trend",
         .series = {{obs(0, 1, "9e164")}, {obs(0, 1, "9e164")}},
         .cost = std::nullopt},
        {.name = "empty series are skipped",
         .series = {{}, chain, {}},
         .points = {{1, "1.00", true}, {2, "2.00", false}, {3, "3.00", false}},
         .complete = true},
        {.name = "names match when canonically equivalent",
         .series = {{obs(0, 3, "3.00", "Cafe\u0301")}},
         .points = {{3, "3.00", true}},
         .complete = true,
         .productService = "Caf\u00e9"},
    };
    for (const ProductCase& c : cases) {
        // All cases share one test body, so the case name has to be attached to each failure.
        SCOPED_TRACE(c.name);
        const auto [trends, totals] =
            build(cycle, day(c.now), c.series,
                  {product(c.productService, "USD", c.cost, c.productComplete)},
                  {usageTotal("USD", c.cost)}, c.usageComplete);
        // No product trend must also mean no total, since a total cannot be formed while its only
        // product lacks a trend.
        if (c.points.empty()) {
            EXPECT_TRUE(trends.empty()) << testing::PrintToString(describe(trends));
            EXPECT_TRUE(totals.empty()) << testing::PrintToString(describe(totals));
            continue;
        }
        // The lines below index the first trend. ASSERT leaves the test at once, so a failure here
        // also skips the remaining cases.
        ASSERT_EQ(trends.size(), 1u);
        EXPECT_EQ(trends[0].currency, "USD");
        // The trend carries the name as the product total spells it, not as the observations do;
        // the case with an accented name tells the two apart.
        EXPECT_EQ(trends[0].serviceName, c.productService);
        EXPECT_EQ(trends[0].source, "cumulative");
        EXPECT_EQ(describe(trends[0].points), describe(c.points));
        EXPECT_EQ(trends[0].isComplete, c.complete);
        // The only product of its currency: the total repeats it.
        ASSERT_EQ(totals.size(), 1u);
        EXPECT_EQ(totals[0].currency, "USD");
        // An empty service name marks a trend as the total of its currency.
        EXPECT_EQ(totals[0].serviceName, "");
        EXPECT_EQ(totals[0].source, "cumulative");
        EXPECT_EQ(describe(totals[0].points), describe(c.points));
        EXPECT_EQ(totals[0].isComplete, c.complete);
    }
}

// The observations in series must already name this service, because the test passes them on
// unchanged. An empty list means a product that has a total but no observations.
struct ProductSetup {
    std::string service;
    std::vector<Series> series;
    std::optional<std::string> cost;
    std::string source = "cumulative";
    bool isComplete = true;
};

// Several products of one currency (USD) and the total trend they make.
struct TotalCase {
    std::string name;
    std::vector<ProductSetup> products;
    std::optional<std::string> usageCost = std::nullopt;
    std::vector<ExpectedPoint> points = {};  // empty: no USD total trend
    bool complete = false;
    // False leaves USD out of the currency totals altogether, unlike an entry whose usage cost is
    // missing. Both still give points, but an incomplete trend.
    bool withTotalsEntry = true;
};

Series chainOf(std::string service, std::vector<std::pair<double, const char*>> ends) {
    Series series;
    // Starts at the cycle start, and each later period begins where the one before ended, so the
    // chain has no gaps: ends 1 and 3 give the periods 0 to 1 and 1 to 3.
    double from = 0;
    for (const auto& [to, cumulative] : ends) {
        series.push_back(obs(from, to, cumulative, service));
        from = to;
    }
    return series;
}

TEST(UsageTrendBuilderTest, TotalTrendOfACurrency) {
    const ProductSetup workers{
        "Workers", {chainOf("Workers", {{1, "1.00"}, {2, "2.00"}, {3, "3.00"}})}, "3.00"};
    const ProductSetup r2{"R2", {chainOf("R2", {{1, "0.10"}, {2, "0.20"}, {3, "0.30"}})}, "0.30"};
    // The total has a point only at dates that all products of the currency share, and a product
    // that cannot give a trend withholds the total. If Workers ends on days 1, 2 and 3 but R2 only
    // on 1 and 3, day 2 drops out; the Workers period ending on day 3 begins on day 2, not at the
    // previous total point on day 1, so day 3 starts a segment.
    const std::vector<TotalCase> cases = {
        {.name = "products with the same dates add up",
         .products = {workers, r2},
         .usageCost = "3.30",
         .points = {{1, "1.10", true}, {2, "2.20", false}, {3, "3.30", false}},
         .complete = true},
        {.name = "a usage cost that differs from the last sum",
         .products = {workers, r2},
         .usageCost = "3.31",
         .points = {{1, "1.10", true}, {2, "2.20", false}, {3, "3.30", false}}},
        {.name = "no entry in the totals",
         .products = {workers, r2},
         .points = {{1, "1.10", true}, {2, "2.20", false}, {3, "3.30", false}},
         .withTotalsEntry = false},
        {.name = "an entry without usage cost",
         .products = {workers, r2},
         .usageCost = std::nullopt,
         .points = {{1, "1.10", true}, {2, "2.20", false}, {3, "3.30", false}}},
        {.name = "an incomplete product makes the total incomplete",
         .products = {workers, {"R2", r2.series, "0.30", "cumulative", false}},
         .usageCost = "3.30",
         .points = {{1, "1.10", true}, {2, "2.20", false}, {3, "3.30", false}}},
        {.name = "products with different dates meet at their common dates",
         .products = {workers, {"R2", {chainOf("R2", {{2, "0.20"}, {3, "0.30"}})}, "0.30"}},
         .usageCost = "3.30",
         .points = {{2, "2.20", true}, {3, "3.30", false}}},
        {.name = "a skipped date in one product starts a segment",
         .products = {workers, {"R2", {chainOf("R2", {{1, "0.10"}, {3, "0.30"}})}, "0.30"}},
         .usageCost = "3.30",
         .points = {{1, "1.10", true}, {3, "3.30", true}}},
        {.name = "a product segment starts a total segment",
         .products = {{"Workers", {chainOf("Workers", {{1, "1.00"}, {3, "3.00"}})}, "3.00"},
                      {"R2", {{obs(0, 1, "0.10", "R2"), obs(2, 3, "0.30", "R2")}}, "0.30"}},
         .usageCost = "3.30",
         .points = {{1, "1.10", true}, {3, "3.30", true}}},
        {.name = "products without a common date",
         .products = {{"Workers", {chainOf("Workers", {{1, "1.00"}})}, "1.00"},
                      {"R2", {chainOf("R2", {{2, "0.20"}})}, "0.20"}},
         .usageCost = "1.20"},
        {.name = "a period-sum product withholds the total",
         .products = {workers, {"R2", {}, "0.30", "period-sum"}},
         .usageCost = "3.30"},
        {.name = "a mixed product withholds the total even with series",
         .products = {workers, {"R2", r2.series, "0.30", "mixed"}},
         .usageCost = "3.30"},
        {.name = "a cumulative product without series withholds the total",
         .products = {workers, {"R2", {}, "0.30"}},
         .usageCost = "3.30"},
        {.name = "a sum beyond the decimal range withholds the total",
         .products = {{"Workers", {chainOf("Workers", {{1, "9e164"}})}, "9e164"},
                      {"R2", {chainOf("R2", {{1, "9e164"}})}, "9e164"}}},
    };
    for (const TotalCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Series> series;
        std::vector<UsageProductTotal> products;
        for (const ProductSetup& p : c.products) {
            // The series of all products go into one flat list; build has to sort them back to
            // their products by the service and currency in the observations.
            series.insert(series.end(), p.series.begin(), p.series.end());
            products.push_back(product(p.service, "USD", p.cost, p.isComplete, p.source));
        }
        // Another currency beside it is never disturbed.
        series.push_back({obs(0, 2, "5.00", "Workers", "EUR")});
        products.push_back(product("Workers", "EUR", "5.00"));
        std::vector<CurrencyTotals> totals = {usageTotal("EUR", "5.00")};
        if (c.withTotalsEntry) {
            totals.push_back(usageTotal("USD", c.usageCost));
        }

        const auto [trends, totalTrends] = build(cycle, day(3.5), series, products, totals, true);

        // A withheld total must not take the product trends with it, so these are counted
        // separately. Only a cumulative product with series is expected to have one, and the 1
        // added below is the EUR product.
        std::size_t cumulativeProducts = 0;
        for (const ProductSetup& p : c.products) {
            cumulativeProducts += p.source == "cumulative" && !p.series.empty();
        }
        EXPECT_EQ(trends.size(), cumulativeProducts + 1);
        // EUR sorts before USD, so index 0 is the undisturbed currency and USD, when it has a
        // total, is at index 1.
        ASSERT_FALSE(totalTrends.empty());
        EXPECT_EQ(totalTrends[0].currency, "EUR");
        EXPECT_EQ(describe(totalTrends[0].points), describe({{2, "5.00", true}}));
        EXPECT_TRUE(totalTrends[0].isComplete);
        if (c.points.empty()) {
            // Only the EUR total may be left when the USD total is withheld.
            EXPECT_EQ(totalTrends.size(), 1u) << testing::PrintToString(describe(totalTrends));
            continue;
        }
        ASSERT_EQ(totalTrends.size(), 2u);
        EXPECT_EQ(totalTrends[1].currency, "USD");
        EXPECT_EQ(totalTrends[1].serviceName, "");
        EXPECT_EQ(totalTrends[1].source, "cumulative");
        EXPECT_EQ(describe(totalTrends[1].points), describe(c.points));
        EXPECT_EQ(totalTrends[1].isComplete, c.complete);
    }
}

TEST(UsageTrendBuilderTest, OrdersByScalarValueNotLocale) {
    // Scalar order puts capitals before lower case and accented letters after both; the
    // decomposed "Émile" must sort as its composed form.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"alpha", "USD"},      {"E\u0301mile", "CHF"}, {"Zeta", "USD"},  {"R2", "EUR"},
        {"\u00c9mile", "USD"}, {"R2", "USD"},          {"alpha", "CHF"},
    };
    std::vector<Series> series;
    std::vector<UsageProductTotal> products;
    for (const auto& [service, currency] : keys) {
        series.push_back({obs(0, 1, "1.00", service, currency)});
        products.push_back(product(service, currency, "1.00"));
    }
    const auto [trends, totals] = build(cycle, day(2), series, products, {}, true);

    std::vector<std::string> order;
    for (const UsageTrend& t : trends) {
        // Trends keep the spelling of their product total, so the decomposed name is composed here
        // to match the expected text.
        order.push_back(t.currency + " " + nfc(t.serviceName));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"CHF alpha", "CHF \u00c9mile", "EUR R2", "USD R2",
                                               "USD Zeta", "USD alpha", "USD \u00c9mile"}));
    std::vector<std::string> currencies;
    for (const UsageTrend& t : totals) {
        currencies.push_back(t.currency);
        EXPECT_FALSE(t.isComplete);  // no entry in the totals
    }
    // CHF and USD have several products each but appear once: one total for a currency.
    EXPECT_EQ(currencies, (std::vector<std::string>{"CHF", "EUR", "USD"}));
}

// Both totals have the key Workers in USD and read the same series, so they differ only in their
// flags. That makes their order visible in the results.
TEST(UsageTrendBuilderTest, ProductTotalsOfOneKeyEachGetATrendInInputOrder) {
    const std::vector<Series> series = {{obs(0, 1, "1.00")}};
    const auto [trends, totals] =
        build(cycle, day(2), series,
              {product("Workers", "USD", "1.00", false), product("Workers", "USD", "1.00", true)},
              {usageTotal("USD", "2.00")}, true);
    ASSERT_EQ(trends.size(), 2u);
    EXPECT_FALSE(trends[0].isComplete);
    EXPECT_TRUE(trends[1].isComplete);
    EXPECT_EQ(describe(trends[1].points), describe({{1, "1.00", true}}));
    ASSERT_EQ(totals.size(), 1u);
    // Each product total adds its own trend, even when they share a series: 1.00 + 1.00 = 2.00.
    // The usage cost matches, yet the total is incomplete because the first product is.
    EXPECT_EQ(describe(totals[0].points), describe({{1, "2.00", true}}));
    EXPECT_FALSE(totals[0].isComplete);
}

TEST(UsageTrendBuilderTest, EmptyInputsGiveEmptyLists) {
    const std::vector<Series> series = {{obs(0, 1, "1.00")}};
    const std::vector<UsageProductTotal> products = {product("Workers", "USD", "1.00")};
    // No series, no products, and series that hold no observations. The vector types are spelled
    // out because every pair in the list must deduce to the same type.
    for (const auto& [s, p] : {std::pair{std::vector<Series>{}, products},
                               std::pair{series, std::vector<UsageProductTotal>{}},
                               std::pair{std::vector<Series>{{}, {}}, products}}) {
        const auto [trends, totals] = build(cycle, day(2), s, p, {usageTotal("USD", "1.00")}, true);
        EXPECT_TRUE(trends.empty());
        EXPECT_TRUE(totals.empty());
    }
}

TEST(UsageTrendBuilderTest, MixedSeriesFileTheSameWayInAnyOrder) {
    // A series whose observations name two products files under one of them, whatever the
    // order of its observations.
    const Series mixed = {obs(0, 1, "1.00", "Workers"), obs(1, 2, "2.00", "R2")};
    // R2 comes first here although the series is expected to go to Workers, so the order of the
    // products cannot be what decides.
    const std::vector<UsageProductTotal> products = {product("R2", "USD", "2.00"),
                                                     product("Workers", "USD", "1.00")};
    const auto forward = build(cycle, day(3), {mixed}, products, {}, true);
    const auto backward = build(cycle, day(3), {{mixed[1], mixed[0]}}, products, {}, true);
    EXPECT_EQ(describe(forward.first), describe(backward.first));
    // The R2 observation is a stray inside a Workers series: it gives no point on day 2 and makes
    // the trend incomplete.
    EXPECT_EQ(describe(forward.first),
              (std::vector<std::string>{"USD/Workers/cumulative incomplete: 1=1.00|"}));
    // R2 is left with no series, and a cumulative product without a trend withholds the total of
    // its currency.
    EXPECT_TRUE(forward.second.empty());
}

// A messy account: products in three currencies, several dimensions each, with gaps,
// overlaps, repeated ends, missing cumulative costs, strays of other products, periods
// outside the cycle and some product costs that match their last cumulative value.
struct Account {
    std::vector<Series> series;
    std::vector<UsageProductTotal> products;
    std::vector<CurrencyTotals> totals;
};

// Takes the generator by reference, so successive calls continue one random sequence and give
// different accounts.
Account messyAccount(std::mt19937& random) {
    const std::vector<std::string> currencies = {"USD", "EUR", "GBP"};
    const std::vector<std::string> services = {"Workers", "R2", "KV", "D1", "Queues"};
    auto chance = [&](int percent) {
        return std::uniform_int_distribution<int>(0, 99)(random) < percent;
    };
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    Account account;
    for (const std::string& currency : currencies) {
        for (const std::string& service : services) {
            const int dimensions = 1 + pick(3);
            for (int d = 0; d < dimensions; ++d) {
                Series s;
                // A series starting on day 1 misses the cycle start and so cannot be complete.
                double from = chance(5) ? 1 : 0;
                long cents = 0;
                // Two to nine steps. Double steps, gaps or a late start can push the last ends
                // past day 9.5, the time the tests build at, so some periods are left out for
                // being too late.
                const int length = 2 + pick(8);
                for (int i = 0; i < length; ++i) {
                    double to = from + 1;
                    if (chance(3)) {
                        to = from + 2;  // another dimension misses this end
                    }
                    cents += pick(300);
                    // Adding 10 to a remainder below 90 always gives two decimals: 250 cents
                    // become "2.80". The text is varied rather than exact and may even fall, as 89
                    // gives "0.99" and 90 gives "0.10".
                    std::optional<std::string> cumulative =
                        std::to_string(cents / 100) + "." + std::to_string(10 + cents % 90);
                    if (chance(3)) {
                        cumulative.reset();
                    }
                    s.push_back(obs(from, to, cumulative, service, currency));
                    // Shares its end with the observation just added, which makes that end
                    // ambiguous.
                    if (chance(2)) {
                        s.push_back(obs(from + 0.5, to, "0.01", service, currency));
                    }
                    // An observation of a service that has no product total, covering the same
                    // period as a real one.
                    if (chance(2)) {
                        s.push_back(obs(from, to, "0.02", "Stray", currency));
                    }
                    // Now and then a day is skipped, which leaves a gap and starts a new segment.
                    from = chance(3) ? to + 1 : to;
                }
                account.series.push_back(std::move(s));
            }
            // Each unusual source has a chance of 1 in 25. It is kept low because one such product
            // withholds its currency's total: with five products, all are cumulative in about 66%
            // of cases (0.92 to the fifth power).
            const int sourceRoll = pick(25);
            const std::string source =
                sourceRoll == 0 ? "period-sum" : (sourceRoll == 1 ? "mixed" : "cumulative");
            account.products.push_back(
                product(service, currency, std::nullopt, !chance(10), source));
        }
        account.totals.push_back(usageTotal(currency, std::nullopt));
    }
    // Make every product's cost, and every currency's usage cost, what a clean run gives,
    // so the completeness checks see both matches and mismatches.
    const auto [trends, totalTrends] =
        build(cycle, day(9.5), account.series, account.products, account.totals, true);
    for (UsageProductTotal& p : account.products) {
        for (const UsageTrend& t : trends) {
            // A fifth of the matching products keep no cost and so stay incomplete. The chance is
            // drawn only after a match, so which trends build returns also affects the random
            // sequence that follows.
            if (t.currency == p.currency && t.serviceName == p.serviceName && !chance(20)) {
                p.cost = t.points.back().cost;
            }
        }
    }
    for (CurrencyTotals& entry : account.totals) {
        for (const UsageTrend& t : totalTrends) {
            if (t.currency == entry.currency && !chance(20)) {
                entry.usageCost = t.points.back().cost;
            }
        }
    }
    return account;
}

TEST(UsageTrendBuilderTest, ResultDoesNotDependOnTheOrderOfSeriesOrObservations) {
    // A fixed seed makes runs repeatable with one standard library. Distributions and shuffle are
    // not specified exactly, so another library may produce other accounts.
    std::mt19937 random(20240501);
    std::size_t completeTrends = 0;
    std::size_t totalTrends = 0;
    for (int accountIndex = 0; accountIndex < 20; ++accountIndex) {
        SCOPED_TRACE("account " + std::to_string(accountIndex));
        Account account = messyAccount(random);
        // The result for the unshuffled account is the yardstick for all its permutations.
        const auto expected =
            build(cycle, day(9.5), account.series, account.products, account.totals, true);
        const auto expectedProducts = describe(expected.first);
        const auto expectedTotals = describe(expected.second);
        for (const UsageTrend& t : expected.first) {
            completeTrends += t.isComplete;
        }
        totalTrends += expected.second.size();
        for (int permutation = 0; permutation < 50; ++permutation) {
            // Shuffles in place, so each round starts from the order the last one left. Both
            // levels are mixed: the series in the list and the observations in each series.
            // Products and totals keep their order.
            std::shuffle(account.series.begin(), account.series.end(), random);
            for (Series& s : account.series) {
                std::shuffle(s.begin(), s.end(), random);
            }
            const auto shuffled =
                build(cycle, day(9.5), account.series, account.products, account.totals, true);
            ASSERT_EQ(describe(shuffled.first), expectedProducts) << "permutation " << permutation;
            ASSERT_EQ(describe(shuffled.second), expectedTotals) << "permutation " << permutation;
        }
    }
    // The accounts must exercise both outcomes, or the comparison proves little.
    EXPECT_GT(completeTrends, 20u) << completeTrends;
    EXPECT_GT(totalTrends, 10u) << totalTrends;
}

// A plain transcription of the product-trend rules for one key, comparing every pair of
// observations for ambiguity; the builder's sweep must agree with it.
std::optional<UsageTrend> referenceProductTrend(const std::vector<Series>& series,
                                                const UsageProductTotal& total, Instant now,
                                                bool usageComplete) {
    // Starts from the given flags and can only be cleared from here on: a single flaw in any
    // series is final.
    bool flag = total.isComplete && usageComplete;
    const Instant limit = now < cycle.end ? now : cycle.end;
    // For each series, the usable cumulative costs by the second their period ends; starts holds
    // the matching period starts under the same keys.
    std::vector<std::map<double, Decimal>> values;
    std::vector<std::map<double, double>> starts;
    for (const Series& unordered : series) {
        Series s = unordered;
        // The walk below compares each start with the end before it, which makes sense only in
        // order of ends.
        std::stable_sort(s.begin(), s.end(),
                         [](const auto& a, const auto& b) { return a.period.end < b.period.end; });
        std::set<double> ambiguous;
        for (std::size_t i = 0; i < s.size(); ++i) {
            for (std::size_t j = i + 1; j < s.size(); ++j) {
                const Cycle& a = s[i].period;
                const Cycle& b = s[j].period;
                // Strict comparisons let periods touch: 1 to 2 and 2 to 3 do not overlap. An empty
                // period from 2 to 2 inside 1 to 3 does, since 1 < 2 and 2 < 3, and both ends
                // become ambiguous. All observations are compared, including those rejected
                // further down, so a stray can spoil a valid neighbour.
                if (a.end == b.end || (a.start < b.end && b.start < a.end)) {
                    ambiguous.insert(a.end.seconds);
                    ambiguous.insert(b.end.seconds);
                }
            }
        }
        flag = flag && ambiguous.empty();
        // Beginning at the cycle start makes a first period that starts later count as unlinked.
        Instant previousEnd = cycle.start;
        values.emplace_back();
        starts.emplace_back();
        for (const UsageTrendObservation& o : s) {
            // The comparisons are negated on purpose: any comparison with NaN is false, so an
            // unreadable start is rejected here, while a plain "start < cycle.start" would let it
            // through.
            if (o.currency != total.currency || o.serviceName != total.serviceName ||
                !(o.period.start >= cycle.start) || !(o.period.end <= limit) ||
                !(o.period.end > o.period.start)) {
                flag = false;
                continue;
            }
            // Has to be read before previousEnd moves on, or the period would be compared with its
            // own end.
            const bool linked = o.period.start == previousEnd;
            previousEnd = o.period.end;
            if (ambiguous.count(o.period.end.seconds) || !o.cumulative) {
                flag = false;
                continue;
            }
            flag = flag && linked;
            // Nothing is overwritten here, because two observations with the same end are both
            // ambiguous and were skipped above.
            values.back()[o.period.end.seconds] = *o.cumulative;
            starts.back()[o.period.end.seconds] = o.period.start.seconds;
        }
    }
    std::vector<double> common;
    // Needs at least one series. Looking through the first is enough, since a common end must be
    // in it too, and the map yields ends in ascending order. A series with nothing usable has an
    // empty map, which leaves no common end.
    for (const auto& [end, value] : values[0]) {
        if (std::all_of(values.begin(), values.end(),
                        [&](const auto& v) { return v.count(end); })) {
            common.push_back(end);
        }
    }
    if (common.empty()) {
        return std::nullopt;
    }
    for (const auto& v : values) {
        // A larger map means the series has a usable end that the others lack: ends 1, 2 and 3
        // against only 3 give sizes 3 and 1 for one common end.
        flag = flag && v.size() == common.size();
    }
    UsageTrend trend{total.currency, total.serviceName, {}, false, "cumulative"};
    for (std::size_t i = 0; i < common.size(); ++i) {
        Decimal cost;
        bool startsSegment = i == 0;
        for (std::size_t k = 0; k < values.size(); ++k) {
            cost += values[k].at(common[i]);
            // At the first point startsSegment is already true, so the short circuit keeps
            // common[i - 1] from being read at index -1. Later, one series is enough to break the
            // link: with common ends 1 and 3, a period starting on day 2 starts a segment.
            startsSegment = startsSegment || starts[k].at(common[i]) != common[i - 1];
        }
        trend.points.push_back({Instant{common[i]}, cost, startsSegment});
    }
    // A missing cost counts as a mismatch.
    trend.isComplete = flag && total.cost && *total.cost == trend.points.back().cost;
    return trend;
}

TEST(UsageTrendBuilderTest, AmbiguityAgreesWithComparingEveryPair) {
    // Small whole-day grids make equal ends, touching, nested, empty and inverted periods
    // common, which is where a sweep could go wrong.
    std::mt19937 random(7);
    // Both bounds are included.
    auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    int withTrend = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<Series> series(static_cast<std::size_t>(pick(1, 2)));
        for (Series& s : series) {
            const int length = pick(1, 7);
            for (int i = 0; i < length; ++i) {
                const int from = pick(-1, 6);
                // In 8 of 11 draws the period lasts one or two days; otherwise the end is drawn
                // freely, which yields empty and inverted periods.
                const int to = pick(0, 10) < 8 ? from + pick(1, 2) : pick(-1, 6);
                std::optional<std::string> cumulative = std::to_string(pick(0, 9)) + ".00";
                if (pick(0, 9) == 0) {
                    cumulative.reset();
                }
                s.push_back(obs(from, to, cumulative));
            }
        }
        // Two series can add up to at most 9 + 9 = 18, so the cost is drawn from the range in
        // which a match is possible.
        const UsageProductTotal total =
            product("Workers", "USD", std::to_string(pick(0, 18)) + ".00", pick(0, 9) != 0);
        // Whole days again, so that some periods end exactly at now.
        const Instant now = day(pick(3, 8));
        const auto expected = referenceProductTrend(series, total, now, true);
        const auto [trends, totals] = build(cycle, now, series, {total}, {}, true);
        ASSERT_EQ(trends.size(), expected ? 1u : 0u) << "round " << round;
        if (expected) {
            ++withTrend;
            ASSERT_EQ(describe(trends), describe({*expected})) << "round " << round;
        }
    }
    // Guards against a generator change that leaves most rounds without a trend, where both sides
    // would agree on nothing.
    EXPECT_GT(withTrend, 500);
}

// Series with few shared ends and with hundreds of distinct ends, some in one series only,
// are ordered alike.
TEST(UsageTrendBuilderTest, ManyDistinctEndsAgreeWithTheReference) {
    for (const int steps : {40, 700}) {
        SCOPED_TRACE(steps);
        std::vector<Series> series(3);
        for (std::size_t k = 0; k < series.size(); ++k) {
            double from = 0;
            for (int i = 1; i <= steps; ++i) {
                // Every seventh end is missing from the second series.
                if (k == 1 && i % 7 == 0 && i != steps) {
                    // from is not moved, so the next period covers two steps and the second series
                    // itself stays linked: without end 7 it runs from 6 to 8. The other two have a
                    // period from 7 to 8, which does not begin at the last common end, 6, so end 8
                    // starts a segment. The final step is kept so that all series share their last
                    // end.
                    continue;
                }
                // Computed from i instead of added up, so the same step gives exactly the same
                // double in every series; common ends are matched by exact equality.
                const double to = 3.0 * i / steps;
                // At a shared end the three series add up to i + 2i + 3i = 6i.
                series[k].push_back(obs(from, to, std::to_string(i * (k + 1)) + ".00"));
                from = to;
            }
        }
        const UsageProductTotal total = product("Workers", "USD", "1.00");
        const Instant now = day(4);
        const auto expected = referenceProductTrend(series, total, now, true);
        ASSERT_TRUE(expected);
        const auto [trends, totals] = build(cycle, now, series, {total}, {}, true);
        ASSERT_EQ(trends.size(), 1u);
        EXPECT_EQ(describe(trends), describe({*expected}));
        // Of 40 steps 5 are missing, leaving 35 points; of 700 steps 99 are missing, leaving 601.
        // Both are well above half.
        EXPECT_GT(trends[0].points.size(), static_cast<std::size_t>(steps / 2));
    }
}

TEST(UsageTrendBuilderTest, KeyEqualityAndHashFollowCanonicalEquivalence) {
    using UsageTrendBuilder::Key;
    const Key composed{"Caf\u00e9", "USD"};
    const Key decomposed{"Cafe\u0301", "USD"};
    EXPECT_EQ(composed, decomposed);
    // Equal keys must hash alike, or a hash lookup with one spelling would miss an entry stored
    // under the other.
    EXPECT_EQ(std::hash<Key>{}(composed), std::hash<Key>{}(decomposed));
    // The inner parentheses keep the preprocessor from splitting the macro argument at the comma
    // between the braces.
    EXPECT_FALSE(composed == (Key{"Caf\u00e9", "EUR"}));
    EXPECT_FALSE(composed == (Key{"Cafe", "USD"}));
}

// Trends of a million-row answer take a while to build: a stop ends the build with
// CancellationError, never with trends.
TEST(UsageTrendBuilderTest, StopRequestEndsTheBuild) {
    Series series;
    for (int i = 0; i < 30; ++i) {
        series.push_back(obs(i, i + 1, std::to_string(i + 1) + ".00"));
    }
    const std::vector<UsageProductTotal> products = {product("Workers", "USD", "30.00")};
    const std::vector<CurrencyTotals> totals = {usageTotal("USD", "30.00")};
    std::stop_source source;
    // The first build gets a token that has not been stopped, which shows that these inputs do
    // give trends and that passing a token alone changes nothing.
    const auto [trends, totalTrends] =
        build(cycle, day(31), {series}, products, totals, true, source.get_token());
    EXPECT_EQ(trends.size(), 1u);
    EXPECT_EQ(totalTrends.size(), 1u);

    // A stop cannot be withdrawn, so it has to come after the successful build. It is requested
    // before the second call begins, which makes the outcome independent of timing.
    source.request_stop();
    EXPECT_THROW(build(cycle, day(31), {series}, products, totals, true, source.get_token()),
                 CancellationError);
}

}  // namespace
}  // namespace spendlark
