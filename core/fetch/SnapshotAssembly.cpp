#include "core/fetch/SnapshotAssembly.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include "core/calc/BillingCalculator.h"
#include "core/fetch/Cycles.h"
#include "core/model/Calendar.h"
#include "core/model/Cancellation.h"
#include "core/model/Json.h"
#include "core/model/Memory.h"
#include "core/model/Text.h"

namespace spendlark {

namespace {

// A stop request is looked at once per this many rows.
constexpr std::size_t stopCheckRows = 4096;

// What the assembly copies from the answers' texts and what it makes per usage dimension,
// product and currency is counted against the budget of the fetch it is part of (nothing
// outside a fetch), as the records read were: an answer of few bytes can make many of those.
void charge(std::size_t bytes) {
    json::ScopedReadLimits::charge(bytes);
}
void giveBack(std::size_t bytes) {
    json::ScopedReadLimits::giveBack(bytes);
}
std::size_t heapOf(std::string_view text) {
    return json::detail::stringHeapBytes(text.size());
}
std::size_t optionalHeapOf(const std::optional<std::string>& text) {
    return text ? heapOf(*text) : 0;
}
// A node of a hash table: its value, the link and cached hash, and the bucket's pointer.
template <class T>
constexpr std::size_t nodeBytes = sizeof(T) + 3 * sizeof(void*);

// Counts the issues appended since the last call.
class IssueCharge {
public:
    explicit IssueCharge(const std::vector<std::string>& issues)
        : issues_(issues), counted_(issues.size()) {}
    void operator()() {
        for (; counted_ < issues_.size(); ++counted_) {
            charge(sizeof(std::string) + heapOf(issues_[counted_]));
        }
    }

private:
    const std::vector<std::string>& issues_;
    std::size_t counted_;
};

std::size_t chargeBytes(const UsageCharge& c) {
    return sizeof(UsageCharge) + heapOf(c.id) + heapOf(c.currency) + heapOf(c.serviceName);
}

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

// Whether the columns of usageGroupKey() are equal byte for byte, so that the keys are.
bool sameGroupColumns(const Usage& a, const Usage& b) {
    constexpr std::array<std::optional<SharedText> Usage::*, 8> columns = {
        &Usage::SubscriptionId,    &Usage::ZoneId,
        &Usage::BillingCurrency,   &Usage::ServiceName,
        &Usage::ServiceFamilyName, &Usage::ChargeDescription,
        &Usage::PricingUnit,       &Usage::ConsumedUnit};
    return std::all_of(columns.begin(), columns.end(),
                       [&](const auto column) { return a.*column == b.*column; });
}

// A KV row with its ChargePeriodEnd read once.
struct KvRow {
    const Usage* row;
    std::optional<Instant> end;
};

// usageRowEndsBefore() on ends already read: an absent or unreadable end is earliest.
bool endsBefore(const KvRow& a, const KvRow& b) {
    constexpr Instant distantPast{-std::numeric_limits<double>::infinity()};
    return a.end.value_or(distantPast) < b.end.value_or(distantPast);
}

// Whether the period costs of one KV group add up to its latest cumulative cost; none when
// the group cannot be checked. The rows are sorted already.
std::optional<bool> groupDiffers(const std::vector<KvRow>& rows) {
    std::optional<Instant> previousEnd;
    Decimal sum;
    for (const KvRow& kv : rows) {
        // Sorted by end, so equal ends are neighbours.
        if (!kv.end || (previousEnd && *previousEnd == *kv.end) || !kv.row->ContractedCost) {
            return std::nullopt;
        }
        previousEnd = kv.end;
        if (!addChecked(sum, *kv.row->ContractedCost)) {
            return std::nullopt;
        }
    }
    const auto& latest = rows.back().row->CumulatedContractedCost;
    if (!latest) {
        return std::nullopt;
    }
    return sum != *latest;
}

// Asks for a row's memory ahead of its turn: the rows of a large answer are far from the
// cache. Their texts are the answer's few shared ones, which stay in it.
void prefetchRow(const Usage& row) {
    const char* bytes = reinterpret_cast<const char*>(&row);
    for (std::size_t offset = 0; offset < sizeof(Usage); offset += 64) {
        __builtin_prefetch(bytes + offset);
    }
}

// The row charges grouped by usage dimension, groups in the order of their first charge and
// charges in row order, and which charges count: only the first of each identity does.
// The same grouping as groupByUsageDimension(), on the dimension numbers of the identities,
// so that a large answer is neither copied nor hashed by its long identity texts.
struct DimensionGroups {
    std::vector<DimensionGroup> all;
    std::vector<char> counted;  // of each row charge
};

DimensionGroups groupByDimension(const std::vector<UsageCharge>& rowCharges,
                                 const std::vector<std::uint32_t>& identityOfCharge,
                                 const UsageIdentities& identities, std::stop_token stop) {
    StopCheck checkStop(stop);
    constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
    DimensionGroups groups;
    groups.counted.assign(rowCharges.size(), 0);
    // First the group of each charge and the sizes, so that every list is made at its size:
    // a large answer's lists are large.
    std::vector<std::uint32_t> groupOfDimension;
    std::vector<std::uint32_t> groupOfCharge(rowCharges.size());
    std::vector<char> seen(identities.size(), 0);
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < rowCharges.size(); ++i) {
        checkStop();
        const std::size_t identity = identityOfCharge[i];
        const std::size_t dimension = identities.dimensionNumber(identity);
        if (dimension >= groupOfDimension.size()) {
            groupOfDimension.resize(dimension + 1, none);
        }
        std::uint32_t& group = groupOfDimension[dimension];
        if (group == none) {
            group = static_cast<std::uint32_t>(sizes.size());
            sizes.push_back(0);
        }
        groupOfCharge[i] = group;
        ++sizes[group];
        if (!seen[identity]) {
            seen[identity] = 1;
            groups.counted[i] = 1;
        }
    }
    groups.all.resize(sizes.size());
    for (std::size_t g = 0; g < sizes.size(); ++g) {
        groups.all[g].reserve(sizes[g]);
    }
    for (std::size_t i = 0; i < rowCharges.size(); ++i) {
        checkStop();
        groups.all[groupOfCharge[i]].push_back(
            GroupedCharge{&rowCharges[i], &identities.firstRow(identityOfCharge[i])});
    }
    return groups;
}

}  // namespace

