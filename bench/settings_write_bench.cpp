// The settings store on the caller's (the window's) thread: a change costs the same whatever the
// file's size, since the file is written by the store's own thread; opening reads it whole once.
#include <benchmark/benchmark.h>

#include <string>

#include <QFileInfo>
#include <QTemporaryDir>

#include "Spendlark/model/DefaultsStore.h"

namespace {

using spendlark::SettingsDefaultsStore;

// A settings file of `keys` budget entries, as many accounts' budgets would leave it.
std::string makeSettings(const QTemporaryDir& dir, int keys) {
    const std::string path = dir.filePath(QStringLiteral("settings.conf")).toStdString();
    SettingsDefaultsStore store(path);
    for (int i = 0; i < keys; ++i) {
        store.setText("budget." + std::to_string(i) + ".USD.amount", "1234.56");
    }
    return path;
}

void BM_ChangeOnTheCallingThread(benchmark::State& state) {
    QTemporaryDir dir;
    const std::string path = makeSettings(dir, static_cast<int>(state.range(0)));
    SettingsDefaultsStore store(path);
    long long n = 0;
    for (auto _ : state) {
        store.setText("selected", std::to_string(++n));
    }
    store.flush();
    state.counters["file_MB"] =
        static_cast<double>(QFileInfo(QString::fromStdString(path)).size()) / 1e6;
}
BENCHMARK(BM_ChangeOnTheCallingThread)
    ->Arg(100)
    ->Arg(10'000)
    ->Arg(200'000)
    ->Unit(benchmark::kMicrosecond);

void BM_OpenReadsTheWholeFile(benchmark::State& state) {
    QTemporaryDir dir;
    const std::string path = makeSettings(dir, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        SettingsDefaultsStore store(path);
        benchmark::DoNotOptimize(store.contains("selected"));
    }
}
BENCHMARK(BM_OpenReadsTheWholeFile)
    ->Arg(100)
    ->Arg(10'000)
    ->Arg(200'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
