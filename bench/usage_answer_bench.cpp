// A large billable-usage answer read as the fetch reads it (decode, then assembly), against a
// baseline in which simdjson parses the same text and touches the same 13 columns without
// building anything. Both run in every iteration, one after the other, so the ratio compares
// like with like on a shared machine.
//
// Counters:
//   ratio            time of decode + assembly over the baseline's, in the same iterations
//   decode_ratio     time of the decode alone over the baseline's
//   ns_per_row       decode + assembly per row (linear growth keeps it flat across sizes)
//   peak_x_answer    peak resident memory of one decode + assembly, answer included, over the
//                    answer's size
//   decode_peak_x_answer  the same for the decode alone
//   fetch_peak_x_answer   the same with the answer let go once decoded, as the fetch does
// BM_KeptAfterFetch:
//   kept_MB          resident memory still held after a whole fetch of the answer on a
//                    worker thread, its snapshot dropped on this thread, as a user sees it
//                    (no trim here)
//   held_MB          the same right after the fetch, its snapshot still held
//   drop_ms          the time the drop of the snapshot takes
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/UsageRows.h"
#include "core/api/Request.h"
#include "core/catalog/ProductCatalog.h"
#include "core/fetch/BillingService.h"
#include "core/fetch/SnapshotAssembly.h"
#include "core/model/Calendar.h"

