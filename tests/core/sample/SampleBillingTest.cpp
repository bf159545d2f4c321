/*
 * Checks the built-in sample billing snapshot, which is computed from a given instant alone. The
 * instant selects a UTC month and the number of days in it that are over; usage charges, product
 * totals, trends and the forecast all follow from that number. The tests pin one month in full,
 * then vary the date, compare the totals with BillingCalculator, and finish with repeated and
 * extreme instants. Amounts are built from decimal text, so the comparisons are exact.
 */
#include "core/sample/SampleBilling.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/calc/BillingCalculator.h"
#include "core/model/Calendar.h"
#include "core/model/Json.h"

namespace spendlark {
namespace {

using calendar::Date;
using calendar::instantOf;

Decimal dec(const char* text) {
    return Decimal::fromString(text);
}

TEST(SampleBilling, AccountIsTheLocalSample) {
    EXPECT_EQ(SampleBilling::account(),
              (AccountProfile{"local-sample-account", "Example account", AccountSource::sample}));
}

TEST(SampleBilling, MidJanuarySnapshot) {
    // Noon on the 15th leaves 14 complete days; the 15th itself is still running and adds nothing.
    const Instant now = instantOf({2025, 1, 15}, 12);
    const BillingSnapshot s = SampleBilling::snapshot(now);
    // A cycle ends at the first instant of the next month, not at the last instant of its own.
    const Cycle january{instantOf({2025, 1, 1}), instantOf({2025, 2, 1})};

    EXPECT_EQ(s.accountID(), "local-sample-account");
    EXPECT_EQ(s.cycles(), std::vector<Cycle>{january});
    EXPECT_EQ(s.selectedCycle(), january);
    EXPECT_EQ(s.checkedAt(), now);
    // The data reaches to the midnight that ended the 14th, while checkedAt keeps the exact noon
    // instant.
    EXPECT_EQ(s.sourceAsOf(), instantOf({2025, 1, 15}));
    EXPECT_TRUE(s.isComplete());
    EXPECT_FALSE(s.fixedCostIsEstimate());
    EXPECT_FALSE(s.fixedEstimateNote());
    EXPECT_TRUE(s.forecastIsEstimate());
    EXPECT_FALSE(s.forecastNote());
    EXPECT_TRUE(s.issues().empty());
    EXPECT_FALSE(s.usageDiagnostics());

    // Usage is 14 days at 0.08 + 0.03 = 0.11, so 1.54. The forecast is the fixed 5 plus 0.11 for
    // each of the 31 days in January: 5 + 3.41 = 8.41.
    const std::vector<CurrencyTotals> totals{{"USD", dec("5"), dec("1.54"), dec("8.41"), true}};
    EXPECT_EQ(s.totals(), totals);
    const std::vector<FixedSubscription> lines{
        {"sample-workers-plan", "USD", dec("5"), january, "Example subscription"}};
    EXPECT_EQ(s.subscriptions(), lines);

    // Two products with one charge per complete day make 28. Charges are grouped by product, not
    // by day: indexes 0 to 13 hold the first product, 14 to 27 the second, and the number in the
    // id restarts at 1.
    ASSERT_EQ(s.usage().size(), 28u);
    EXPECT_EQ(s.usage().front(),
              (UsageCharge{"sample-Workers Standard Requests-1", "USD", dec("0.08"),
                           Cycle{instantOf({2025, 1, 1}), instantOf({2025, 1, 2})},
                           "Workers Standard Requests"}));
    EXPECT_EQ(s.usage()[13].id, "sample-Workers Standard Requests-14");
    EXPECT_EQ(s.usage()[14].id, "sample-R2 Data Storage-1");
    EXPECT_EQ(s.usage().back(),
              (UsageCharge{"sample-R2 Data Storage-14", "USD", dec("0.03"),
                           Cycle{instantOf({2025, 1, 14}), instantOf({2025, 1, 15})},
                           "R2 Data Storage"}));

    ASSERT_TRUE(s.usageProductTotals());
    const auto& products = *s.usageProductTotals();
    ASSERT_EQ(products.size(), 2u);
    const char* names[] = {"Workers Standard Requests", "R2 Data Storage"};
    // 14 × 0.08 = 1.12 and 14 × 0.03 = 0.42. The last trend point of each product must reach the
    // same figure as its total.
    const char* productCosts[] = {"1.12", "0.42"};
    const char* lastPointCosts[] = {"1.12", "0.42"};
    ASSERT_TRUE(s.usageTrends());
    ASSERT_EQ(s.usageTrends()->size(), 2u);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(products[i].serviceName, names[i]);
        EXPECT_EQ(products[i].currency, "USD");
        EXPECT_EQ(products[i].cost, dec(productCosts[i]));
        EXPECT_EQ(products[i].source, "cumulative");
        EXPECT_TRUE(products[i].isComplete);
        EXPECT_EQ(products[i].rawServiceNames, std::vector<std::string>{names[i]});

        // Trends come in the same order as the product totals, so one index serves both.
        const UsageTrend& trend = (*s.usageTrends())[i];
        EXPECT_EQ(trend.currency, "USD");
        EXPECT_EQ(trend.serviceName, names[i]);
        EXPECT_TRUE(trend.isComplete);
        EXPECT_EQ(trend.source, "cumulative");
        ASSERT_EQ(trend.points.size(), 14u);
        // A point is stamped with the end of its day, so the 14 points run from 2 January to 15
        // January.
        EXPECT_EQ(trend.points.front().at, instantOf({2025, 1, 2}));
        EXPECT_EQ(trend.points.back(),
                  (UsageTrendPoint{instantOf({2025, 1, 15}), dec(lastPointCosts[i]), false}));
    }

