/*
 * Defines the plain value records for accounts, subscriptions, charges, totals and trends, with
 * the hashing and JSON declarations that go with them. Amounts that may be unknown are optionals,
 * and completeness flags start as false, so a record counts as complete only once code says so.
 * The std::hash specialisations feed a record's fields through hashAll(), which folds them into
 * one number, and cover the same fields as the record's equality. The JSON functions are only
 * declared here, through a macro.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/Decimal.h"
#include "core/model/Instant.h"
#include "core/model/Json.h"

namespace spendlark {

enum class AccountSource { cloudflare, sample };

struct AccountProfile {
    std::string id;
    std::string name;
    // The same default as the decoder uses for a profile stored without a source; the two should
    // stay equal.
    AccountSource source = AccountSource::cloudflare;
    friend bool operator==(const AccountProfile&, const AccountProfile&) = default;
};

// Half-open: start included, end excluded.
struct Cycle {
    // Because end is excluded, a cycle that ends at the instant the next one starts shares no
    // moment with it.
    Instant start;
    Instant end;
    friend bool operator==(const Cycle&, const Cycle&) = default;
};

struct FixedSubscription {
    std::string id;
    std::string currency;
    std::optional<Decimal> price;
    Cycle period;
    std::string name;
    friend bool operator==(const FixedSubscription&, const FixedSubscription&) = default;
};

// A prorated part of a subscription's price, as the totals add it up. It refers to the id and
// currency of the record it was made from, which must outlive it: a million of them are
// arrays, not a million texts to free.
struct FixedPiece {
    // Views into the source record's strings. Moving that record can break them too, not only
    // destroying it: a short text may be stored inside the string object itself, as when a vector
    // of records grows. Equality compares the characters, so pieces from different records with
    // equal texts can be equal.
    std::string_view id;
    std::string_view currency;
    std::optional<Decimal> price;
    Cycle period;
    friend bool operator==(const FixedPiece&, const FixedPiece&) = default;
};

struct UsageCharge {
    std::string id;
    std::string currency;
    std::optional<Decimal> cost;
    Cycle period;
    std::string serviceName;
    friend bool operator==(const UsageCharge&, const UsageCharge&) = default;
};

struct CurrencyTotals {
    std::string currency;
    std::optional<Decimal> fixedCost;
    std::optional<Decimal> usageCost;
    std::optional<Decimal> forecastCost;
    // While this is false total() is empty, even with both costs set.
    bool isComplete = false;

    // Fixed plus usage, only when both are known, the figures are complete and the sum fits
    // a decimal.
    std::optional<Decimal> total() const;
    friend bool operator==(const CurrencyTotals&, const CurrencyTotals&) = default;
};

struct UsageProductTotal {
    std::string serviceName;
    std::string currency;
    std::optional<Decimal> cost;
    std::string source;  // "cumulative", "period-sum" or "mixed"
    bool isComplete = false;
    std::optional<std::vector<std::string>> rawServiceNames;
};

struct UsageTrendPoint {
    Instant at;
    Decimal cost;
    bool startsSegment = false;
    friend bool operator==(const UsageTrendPoint&, const UsageTrendPoint&) = default;
};

struct UsageTrend {
    std::string currency;
    std::string serviceName;  // "" for a whole currency
    std::vector<UsageTrendPoint> points;
    bool isComplete = false;
    std::string source;
};

struct UsageSourceDiagnostic {
    std::string kind;
    bool allCumulativePresent = false;
    // Empty when there is no answer to give, so test for a value before reading it.
    std::optional<bool> periodSumDiffersFromLatestCumulative;
    bool includesCurrentUTCDay = false;
    bool hasFuturePeriodEnd = false;
};

namespace detail {
// Mixes one value into the seed. The shifted seed is part of what is added, so order counts: the
// same two hashes mixed the other way round generally give another result. Unsigned arithmetic
// wraps, so overflow is harmless.
inline void hashMix(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
template <class T>
std::size_t hashOf(const T& value) {
    return std::hash<T>{}(value);
}
// Chosen over the general template for optionals because it is more specialised. The + 1 keeps a
// present value that hashes to 0 apart from an empty one: it gives 0 * 31 + 1 = 1, while empty
// gives 0.
template <class T>
std::size_t hashOf(const std::optional<T>& value) {
    return value ? hashOf(*value) * 31 + 1 : 0;
}
// The comma fold runs from left to right, so the argument order is part of the result. Without
// arguments the seed stays 0.
template <class... T>
std::size_t hashAll(const T&... values) {
    std::size_t seed = 0;
    (hashMix(seed, hashOf(values)), ...);
    return seed;
}
}  // namespace detail

}  // namespace spendlark

// Equal records must hash alike, so hash only fields that == compares. A field added to the struct
// joins the defaulted == by itself but has to be added here by hand; leaving it out costs
// collisions, not correctness.
template <>
struct std::hash<spendlark::AccountProfile> {
    std::size_t operator()(const spendlark::AccountProfile& a) const noexcept {
        return spendlark::detail::hashAll(a.id, a.name, static_cast<int>(a.source));
    }
};
// Must stand before the hashes of records that hold a Cycle, since they use it for their period.
template <>
struct std::hash<spendlark::Cycle> {
    std::size_t operator()(const spendlark::Cycle& c) const noexcept {
        return spendlark::detail::hashAll(c.start, c.end);
    }
};
template <>
struct std::hash<spendlark::FixedSubscription> {
    std::size_t operator()(const spendlark::FixedSubscription& s) const noexcept {
        return spendlark::detail::hashAll(s.id, s.currency, s.price, s.period, s.name);
    }
};
template <>
struct std::hash<spendlark::UsageCharge> {
    std::size_t operator()(const spendlark::UsageCharge& u) const noexcept {
        return spendlark::detail::hashAll(u.id, u.currency, u.cost, u.period, u.serviceName);
    }
};
template <>
struct std::hash<spendlark::CurrencyTotals> {
    std::size_t operator()(const spendlark::CurrencyTotals& t) const noexcept {
        return spendlark::detail::hashAll(t.currency, t.fixedCost, t.usageCost, t.forecastCost,
                                          t.isComplete);
    }
};
template <>
struct std::hash<spendlark::UsageTrendPoint> {
    std::size_t operator()(const spendlark::UsageTrendPoint& p) const noexcept {
        return spendlark::detail::hashAll(p.at, p.cost, p.startsSegment);
    }
};

namespace spendlark::json {

// Declares the pair of functions for one type; both need a definition in a source file, or their
// use fails at link time. The macro ends in its own semicolon, so the lines using it have none.
#define SPENDLARK_JSON_CODING(Type)                          \
    template <>                                              \
    struct Coding<Type> {                                    \
        static Type decode(Value& value);                    \
        static void encode(Writer& out, const Type& record); \
    };

// A new stored record is added to this list, ahead of any code that decodes or encodes it: a
// specialisation must be declared before its first use.
SPENDLARK_JSON_CODING(AccountSource)
SPENDLARK_JSON_CODING(AccountProfile)
SPENDLARK_JSON_CODING(Cycle)
SPENDLARK_JSON_CODING(FixedSubscription)
SPENDLARK_JSON_CODING(UsageCharge)
SPENDLARK_JSON_CODING(CurrencyTotals)
SPENDLARK_JSON_CODING(UsageProductTotal)
SPENDLARK_JSON_CODING(UsageTrendPoint)
SPENDLARK_JSON_CODING(UsageTrend)
SPENDLARK_JSON_CODING(UsageSourceDiagnostic)

}  // namespace spendlark::json
