// How long a fetch's work goes on after a stop request: the CPU time of the working thread
// from the request to the end of the call, for one long value of each kind read or passed
// over in an answer, for the assembly of a snapshot of a million subscriptions or usage rows,
// for a whole fetch of a million subscriptions (given at once, or over loopback HTTP), and for
// a whole fetch whose answers hold one long value that is read.
//
// Counters:
//   cpu_ms     CPU time of the working thread from the stop request to the end of the call
//   worst_cpu_ms  the longest of those
//   wall_ms    the same in wall-clock time
//   cancelled  the share of calls that ended with CancellationError, of those still running
//              at the stop (anything under 1 is a fault)
//   late       calls that had ended before the stop came (not counted above)
//   freed_after_ms  wall-clock time from the end of the call until the freeing thread has
//              freed and given back what the stopped call handed it (the next call waits)
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/Subscriptions.h"
#include "bench/UsageRows.h"
#include "core/api/CurlTransport.h"
#include "core/api/Request.h"
#include "core/catalog/ProductCatalog.h"
#include "core/fetch/BillingService.h"
#include "core/fetch/SnapshotAssembly.h"
#include "core/model/Cancellation.h"
#include "core/model/Memory.h"
#include "support/ApiServer.h"

namespace spendlark {
namespace {

using Clock = std::chrono::steady_clock;

double cpuMs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs work on a thread, requests a stop after delay(iteration) and reports what the thread
// did after.
void measureStop(benchmark::State& state, const std::function<Clock::duration(int)>& delay,
                 const std::function<void(std::stop_token)>& work) {
    double cpu = 0, worst = 0, wall = 0, cancelled = 0, late = 0, freedAfter = 0;
    int iteration = 0;
    for (auto _ : state) {
        std::stop_source source;
        double endCpu = 0;
        Clock::time_point end;
        bool stopped = false;
        std::atomic<bool> finished{false};
        std::thread worker([&] {
            try {
                work(source.get_token());
            } catch (const CancellationError&) {
                stopped = true;
            }
            endCpu = cpuMs(CLOCK_THREAD_CPUTIME_ID);
            end = Clock::now();
            finished = true;
        });
        clockid_t workerClock{};
        pthread_getcpuclockid(worker.native_handle(), &workerClock);
        std::this_thread::sleep_for(delay(iteration++));
        const double atStopCpu = cpuMs(workerClock);
        const auto atStop = Clock::now();
        const bool early = finished;
        source.request_stop();
        worker.join();
        const auto t0 = Clock::now();
        waitUntilFreedElsewhere();
        freedAfter += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (early) {
            ++late;
            continue;
        }
        cpu += endCpu - atStopCpu;
        worst = std::max(worst, endCpu - atStopCpu);
        wall += std::chrono::duration<double, std::milli>(end - atStop).count();
        cancelled += stopped ? 1 : 0;
    }
    const double n = static_cast<double>(state.iterations()) - late;
    state.counters["late"] = late;
    state.counters["cpu_ms"] = cpu / n;
    state.counters["worst_cpu_ms"] = worst;
    state.counters["wall_ms"] = wall / n;
    state.counters["cancelled"] = cancelled / n;
    state.counters["freed_after_ms"] = freedAfter / static_cast<double>(state.iterations());
}

// A stopped fetch has the freeing thread give freed memory back: the assemblies below do the
// same, so that what they report is what a stopped refresh costs its thread.
template <class Make>
void assembleAsAFetch(const Make& make) {
    try {
        benchmark::DoNotOptimize(make());
    } catch (const CancellationError&) {
        freeElsewhere();
        throw;
    }
}

constexpr std::size_t kValueBytes = std::size_t{256} << 20;

std::string repeated(const std::string& first, const std::string& next) {
    std::string out = first;
    out.reserve(kValueBytes + 64);
    while (out.size() < kValueBytes) {
        out += next;
    }
    return out;
}

std::string padded(std::string text) {
    text.reserve(text.size() + bodyPadding);
    return text;
}

std::string usageAnswer(const std::string& row) {
    return padded(R"({"success":true,"result":[)" + row + "]}");
}

template <class T>
void readAnswer(benchmark::State& state, const std::string& answer) {
    measureStop(
        state, [](int) { return std::chrono::milliseconds(5); },
        [&](std::stop_token stop) { benchmark::DoNotOptimize(decodeEnvelope<T>(answer, stop)); });
}

void BM_StopInOneValue(benchmark::State& state) {
    using Usages = std::vector<Usage>;
    using Subscriptions = std::vector<Subscription>;
    std::string answer;
    switch (state.range(0)) {
        case 0:
            state.SetLabel("text of escapes");
            answer = usageAnswer(R"({"Note":")" + repeated(R"(\n)", R"(\n)") + R"("})");
            return readAnswer<Usages>(state, answer);
        case 1:
            state.SetLabel("plain text");
            answer = usageAnswer(R"({"Note":")" + std::string(kValueBytes, 'x') + R"("})");
            return readAnswer<Usages>(state, answer);
        case 2:
            state.SetLabel("number");
            answer = usageAnswer(R"({"Note":)" + std::string(kValueBytes, '7') + "}");
            return readAnswer<Usages>(state, answer);
        case 3:
            state.SetLabel("white space");
            answer = usageAnswer("{" + std::string(kValueBytes, ' ') + "}");
            return readAnswer<Usages>(state, answer);
        case 4:
            state.SetLabel("array");
            answer = usageAnswer(R"({"Tags":[)" + repeated("0", ",0") + "]}");
            return readAnswer<Usages>(state, answer);
        case 5:
            state.SetLabel("row of unknown keys");
            answer = usageAnswer("{" + repeated(R"("a":0)", R"(,"a":0)") + "}");
            return readAnswer<Usages>(state, answer);
        default:
            state.SetLabel("subscription of unknown keys");
            answer = padded(R"({"success":true,"result":[{)" + repeated(R"("a":0)", R"(,"a":0)") +
                            "}]}");
            return readAnswer<Subscriptions>(state, answer);
    }
}
BENCHMARK(BM_StopInOneValue)->DenseRange(0, 6)->Iterations(3)->Unit(benchmark::kMillisecond);

// Times one whole assembly (assembly_s) and the freeing of a finished snapshot (drop_cpu_ms),
// then requests a stop 1/parts to (parts - 1)/parts into the assembly's time, in turn.
void measureStopInAssembly(benchmark::State& state, int parts,
                           const std::function<BillingSnapshot(std::stop_token)>& make) {
    const auto assemble = [&](std::stop_token stop) {
        assembleAsAFetch([&] { return make(stop); });
    };
    const auto t0 = Clock::now();
    assemble({});
    const auto whole = Clock::now() - t0;
    {
        auto made = make({});
        const double c0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
        { const auto drop = std::move(made); }
        state.counters["drop_cpu_ms"] = cpuMs(CLOCK_THREAD_CPUTIME_ID) - c0;
    }
    state.counters["assembly_s"] = std::chrono::duration<double>(whole).count();
    measureStop(
        state, [whole, parts](int i) { return whole * (1 + i % (parts - 1)) / parts; }, assemble);
}

// A stop requested a quarter, half and three quarters into the assembly of many account
// subscriptions. What the assembly built before the stop goes to the freeing thread. The
// second argument gives every subscription its anchor, as real accounts have.
void BM_StopInAssemblyOfManySubscriptions(benchmark::State& state) {
    const auto [entries, anchors] =
        bench::accountSubscriptions(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    measureStopInAssembly(state, 4, [&](std::stop_token stop) {
        return assembleSnapshot(AccountProfile{"acc-bench", "Bench"}, {bench::kCycle},
                                bench::kCycle, bench::kNow, entries, {}, {}, anchors, std::nullopt,
                                stop);
    });
}
BENCHMARK(BM_StopInAssemblyOfManySubscriptions)
    ->Args({1'000'000, 0})
    ->Args({1'000'000, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The same for a million usage rows (12,500 dimensions of 80 periods), with the catalog, a
// stop 1/6 to 5/6 into the assembly.
void BM_StopInAssemblyOfManyUsageRows(benchmark::State& state) {
    const auto rows = bench::usageRecords(static_cast<std::size_t>(state.range(0)));
    const std::optional<ProductCatalog> catalog =
        ProductCatalog::fromContentsOf(SPENDLARK_RESOURCES_DIR "/catalog.json");
    measureStopInAssembly(state, 6, [&](std::stop_token stop) {
        return assembleSnapshot(AccountProfile{"acc-bench", "Bench"}, {bench::kCycle},
                                bench::kCycle, bench::kNow, {}, rows, {}, {}, catalog, stop);
    });
}
BENCHMARK(BM_StopInAssemblyOfManyUsageRows)
    ->Arg(1'000'000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The answers of one account's fetch, by the path asked for.
class Answers {
public:
    const std::string& answer(std::string_view url) const {
        const auto has = [&](const char* path) { return url.find(path) != std::string::npos; };
        return has("/billable-usage/info") ? info_
               : has("/billable-usage")    ? usage_
               : has("/subscriptions")     ? subscriptions_
                                           : zones_;
    }

protected:
    std::string info_ =
        R"({"success":true,"result":{"covered":true,"subscriptions":[{"id":"paygo",)"
        R"("billing_cycle_anchor_timestamp":"2025-11-01T00:00:00Z",)"
        R"("start_timestamp":"2025-11-01T00:00:00Z"}]}})";
    std::string subscriptions_ = R"({"success":true,"result":[]})";
    std::string usage_ = R"({"success":true,"result":[]})";
    std::string zones_ = R"({"success":true,"result":[],"result_info":{"page":1,"total_pages":1}})";
};

// The answers of an account with a million subscriptions (about 490 MB) and the usage's one
// anchor.
class ManySubscriptions : public Answers {
public:
    explicit ManySubscriptions(std::size_t count) {
        std::string list = R"({"success":true,"result":[)";
        for (std::size_t i = 0; i < count; ++i) {
            char record[512];
            std::snprintf(record, sizeof record,
                          R"(%s{"id":"%032zx","currency":"USD","price":25,"state":"Paid",)"
                          R"("frequency":"monthly","current_period_start":"2026-11-01T00:00:00Z",)"
                          R"("current_period_end":"2026-12-01T00:00:00Z",)"
                          R"("initial_period_start":"2025-11-01T00:00:00Z"})",
                          i == 0 ? "" : ",", i);
            list += record;
        }
        subscriptions_ = list + "]}";
    }
};

// Gives the answers at once, received 64 KiB at a time with a look at the stop between, and
// what a stop leaves to the freeing thread, as the real transport does with its pieces.
class GivenAtOnce : public BillingTransport {
public:
    explicit GivenAtOnce(const Answers& answers) : answers_(answers) {}

    HttpResponse data(const HttpRequest& request, std::stop_token stop) override {
        const std::string& body = answers_.answer(request.url);
        HttpResponse response;
        const FreedElsewhereOnStop freeOnStop(stop, response.body);
        response.status = 200;
        response.body.reserve(body.size() + bodyPadding);
        for (std::size_t at = 0; at < body.size(); at += std::size_t{64} << 10) {
            throwIfStopRequested(stop);
            response.body.append(body, at, std::size_t{64} << 10);
        }
        return response;
    }

private:
    const Answers& answers_;
};

// A whole fetch of that account: a stop 1/parts to (parts - 1)/parts into the fetch, in turn
// (a quarter, half and three quarters by default). What the fetch had received, read and made
// goes to the freeing thread.
void measureStopInFetch(benchmark::State& state, const BillingService& service, int parts = 4) {
    const auto fetch = [&](std::stop_token stop) {
        return service.fetchSnapshot(AccountProfile{"acc-bench", "Bench"}, "tok", std::nullopt,
                                     bench::kNow, stop);
    };
    const auto t0 = Clock::now();
    const std::size_t lines = fetch({}).subscriptions().size();
    const auto whole = Clock::now() - t0;
    if (lines != static_cast<std::size_t>(state.range(0))) {
        state.SkipWithError("the subscriptions were not all read");
        return;
    }
    state.counters["fetch_s"] = std::chrono::duration<double>(whole).count();
    measureStop(
        state, [whole, parts](int i) { return whole * (1 + i % (parts - 1)) / parts; },
        [&](std::stop_token stop) { benchmark::DoNotOptimize(fetch(stop)); });
}

void BM_StopInFetchOfManySubscriptions(benchmark::State& state) {
    const ManySubscriptions answers(static_cast<std::size_t>(state.range(0)));
    const BillingService service(std::make_shared<GivenAtOnce>(answers), std::nullopt,
                                 "https://api.example", [](std::chrono::nanoseconds, auto) {});
    measureStopInFetch(state, service);
}
BENCHMARK(BM_StopInFetchOfManySubscriptions)
    ->Arg(1'000'000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// An account whose answers hold one long value that is read, not passed over.
class OneLongValue : public Answers {
public:
    explicit OneLongValue(std::int64_t kind) {
        switch (kind) {
            case 0: {
                label_ = "subscription id of 500 MiB";
                const std::string id(std::size_t{500} << 20, 'a');
                subscriptions_ = joined({R"({"success":true,"result":[{"id":")", id,
                                         R"(","currency":"USD","price":25,"state":"Paid",)"
                                         R"("frequency":"monthly"}]})"});
                break;
            }
            case 1: {
                label_ = "usage cost of 400 MiB of digits";
                const std::string digits(std::size_t{400} << 20, '0');
                usage_ = joined({R"({"success":true,"result":[{"ContractedCost":1.)", digits,
                                 R"(,"BillingCurrency":"USD","ServiceName":"Workers"}]})"});
                break;
            }
            default: {
                label_ = "anchor of three timestamps with 133 MiB fractions";
                const std::string fraction(std::size_t{133} << 20, '5');
                const std::string_view at = R"("2025-11-01T00:00:00.)";
                info_ = joined({R"({"success":true,"result":{"covered":true,"subscriptions":[)"
                                R"({"id":"paygo","billing_cycle_anchor_timestamp":)",
                                at, fraction, R"(Z","start_timestamp":)", at, fraction,
                                R"(Z","end_timestamp":)", at, fraction, R"(Z"}]}})"});
            }
        }
    }
    const char* label() const { return label_; }

private:
    // The pieces in one buffer, with room for the reader's padding after them.
    static std::string joined(std::initializer_list<std::string_view> pieces) {
        std::size_t size = bodyPadding;
        for (const std::string_view piece : pieces) {
            size += piece.size();
        }
        std::string out;
        out.reserve(size);
        for (const std::string_view piece : pieces) {
            out.append(piece);
        }
        return out;
    }

    const char* label_ = "";
};

// A whole fetch of such an account, a stop 1/8 to 7/8 into it. The fetch may fail or note
// the answer as unavailable: only its end after the stop counts.
void BM_StopInFetchOfOneLongValue(benchmark::State& state) {
    const OneLongValue answers(state.range(0));
    state.SetLabel(answers.label());
    const BillingService service(std::make_shared<GivenAtOnce>(answers), std::nullopt,
                                 "https://api.example", [](std::chrono::nanoseconds, auto) {});
    const auto fetch = [&](std::stop_token stop) {
        try {
            benchmark::DoNotOptimize(service.fetchSnapshot(AccountProfile{"acc-bench", "Bench"},
                                                           "tok", std::nullopt, bench::kNow, stop));
        } catch (const BillingError&) {
        }
    };
    const auto t0 = Clock::now();
    fetch({});
    const auto whole = Clock::now() - t0;
    state.counters["fetch_s"] = std::chrono::duration<double>(whole).count();
    measureStop(
        state, [whole](int i) { return whole * (1 + i % 7) / 8; }, fetch);
}
BENCHMARK(BM_StopInFetchOfOneLongValue)
    ->DenseRange(0, 2)
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);

// The same over loopback HTTP with the real transport, a stop 1/8 to 7/8 into the fetch: a
// stop may also land while an answer is received, or while its buffer grows.
void BM_StopInFetchOfManySubscriptionsOverHttp(benchmark::State& state) {
    const ManySubscriptions answers(static_cast<std::size_t>(state.range(0)));
    test::ApiServer server;
    for (const char* path :
         {"/accounts/acc-bench/billable-usage/info", "/accounts/acc-bench/billable-usage",
          "/accounts/acc-bench/subscriptions", "/zones"}) {
        server.on(path, [&answers, path](const test::ReceivedRequest&) {
            return test::ApiResponse::json(200, answers.answer(path));
        });
    }
    const BillingService service(std::make_shared<CurlTransport>(), std::nullopt, server.baseURL(),
                                 [](std::chrono::nanoseconds, auto) {});
    measureStopInFetch(state, service, 8);
}
BENCHMARK(BM_StopInFetchOfManySubscriptionsOverHttp)
    ->Arg(1'000'000)
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace spendlark

// --- A stop after the last answer --------------------------------------------------------

namespace spendlark {
namespace {

// A fetch whose information answer holds 2.6 million anchors (about the most the cap holds)
// and one account subscription: after its last answer it indexes the anchors for the
// subscription's line and then lets go of them. Stops land 1/8 to 7/8 into the time from the last answer to the
// end of the call; every one must end with the cancellation error, never with a snapshot.
class ManyAnchors : public BillingTransport {
public:
    explicit ManyAnchors(std::size_t count) {
        info_ = R"({"success":true,"result":{"covered":true,"subscriptions":[)";
        info_.reserve(count * 140 + 64);
        char anchor[160];
        for (std::size_t i = 0; i < count; ++i) {
            std::snprintf(anchor, sizeof anchor,
                          R"(%s{"id":"%08zx","billing_cycle_anchor_timestamp":)"
                          R"("2025-11-01T00:00:00Z","start_timestamp":"2025-11-01T00:00:00Z"})",
                          i == 0 ? "" : ",", i);
            info_ += anchor;
        }
        info_ += "]}}";
    }