    ASSERT_TRUE(s.usageTotalTrends());
    ASSERT_EQ(s.usageTotalTrends()->size(), 1u);
    const UsageTrend& total = s.usageTotalTrends()->front();
    EXPECT_EQ(total.currency, "USD");
    EXPECT_EQ(total.serviceName, "");
    EXPECT_TRUE(total.isComplete);
    EXPECT_EQ(total.source, "cumulative");
    ASSERT_EQ(total.points.size(), 14u);
    // The total's first point is one day of both products, 0.08 + 0.03 = 0.11, and its last equals
    // the usage cost of the month, 1.54.
    EXPECT_EQ(total.points.front(), (UsageTrendPoint{instantOf({2025, 1, 2}), dec("0.11"), true}));
    EXPECT_EQ(total.points.back(), (UsageTrendPoint{instantOf({2025, 1, 15}), dec("1.54"), false}));
}

TEST(SampleBilling, TrendPointsAccumulateDayByDay) {
    // At 08:00 on 6 March five days are complete, hence five points in each series.
    const BillingSnapshot s = SampleBilling::snapshot(instantOf({2025, 3, 6}, 8));
    std::vector<std::vector<UsageTrendPoint>> series;
    for (const UsageTrend& t : *s.usageTrends()) {
        series.push_back(t.points);
    }
    // The total is added last so that the series line up with the daily amounts below.
    series.push_back(s.usageTotalTrends()->front().points);
    const char* daily[] = {"0.08", "0.03", "0.11"};
    for (std::size_t i = 0; i < series.size(); ++i) {
        SCOPED_TRACE(daily[i]);
        ASSERT_EQ(series[i].size(), 5u);
        for (int k = 1; k <= 5; ++k) {
            // Point k carries k days of cost at the midnight ending day k. For k = 3 the first
            // product has 0.24 at 4 March. The flag is set on the first point only.
            EXPECT_EQ(series[i][k - 1], (UsageTrendPoint{instantOf({2025, 3, 1 + k}),
                                                         dec(daily[i]) * Decimal(k), k == 1}));
        }
    }
}

// How the month and its complete days follow the UTC calendar.
TEST(SampleBilling, MonthAndCompleteDays) {
    struct Case {
        std::string name;
        Instant now;
        Date monthStart;
        Date monthEnd;
        int completeDays;
        const char* usageCost;
        const char* forecast;  // nullptr: none
    };
    // The forecast follows the length of the month, not the days elapsed: 5 + 29 × 0.11 = 8.19 in
    // a leap February, 5 + 28 × 0.11 = 8.08 in a common one, and 8.30 for 30 days. In the last row
    // 23:30 plus five hours is 04:30 UTC on 1 February, so the month changes and no day is
    // complete yet.
    const std::vector<Case> cases = {
        {"first instant of a month",
         instantOf({2025, 1, 1}),
         {2025, 1, 1},
         {2025, 2, 1},
         0,
         "0",
         nullptr},
        {"end of the first day",
         instantOf({2025, 1, 1}, 23, 59, 59.999),
         {2025, 1, 1},
         {2025, 2, 1},
         0,
         "0",
         nullptr},
        {"midnight completes the day",
         instantOf({2025, 1, 2}),
         {2025, 1, 1},
         {2025, 2, 1},
         1,
         "0.11",
         "8.41"},
        {"leap February",
         instantOf({2024, 2, 29}, 12),
         {2024, 2, 1},
         {2024, 3, 1},
         28,
         "3.08",
         "8.19"},
        {"common February",
         instantOf({2025, 2, 10}),
         {2025, 2, 1},
         {2025, 3, 1},
         9,
         "0.99",
         "8.08"},
        {"last day of a 30-day month",
         instantOf({2025, 4, 30}, 23, 59, 59),
         {2025, 4, 1},
         {2025, 5, 1},
         29,
         "3.19",
         "8.30"},
        {"last day of December",
         instantOf({2025, 12, 31}, 6),
         {2025, 12, 1},
         {2026, 1, 1},
         30,
         "3.30",
         "8.41"},
        // 2025-01-31 23:30 five hours behind UTC.
        {"evening west of UTC is the next UTC month",
         instantOf({2025, 1, 31}, 23, 30) + 5 * 3600,
         {2025, 2, 1},
         {2025, 3, 1},
         0,
         "0",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BillingSnapshot s = SampleBilling::snapshot(c.now);
        const Cycle cycle{instantOf(c.monthStart), instantOf(c.monthEnd)};
        const int days = c.completeDays;
        EXPECT_EQ(s.selectedCycle(), cycle);
        EXPECT_EQ(s.cycles(), std::vector<Cycle>{cycle});
        EXPECT_EQ(s.subscriptions().at(0).period, cycle);
        EXPECT_EQ(s.usage().size(), static_cast<std::size_t>(2 * days));
        ASSERT_EQ(s.totals().size(), 1u);
        // A null text stands for no forecast, which differs from a forecast of zero.
        const std::optional<Decimal> forecast =
            c.forecast ? std::optional<Decimal>(dec(c.forecast)) : std::nullopt;
        EXPECT_EQ(s.totals()[0],
                  (CurrencyTotals{"USD", dec("5"), dec(c.usageCost), forecast, true}));
        EXPECT_TRUE(s.isComplete());

        ASSERT_TRUE(s.usageProductTotals());
        ASSERT_EQ(s.usageProductTotals()->size(), 2u);
        // Both products stay listed at zero cost when no day is complete, whereas the trend lists
        // below are empty.
        EXPECT_EQ((*s.usageProductTotals())[0].cost, dec("0.08") * Decimal(days));
        EXPECT_EQ((*s.usageProductTotals())[1].cost, dec("0.03") * Decimal(days));
        ASSERT_TRUE(s.usageTrends());
        ASSERT_TRUE(s.usageTotalTrends());
        // With no complete day there is no date the data reaches to and nothing to project from,
        // so a note takes the place of the forecast.
        if (days == 0) {
            EXPECT_FALSE(s.sourceAsOf());
            EXPECT_EQ(s.forecastNote(), "No complete sample day yet.");
            EXPECT_TRUE(s.usageTrends()->empty());
            EXPECT_TRUE(s.usageTotalTrends()->empty());
        } else {
            EXPECT_EQ(s.sourceAsOf(), cycle.start + days * 86400.0);
            EXPECT_FALSE(s.forecastNote());
            EXPECT_EQ(s.usageTrends()->size(), 2u);
            ASSERT_EQ(s.usageTotalTrends()->size(), 1u);
            // The last trend point, the end of the last charge and sourceAsOf must all be the same
            // midnight.
            EXPECT_EQ(s.usageTotalTrends()->front().points.back().at, *s.sourceAsOf());
            EXPECT_EQ(s.usage().back().period.end, *s.sourceAsOf());
        }
    }
}

TEST(SampleBilling, TotalsAgreeWithTheCalculator) {
    // The sample's own figures must be what the calculator makes of its lines and charges.
    for (const Instant now : {instantOf({2025, 1, 1}, 3), instantOf({2025, 1, 15}, 12),
                              instantOf({2024, 2, 29}, 23, 59)}) {
        SCOPED_TRACE(now.seconds);
        const BillingSnapshot s = SampleBilling::snapshot(now);
        const Cycle cycle = *s.selectedCycle();
        // Before the first complete day sourceAsOf is empty, so the start of the cycle stands in
        // for it. The forecast is not among the figures compared below.
        const auto computed = BillingCalculator::calculate(
            cycle, s.subscriptions(), s.usage(), s.sourceAsOf().value_or(cycle.start), true);
        ASSERT_EQ(computed.size(), 1u);
        const CurrencyTotals& shown = s.totals().front();
        EXPECT_EQ(computed[0].currency, shown.currency);
        EXPECT_EQ(computed[0].fixedCost, shown.fixedCost);
        EXPECT_EQ(computed[0].usageCost, shown.usageCost);
        EXPECT_EQ(computed[0].isComplete, shown.isComplete);
    }
}

TEST(SampleBilling, SameInstantSameSnapshot) {
    const Instant now = instantOf({2025, 7, 20}, 9, 15, 30.25);
    // Comparing the encoded JSON covers the encoded fields at once, so anything in them that
    // varied between calls would show.
    EXPECT_EQ(json::encode(SampleBilling::snapshot(now)),
              json::encode(SampleBilling::snapshot(now)));
}

TEST(SampleBilling, InstantsBeyondTheCalendarStillGiveASnapshot) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN and huge values have no usable calendar date. The month chosen for them is left open;
    // what matters is that a snapshot with one currency comes back and that charges stay within
    // two products × 31 days = 62.
    for (const double seconds : {nan, 1e300, -1e300}) {
        SCOPED_TRACE(seconds);
        const BillingSnapshot s = SampleBilling::snapshot(Instant{seconds});
        ASSERT_EQ(s.totals().size(), 1u);
        EXPECT_LE(s.usage().size(), 62u);
    }
}

}  // namespace
}  // namespace spendlark
