// A refresh pass of the application model over 50 stale accounts against the loopback model
// of the billing API, beside the same 50 fetches made one after another without the model; and
// the same pass with the main window open on the Overview page and the tray panel open beside
// it (offscreen), as a user watching the figures come in has them.
//
// The pass reports the longest stretch in which the main thread ran without returning to its
// event loop (from the dispatcher's "awake" to its next "about to block", and the call that
// starts the pass): the interface stays responsive while that is under one frame (16 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include "Spendlark/base/Localization.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/views/MainWindow.h"
#include "Spendlark/views/PanelHost.h"
#include "core/api/CurlTransport.h"
#include "core/fetch/BillingService.h"
#include "support/ApiServer.h"
#include "support/BillingApiModel.h"

namespace spendlark {
namespace {

using Clock = std::chrono::steady_clock;
using test::ApiResponse;
using test::ApiServer;
using test::BillingApiModel;

constexpr int kAccounts = 50;
const std::string kToken = "bench-token-0123456789";

class FixedTokens final : public TokenStore {
public:
    void save(const std::string&, const std::string&) override {}
    std::optional<std::string> load(const std::string&) override { return kToken; }
    void remove(const std::string&) override {}
};

std::string accountID(int i) {
    std::string id = "acc-";
    id.append(std::to_string(100 + i));
    return id;
}

// One server with 50 accounts, each with anchors, a month of usage rows for a few products and
// one subscription. Lives for the whole program (see fetch_bench.cpp on keep-alive).
struct World {
    ApiServer server;
    std::vector<std::unique_ptr<BillingApiModel>> models;
    QTemporaryDir dir;

    World() {
        static int argc = 1;
        static char name[] = "refresh_pass_bench";
        static char* argv[] = {name, nullptr};
        // The views are drawn offscreen; never destroyed, like the application's.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        new QApplication(argc, argv);
        previewLanguageOverride = "en";

        for (int i = 0; i < kAccounts; ++i) {
            auto model = std::make_unique<BillingApiModel>(server, accountID(i), kToken);
            model->anchorsJson = {
                BillingApiModel::anchor("paygo", "2024-01-15T00:00:00Z", "2024-01-01T00:00:00Z")};
            const std::string start = "2025-03-15T00:00:00Z";
            const char* days[] = {"2025-03-15T00:00:00Z", "2025-03-16T00:00:00Z",
                                  "2025-03-17T00:00:00Z", "2025-03-18T00:00:00Z",
                                  "2025-03-19T00:00:00Z"};
            const char* cumulative[] = {"0.25", "0.50", "0.75", "1.00"};
            for (int service = 0; service < 6; ++service) {
                std::string serviceName = "Service ";
                serviceName.append(std::to_string(service));
                for (int day = 0; day < 4; ++day) {
                    model->usageRowsJson.push_back(
                        BillingApiModel::usageRow(serviceName, "Requests", days[day], days[day + 1],
                                                  start, "0.25", cumulative[day]));
                }
            }
            model->accountSubscriptionsJson = {BillingApiModel::subscription(
                "acct", "5", "2025-03-15T00:00:00Z", "2025-04-15T00:00:00Z")};
            model->install();
            models.push_back(std::move(model));
        }
        // The zones route is shared by all accounts: one empty page for each.
        server.on(BillingApiModel::zonesPath(), [](const test::ReceivedRequest&) {
            return ApiResponse::json(
                200,
                BillingApiModel::success(
                    "[]", R"({"page":1,"per_page":50,"count":0,"total_count":0,"total_pages":1})"));
        });
    }

    std::string accountsJSON() const {
        std::string json = "[";
        for (int i = 0; i < kAccounts; ++i) {
            json.append(i ? "," : "").append(R"({"id":")").append(accountID(i));
            json.append(R"(","name":"Bench","source":"cloudflare"})");
        }
        return json.append("]");
    }
};

World& world() {
    static World* instance = new World();
    return *instance;
}

Instant systemNow() {
    using namespace std::chrono;
    return Instant::fromUnix(duration<double>(system_clock::now().time_since_epoch()).count());
}

// The main thread's busy stretches: from the event dispatcher's "awake" to its next "about to
// block" (and the call that starts the pass). Waiting in poll() is not busy, however long the
// scheduler takes to wake the thread on a loaded machine.
class BusyMeter {
public:
    BusyMeter() {
        auto* dispatcher = QAbstractEventDispatcher::instance();
        awake_ =
            QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [this] { start(); });
        block_ = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock,
                                  [this] { note(); });
    }
    ~BusyMeter() {
        QObject::disconnect(awake_);
        QObject::disconnect(block_);
    }
    void start() { since_ = Clock::now(); }
    void note() {
        if (since_) {
            longest_ = std::max(longest_, Clock::now() - *since_);
            since_.reset();
            ++stretches_;
        }
    }
    double longestMs() const { return std::chrono::duration<double, std::milli>(longest_).count(); }
    int stretches() const { return stretches_; }

