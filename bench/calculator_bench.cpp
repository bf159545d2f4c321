#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/calc/BillingCalculator.h"

namespace {

using namespace spendlark;

constexpr double secondsPerDay = 86400;
const Cycle cycle{Instant{736214400}, Instant{736214400 + 30 * secondsPerDay}};

// `count` subscription lines and as many daily usage charges, spread over `currencies`
// currency codes.
void calculate(benchmark::State& state, int currencies) {
    const auto count = static_cast<int>(state.range(0));
    std::vector<FixedSubscription> lines;
    std::vector<UsageCharge> charges;
    for (int i = 0; i < count; ++i) {
        // Appended rather than "C" + text, which trips a false -Wrestrict in GCC 12.
        std::string currency = "C";
        currency += std::to_string(i % currencies);
        const Instant start = cycle.start + (i % 30) * secondsPerDay;
        lines.push_back({"line-" + std::to_string(i), currency, Decimal(5),
                         Cycle{start - 15 * secondsPerDay, start + 15 * secondsPerDay}, "Plan"});
        charges.push_back({"charge-" + std::to_string(i), currency, Decimal(1),
                           Cycle{start, start + secondsPerDay}, "Workers"});
    }
    const Instant now = cycle.start + 10.5 * secondsPerDay;
    for (auto _ : state) {
        benchmark::DoNotOptimize(BillingCalculator::calculate(cycle, lines, charges, now, true));
    }
    state.SetItemsProcessed(state.iterations() * count * 2);
    state.SetComplexityN(count);
}

void BM_OneCurrency(benchmark::State& state) {
    calculate(state, 1);
}

// Every item in its own currency: the work must still grow linearly.
void BM_CurrencyPerItem(benchmark::State& state) {
    calculate(state, static_cast<int>(state.range(0)));
}

BENCHMARK(BM_OneCurrency)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();
BENCHMARK(BM_CurrencyPerItem)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

}  // namespace
