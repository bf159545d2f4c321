// Opening the tray panel.
// - BM_ClickToPixels: the built application on an X server of its own, its item clicked as a
//   tray host does (StatusNotifierItem.Activate), from the click to the panel's pixels on the
//   screen, then clicked again to close it; the sample account, and one account whose cached
//   snapshot holds 500 products in two currencies. The floor, a bare Qt tray program that builds
//   a frameless popup of four labels and a small painting at each click
//   (bench/floor/tray_floor.cpp), is clicked in turn in the same iterations: `ratio` is the
//   median of the application's times over the median of the floor's. Both have the stall meter
//   preloaded (bench/StallMeter.h): from each click to the popup closed again, the longest
//   single event of the main thread (CPU time), the largest lateness of a heartbeat posted every
//   2 ms and the events over 16 and 33 ms. Needs a session bus (run under
//   scripts/with-keyring.sh) and Xvfb.
// - BM_ShowPanel: in process and offscreen, from the show request to the panel's first paint:
//   the popup built at the first click, and the same popup shown again at later clicks, with
//   the longest event and the heartbeat's lateness from the show request to the paint.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QProcess>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>

#include "ProductSnapshot.h"
#include "Spendlark/base/Localization.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/model/DefaultsStore.h"
#include "Spendlark/views/PanelHost.h"
#include "StallMeter.h"
#include "TrayHarness.h"
#include "core/store/SnapshotCache.h"
#include "support/app/InertServices.h"

