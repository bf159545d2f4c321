/*
 * Times UsageTrendBuilder::build on made-up usage of two shapes: many short series, and one very
 * long one. The input is made before the timing loop, so the loop measures the build and the
 * release of its result. Fixed seeds make the shuffled input repeat from run to run with the same
 * standard library. Both benchmarks report observations per second, so that runs of different
 * sizes can be compared.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/fetch/UsageTrendBuilder.h"

namespace {

using namespace spendlark;

constexpr double secondsPerDay = 86400;
const Cycle cycle{Instant{736214400}, Instant{736214400 + 31 * secondsPerDay}};

struct Account {
    std::vector<std::vector<UsageTrendObservation>> series;
    std::vector<UsageProductTotal> products;
    std::vector<CurrencyTotals> totals;
};

// `dimensions` usage dimensions spread over 3 currencies and 100 products each, every one
// observed daily for `days` days and handed over in shuffled order.
Account account(int dimensions, int days) {
    const std::vector<std::string> currencies = {"USD", "EUR", "GBP"};
    constexpr int productsPerCurrency = 100;
    std::mt19937 random(42);
    Account a;
    for (int d = 0; d < dimensions; ++d) {
        // The currency changes with every d and the product with every third, so pairs repeat
        // after 300: d = 0 and d = 300 both give Product 0 in USD. With 1000 dimensions each pair
        // gets three or four series.
        const std::string& currency = currencies[static_cast<std::size_t>(d) % currencies.size()];
        const std::string service = "Product " + std::to_string((d / 3) % productsPerCurrency);
        std::vector<UsageTrendObservation> s;
        long cents = 0;
        for (int day = 0; day < days; ++day) {
            // A running total that grows by 1 to 500 a day, so later periods hold strictly larger
            // values even after the shuffle.
            cents += 1 + static_cast<long>(random() % 500);
            s.push_back(
                {service,
                 currency,
                 {cycle.start + day * secondsPerDay, cycle.start + (day + 1) * secondsPerDay},
                 Decimal(cents)});
        }
        std::shuffle(s.begin(), s.end(), random);
        a.series.push_back(std::move(s));
    }
    std::shuffle(a.series.begin(), a.series.end(), random);
    for (const std::string& currency : currencies) {
        for (int p = 0; p < productsPerCurrency; ++p) {
            a.products.push_back({"Product " + std::to_string(p), currency, Decimal(0),
                                  "cumulative", true, std::vector<std::string>{}});
        }
        a.totals.push_back({currency, Decimal(0), Decimal(0), std::nullopt, true});
    }
    return a;
}

void BM_BuildLargeAccount(benchmark::State& state) {
    const int dimensions = static_cast<int>(state.range(0));
    const int days = 30;
    const Account a = account(dimensions, days);
    // Half a day after the last observed period ends (day 30) and half a day before the cycle does
    // (day 31).
    const Instant now = cycle.start + 30.5 * secondsPerDay;
    for (auto _ : state) {
        auto result = UsageTrendBuilder::build(cycle, now, a.series, a.products, a.totals, true);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * dimensions * days);
    state.counters["series"] = dimensions;
}
BENCHMARK(BM_BuildLargeAccount)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

// One dimension with very many observations: must stay n log n, not quadratic.
void BM_BuildLongSeries(benchmark::State& state) {
    const int length = static_cast<int>(state.range(0));
    std::mt19937 random(7);
    std::vector<UsageTrendObservation> s;
    // Equal periods laid end to end across the 31 days: 1000 observations last 2678.4 seconds
    // each, 100000 last 26.784.
    const double step = 31 * secondsPerDay / length;
    for (int i = 0; i < length; ++i) {
        s.push_back(
            {"Workers", "USD", {cycle.start + i * step, cycle.start + (i + 1) * step}, Decimal(i)});
    }
    std::shuffle(s.begin(), s.end(), random);
    const std::vector<std::vector<UsageTrendObservation>> series = {s};
    const std::vector<UsageProductTotal> products = {
        {"Workers", "USD", Decimal(0), "cumulative", true, std::vector<std::string>{}}};
    for (auto _ : state) {
        auto result = UsageTrendBuilder::build(cycle, cycle.end, series, products, {}, true);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * length);
}
BENCHMARK(BM_BuildLongSeries)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
