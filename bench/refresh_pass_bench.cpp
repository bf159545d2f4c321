// A refresh pass of the application model over 50 stale accounts against the loopback model
// of the billing API, beside the same 50 fetches made one after another without the model; and
// the same pass with the main window open on the Overview page and the tray panel open beside
// it (offscreen), as a user watching the figures come in has them.
//
// The pass reports the longest stretch in which the main thread ran without returning to its
// event loop (from the dispatcher's "awake" to its next "about to block", and the call that
// starts the pass), and beside it the stall meter's figures (StallMeter.h): the longest single
// event's main-thread CPU time, the events over 16 and 33 ms, and the largest lateness of a
// heartbeat posted every 2 ms. The interface stays responsive while no event takes over one
// frame (16 ms).
//
// BM_LargePass: 20 accounts of 500 products (10,000 usage charges each) with the main window
// and the panel open, the first pass after a start (a new model reading the cache files the
// pass before wrote) and later passes.
//
// BM_LongNamesPass: one account of 10,000 products named with 3,000 characters, three days of
// usage rows, shown in the main window (the panel open too). Each pass replaces the snapshot on
// view; it is measured from its start to three seconds after its end, since memory is given back
// once it ends: the stalls, the main thread's CPU time, and resident memory at the pass's end
// and three seconds after.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <ctime>
#include <fstream>

#include "Spendlark/base/Localization.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/views/MainWindow.h"
#include "Spendlark/views/PanelHost.h"
#include "StallMeter.h"
#include "core/api/CurlTransport.h"
#include "core/fetch/BillingService.h"
#include "support/ApiServer.h"
#include "support/BillingApiModel.h"

namespace spendlark {
namespace {

using Clock = std::chrono::steady_clock;
using bench::MeteredApplication;
using bench::Stalls;
using test::ApiResponse;
using test::ApiServer;
using test::BillingApiModel;

constexpr int kAccounts = 50;
constexpr int kLargeAccounts = 20;
constexpr int kLargeProducts = 500;
const std::string kToken = "bench-token-0123456789";

class FixedTokens final : public TokenStore {
public:
    void save(const std::string&, const std::string&) override {}
    std::optional<std::string> load(const std::string&) override { return kToken; }
    void remove(const std::string&) override {}
    std::optional<std::vector<std::string>> storedAccountIDs() override { return std::nullopt; }
};

std::string accountID(int i) {
    std::string id = "acc-";
    id.append(std::to_string(100 + i));
    return id;
}

// The zones route is shared by all accounts: one empty page for each.
void serveNoZones(ApiServer& server) {
    server.on(BillingApiModel::zonesPath(), [](const test::ReceivedRequest&) {
        return ApiResponse::json(
            200,
            BillingApiModel::success(
                "[]", R"({"page":1,"per_page":50,"count":0,"total_count":0,"total_pages":1})"));
    });
}

// The stored account list of `count` accounts named `name`.
std::string storedAccounts(int count, std::string (*id)(int), const char* name) {
    std::string json = "[";
    for (int i = 0; i < count; ++i) {
        json.append(i ? "," : "").append(R"({"id":")").append(id(i));
        json.append(R"(","name":")").append(name).append(R"(","source":"cloudflare"})");
    }
    return json.append("]");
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
        new MeteredApplication(argc, argv);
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
        serveNoZones(server);
    }

    std::string accountsJSON() const { return storedAccounts(kAccounts, accountID, "Bench"); }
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
// scheduler takes to wake the thread on a loaded machine. A stretch is not counted when the
// meter's heartbeat is all the main thread has handled since the one before.
class BusyMeter {
public:
    BusyMeter() {
        auto* dispatcher = QAbstractEventDispatcher::instance();
        awake_ = QObject::connect(dispatcher, &QAbstractEventDispatcher::awake,
                                  [this] { start(false); });
        block_ = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock,
                                  [this] { note(); });
    }
    ~BusyMeter() {
        QObject::disconnect(awake_);
        QObject::disconnect(block_);
    }
    // counted: a stretch the caller starts itself, not an event of the loop.
    void start(bool counted = true) {
        since_ = Clock::now();
        counted_ = counted;
    }
    void note() {
        if (since_) {
            longest_ = std::max(longest_, Clock::now() - *since_);
            since_.reset();
            const auto dispatched = MeteredApplication::meter().dispatched();
            stretches_ += counted_ || dispatched != dispatched_;
            dispatched_ = dispatched;
        }
    }
    double longestMs() const { return std::chrono::duration<double, std::milli>(longest_).count(); }
    int stretches() const { return stretches_; }

private:
    QMetaObject::Connection awake_;
    QMetaObject::Connection block_;
    std::optional<Clock::time_point> since_;
    // Events other than the heartbeat's dispatched by the end of the last stretch.
    std::int64_t dispatched_ = MeteredApplication::meter().dispatched();
    bool counted_ = false;
    Clock::duration longest_{};
    int stretches_ = 0;
};