namespace spendlark {
namespace {

using Clock = std::chrono::steady_clock;
using namespace bench;

// The answer as the API sends it: an envelope, then rows of 27 columns in the API's order
// (14 of them unread), dimension by dimension and period by period.
std::string makeAnswer(std::size_t rows) {
    std::string out = R"({"success":true,"errors":[],"messages":[],"result":[)";
    out.reserve(rows * 1000);
    for (std::size_t i = 0; i < rows; ++i) {
        if (i != 0) {
            out += ',';
        }
        appendUsageRow(out, i);
    }
    out += R"(],"result_info":{"page":1,"per_page":)" + std::to_string(rows) + "}}";
    // The transport leaves room for the parser's padding after the body.
    out.reserve(out.size() + simdjson::SIMDJSON_PADDING);
    return out;
}

// Touches the 13 columns the fetch reads: texts as views, costs as their number text.
std::size_t baseline(simdjson::ondemand::parser& parser, const std::string& answer) {
    static constexpr std::array<std::string_view, 13> kColumns = {
        "BillingCurrency", "BillingPeriodStart", "ChargeDescription", "ChargePeriodStart",
        "ChargePeriodEnd", "ConsumedUnit",       "ContractedCost",    "CumulatedContractedCost",
        "PricingUnit",     "ServiceFamilyName",  "ServiceName",       "SubscriptionId",
        "ZoneId"};
    std::size_t touched = 0;
    simdjson::padded_string_view view(answer.data(), answer.size(), answer.capacity());
    auto doc = parser.iterate(view);
    for (auto row : doc["result"].get_array()) {
        for (auto field : row.get_object()) {
            const std::string_view key = field.unescaped_key();
            for (const auto column : kColumns) {
                if (key == column) {
                    auto value = field.value();
                    if (value.type() == simdjson::ondemand::json_type::string) {
                        touched += std::string_view(value.get_string()).size();
                    } else {
                        touched += std::string_view(value.raw_json_token()).size();
                    }
                    break;
                }
            }
        }
    }
    return touched;
}

// The API in this process: the answer for the usage request, small answers for the others.
class AnswerTransport : public BillingTransport {
public:
    explicit AnswerTransport(const std::string& usage) : usage_(usage) {}
    HttpResponse data(const HttpRequest& request, std::stop_token) override {
        HttpResponse response;
        response.status = 200;
        if (request.url.find("/billable-usage/info") != std::string::npos) {
            response.body = R"({"success":true,"result":{"covered":true,"subscriptions":[]}})";
        } else if (request.url.find("/billable-usage") != std::string::npos) {
            // Received as the transport receives it: 16 KiB at a time into a buffer that
            // doubles, let go by the fetch once read.
            std::string& body = response.body;
            for (std::size_t at = 0; at < usage_.size(); at += 16 << 10) {
                const std::size_t bytes = std::min<std::size_t>(16 << 10, usage_.size() - at);
                if (body.size() + bytes + bodyPadding > body.capacity()) {
                    std::string grown;
                    grown.reserve(std::max(body.size() + bytes + bodyPadding, 2 * body.capacity()));
                    grown.append(body);
                    body.swap(grown);
                }
                body.append(usage_, at, bytes);
            }
        } else if (request.url.find("/zones") != std::string::npos) {
            response.body = R"({"success":true,"result":[],"result_info":{"total_pages":1}})";
        } else {
            response.body = R"({"success":true,"result":[]})";
        }
        return response;
    }

private:
    const std::string& usage_;
};

// Resident memory that a whole fetch of the answer leaves behind: run on a worker thread,
// its snapshot handed to this thread and dropped here, as the application does. Also the
// time the drop takes (it gives the freed memory back).
struct Kept {
    double bytes;
    double heldBytes;  // with the snapshot still held
    double dropSeconds;
};

Kept keptByFetch(const std::string& answer, const std::optional<ProductCatalog>& catalog) {
    const BillingService service(std::make_shared<AnswerTransport>(answer), catalog);
    const double before = statusBytes("VmRSS:");
    std::optional<BillingSnapshot> snapshot;
    std::thread([&] {
        snapshot =
            service.fetchSnapshot(AccountProfile{"acc-bench", "Bench"}, "tok-123", kCycle, kNow);
    }).join();
    benchmark::DoNotOptimize(snapshot);
    const double held = statusBytes("VmRSS:") - before;
    const auto t0 = Clock::now();
    snapshot.reset();
    const double dropSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return {statusBytes("VmRSS:") - before, held, dropSeconds};
}

BillingSnapshot decodeAndAssemble(const std::string& answer,
                                  const std::optional<ProductCatalog>& catalog) {
    const auto usage = decodeEnvelope<std::vector<Usage>>(answer).result;
    return assembleSnapshot(AccountProfile{"acc-bench", "Bench"}, {kCycle}, kCycle, kNow, {}, usage,
                            {}, {}, catalog);
}

// Runs first, while the process holds no free memory of earlier runs: what a fetch leaves
// is then what the reading shows.
void BM_KeptAfterFetch(benchmark::State& state) {
    const std::string answer = makeAnswer(static_cast<std::size_t>(state.range(0)));
    const std::optional<ProductCatalog> catalog =
        ProductCatalog::fromContentsOf(SPENDLARK_RESOURCES_DIR "/catalog.json");
    // The first fetch on a new thread sets up what every later one reuses (its parser, the
    // allocator's arena): a small answer first, so that the reading is of the large one.
    keptByFetch(R"({"success":true,"result":[]})", catalog);
    Kept kept{};
    for (auto _ : state) {
        kept = keptByFetch(answer, catalog);
    }
    state.counters["answer_MB"] = static_cast<double>(answer.size()) / 1e6;
    state.counters["kept_MB"] = kept.bytes / 1e6;
    state.counters["drop_ms"] = kept.dropSeconds * 1e3;
    state.counters["held_MB"] = kept.heldBytes / 1e6;
}
BENCHMARK(BM_KeptAfterFetch)
    ->Arg(50'000)
    ->Arg(100'000)
    ->Arg(200'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_UsageAnswer(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const std::string answer = makeAnswer(rows);
    const std::optional<ProductCatalog> catalog =
        ProductCatalog::fromContentsOf(SPENDLARK_RESOURCES_DIR "/catalog.json");

    // Memory first, from a fresh peak: one decode + assembly on this thread. Free heap pages
    // the allocator keeps for reuse are nobody's: they are returned before both readings.
    malloc_trim(0);
    double before = statusBytes("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    {
        auto rows = decodeEnvelope<std::vector<Usage>>(answer);
        benchmark::DoNotOptimize(rows);
    }
    const double decodePeak = statusBytes("VmHWM:") - before;
    malloc_trim(0);
    before = statusBytes("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    {
        auto snapshot = decodeAndAssemble(answer, catalog);
        benchmark::DoNotOptimize(snapshot);
    }
    const double peak = statusBytes("VmHWM:");
    // The fetch drops the body once its rows are read: a copy made before the reading, so
    // that it counts as the answer, and let go after decoding.
    double fetchPeak = 0;
    {
        auto body = std::make_unique<std::string>();
        body->reserve(answer.capacity());
        body->assign(answer);
        malloc_trim(0);
        const double start = statusBytes("VmRSS:") - static_cast<double>(answer.size());
        std::ofstream("/proc/self/clear_refs") << "5";
        auto usage = decodeEnvelope<std::vector<Usage>>(*body).result;
        body.reset();
        auto snapshot = assembleSnapshot(AccountProfile{"acc-bench", "Bench"}, {kCycle}, kCycle,
                                         kNow, {}, usage, {}, {}, catalog);
        benchmark::DoNotOptimize(snapshot);
        fetchPeak = statusBytes("VmHWM:") - start;
    }

    // The baseline's parser keeps its buffers from one iteration to the next; it is warmed
    // first, so that no iteration's baseline pays for allocating them.
    simdjson::ondemand::parser parser;
    benchmark::DoNotOptimize(baseline(parser, answer));
    Clock::duration own{}, base{}, decoding{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto snapshot = decodeAndAssemble(answer, catalog);
        benchmark::DoNotOptimize(snapshot);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(baseline(parser, answer));
        const auto t2 = Clock::now();
        auto rows = decodeEnvelope<std::vector<Usage>>(answer);
        benchmark::DoNotOptimize(rows);
        const auto t3 = Clock::now();
        own += t1 - t0;
        base += t2 - t1;
        decoding += t3 - t2;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ratio"] =
        std::chrono::duration<double>(own).count() / std::chrono::duration<double>(base).count();
    state.counters["decode_ratio"] = std::chrono::duration<double>(decoding).count() /
                                     std::chrono::duration<double>(base).count();
    state.counters["ns_per_row"] =
        std::chrono::duration<double, std::nano>(own).count() / n / static_cast<double>(rows);
    state.counters["answer_MB"] = static_cast<double>(answer.size()) / 1e6;
    state.counters["peak_x_answer"] =
        (peak - before + static_cast<double>(answer.size())) / static_cast<double>(answer.size());
    state.counters["decode_peak_x_answer"] =
        (decodePeak + static_cast<double>(answer.size())) / static_cast<double>(answer.size());
    state.counters["fetch_peak_x_answer"] = fetchPeak / static_cast<double>(answer.size());
}
BENCHMARK(BM_UsageAnswer)
    ->Arg(50'000)
    ->Arg(100'000)
    ->Arg(200'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace spendlark
