// Start-up of the built application, as a user meets it, on an X server of its own:
// - started at login (the autostart entry's marker): from process start to its tray item
//   registering with a StatusNotifier watcher, and to the panel drawn, the watcher clicking the
//   item (its Activate method, as a tray host does) the moment it registers;
// - started by hand: to the item registering and to the main window mapped and drawn;
// - the resident memory of each once idle with the sample account, anonymous and file-backed;
// - both starts again in homes of 1, 50 and 200 Cloudflare accounts, each with a cached
//   snapshot of 500 products in two currencies.
// The floor is a bare Qt tray program (bench/floor/tray_floor.cpp) started the same two ways in
// the same run: each time is also given as its ratio to the floor's, run by run.
// Every program started has the stall meter preloaded (bench/StallMeter.h, the stall probe):
// the longest single event of its main thread (CPU time) from the start to the window drawn, and
// in the second after it the longest event, the largest lateness of a heartbeat posted every
// 2 ms, and the events over 16 and 33 ms.
// A window counts as drawn once its pixels show more than a flat fill. Needs a session bus (run
// under scripts/with-keyring.sh) and Xvfb; the application targets must be built.
// Usage: startup_bench [runs] [program...]; more than one program (another build, say) take
// turns within each run, so a change is measured under the same load as what it replaces.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include "StallMeter.h"
#include "TrayHarness.h"

namespace {

using namespace spendlark::bench;

constexpr int launchTimeoutMs = 60'000;
// How long after the last mark the process is left alone before its memory is read.
constexpr int settleMs = 3'000;
// The stretch after the window is drawn whose stalls are reported.
constexpr int afterDrawnMs = 1'000;

struct Launch {
    double trayMs = -1;
    double windowMappedMs = -1;
    double windowDrawnMs = -1;
    Memory idle;
    Stalls toDrawn;
    Stalls afterDrawn;
};

// Runs the event loop for ms.
void wait(int ms) {
    QEventLoop idle;
    QTimer::singleShot(ms, &idle, &QEventLoop::quit);
    idle.exec();
}

class Bench {
public:
    Bench(QString display, Watcher& watcher, Screen& screen)
        : display_(std::move(display)), watcher_(watcher), screen_(screen) {}

