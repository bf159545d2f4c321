// A whole fetch of an account with 500 zones (3 + 10 pages + 500 zones = 513 requests)
// against the loopback model of the billing API, beside the same 513 requests made one by
// one with plain libcurl: once over one reused connection, once with a new connection each.
//
// The plain requests carry what the default transport sends (the token, and Accept-Encoding
// for every encoding libcurl decodes), so the server does the same work for both; the
// "identity" run leaves Accept-Encoding out and shows what answering compressed costs the
// server.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/api/CurlTransport.h"
#include "core/fetch/BillingService.h"
#include "core/model/Calendar.h"
#include "support/ApiServer.h"
#include "support/BillingApiModel.h"

namespace spendlark {
namespace {

using test::ApiServer;
using test::BillingApiModel;

constexpr int kZones = 500;
const std::string kToken = "bench-token-0123456789";
const Instant kNow = calendar::instantOf({2025, 3, 20}, 10);

// The server and its model live for the whole program: tearing a server down while a
// connection is kept open would wait for the keep-alive time-out.
struct Account {
    ApiServer server;
    BillingApiModel model{server, "acc-bench", kToken};
    std::vector<std::string> urls;

    Account() {
        model.anchorsJson = {
            BillingApiModel::anchor("paygo", "2024-01-15T00:00:00Z", "2024-01-01T00:00:00Z")};
        const std::string start = "2025-03-15T00:00:00Z";
        const char* ends[] = {"2025-03-16T00:00:00Z", "2025-03-17T00:00:00Z",
                              "2025-03-18T00:00:00Z", "2025-03-19T00:00:00Z"};
        for (int service = 0; service < 12; ++service) {
            const std::string name = "Service " + std::to_string(service);
            for (int day = 0; day < 4; ++day) {
                model.usageRowsJson.push_back(BillingApiModel::usageRow(
                    name, "Requests", day == 0 ? start : ends[day - 1], ends[day], start, "0.25",
                    std::to_string(day + 1) + ".25"));
            }
        }
        model.accountSubscriptionsJson = {BillingApiModel::subscription(
            "acct", "5", "2025-03-15T00:00:00Z", "2025-04-15T00:00:00Z")};
        for (int i = 0; i < kZones; ++i) {
            BillingApiModel::ModelZone zone{
                "zone" + std::to_string(i), "site" + std::to_string(i) + ".example",
                BillingApiModel::ModelZone::Plan::noActiveSubscription, ""};
            if (i % 10 == 0) {
                zone.plan = BillingApiModel::ModelZone::Plan::subscription;
                zone.subscriptionJson = BillingApiModel::subscription(
                    "zs" + std::to_string(i), "20", "2025-03-15T00:00:00Z", "2025-04-15T00:00:00Z");
            }
            model.zones.push_back(std::move(zone));
        }
        model.install();

        // The requests of one fetch, to replay with plain libcurl.
        BillingService service(std::make_shared<CurlTransport>(), std::nullopt, server.baseURL());
        service.fetchSnapshot(AccountProfile{model.accountId, "Bench"}, kToken, std::nullopt, kNow);
        for (const auto& target : BillingApiModel::targets(server)) {
            urls.push_back(server.url(target));
        }
    }
};

Account& account() {
    static Account* instance = new Account();  // never destroyed: see above
    return *instance;
}

std::size_t keep(char* data, std::size_t size, std::size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// A plain easy handle that sends what the default transport sends.
void configure(CURL* easy, curl_slist* headers, std::string* body, bool compressed = true) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    if (compressed) {
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, body);
}

curl_slist* tokenHeader() {
    return curl_slist_append(nullptr, ("Authorization: Bearer " + kToken).c_str());
}

void BM_FetchSnapshot(benchmark::State& state) {
    Account& a = account();
    const BillingService service(
        std::make_shared<CurlTransport>(CurlTransportOptions{}, std::make_shared<CurlSession>()),
        std::nullopt, a.server.baseURL());
    const std::size_t before = a.server.connectionCount();
    for (auto _ : state) {
        auto snapshot = service.fetchSnapshot(AccountProfile{a.model.accountId, "Bench"}, kToken,
                                              std::nullopt, kNow);
        if (!snapshot.issues().empty()) {
            state.SkipWithError("the fetch left issues");
        }
        benchmark::DoNotOptimize(snapshot);
    }
    state.counters["requests"] = static_cast<double>(a.urls.size());
    // Per fetch; the server closes a connection after 1000 requests.
    state.counters["connections"] =
        benchmark::Counter(static_cast<double>(a.server.connectionCount() - before),
                           benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(a.urls.size()));
}
BENCHMARK(BM_FetchSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fetch's own cost: the same fetch over a bare transport of one reused easy handle,
// without the default transport's stop handling, redirect checks and connection pool.
class BareCurlTransport : public BillingTransport {
public:
    BareCurlTransport() : easy_(curl_easy_init()) {
        curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &keep);
    }
    ~BareCurlTransport() override { curl_easy_cleanup(easy_); }

    HttpResponse data(const HttpRequest& request, std::stop_token) override {
        HttpResponse response;
        curl_slist* headers = nullptr;
        for (const auto& [name, value] : request.headers) {
            headers = curl_slist_append(headers, (name + ": " + value).c_str());
        }
        curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &response.body);
        const CURLcode result = curl_easy_perform(easy_);
        curl_slist_free_all(headers);
        if (result != CURLE_OK) {
            throw std::runtime_error("request failed");
        }
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &response.status);
        return response;
    }

private:
    CURL* easy_;
};

