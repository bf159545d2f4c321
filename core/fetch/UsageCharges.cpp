#include "core/fetch/UsageCharges.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "core/fetch/Cycles.h"
#include "core/model/Base64.h"
#include "core/model/Json.h"
#include "core/model/Text.h"

namespace spendlark {

namespace {

void writeCanonical(json::Writer& out, const std::optional<std::string>& column) {
    if (!column) {
        out.null();
    } else if (isAscii(*column)) {
        out.string(*column);
    } else {
        out.string(nfc(*column));
    }
}

// The identity of a row: every column but the costs. Canonically equivalent columns give the
// same identity; a column that is not valid UTF-8 cannot be written as JSON text.
std::optional<std::string> chargeIdentity(const Usage& row) {
    const std::array<const std::optional<std::string>*, 11> columns = {
        &row.SubscriptionId,     &row.ZoneId,
        &row.ServiceName,        &row.ServiceFamilyName,
        &row.ChargeDescription,  &row.PricingUnit,
        &row.ConsumedUnit,       &row.BillingCurrency,
        &row.BillingPeriodStart, &row.ChargePeriodStart,
        &row.ChargePeriodEnd};
    std::size_t size = 2;
    for (const auto* column : columns) {
        if (*column && !simdjson::validate_utf8((*column)->data(), (*column)->size())) {
            return std::nullopt;
        }
        size += (*column ? (*column)->size() + 3 : 4) + 1;
    }
    json::Writer out;
    out.reserve(size + 16);
    out.beginArray();
    for (const auto* column : columns) {
        writeCanonical(out, *column);
    }
    out.endArray();
    return base64(out.text());
}

std::optional<Instant> endOf(const Usage& row) {
    return parseISO8601(row.ChargePeriodEnd);
}

}  // namespace

std::size_t ProductKey::hash() const {
    std::size_t seed = canonicalHash(service);
    seed ^= canonicalHash(currency) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}

bool operator==(const ProductKey& a, const ProductKey& b) {
    return equivalent(a.service, b.service) && equivalent(a.currency, b.currency);
}

std::optional<UsageCharge> usageCharge(
    std::size_t index, const Usage& row, const ProductCatalog* catalog,
    std::vector<std::string>& issues, Instant cycleStart,
    std::unordered_set<std::string>& seenIdentities,
    std::unordered_map<std::string, UsageDimension>& dimensionByIdentity,
    std::unordered_map<std::string, Decimal>& cumulativeByIdentity) {
    const auto report = [&](std::string_view text) {
        issues.push_back(std::string(text) + std::to_string(index));
    };

    // Rows of other billing periods are not this cycle's business.
    if (!row.BillingPeriodStart) {
        report("Missing usage billing period: ");
    } else {
        const auto billingStart = parseISO8601(row.BillingPeriodStart);
        if (!billingStart) {
            report("Invalid usage billing period: ");
            return std::nullopt;
        }
        if (*billingStart != cycleStart) {
            return std::nullopt;
        }
    }

    const auto start = parseISO8601(row.ChargePeriodStart);
    const auto end = parseISO8601(row.ChargePeriodEnd);
    if (!row.BillingCurrency || !start || !end) {
        report("Incomplete usage row ");
        return std::nullopt;
    }
    if (!row.ContractedCost) {
        report("Missing usage cost: ");
    }

    auto identity = chargeIdentity(row);
    if (!identity) {
        issues.emplace_back("Usage identity encoding unavailable");
        return std::nullopt;
    }

    // The first row of an identity speaks for it; a repeat is still a charge of its own.
    if (seenIdentities.insert(*identity).second) {
        dimensionByIdentity.insert_or_assign(*identity, UsageDimension(row));
        if (row.CumulatedContractedCost) {
            cumulativeByIdentity.insert_or_assign(*identity, *row.CumulatedContractedCost);
        }
    } else {
        report("Ambiguous duplicate usage dimensions: ");
    }

    const std::string_view rawName = row.ServiceName ? std::string_view(*row.ServiceName) : "";
    const CatalogProduct* product = catalog ? catalog->product(rawName) : nullptr;

    return UsageCharge{std::move(*identity), *row.BillingCurrency, row.ContractedCost,
                       Cycle{*start, *end}, std::string(product ? product->name : rawName)};
}

std::string usageGroupKey(const Usage& row) {
    const std::array<const std::optional<std::string>*, 8> columns = {
        &row.SubscriptionId,    &row.ZoneId,
        &row.BillingCurrency,   &row.ServiceName,
        &row.ServiceFamilyName, &row.ChargeDescription,
        &row.PricingUnit,       &row.ConsumedUnit};
    std::string key;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i != 0) {
            key += '|';
        }
        if (*columns[i]) {
            appendCanonical(key, **columns[i]);
        }
    }
    return key;
}

std::unordered_map<std::string, std::vector<Usage>> groupUsageRows(const std::vector<Usage>& rows) {
    std::unordered_map<std::string, std::vector<Usage>> groups;
    for (const Usage& row : rows) {
        groups[usageGroupKey(row)].push_back(row);
    }
    return groups;
}

bool usageRowEndsBefore(const Usage& a, const Usage& b) {
    constexpr Instant distantPast{-std::numeric_limits<double>::infinity()};
    return endOf(a).value_or(distantPast) < endOf(b).value_or(distantPast);
}

bool isInObservableCoverage(const UsageCharge& charge, const Cycle& cycle, Instant now) {
    const Instant observedUntil = std::min(cycle.end, now);
    return charge.period.start >= cycle.start && charge.period.end <= observedUntil &&
           charge.period.end > charge.period.start;
}

std::unordered_map<UsageDimension, std::vector<DimensionPair>> groupByUsageDimension(
    const std::vector<DimensionPair>& pairs) {
    std::unordered_map<UsageDimension, std::vector<DimensionPair>> groups;
    for (const DimensionPair& pair : pairs) {
        groups[pair.first].push_back(pair);
    }
    return groups;
}

std::unordered_map<ProductKey, std::vector<UsageCharge>> groupByProductKey(
    const std::vector<UsageCharge>& charges) {
    std::unordered_map<ProductKey, std::vector<UsageCharge>> groups;
    for (const UsageCharge& charge : charges) {
        groups[ProductKey{charge.serviceName, charge.currency}].push_back(charge);
    }
    return groups;
}

}  // namespace spendlark
