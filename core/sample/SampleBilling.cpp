/*
 * Builds a billing snapshot from two fixed daily product costs and one fixed subscription price,
 * with the given instant as the only input that varies. The instant selects the calendar month and
 * the number of days complete in it, and that count drives the rest: the charges, the cumulative
 * trend points, the totals and whether a forecast exists. Amounts are worked out in Decimal from
 * the same daily figures, so the per-day charges, product totals and currency totals agree
 * exactly.
 */
#include "core/sample/SampleBilling.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/Calendar.h"
#include "core/model/Decimal.h"

namespace spendlark::SampleBilling {

namespace {

constexpr double kSecondsPerDay = 86400;
const std::string kAccountID = "local-sample-account";
const std::string kCurrency = "USD";
const std::string kSource = "cumulative";

// The daily cost stays as text until Decimal parses it, so 0.08 never passes through a binary
// double.
struct Product {
    std::string_view name;
    std::string_view dailyCost;
};
constexpr std::array<Product, 2> kProducts{{
    {"Workers Standard Requests", "0.08"},
    {"R2 Data Storage", "0.03"},
}};

Decimal dailyTotal() {
    Decimal sum;
    for (const Product& product : kProducts) {
        sum += Decimal::fromString(product.dailyCost);
    }
    return sum;
}

// Days of the month that have fully passed at `now`; 0 for anything before or unordered.
int completeDays(Instant monthStart, Instant now, int daysInMonth) {
    // Truncation drops the day in progress: 3.5 days after the month's start gives 3.
    const double days = std::trunc((now - monthStart) / kSecondsPerDay);
    // Written as a negated comparison so that NaN, for which every ordering test is false, also
    // returns 0 and never reaches the cast to int.
    if (!(days > 0)) {
        return 0;
    }
    // The cap is applied while the value is still a double, because converting one too large for
    // int is undefined.
    return static_cast<int>(std::min(days, static_cast<double>(daysInMonth)));
}

}  // namespace

AccountProfile account() {
    return AccountProfile{kAccountID, "Example account", AccountSource::sample};
}

BillingSnapshot snapshot(Instant now) {
    const calendar::Date today = calendar::dateOf(now);
    const calendar::Date firstOfMonth{today.year, today.month, 1};
    const Cycle cycle{calendar::instantOf(firstOfMonth),
                      calendar::instantOf(calendar::addingMonths(firstOfMonth, 1))};
    const int daysInMonth = calendar::daysInMonth(today.year, today.month);
    const int days = completeDays(cycle.start, now, daysInMonth);
    // Day k runs from dayEnd(k - 1) to dayEnd(k), so dayEnd(0) is the start of the cycle.
    auto dayEnd = [&cycle](int k) { return cycle.start + k * kSecondsPerDay; };

    std::vector<UsageCharge> usage;
    usage.reserve(kProducts.size() * static_cast<std::size_t>(days));
    std::vector<UsageProductTotal> productTotals;
    std::vector<UsageTrend> productTrends;
    for (const Product& product : kProducts) {
        const std::string name(product.name);
        const Decimal daily = Decimal::fromString(product.dailyCost);
        std::vector<UsageTrendPoint> points;
        points.reserve(static_cast<std::size_t>(days));
        for (int k = 1; k <= days; ++k) {
            // Name and day number together keep each id distinct within a snapshot, and the same
            // across calls in the same month.
            usage.push_back(UsageCharge{"sample-" + name + "-" + std::to_string(k), kCurrency,
                                        daily, Cycle{dayEnd(k - 1), dayEnd(k)}, name});
            // Charges hold one day's cost, but points are cumulative: at 0.08 a day, the third
            // point is 0.24.
            points.push_back(UsageTrendPoint{dayEnd(k), daily * Decimal(k), k == 1});
        }
        // Added even with no complete day, when the amount is zero; the trend below is left out
        // instead.
        productTotals.push_back(UsageProductTotal{name, kCurrency, daily * Decimal(days), kSource,
                                                  true, std::vector<std::string>{name}});
        if (days > 0) {
            productTrends.push_back(UsageTrend{kCurrency, name, std::move(points), true, kSource});
        }
    }

    const Decimal perDay = dailyTotal();
    std::vector<UsageTrend> totalTrends;
    if (days > 0) {
        std::vector<UsageTrendPoint> points;
        points.reserve(static_cast<std::size_t>(days));
        for (int k = 1; k <= days; ++k) {
            points.push_back(UsageTrendPoint{dayEnd(k), perDay * Decimal(k), k == 1});
        }
        totalTrends.push_back(UsageTrend{kCurrency, "", std::move(points), true, kSource});
    }

    const Decimal subscriptionPrice(5);
    // The forecast is the whole month at the daily rate, exact; a straight-line projection
    // of the days so far through a binary ratio would add stray digits.
    std::optional<Decimal> forecast;
    if (days > 0) {
        // In a 30-day month this is 5 + 0.11 * 30 = 8.30, whichever day it is asked for.
        forecast = subscriptionPrice + perDay * Decimal(daysInMonth);
    }
    CurrencyTotals totals{kCurrency, subscriptionPrice, perDay * Decimal(days), forecast, true};

    std::optional<Instant> sourceAsOf;
    std::optional<std::string> forecastNote;
    if (days > 0) {
        // The figures reach only to the end of the last complete day, not to now.
        sourceAsOf = dayEnd(days);
    } else {
        forecastNote = "No complete sample day yet.";
    }

    std::vector<FixedSubscription> subscriptions{FixedSubscription{
        "sample-workers-plan", kCurrency, subscriptionPrice, cycle, "Example subscription"}};

    return BillingSnapshot(kAccountID, {cycle}, {std::move(totals)}, now, /*isComplete=*/true,
                           std::move(subscriptions), std::move(usage), /*issues=*/{}, sourceAsOf,
                           /*forecastIsEstimate=*/true, cycle, std::move(forecastNote),
                           /*fixedCostIsEstimate=*/false, /*fixedEstimateNote=*/std::nullopt,
                           /*usageDiagnostics=*/std::nullopt, std::move(productTotals),
                           std::move(productTrends), std::move(totalTrends));
}

}  // namespace spendlark::SampleBilling
