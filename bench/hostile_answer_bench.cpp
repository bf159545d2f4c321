// Hostile answers against the transport's 512 MiB body cap: peak resident memory of a whole
// fetch over the cap, and the time of answers built to be slow to read.
//
// The answers come from a server in a forked process, so the readings are the client's alone.
// The gzip bomb and the endless stream go through the transport and the usage reader; the
// other answers through a whole fetch (BillingService), whose account id names the case.
//   peak_x_cap       growth of peak resident memory during the fetch, over the cap
//   transport_x_cap  the same up to the transport's answer (0 when it refused the answer)
//   wire_KB          bytes the server sent for the case's compressed answer
//   answer_MiB       the case's answer once decompressed
//   refused          1 when the fetch refused the answer (the label names why)
//   issues           issues of the snapshot, when the fetch gave one
//   subscription_lines  fixed subscription lines of the snapshot
//   seconds          wall time of the fetch
// Colliding texts (BM_CollidingTexts): rows whose descriptions differ only in bytes 8 to 15,
// read and assembled, against rows whose descriptions differ in their last bytes:
//   ratio            time of the colliding rows over the ordinary ones, in the same iterations
//   stop_ms          time from a stop request, made mid-reading, to the end of the call
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

#include "bench/UsageRows.h"
#include "core/api/BillingError.h"
#include "core/api/CurlTransport.h"
#include "core/api/Request.h"
#include "core/api/WireRecords.h"
#include "core/fetch/BillingService.h"
#include "core/fetch/SnapshotAssembly.h"
#include "core/model/Cancellation.h"

namespace spendlark {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kCap = std::size_t{512} << 20;
constexpr std::size_t kDecoded = std::size_t{500} << 20;

using bench::statusBytes;

// An answer: a head, one element repeated (comma-separated) until the text passes `size`, a
// last element and a tail.
struct Answer {
    std::string head;
    std::string element;
    std::string last;
    std::string tail;
    std::size_t size = 0;
    // Makes the i-th element in place of `element` (the API's usage rows, say), when given.
    void (*make)(std::string& out, std::size_t i) = nullptr;
    std::string separator = ",";
};

// Calls out(chunk) with the answer's text, about 1 MiB at a time.
template <class Out>
void produce(const Answer& a, Out&& out) {
    std::string chunk = a.head;
    std::size_t written = 0;
    std::size_t row = 0;
    for (bool first = true; written + chunk.size() < a.size; first = false) {
        if (!first) {
            chunk += a.separator;
        }
        if (a.make != nullptr) {
            a.make(chunk, row++);
        } else {
            chunk += a.element;
        }
        if (chunk.size() >= (1u << 20)) {
            written += chunk.size();
            out(chunk);
            chunk.clear();
        }
    }
    if (!a.last.empty()) {
        chunk += a.separator;
        chunk += a.last;
    }
    chunk += a.tail;
    out(chunk);
}

std::string gzipped(const Answer& a) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string out;
    char buffer[1 << 16];
    auto feed = [&](const std::string& in, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    };
    produce(a, [&](const std::string& chunk) { feed(chunk, Z_NO_FLUSH); });
    feed("", Z_FINISH);
    deflateEnd(&z);
    return out;
}

const std::string kSuccess = R"({"success":true,"errors":[],"messages":[],"result":[)";
// An account subscription with the fields of the API's schema.
const std::string kSubscription =
    R"({"id":"0123456789abcdef0123456789abcdef","currency":"USD","price":25,)"
    R"("current_period_start":"2026-11-01T00:00:00Z","current_period_end":"2026-12-01T00:00:00Z",)"
    R"("initial_period_start":"2024-01-15T08:00:00Z","state":"Paid","frequency":"monthly",)"
    R"("rate_plan":{"id":"business","public_name":"Business Plan","currency":"USD",)"
    R"("externally_managed":false,"is_contract":false,"scope":"account","sets":["default"]},)"
    R"("component_values":[{"name":"page_rules","value":50,"default":50,"price":0}],)"
    R"("zone":{"id":"0123456789abcdef0123456789abcdef","name":"subscribed.example"}})";
const std::string kChargeRow =
    R"({"BillingCurrency":"USD","ChargePeriodStart":"2026-11-01T00:00:00Z","ChargePeriodEnd":"2026-11-02T00:00:00Z"})";

