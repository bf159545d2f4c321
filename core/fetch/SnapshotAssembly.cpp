#include "core/fetch/SnapshotAssembly.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "core/calc/BillingCalculator.h"
#include "core/fetch/Cycles.h"
#include "core/model/Calendar.h"
#include "core/model/Text.h"

namespace spendlark {

namespace {

const std::string kCumulative = "cumulative";
const std::string kPeriodSum = "period-sum";

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Whether the lower-cased name holds "kv storage". Full Unicode lower-casing (the Kelvin sign
// lower-cases to "k"); plain ASCII, the usual service name, is searched in place.
bool mentionsKvStorage(std::string_view serviceName) {
    constexpr std::string_view needle = "kv storage";
    if (isAscii(serviceName)) {
        return std::search(serviceName.begin(), serviceName.end(), needle.begin(), needle.end(),
                           [](char a, char b) { return asciiLower(a) == b; }) != serviceName.end();
    }
    return lowercased(serviceName).find(needle) != std::string::npos;
}

bool isKvRow(const Usage& row, const Cycle& cycle) {
    if (!row.ServiceName || !mentionsKvStorage(*row.ServiceName)) {
        return false;
    }
    const auto billingStart = parseISO8601(row.BillingPeriodStart);
    return billingStart && *billingStart == cycle.start;
}

// Whether the period costs of one KV group add up to its latest cumulative cost; none when
// the group cannot be checked. The rows are sorted already.
std::optional<bool> groupDiffers(const std::vector<const Usage*>& rows) {
    std::optional<Instant> previousEnd;
    Decimal sum;
    for (const Usage* row : rows) {
        const auto end = parseISO8601(row->ChargePeriodEnd);
        // Sorted by end, so equal ends are neighbours.
        if (!end || (previousEnd && *previousEnd == *end) || !row->ContractedCost) {
            return std::nullopt;
        }
        previousEnd = end;
        sum += *row->ContractedCost;
    }
    const auto& latest = rows.back()->CumulatedContractedCost;
    if (!latest) {
        return std::nullopt;
    }
    return sum != *latest;
}

struct DimensionHash {
    std::size_t operator()(const UsageDimension* d) const { return d->hash(); }
};
struct DimensionEqual {
    bool operator()(const UsageDimension* a, const UsageDimension* b) const { return *a == *b; }
};

// The row charges grouped by usage dimension, groups in the order of their first charge and
// charges in row order: `kept` holds only the first charge of each identity, `all` every one.
// The same grouping as groupByUsageDimension(), on pointers, so that a large answer is not
// copied per row.
struct DimensionGroups {
    std::vector<DimensionGroup> kept;
    std::vector<DimensionGroup> all;
};

DimensionGroups groupByDimension(
    const std::vector<UsageCharge>& rowCharges,
    const std::unordered_map<std::string, UsageDimension>& dimensionByIdentity) {
    DimensionGroups groups;
    std::unordered_map<std::string_view, std::size_t> groupOfIdentity;
    groupOfIdentity.reserve(rowCharges.size());
    std::unordered_map<const UsageDimension*, std::size_t, DimensionHash, DimensionEqual>
        groupOfDimension;
    for (const UsageCharge& charge : rowCharges) {
        auto [identity, firstSight] = groupOfIdentity.try_emplace(charge.id, 0);
        if (firstSight) {
            // Every row charge's identity has a dimension.
            const UsageDimension& dimension = dimensionByIdentity.at(charge.id);
            const auto [group, isNew] = groupOfDimension.try_emplace(&dimension, groups.all.size());
            if (isNew) {
                groups.kept.emplace_back();
                groups.all.emplace_back();
            }
            identity->second = group->second;
            groups.kept[identity->second].push_back(&charge);
        }
        groups.all[identity->second].push_back(&charge);
    }
    return groups;
}

}  // namespace

bool allUsageCostsPresent(const std::vector<UsageCharge>& charges) {
    return std::all_of(charges.begin(), charges.end(),
                       [](const UsageCharge& c) { return c.cost.has_value(); });
}

bool allTotalsComplete(const std::vector<CurrencyTotals>& totals) {
    return std::all_of(totals.begin(), totals.end(), [](const CurrencyTotals& t) {
        return t.fixedCost.has_value() && t.usageCost.has_value() && t.isComplete;
    });
}

std::optional<UsageSourceDiagnostic> kvStorageDiagnostic(const std::vector<Usage>& usageRows,
                                                         const Cycle& cycle, Instant now) {
    std::vector<const Usage*> kvRows;
    for (const Usage& row : usageRows) {
        if (isKvRow(row, cycle)) {
            kvRows.push_back(&row);
        }
    }
    if (kvRows.empty()) {
        return std::nullopt;
    }

    UsageSourceDiagnostic diagnostic;
    diagnostic.kind = "kv-storage";
    diagnostic.allCumulativePresent =
        std::all_of(kvRows.begin(), kvRows.end(),
                    [](const Usage* row) { return row->CumulatedContractedCost.has_value(); });

    // Grouped as groupUsageRows() does, without copying the rows.
    std::unordered_map<std::string, std::vector<const Usage*>> groups;
    for (const Usage* row : kvRows) {
        groups[usageGroupKey(*row)].push_back(row);
    }
    bool computable = true;
    bool differs = false;
    for (auto& [key, rows] : groups) {
        std::stable_sort(rows.begin(), rows.end(),
                         [](const Usage* a, const Usage* b) { return usageRowEndsBefore(*a, *b); });
        const auto groupResult = groupDiffers(rows);
        if (!groupResult) {
            computable = false;
        } else if (*groupResult) {
            differs = true;
        }
    }
    if (computable) {
        diagnostic.periodSumDiffersFromLatestCumulative = differs;
    }

    const Instant dayStart = calendar::startOfDay(now);
    for (const Usage* row : kvRows) {
        if (const auto start = parseISO8601(row->ChargePeriodStart);
            start && dayStart <= *start && *start <= now) {
            diagnostic.includesCurrentUTCDay = true;
        }
        if (const auto end = parseISO8601(row->ChargePeriodEnd); end && *end > now) {
            diagnostic.hasFuturePeriodEnd = true;
        }
    }
    return diagnostic;
}

std::vector<UsageCharge> dimensionCharges(
    const std::vector<DimensionGroup>& groups, const Cycle& cycle, Instant now,
    const std::unordered_map<std::string, Decimal>& cumulativeByIdentity,
    std::vector<std::string>& issues,
    std::unordered_map<std::string, std::string>& sourceByIdentity) {
    std::vector<UsageCharge> out;
    out.reserve(groups.size());
    DimensionGroup charges;
    DimensionGroup observable;
    for (const DimensionGroup& group : groups) {
        charges = group;
        std::stable_sort(charges.begin(), charges.end(),
                         [](const UsageCharge* a, const UsageCharge* b) {
                             return a->period.end < b->period.end;
                         });
        observable.clear();
        std::copy_if(charges.begin(), charges.end(), std::back_inserter(observable),
                     [&](const UsageCharge* c) { return isInObservableCoverage(*c, cycle, now); });
        for (std::size_t i = 1; i < observable.size(); ++i) {
            const UsageCharge& previous = *observable[i - 1];
            const UsageCharge& next = *observable[i];
            if (next.period.start < previous.period.end || next.period.end == previous.period.end) {
                issues.emplace_back("Ambiguous overlapping usage periods");
            }
        }
        if (observable.size() < charges.size()) {
            issues.emplace_back("Usage outside observable cycle coverage");
        }
        if (observable.empty()) {
            continue;
        }

        const UsageCharge& latest = *observable.back();
        std::optional<Decimal> cost;
        const std::string* source = &kPeriodSum;
        if (const auto found = cumulativeByIdentity.find(latest.id);
            found != cumulativeByIdentity.end()) {
            cost = found->second;
            source = &kCumulative;
        } else if (std::all_of(observable.begin(), observable.end(),
                               [](const UsageCharge* c) { return c->cost.has_value(); })) {
            Decimal sum;
            for (const UsageCharge* c : observable) {
                sum += *c->cost;
            }
            cost = sum;
        }
        sourceByIdentity[latest.id] = *source;
        out.push_back(UsageCharge{latest.id, latest.currency, cost,
                                  Cycle{cycle.start, latest.period.end}, latest.serviceName});
    }
    return out;
}

UsageProductTotal productTotal(
    const ProductKey& key, const std::vector<UsageCharge>& charges,
    const std::vector<std::string>& issues, std::size_t usageBaseline,
    const std::unordered_map<std::string, std::string>& sourceByIdentity,
    const std::unordered_map<std::string, UsageDimension>& dimensionByIdentity) {
    Decimal cost;
    std::set<std::string> sources;
    // Canonically equivalent names are one name; the first spelling seen is listed.
    std::map<std::string, std::string> rawNames;
    for (const UsageCharge& c : charges) {
        if (c.cost) {
            cost += *c.cost;
        }
        if (const auto found = sourceByIdentity.find(c.id); found != sourceByIdentity.end()) {
            sources.insert(found->second);
        }
        if (const auto found = dimensionByIdentity.find(c.id);
            found != dimensionByIdentity.end() && found->second.service) {
            rawNames.try_emplace(nfc(*found->second.service), *found->second.service);
        }
    }
    UsageProductTotal total;
    total.serviceName = key.service;
    total.currency = key.currency;
    total.cost = cost;
    total.source = sources.size() == 1 ? *sources.begin() : "mixed";
    total.isComplete = allUsageCostsPresent(charges) && issues.size() == usageBaseline;
    std::vector<std::string> names;
    names.reserve(rawNames.size());
    for (auto& [normalised, name] : rawNames) {
        names.push_back(std::move(name));
    }
    total.rawServiceNames = std::move(names);
    return total;
}

CurrencyTotals currencyTotalsWithForecast(const CurrencyTotals& totals,
                                          const std::vector<UsageCharge>& dimensionCharges,
                                          const std::vector<UsageCharge>& rowCharges, Instant now,
                                          const Cycle& cycle) {
    CurrencyTotals result = totals;
    result.forecastCost = std::nullopt;
    if (!totals.isComplete || !totals.fixedCost) {
        return result;
    }
    for (const UsageCharge& row : rowCharges) {
        if (row.currency == totals.currency && !(row.period.end <= now)) {
            return result;
        }
    }
    bool any = false;
    Decimal sum;
    for (const UsageCharge& charge : dimensionCharges) {
        if (charge.currency != totals.currency) {
            continue;
        }
        any = true;
        if (!(charge.period.end > cycle.start)) {
            return result;
        }
        const auto projected =
            BillingCalculator::calculate(cycle, {}, {charge}, charge.period.end, true);
        if (projected.empty() || !projected.front().forecastCost || !projected.front().isComplete) {
            return result;
        }
        sum += *projected.front().forecastCost;
    }
    if (any) {
        result.forecastCost = *totals.fixedCost + sum;
    }
    return result;
}

std::vector<UsageTrendObservation> trendObservations(
    const DimensionGroup& group,
    const std::unordered_map<std::string, Decimal>& cumulativeByIdentity) {
    std::vector<UsageTrendObservation> out;
    out.reserve(group.size());
    for (const UsageCharge* charge : group) {
        std::optional<Decimal> cumulative;
        if (const auto found = cumulativeByIdentity.find(charge->id);
            found != cumulativeByIdentity.end()) {
            cumulative = found->second;
        }
        out.push_back(UsageTrendObservation{charge->serviceName, charge->currency, charge->period,
                                            cumulative});
    }
    return out;
}

BillingSnapshot assembleSnapshot(const AccountProfile& account, std::vector<Cycle> cycles,
                                 const Cycle& cycle, Instant now,
                                 const std::vector<SubscriptionEntry>& entries,
                                 const std::vector<Usage>& usageRows,
                                 std::vector<std::string> issues,
                                 const std::vector<Anchor>& anchors,
                                 const std::optional<ProductCatalog>& catalog) {
    // Subscription lines, and the prorated pieces that feed the totals only.
    std::vector<FixedSubscription> coverageLines;
    bool fixedIsEstimate = false;
    std::vector<FixedSubscription> subscriptionLines;
    for (const SubscriptionEntry& entry : entries) {
        if (auto line =
                fixedSubscriptionLine(entry.subscription, entry.scopeName, entry.scopeKind, anchors,
                                      cycle, issues, coverageLines, fixedIsEstimate)) {
            subscriptionLines.push_back(std::move(*line));
        }
    }

    // Issues from here on are about usage.
    const std::size_t usageBaseline = issues.size();
    std::unordered_set<std::string> seenIdentities;
    std::unordered_map<std::string, UsageDimension> dimensionByIdentity;
    std::unordered_map<std::string, Decimal> cumulativeByIdentity;

    std::vector<UsageCharge> rowCharges;
    rowCharges.reserve(usageRows.size());
    const ProductCatalog* catalogPointer = catalog ? &*catalog : nullptr;
    for (std::size_t index = 0; index < usageRows.size(); ++index) {
        if (auto charge = usageCharge(index, usageRows[index], catalogPointer, issues, cycle.start,
                                      seenIdentities, dimensionByIdentity, cumulativeByIdentity)) {
            rowCharges.push_back(std::move(*charge));
        }
    }

    std::vector<UsageSourceDiagnostic> diagnostics;
    if (auto diagnostic = kvStorageDiagnostic(usageRows, cycle, now)) {
        diagnostics.push_back(std::move(*diagnostic));
    }

    // A repeated identity counts once towards totals (its first row charge is kept); the
    // trends see every row charge.
    const DimensionGroups groups = groupByDimension(rowCharges, dimensionByIdentity);

    std::unordered_map<std::string, std::string> sourceByIdentity;
    const std::vector<UsageCharge> perDimension =
        dimensionCharges(groups.kept, cycle, now, cumulativeByIdentity, issues, sourceByIdentity);

    std::vector<UsageProductTotal> productTotals;
    for (const auto& [key, charges] : groupByProductKey(perDimension)) {
        productTotals.push_back(productTotal(key, charges, issues, usageBaseline, sourceByIdentity,
                                             dimensionByIdentity));
    }
    {
        // Byte order of NFC texts is the order of their scalar values.
        std::vector<std::pair<std::pair<std::string, std::string>, UsageProductTotal>> keyed;
        keyed.reserve(productTotals.size());
        for (auto& total : productTotals) {
            keyed.push_back({{nfc(total.currency), nfc(total.serviceName)}, std::move(total)});
        }
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        productTotals.clear();
        for (auto& entry : keyed) {
            productTotals.push_back(std::move(entry.second));
        }
    }
    std::optional<Instant> sourceAsOf;
    for (const UsageCharge& charge : perDimension) {
        if (!sourceAsOf || charge.period.end < *sourceAsOf) {
            sourceAsOf = charge.period.end;
        }
    }

    if (rowCharges.empty() && subscriptionLines.empty()) {
        issues.emplace_back("No currency or charge data available");
    }

    std::vector<CurrencyTotals> totals = BillingCalculator::calculate(
        cycle, coverageLines, perDimension, sourceAsOf.value_or(cycle.start), issues.empty());
    for (CurrencyTotals& t : totals) {
        t = currencyTotalsWithForecast(t, perDimension, rowCharges, now, cycle);
    }

    std::vector<std::vector<UsageTrendObservation>> series;
    series.reserve(groups.all.size());
    for (const DimensionGroup& group : groups.all) {
        series.push_back(trendObservations(group, cumulativeByIdentity));
    }
    auto [usageTrends, usageTotalTrends] = UsageTrendBuilder::build(
        cycle, now, series, productTotals, totals, issues.size() == usageBaseline);

    const bool isComplete = issues.empty() && allTotalsComplete(totals);
    std::optional<std::string> forecastNote;
    if (!sourceAsOf) {
        forecastNote = "No observed usage period end is available for forecasting.";
    } else if (std::any_of(totals.begin(), totals.end(),
                           [](const CurrencyTotals& t) { return !t.forecastCost; })) {
        forecastNote = "Forecast unavailable for incomplete or unobserved usage.";
    }
    std::optional<std::string> fixedEstimateNote;
    if (fixedIsEstimate) {
        fixedEstimateNote =
            "Adjacent service periods use the current subscription price; historical or "
            "future prices may differ.";
    }

    return BillingSnapshot(account.id, std::move(cycles), std::move(totals), now, isComplete,
                           std::move(subscriptionLines), std::move(rowCharges), std::move(issues),
                           sourceAsOf, /*forecastIsEstimate=*/true, cycle, std::move(forecastNote),
                           fixedIsEstimate, std::move(fixedEstimateNote), std::move(diagnostics),
                           std::move(productTotals), std::move(usageTrends),
                           std::move(usageTotalTrends));
}

}  // namespace spendlark
