#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/api/WireRecords.h"
#include "core/catalog/ProductCatalog.h"
#include "core/model/Decimal.h"
#include "core/model/Instant.h"
#include "core/model/Records.h"

// Billable-usage rows turned into usage charges, and the keys, orders and groupings with
// which the snapshot assembly handles rows and charges.
namespace spendlark {

// A product in one currency: the name a charge is shown under, and its currency code.
// Texts compare as canonically equivalent Unicode.
struct ProductKey {
    std::string service;
    std::string currency;

    std::size_t hash() const;
    friend bool operator==(const ProductKey& a, const ProductKey& b);
};

}  // namespace spendlark

template <>
struct std::hash<spendlark::ProductKey> {
    std::size_t operator()(const spendlark::ProductKey& k) const noexcept { return k.hash(); }
};

namespace spendlark {

using DimensionPair = std::pair<UsageDimension, UsageCharge>;

// One row charge, or none when the row belongs to another billing period or cannot be used.
// index: the row's position in the API's answer (from 0), written after issue texts about
// it. The id is the row's charge identity, made from eleven columns but no cost. On an
// identity's first sight its dimension and cumulative cost are recorded under it. The charge
// is named after the catalog's product when the catalog knows the row's service.
std::optional<UsageCharge> usageCharge(
    std::size_t index, const Usage& row, const ProductCatalog* catalog,
    std::vector<std::string>& issues, Instant cycleStart,
    std::unordered_set<std::string>& seenIdentities,
    std::unordered_map<std::string, UsageDimension>& dimensionByIdentity,
    std::unordered_map<std::string, Decimal>& cumulativeByIdentity);

// SubscriptionId|ZoneId|BillingCurrency|ServiceName|ServiceFamilyName|ChargeDescription|
// PricingUnit|ConsumedUnit, an absent column as the empty text (in NFC form).
std::string usageGroupKey(const Usage& row);

// The rows of each group key, each list in input order.
std::unordered_map<std::string, std::vector<Usage>> groupUsageRows(const std::vector<Usage>& rows);

// Ascending order of ChargePeriodEnd; an absent or unreadable end is earlier than any other.
bool usageRowEndsBefore(const Usage& a, const Usage& b);

// The charge's period lies inside the cycle, ends no later than now and is not empty.
bool isInObservableCoverage(const UsageCharge& charge, const Cycle& cycle, Instant now);

// The pairs of each dimension, each list in input order.
std::unordered_map<UsageDimension, std::vector<DimensionPair>> groupByUsageDimension(
    const std::vector<DimensionPair>& pairs);

// The charges of each (serviceName, currency), each list in input order.
std::unordered_map<ProductKey, std::vector<UsageCharge>> groupByProductKey(
    const std::vector<UsageCharge>& charges);

}  // namespace spendlark
