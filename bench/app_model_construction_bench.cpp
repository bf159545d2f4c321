// Constructing the application model from stored state: 50 accounts, each with a cached
// snapshot of 10,000 usage charges, and the common case of the sample account alone. Real
// settings file and cache folder; no keyring, network or triggers.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <QTemporaryDir>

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

    StoredState(int accounts, int charges) {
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
        for (const auto& account : list) {
            snapshots.save(makeSnapshot(account.id, charges));
        }
    }

    std::unique_ptr<AppModel> construct() const {
        AppModelOptions o;
        o.designPreview = false;
        o.defaults = std::make_shared<SettingsDefaultsStore>(settingsPath);
        o.tokenStore = std::make_shared<NoTokens>();
        o.cacheDirectory = cache;
        o.startLifecycle = false;
        o.executor = std::make_shared<ManualExecutor>();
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