    // One start of a program in a home. With clickItem the watcher activates the item as it
    // registers and the window awaited is the one titled `wanted` that this brings.
    std::optional<Launch> run(const QString& program, const Home& home,
                              const QStringList& arguments, bool clickItem,
                              const QByteArray& wanted, bool readMemory) {
        Launch launch;
        QProcess process;
        QTemporaryDir stallDir;
        const QString stallPath = stallDir.filePath(QStringLiteral("stalls"));
        StallFile stalls(stallPath.toStdString());
        QProcessEnvironment environment = home.environment(display_);
        environment.insert(QStringLiteral("LD_PRELOAD"), builtProgram("stall_probe.so"));
        environment.insert(QStringLiteral("SPENDLARK_STALL_FILE"), stallPath);
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QElapsedTimer clock;
        QEventLoop loop;
        std::optional<xcb_window_t> window;
        const auto elapsedMs = [&clock] { return clock.nsecsElapsed() / 1e6; };
        const auto finishWhenDone = [&] {
            if (launch.trayMs >= 0 && launch.windowDrawnMs >= 0) {
                loop.quit();
            }
        };

        watcher_.onRegistered = [&](const QString& service) {
            if (launch.trayMs >= 0 || !Watcher::ownedBy(service, process.processId())) {
                return;
            }
            launch.trayMs = elapsedMs();
            if (clickItem) {
                Watcher::activate(service);
            }
            finishWhenDone();
        };
        // Drawing follows the map within a frame or so; the pixels are looked at every
        // millisecond until it shows.
        QTimer drawnPoll;
        drawnPoll.setInterval(1);
        QObject::connect(&drawnPoll, &QTimer::timeout, [&] {
            if (window && screen_.drawn(*window)) {
                launch.windowDrawnMs = elapsedMs();
                if (stalls.valid()) {
                    launch.toDrawn = stalls.stalls();
                    stalls.reset();
                }
                drawnPoll.stop();
                finishWhenDone();
            }
        });
        QSocketNotifier events(screen_.fd(), QSocketNotifier::Read);
        const auto takeEvents = [&] {
            for (const auto& event : screen_.events()) {
                if (!window && event.mapped && event.title.contains(wanted)) {
                    window = event.window;
                    launch.windowMappedMs = elapsedMs();
                    drawnPoll.start();
                }
            }
        };
        QObject::connect(&events, &QSocketNotifier::activated, takeEvents);
        takeEvents();
        QTimer::singleShot(launchTimeoutMs, &loop, &QEventLoop::quit);

        clock.start();
        process.start(program, arguments);
        if (!process.waitForStarted(10'000)) {
            std::fprintf(stderr, "startup_bench: cannot start %s\n", qPrintable(program));
            return std::nullopt;
        }
        loop.exec();
        watcher_.onRegistered = nullptr;
        events.setEnabled(false);

        if (launch.windowDrawnMs >= 0) {
            wait(afterDrawnMs);
            if (stalls.valid()) {
                launch.afterDrawn = stalls.stalls();
            }
        }
        if (readMemory) {
            // Idle: the start-up work is over and only the timers remain.
            wait(settleMs - afterDrawnMs);
            launch.idle = memoryOf(process.processId());
        }
        process.terminate();
        process.waitForFinished(5'000);
        screen_.events();
        if (launch.trayMs < 0 || launch.windowDrawnMs < 0) {
            return std::nullopt;
        }
        return launch;
    }

private:
    QString display_;
    Watcher& watcher_;
    Screen& screen_;
};

void report(const char* what, std::vector<double> values, const char* unit) {
    std::sort(values.begin(), values.end());
    std::printf("%-62s median %7.2f %s  min %7.2f  max %7.2f  (%zu runs)\n", what,
                values[values.size() / 2], unit, values.front(), values.back(), values.size());
}

// Figures of one program, in the order first added, which is the order printed.
class Figures {
public:
    // The stall figures of a launch, under a heading.
    void addStalls(const std::string& heading, const Launch& launch) {
        add(heading + " longest event to drawn", "ms", launch.toDrawn.longestEventMs,
            launch.toDrawn.longestEvent());
        add("  the second after: longest event", "ms", launch.afterDrawn.longestEventMs,
            launch.afterDrawn.longestEvent(), heading);
        add("  the second after: heartbeat late", "ms", launch.afterDrawn.heartbeatLateMs, {},
            heading);
        add("  to 1 s after drawn: events over 16 ms", "",
            double(launch.toDrawn.eventsOver16Ms + launch.afterDrawn.eventsOver16Ms), {}, heading);
        add("  to 1 s after drawn: events over 33 ms", "",
            double(launch.toDrawn.eventsOver33Ms + launch.afterDrawn.eventsOver33Ms), {}, heading);
    }

    // what: the worst value's description, printed beside the figure. group: keeps figures of
    // the same name apart.
    void add(const std::string& name, const char* unit, double value, const std::string& what,
             const std::string& group = {}) {
        add(group + "\n" + name, unit, value);
        if (what.empty()) {
            return;
        }
        auto& worst = worst_[group + "\n" + name];
        if (value >= worst.first) {
            worst = {value, what};
        }
    }
    void add(const std::string& name, const char* unit, double value) {
        auto it = std::find_if(figures_.begin(), figures_.end(),
                               [&name](const auto& figure) { return std::get<0>(figure) == name; });
        if (it == figures_.end()) {
            figures_.emplace_back(name, unit, std::vector<double>{});
            it = std::prev(figures_.end());
        }
        std::get<2>(*it).push_back(value);
    }
    void print() const {
        for (const auto& [name, unit, values] : figures_) {
            const auto shown = name.substr(name.find('\n') + 1);
            report(shown.c_str(), values, unit);
            const auto worst = worst_.find(name);
            if (worst != worst_.end() && worst->second.first > 0) {
                std::printf("      the longest: %s\n", worst->second.second.c_str());
            }
        }
    }

private:
    std::map<std::string, std::pair<double, std::string>> worst_;
    std::vector<std::tuple<std::string, const char*, std::vector<double>>> figures_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 4;
    QStringList programs = QCoreApplication::arguments().mid(2);
    if (programs.isEmpty()) {
        programs.append(builtProgram("../Spendlark/spendlark"));
    }
    const QString floor = builtProgram("tray_floor");

    QProcess xServer;
    const QString display = startXvfb(xServer);
    Screen screen(display);
    if (display.isEmpty() || !screen.connected()) {
        std::fputs("startup_bench: Xvfb did not start\n", stderr);
        return 2;
    }
    Watcher watcher;
    if (!watcher.begin()) {
        std::fputs("startup_bench: needs a session bus (scripts/with-keyring.sh)\n", stderr);
        return 2;
    }

    // The sample account's first start, then homes of cached accounts of 500 products.
    const Home sampleHome(0, 0);
    std::vector<std::pair<int, std::unique_ptr<Home>>> homes;
    for (int accounts : {1, 50, 200}) {
        homes.emplace_back(accounts, std::make_unique<Home>(accounts, 500));
    }

    std::printf("load average before: %s\n", qPrintable(loadAverage()));
    std::fflush(stdout);
    const QStringList atLogin{QStringLiteral("--autostart")};
    const QByteArray panelTitle("Spendlark panel");
    const QByteArray windowTitle("Spendlark for Cloudflare");
    std::vector<Figures> figuresOf(programs.size());
    Figures floorFigures;
    Bench bench(display, watcher, screen);
    for (int run = 0; run < runs; ++run) {
        const auto floorLogin =
            bench.run(floor, sampleHome, atLogin, true, "Tray floor panel", false);
        const auto floorHand = bench.run(floor, sampleHome, {}, false, "Tray floor window", false);
        if (!floorLogin || !floorHand) {
            std::fputs("startup_bench: the floor program never registered or never drew\n", stderr);
            return 1;
        }
        floorFigures.add("a login start to tray item registered", "ms", floorLogin->trayMs);
        floorFigures.add("a login start to popup drawn (item clicked)", "ms",
                         floorLogin->windowDrawnMs);
        floorFigures.add("a start by hand to window drawn", "ms", floorHand->windowDrawnMs);
        floorFigures.addStalls("a login start:", *floorLogin);
        floorFigures.addStalls("a start by hand:", *floorHand);

        for (qsizetype index = 0; index < programs.size(); ++index) {
            Figures& figures = figuresOf[index];
            const auto login =
                bench.run(programs[index], sampleHome, atLogin, true, panelTitle, true);
            const auto hand = bench.run(programs[index], sampleHome, {}, false, windowTitle, true);
            if (!login || !hand) {
                std::fputs("startup_bench: the application never registered or never drew\n",
                           stderr);
                return 1;
            }
            figures.add("a login start to tray item registered", "ms", login->trayMs);
            figures.add("a login start to panel mapped (item clicked)", "ms",
                        login->windowMappedMs);
            figures.add("a login start to panel drawn (item clicked)", "ms", login->windowDrawnMs);
            figures.add("  over the floor's popup drawn", "x",
                        login->windowDrawnMs / floorLogin->windowDrawnMs);
            figures.add("a start by hand to tray item registered", "ms", hand->trayMs);
            figures.add("a start by hand to main window mapped", "ms", hand->windowMappedMs);
            figures.add("a start by hand to main window drawn", "ms", hand->windowDrawnMs);
            figures.add("  over the floor's window drawn", "x",
                        hand->windowDrawnMs / floorHand->windowDrawnMs);
            figures.add("idle after a start by hand: resident", "MiB", hand->idle.residentMiB);
            figures.add("  anonymous", "MiB", hand->idle.anonymousMiB);
            figures.add("  file-backed", "MiB", hand->idle.fileMiB);
            figures.add("idle after a login start, panel open: resident", "MiB",
                        login->idle.residentMiB);
            figures.add("  anonymous (login start)", "MiB", login->idle.anonymousMiB);
            figures.add("  file-backed (login start)", "MiB", login->idle.fileMiB);
            figures.addStalls("a login start:", *login);
            figures.addStalls("a start by hand:", *hand);

            for (const auto& [accounts, home] : homes) {
                const std::string prefix = std::to_string(accounts) + " accounts of 500 products: ";
                const auto cachedLogin =
                    bench.run(programs[index], *home, atLogin, true, panelTitle, false);
                const auto cachedHand =
                    bench.run(programs[index], *home, {}, false, windowTitle, false);
                if (!cachedLogin || !cachedHand) {
                    std::fprintf(stderr,
                                 "startup_bench: the application never drew with %d cached "
                                 "accounts (%s)\n",
                                 accounts, cachedLogin ? "started by hand" : "started at login");
                    return 1;
                }
                figures.add(prefix + "login start to panel drawn", "ms",
                            cachedLogin->windowDrawnMs);
                figures.add("  over the floor's popup drawn (" + std::to_string(accounts) + ")",
                            "x", cachedLogin->windowDrawnMs / floorLogin->windowDrawnMs);
                figures.add(prefix + "start by hand to main window drawn", "ms",
                            cachedHand->windowDrawnMs);
                figures.add("  over the floor's window drawn (" + std::to_string(accounts) + ")",
                            "x", cachedHand->windowDrawnMs / floorHand->windowDrawnMs);
                figures.addStalls(prefix + "login start:", *cachedLogin);
                figures.addStalls(prefix + "start by hand:", *cachedHand);
            }
        }
    }
    std::printf("%s (the floor)\n", qPrintable(floor));
    floorFigures.print();
    for (qsizetype index = 0; index < programs.size(); ++index) {
        std::printf("%s\n", qPrintable(programs[index]));
        figuresOf[index].print();
    }
    std::printf("load average after: %s\n", qPrintable(loadAverage()));
    xServer.terminate();
    xServer.waitForFinished(5'000);
    return 0;
}