// Elements that each bring texts of their own, made one by one.
// An account subscription in a currency of its own, 3,900 characters long.
void appendOwnCurrency(std::string& out, std::size_t i) {
    char head[64];
    std::snprintf(head, sizeof head, R"({"id":"%032zx","currency":"%010zu)", i, i);
    out += head;
    out.append(3'890, 'C');
    out +=
        R"(","price":25,"state":"Paid","frequency":"monthly",)"
        R"("current_period_start":"2026-11-01T00:00:00Z","current_period_end":"2026-12-01T00:00:00Z",)"
        R"("initial_period_start":"2025-11-01T00:00:00Z"})";
}
// Usage rows that each make a charge of a product, or a currency, of their own.
void appendOwnRow(std::string& out, const char* currency, const char* service) {
    out += R"({"BillingCurrency":")";
    out += currency;
    out +=
        R"(","BillingPeriodStart":"2026-11-01T00:00:00Z","ChargePeriodStart":"2026-11-01T00:00:00Z",)"
        R"("ChargePeriodEnd":"2026-11-02T00:00:00Z","ContractedCost":0.5,"ServiceName":")";
    out += service;
    out += R"("})";
}
void appendOwnService(std::string& out, std::size_t i) {
    char service[40];
    std::snprintf(service, sizeof service, "Workers Standard Requests %010zu", i);
    appendOwnRow(out, "USD", service);
}
void appendOwnCurrencyRow(std::string& out, std::size_t i) {
    char currency[16];
    std::snprintf(currency, sizeof currency, "C%010zu", i);
    appendOwnRow(out, currency, "Workers Standard Requests");
}
// A usage row whose eight texts besides its dates are 64 characters, all its own.
void appendDistinctTexts(std::string& out, std::size_t i) {
    char text[128];
    const auto column = [&](const char* key, char mark) {
        std::snprintf(text, sizeof text, R"("%s":"%c%063zu",)", key, mark, i);
        out += text;
    };
    out += "{";
    column("BillingCurrency", 'C');
    column("ServiceName", 'S');
    column("ServiceFamilyName", 'F');
    column("ChargeDescription", 'D');
    column("PricingUnit", 'P');
    column("ConsumedUnit", 'U');
    column("SubscriptionId", 'I');
    column("ZoneId", 'Z');
    out +=
        R"("BillingPeriodStart":"2026-11-01T00:00:00Z","ChargePeriodStart":"2026-11-01T00:00:00Z",)"
        R"("ChargePeriodEnd":"2026-11-02T00:00:00Z","ContractedCost":0.5,"CumulatedContractedCost":0.5})";
}
// The size of an answer of count elements made by make.
std::size_t sizeOf(void (*make)(std::string&, std::size_t), std::size_t count) {
    std::string one;
    make(one, 0);
    return count * (one.size() + 1);
}

// The cases' usage answers (the info case's is its info answer), and whether they go gzipped.
struct Case {
    Answer answer;
    bool gzip;
};

