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
// BM_UsageAnswer/rows/trim: trim 1 gives freed memory back after each iteration's drop of its
//   snapshot and rows, as every drop of a large snapshot once did; trim 0 is the build as it
//   stands, which gives it back only at the end of a pass
// BM_KeptAfterFetch:
//   kept_MB          resident memory still held after a whole fetch of the answer on a
//                    worker thread, its snapshot dropped on this thread and freed memory given
//                    back as the application does once its pass of refreshes ends
//   unreleased_MB    the same before memory is given back
//   held_MB          the same right after the fetch, its snapshot still held
//   drop_ms          the time the drop of the snapshot takes
// BM_PassOfThreeFetches/rows/trim: a refresh pass over three accounts of that many rows, one
//   fetch after another on a worker thread, each snapshot kept (replacing the last pass's),
//   then releaseFreedMemory() once, as the application does; trim 1 also gives memory back
//   after each fetch, as fetches of large answers once did
//   fetch1_ms, fetch2_ms, fetch3_ms  wall time of each fetch of the last pass
//   later_x_first    the mean of the second and third over the first
//   pass_MB          resident memory after the pass, three snapshots held
//   released_MB      the same after releaseFreedMemory()
//   snapshots_MB     what the three snapshots alone hold (resident after all is let go, over it)
// BM_RealRowsAtTheCap: the API's rows up to the body cap (530,000 rows, 484 MB), 100,000 zones
//   each with its own subscription id, day by day: every zone's texts come back only once a
//   day, so rows share them through the table of distinct texts
//   read             1 when the answer was read within its limits
//   decode_ms, peak_x_answer   as above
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
#include "core/model/Memory.h"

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
    double unreleasedBytes;  // before freed memory is given back
    double heldBytes;        // with the snapshot still held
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
    const double unreleased = statusBytes("VmRSS:") - before;
    releaseFreedMemory();
    return {statusBytes("VmRSS:") - before, unreleased, held, dropSeconds};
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
    state.counters["unreleased_MB"] = kept.unreleasedBytes / 1e6;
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

    const bool trimEachDrop = state.range(1) != 0;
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
        {
            auto snapshot = decodeAndAssemble(answer, catalog);
            benchmark::DoNotOptimize(snapshot);
        }
        if (trimEachDrop) {
            releaseFreedMemory();
        }
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(baseline(parser, answer));
        const auto t2 = Clock::now();
        {
            auto rows = decodeEnvelope<std::vector<Usage>>(answer);
            benchmark::DoNotOptimize(rows);
        }
        if (trimEachDrop) {
            releaseFreedMemory();
        }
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
// The two trims take turns at each size, so that both see the same load.
BENCHMARK(BM_UsageAnswer)
    ->ArgNames({"rows", "trim"})
    ->Args({50'000, 0})
    ->Args({50'000, 1})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Args({200'000, 0})
    ->Args({200'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_PassOfThreeFetches(benchmark::State& state) {
    const std::string answer = makeAnswer(static_cast<std::size_t>(state.range(0)));
    const bool trimEachFetch = state.range(1) != 0;
    const std::optional<ProductCatalog> catalog =
        ProductCatalog::fromContentsOf(SPENDLARK_RESOURCES_DIR "/catalog.json");
    const BillingService service(std::make_shared<AnswerTransport>(answer), catalog);
    releaseFreedMemory();
    const double before = statusBytes("VmRSS:");
    std::array<std::optional<BillingSnapshot>, 3> kept;
    std::array<double, 3> seconds{};
    double passBytes = 0;
    double releasedBytes = 0;
    for (auto _ : state) {
        std::thread([&] {
            for (std::size_t account = 0; account < kept.size(); ++account) {
                const auto t0 = Clock::now();
                kept[account] = service.fetchSnapshot(
                    AccountProfile{"acc-bench-" + std::to_string(account), "Bench"}, "tok-123",
                    kCycle, kNow);
                if (trimEachFetch) {
                    releaseFreedMemory();
                }
                seconds[account] = std::chrono::duration<double>(Clock::now() - t0).count();
            }
        }).join();
        passBytes = statusBytes("VmRSS:") - before;
        releaseFreedMemory();
        releasedBytes = statusBytes("VmRSS:") - before;
    }
    for (auto& snapshot : kept) {
        snapshot.reset();
    }
    releaseFreedMemory();
    const double emptyBytes = statusBytes("VmRSS:") - before;
    state.counters["fetch1_ms"] = seconds[0] * 1e3;
    state.counters["fetch2_ms"] = seconds[1] * 1e3;
    state.counters["fetch3_ms"] = seconds[2] * 1e3;
    state.counters["later_x_first"] = (seconds[1] + seconds[2]) / 2 / seconds[0];
    state.counters["pass_MB"] = passBytes / 1e6;
    state.counters["released_MB"] = releasedBytes / 1e6;
    state.counters["snapshots_MB"] = (releasedBytes - emptyBytes) / 1e6;
}
// Two passes: the second replaces the first one's snapshots, as the next refresh does.
BENCHMARK(BM_PassOfThreeFetches)
    ->ArgNames({"rows", "trim"})
    ->Args({200'000, 0})
    ->Args({200'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// Rows day by day over 100,000 zones, each zone with its own subscription: 27 columns as the
// API sends them, about 910 bytes a row.
std::string makeRowsOfManyZones(std::size_t rows, std::size_t zones) {
    std::string out = R"({"success":true,"errors":[],"messages":[],"result":[)";
    out.reserve(rows * 950);
    char row[2048];
    for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t zone = i % zones;
        const int day = static_cast<int>(i / zones);
        const Service& s = kServices[zone % kServices.size()];
        const std::string start = timestamp(3 * day);
        const std::string end = timestamp(3 * day + 3);
        std::snprintf(
            row, sizeof row,
            R"(%s{"BillingAccountId":"023e105f4ecef8ad9ca31a8372d0c353","BillingAccountName":"Example Corp",)"
            R"("BillingCurrency":"USD","BillingPeriodEnd":"2026-12-01T00:00:00Z","BillingPeriodStart":"%s",)"
            R"("ChargeCategory":"Usage","ChargeDescription":"%s - usage","ChargeFrequency":"Usage-Based",)"
            R"("ChargePeriodStart":"%s","ChargePeriodEnd":"%s","ConsumedQuantity":%d,"ConsumedUnit":"%s",)"
            R"("ContractedCost":0.0125,"ContractedUnitPrice":0.0000005,"CumulatedContractedCost":%d.0125,)"
            R"("EffectiveCost":0.0125,"ListCost":0.0125,"ListUnitPrice":0.0000005,"PricingCategory":"Standard",)"
            R"("PricingQuantity":%d,"PricingUnit":"%s","ProviderName":"Cloudflare","RegionId":null,)"
            R"("ServiceCategory":"Compute","ServiceFamilyName":"%s","ServiceName":"%s",)"
            R"("SubscriptionId":"sub-%032zx","ZoneId":"%032zx"})",
            i == 0 ? "" : ",", timestamp(0).c_str(), s.name, start.c_str(), end.c_str(),
            25'000 + day, s.unit, day, 25'000 + day, s.unit, s.family, s.name, zone, zone);
        out += row;
    }
    out += R"(],"result_info":{"page":1}})";
    out.reserve(out.size() + simdjson::SIMDJSON_PADDING);
    return out;
}

void BM_RealRowsAtTheCap(benchmark::State& state) {
    const std::size_t rows = 530'000;
    std::string answer = makeRowsOfManyZones(rows, 100'000);
    releaseFreedMemory();
    const double before = statusBytes("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    bool read = false;
    std::size_t readRows = 0;
    Clock::duration decoding{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        try {
            const auto usage = decodeEnvelope<std::vector<Usage>>(answer).result;
            readRows = usage.size();
            read = true;
        } catch (const BillingError&) {
            read = false;
        }
        decoding += Clock::now() - t0;
    }
    const double peak = statusBytes("VmHWM:") - before;
    state.counters["read"] = read ? 1 : 0;
    state.counters["rows"] = static_cast<double>(readRows);
    state.counters["answer_MB"] = static_cast<double>(answer.size()) / 1e6;
    state.counters["decode_ms"] = std::chrono::duration<double, std::milli>(decoding).count() /
                                  static_cast<double>(state.iterations());
    state.counters["peak_x_answer"] =
        (peak + static_cast<double>(answer.size())) / static_cast<double>(answer.size());
}
BENCHMARK(BM_RealRowsAtTheCap)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace spendlark
