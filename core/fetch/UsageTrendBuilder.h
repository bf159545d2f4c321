#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/model/Decimal.h"
#include "core/model/Instant.h"
#include "core/model/Records.h"

namespace spendlark {

// One usage charge as the trend builder sees it. Never leaves the billing core.
struct UsageTrendObservation {
    std::string serviceName;
    std::string currency;
    Cycle period;
    std::optional<Decimal> cumulative;  // as reported with the usage row; none when absent
};

// An observation that refers to its texts, period and cost where the caller keeps them, so
// that trends of many rows are built without copies.
struct UsageTrendObservationRef {
    const std::string* serviceName;
    const std::string* currency;
    const Cycle* period;
    const Decimal* cumulative;  // none when null
};

// Cumulative cost curves of one billing cycle, from the cumulative costs the billing API
// reports with each usage charge. Pure: no clock, no state, no errors; only a stop request
// ends it, with CancellationError (it is looked at every few thousand observations).
namespace UsageTrendBuilder {

// Groups the series by product.
struct Key {
    std::string service;
    std::string currency;
    // Canonically equivalent texts are equal.
    friend bool operator==(const Key& a, const Key& b);
};

// First the product trends (ascending currency, then service name), then one total trend
// per currency (ascending currency). `series` holds one list per usage dimension; neither
// the order of the lists nor the order inside them changes the result.
std::pair<std::vector<UsageTrend>, std::vector<UsageTrend>> build(
    const Cycle& cycle, Instant now, const std::vector<std::vector<UsageTrendObservation>>& series,
    const std::vector<UsageProductTotal>& productTotals, const std::vector<CurrencyTotals>& totals,
    bool usageComplete, std::stop_token stop = {});

// The same on observations that refer to their texts and costs.
std::pair<std::vector<UsageTrend>, std::vector<UsageTrend>> build(
    const Cycle& cycle, Instant now,
    const std::vector<std::vector<UsageTrendObservationRef>>& series,
    const std::vector<UsageProductTotal>& productTotals, const std::vector<CurrencyTotals>& totals,
    bool usageComplete, std::stop_token stop = {});

}  // namespace UsageTrendBuilder

}  // namespace spendlark

template <>
struct std::hash<spendlark::UsageTrendBuilder::Key> {
    std::size_t operator()(const spendlark::UsageTrendBuilder::Key& key) const;
};
