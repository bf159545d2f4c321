#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/api/WireRecords.h"
#include "core/catalog/ProductCatalog.h"
#include "core/fetch/SubscriptionCoverage.h"
#include "core/fetch/UsageCharges.h"
#include "core/fetch/UsageTrendBuilder.h"
#include "core/model/BillingSnapshot.h"
#include "core/model/Records.h"

namespace spendlark {

// Turns what one fetch gathered into its snapshot. Never fails: every problem found
// becomes an issue text. The anchors are those of the billable-usage information, looked up
// for ended subscriptions. A stop request ends it with CancellationError (it is looked at every
// few thousand rows). Within a fetch, what it copies from the answers' texts and what it makes
// per usage dimension, product and currency count against the fetch's budget of records, as
// those read did: json::LimitExceeded once they would pass it.
BillingSnapshot assembleSnapshot(
    const AccountProfile& account, std::vector<Cycle> cycles, const Cycle& cycle, Instant now,
    const std::vector<SubscriptionEntry>& entries, const std::vector<Usage>& usageRows,
    std::vector<std::string> issues, const std::vector<Anchor>& anchors,
    const std::optional<ProductCatalog>& catalog, std::stop_token stop = {});
// The same, the lines taking the entries' scope names instead of copies: a zone's name may be
// hundreds of MB.
BillingSnapshot assembleSnapshot(
    const AccountProfile& account, std::vector<Cycle> cycles, const Cycle& cycle, Instant now,
    std::vector<SubscriptionEntry>&& entries, const std::vector<Usage>& usageRows,
    std::vector<std::string> issues, const std::vector<Anchor>& anchors,
    const std::optional<ProductCatalog>& catalog, std::stop_token stop = {});

// The diagnostic of the cycle's KV-storage rows; none when there is no such row.
std::optional<UsageSourceDiagnostic> kvStorageDiagnostic(const std::vector<Usage>& usageRows,
                                                         const Cycle& cycle, Instant now);

// Tells the KV-storage rows of a cycle, one row after another.
class KvRowFilter {
public:
    explicit KvRowFilter(const Cycle& cycle);
    // Whether the row is the cycle's and its service name mentions KV storage. The rows must
    // outlive this.
    bool operator()(const Usage& row);

private:
    Instant cycleStart_;
    InstantMemo instants_;
    InstantMemo::Hint billingHint_;
    const SharedText* lastName_ = nullptr;
    bool lastMentions_ = false;
};

// The diagnostic of the KV rows KvRowFilter picked, in row order.
std::optional<UsageSourceDiagnostic> kvStorageDiagnostic(const std::vector<const Usage*>& kvRows,
                                                         Instant now);

// A row charge as the grouping sees it, with the first row of its identity: that row's columns
// are the charge's dimension and its CumulatedContractedCost the identity's cumulative cost.
struct GroupedCharge {
    const UsageCharge* charge;
    const Usage* identityRow;
};

// The row charges of one usage dimension, in row order.
using DimensionGroup = std::vector<GroupedCharge>;

// What is recorded under a dimension charge's id: where its cost came from ("cumulative" or
// "period-sum"), and the first row of its identity, whose columns are its dimension.
struct DimensionSource {
    std::string source;
    const Usage* identityRow;
};

// One charge per usage dimension, spanning from the cycle's start to the latest observable
// end of that dimension, made from the charges of its group that count. Appends overlap and
// coverage issues; records each charge's source under its id. A stop request ends it with
// CancellationError.
std::vector<UsageCharge> dimensionCharges(
    const std::vector<DimensionGroup>& groups,
    const std::function<bool(const GroupedCharge&)>& counts, const Cycle& cycle, Instant now,
    std::vector<std::string>& issues,
    std::unordered_map<std::string, DimensionSource>& sourceByIdentity,
    std::stop_token stop = {});

UsageProductTotal productTotal(
    const ProductKey& key, const std::vector<const UsageCharge*>& charges,
    const std::vector<std::string>& issues, std::size_t usageBaseline,
    const std::unordered_map<std::string, DimensionSource>& sourceByIdentity);

// The totals with the forecast made from each dimension's own pace instead of the
// currency's earliest observation; none while a row charge of the currency has not ended by
// now (usageOpen).
CurrencyTotals currencyTotalsWithForecast(const CurrencyTotals& totals,
                                          const std::vector<const UsageCharge*>& dimensionCharges,
                                          bool usageOpen, const Cycle& cycle);

// One copy of each distinct text handed to it, so that many charges can refer to the same
// hot memory instead of each to its own copy.
class TextPool {
public:
    const std::string& operator()(std::string_view text);

private:
    std::unordered_set<std::string> texts_;
    const std::string* last_ = nullptr;
};

// The service name and currency of a row charge, as a TextPool keeps them.
struct PooledTexts {
    const std::string* serviceName;
    const std::string* currency;
};

// The group's charges as the trend builder sees them, referring to the rows and to texts:
// texts[i] are those of rowCharges[i].
std::vector<UsageTrendObservationRef> trendObservations(const DimensionGroup& group,
                                                        const std::vector<UsageCharge>& rowCharges,
                                                        const std::vector<PooledTexts>& texts);

bool allTotalsComplete(const std::vector<CurrencyTotals>& totals);

}  // namespace spendlark
