#include "core/fetch/UsageCharges.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>

#include "core/fetch/Cycles.h"
#include "core/model/Base64.h"
#include "core/model/Json.h"
#include "core/model/Text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace spendlark {

namespace {

// The columns of a charge identity, in their order.
constexpr std::array<std::optional<SharedText> Usage::*, 11> identityColumns = {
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

// Whether text is printable ASCII with no quote or backslash: JSON that needs no escape, in
// its NFC form.
bool isPlainText(const SharedText& text) {
#if defined(__SSE2__)
    // A shared text's buffer is readable in whole 16-byte groups.
    const char* p = text.data();
    const std::size_t n = text.size();
    const __m128i space = _mm_set1_epi8(0x20);
    for (std::size_t at = 0; at < n; at += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        // Signed, bytes past ASCII are below the space too.
        const __m128i bad = _mm_or_si128(
            _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F))),
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                         _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
        const unsigned mask = n - at >= 16 ? 0xFFFFu : (1u << (n - at)) - 1;
        if ((static_cast<unsigned>(_mm_movemask_epi8(bad)) & mask) != 0) {
            return false;
        }
    }
    return true;
#else
    unsigned char outside = 0;
    for (const char ch : text.view()) {
        const auto c = static_cast<unsigned char>(ch);
        outside |= static_cast<unsigned char>((c < 0x20) | (c >= 0x7F) | (c == '"') | (c == '\\'));
    }
    return outside == 0;
#endif
}

// Appends one identity column as JSON: absent as null, a text in its NFC form, so that
// canonically equivalent columns give the same identity. False when the column is not valid
// UTF-8 and so cannot be written as JSON text.
bool appendColumn(std::string& json, const std::optional<SharedText>& column) {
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

bool sameSharedColumns(const Usage& a, const Usage& b) {
    for (std::size_t i = 0; i < sharedColumns; ++i) {
        if (a.*identityColumns[i] != b.*identityColumns[i]) {
            return false;
        }
    }
    return true;
}

// Whether the columns from `from` to `to` of two rows, each valid UTF-8, are absent in both
// or canonically equivalent, so that their identity texts agree there.
bool sameColumns(const Usage& a, const Usage& b, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        const std::optional<SharedText>& x = a.*identityColumns[i];
        const std::optional<SharedText>& y = b.*identityColumns[i];
        if (x.has_value() != y.has_value() || (x && !equivalent(*x, *y))) {
            return false;
        }
    }
    return true;
}

std::uint64_t finishHash(std::uint64_t state) {
    state = (state ^ state >> 33) * 0xFF51AFD7ED558CCDULL;
    state = (state ^ state >> 33) * 0xC4CEB9FE1A85EC53ULL;
    return state ^ state >> 33;
}

// A hash of a text taken 8 bytes at a time.
std::size_t hashOfText(std::string_view text) {
    std::uint64_t state = 0x243F6A8885A308D3ULL ^ hashSeed();
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        state = (state ^ word) * 0x9E3779B97F4A7C15ULL;
        state ^= state >> 32;
    }
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, text.size() - i);
    state = (state ^ word) * 0x9E3779B97F4A7C15ULL;
    // The length tells a short last word from one padded with zero bytes.
    return static_cast<std::size_t>(finishHash(state ^ text.size()));
}

// A hash of a charge period. Equal period texts are dates that read as equal instants, so
// that equal identities hash alike.
std::size_t hashOfPeriod(Instant start, Instant end) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, &start.seconds, sizeof a);
    std::memcpy(&b, &end.seconds, sizeof b);
    return static_cast<std::size_t>(finishHash((a ^ hashSeed()) * 0x9E3779B97F4A7C15ULL ^ b));
}

constexpr std::uint64_t emptySlot = 0;

// The low half of a hash chooses a slot and tags it.
std::uint32_t tagOf(std::size_t hash) {
    return static_cast<std::uint32_t>(hash);
}

std::uint64_t slotOf(std::size_t number, std::uint32_t tag) {
    return std::uint64_t{tag} << 32 | static_cast<std::uint64_t>(number + 1);
}

std::size_t numberOf(std::uint64_t slot) {
    return static_cast<std::size_t>(slot & 0xFFFFFFFFu) - 1;
}

std::uint32_t tagOfSlot(std::uint64_t slot) {
    return static_cast<std::uint32_t>(slot >> 32);
}

