#include "core/fetch/UsageCharges.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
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

// Appends one identity column as JSON: absent as null, a text in its NFC form, so that
// canonically equivalent columns give the same identity. False when the column is not valid
// UTF-8 and so cannot be written as JSON text.
bool appendColumn(std::string& json, const std::optional<std::string>& column) {
    if (!column) {
        json += "null";
    } else if (isAscii(*column)) {
        appendJsonString(json, *column);
    } else if (simdjson::validate_utf8(column->data(), column->size())) {
        appendJsonString(json, nfc(*column));
    } else {
        return false;
    }
    return true;
}

// Writes the compact JSON array of the identity columns. False when a column cannot be
// written.
bool writeIdentityJson(std::string& json, const Usage& row) {
    json.clear();
    json += '[';
    for (std::size_t i = 0; i < identityColumns.size(); ++i) {
        if (i != 0) {
            json += ',';
        }
        if (!appendColumn(json, row.*identityColumns[i])) {
            return false;
        }
    }
    json += ']';
    return true;
}

// The identity columns up to the billing period: all a dimension's rows have in common.
constexpr std::size_t sharedColumns = 9;

bool sameBytes(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

bool sameSharedColumns(const Usage& a, const Usage& b) {
    for (std::size_t i = 0; i < sharedColumns; ++i) {
        if (!sameBytes(a.*identityColumns[i], b.*identityColumns[i])) {
            return false;
        }
    }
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

// The identity hash takes the text 8 bytes at a time, each step a bijection of the state,
// so that it can go on after any whole number of words: the shared start of a dimension's
// identities is hashed once.
constexpr std::uint64_t hashSeed = 0x243F6A8885A308D3ULL;
constexpr std::uint64_t hashMultiplier = 0x9E3779B97F4A7C15ULL;

std::uint64_t mixWord(std::uint64_t state, std::uint64_t word) {
    state = (state ^ word) * hashMultiplier;
    return state ^ state >> 32;
}

// The state after the whole words of the size bytes at data.
std::uint64_t hashWords(std::uint64_t state, const char* data, std::size_t size) {
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        state = mixWord(state, word);
    }
    return state;
}

// The hash of identity, given the state after its first `from` bytes (a multiple of 8).
std::size_t hashOfIdentity(std::string_view identity, std::size_t from, std::uint64_t state) {
    const std::size_t whole = identity.size() & ~std::size_t{7};
    state = hashWords(state, identity.data() + from, whole - from);
    if (whole < identity.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, identity.data() + whole, identity.size() - whole);
        state = mixWord(state, word);
    }
    // The length tells a short last word from one padded with zero bytes.
    state ^= identity.size();
    state = (state ^ state >> 33) * 0xFF51AFD7ED558CCDULL;
    state = (state ^ state >> 33) * 0xC4CEB9FE1A85EC53ULL;
    return static_cast<std::size_t>(state ^ state >> 33);
}

std::size_t hashOfIdentity(std::string_view identity) {
    return hashOfIdentity(identity, 0, hashSeed);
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

const InstantMemo::Slot& InstantMemo::slot(std::string_view text) {
    if ((count_ + 1) * 2 > slots_.size()) {
        std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(16, slots_.size() * 2)));
        const std::size_t mask = slots_.size() - 1;
        for (Slot& entry : old) {
            if (entry.used) {
                std::size_t i = entry.hash & mask;
                while (slots_[i].used) {
                    i = (i + 1) & mask;
                }
                slots_[i] = std::move(entry);
            }
        }
    }
    const std::size_t hash = hashOfIdentity(text);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    for (; slots_[i].used; i = (i + 1) & mask) {
        if (slots_[i].hash == hash && slots_[i].text == text) {
            return slots_[i];
        }
    }
    ++count_;
    slots_[i] = Slot{std::string(text), parseISO8601(text), hash, true};
    return slots_[i];
}

std::optional<Instant> InstantMemo::operator()(const std::optional<std::string>& text) {
    if (!text) {
        return parseISO8601(std::nullopt);
    }
    return slot(*text).value;
}

