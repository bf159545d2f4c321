// Usage rows of a large account turned into charges: hundreds of zones, a dozen billed
// services each, one row per day of a 30-day cycle.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/catalog/ProductCatalog.h"
#include "core/fetch/Cycles.h"
#include "core/fetch/UsageCharges.h"

namespace spendlark {
namespace {

// The two units are kept apart because they can differ for one service: CPU time is priced by
// "Count" but consumed in "CPU milliseconds".
struct Service {
    const char* name;
    const char* family;
    const char* pricingUnit;
    const char* consumedUnit;
};

// makeRows steps through this table with a modulo, so its length sets how many dimensions a zone
// has: twelve services of 30 days make 360 rows a zone.
constexpr std::array<Service, 12> kServices = {{
    {"Workers Standard Requests", "Workers", "Count", "Requests"},
    {"Workers Standard CPU Time", "Workers", "Count", "CPU milliseconds"},
    {"Workers KV Storage", "Workers", "GB-Month", "GB-months"},
    {"Workers KV Read Requests", "Workers", "Count", "Requests"},
    {"R2 Data Storage", "R2", "GB-Month", "GB-months"},
    {"R2 Class A Operations", "R2", "Count", "Requests"},
    {"R2 Class B Operations", "R2", "Count", "Requests"},
    {"D1 Rows Read", "D1", "Count", "Rows"},
    {"Durable Objects Requests", "Workers", "Count", "Requests"},
    {"Images Transformed", "Images", "Count", "Transformations"},
    {"Load Balancing DNS Queries", "Load Balancing", "Count", "Queries"},
    {"Argo Smart Routing", "Argo", "GB", "GB"},
}};

// Days count from 1 November and roll into December after 30, so day 31 gives 2026-12-01. That
// holds for days 1 to 60, and makeRows needs it for the end of the cycle's last day.
std::string timestamp(int day) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "2026-%02d-%02dT00:00:00Z", day > 30 ? 12 : 11,
                  day > 30 ? day - 30 : day);
    return buffer;
}

// Four words of eight digits make an id of 32. The same seed gives the same id in every run, and
// different seeds give different ids, since the XOR alone maps no two seeds to one word.
std::string hex32(unsigned seed) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%08x%08x%08x%08x", seed * 2654435761u, seed ^ 0x5bd1e995u,
                  seed * 40503u + 7u, ~seed);
    return buffer;
}

// Rows in the order the API answers: dimension by dimension, day by day.
std::vector<Usage> makeRows(std::size_t count) {
    std::vector<Usage> rows;
    rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Row 395, for example, is day 6 (395 % 30 + 1) of dimension 13, which is the second
        // service (13 % 12 = 1) of zone 1 (13 / 12).
        const int day = static_cast<int>(i % 30) + 1;
        const std::size_t dimension = i / 30;
        const Service& service = kServices[dimension % kServices.size()];
        const auto zone = static_cast<unsigned>(dimension / kServices.size());
        Usage u;
        u.BillingCurrency = "USD";
        u.ContractedCost = Decimal::fromString("0.0123");
        // Every day costs the same, so the running total is the day times that cost: 0.0369 on day
        // 3.
        u.CumulatedContractedCost = Decimal::fromString("0.0123") * Decimal(day);
        u.ChargePeriodStart = timestamp(day);
        u.ChargePeriodEnd = timestamp(day + 1);
        u.ServiceName = service.name;
        // The offset keeps subscription ids apart from zone ids while there are at most 1,000
        // zones; 200,000 rows make 556.
        u.SubscriptionId = hex32(zone + 1000);
        u.ZoneId = hex32(zone);
        u.BillingPeriodStart = "2026-11-01T00:00:00Z";
        u.PricingUnit = service.pricingUnit;
        u.ConsumedUnit = service.consumedUnit;
        u.ChargeDescription = std::string(service.name) + " daily usage";
        u.ServiceFamilyName = service.family;
        rows.push_back(std::move(u));
    }
    return rows;
}

void BM_UsageCharges(benchmark::State& state) {
    const auto rows = makeRows(static_cast<std::size_t>(state.range(0)));
    const auto catalog = ProductCatalog::fromContentsOf(
        std::filesystem::path(SPENDLARK_RESOURCES_DIR) / "catalog.json");
    const Instant cycleStart = *parseISO8601("2026-11-01T00:00:00Z");
    for (auto _ : state) {
        // Issues, identities and charges start empty in each iteration, so none works on what the
        // last one left; reserving their room is part of the measured time.
        std::vector<std::string> issues;
        UsageIdentities identities;
        identities.reserve(rows.size());
        std::vector<UsageCharge> charges;
        charges.reserve(rows.size());
        for (std::size_t index = 0; index < rows.size(); ++index) {
            if (auto made =
                    usageCharge(index, rows[index], &catalog, issues, cycleStart, identities)) {
                charges.push_back(std::move(made->charge));
            }
        }
        // A row that yields no charge, or one that raises an issue, would mean the time is not
        // that of the full conversion, so the run is reported as an error.
        if (charges.size() != rows.size() || !issues.empty()) {
            state.SkipWithError("rows were lost");
        }
        benchmark::DoNotOptimize(charges);
    }
    state.SetItemsProcessed(state.range(0) * state.iterations());
    // The row count is the N against which the linear fit is made across the sizes registered
    // below.
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_UsageCharges)
    ->Arg(50'000)
    ->Arg(100'000)
    ->Arg(200'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_GroupByUsageDimension(benchmark::State& state) {
    const auto rows = makeRows(static_cast<std::size_t>(state.range(0)));
    std::vector<DimensionPair> pairs;
    pairs.reserve(rows.size());
    for (const Usage& u : rows) {
        // The charges are all alike, so the pairs differ only in their dimension. makeRows puts a
        // dimension's 30 days side by side, so 50,000 rows span 1,667 dimensions, the last one cut
        // short.
        pairs.emplace_back(UsageDimension(u), UsageCharge{"id", "USD", std::nullopt, Cycle{}, ""});
    }
    for (auto _ : state) {
        auto groups = groupByUsageDimension(pairs);
        benchmark::DoNotOptimize(groups);
    }
    state.SetItemsProcessed(state.range(0) * state.iterations());
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_GroupByUsageDimension)
    ->Arg(50'000)
    ->Arg(200'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace spendlark