void BM_FetchSnapshotBareTransport(benchmark::State& state) {
    Account& a = account();
    const BillingService service(std::make_shared<BareCurlTransport>(), std::nullopt,
                                 a.server.baseURL());
    for (auto _ : state) {
        auto snapshot = service.fetchSnapshot(AccountProfile{a.model.accountId, "Bench"}, kToken,
                                              std::nullopt, kNow);
        benchmark::DoNotOptimize(snapshot);
    }
    state.counters["requests"] = static_cast<double>(a.urls.size());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(a.urls.size()));
}
BENCHMARK(BM_FetchSnapshotBareTransport)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same requests through the default transport alone, without decoding the answers.
void BM_TransportRequests(benchmark::State& state) {
    Account& a = account();
    CurlTransport transport(CurlTransportOptions{}, std::make_shared<CurlSession>());
    HttpRequest request;
    request.headers = {{"Authorization", "Bearer " + kToken}};
    for (auto _ : state) {
        for (const auto& url : a.urls) {
            request.url = url;
            if (transport.data(request, {}).body.empty()) {
                state.SkipWithError("empty answer");
            }
        }
    }
    state.counters["requests"] = static_cast<double>(a.urls.size());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(a.urls.size()));
}
BENCHMARK(BM_TransportRequests)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same requests, one after another, with one easy handle (its connection is reused).
void BM_PlainLibcurlReused(benchmark::State& state, bool compressed) {
    Account& a = account();
    CURL* easy = curl_easy_init();
    curl_slist* headers = tokenHeader();
    std::string body;
    configure(easy, headers, &body, compressed);
    for (auto _ : state) {
        for (const auto& url : a.urls) {
            body.clear();
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            if (curl_easy_perform(easy) != CURLE_OK) {
                state.SkipWithError("request failed");
            }
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    state.counters["requests"] = static_cast<double>(a.urls.size());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(a.urls.size()));
}
BENCHMARK_CAPTURE(BM_PlainLibcurlReused, same_headers, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_PlainLibcurlReused, identity, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A whole fetch over the plain libcurl replay of its requests (one reused connection, the
// same headers), the two taking turns in every iteration so that both see the same machine.
void BM_FetchOverPlainLibcurl(benchmark::State& state) {
    Account& a = account();
    const BillingService service(
        std::make_shared<CurlTransport>(CurlTransportOptions{}, std::make_shared<CurlSession>()),
        std::nullopt, a.server.baseURL());
    CURL* easy = curl_easy_init();
    curl_slist* headers = tokenHeader();
    std::string body;
    configure(easy, headers, &body);
    std::chrono::steady_clock::duration fetching{}, plain{};
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto snapshot = service.fetchSnapshot(AccountProfile{a.model.accountId, "Bench"}, kToken,
                                              std::nullopt, kNow);
        benchmark::DoNotOptimize(snapshot);
        const auto t1 = std::chrono::steady_clock::now();
        for (const auto& url : a.urls) {
            body.clear();
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            if (curl_easy_perform(easy) != CURLE_OK) {
                state.SkipWithError("request failed");
            }
        }
        const auto t2 = std::chrono::steady_clock::now();
        fetching += t1 - t0;
        plain += t2 - t1;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    state.counters["fetch_over_plain"] = std::chrono::duration<double>(fetching).count() /
                                         std::chrono::duration<double>(plain).count();
}
BENCHMARK(BM_FetchOverPlainLibcurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The same requests with a new handle, and so a new connection, for each.
void BM_PlainLibcurlNewConnections(benchmark::State& state) {
    Account& a = account();
    curl_slist* headers = tokenHeader();
    std::string body;
    for (auto _ : state) {
        for (const auto& url : a.urls) {
            CURL* easy = curl_easy_init();
            body.clear();
            configure(easy, headers, &body);
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            if (curl_easy_perform(easy) != CURLE_OK) {
                state.SkipWithError("request failed");
            }
            curl_easy_cleanup(easy);
        }
    }
    curl_slist_free_all(headers);
    state.counters["requests"] = static_cast<double>(a.urls.size());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(a.urls.size()));
}
BENCHMARK(BM_PlainLibcurlNewConnections)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace spendlark