namespace {

using spendlark::test::NoLoginItem;
using spendlark::test::NoNotifier;
using spendlark::test::NoTokens;

using namespace spendlark;
using namespace spendlark::bench;
using Clock = std::chrono::steady_clock;

const Cycle cycle{Instant::fromUnix(1'793'491'200), Instant::fromUnix(1'796'083'200)};
const Instant now = cycle.start + 20 * secondsPerDay;

// Widgets need an application; the offscreen platform needs no display (the X server of the
// click benchmark is the started programs').
void ensureApplication() {
    static int argc = 1;
    static char name[] = "panel_open_bench";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        new MeteredApplication(argc, argv);
        previewLanguageOverride = "en";
    }
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// --- From the click to the pixels, against the floor ----------------------------------------

// One program started at login in its home, its tray item clicked open and shut.
class TrayProgram {
public:
    TrayProgram(const QString& program, const Home& home, const QString& display, Watcher& watcher,
                QByteArray title)
        : title_(std::move(title)),
          stallPath_(stallDir_.filePath(QStringLiteral("stalls"))),
          stalls_(stallPath_.toStdString()) {
        QProcessEnvironment environment = home.environment(display);
        environment.insert(QStringLiteral("LD_PRELOAD"), builtProgram("stall_probe.so"));
        environment.insert(QStringLiteral("SPENDLARK_STALL_FILE"), stallPath_);
        process_.setProcessEnvironment(environment);
        watcher.onRegistered = [this](const QString& service) {
            if (service_.isEmpty() && Watcher::ownedBy(service, process_.processId())) {
                service_ = service;
            }
        };
        process_.start(program, {QStringLiteral("--autostart")});
        QElapsedTimer guard;
        guard.start();
        while (service_.isEmpty() && guard.elapsed() < 30'000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        watcher.onRegistered = nullptr;
    }
    ~TrayProgram() {
        process_.terminate();
        process_.waitForFinished(5'000);
    }
    bool ready() const { return !service_.isEmpty() && stalls_.valid(); }

    // The stalls of the last open(), from the click to the popup closed.
    const Stalls& stalls() const { return lastStalls_; }

    // Milliseconds from the click to the popup drawn, then the click that closes it; -1 when it
    // never showed.
    double open(Screen& screen) {
        screen.events();
        stalls_.reset();
        const auto asked = Clock::now();
        while (!stalls_.resetDone() && Clock::now() - asked < std::chrono::milliseconds(500)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const auto start = Clock::now();
        Watcher::activate(service_);
        std::optional<xcb_window_t> window;
        double elapsed = -1;
        while (Clock::now() - start < std::chrono::seconds(5)) {
            QCoreApplication::processEvents();
            for (const auto& event : screen.events()) {
                if (!window && event.mapped && event.title.contains(title_)) {
                    window = event.window;
                }
            }
            if (window && screen.drawn(*window)) {
                elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                break;
            }
        }
        if (!window) {
            return -1;
        }
        // Closed as it was opened; the application ignores a click that comes right after one
        // that closed its panel, so the next one waits past that.
        Watcher::activate(service_);
        const auto closing = Clock::now();
        bool closed = false;
        while (!closed && Clock::now() - closing < std::chrono::seconds(5)) {
            QCoreApplication::processEvents();
            for (const auto& event : screen.events()) {
                closed = closed || (!event.mapped && event.window == *window);
            }
        }
        lastStalls_ = stalls_.stalls();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return closed ? elapsed : -1;
    }

private:
    QProcess process_;
    QString service_;
    QByteArray title_;
    QTemporaryDir stallDir_;
    QString stallPath_;
    StallFile stalls_;
    Stalls lastStalls_;
};

struct XWorld {
    QProcess server;
    QString display;
    std::unique_ptr<Screen> screen;
    Watcher watcher;
    bool ok = false;

    XWorld() {
        display = startXvfb(server);
        if (display.isEmpty()) {
            return;
        }
        screen = std::make_unique<Screen>(display);
        ok = screen->connected() && watcher.begin();
    }
};

XWorld& xWorld() {
    static XWorld* world = new XWorld();  // for the whole program
    return *world;
}

void BM_ClickToPixels(benchmark::State& state, int products) {
    ensureApplication();
    XWorld& world = xWorld();
    if (!world.ok) {
        state.SkipWithError("needs Xvfb and a session bus (scripts/with-keyring.sh)");
        return;
    }
    const Home appHome(products > 0 ? 1 : 0, products);
    const Home floorHome(0, 0);
    TrayProgram app(builtProgram("../Spendlark/spendlark"), appHome, world.display, world.watcher,
                    "Spendlark panel");
    TrayProgram floor(builtProgram("tray_floor"), floorHome, world.display, world.watcher,
                      "Tray floor panel");
    if (!app.ready() || !floor.ready()) {
        state.SkipWithError("a program's tray item never registered");
        return;
    }
    // The application's first click builds its panel: that one is counted apart.
    const double first = app.open(*world.screen);
    const Stalls firstStalls = app.stalls();
    std::vector<double> appTimes;
    std::vector<double> floorTimes;
    Stalls appStalls;
    Stalls floorStalls;
    for (auto _ : state) {
        const double a = app.open(*world.screen);
        const double f = floor.open(*world.screen);
        if (a < 0 || f < 0) {
            state.SkipWithError("a popup never showed or never closed");
            break;
        }
        appTimes.push_back(a);
        floorTimes.push_back(f);
        appStalls.merge(app.stalls());
        floorStalls.merge(floor.stalls());
        state.SetIterationTime(a / 1000);
    }
    state.counters["first_click_ms"] = first;
    state.counters["median_ms"] = median(appTimes);
    state.counters["floor_median_ms"] = median(floorTimes);
    state.counters["ratio"] = median(appTimes) / median(floorTimes);
    state.counters["worst_ms"] =
        appTimes.empty() ? 0 : *std::max_element(appTimes.begin(), appTimes.end());
    state.counters["first_click_longest_event_ms"] = firstStalls.longestEventMs;
    state.counters["first_click_heartbeat_late_ms"] = firstStalls.heartbeatLateMs;
    state.counters["longest_event_ms"] = appStalls.longestEventMs;
    state.counters["heartbeat_late_ms"] = appStalls.heartbeatLateMs;
    state.counters["events_over_16ms"] = double(appStalls.eventsOver16Ms);
    state.counters["events_over_33ms"] = double(appStalls.eventsOver33Ms);
    state.counters["floor_longest_event_ms"] = floorStalls.longestEventMs;
    state.counters["floor_heartbeat_late_ms"] = floorStalls.heartbeatLateMs;
    state.SetLabel("longest: " + appStalls.longestEvent() +
                   "; first click: " + firstStalls.longestEvent());
}
BENCHMARK_CAPTURE(BM_ClickToPixels, sample_account, 0)
    ->UseManualTime()
    ->Iterations(25)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClickToPixels, products_500, 500)
    ->UseManualTime()
    ->Iterations(25)
    ->Unit(benchmark::kMillisecond);

// --- In process, offscreen ---------------------------------------------------------------------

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
        SnapshotCache(cache).save(productSnapshot(id, 500, cycle, now));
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

// What the tray does at its first click: a frameless popup around a new panel, sized.
QWidget* makePopup(AppModel& model, QWidget** panel) {
    auto* popup = new QWidget(nullptr, Qt::FramelessWindowHint);
    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    *panel = makePanel(
        model, [] {}, popup);
    layout->addWidget(*panel);
    popup->adjustSize();
    return popup;
}

// Shows the popup and returns the seconds until the panel's first paint; negative when never.
double showUntilPainted(QWidget* popup, QWidget* panel, Clock::time_point start) {
    PaintProbe probe;
    panel->installEventFilter(&probe);
    popup->show();
    QElapsedTimer guard;
    guard.start();
    // The panel and all its rows are painted in the one pass that paints the panel.
    while (!probe.painted && guard.elapsed() < 5000) {
        QCoreApplication::processEvents();
    }
    panel->removeEventFilter(&probe);
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    return probe.painted ? elapsed.count() : -1;
}

void BM_ShowPanel(benchmark::State& state, bool sample, bool kept) {
    ensureApplication();
    QTemporaryDir dir;
    const auto model = makeModel(sample, dir);
    QWidget* panel = nullptr;
    QWidget* popup = kept ? makePopup(*model, &panel) : nullptr;
    double longest = 0;
    Stalls stalls;
    for (auto _ : state) {
        MeteredApplication::meter().reset();
        const auto start = Clock::now();
        if (!kept) {
            popup = makePopup(*model, &panel);
        }
        const double seconds = showUntilPainted(popup, panel, start);
        if (seconds < 0) {
            state.SkipWithError("the panel was never painted");
            break;
        }
        state.SetIterationTime(seconds);
        longest = std::max(longest, seconds * 1000);
        stalls.merge(MeteredApplication::meter().stalls());
        popup->hide();
        if (!kept) {
            delete popup;
        }
        QCoreApplication::sendPostedEvents();
    }
    if (kept) {
        delete popup;
    }
    state.counters["longest_ms"] = longest;
    state.counters["longest_event_ms"] = stalls.longestEventMs;
    state.counters["heartbeat_late_ms"] = stalls.heartbeatLateMs;
}
BENCHMARK_CAPTURE(BM_ShowPanel, sample_first_click, true, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ShowPanel, sample_kept, true, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ShowPanel, products_500_first_click, false, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ShowPanel, products_500_kept, false, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