// Puts number into a table of slots (a power of two in count, not full) by its tag.
void place(std::uint64_t* slots, std::size_t slotCount, std::size_t number, std::uint32_t tag) {
    const std::size_t mask = slotCount - 1;
    std::size_t i = tag & mask;
    while (slots[i] != emptySlot) {
        i = (i + 1) & mask;
    }
    slots[i] = slotOf(number, tag);
}

std::optional<Instant> endOf(const Usage& row) {
    return parseISO8601(row.ChargePeriodEnd);
}

}  // namespace

std::size_t ProductKey::hashOf(std::string_view service, std::string_view currency) {
    std::size_t seed = canonicalHash(service);
    seed ^= canonicalHash(currency) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}

bool ProductKey::same(std::string_view serviceA, std::string_view currencyA,
                      std::string_view serviceB, std::string_view currencyB) {
    return equivalent(serviceA, serviceB) && equivalent(currencyA, currencyB);
}

std::size_t ProductKey::hash() const {
    return hashOf(service, currency);
}

bool operator==(const ProductKey& a, const ProductKey& b) {
    return ProductKey::same(a.service, a.currency, b.service, b.currency);
}

std::size_t InstantMemo::find(const SharedText& text) {
    if ((entries_.size() + 1) * 2 > slots_.size()) {
        slots_.assign(std::max<std::size_t>(16, slots_.size() * 2), 0);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t n = 0; n < entries_.size(); ++n) {
            std::size_t i = entries_[n].hash & mask;
            while (slots_[i] != 0) {
                i = (i + 1) & mask;
            }
            slots_[i] = static_cast<std::uint32_t>(n + 1);
        }
    }
    const std::size_t hash = hashOfText(text);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    for (; slots_[i] != 0; i = (i + 1) & mask) {
        const Entry& entry = entries_[slots_[i] - 1];
        if (entry.hash == hash && entry.text == text) {
            return slots_[i] - 1;
        }
    }
    entries_.push_back(Entry{text, parseISO8601(text.view()), hash});
    slots_[i] = static_cast<std::uint32_t>(entries_.size());
    return entries_.size() - 1;
}

std::optional<Instant> InstantMemo::operator()(const std::optional<SharedText>& text) {
    if (!text) {
        return parseISO8601(std::nullopt);
    }
    return entries_[find(*text)].value;
}

std::optional<Instant> InstantMemo::operator()(const std::optional<SharedText>& text, Hint& hint) {
    if (!text) {
        return parseISO8601(std::nullopt);
    }
    if (hint.text == none || entries_[hint.text].text != *text) {
        hint.text = find(*text);
    }
    return entries_[hint.text].value;
}

