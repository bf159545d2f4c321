// A snapshot of many products in two currencies, each with a daily cumulative trend and its
// usage charges: the large account of the application's benchmarks. Names are
// "Product <i> (requests)", or words to `nameLength` characters when given; `chargeDays` days
// of the trend have a usage charge (each charge carries the name).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/model/BillingSnapshot.h"

namespace spendlark::bench {

inline constexpr double secondsPerDay = 86400;

inline BillingSnapshot productSnapshot(const std::string& accountID, int products,
                                       const Cycle& cycle, Instant checkedAt,
                                       std::size_t nameLength = 0, int chargeDays = 20) {
    std::vector<UsageProductTotal> totals;
    std::vector<UsageTrend> trends;
    std::vector<UsageCharge> usage;
    Decimal sums[2] = {Decimal(0), Decimal(0)};
    const char* currencies[2] = {"EUR", "USD"};
    for (int i = 0; i < products; ++i) {
        std::string name = "Product " + std::to_string(i) + " (requests)";
        while (name.size() < nameLength) {
            name += " service";
        }
        if (nameLength > 0) {
            name.resize(nameLength);
        }
        const std::string currency = currencies[i % 2];
        const Decimal cost = Decimal(i % 7) * Decimal::fromString("1.25");
        sums[i % 2] += cost;
        totals.push_back({name, currency, cost, "cumulative", true, std::nullopt});
        UsageTrend trend{currency, name, {}, true, "cumulative"};
        for (int day = 0; day < 20; ++day) {
            trend.points.push_back({cycle.start + day * secondsPerDay,
                                    cost * Decimal(day) * Decimal::fromString("0.05"), day == 0});
            if (day >= chargeDays) {
                continue;
            }
            usage.push_back(
                {name + "-" + std::to_string(day), currency, cost * Decimal::fromString("0.05"),
                 Cycle{cycle.start + day * secondsPerDay, cycle.start + (day + 1) * secondsPerDay},
                 name});
        }
        trends.push_back(std::move(trend));
    }
    std::vector<CurrencyTotals> currencyTotals{
        {"EUR", Decimal(20), sums[0], sums[0] * Decimal(2), true},
        {"USD", Decimal(5), sums[1], sums[1] * Decimal(2), true}};
    return BillingSnapshot(accountID, {cycle}, currencyTotals, checkedAt, true, {}, usage, {},
                           checkedAt, false, cycle, std::nullopt, false, std::nullopt, std::nullopt,
                           totals, trends, std::nullopt);
}

}  // namespace spendlark::bench