// The snapshot a model holds, by value or behind a pointer.
template <typename Held>
const BillingSnapshot& snapshotIn(const Held& held) {
    if constexpr (requires { *held; }) {
        return *held;
    } else {
        return held;
    }
}

// The products of an account's snapshot.
std::size_t productsOf(const AppModel& model, const std::string& accountID) {
    const auto found = model.snapshots().find(accountID);
    if (found == model.snapshots().end()) {
        return 0;
    }
    const auto& totals = snapshotIn(found->second).usageProductTotals();
    return totals ? totals->size() : 0;
}

// The stall figures of the passes of one benchmark, as counters.
void reportStalls(benchmark::State& state, const Stalls& stalls, int passes) {
    state.counters["longest_event_ms"] = stalls.longestEventMs;
    state.counters["longest_event_wall_ms"] = stalls.longestEventWallMs;
    state.counters["heartbeat_late_ms"] = stalls.heartbeatLateMs;
    state.counters["events_over_16ms_per_pass"] = double(stalls.eventsOver16Ms) / passes;
    state.counters["events_over_33ms_per_pass"] = double(stalls.eventsOver33Ms) / passes;
    state.SetLabel("longest: " + stalls.longestEvent());
}

// A model over the accounts of accountsJSON, with the main window on its Overview and the
// panel when viewsOpen, the cache files it finds read.
class Application {
public:
    Application(const World& w, const std::string& accountsJSON, const std::string& baseURL,
                bool viewsOpen, std::function<Instant()> clock) {
        auto defaults = std::make_shared<MemoryDefaultsStore>();
        defaults->setData("accounts", accountsJSON);
        AppModelOptions options;
        options.designPreview = false;
        options.defaults = defaults;
        options.tokenStore = std::make_shared<FixedTokens>();
        options.cacheDirectory = std::filesystem::path(w.dir.path().toStdString()) / "cache";
        options.seedSample = false;
        options.startLifecycle = false;
        options.apiBaseURL = baseURL;
        options.clock = std::move(clock);
        options.deliverNotice = [](const NotificationRequest&, std::function<void(bool)> done) {
            done(false);
        };
        options.requestNotificationAuthorization = [] {};
        model = std::make_unique<AppModel>(std::move(options));
        // The cache files an earlier benchmark left are read in the background first: an
        // automatic pass leaves an account alone until its file has arrived.
        const auto reading = [this] {
            return std::any_of(model->accounts().begin(), model->accounts().end(),
                               [this](const auto& a) { return model->isCachePending(a.id); });
        };
        while (reading()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        }
        if (viewsOpen) {
            window = std::make_unique<SettingsView>(*model);
            window->resize(1100, 780);
            window->show();
            panel.reset(makePanel(*model, [] {}));
            panel->show();
            QCoreApplication::processEvents();
        }
    }

    bool overviewShown() const { return window == nullptr || window->page() == AppPage::overview; }

    // Lets the views finish what they do after they are shown.
    static void settle(int ms) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    }

    struct Pass {
        double longestBusyMs = 0;
        int stretches = 0;
        double seconds = 0;
        Stalls stalls;
    };

    // One automatic pass, measured.
    Pass pass() {
        Pass result;
        BusyMeter meter;
        MeteredApplication::meter().reset();
        QEventLoop loop;
        bool ended = false;
        const auto start = Clock::now();
        meter.start();
        model->refreshStaleAccounts([&] {
            ended = true;
            loop.quit();
        });
        meter.note();
        if (!ended) {
            loop.exec();
        }
        meter.note();
        result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        result.longestBusyMs = meter.longestMs();
        result.stretches = meter.stretches();
        result.stalls = MeteredApplication::meter().stalls();
        return result;
    }

    // Views first, as a user closes the window before quitting.
    ~Application() {
        panel.reset();
        window.reset();
    }

    std::unique_ptr<AppModel> model;
    std::unique_ptr<SettingsView> window;
    std::unique_ptr<QWidget> panel;
};

