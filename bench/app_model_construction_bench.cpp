// Constructing the application model from stored state: 50 accounts, each with a cached
// snapshot of 10,000 usage charges, and the common case of the sample account alone; and 1, 50
// and 200 accounts of 500 products in two currencies, from the constructor's call to its
// return (the main thread's part: the selected account's snapshot) and on to the last cached
// snapshot published (read on the model's thread pool). Real settings file and cache folder;
// no keyring, network or triggers.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include "ProductSnapshot.h"

#include "Spendlark/model/AppModel.h"
#include "Spendlark/model/DefaultsStore.h"
#include "core/model/Json.h"
#include "core/store/SnapshotCache.h"
#include "support/app/InertServices.h"

namespace spendlark {
namespace {

using test::NoLoginItem;
using test::NoNotifier;
using test::NoTokens;

std::string accountID(int i) {
    std::string id = std::to_string(1000000 + i);
    id.resize(32, 'a');
    return id;
}

BillingSnapshot makeSnapshot(const std::string& id, int charges) {
    const Cycle cycle{Instant{815184000}, Instant{817776000}};
    std::vector<UsageCharge> usage;
    usage.reserve(static_cast<std::size_t>(charges));
    for (int i = 0; i < charges; ++i) {
        const double start = 815184000 + (i % 30) * 86400.0;
        usage.push_back(UsageCharge{"charge-" + std::to_string(i), "USD",
                                    Decimal::fromString("0.000417") * Decimal(i % 1000),
                                    Cycle{Instant{start}, Instant{start + 86400}},
                                    "Workers Standard Requests"});
    }
    return BillingSnapshot(
        id, {cycle}, {{"USD", Decimal(5), Decimal::fromString("1.25"), Decimal(9), true}},
        Instant{816082200}, true, {}, std::move(usage), {}, Instant{816048000}, true, cycle,
        std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

struct StoredState {
    QTemporaryDir dir;
    std::string settingsPath = dir.filePath(QStringLiteral("app.conf")).toStdString();
    std::filesystem::path cache = dir.filePath(QStringLiteral("cache")).toStdString();

    // `products` > 0: snapshots of that many products in two currencies instead of charges.
    StoredState(int accounts, int charges, int products = 0) {
        SettingsDefaultsStore store(settingsPath);
        AccountList list;
        for (int i = 0; i < accounts; ++i) {
            list.push_back(
                {accountID(i), "Account " + std::to_string(i), AccountSource::cloudflare});
        }
        store.setData("accounts", json::encode(list));
        // Without the mark the first construction would seed the sample account.
        if (accounts > 0) {
            store.setBool("sample.initialized", true);
        }
        const SnapshotCache snapshots(cache);
        const Cycle cycle{Instant{815184000}, Instant{817776000}};
        for (const auto& account : list) {
            snapshots.save(products > 0 ? bench::productSnapshot(account.id, products, cycle,
                                                                 Instant{816082200})
                                        : makeSnapshot(account.id, charges));
        }
    }

    std::unique_ptr<AppModel> construct(std::shared_ptr<Executor> executor = nullptr) const {
        AppModelOptions o;
        o.designPreview = false;
        o.defaults = std::make_shared<SettingsDefaultsStore>(settingsPath);
        o.tokenStore = std::make_shared<NoTokens>();
        o.cacheDirectory = cache;
        o.startLifecycle = false;
        o.executor = executor ? executor : std::make_shared<ManualExecutor>();
        o.loginItem = std::make_shared<NoLoginItem>();
        o.notifier = std::make_shared<NoNotifier>();
        o.fetch = [](const AccountProfile&, const std::string&, const OptionalCycle&,
                     std::stop_token) -> BillingSnapshot { throw std::runtime_error("no fetch"); };
        o.discover = [](const std::string&, std::stop_token) -> std::vector<AccountProfile> {
            throw std::runtime_error("no discovery");
        };
        return std::make_unique<AppModel>(std::move(o));
    }
};

void BM_ConstructFromCachedAccounts(benchmark::State& state) {
    const StoredState stored(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        auto model = stored.construct();
        benchmark::DoNotOptimize(model->snapshots().size());
    }
}
BENCHMARK(BM_ConstructFromCachedAccounts)
    ->Args({50, 10000})
    ->Args({1, 10000})
    ->Unit(benchmark::kMillisecond);

void BM_ConstructFromCachedProducts(benchmark::State& state) {
    static int argc = 1;
    static char name[] = "app_model_construction_bench";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) {
        new QCoreApplication(argc, argv);  // the pool's results come back through its loop
    }
    const auto accounts = static_cast<std::size_t>(state.range(0));
    const StoredState stored(static_cast<int>(accounts), 0, 500);
    double constructed = 0;
    double arrived = 0;
    for (auto _ : state) {
        auto executor = std::make_shared<ThreadPoolExecutor>();
        QElapsedTimer clock;
        clock.start();
        auto model = stored.construct(executor);
        constructed += clock.nsecsElapsed() / 1e6;
        while (model->snapshots().size() < accounts && clock.elapsed() < 60'000) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        }
        arrived += clock.nsecsElapsed() / 1e6;
        if (model->snapshots().size() != accounts) {
            state.SkipWithError("not every cached snapshot arrived");
            break;
        }
        state.PauseTiming();
        model.reset();
        executor->waitForIdle();
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["constructor_ms"] = constructed / runs;
    state.counters["all_published_ms"] = arrived / runs;
}
BENCHMARK(BM_ConstructFromCachedProducts)
    ->Arg(1)
    ->Arg(50)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The first start and later starts of a user with only the sample account.
void BM_ConstructSampleOnly(benchmark::State& state) {
    const StoredState stored(0, 0);
    stored.construct();  // seeds the sample account and its mark
    for (auto _ : state) {
        auto model = stored.construct();
        benchmark::DoNotOptimize(model->snapshots().size());
    }
}
BENCHMARK(BM_ConstructSampleOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace spendlark