std::optional<Instant> InstantMemo::following(const std::optional<SharedText>& text, Hint& hint) {
    if (!text) {
        return parseISO8601(std::nullopt);
    }
    if (hint.text == none) {
        hint.text = find(*text);
        return entries_[hint.text].value;
    }
    const std::size_t next = entries_[hint.text].next;
    if (next != none && entries_[next].text == *text) {
        hint.text = next;
    } else {
        const std::size_t found = find(*text);
        entries_[hint.text].next = found;
        hint.text = found;
    }
    return entries_[hint.text].value;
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

bool UsageIdentities::identity(const Usage& row, std::string& text) {
    if (!prefixRow_ || !sameSharedColumns(*prefixRow_, row)) {
        prefixRow_ = &row;
        json_.clear();
        json_ += '[';
        prefixValid_ = true;
        for (std::size_t i = 0; i < sharedColumns && prefixValid_; ++i) {
            if (i != 0) {
                json_ += ',';
            }
            prefixValid_ = appendColumn(json_, row.*identityColumns[i]);
        }
        if (!prefixValid_) {
            return false;
        }
        dimension_ = dimensionOf(row, hashOfText(json_));
        // Base64 turns each 3 bytes into 4 digits on their own: whole groups of the start
        // encode alike in every identity that begins with it.
        const std::size_t whole = json_.size() / 3 * 3;
        prefixBase64_.clear();
        appendBase64(prefixBase64_, std::string_view(json_).substr(0, whole));
        prefixRest_.assign(json_, whole);
    }
    if (!prefixValid_) {
        return false;
    }
    const auto& start = row.ChargePeriodStart;
    const auto& end = row.ChargePeriodEnd;
    if (start && end && isPlainText(*start) && isPlainText(*end)) {
        // Dates need no escape and are their own NFC form: written in one go.
        json_.resize(prefixRest_.size() + start->size() + end->size() + 7);
        char* out = json_.data();
        out = std::copy(prefixRest_.begin(), prefixRest_.end(), out);
        *out++ = ',';
        *out++ = '"';
        out = std::copy(start->begin(), start->end(), out);
        *out++ = '"';
        *out++ = ',';
        *out++ = '"';
        out = std::copy(end->begin(), end->end(), out);
        *out++ = '"';
        *out = ']';
    } else {
        json_.assign(prefixRest_);
        for (std::size_t i = sharedColumns; i < identityColumns.size(); ++i) {
            json_ += ',';
            if (!appendColumn(json_, row.*identityColumns[i])) {
                return false;
            }
        }
        json_ += ']';
    }
    text.clear();
    text.reserve(prefixBase64_.size() + (json_.size() + 2) / 3 * 4);
    text += prefixBase64_;
    appendBase64(text, json_);
    return true;
}

void UsageIdentities::reserve(std::size_t count) {
    entries_.reserve(count);
    // Reserved, not touched: the pool takes memory only as its tables grow.
    periodSlots_.reserve(count * 4);
}

std::optional<std::size_t> UsageIdentities::findDimension(const Usage& row,
                                                          std::size_t hash) const {
    if (dimensionSlots_.empty()) {
        return std::nullopt;
    }
    const std::size_t mask = dimensionSlots_.size() - 1;
    const std::uint32_t tag = tagOf(hash);
    for (std::size_t i = tag & mask; dimensionSlots_[i] != emptySlot; i = (i + 1) & mask) {
        const std::uint64_t slot = dimensionSlots_[i];
        if (tagOfSlot(slot) == tag &&
            sameColumns(*dimensions_[numberOf(slot)].row, row, 0, sharedColumns)) {
            return numberOf(slot);
        }
    }
    return std::nullopt;
}

void UsageIdentities::growDimensions(std::size_t slotCount) {
    std::vector<std::uint64_t> old = std::exchange(dimensionSlots_, {});
    dimensionSlots_.assign(slotCount, emptySlot);
    for (const std::uint64_t slot : old) {
        if (slot != emptySlot) {
            place(dimensionSlots_.data(), slotCount, numberOf(slot), tagOfSlot(slot));
        }
    }
}

std::size_t UsageIdentities::dimensionOf(const Usage& row, std::size_t hash) {
    if (const auto found = findDimension(row, hash)) {
        return *found;
    }
    if ((dimensions_.size() + 1) * 2 > dimensionSlots_.size()) {
        growDimensions(std::max<std::size_t>(16, dimensionSlots_.size() * 2));
    }
    dimensions_.push_back(Dimension{&row});
    place(dimensionSlots_.data(), dimensionSlots_.size(), dimensions_.size() - 1, tagOf(hash));
    return dimensions_.size() - 1;
}

void UsageIdentities::growPeriods(Dimension& dimension) {
    const std::size_t slotCount = std::max<std::size_t>(4, dimension.slotCount * 2);
    const std::vector<std::uint32_t> old(
        periodSlots_.begin() + dimension.slotsAt,
        periodSlots_.begin() + dimension.slotsAt + dimension.slotCount);
    // The table of the dimension whose rows come now is mostly the last one in the pool and
    // grows where it is; any other moves to the end, and the pool keeps what it leaves.
    if (dimension.slotsAt + dimension.slotCount != periodSlots_.size()) {
        dimension.slotsAt = periodSlots_.size();
    }
    periodSlots_.resize(dimension.slotsAt + slotCount);
    std::uint32_t* slots = periodSlots_.data() + dimension.slotsAt;
    std::fill(slots, slots + slotCount, 0);
    const std::size_t mask = slotCount - 1;
    for (const std::uint32_t slot : old) {
        if (slot != 0) {
            std::size_t i = entries_[slot - 1].tag & mask;
            while (slots[i] != 0) {
                i = (i + 1) & mask;
            }
            slots[i] = slot;
        }
    }
    dimension.slotCount = slotCount;
}

std::pair<std::size_t, bool> UsageIdentities::insert(const Usage& row, Instant start, Instant end) {
    Dimension& dimension = dimensions_[dimension_];
    if ((dimension.count + 1) * 2 > dimension.slotCount) {
        growPeriods(dimension);
    }
    std::uint32_t* slots = periodSlots_.data() + dimension.slotsAt;
    const std::size_t mask = dimension.slotCount - 1;
    const std::uint32_t tag = tagOf(hashOfPeriod(start, end));
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
        const std::uint32_t slot = slots[i];
        if (slot == 0) {
            entries_.push_back(Entry{&row, static_cast<std::uint32_t>(dimension_), tag});
            slots[i] = static_cast<std::uint32_t>(entries_.size());
            ++dimension.count;
            return {entries_.size() - 1, true};
        }
        const Entry& entry = entries_[slot - 1];
        if (entry.tag == tag &&
            sameColumns(*entry.row, row, sharedColumns, identityColumns.size())) {
            return {slot - 1, false};
        }
    }
}

