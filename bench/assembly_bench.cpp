// A large account's usage rows assembled into a snapshot: zones times billed services give
// the dimensions, each with 80 eight-hour charge periods and cumulative costs, as the API
// reports them. 200,000 rows make 2,500 dimensions.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/Subscriptions.h"
#include "bench/UsageRows.h"
#include "core/catalog/ProductCatalog.h"
#include "core/fetch/SnapshotAssembly.h"
#include "core/model/Calendar.h"

namespace spendlark {
namespace {

using namespace bench;

// Assembles the rows in every iteration; N is the number of rows.
void assembleEach(benchmark::State& state, const std::vector<Usage>& rows) {
    const std::optional<ProductCatalog> catalog =
        ProductCatalog::fromContentsOf(SPENDLARK_RESOURCES_DIR "/catalog.json");
    const AccountProfile account{"acc-bench", "Bench"};
    for (auto _ : state) {
        auto snapshot =
            assembleSnapshot(account, {kCycle}, kCycle, kNow, {}, rows, {}, {}, catalog);
        benchmark::DoNotOptimize(snapshot);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}

void BM_AssembleSnapshot(benchmark::State& state) {
    const auto rows = usageRecords(static_cast<std::size_t>(state.range(0)));
    assembleEach(state, rows);
    state.counters["dimensions"] = static_cast<double>(rows.size() / kPeriodsPerDimension);
    state.counters["peak_rss_MB"] = statusBytes("VmHWM:") / (1024.0 * 1024.0);
}
BENCHMARK(BM_AssembleSnapshot)
    ->RangeMultiplier(2)
    ->Range(25'000, 200'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The same rows period by period across the dimensions: no row shares its dimension with the
// one before, the worst order for what charge-building makes once per run of a dimension.
void BM_AssembleSnapshotInterleaved(benchmark::State& state) {
    const auto grouped = usageRecords(static_cast<std::size_t>(state.range(0)));
    std::vector<Usage> rows;
    rows.reserve(grouped.size());
    for (std::size_t period = 0; period < kPeriodsPerDimension; ++period) {
        for (std::size_t i = period; i < grouped.size(); i += kPeriodsPerDimension) {
            rows.push_back(grouped[i]);
        }
    }
    assembleEach(state, rows);
}
BENCHMARK(BM_AssembleSnapshotInterleaved)
    ->Arg(50'000)
    ->Arg(200'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Subscriptions of the account, each with its anchor in the billable-usage information as
// real accounts have them; N is the number of subscriptions.
void BM_AssembleSubscriptionsWithTheirAnchors(benchmark::State& state) {
    const auto [entries, anchors] =
        accountSubscriptions(static_cast<std::size_t>(state.range(0)), true);
    const AccountProfile account{"acc-bench", "Bench"};
    for (auto _ : state) {
        auto snapshot =
            assembleSnapshot(account, {kCycle}, kCycle, kNow, entries, {}, {}, anchors, std::nullopt);
        benchmark::DoNotOptimize(snapshot);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AssembleSubscriptionsWithTheirAnchors)
    ->RangeMultiplier(4)
    ->Range(10'000, 160'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace spendlark