std::map<std::string, Case> cases() {
    // Last rows of the API's shape but for one column: a type the reader refuses, and a key
    // written with an escape.
    std::string declining;
    bench::appendUsageRow(declining, 0);
    declining.replace(declining.rfind("\"ZoneId\":\"zone0\""), 16, "\"ZoneId\":7");
    std::string escaped;
    bench::appendUsageRow(escaped, 0);
    escaped.replace(escaped.rfind("\"ZoneId\""), 8, "\"Zone\\u0049d\"");
    // A first element whose length makes the list's room, guessed from it with a quarter to
    // spare, one element short of what the records may take.
    const auto sizingFirst = [](std::size_t recordBytes, std::size_t elementBytes) {
        const std::size_t room = recordBytes / elementBytes - 3;
        const std::size_t length = kDecoded / (room * 4 / 5);
        return R"({"note":")" + std::string(length - 11, 'x') + R"("},)";
    };
    // One text of 500 MiB that starts with an escape.
    Answer escapedText{kSuccess + R"({"ServiceName":"\u0041)", std::string(1 << 16, 'A'), "",
                       "\"}]}", kDecoded};
    escapedText.separator = "";
    const std::string zone = R"({"id":"0123456789abcdef","name":"abcdefghijklmnop"})";
    // A page of zones that holds one zone, whose name is 480 MiB, and says there are `pages`.
    const auto longZoneName = [](int pages) {
        Answer page{kSuccess + R"({"id":"subscribed","name":")", std::string(1 << 16, 'z'), "",
                    R"("}],"result_info":{"page":1,"total_pages":)" + std::to_string(pages) + "}}",
                    std::size_t{480} << 20};
        page.separator = "";
        return Case{page, true};
    };
    const auto made = [](void (*make)(std::string&, std::size_t), std::size_t count) {
        Answer answer{kSuccess, "", "", "]}", sizeOf(make, count)};
        answer.make = make;
        return Case{answer, false};
    };

    return {
        {"bomb",
         {{R"({"result":[)", R"({"ProductName":"Workers","Quantity":"1.00","Price":"0.0"})", "{}",
           "]}", kDecoded},
          true}},
        {"empty-rows", {{kSuccess, "{}", "", "]}", kDecoded}, true}},
        {"empty-rows-fit",
         {{kSuccess, "{}", "", "]}", (maxUsageRecordBytes / sizeof(Usage) - 1) * 3}, false}},
        // The smallest row that makes a charge, repeated as many times as the rows may take
        // beside the reader's own table of texts:
        // each a charge, and issues of a missing billing period, cost and a repeated identity.
        {"charge-rows-fit",
         {{kSuccess, kChargeRow, "", "]}",
           (maxUsageRecordBytes / sizeof(Usage) - 16) * (kChargeRow.size() + 1)},
          false}},
        {"zeros-info", {{R"({"success":true,"result":[)", "0", "", "]}", kDecoded}, true}},
        {"zeros-usage", {{kSuccess, "0", "", "]}", kDecoded}, true}},
        {"late-decline", {{kSuccess, "", declining, "]}", kDecoded, bench::appendUsageRow}, false}},
        {"late-escaped-key",
         {{kSuccess, "", escaped, "]}", kDecoded, bench::appendUsageRow}, false}},
        // Answers of account subscriptions (the usage answer of these accounts is empty).
        {"api-subscriptions-subscriptions", {{kSuccess, kSubscription, "", "]}", kDecoded}, true}},
        {"empty-subscriptions-subscriptions", {{kSuccess, "{}", "", "]}", kDecoded}, true}},
        {"escaped-text", {escapedText, true}},
        {"sized-rows",
         {{kSuccess + sizingFirst(maxUsageRecordBytes, sizeof(Usage)), "{}", "", "]}", kDecoded},
          true}},
        {"sized-subscriptions-subscriptions",
         {{kSuccess + sizingFirst(maxAnswerRecordBytes, sizeof(Subscription)), "{}", "", "]}",
           kDecoded},
          true}},
        // The API's rows up to the cap with the API's subscriptions up to the cap, and with
        // 500 MiB of zones too.
        {"real-both",
         {{kSuccess, "", "", "]}", std::size_t{486'000'000}, bench::appendUsageRow}, false}},
        {"real-both-subscriptions",
         {{kSuccess, kSubscription, "", "]}", std::size_t{499} << 20}, true}},
        {"real-all",
         {{kSuccess, "", "", "]}", std::size_t{486'000'000}, bench::appendUsageRow}, false}},
        {"real-all-subscriptions",
         {{kSuccess, kSubscription, "", "]}", std::size_t{499} << 20}, true}},
        {"real-all-zones",
         {{kSuccess, zone, "", R"(],"result_info":{"page":1,"total_pages":1}})", kDecoded}, true}},
        // Texts the assembly used to copy after reading: zone names (each zone here has a
        // subscription), currencies of account subscriptions, and usage rows that each bring
        // a product, a currency or all their texts of their own.
        {"zone-pages-1-zones", longZoneName(1)},
        {"zone-pages-2-zones", longZoneName(2)},
        {"zone-pages-4-zones", longZoneName(4)},
        {"own-currencies-subscriptions", made(appendOwnCurrency, 115'000)},
        {"own-services", made(appendOwnService, 450'000)},
        {"own-currency-rows", made(appendOwnCurrencyRow, 450'000)},
        {"distinct-texts-150k", made(appendDistinctTexts, 150'000)},
        {"distinct-texts-100k", made(appendDistinctTexts, 100'000)},
    };
}

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool sendText(int fd, const std::string& body, bool gzip) {
    const std::string head = std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n") +
                             (gzip ? "Content-Encoding: gzip\r\n" : "") +
                             "Content-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    return sendAll(fd, head.data(), head.size()) && sendAll(fd, body.data(), body.size());
}

// The account id of a target "/accounts/<id>/...".
std::string accountOf(const std::string& target) {
    const std::size_t from = std::strlen("/accounts/");
    return target.substr(from, target.find('/', from) - from);
}

// Answers each connection by its target, then closes it; runs until killed. Compressed
// answers are made once, on first request.
[[noreturn]] void serve(int listener) {
    const auto all = cases();
    std::map<std::string, std::string> compressed;
    const std::string endless(1 << 16, '7');
    const std::string info =
        R"({"success":true,"result":{"covered":true,"subscriptions":[{"id":"s",)"
        R"("billing_cycle_anchor_timestamp":"2026-01-01T00:00:00Z","start_timestamp":"2026-01-01T00:00:00Z"}]}})";
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const std::size_t space = request.find(' ');
        const std::string target =
            request.substr(space + 1, request.find(' ', space + 1) - space - 1);
        const auto answer = [&](const std::string& name) {
            const Case& c = all.at(name);
            if (c.gzip) {
                auto [at, made] = compressed.try_emplace(name);
                if (made) {
                    at->second = gzipped(c.answer);
                }
                sendText(fd, at->second, true);
            } else {
                const std::string head =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: "
                    "close\r\n\r\n";
                bool open = sendAll(fd, head.data(), head.size());
                produce(c.answer, [&](const std::string& chunk) {
                    open = open && sendAll(fd, chunk.data(), chunk.size());
                });
            }
        };
        if (target == "/bomb") {
            answer("bomb");
        } else if (target == "/endless") {
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
            if (sendAll(fd, head.data(), head.size())) {
                while (sendAll(fd, endless.data(), endless.size())) {
                }
            }
        } else if (target.starts_with("/zones?account.id=")) {
            const std::size_t from = std::strlen("/zones?account.id=");
            const std::string account = target.substr(from, target.find('&') - from);
            if (all.contains(account + "-zones")) {
                answer(account + "-zones");
            } else {
                sendText(fd,
                         R"({"success":true,"result":[],"result_info":{"page":1,"total_pages":1}})",
                         false);
            }
        } else if (target == "/zones/subscribed/subscription") {
            sendText(fd, R"({"success":true,"errors":[],"result":)" + kSubscription + "}", false);
        } else if (target.starts_with("/zones")) {
            sendText(fd, R"({"success":true,"errors":[],"result":null})", false);
        } else if (target.ends_with("/subscriptions")) {
            const std::string account = accountOf(target);
            if (all.contains(account + "-subscriptions")) {
                answer(account + "-subscriptions");
            } else {
                sendText(fd, R"({"success":true,"result":[]})", false);
            }
        } else if (target.ends_with("/billable-usage/info")) {
            const std::string account = accountOf(target);
            if (all.contains(account + "-info")) {
                answer(account + "-info");
            } else {
                sendText(fd, info, false);
            }
        } else if (all.contains(accountOf(target))) {
            answer(accountOf(target));
        } else {
            sendText(fd, R"({"success":true,"result":[]})", false);
        }
        close(fd);
    }
}

struct Server {
    pid_t pid = -1;
    int port = 0;

    Server() {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 4) != 0) {
            throw std::runtime_error("listen");
        }
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // Forked before any client thread exists; the child only serves.
        pid = fork();
        if (pid == 0) {
            serve(listener);
        }
        close(listener);
    }
    ~Server() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

Server& server() {
    static Server instance;
    return instance;
}

// The wire and decoded sizes of a case's answer, counted here as the server makes them.
void sizeCounters(benchmark::State& state, const std::string& name) {
    const Case c = cases().at(name);
    std::size_t decoded = 0;
    produce(c.answer, [&](const std::string& chunk) { decoded += chunk.size(); });
    state.counters["answer_MiB"] = static_cast<double>(decoded) / (1 << 20);
    if (c.gzip) {
        state.counters["wire_KB"] = static_cast<double>(gzipped(c.answer).size()) / 1e3;
    }
}

// Resident memory from here on, from a fresh peak.
struct PeakWatch {
    double before;
    PeakWatch() {
        malloc_trim(0);
        before = statusBytes("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5";
    }
    double growth() const { return statusBytes("VmHWM:") - before; }
};

void fetchHostile(benchmark::State& state, const char* path, const char* name) {
    Server& s = server();
    sizeCounters(state, name);
    HttpRequest request;
    request.url = s.base() + path;
    request.timeoutSeconds = 120;
    CurlTransport transport;  // the default cap
    bool refused = false;
    double growth = 0;
    double transportGrowth = 0;
    for (auto _ : state) {
        const PeakWatch watch;
        try {
            const HttpResponse response = transport.data(request, {});
            transportGrowth = watch.growth();
            auto rows = decodeEnvelope<std::vector<Usage>>(response.body);
            benchmark::DoNotOptimize(rows);
        } catch (const BillingError& e) {
            refused = true;
            state.SetLabel(e.what());
        }
        growth = watch.growth();
    }
    state.counters["peak_x_cap"] = growth / static_cast<double>(kCap);
    state.counters["transport_x_cap"] = transportGrowth / static_cast<double>(kCap);
    state.counters["refused"] = refused ? 1 : 0;
}

void BM_GzipBombRefused(benchmark::State& state) {
    fetchHostile(state, "/bomb", "bomb");
}
void BM_EndlessStreamRefused(benchmark::State& state) {
    Server& s = server();
    HttpRequest request;
    request.url = s.base() + "/endless";
    request.timeoutSeconds = 120;
    CurlTransport transport;
    bool refused = false;
    double growth = 0;
    for (auto _ : state) {
        const PeakWatch watch;
        try {
            benchmark::DoNotOptimize(transport.data(request, {}));
        } catch (const BillingError& e) {
            refused = true;
            state.SetLabel(e.what());
        }
        growth = watch.growth();
    }
    state.counters["peak_x_cap"] = growth / static_cast<double>(kCap);
    state.counters["refused"] = refused ? 1 : 0;
}

// A whole fetch of the account named after the case, on a worker thread as the application
// runs it.
void wholeFetch(benchmark::State& state, const char* name, const char* answer = nullptr) {
    Server& s = server();
    sizeCounters(state, answer ? answer : name);
    const BillingService service(std::make_shared<CurlTransport>(), std::nullopt, s.base());
    bool refused = false;
    double growth = 0;
    double seconds = 0;
    double issues = 0;
    double lines = 0;
    for (auto _ : state) {
        const PeakWatch watch;
        const auto t0 = Clock::now();
        std::thread worker([&] {
            try {
                const BillingSnapshot snapshot = service.fetchSnapshot(
                    AccountProfile{name, name}, "tok-123", bench::kCycle, bench::kNow);
                issues = static_cast<double>(snapshot.issues().size());
                lines = static_cast<double>(snapshot.subscriptions().size());
                // An answer the fetch went on without says why.
                for (const std::string& issue : snapshot.issues()) {
                    if (issue.find("unavailable") != std::string::npos) {
                        state.SetLabel(issue);
                        break;
                    }
                }
            } catch (const BillingError& e) {
                refused = true;
                state.SetLabel(e.what());
            }
        });
        worker.join();
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        growth = watch.growth();
    }
    state.counters["peak_x_cap"] = growth / static_cast<double>(kCap);
    state.counters["refused"] = refused ? 1 : 0;
    state.counters["issues"] = issues;
    state.counters["subscription_lines"] = lines;
    state.counters["seconds"] = seconds;
}

BENCHMARK(BM_GzipBombRefused)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndlessStreamRefused)->Iterations(1)->Unit(benchmark::kMillisecond);

// Whole fetches of one account each (the server answers with the cases named after it), by
// the benchmark's name.
struct Fetch {
    const char* benchmark;
    const char* account;
    const char* answer = nullptr;  // the case whose size is reported, when not the account's
};
const Fetch fetches[] = {
    {"BM_EmptyRows", "empty-rows"},
    {"BM_EmptyRowsThatFit", "empty-rows-fit"},
    {"BM_ChargeRowsThatFit", "charge-rows-fit"},
    {"BM_ZerosAsInfo", "zeros", "zeros-info"},
    {"BM_ZerosAsUsage", "zeros-usage"},
    {"BM_LateDecline", "late-decline"},
    {"BM_LateEscapedKey", "late-escaped-key"},
    // Records of answers other than usage may take up to the cap: the API's subscriptions are
    // read whatever their count, at a peak under twice the cap.
    {"BM_SubscriptionsOfTheAPI", "api-subscriptions", "api-subscriptions-subscriptions"},
    {"BM_EmptySubscriptions", "empty-subscriptions", "empty-subscriptions-subscriptions"},
    // Shapes that once peaked past their bounds: a text that starts with an escape (its
    // unescaped copy and its shared copy), lists whose first element sizes their room one short
    // of what the records may take (and then grew, keeping both arrays), and fetches whose
    // answers each fit their own limit but not together.
    {"BM_EscapedText", "escaped-text"},
    {"BM_RowsSizedByTheFirst", "sized-rows"},
    {"BM_SubscriptionsSizedByTheFirst", "sized-subscriptions", "sized-subscriptions-subscriptions"},
    {"BM_RealRowsAndSubscriptions", "real-both", "real-both-subscriptions"},
    {"BM_RealRowsSubscriptionsAndZones", "real-all", "real-all-zones"},
    // Texts copied after reading count too: a zone named with 480 MiB on each of 1, 2 and 4
    // pages, 115,000 subscriptions each in a currency of its own, and usage rows whose
    // products, currencies or texts are each their own.
    {"BM_LongZoneNames/pages:1", "zone-pages-1", "zone-pages-1-zones"},
    {"BM_LongZoneNames/pages:2", "zone-pages-2", "zone-pages-2-zones"},
    {"BM_LongZoneNames/pages:4", "zone-pages-4", "zone-pages-4-zones"},
    {"BM_OwnCurrencies", "own-currencies", "own-currencies-subscriptions"},
    {"BM_RowsOfOwnProducts", "own-services"},
    {"BM_RowsOfOwnCurrencies", "own-currency-rows"},
    {"BM_RowsOfDistinctTexts/rows:150000", "distinct-texts-150k"},
    {"BM_RowsOfDistinctTexts/rows:100000", "distinct-texts-100k"},
};
const bool fetchesRegistered = [] {
    for (const Fetch& f : fetches) {
        benchmark::RegisterBenchmark(
            f.benchmark, [f](benchmark::State& state) { wholeFetch(state, f.account, f.answer); })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

// A usage answer whose rows' descriptions are 40 bytes, all different: alike but for bytes
// 8 to 15, or alike but for their last 8 bytes.
std::string describedRows(std::size_t rows, bool colliding) {
    std::string out = kSuccess;
    char description[41];
    for (std::size_t i = 0; i < rows; ++i) {
        std::snprintf(description, sizeof description,
                      colliding ? "Workers-%08zu-requests-of-the-cycle----"
                                : "Workers-requests-of-the-cycle---%08zu",
                      i);
        std::string row;
        bench::appendUsageRow(row, i);
        const std::size_t from = row.find("\"ChargeDescription\":\"") + 21;
        row.replace(from, row.find('"', from) - from, description);
        if (i != 0) {
            out += ',';
        }
        out += row;
    }
    out += "]}";
    out.reserve(out.size() + simdjson::SIMDJSON_PADDING);
    return out;
}

BillingSnapshot readAndAssemble(const std::string& answer, std::stop_token stop = {}) {
    const auto usage = decodeEnvelope<std::vector<Usage>>(answer, stop).result;
    return assembleSnapshot(AccountProfile{"acc-bench", "Bench"}, {bench::kCycle}, bench::kCycle,
                            bench::kNow, {}, usage, {}, {}, std::nullopt, stop);
}

void BM_CollidingTexts(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const std::string colliding = describedRows(rows, true);
    const std::string ordinary = describedRows(rows, false);
    Clock::duration slow{}, fast{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(readAndAssemble(colliding));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(readAndAssemble(ordinary));
        const auto t2 = Clock::now();
        slow += t1 - t0;
        fast += t2 - t1;
    }
    state.counters["ratio"] =
        std::chrono::duration<double>(slow).count() / std::chrono::duration<double>(fast).count();
    state.counters["colliding_s"] =
        std::chrono::duration<double>(slow).count() / static_cast<double>(state.iterations());

    // A stop requested a quarter into the call's time.
    std::stop_source source;
    Clock::time_point stopped;
    Clock::time_point ended;
    std::thread worker([&] {
        try {
            benchmark::DoNotOptimize(readAndAssemble(colliding, source.get_token()));
        } catch (const CancellationError&) {
        }
        ended = Clock::now();
    });
    std::this_thread::sleep_for(slow / state.iterations() / 4);
    stopped = Clock::now();
    source.request_stop();
    worker.join();
    state.counters["stop_ms"] = std::chrono::duration<double, std::milli>(ended - stopped).count();
}
BENCHMARK(BM_CollidingTexts)
    ->Arg(20'000)
    ->Arg(200'000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace spendlark
