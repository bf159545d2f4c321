#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/model/Records.h"

namespace spendlark {

// Everything known about one account after one fetch; the unit that is cached and shown.
// Fields are declared in their JSON order; the constructor takes the order callers use.
class BillingSnapshot {
public:
    BillingSnapshot(std::string accountID, std::vector<Cycle> cycles,
                    std::vector<CurrencyTotals> totals, Instant checkedAt, bool isComplete,
                    std::vector<FixedSubscription> subscriptions, std::vector<UsageCharge> usage,
                    std::vector<std::string> issues, std::optional<Instant> sourceAsOf,
                    bool forecastIsEstimate, std::optional<Cycle> selectedCycle,
                    std::optional<std::string> forecastNote, bool fixedCostIsEstimate,
                    std::optional<std::string> fixedEstimateNote,
                    std::optional<std::vector<UsageSourceDiagnostic>> usageDiagnostics,
                    std::optional<std::vector<UsageProductTotal>> usageProductTotals,
                    std::optional<std::vector<UsageTrend>> usageTrends,
                    std::optional<std::vector<UsageTrend>> usageTotalTrends);

    const std::string& accountID() const { return accountID_; }
    const std::vector<Cycle>& cycles() const { return cycles_; }
    const std::vector<CurrencyTotals>& totals() const { return totals_; }
    Instant checkedAt() const { return checkedAt_; }
    const std::optional<Cycle>& selectedCycle() const { return selectedCycle_; }
    const std::optional<Instant>& sourceAsOf() const { return sourceAsOf_; }
    bool fixedCostIsEstimate() const { return fixedCostIsEstimate_; }
    const std::optional<std::string>& fixedEstimateNote() const { return fixedEstimateNote_; }
    bool forecastIsEstimate() const { return forecastIsEstimate_; }
    const std::optional<std::string>& forecastNote() const { return forecastNote_; }
    bool isComplete() const { return isComplete_; }
    const std::vector<FixedSubscription>& subscriptions() const { return subscriptions_; }
    const std::vector<UsageCharge>& usage() const { return usage_; }
    const std::vector<std::string>& issues() const { return issues_; }
    const std::optional<std::vector<UsageSourceDiagnostic>>& usageDiagnostics() const {
        return usageDiagnostics_;
    }
    const std::optional<std::vector<UsageProductTotal>>& usageProductTotals() const {
        return usageProductTotals_;
    }
    const std::optional<std::vector<UsageTrend>>& usageTrends() const { return usageTrends_; }
    const std::optional<std::vector<UsageTrend>>& usageTotalTrends() const {
        return usageTotalTrends_;
    }

    // A snapshot of this many usage charges (from an answer of about 14 MB) takes tens of ms to
    // free. Dropping it gives nothing back to the system: releaseFreedMemory() does, once the
    // work that made and dropped snapshots is over.
    static constexpr std::size_t largeUsageCount = 16'384;

private:
    std::string accountID_;
    std::vector<Cycle> cycles_;
    std::vector<CurrencyTotals> totals_;
    Instant checkedAt_;
    std::optional<Cycle> selectedCycle_;
    std::optional<Instant> sourceAsOf_;
    bool fixedCostIsEstimate_;
    std::optional<std::string> fixedEstimateNote_;
    bool forecastIsEstimate_;
    std::optional<std::string> forecastNote_;
    bool isComplete_;
    std::vector<FixedSubscription> subscriptions_;
    std::vector<UsageCharge> usage_;
    std::vector<std::string> issues_;
    std::optional<std::vector<UsageSourceDiagnostic>> usageDiagnostics_;
    std::optional<std::vector<UsageProductTotal>> usageProductTotals_;
    std::optional<std::vector<UsageTrend>> usageTrends_;
    std::optional<std::vector<UsageTrend>> usageTotalTrends_;
};

}  // namespace spendlark

namespace spendlark::json {
SPENDLARK_JSON_CODING(BillingSnapshot)
}  // namespace spendlark::json
