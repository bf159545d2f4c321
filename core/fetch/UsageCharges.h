#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

    // The same over texts held elsewhere, so a key need not be copied to be looked up.
    static std::size_t hashOf(std::string_view service, std::string_view currency);
    static bool same(std::string_view serviceA, std::string_view currencyA,
                     std::string_view serviceB, std::string_view currencyB);
};

}  // namespace spendlark

template <>
struct std::hash<spendlark::ProductKey> {
    std::size_t operator()(const spendlark::ProductKey& k) const noexcept { return k.hash(); }
};

namespace spendlark {

using DimensionPair = std::pair<UsageDimension, UsageCharge>;

// A row charge and the number of its identity in the UsageIdentities that made it.
struct RowCharge {
    UsageCharge charge;
    std::size_t identity;
};

// parseISO8601 remembered per distinct text: an answer repeats a few dates over all its rows.
class InstantMemo {
public:
    // The text a caller looked up last in one place, tried before the table: a row's billing
    // period is mostly the row before's, and its period mostly starts where that one ended.
    struct Hint {
        std::size_t text = none;  // the number of the text in the memo
    };

    std::optional<Instant> operator()(const std::optional<SharedText>& text);
    std::optional<Instant> operator()(const std::optional<SharedText>& text, Hint& hint);
    // The same, for a text that mostly follows the one hint holds as it did before: a period
    // of 8 hours that starts at 08:00 ends at 16:00 in every dimension.
    std::optional<Instant> following(const std::optional<SharedText>& text, Hint& hint);

private:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    // Rows of one answer share their equal texts: a look-up mostly compares buffers, not bytes.
    struct Entry {
        SharedText text;
        std::optional<Instant> value;
        std::size_t hash;
        std::size_t next = none;  // the text that followed this one last
    };
    std::size_t find(const SharedText& text);

    std::vector<Entry> entries_;
    // Open addressing with linear probing, at most half full: entry numbers plus one.
    std::vector<std::uint32_t> slots_;
};

class UsageIdentities;

// One row charge, or none when the row belongs to another billing period or cannot be used.
// index: the row's position in the API's answer (from 0), written after issue texts about
// it. The charge's id is the row's charge identity, made from eleven columns but no cost;
// the row is recorded in identities on its identity's first sight. The charge is named after
// the catalog's product when the catalog knows the row's service.
std::optional<RowCharge> usageCharge(std::size_t index, const Usage& row,
                                     const ProductCatalog* catalog,
                                     std::vector<std::string>& issues, Instant cycleStart,
                                     UsageIdentities& identities);

// What charge-building records for one snapshot: the charge identities seen, and under each
// the dimension and cumulative cost of its first row. Identities are numbered from 0 in the
// order of first sight. The first row speaks for its identity, so only a reference to it is
// kept, not copies of the identity, dimension or cost: the rows must outlive this.
class UsageIdentities {
public:
    // Room for this many identities without growing.
    void reserve(std::size_t count);

    // The number of identities seen.
    std::size_t size() const { return entries_.size(); }

    // The number of an identity (a charge's id), none when it was never seen.
    std::optional<std::size_t> find(std::string_view identity) const;

    // The first row of identity number n; n below size().
    const Usage& firstRow(std::size_t n) const { return *entries_[n].row; }
    UsageDimension dimension(std::size_t n) const { return UsageDimension(firstRow(n)); }
    const std::optional<Decimal>& cumulative(std::size_t n) const {
        return firstRow(n).CumulatedContractedCost;
    }
    // The number of identity n's usage dimension: identities of equal dimensions, and only
    // those, share it. Dimensions are numbered from 0 in the order of first sight.
    std::size_t dimensionNumber(std::size_t n) const { return entries_[n].dimension; }

private:
    // An identity is its dimension (the first nine columns) and its charge period. Each
    // dimension has a table of its own over the periods, so that the rows of one dimension,
    // which the API lists together, keep looking at the same few cache lines.
    struct Entry {
        const Usage* row;
        std::uint32_t dimension;
        std::uint32_t tag;  // 32 bits of the hash of its period
    };
    struct Dimension {
        const Usage* row;         // the first row seen with it
        std::size_t slotsAt = 0;  // its table: slotCount slots of periodSlots_ from here
        std::size_t slotCount = 0;
        std::size_t count = 0;
    };

    friend std::optional<RowCharge> usageCharge(std::size_t, const Usage&, const ProductCatalog*,
                                                std::vector<std::string>&, Instant,
                                                UsageIdentities&);

    // The identity text of row, and the number of its dimension in dimension_; false when a
    // column is not valid UTF-8.
    bool identity(const Usage& row, std::string& text);
    // The number of the identity of row, of dimension_ and the period from start to end, and
    // whether it was seen here for the first time.
    std::pair<std::size_t, bool> insert(const Usage& row, Instant start, Instant end);
    // The number of the dimension of row, whose dimension text hashes to hash; added when new.
    std::size_t dimensionOf(const Usage& row, std::size_t hash);
    std::optional<std::size_t> findDimension(const Usage& row, std::size_t hash) const;
    void growDimensions(std::size_t slotCount);
    void growPeriods(Dimension& dimension);
    // The catalog's look-up, remembered per distinct name. Keys point into the rows.
    const CatalogProduct* product(const ProductCatalog* catalog, std::string_view name);

    std::vector<Entry> entries_;
    std::vector<Dimension> dimensions_;
    // Open addressing with linear probing over power-of-two numbers of slots, at most half
    // full, each slot a number plus one (0 is empty). One table over the dimensions, by the
    // hash of their identity text, whose slots hold 32 bits of it as well; the dimensions'
    // own tables, by the hash of their period, in one pool: an entry holds its tag there.
    std::vector<std::uint64_t> dimensionSlots_;
    std::vector<std::uint32_t> periodSlots_;

    // The start of the identity, up to the billing period, is made once for the row it was
    // made from and reused while the next rows' columns agree with that row byte for byte.
    const Usage* prefixRow_ = nullptr;
    bool prefixValid_ = false;
    std::size_t dimension_ = 0;  // the number of the prefix row's dimension
    std::string prefixBase64_;   // of the whole 3-byte groups of the start's JSON text
    std::string prefixRest_;     // the 0 to 2 bytes after them
    std::string json_;           // JSON text, built row after row in one buffer

    InstantMemo instants_;
    InstantMemo::Hint billingHint_;
    InstantMemo::Hint periodHint_;
    const ProductCatalog* productsOf_ = nullptr;  // the catalog products_ was filled from
    std::string_view lastName_;
    const CatalogProduct* lastProduct_ = nullptr;
    bool hasLastName_ = false;
    std::unordered_map<std::string_view, const CatalogProduct*> products_;
};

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
