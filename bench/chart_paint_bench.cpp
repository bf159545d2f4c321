// Painting the usage trend chart of a long series and the product list of a large account,
// offscreen, into an image of the size the Overview gives them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollArea>

#include "Spendlark/base/Localization.h"
#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/components/ProductDetails.h"
#include "Spendlark/components/UsageTrendChart.h"

namespace {

using namespace spendlark;

constexpr double secondsPerDay = 86400;
const Cycle cycle{Instant{794016000}, Instant{794016000 + 31 * secondsPerDay}};

// Widgets need an application; the offscreen platform needs no display.
void ensureApplication() {
    static int argc = 1;
    static char name[] = "chart_paint_bench";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        new QApplication(argc, argv);
        previewLanguageOverride = "en";
    }
}

// Cumulative points every few minutes over the cycle, a new segment every 1,000 points.
UsageTrend longTrend(int count, const std::string& name = "") {
    UsageTrend trend{"USD", name, {}, true, "cumulative"};
    trend.points.reserve(static_cast<std::size_t>(count));
    const double step = (cycle.end - cycle.start) / count;
    for (int i = 0; i < count; ++i) {
        trend.points.push_back(
            {cycle.start + i * step, Decimal(i) * Decimal::fromString("0.013"), i % 1000 == 0});
    }
    return trend;
}

BillingSnapshot productSnapshot(int products) {
    std::vector<UsageProductTotal> totals;
    std::vector<UsageTrend> trends;
    Decimal sum(0);
    for (int i = 0; i < products; ++i) {
        const std::string name = "Product " + std::to_string(i) + " (requests)";
        const Decimal cost = Decimal(i % 7) * Decimal::fromString("1.25");
        sum += cost;
        totals.push_back({name, "USD", cost, "cumulative", true,
                          std::vector<std::string>{name, "Raw " + std::to_string(i)}});
        trends.push_back(longTrend(31, name));
    }
    std::vector<CurrencyTotals> currencyTotals{{"USD", Decimal(0), sum, std::nullopt, true}};
    std::vector<FixedSubscription> subscriptions{{"account", "USD", Decimal(5), cycle, "Account"}};
    return BillingSnapshot("account", {cycle}, currencyTotals, cycle.start + 10 * secondsPerDay,
                           true, subscriptions, {}, {}, cycle.start + 10 * secondsPerDay, false,
                           cycle, std::nullopt, false, std::nullopt, std::nullopt, totals, trends,
                           std::nullopt);
}

void BM_BuildTrendPlot(benchmark::State& state) {
    ensureApplication();
    const UsageTrend trend = longTrend(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(makeTrendPlot(trend, cycle));
    }
}
BENCHMARK(BM_BuildTrendPlot)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_PaintTrendPlot(benchmark::State& state) {
    ensureApplication();
    const auto plot = makeTrendPlot(longTrend(static_cast<int>(state.range(0))), cycle);
    QImage image(600, UsageTrendChart::fullChartHeight, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter painter(&image);
        paintTrendPlot(painter, QRectF(image.rect()), *plot, false);
    }
}
BENCHMARK(BM_PaintTrendPlot)->Arg(10000)->Unit(benchmark::kMillisecond);

// The whole full-form chart: header, chart and footer, built once and painted.
void BM_RenderFullChart(benchmark::State& state) {
    ensureApplication();
    UsageTrendChart chart(longTrend(static_cast<int>(state.range(0))), cycle, false);
    chart.resize(600, chart.sizeHint().height());
    QImage image(chart.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        chart.render(&image);
    }
}
BENCHMARK(BM_RenderFullChart)->Arg(10000)->Unit(benchmark::kMillisecond);

// Building the list and laying it out, as a page does when the snapshot changes.
void BM_BuildProductList(benchmark::State& state) {
    ensureApplication();
    const auto snapshot =
        std::make_shared<const BillingSnapshot>(productSnapshot(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        ProductDetails details(snapshot, cycle, false);
        details.resize(600, details.heightForWidth(600));
        QCoreApplication::sendPostedEvents();
    }
}
BENCHMARK(BM_BuildProductList)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

// The list as the Overview shows it: in its card, in a scrolling pane of the main window's
// size, from building to the first picture of what the pane shows.
std::unique_ptr<QScrollArea> showList(std::shared_ptr<const BillingSnapshot> snapshot) {
    auto pane = std::make_unique<QScrollArea>();
    pane->setWidgetResizable(true);
    pane->resize(900, 650);
    auto* details = new ProductDetails(std::move(snapshot), cycle, false);
    pane->setWidget(
        new BillingSection(QStringLiteral("Products"), QStringLiteral("Shares"), details));
    pane->show();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    benchmark::DoNotOptimize(pane->viewport()->grab());
    return pane;
}

void BM_FirstViewProductList(benchmark::State& state) {
    ensureApplication();
    const auto snapshot =
        std::make_shared<const BillingSnapshot>(productSnapshot(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        auto pane = showList(snapshot);
        state.PauseTiming();
        pane.reset();
        QCoreApplication::sendPostedEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstViewProductList)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

// Painting the visible part of the list, as a scrolled page does: one 600 x 800 window of it,
// in the middle of the list.
void BM_PaintProductList(benchmark::State& state) {
    ensureApplication();
    ProductDetails details(
        std::make_shared<const BillingSnapshot>(productSnapshot(static_cast<int>(state.range(0)))),
        cycle, false);
    details.resize(600, details.heightForWidth(600));
    const int middle = details.height() / 2;
    QImage image(600, 800, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        details.render(&image, QPoint(), QRegion(0, middle, 600, 800));
    }
}
BENCHMARK(BM_PaintProductList)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
