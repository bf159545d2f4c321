// The main window of a large account, in process and offscreen, with the stall meter
// (StallMeter.h): the longest single event's main-thread CPU time (its wall time beside it), the
// largest lateness of a heartbeat posted every 2 ms, and the events over 16 and 33 ms.
// - BM_OpenWindow: one account whose cached snapshot has 500 / 5,000 products in two currencies
//   (10,000 / 100,000 usage charges); the window is opened in one queued call, as a click on the
//   tray's menu opens it. The open's stalls to its first paint (`open_*`), the first paint
//   (`first_paint_ms`) and as a ratio to the floor's window (bench/floor: four labels and a small
//   painting) opened the same way in the same iteration (`first_paint_ratio`), then the stalls
//   of the three seconds after (`after_*`).
// - BM_ScrollOverview: the window opened the same way and, from its first paint, the Overview
//   wheel-scrolled to its end: a turn every 8 ms at the middle of the pane, of three notches or
//   as many as take the longest scroll bar to its end in 400 turns, until every scroll bar has
//   stayed at its end for half a second (`reached_end`), or a minute has passed.
// - BM_OpenWindow also runs 20,000 products, and 10,000 named with 3,000 characters each.
// - BM_SwitchAccount: the window open on 50 accounts of 500 products / 2 accounts of 5,000 / 2
//   accounts of 10,000 named with 3,000 characters, the
//   selected account switched to the next in one queued call, as the account picker does: the
//   switch's stalls to the window's next paint (`switch_*`), then those of the second after.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>

#include "ProductSnapshot.h"
#include "Spendlark/base/Localization.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/model/DefaultsStore.h"
#include "Spendlark/views/MainWindow.h"
#include "StallMeter.h"
#include "core/store/SnapshotCache.h"
#include "floor/FloorContent.h"
#include "support/app/InertServices.h"

namespace {

using namespace spendlark;
using namespace spendlark::bench;
using spendlark::test::NoLoginItem;
using spendlark::test::NoNotifier;
using spendlark::test::NoTokens;
using Clock = std::chrono::steady_clock;

const Cycle cycle{Instant::fromUnix(1'793'491'200), Instant::fromUnix(1'796'083'200)};
const Instant now = cycle.start + 20 * secondsPerDay;

constexpr int afterOpenMs = 3000;
constexpr int afterSwitchMs = 1000;

void ensureApplication() {
    static int argc = 1;
    static char name[] = "window_bench";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        new MeteredApplication(argc, argv);
        previewLanguageOverride = "en";
    }
}

StallMeter& meter() {
    return MeteredApplication::meter();
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs the event loop for ms, or until done says so.
void runFor(
    int ms, const std::function<bool()>& done = [] { return false; }) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms && !done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

std::string accountID(int i) {
    std::string id = std::to_string(1000000 + i);
    id.resize(32, 'a');
    return id;
}

// A model of `accounts` Cloudflare accounts whose cache files hold `products` products each,
// named with `nameLength` characters when given (then with two days of charges, not twenty),
// every file read and the selected account's product lines made before it returns.
std::unique_ptr<AppModel> makeModel(const QTemporaryDir& dir, int accounts, int products,
                                    std::size_t nameLength = 0) {
    auto defaults = std::make_shared<MemoryDefaultsStore>();
    const std::filesystem::path cache = dir.path().toStdString();
    std::string json = "[";
    for (int i = 0; i < accounts; ++i) {
        json.append(i ? "," : "").append(R"({"id":")").append(accountID(i));
        json.append(R"(","name":"Account )").append(std::to_string(i));
        json.append(R"(","source":"cloudflare"})");
        SnapshotCache(cache).save(
            productSnapshot(accountID(i), products, cycle, now, nameLength, nameLength ? 2 : 20));
    }
    defaults->setData("accounts", json + "]");
    defaults->setText("selected", accountID(0));
    AppModelOptions options;
    options.designPreview = false;
    options.defaults = defaults;
    options.tokenStore = std::make_shared<NoTokens>();
    options.cacheDirectory = cache;
    options.seedSample = false;
    options.startLifecycle = false;
    options.clock = [] { return now; };
    options.loginItem = std::make_shared<NoLoginItem>();
    options.notifier = std::make_shared<NoNotifier>();
    options.requestNotificationAuthorization = [] {};
    options.deliverNotice = [](const NotificationRequest&, std::function<void(bool)> done) {
        done(false);
    };
    auto model = std::make_unique<AppModel>(std::move(options));
    runFor(120'000, [&model] {
        return std::none_of(model->accounts().begin(), model->accounts().end(),
                            [&model](const auto& a) { return model->isCachePending(a.id); }) &&
               model->currentProductLines() != nullptr;
    });
    return model;
}

