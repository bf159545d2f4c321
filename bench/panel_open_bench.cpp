// Opening the tray panel: from the show request (the tray builds a new popup around the panel
// at every click) to the panel's first paint, offscreen, for the sample account and for an
// account whose snapshot holds 500 products. The goal is one frame, 16 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>

#include "Spendlark/base/Localization.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/model/DefaultsStore.h"
#include "Spendlark/views/PanelHost.h"
#include "core/store/SnapshotCache.h"
#include "support/app/InertServices.h"

namespace {

using spendlark::test::NoLoginItem;
using spendlark::test::NoNotifier;
using spendlark::test::NoTokens;

using namespace spendlark;

constexpr double secondsPerDay = 86400;
const Cycle cycle{Instant::fromUnix(1'793'491'200), Instant::fromUnix(1'796'083'200)};
const Instant now = cycle.start + 20 * secondsPerDay;

// Widgets need an application; the offscreen platform needs no display.
void ensureApplication() {
    static int argc = 1;
    static char name[] = "panel_open_bench";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        new QApplication(argc, argv);
        previewLanguageOverride = "en";
    }
}

// 500 products in two currencies, each with a daily cumulative trend and its usage charges.
BillingSnapshot productSnapshot(const std::string& accountID, int products) {
    std::vector<UsageProductTotal> totals;
    std::vector<UsageTrend> trends;
    std::vector<UsageCharge> usage;
    Decimal sums[2] = {Decimal(0), Decimal(0)};
    const char* currencies[2] = {"EUR", "USD"};
    for (int i = 0; i < products; ++i) {
        const std::string name = "Product " + std::to_string(i) + " (requests)";
        const std::string currency = currencies[i % 2];
        const Decimal cost = Decimal(i % 7) * Decimal::fromString("1.25");
        sums[i % 2] += cost;
        totals.push_back({name, currency, cost, "cumulative", true, std::nullopt});
        UsageTrend trend{currency, name, {}, true, "cumulative"};
        for (int day = 0; day < 20; ++day) {
            trend.points.push_back({cycle.start + day * secondsPerDay,
                                    cost * Decimal(day) * Decimal::fromString("0.05"), day == 0});
            usage.push_back(
                {name + "-" + std::to_string(day), currency, cost * Decimal::fromString("0.05"),
                 Cycle{cycle.start + day * secondsPerDay, cycle.start + (day + 1) * secondsPerDay},
                 name});
        }
        trends.push_back(std::move(trend));
    }
    std::vector<CurrencyTotals> currencyTotals{
        {"EUR", Decimal(20), sums[0], sums[0] * Decimal(2), true},
        {"USD", Decimal(5), sums[1], sums[1] * Decimal(2), true}};
    return BillingSnapshot(accountID, {cycle}, currencyTotals, now, true, {}, usage, {}, now, false,
                           cycle, std::nullopt, false, std::nullopt, std::nullopt, totals, trends,
                           std::nullopt);
}

// A model as the application holds it: either the sample account alone, or one Cloudflare
// account with a cached 500-product snapshot.
std::unique_ptr<AppModel> makeModel(bool sample, const QTemporaryDir& dir) {
    auto defaults = std::make_shared<MemoryDefaultsStore>();
    const std::filesystem::path cache = dir.path().toStdString();
    if (!sample) {
        const std::string id(32, 'a');
        defaults->setData("accounts",
                          R"([{"id":")" + id + R"(","name":"Production","source":"cloudflare"}])");
        defaults->setText("selected", id);
        SnapshotCache(cache).save(productSnapshot(id, 500));
    }
    AppModelOptions options;
    options.designPreview = false;
    options.defaults = defaults;
    options.tokenStore = std::make_shared<NoTokens>();
    options.cacheDirectory = cache;
    options.seedSample = sample;
    options.startLifecycle = false;
    options.clock = [] { return now; };
    options.executor = std::make_shared<ManualExecutor>();
    options.loginItem = std::make_shared<NoLoginItem>();
    options.notifier = std::make_shared<NoNotifier>();
    options.requestNotificationAuthorization = [] {};
    options.deliverNotice = [](const NotificationRequest&, std::function<void(bool)> done) {
        done(false);
    };
    return std::make_unique<AppModel>(std::move(options));
}

class PaintProbe final : public QObject {
public:
    bool painted = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            painted = true;
        }
        return false;
    }
};

void BM_OpenPanel(benchmark::State& state, bool sample) {
    ensureApplication();
    QTemporaryDir dir;
    const auto model = makeModel(sample, dir);
    double longest = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // What the tray does at a click: a frameless popup around a new panel, sized and shown.
        auto* popup = new QWidget(nullptr, Qt::FramelessWindowHint);
        auto* layout = new QVBoxLayout(popup);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSizeConstraint(QLayout::SetFixedSize);
        QWidget* panel = makePanel(
            *model, [] {}, popup);
        layout->addWidget(panel);
        PaintProbe probe;
        panel->installEventFilter(&probe);
        popup->adjustSize();
        popup->show();
        QElapsedTimer guard;
        guard.start();
        // The panel and all its rows are painted in the one pass that paints the panel.
        while (!probe.painted && guard.elapsed() < 5000) {
            QCoreApplication::processEvents();
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        longest = std::max(longest, elapsed.count() * 1000);
        if (!probe.painted) {
            state.SkipWithError("the panel was never painted");
        }
        delete popup;
        QCoreApplication::sendPostedEvents();
    }
    state.counters["longest_ms"] = longest;
}
BENCHMARK_CAPTURE(BM_OpenPanel, sample_account, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenPanel, products_500, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