std::optional<std::size_t> UsageIdentities::find(std::string_view identity) const {
    // Entries keep no identity text: read the columns back from it, look up the row it
    // stands for, and compare the text made again for the candidate.
    const auto json = decodeBase64(identity);
    if (!json) {
        return std::nullopt;
    }
    std::vector<std::optional<std::string>> columns;
    try {
        columns = json::decode<std::vector<std::optional<std::string>>>(*json);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (columns.size() != identityColumns.size()) {
        return std::nullopt;
    }
    Usage probe;
    for (std::size_t i = 0; i < identityColumns.size(); ++i) {
        probe.*identityColumns[i] = std::move(columns[i]);
    }
    std::string text;
    text += '[';
    for (std::size_t i = 0; i < sharedColumns; ++i) {
        if (i != 0) {
            text += ',';
        }
        if (!appendColumn(text, probe.*identityColumns[i])) {
            return std::nullopt;
        }
    }
    const auto dimensionNumber = findDimension(probe, hashOfText(text));
    const auto start = parseISO8601(probe.ChargePeriodStart);
    const auto end = parseISO8601(probe.ChargePeriodEnd);
    if (!dimensionNumber || !start || !end) {
        return std::nullopt;
    }
    const Dimension& dimension = dimensions_[*dimensionNumber];
    if (dimension.slotCount == 0) {
        return std::nullopt;
    }
    const std::uint32_t* slots = periodSlots_.data() + dimension.slotsAt;
    const std::size_t mask = dimension.slotCount - 1;
    const std::uint32_t tag = tagOf(hashOfPeriod(*start, *end));
    for (std::size_t i = tag & mask; slots[i] != 0; i = (i + 1) & mask) {
        const std::size_t n = slots[i] - 1;
        if (entries_[n].tag == tag && writeIdentityJson(text, *entries_[n].row) &&
            base64(text) == identity) {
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
        const auto billingStart =
            identities.instants_(row.BillingPeriodStart, identities.billingHint_);
        if (!billingStart) {
            report("Invalid usage billing period: ");
            return std::nullopt;
        }
        if (*billingStart != cycleStart) {
            return std::nullopt;
        }
    }

    const auto start = identities.instants_(row.ChargePeriodStart, identities.periodHint_);
    const auto end = identities.instants_.following(row.ChargePeriodEnd, identities.periodHint_);
    if (!row.BillingCurrency || !start || !end) {
        report("Incomplete usage row ");
        return std::nullopt;
    }
    if (!row.ContractedCost) {
        report("Missing usage cost: ");
    }

    std::string identity;
    if (!identities.identity(row, identity)) {
        issues.emplace_back("Usage identity encoding unavailable");
        return std::nullopt;
    }

    // The first row of an identity speaks for it; a repeat is still a charge of its own.
    const auto [number, firstSight] = identities.insert(row, *start, *end);
    if (!firstSight) {
        report("Ambiguous duplicate usage dimensions: ");
    }

    const std::string_view rawName = row.ServiceName ? std::string_view(*row.ServiceName) : "";
    const CatalogProduct* product = identities.product(catalog, rawName);

    return RowCharge{
        UsageCharge{std::move(identity), row.BillingCurrency->str(), row.ContractedCost,
                    Cycle{*start, *end}, std::string(product ? product->name : rawName)},
        number};
}

std::string usageGroupKey(const Usage& row) {
    const std::array<const std::optional<SharedText>*, 8> columns = {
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