bool allTotalsComplete(const std::vector<CurrencyTotals>& totals) {
    return std::all_of(totals.begin(), totals.end(), [](const CurrencyTotals& t) {
        return t.fixedCost.has_value() && t.usageCost.has_value() && t.isComplete;
    });
}

std::optional<UsageSourceDiagnostic> kvStorageDiagnostic(const std::vector<Usage>& usageRows,
                                                         const Cycle& cycle, Instant now) {
    KvRowFilter isKvRow(cycle);
    std::vector<const Usage*> kvRows;
    for (const Usage& row : usageRows) {
        if (isKvRow(row)) {
            kvRows.push_back(&row);
        }
    }
    return kvStorageDiagnostic(kvRows, now);
}

KvRowFilter::KvRowFilter(const Cycle& cycle) : cycleStart_(cycle.start) {}

bool KvRowFilter::operator()(const Usage& row) {
    if (!row.ServiceName) {
        return false;
    }
    // Rows of one service follow each other: the name is searched once per run of them.
    if (!lastName_ || *lastName_ != *row.ServiceName) {
        lastName_ = &*row.ServiceName;
        lastMentions_ = mentionsKvStorage(*lastName_);
    }
    if (!lastMentions_) {
        return false;
    }
    const auto billingStart = instants_(row.BillingPeriodStart, billingHint_);
    return billingStart && *billingStart == cycleStart_;
}

