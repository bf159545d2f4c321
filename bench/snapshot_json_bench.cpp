// Encoding and decoding of a large cached snapshot, against a plain DOM parse of the same text.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/model/BillingSnapshot.h"
#include "core/model/Json.h"

namespace spendlark {
namespace {

// Costs repeat every 1000 charges and days every 30, while the ids stay distinct. Charge 1031
// costs 31 × 0.000417 = 0.012927 and falls on day 1031 % 30 = 11, so every charge lies within the
// 30-day cycle (2,592,000 s).
BillingSnapshot makeSnapshot(int charges) {
    const Cycle cycle{Instant{815184000}, Instant{817776000}};
    std::vector<UsageCharge> usage;
    usage.reserve(static_cast<std::size_t>(charges));
    std::vector<UsageTrendPoint> points;
    for (int i = 0; i < charges; ++i) {
        const double start = 815184000 + (i % 30) * 86400.0;
        usage.push_back(UsageCharge{"charge-" + std::to_string(i), "USD",
                                    Decimal::fromString("0.000417") * Decimal(i % 1000),
                                    Cycle{Instant{start}, Instant{start + 86400}},
                                    "Workers Standard Requests"});
    }
    // Each point is stamped at the end of its day, so day 30 lands exactly on the cycle's end,
    // 817776000.
    for (int day = 1; day <= 30; ++day) {
        points.push_back({Instant{815184000 + day * 86400.0}, Decimal(day), day == 1});
    }
    std::vector<UsageTrend> trends{{"USD", "Workers", points, true, "cumulative"}};
    // The same trends fill two arguments, so they are passed as copies; moving either one could
    // leave the other empty.
    return BillingSnapshot("5f0c2a9e7b3d4c18a6e2f9b0d1c7e4a3", {cycle},
                           {{"USD", Decimal(5), Decimal::fromString("1.25"), Decimal(9), true}},
                           Instant{816082200}, true, {}, std::move(usage), {}, Instant{816048000},
                           true, cycle, std::nullopt, false, std::nullopt,
                           std::vector<UsageSourceDiagnostic>{}, std::vector<UsageProductTotal>{},
                           trends, trends);
}

void BM_EncodeSnapshot(benchmark::State& state) {
    const auto snapshot = makeSnapshot(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = json::encode(snapshot);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    // The snapshot never changes between iterations, so the size of the last text stands for them
    // all.
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
    state.SetItemsProcessed(state.range(0) * state.iterations());
}
// Range runs both ends and the powers of 8 between them: 1024, 4096, 32768 and 65536 charges.
BENCHMARK(BM_EncodeSnapshot)->RangeMultiplier(8)->Range(1 << 10, 1 << 16);

void BM_DecodeSnapshot(benchmark::State& state) {
    // simdjson reads a little past the end of its input, hence the padded copy. It is made once,
    // outside the timed loop, and size() leaves the padding out.
    const simdjson::padded_string text(
        json::encode(makeSnapshot(static_cast<int>(state.range(0)))));
    for (auto _ : state) {
        auto snapshot = json::decode<BillingSnapshot>(text);
        benchmark::DoNotOptimize(snapshot);
    }
    state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
    state.SetItemsProcessed(state.range(0) * state.iterations());
}
BENCHMARK(BM_DecodeSnapshot)->RangeMultiplier(8)->Range(1 << 10, 1 << 16);

// Encoding over decoding of the same snapshot, timed in the same iterations (a ratio at
// most 1 means encoding is no slower).
void BM_EncodeOverDecode(benchmark::State& state) {
    const auto snapshot = makeSnapshot(static_cast<int>(state.range(0)));
    const simdjson::padded_string text(json::encode(snapshot));
    std::chrono::steady_clock::duration encoding{}, decoding{};
    for (auto _ : state) {
        // Alternating the two within an iteration spreads a change in machine load over both sums.
        // The reading t1 ends one span and starts the other, and both results are destroyed after
        // t2, so freeing them counts in neither.
        const auto t0 = std::chrono::steady_clock::now();
        std::string written = json::encode(snapshot);
        benchmark::DoNotOptimize(written);
        const auto t1 = std::chrono::steady_clock::now();
        auto read = json::decode<BillingSnapshot>(text);
        benchmark::DoNotOptimize(read);
        const auto t2 = std::chrono::steady_clock::now();
        encoding += t1 - t0;
        decoding += t2 - t1;
    }
    // This divides total by total, not an average of per-iteration ratios: 30 ms of encoding over
    // 40 ms of decoding gives 0.75.
    state.counters["encode_over_decode"] = std::chrono::duration<double>(encoding).count() /
                                           std::chrono::duration<double>(decoding).count();
}
BENCHMARK(BM_EncodeOverDecode)->Arg(1 << 16)->Unit(benchmark::kMillisecond);

// Baseline: a DOM parse that builds the whole tree and walks every charge, without
// even producing exact decimals.
void BM_DomParseAndWalk(benchmark::State& state) {
    const simdjson::padded_string text(
        json::encode(makeSnapshot(static_cast<int>(state.range(0)))));
    // The parser is kept across iterations so its buffers are reused. Elements point into it and
    // hold only until its next parse.
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element root = parser.parse(text);
        double sum = 0;
        for (simdjson::dom::element charge : root["usage"].get_array()) {
            // The conversion throws if the key is absent or the value is not a number, so the keys
            // here must match what json::encode writes.
            sum += double(charge["cost"]);
            benchmark::DoNotOptimize(std::string_view(charge["id"]));
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
    state.SetItemsProcessed(state.range(0) * state.iterations());
}
BENCHMARK(BM_DomParseAndWalk)->RangeMultiplier(8)->Range(1 << 10, 1 << 16);

}  // namespace
}  // namespace spendlark
