#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/api/FailureAnalysis.h"

namespace {

using namespace spendlark;

const std::string token = "Zq3xV9mW2kP7tR4yL8nB5cD1fG6hJ0sA";
const std::string zonePath = "/zones/023e105f4ecef8ad9ca31a8372d0c353/subscription";

// What a zone without a plan answers, some hundreds of times per fetch of a large account.
const std::string typicalMessage = "The zone does not have an active subscription.";

// Near the size the patterns are given, with something for every pattern to find.
std::string mixedMessage() {
    std::string text;
    while (text.size() < 4000) {
        text +=
            "zone shop-17.example.com (023e105f4ecef8ad9ca31a8372d0c353) at "
            "https://dash.example.com/x?id=9 owes $12.50; mail ops@example.com. ";
    }
    return text;
}

// Plain words of the same size: nothing to redact.
std::string wordsMessage() {
    std::string text;
    while (text.size() < 4000) {
        text += "The zone does not have an active subscription. ";
    }
    return text;
}

// A dotted run that drives the patterns into their time limit: the summary fails closed.
std::string dottedMessage() {
    std::string text = "Zone ";
    for (int i = 0; i < 2040; ++i) {
        text += "a.";
    }
    return text + " 12 end";
}

void summarise(benchmark::State& state, const std::string& message) {
    const std::vector<std::string> messages = {message};
    for (auto _ : state) {
        benchmark::DoNotOptimize(makeSafeSummary(messages, token));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.size()));
}

void BM_SummaryTypical(benchmark::State& state) {
    summarise(state, typicalMessage);
}

void BM_SummaryLongMixed(benchmark::State& state) {
    summarise(state, mixedMessage());
}

void BM_SummaryLongWords(benchmark::State& state) {
    summarise(state, wordsMessage());
}

void BM_SummaryHostileDotted(benchmark::State& state) {
    summarise(state, dottedMessage());
}

// The whole analysis of one such answer, as the zone-subscription request makes it.
void BM_RequestFailureTypical(benchmark::State& state) {
    const std::vector<APIStatus::Item> items = {{1207, typicalMessage}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(makeRequestFailure(404, items, zonePath, token));
    }
}

BENCHMARK(BM_SummaryTypical);
BENCHMARK(BM_SummaryLongMixed);
BENCHMARK(BM_SummaryLongWords);
BENCHMARK(BM_SummaryHostileDotted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestFailureTypical);

}  // namespace