    HttpResponse data(const HttpRequest& request, std::stop_token) override {
        const auto has = [&](const char* path) {
            return request.url.find(path) != std::string::npos;
        };
        const std::string& body = has("/billable-usage/info") ? info_
                                  : has("/subscriptions")     ? subscription_
                                  : has("/zones")             ? zones_
                                                              : empty_;
        HttpResponse response;
        response.status = 200;
        response.body.reserve(body.size() + bodyPadding);
        response.body = body;
        if (has("/zones")) {
            lastAnswer = Clock::now();
        }
        return response;
    }

    Clock::time_point lastAnswer;

private:
    std::string info_;
    std::string empty_ = R"({"success":true,"result":[]})";
    // One subscription, looked up among the anchors.
    std::string subscription_ =
        R"({"success":true,"result":[{"id":"00000001","currency":"USD","price":25,)"
        R"("state":"Paid","frequency":"monthly","current_period_start":"2026-11-01T00:00:00Z",)"
        R"("current_period_end":"2026-12-01T00:00:00Z"}]})";
    std::string zones_ = R"({"success":true,"result":[],"result_info":{"page":1,"total_pages":1}})";
};

void BM_StopAfterTheLastAnswer(benchmark::State& state) {
    const auto transport = std::make_shared<ManyAnchors>(static_cast<std::size_t>(state.range(0)));
    const BillingService service(transport, std::nullopt, "https://api.example",
                                 [](std::chrono::nanoseconds, auto) {});
    const auto fetch = [&](std::stop_token stop) {
        return service.fetchSnapshot(AccountProfile{"acc-bench", "Bench"}, "tok", std::nullopt,
                                     bench::kNow, stop);
    };
    // Timed on a second call, as warm as the stopped ones.
    benchmark::DoNotOptimize(fetch({}));
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(fetch({}));
    const auto end = Clock::now();
    const auto afterLast = end - transport->lastAnswer;
    const auto beforeLast = transport->lastAnswer - t0;
    state.counters["fetch_s"] = std::chrono::duration<double>(end - t0).count();
    state.counters["after_last_answer_ms"] =
        std::chrono::duration<double, std::milli>(afterLast).count();
    measureStop(
        state, [=](int i) { return beforeLast + afterLast * (1 + i % 7) / 8; },
        [&](std::stop_token stop) { benchmark::DoNotOptimize(fetch(stop)); });
}
BENCHMARK(BM_StopAfterTheLastAnswer)->Arg(2'600'000)->Iterations(14)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace spendlark