private:
    QMetaObject::Connection awake_;
    QMetaObject::Connection block_;
    std::optional<Clock::time_point> since_;
    Clock::duration longest_{};
    int stretches_ = 0;
};

void BM_RefreshPass(benchmark::State& state, bool viewsOpen) {
    World& w = world();
    auto defaults = std::make_shared<MemoryDefaultsStore>();
    defaults->setData("accounts", w.accountsJSON());
    AppModelOptions options;
    options.designPreview = false;
    options.defaults = defaults;
    options.tokenStore = std::make_shared<FixedTokens>();
    options.cacheDirectory = std::filesystem::path(w.dir.path().toStdString()) / "cache";
    options.seedSample = false;
    options.startLifecycle = false;
    options.apiBaseURL = w.server.baseURL();
    // Far enough ahead that every snapshot is stale at each pass.
    options.clock = [] { return systemNow() + 30 * 86400.0; };
    options.deliverNotice = [](const NotificationRequest&, std::function<void(bool)> done) {
        done(false);
    };
    options.requestNotificationAuthorization = [] {};
    AppModel model(std::move(options));
    // The cache files an earlier benchmark left are read in the background first: an automatic
    // pass leaves an account alone until its file has arrived.
    const auto reading = [&model] {
        return std::any_of(model.accounts().begin(), model.accounts().end(),
                           [&model](const auto& a) { return model.isCachePending(a.id); });
    };
    while (reading()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    std::unique_ptr<SettingsView> window;
    std::unique_ptr<QWidget> panel;
    if (viewsOpen) {
        window = std::make_unique<SettingsView>(model);
        window->resize(1100, 780);
        window->show();
        panel.reset(makePanel(model, [] {}));
        panel->show();
        QCoreApplication::processEvents();
        if (window->page() != AppPage::overview) {
            state.SkipWithError("the main window did not open on the Overview page");
            return;
        }
    }

    double longest = 0;
    int stretches = 0;
    for (auto _ : state) {
        BusyMeter meter;
        QEventLoop loop;
        bool ended = false;
        meter.start();
        model.refreshStaleAccounts([&] {
            ended = true;
            loop.quit();
        });
        meter.note();
        if (!ended) {
            loop.exec();
        }
        meter.note();
        longest = std::max(longest, meter.longestMs());
        stretches += meter.stretches();
        if (model.snapshots().size() != kAccounts || !model.errors().empty()) {
            state.SkipWithError("the pass did not refresh every account");
            break;
        }
    }
    state.counters["accounts"] = kAccounts;
    state.counters["longest_main_thread_busy_ms"] = longest;
    state.counters["busy_stretches_per_pass"] = stretches / static_cast<double>(state.iterations());
}
BENCHMARK_CAPTURE(BM_RefreshPass, model_alone, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_RefreshPass, overview_and_panel_open, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

// The same fetches, one after another on one thread, with no model around them.
void BM_SequentialFetches(benchmark::State& state) {
    World& w = world();
    const BillingService service(std::make_shared<CurlTransport>(), std::nullopt,
                                 w.server.baseURL());
    for (auto _ : state) {
        for (int i = 0; i < kAccounts; ++i) {
            auto snapshot = service.fetchSnapshot(AccountProfile{accountID(i), "Bench"}, kToken,
                                                  std::nullopt, systemNow());
            benchmark::DoNotOptimize(snapshot);
        }
    }
    state.counters["accounts"] = kAccounts;
}
BENCHMARK(BM_SequentialFetches)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The same, each snapshot also written to a cache as a refresh does: the pass's own cost is
// what it takes beyond this.
void BM_SequentialFetchesAndCacheWrites(benchmark::State& state) {
    World& w = world();
    const BillingService service(std::make_shared<CurlTransport>(), std::nullopt,
                                 w.server.baseURL());
    const SnapshotCache cache(std::filesystem::path(w.dir.path().toStdString()) / "plain");
    for (auto _ : state) {
        for (int i = 0; i < kAccounts; ++i) {
            cache.save(service.fetchSnapshot(AccountProfile{accountID(i), "Bench"}, kToken,
                                             std::nullopt, systemNow()));
        }
    }
    state.counters["accounts"] = kAccounts;
}
BENCHMARK(BM_SequentialFetchesAndCacheWrites)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

}  // namespace
}  // namespace spendlark