void BM_RefreshPass(benchmark::State& state, bool viewsOpen) {
    World& w = world();
    // Far enough ahead that every snapshot is stale at each pass.
    Application app(w, w.accountsJSON(), w.server.baseURL(), viewsOpen,
                    [] { return systemNow() + 30 * 86400.0; });
    if (!app.overviewShown()) {
        state.SkipWithError("the main window did not open on the Overview page");
        return;
    }
    double longest = 0;
    int stretches = 0;
    Stalls stalls;
    for (auto _ : state) {
        const auto pass = app.pass();
        longest = std::max(longest, pass.longestBusyMs);
        stretches += pass.stretches;
        stalls.merge(pass.stalls);
        if (app.model->snapshots().size() != kAccounts || !app.model->errors().empty()) {
            state.SkipWithError("the pass did not refresh every account");
            break;
        }
    }
    state.counters["accounts"] = kAccounts;
    state.counters["longest_main_thread_busy_ms"] = longest;
    state.counters["busy_stretches_per_pass"] = stretches / static_cast<double>(state.iterations());
    reportStalls(state, stalls, int(state.iterations()));
}
BENCHMARK_CAPTURE(BM_RefreshPass, model_alone, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_RefreshPass, overview_and_panel_open, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

// 20 accounts whose usage answers hold 500 products over 20 days: 10,000 usage charges each.
// Their cycle began 21 days ago (the fetch takes its cycle from the system's clock); the model's
// clock moves seven hours ahead of it (past the snapshots' staleness) before each pass.
struct LargeWorld {
    ApiServer server;
    std::vector<std::unique_ptr<BillingApiModel>> models;
    std::atomic<int> hours{0};

    std::function<Instant()> clock() {
        return [this] { return systemNow() + hours.load() * 3600.0; };
    }
    void nextPass() { hours += 7; }

    static std::string accountID(int i) { return "large-" + std::to_string(100 + i); }

    LargeWorld() {
        QDate start = QDateTime::currentDateTimeUtc().date().addDays(-21);
        if (start.day() > 28) {
            start = start.addDays(28 - start.day());  // a day every month has
        }
        const auto at = [](QDate day) {
            return day.toString(QStringLiteral("yyyy-MM-dd")).toStdString() + "T00:00:00Z";
        };
        std::vector<std::string> days;
        for (int day = 0; day <= 20; ++day) {
            days.push_back(at(start.addDays(day)));
        }
        const std::string anchor = "2024-01-" + at(start).substr(8);
        for (int i = 0; i < kLargeAccounts; ++i) {
            auto model = std::make_unique<BillingApiModel>(server, accountID(i), kToken);
            model->anchorsJson = {BillingApiModel::anchor("paygo", anchor, "2024-01-01T00:00:00Z")};
            for (int product = 0; product < kLargeProducts; ++product) {
                const std::string name = "Service " + std::to_string(product);
                for (std::size_t day = 0; day + 1 < days.size(); ++day) {
                    model->usageRowsJson.push_back(BillingApiModel::usageRow(
                        name, "Requests", days[day], days[day + 1], days.front(), "0.05",
                        std::to_string(0.05 * double(day + 1)), product % 2 ? "USD" : "EUR"));
                }
            }
            model->accountSubscriptionsJson = {
                BillingApiModel::subscription("acct", "5", days.front(), at(start.addMonths(1)))};
            model->install();
            models.push_back(std::move(model));
        }
        serveNoZones(server);
    }

    std::string accountsJSON() const { return storedAccounts(kLargeAccounts, accountID, "Large"); }
};

LargeWorld& largeWorld() {
    world();  // the application
    static LargeWorld* instance = new LargeWorld();
    // The first start finds the cache files of a pass made before it.
    static const bool cached = [] {
        Application app(world(), instance->accountsJSON(), instance->server.baseURL(), false,
                        instance->clock());
        instance->nextPass();
        app.pass();
        return true;
    }();
    (void)cached;
    return *instance;
}

// A pass over the large accounts with the main window and the panel open: firstAfterStart, each
// one the first pass of a new model that has just read its cache files and shown its views;
// else later passes of one model.
void BM_LargePass(benchmark::State& state, bool firstAfterStart) {
    LargeWorld& large = largeWorld();
    const auto start = [&large] {
        auto app = std::make_unique<Application>(world(), large.accountsJSON(),
                                                 large.server.baseURL(), true, large.clock());
        // The views finish their rows and the cache reads settle before the pass.
        Application::settle(2000);
        return app;
    };
    std::unique_ptr<Application> app = firstAfterStart ? nullptr : start();
    if (app) {
        large.nextPass();
        app->pass();  // the first is not one of these
    }
    double longest = 0;
    Stalls stalls;
    for (auto _ : state) {
        if (firstAfterStart) {
            app.reset();
            app = start();
        }
        if (!app->overviewShown()) {
            state.SkipWithError("the main window did not open on the Overview page");
            break;
        }
        large.nextPass();
        const auto pass = app->pass();
        state.SetIterationTime(pass.seconds);
        longest = std::max(longest, pass.longestBusyMs);
        stalls.merge(pass.stalls);
        if (app->model->snapshots().size() != kLargeAccounts || !app->model->errors().empty()) {
            state.SkipWithError("the pass did not refresh every account");
            break;
        }
    }
    state.counters["accounts"] = kLargeAccounts;
    state.counters["products"] =
        app ? double(productsOf(*app->model, LargeWorld::accountID(0))) : 0;
    state.counters["longest_main_thread_busy_ms"] = longest;
    reportStalls(state, stalls, int(state.iterations()));
}
BENCHMARK_CAPTURE(BM_LargePass, first_after_start, true)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_LargePass, later, false)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