std::optional<Instant> InstantMemo::operator()(const std::optional<std::string>& text,
                                               Hint& hint) {
    if (!text) {
        return parseISO8601(std::nullopt);
    }
    if (hint.set && hint.text == *text) {
        return hint.value;
    }
    const std::optional<Instant> value = slot(*text).value;
    hint = Hint{*text, value, true};
    return value;
}

const CatalogProduct* UsageIdentities::product(const ProductCatalog* catalog,
                                               std::string_view name) {
    if (!catalog) {
        return nullptr;
    }
    if (catalog != productsOf_) {
        products_.clear();
        hasLastName_ = false;
        productsOf_ = catalog;
    }
    // Rows of one service mostly follow each other.
    if (hasLastName_ && name == lastName_) {
        return lastProduct_;
    }
    const auto [at, added] = products_.try_emplace(name);
    if (added) {
        at->second = catalog->product(name);
    }
    lastName_ = at->first;
    lastProduct_ = at->second;
    hasLastName_ = true;
    return at->second;
}

bool UsageIdentities::identity(const Usage& row, std::string& text, std::size_t& hash) {
    if (!prefixRow_ || !sameSharedColumns(*prefixRow_, row)) {
        prefixRow_ = &row;
        ++prefixRun_;
        tail_.clear();
        tail_ += '[';
        prefixValid_ = true;
        for (std::size_t i = 0; i < sharedColumns && prefixValid_; ++i) {
            if (i != 0) {
                tail_ += ',';
            }
            prefixValid_ = appendColumn(tail_, row.*identityColumns[i]);
        }
        if (prefixValid_) {
            // Base64 turns each 3 bytes into 4 digits on their own: whole groups of the start
            // encode alike in every identity that begins with it.
            const std::size_t whole = tail_.size() / 3 * 3;
            prefixBase64_.clear();
            appendBase64(prefixBase64_, std::string_view(tail_).substr(0, whole));
            prefixRest_.assign(tail_, whole);
            prefixHash_ = hashWords(hashSeed, prefixBase64_.data(), prefixBase64_.size());
        }
    }
    if (!prefixValid_) {
        return false;
    }
    tail_.assign(prefixRest_);
    for (std::size_t i = sharedColumns; i < identityColumns.size(); ++i) {
        tail_ += ',';
        if (!appendColumn(tail_, row.*identityColumns[i])) {
            return false;
        }
    }
    tail_ += ']';
    text.clear();
    text.reserve(prefixBase64_.size() + (tail_.size() + 2) / 3 * 4);
    text += prefixBase64_;
    appendBase64(text, tail_);
    hash = hashOfIdentity(text, prefixBase64_.size() & ~std::size_t{7}, prefixHash_);
    return true;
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

void UsageIdentities::prefetch(std::size_t hash) const {
    if (!slots_.empty()) {
        __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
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
            entries_.push_back(Entry{&row, hash, prefixRun_});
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
        const auto billingStart = identities.instants_(row.BillingPeriodStart, identities.billingHint_);
        if (!billingStart) {
            report("Invalid usage billing period: ");
            return std::nullopt;
        }
        if (*billingStart != cycleStart) {
            return std::nullopt;
        }
    }

    const auto start = identities.instants_(row.ChargePeriodStart, identities.periodHint_);
    const auto end = identities.instants_(row.ChargePeriodEnd, identities.periodHint_);
    if (!row.BillingCurrency || !start || !end) {
        report("Incomplete usage row ");
        return std::nullopt;
    }
    if (!row.ContractedCost) {
        report("Missing usage cost: ");
    }

    std::string identity;
    std::size_t hash = 0;
    if (!identities.identity(row, identity, hash)) {
        issues.emplace_back("Usage identity encoding unavailable");
        return std::nullopt;
    }

    // The slot is far off in a large table: have it on its way while the name is looked up.
    identities.prefetch(hash);
    const std::string_view rawName = row.ServiceName ? std::string_view(*row.ServiceName) : "";
    const CatalogProduct* product = identities.product(catalog, rawName);

    // The first row of an identity speaks for it; a repeat is still a charge of its own.
    const auto [number, firstSight] = identities.insert(row, hash);
    if (!firstSight) {
        report("Ambiguous duplicate usage dimensions: ");
    }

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
