#include "core/fetch/UsageCharges.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>

#include "core/fetch/Cycles.h"
#include "core/model/Base64.h"
#include "core/model/Json.h"
#include "core/model/Text.h"

namespace spendlark {

namespace {

// The columns of a charge identity, in their order.
constexpr std::array<std::optional<std::string> Usage::*, 11> identityColumns = {
    &Usage::SubscriptionId,     &Usage::ZoneId,
    &Usage::ServiceName,        &Usage::ServiceFamilyName,
    &Usage::ChargeDescription,  &Usage::PricingUnit,
    &Usage::ConsumedUnit,       &Usage::BillingCurrency,
    &Usage::BillingPeriodStart, &Usage::ChargePeriodStart,
    &Usage::ChargePeriodEnd};

// Appends text as a JSON string, byte for byte as json::Writer writes it. Texts that need
// no escape, nearly all, are copied without going through the writer.
void appendJsonString(std::string& out, std::string_view text) {
    // No early exit, so that the compiler can test many bytes at once.
    unsigned char escapes = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        escapes |= static_cast<unsigned char>((c < 0x20) | (c == '"') | (c == '\\'));
    }
    if (escapes == 0) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    json::Writer writer;
    writer.string(text);
    out += writer.text();
}

// Writes the compact JSON array of the identity columns, absent ones as null, each text in
// its NFC form, so that canonically equivalent columns give the same identity. False when a
// column is not valid UTF-8 and so cannot be written as JSON text.
bool writeIdentityJson(std::string& json, const Usage& row) {
    json.clear();
    json += '[';
    for (std::size_t i = 0; i < identityColumns.size(); ++i) {
        if (i != 0) {
            json += ',';
        }
        const std::optional<std::string>& column = row.*identityColumns[i];
        if (!column) {
            json += "null";
        } else if (isAscii(*column)) {
            appendJsonString(json, *column);
        } else if (simdjson::validate_utf8(column->data(), column->size())) {
            appendJsonString(json, nfc(*column));
        } else {
            return false;
        }
    }
    json += ']';
    return true;
}

// Whether two rows, both with a valid identity, have the same identity: their identity texts
// are equal exactly when every column is absent in both or canonically equivalent.
bool sameIdentity(const Usage& a, const Usage& b) {
    for (const auto column : identityColumns) {
        const std::optional<std::string>& x = a.*column;
        const std::optional<std::string>& y = b.*column;
        if (x.has_value() != y.has_value() || (x && !equivalent(*x, *y))) {
            return false;
        }
    }
    return true;
}

std::size_t hashOfIdentity(std::string_view identity) {
    return std::hash<std::string_view>{}(identity);
}

constexpr std::uint64_t emptySlot = 0;

// The high half of a hash tags a slot; the low bits choose it.
std::uint64_t tagOf(std::size_t hash) {
    return static_cast<std::uint64_t>(hash) >> 32;
}

std::uint64_t slotOf(std::size_t entry, std::size_t hash) {
    return tagOf(hash) << 32 | static_cast<std::uint64_t>(entry + 1);
}

std::size_t entryOf(std::uint64_t slot) {
    return static_cast<std::size_t>(slot & 0xFFFFFFFFu) - 1;
}

bool tagMatches(std::uint64_t slot, std::size_t hash) {
    return slot >> 32 == tagOf(hash);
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

std::optional<Instant> UsageIdentities::instant(const std::optional<std::string>& text) {
    if (!text) {
        return parseISO8601(std::nullopt);
    }
    const auto [at, added] = instants_.try_emplace(*text);
    if (added) {
        at->second = parseISO8601(*text);
    }
    return at->second;
}

const CatalogProduct* UsageIdentities::product(const ProductCatalog* catalog,
                                               std::string_view name) {
    if (!catalog) {
        return nullptr;
    }
    if (catalog != productsOf_) {
        products_.clear();
        productsOf_ = catalog;
    }
    const auto [at, added] = products_.try_emplace(name);
    if (added) {
        at->second = catalog->product(name);
    }
    return at->second;
}

void UsageIdentities::reserve(std::size_t count) {
    entries_.reserve(count);
    std::size_t slotCount = 16;
    while (slotCount < count * 2) {
        slotCount *= 2;
    }
    if (slotCount > slots_.size()) {
        grow(slotCount);
    }
}

void UsageIdentities::grow(std::size_t slotCount) {
    slots_.assign(slotCount, emptySlot);
    const std::size_t mask = slotCount - 1;
    for (std::size_t n = 0; n < entries_.size(); ++n) {
        std::size_t i = entries_[n].hash & mask;
        while (slots_[i] != emptySlot) {
            i = (i + 1) & mask;
        }
        slots_[i] = slotOf(n, entries_[n].hash);
    }
}

std::pair<std::size_t, bool> UsageIdentities::insert(const Usage& row, std::size_t hash) {
    if ((entries_.size() + 1) * 2 > slots_.size()) {
        grow(std::max<std::size_t>(16, slots_.size() * 2));
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint64_t slot = slots_[i];
        if (slot == emptySlot) {
            entries_.push_back(Entry{&row, hash});
            slots_[i] = slotOf(entries_.size() - 1, hash);
            return {entries_.size() - 1, true};
        }
        if (tagMatches(slot, hash)) {
            const Entry& entry = entries_[entryOf(slot)];
            if (entry.hash == hash && sameIdentity(*entry.row, row)) {
                return {entryOf(slot), false};
            }
        }
    }
}

std::optional<std::size_t> UsageIdentities::find(std::string_view identity) const {
    if (slots_.empty()) {
        return std::nullopt;
    }
    const std::size_t hash = hashOfIdentity(identity);
    const std::size_t mask = slots_.size() - 1;
    std::string json;
    for (std::size_t i = hash & mask; slots_[i] != emptySlot; i = (i + 1) & mask) {
        if (!tagMatches(slots_[i], hash)) {
            continue;
        }
        // Entries keep no identity text: make the candidate's again to compare.
        const std::size_t n = entryOf(slots_[i]);
        if (entries_[n].hash == hash && writeIdentityJson(json, *entries_[n].row) &&
            base64(json) == identity) {
            return n;
        }
    }
    return std::nullopt;
}

std::optional<RowCharge> usageCharge(std::size_t index, const Usage& row,
                                     const ProductCatalog* catalog,
                                     std::vector<std::string>& issues, Instant cycleStart,
                                     UsageIdentities& identities) {
    const auto report = [&](std::string_view text) {
        issues.push_back(std::string(text) + std::to_string(index));
    };

    // Rows of other billing periods are not this cycle's business.
    if (!row.BillingPeriodStart) {
        report("Missing usage billing period: ");
    } else {
        const auto billingStart = identities.instant(row.BillingPeriodStart);
        if (!billingStart) {
            report("Invalid usage billing period: ");
            return std::nullopt;
        }
        if (*billingStart != cycleStart) {
            return std::nullopt;
        }
    }

    const auto start = identities.instant(row.ChargePeriodStart);
    const auto end = identities.instant(row.ChargePeriodEnd);
    if (!row.BillingCurrency || !start || !end) {
        report("Incomplete usage row ");
        return std::nullopt;
    }
    if (!row.ContractedCost) {
        report("Missing usage cost: ");
    }

    if (!writeIdentityJson(identities.json_, row)) {
        issues.emplace_back("Usage identity encoding unavailable");
        return std::nullopt;
    }
    std::string identity = base64(identities.json_);

    // The first row of an identity speaks for it; a repeat is still a charge of its own.
    const auto [number, firstSight] = identities.insert(row, hashOfIdentity(identity));
    if (!firstSight) {
        report("Ambiguous duplicate usage dimensions: ");
    }

    const std::string_view rawName = row.ServiceName ? std::string_view(*row.ServiceName) : "";
    const CatalogProduct* product = identities.product(catalog, rawName);

    return RowCharge{
        UsageCharge{std::move(identity), *row.BillingCurrency, row.ContractedCost,
                    Cycle{*start, *end}, std::string(product ? product->name : rawName)},
        number};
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