constexpr int kLongProducts = 10'000;
constexpr std::size_t kLongNameLength = 3'000;

// One account whose usage answers hold 10,000 products named with 3,000 characters over three
// days; its cycle began four days ago. The model's clock moves seven hours ahead before each
// pass, as LargeWorld's does.
struct LongNameWorld {
    ApiServer server;
    std::unique_ptr<BillingApiModel> model;
    std::atomic<int> hours{0};

    static std::string accountID() { return "long-100"; }
    std::function<Instant()> clock() {
        return [this] { return systemNow() + hours.load() * 3600.0; };
    }
    void nextPass() { hours += 7; }

    LongNameWorld() {
        QDate start = QDateTime::currentDateTimeUtc().date().addDays(-4);
        if (start.day() > 28) {
            start = start.addDays(28 - start.day());
        }
        const auto at = [](QDate day) {
            return day.toString(QStringLiteral("yyyy-MM-dd")).toStdString() + "T00:00:00Z";
        };
        const std::string anchor = "2024-01-" + at(start).substr(8);
        model = std::make_unique<BillingApiModel>(server, accountID(), kToken);
        model->anchorsJson = {BillingApiModel::anchor("paygo", anchor, "2024-01-01T00:00:00Z")};
        for (int product = 0; product < kLongProducts; ++product) {
            std::string name = "Product " + std::to_string(product) + " (requests)";
            while (name.size() < kLongNameLength) {
                name += " service";
            }
            name.resize(kLongNameLength);
            for (int day = 0; day < 3; ++day) {
                model->usageRowsJson.push_back(BillingApiModel::usageRow(
                    name, "Requests", at(start.addDays(day)), at(start.addDays(day + 1)), at(start),
                    "0.05", std::to_string(0.05 * double(day + 1)), product % 2 ? "USD" : "EUR"));
            }
        }
        model->accountSubscriptionsJson = {
            BillingApiModel::subscription("acct", "5", at(start), at(start.addMonths(1)))};
        model->install();
        serveNoZones(server);
    }

    std::string accountsJSON() const {
        return storedAccounts(
            1, [](int) { return accountID(); }, "Long");
    }
};

// Resident memory of the process, MiB (VmRSS).
double residentMiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kib = 0;
            status >> kib;
            return kib / 1024;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

void BM_LongNamesPass(benchmark::State& state) {
    world();  // the application
    static LongNameWorld* const long_ = new LongNameWorld();
    Application app(world(), long_->accountsJSON(), long_->server.baseURL(), true, long_->clock());
    if (!app.overviewShown()) {
        state.SkipWithError("the main window did not open on the Overview page");
        return;
    }
    // The first pass brings the snapshot the measured ones replace.
    long_->nextPass();
    app.pass();
    Application::settle(3000);
    Stalls stalls;
    double cpuMs = 0;
    double atEnd = 0;
    double after = 0;
    for (auto _ : state) {
        long_->nextPass();
        const double cpuBefore = threadCpuMs();
        auto pass = app.pass();
        atEnd = std::max(atEnd, residentMiB());
        // The meter goes on from the pass's start through its end, memory given back included;
        // the loop waits for events as the application's does.
        QEventLoop waiting;
        QTimer::singleShot(3000, &waiting, &QEventLoop::quit);
        waiting.exec();
        const Stalls passStalls = MeteredApplication::meter().stalls();
        after = std::max(after, residentMiB());
        cpuMs = std::max(cpuMs, threadCpuMs() - cpuBefore);
        state.SetIterationTime(pass.seconds);
        stalls.merge(passStalls);
        if (productsOf(*app.model, LongNameWorld::accountID()) != kLongProducts ||
            !app.model->errors().empty()) {
            state.SkipWithError("the pass did not refresh the account");
            break;
        }
    }
    state.counters["products"] = kLongProducts;
    state.counters["main_thread_cpu_ms_per_pass"] = cpuMs;
    state.counters["resident_at_end_MiB"] = atEnd;
    state.counters["resident_3s_after_MiB"] = after;
    reportStalls(state, stalls, int(state.iterations()));
}
BENCHMARK(BM_LongNamesPass)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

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