// When a paint in a window has ended: noted by a queued call the paint posts, which runs once
// the event that painted (and flushed) returns.
class PaintWatch final : public QObject {
public:
    PaintWatch() { qApp->installEventFilter(this); }
    ~PaintWatch() override { qApp->removeEventFilter(this); }
    PaintWatch(const PaintWatch&) = delete;
    PaintWatch& operator=(const PaintWatch&) = delete;

    void watch(QWidget* window) { window_ = window; }

    // Waits for the next paint in the window that comes once ready() holds; false after 30
    // seconds without one.
    bool wait(std::function<bool()> ready = [] { return true; }) {
        ready_ = std::move(ready);
        painted_ = false;
        runFor(30'000, [this] { return painted_; });
        return painted_;
    }

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        if (event->type() == QEvent::Paint && window_ != nullptr && receiver->isWidgetType() &&
            static_cast<QWidget*>(receiver)->window() == window_ && ready_ && ready_()) {
            QMetaObject::invokeMethod(
                this, [this] { painted_ = true; }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    QWidget* window_ = nullptr;
    std::function<bool()> ready_;
    bool painted_ = false;
};

// Opens a top-level window in one queued call and waits for its first paint; the
// milliseconds from the call's posting to the paint's end, and the stalls till then.
struct Opened {
    std::unique_ptr<QWidget> window;
    double firstPaintMs = -1;
    Stalls stalls;
};

Opened openWindow(const std::function<QWidget*()>& make) {
    Opened opened;
    PaintWatch watch;
    bool shown = false;
    meter().reset();
    const auto start = Clock::now();
    QMetaObject::invokeMethod(
        qApp,
        [&] {
            opened.window.reset(make());
            watch.watch(opened.window.get());
            opened.window->show();
            shown = true;
        },
        Qt::QueuedConnection);
    if (watch.wait([&shown] { return shown; })) {
        opened.firstPaintMs = msSince(start);
    }
    opened.stalls = meter().stalls();
    return opened;
}

QWidget* makeFloorWindow() {
    auto* window = new QWidget;
    floor_content::fill(window);
    return window;
}

Opened openMainWindow(AppModel& model) {
    return openWindow([&model] {
        auto* window = new SettingsView(model);
        window->resize(1100, 780);
        return window;
    });
}

void reportStalls(benchmark::State& state, const std::string& prefix, const Stalls& stalls,
                  int times) {
    state.counters[prefix + "longest_event_ms"] = stalls.longestEventMs;
    state.counters[prefix + "longest_event_wall_ms"] = stalls.longestEventWallMs;
    state.counters[prefix + "heartbeat_late_ms"] = stalls.heartbeatLateMs;
    state.counters[prefix + "events_over_16ms"] = double(stalls.eventsOver16Ms) / times;
    state.counters[prefix + "events_over_33ms"] = double(stalls.eventsOver33Ms) / times;
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_OpenWindow(benchmark::State& state) {
    ensureApplication();
    const int products = int(state.range(0));
    const auto nameLength = std::size_t(state.range(1));
    QTemporaryDir dir;
    const auto model = makeModel(dir, 1, products, nameLength);
    Stalls opening;
    Stalls after;
    std::vector<double> appPaints;
    std::vector<double> floorPaints;
    Stalls floorOpening;
    for (auto _ : state) {
        Opened floorWindow = openWindow(makeFloorWindow);
        Opened app = openMainWindow(*model);
        if (app.firstPaintMs < 0 || floorWindow.firstPaintMs < 0) {
            state.SkipWithError("a window was never painted");
            break;
        }
        state.SetIterationTime(app.firstPaintMs / 1000);
        appPaints.push_back(app.firstPaintMs);
        floorPaints.push_back(floorWindow.firstPaintMs);
        opening.merge(app.stalls);
        floorOpening.merge(floorWindow.stalls);
        meter().reset();
        runFor(afterOpenMs);
        after.merge(meter().stalls());
        app.window.reset();
        floorWindow.window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    const int times = std::max(1, int(state.iterations()));
    state.counters["products"] = products;
    state.counters["name_length"] = double(nameLength);
    state.counters["first_paint_ms"] = median(appPaints);
    state.counters["floor_first_paint_ms"] = median(floorPaints);
    state.counters["first_paint_ratio"] = median(appPaints) / median(floorPaints);
    state.counters["floor_open_longest_event_ms"] = floorOpening.longestEventMs;
    reportStalls(state, "open_", opening, times);
    reportStalls(state, "after_", after, times);
    state.SetLabel("open: " + opening.longestEvent() + "; after: " + after.longestEvent());
}
// Products and the length of their names (0: short names).
BENCHMARK(BM_OpenWindow)
    ->Args({500, 0})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenWindow)
    ->Args({5000, 0})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenWindow)
    ->Args({20000, 0})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenWindow)
    ->Args({10000, 3000})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A wheel turned at a point of the window, delivered as the application delivers one from the
// window system: to the widget under the point, then up its parents until one takes it. One
// queued call a turn, so that a turn is one event.
void turnWheel(QWidget* window, QPoint at, int notches) {
    // Posted to the window, so that turns still queued go with it.
    QMetaObject::invokeMethod(
        window,
        [window, at, notches] {
            for (QWidget* widget = window->childAt(at); widget != nullptr;
                 widget = widget->parentWidget()) {
                const QPointF local = widget->mapFrom(window, at);
                QWheelEvent wheel(local, window->mapToGlobal(QPointF(at)), QPoint(),
                                  QPoint(0, -120 * notches), Qt::NoButton, Qt::NoModifier,
                                  Qt::NoScrollPhase, false);
                // As the application does: a hop that returns false passes the event on,
                // whatever its accepted flag says.
                wheel.ignore();
                const bool handled = QCoreApplication::sendEvent(widget, &wheel);
                if ((handled && wheel.isAccepted()) || widget == window) {
                    break;
                }
            }
        },
        Qt::QueuedConnection);
}

// Every visible vertical scroll bar of the window is at its end.
bool scrolledToEnd(QWidget* window) {
    const auto bars = window->findChildren<QScrollBar*>();
    return std::all_of(bars.begin(), bars.end(), [](QScrollBar* bar) {
        return !bar->isVisible() || bar->orientation() != Qt::Vertical ||
               bar->value() == bar->maximum();
    });
}

// A wheel spun fast: three notches a turn, more where the longest scroll bar would take over
// 400 turns, so that 5,000 products take as many turns as 500 of a long list.
int notchesPerTurn(QWidget* window) {
    int notches = 3;
    for (QScrollBar* bar : window->findChildren<QScrollBar*>()) {
        if (bar->isVisible() && bar->orientation() == Qt::Vertical) {
            const int perNotch = std::max(1, QApplication::wheelScrollLines() * bar->singleStep());
            notches = std::max(notches, bar->maximum() / (400 * perNotch) + 1);
        }
    }
    return notches;
}

void BM_ScrollOverview(benchmark::State& state) {
    ensureApplication();
    const int products = int(state.range(0));
    QTemporaryDir dir;
    const auto model = makeModel(dir, 1, products);
    Stalls scrolling;
    double seconds = 0;
    bool reachedEnd = true;
    int turns = 0;
    int mostNotches = 0;
    for (auto _ : state) {
        Opened app = openMainWindow(*model);
        auto* pane = app.window ? app.window->findChild<QScrollArea*>() : nullptr;
        if (app.firstPaintMs < 0 || pane == nullptr) {
            state.SkipWithError("the window was never painted");
            break;
        }
        const QPoint at =
            pane->viewport()->mapTo(app.window.get(), pane->viewport()->rect().center());
        meter().reset();
        const auto start = Clock::now();
        QElapsedTimer atEnd;
        QTimer wheel;
        wheel.setInterval(8);
        QObject::connect(&wheel, &QTimer::timeout, [&] {
            const int notches = notchesPerTurn(app.window.get());
            turnWheel(app.window.get(), at, notches);
            mostNotches = std::max(mostNotches, notches);
            ++turns;
        });
        wheel.start();
        runFor(60'000, [&] {
            if (!scrolledToEnd(app.window.get())) {
                atEnd.invalidate();
            } else if (!atEnd.isValid()) {
                atEnd.start();
            }
            return atEnd.isValid() && atEnd.elapsed() >= 500;
        });
        wheel.stop();
        seconds = msSince(start) / 1000;
        reachedEnd = reachedEnd && scrolledToEnd(app.window.get());
        state.SetIterationTime(seconds);
        scrolling.merge(meter().stalls());
        app.window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    const int times = std::max(1, int(state.iterations()));
    state.counters["products"] = products;
    state.counters["reached_end"] = reachedEnd ? 1 : 0;
    state.counters["wheel_turns"] = double(turns) / times;
    state.counters["most_notches_per_turn"] = mostNotches;
    reportStalls(state, "", scrolling, times);
    state.SetLabel("longest: " + scrolling.longestEvent());
}
BENCHMARK(BM_ScrollOverview)
    ->Arg(500)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollOverview)
    ->Arg(5000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_SwitchAccount(benchmark::State& state) {
    ensureApplication();
    const int accounts = int(state.range(0));
    const int products = int(state.range(1));
    const auto nameLength = std::size_t(state.range(2));
    QTemporaryDir dir;
    const auto model = makeModel(dir, accounts, products, nameLength);
    Opened app = openMainWindow(*model);
    if (app.firstPaintMs < 0) {
        state.SkipWithError("the window was never painted");
        return;
    }
    runFor(afterOpenMs);
    PaintWatch watch;
    watch.watch(app.window.get());
    Stalls switching;
    Stalls after;
    int next = 0;
    for (auto _ : state) {
        next = (next + 1) % accounts;
        const std::string id = accountID(next);
        meter().reset();
        const auto start = Clock::now();
        QMetaObject::invokeMethod(
            qApp, [&model, id] { model->selectAccount(id); }, Qt::QueuedConnection);
        if (!watch.wait([&model, &id] { return model->selectedID() == id; })) {
            state.SkipWithError("the switch was never painted");
            break;
        }
        state.SetIterationTime(msSince(start) / 1000);
        switching.merge(meter().stalls());
        meter().reset();
        runFor(afterSwitchMs);
        after.merge(meter().stalls());
    }
    const int times = std::max(1, int(state.iterations()));
    state.counters["accounts"] = accounts;
    state.counters["products"] = products;
    state.counters["name_length"] = double(nameLength);
    reportStalls(state, "switch_", switching, times);
    reportStalls(state, "after_", after, times);
    state.SetLabel("switch: " + switching.longestEvent() + "; after: " + after.longestEvent());
}
// Accounts, their products and the length of the products' names (0: short names).
BENCHMARK(BM_SwitchAccount)
    ->Args({50, 500, 0})
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwitchAccount)
    ->Args({2, 5000, 0})
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwitchAccount)
    ->Args({2, 10000, 3000})
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