std::optional<UsageSourceDiagnostic> kvStorageDiagnostic(const std::vector<const Usage*>& kvRows,
                                                         Instant now) {
    if (kvRows.empty()) {
        return std::nullopt;
    }
    InstantMemo instants;

    UsageSourceDiagnostic diagnostic;
    diagnostic.kind = "kv-storage";
    diagnostic.allCumulativePresent =
        std::all_of(kvRows.begin(), kvRows.end(),
                    [](const Usage* row) { return row->CumulatedContractedCost.has_value(); });

    // Grouped as groupUsageRows() does, without copying the rows. A row whose key columns
    // equal the one before's byte for byte joins its group without making the key again.
    const Instant dayStart = calendar::startOfDay(now);
    InstantMemo::Hint periodHint;
    std::unordered_map<std::string, std::vector<KvRow>> groups;
    const Usage* previous = nullptr;
    std::vector<KvRow>* group = nullptr;
    for (const Usage* row : kvRows) {
        if (!previous || !sameGroupColumns(*previous, *row)) {
            group = &groups[usageGroupKey(*row)];
        }
        previous = row;
        const auto start = instants(row->ChargePeriodStart, periodHint);
        const auto end = instants.following(row->ChargePeriodEnd, periodHint);
        group->push_back(KvRow{row, end});
        if (start && dayStart <= *start && *start <= now) {
            diagnostic.includesCurrentUTCDay = true;
        }
        if (end && *end > now) {
            diagnostic.hasFuturePeriodEnd = true;
        }
    }
    bool computable = true;
    bool differs = false;
    for (auto& [key, rows] : groups) {
        // Rows come in period order: a stable sort of sorted rows is the rows as they are.
        if (!std::is_sorted(rows.begin(), rows.end(), endsBefore)) {
            std::stable_sort(rows.begin(), rows.end(), endsBefore);
        }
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
    return diagnostic;
}

std::vector<UsageCharge> dimensionCharges(
    const std::vector<DimensionGroup>& groups,
    const std::function<bool(const GroupedCharge&)>& counts, const Cycle& cycle, Instant now,
    std::vector<std::string>& issues,
    std::unordered_map<std::string, DimensionSource>& sourceByIdentity, std::stop_token stop) {
    std::vector<UsageCharge> out;
    out.reserve(groups.size());
    DimensionGroup charges;
    DimensionGroup observable;
    StopCheck checkStop(stop);
    for (const DimensionGroup& group : groups) {
        checkStop(group.size());
        charges.clear();
        std::copy_if(group.begin(), group.end(), std::back_inserter(charges), counts);
        if (charges.empty()) {
            continue;
        }
        const auto endsBefore = [](const GroupedCharge& a, const GroupedCharge& b) {
            return a.charge->period.end < b.charge->period.end;
        };
        // Rows come in period order: a stable sort of sorted charges is the charges as they are.
        if (!std::is_sorted(charges.begin(), charges.end(), endsBefore)) {
            std::stable_sort(charges.begin(), charges.end(), endsBefore);
        }
        observable.clear();
        std::copy_if(
            charges.begin(), charges.end(), std::back_inserter(observable),
            [&](const GroupedCharge& c) { return isInObservableCoverage(*c.charge, cycle, now); });
        for (std::size_t i = 1; i < observable.size(); ++i) {
            const UsageCharge& previous = *observable[i - 1].charge;
            const UsageCharge& next = *observable[i].charge;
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

        const UsageCharge& latest = *observable.back().charge;
        const Usage* latestRow = observable.back().identityRow;
        std::optional<Decimal> cost;
        const std::string* source = &kPeriodSum;
        if (latestRow->CumulatedContractedCost) {
            cost = latestRow->CumulatedContractedCost;
            source = &kCumulative;
        } else if (std::all_of(observable.begin(), observable.end(),
                               [](const GroupedCharge& c) { return c.charge->cost.has_value(); })) {
            Decimal sum;
            bool held = true;
            for (const GroupedCharge& c : observable) {
                held = held && addChecked(sum, *c.charge->cost);
            }
            if (held) {
                cost = sum;
            }
        }
        charge(chargeBytes(latest) + nodeBytes<std::pair<const std::string, DimensionSource>> +
               heapOf(latest.id));
        sourceByIdentity[latest.id] = DimensionSource{*source, latestRow};
        out.push_back(UsageCharge{latest.id, latest.currency, cost,
                                  Cycle{cycle.start, latest.period.end}, latest.serviceName});
    }
    return out;
}

UsageProductTotal productTotal(
    const ProductKey& key, const std::vector<const UsageCharge*>& charges,
    const std::vector<std::string>& issues, std::size_t usageBaseline,
    const std::unordered_map<std::string, DimensionSource>& sourceByIdentity) {
    Decimal cost;
    bool costHeld = true;
    bool allCosts = true;
    std::set<std::string> sources;
    // Canonically equivalent names are one name; the first spelling seen is listed.
    std::map<std::string, std::string> rawNames;
    for (const UsageCharge* charge : charges) {
        const UsageCharge& c = *charge;
        allCosts = allCosts && c.cost.has_value();
        if (c.cost) {
            costHeld = costHeld && addChecked(cost, *c.cost);
        }
        const auto found = sourceByIdentity.find(c.id);
        if (found == sourceByIdentity.end()) {
            continue;
        }
        sources.insert(found->second.source);
        if (const auto& service = found->second.identityRow->ServiceName) {
            rawNames.try_emplace(nfc(*service), *service);
        }
    }
    UsageProductTotal total;
    total.serviceName = key.service;
    total.currency = key.currency;
    total.cost = costHeld ? std::optional<Decimal>(cost) : std::nullopt;
    total.source = sources.size() == 1 ? *sources.begin() : "mixed";
    total.isComplete = costHeld && allCosts && issues.size() == usageBaseline;
    std::vector<std::string> names;
    names.reserve(rawNames.size());
    for (auto& [normalised, name] : rawNames) {
        names.push_back(std::move(name));
    }
    total.rawServiceNames = std::move(names);
    return total;
}

CurrencyTotals currencyTotalsWithForecast(const CurrencyTotals& totals,
                                          const std::vector<const UsageCharge*>& dimensionCharges,
                                          bool usageOpen, const Cycle& cycle) {
    CurrencyTotals result = totals;
    result.forecastCost = std::nullopt;
    if (!totals.isComplete || !totals.fixedCost || usageOpen) {
        return result;
    }
    bool any = false;
    Decimal sum;
    for (const UsageCharge* each : dimensionCharges) {
        const UsageCharge& charge = *each;
        if (charge.currency != totals.currency) {
            continue;
        }
        any = true;
        if (!(charge.period.end > cycle.start)) {
            return result;
        }
        const auto projected =
            BillingCalculator::calculate(cycle, {}, {charge}, charge.period.end, true);
        // Dropped at the end of the turn.
        for (const CurrencyTotals& t : projected) {
            giveBack(sizeof(CurrencyTotals) + heapOf(t.currency));
        }
        if (projected.empty() || !projected.front().forecastCost || !projected.front().isComplete) {
            return result;
        }
        if (!addChecked(sum, *projected.front().forecastCost)) {
            return result;
        }
    }
    if (any && addChecked(sum, *totals.fixedCost)) {
        result.forecastCost = sum;
    }
    return result;
}

const std::string& TextPool::operator()(std::string_view text) {
    if (!last_ || *last_ != text) {
        const std::size_t bytes = nodeBytes<std::string> + heapOf(text);
        charge(bytes);
        const auto [at, isNew] = texts_.emplace(text);
        if (!isNew) {
            giveBack(bytes);
        }
        last_ = &*at;
    }
    return *last_;
}

std::vector<UsageTrendObservationRef> trendObservations(const DimensionGroup& group,
                                                        const std::vector<UsageCharge>& rowCharges,
                                                        const std::vector<PooledTexts>& texts) {
    std::vector<UsageTrendObservationRef> out;
    out.reserve(group.size());
    for (const GroupedCharge& c : group) {
        const PooledTexts& pooled = texts[static_cast<std::size_t>(c.charge - rowCharges.data())];
        const auto& cumulative = c.identityRow->CumulatedContractedCost;
        out.push_back(UsageTrendObservationRef{pooled.serviceName, pooled.currency,
                                               &c.charge->period,
                                               cumulative ? &*cumulative : nullptr});
    }
    return out;
}

namespace {

// assembleSnapshot(); with owned entries, whose scope names the lines take instead of copies.
BillingSnapshot assemble(const AccountProfile& account, std::vector<Cycle> cycles,
                         const Cycle& cycle, Instant now,
                         const std::vector<SubscriptionEntry>& entries,
                         std::vector<SubscriptionEntry>* owned, const std::vector<Usage>& usageRows,
                         std::vector<std::string> issues, const std::vector<Anchor>& anchors,
                         const std::optional<ProductCatalog>& catalog, std::stop_token stop) {
    // Subscription lines, and the prorated pieces that feed the totals only.
    std::vector<FixedPiece> coverage;
    bool fixedIsEstimate = false;
    std::vector<FixedSubscription> subscriptionLines;
    // A stop leaves the lines and charges made so far (a million, say) to the freeing thread.
    const FreedElsewhereOnStop freeLinesOnStop(stop, issues, coverage, subscriptionLines);
    IssueCharge chargeIssues(issues);
    // Made at their size, so that no one step of the loop moves all lines made so far: a stop
    // would wait for it. A line takes microseconds to make: a stop is looked at every 256.
    subscriptionLines.reserve(entries.size());
    coverage.reserve(entries.size());
    {
        // Without entries the anchors (millions, say) are not looked up.
        const std::vector<Anchor> noAnchors;
        const AnchorIndex anchorIndex(entries.empty() ? noAnchors : anchors, stop);
        StopCheck checkStop(stop, 256);
        const std::string noName;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const SubscriptionEntry& entry = entries[i];
            checkStop();
            // A line copies its subscription's id and currency, counted before they are made,
            // and takes an owned entry's name (a zone's may be hundreds of MB).
            const std::size_t copies = optionalHeapOf(entry.subscription.id) +
                                       optionalHeapOf(entry.subscription.currency) +
                                       (owned ? 0 : heapOf(entry.scopeName));
            charge(copies);
            auto line = fixedSubscriptionLine(entry.subscription, owned ? noName : entry.scopeName,
                                              entry.scopeKind, anchorIndex, cycle, issues, coverage,
                                              fixedIsEstimate);
            chargeIssues();
            if (!line) {
                giveBack(copies);
                continue;
            }
            if (owned) {
                line->name = std::move((*owned)[i].scopeName);
            }
            subscriptionLines.push_back(std::move(*line));
        }
    }

    // Issues from here on are about usage.
    const std::size_t usageBaseline = issues.size();
    std::vector<UsageCharge> rowCharges;
    rowCharges.reserve(usageRows.size());
    // The trends compare the texts of every charge: pooled, those are a few hot copies.
    TextPool serviceNames;
    TextPool currencies;
    std::vector<PooledTexts> textsOfCharge;
    textsOfCharge.reserve(usageRows.size());
    std::vector<UsageSourceDiagnostic> diagnostics;
    DimensionGroups groups;
    const FreedElsewhereOnStop freeChargesOnStop(stop, rowCharges, textsOfCharge, groups);
    {
        // What only the grouping needs goes before the rest is made.
        UsageIdentities identities;
        identities.reserve(usageRows.size());
        std::vector<std::uint32_t> identityOfCharge;
        identityOfCharge.reserve(usageRows.size());
        const FreedElsewhereOnStop freeGroupingOnStop(stop, identities, identityOfCharge);
        const ProductCatalog* catalogPointer = catalog ? &*catalog : nullptr;
        // The KV rows are picked in the same pass, while each row is in the cache.
        KvRowFilter isKvRow(cycle);
        std::vector<const Usage*> kvRows;
        for (std::size_t index = 0; index < usageRows.size(); ++index) {
            const Usage& row = usageRows[index];
            if (index % stopCheckRows == 0) {
                throwIfStopRequested(stop);
            }
            if (index + 8 < usageRows.size()) {
                prefetchRow(usageRows[index + 8]);
            }
            if (auto made =
                    usageCharge(index, row, catalogPointer, issues, cycle.start, identities)) {
                const UsageCharge& c = made->charge;
                charge(heapOf(c.id) + heapOf(c.currency) + heapOf(c.serviceName));
                textsOfCharge.push_back(
                    PooledTexts{&serviceNames(c.serviceName), &currencies(c.currency)});
                rowCharges.push_back(std::move(made->charge));
                identityOfCharge.push_back(static_cast<std::uint32_t>(made->identity));
            }
            chargeIssues();
            if (isKvRow(row)) {
                kvRows.push_back(&row);
            }
        }
        if (auto diagnostic = kvStorageDiagnostic(kvRows, now)) {
            diagnostics.push_back(std::move(*diagnostic));
        }
        // A repeated identity counts once towards totals (its first row charge counts); the
        // trends see every row charge.
        groups = groupByDimension(rowCharges, identityOfCharge, identities, stop);
    }

    throwIfStopRequested(stop);
    std::unordered_map<std::string, DimensionSource> sourceByIdentity;
    std::vector<UsageCharge> perDimension = dimensionCharges(
        groups.all,
        [&](const GroupedCharge& c) {
            return groups.counted[static_cast<std::size_t>(c.charge - rowCharges.data())] != 0;
        },
        cycle, now, issues, sourceByIdentity, stop);
    groups.counted = {};
    chargeIssues();

    std::vector<UsageProductTotal> productTotals;
    const FreedElsewhereOnStop freeTotalsOnStop(stop, perDimension, productTotals);
    {
        // The dimension charges of each product, referred to where they are, in the order of
        // the products' first charges.
        struct ProductRefs {
            const UsageCharge* first;
            std::vector<const UsageCharge*> charges;
        };
        struct ByProduct {
            // As ProductKey, without copying the texts.
            std::size_t operator()(const UsageCharge* c) const {
                return ProductKey::hashOf(c->serviceName, c->currency);
            }
            bool operator()(const UsageCharge* a, const UsageCharge* b) const {
                return ProductKey::same(a->serviceName, a->currency, b->serviceName, b->currency);
            }
        };
        std::unordered_map<const UsageCharge*, std::size_t, ByProduct, ByProduct> numberOf;
        std::vector<ProductRefs> products;
        StopCheck checkStop(stop);
        std::size_t transient = 0;
        for (const UsageCharge& c : perDimension) {
            checkStop();
            const auto [at, isNew] = numberOf.try_emplace(&c, products.size());
            if (isNew) {
                const std::size_t bytes =
                    nodeBytes<std::pair<const UsageCharge* const, std::size_t>> +
                    sizeof(ProductRefs) + 2 * sizeof(void*);
                charge(bytes);
                transient += bytes;
                products.push_back(ProductRefs{&c, {}});
            }
            products[at->second].charges.push_back(&c);
        }
        productTotals.reserve(products.size());
        for (const ProductRefs& product : products) {
            checkStop(product.charges.size());
            UsageProductTotal total =
                productTotal(ProductKey{product.first->serviceName, product.first->currency},
                             product.charges, issues, usageBaseline, sourceByIdentity);
            std::size_t bytes =
                sizeof(UsageProductTotal) + heapOf(total.serviceName) + heapOf(total.currency);
            for (const std::string& name : *total.rawServiceNames) {
                bytes += sizeof(std::string) + heapOf(name);
            }
            charge(bytes);
            productTotals.push_back(std::move(total));
        }
        giveBack(transient);
    }
    {
        // Byte order of NFC texts is the order of their scalar values.
        std::vector<std::pair<std::pair<std::string, std::string>, UsageProductTotal>> keyed;
        std::size_t transient = 0;
        charge(productTotals.size() * sizeof(decltype(keyed)::value_type));
        keyed.reserve(productTotals.size());
        for (auto& total : productTotals) {
            std::string currency = nfc(total.currency);
            std::string service = nfc(total.serviceName);
            charge(heapOf(currency) + heapOf(service));
            transient += heapOf(currency) + heapOf(service);
            keyed.push_back({{std::move(currency), std::move(service)}, std::move(total)});
        }
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        productTotals.clear();
        for (auto& entry : keyed) {
            productTotals.push_back(std::move(entry.second));
        }
        keyed = {};
        giveBack(transient + productTotals.size() * sizeof(decltype(keyed)::value_type));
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
    chargeIssues();

    std::vector<CurrencyTotals> totals = BillingCalculator::calculatePieces(
        cycle, coverage, perDimension, sourceAsOf.value_or(cycle.start), issues.empty(), stop);
    coverage = {};
    {
        // Split by currency once, so that many currencies stay linear. A row charge not ended
        // by now leaves its currency without a forecast.
        std::unordered_map<std::string_view, std::vector<const UsageCharge*>> dimensionsOf;
        std::unordered_set<std::string_view> openCurrencies;
        StopCheck checkStop(stop);
        std::size_t transient = 0;
        for (const UsageCharge& c : perDimension) {
            checkStop();
            auto [at, isNew] = dimensionsOf.try_emplace(c.currency);
            const std::size_t bytes =
                sizeof(void*) +
                (isNew
                     ? nodeBytes<std::pair<const std::string_view, std::vector<const UsageCharge*>>>
                     : 0);
            charge(bytes);
            transient += bytes;
            at->second.push_back(&c);
        }
        for (const UsageCharge& row : rowCharges) {
            checkStop();
            if (!(row.period.end <= now) && !openCurrencies.contains(row.currency)) {
                charge(nodeBytes<std::string_view>);
                transient += nodeBytes<std::string_view>;
                openCurrencies.insert(row.currency);
            }
        }
        const std::vector<const UsageCharge*> none;
        for (CurrencyTotals& t : totals) {
            checkStop();
            const auto found = dimensionsOf.find(t.currency);
            t = currencyTotalsWithForecast(t, found != dimensionsOf.end() ? found->second : none,
                                           openCurrencies.contains(t.currency), cycle);
        }
        giveBack(transient);
    }

    std::vector<std::vector<UsageTrendObservationRef>> series;
    series.reserve(groups.all.size());
    const FreedElsewhereOnStop freeSeriesOnStop(stop, series);
    {
        StopCheck checkStop(stop);
        for (const DimensionGroup& group : groups.all) {
            checkStop(group.size());
            series.push_back(trendObservations(group, rowCharges, textsOfCharge));
        }
    }
    groups.all = {};
    textsOfCharge = {};
    // What the trend builder keeps for a while per product and currency (two keys, a sort key
    // and a group), counted ahead; then what it made.
    std::size_t transient = 0;
    for (const UsageProductTotal& total : productTotals) {
        transient += 3 * (nodeBytes<std::pair<UsageTrendBuilder::Key, std::vector<const void*>>> +
                          heapOf(total.serviceName) + heapOf(total.currency)) +
                     nodeBytes<std::string> + heapOf(total.currency);
    }
    charge(transient);
    auto [usageTrends, usageTotalTrends] = UsageTrendBuilder::build(
        cycle, now, series, productTotals, totals, issues.size() == usageBaseline, stop);
    giveBack(transient);
    for (const auto* trends : {&usageTrends, &usageTotalTrends}) {
        for (const UsageTrend& trend : *trends) {
            charge(sizeof(UsageTrend) + heapOf(trend.currency) + heapOf(trend.serviceName) +
                   trend.points.size() * sizeof(UsageTrendPoint));
        }
    }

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

    BillingSnapshot snapshot(account.id, std::move(cycles), std::move(totals), now, isComplete,
                             std::move(subscriptionLines), std::move(rowCharges), std::move(issues),
                             sourceAsOf, /*forecastIsEstimate=*/true, cycle,
                             std::move(forecastNote), fixedIsEstimate, std::move(fixedEstimateNote),
                             std::move(diagnostics), std::move(productTotals),
                             std::move(usageTrends), std::move(usageTotalTrends));
    // A stop that came after the last look is still a stop: no snapshot is handed back.
    if (stop.stop_requested()) {
        freeElsewhere(snapshot);
        throw CancellationError();
    }
    return snapshot;
}

}  // namespace

BillingSnapshot assembleSnapshot(
    const AccountProfile& account, std::vector<Cycle> cycles, const Cycle& cycle, Instant now,
    const std::vector<SubscriptionEntry>& entries, const std::vector<Usage>& usageRows,
    std::vector<std::string> issues, const std::vector<Anchor>& anchors,
    const std::optional<ProductCatalog>& catalog, std::stop_token stop) {
    return assemble(account, std::move(cycles), cycle, now, entries, nullptr, usageRows,
                    std::move(issues), anchors, catalog, std::move(stop));
}

BillingSnapshot assembleSnapshot(
    const AccountProfile& account, std::vector<Cycle> cycles, const Cycle& cycle, Instant now,
    std::vector<SubscriptionEntry>&& entries, const std::vector<Usage>& usageRows,
    std::vector<std::string> issues, const std::vector<Anchor>& anchors,
    const std::optional<ProductCatalog>& catalog, std::stop_token stop) {
    return assemble(account, std::move(cycles), cycle, now, entries, &entries, usageRows,
                    std::move(issues), anchors, catalog, std::move(stop));
}

}  // namespace spendlark
