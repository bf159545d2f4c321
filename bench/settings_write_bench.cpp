// The settings store on the caller's (the window's) thread: a change costs the same whatever the
// file's size, since the file is written by the store's own thread; opening reads it whole once.
#include <benchmark/benchmark.h>

#include <string>

#include <QByteArray>
#include <QFile>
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

// Files of one large value, as another program, a sync tool or a damaged disk may leave them:
// 0: an INI list of 15,000,000 empty items under a key the application never reads;
// 1: the same list under "accounts"; 2: "accounts" holding 11 MB of account data (15 MB of
// base64, the application's own form); 3: "demo.accountIDs" holding 1,200,000 ids as a JSON
// list, written with its quotes escaped (the application's own form, 13 MB);
// 4: 30,000 nested lists behind "@Variant(" under an unknown key (960 KB).
// Opening reads the whole file, the value under "accounts" or "demo.accountIDs" is read as the
// model reads it, and one change is written back (the large line with it).
QByteArray largeValueFile(int kind) {
    switch (kind) {
        case 0:
            return "[General]\nselected=text:a\nx=" + QByteArray(15'000'000, ',') + "\n";
        case 1:
            return "[General]\naccounts=" + QByteArray(15'000'000, ',') + "\nselected=text:a\n";
        case 2:
            return "[General]\naccounts=\"data:" + QByteArray(11'000'000, 'a').toBase64() +
                   "\"\nselected=text:a\n";
        case 3: {
            QByteArray list = "[General]\ndemo.accountIDs=\"list:[";
            for (int i = 0; i < 1'200'000; ++i) {
                list += i == 0 ? "\\\"" : ",\\\"";
                list += QByteArray::number(i);
                list += "\\\"";
            }
            return list + "]\"\nselected=text:a\n";
        }
        default: {
            QByteArray nested = "[General]\nselected=text:a\nx=@Variant(";
            for (int i = 0; i < 30'000; ++i) {
                nested += "\\x00\\x00\\x00\\x09\\x00\\x00\\x00\\x01";
            }
            return nested + "\\x00\\x00\\x00\\x09\\x00\\x00\\x00\\x00)\n";
        }
    }
}

// A settings file of these bytes in the folder.
QString settingsFileHolding(const QTemporaryDir& dir, const QByteArray& bytes) {
    const QString path = dir.filePath(QStringLiteral("settings.conf"));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

void BM_OpenAFileOfOneLargeValue(benchmark::State& state) {
    QTemporaryDir dir;
    const QByteArray bytes = largeValueFile(static_cast<int>(state.range(0)));
    const QString path = settingsFileHolding(dir, bytes);
    for (auto _ : state) {
        SettingsDefaultsStore store(path.toStdString());
        if (store.contains("accounts")) {
            benchmark::DoNotOptimize(store.data("accounts"));
        }
        benchmark::DoNotOptimize(store.textList("demo.accountIDs"));
    }
    state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
}
BENCHMARK(BM_OpenAFileOfOneLargeValue)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_WriteAFileOfOneLargeValue(benchmark::State& state) {
    QTemporaryDir dir;
    const QByteArray bytes = largeValueFile(static_cast<int>(state.range(0)));
    const QString path = settingsFileHolding(dir, bytes);
    SettingsDefaultsStore store(path.toStdString());
    long long n = 0;
    for (auto _ : state) {
        store.setText("selected", std::to_string(++n));
        store.flush();
    }
    state.counters["file_MB"] = static_cast<double>(QFileInfo(path).size()) / 1e6;
}
BENCHMARK(BM_WriteAFileOfOneLargeValue)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace
