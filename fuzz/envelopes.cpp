// Every answer shape the billing client decodes: nothing may crash, leak or throw anything
// but the decoder's own error, and each reads in one pass to what the checking reader reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "core/api/WireRecords.h"

namespace {

using namespace spendlark;

// Only DecodeError counts as a normal refusal; any other exception passes through and ends the
// fuzz run as a finding.
template <class T>
std::optional<T> tryDecode(std::string_view text) {
    try {
        return json::decode<T>(text);
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
}

bool sameRows(const std::vector<Usage>& a, const std::vector<Usage>& b) {
    const auto same = [](const auto& x, const auto& y) {
        // The type is decayed because x arrives as a const reference, which would never match the
        // plain optional.
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::optional<Decimal>>) {
            // As written: 1.50 and 1.5 are equal numbers but not the same reading.
            return x.has_value() == y.has_value() && (!x || x->toString() == y->toString());
        } else {
            return x == y;
        }
    };
    // Must come before the loop, which indexes b with positions of a.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const Usage& x = a[i];
        const Usage& y = b[i];
        // Fields are listed by hand, so a field added to Usage goes unchecked until it is added
        // here too.
        if (!(same(x.BillingCurrency, y.BillingCurrency) &&
              same(x.ContractedCost, y.ContractedCost) &&
              same(x.CumulatedContractedCost, y.CumulatedContractedCost) &&
              same(x.ChargePeriodStart, y.ChargePeriodStart) &&
              same(x.ChargePeriodEnd, y.ChargePeriodEnd) && same(x.ServiceName, y.ServiceName) &&
              same(x.SubscriptionId, y.SubscriptionId) && same(x.ZoneId, y.ZoneId) &&
              same(x.BillingPeriodStart, y.BillingPeriodStart) &&
              same(x.PricingUnit, y.PricingUnit) && same(x.ConsumedUnit, y.ConsumedUnit) &&
              same(x.ChargeDescription, y.ChargeDescription) &&
              same(x.ServiceFamilyName, y.ServiceFamilyName))) {
            return false;
        }
    }
    return true;
}

// Two absent values match; the !x test keeps the dereference away from them.
bool sameDecimal(const std::optional<Decimal>& x, const std::optional<Decimal>& y) {
    // As written: 1.50 and 1.5 are equal numbers but not the same reading.
    return x.has_value() == y.has_value() && (!x || x->toString() == y->toString());
}

// Gives usage rows the same name as the other overloads, so that compareReaders can call
// sameResult for whatever type the envelope holds.
bool sameResult(const std::vector<Usage>& a, const std::vector<Usage>& b) {
    return sameRows(a, b);
}

bool sameResult(const Subscription& x, const Subscription& y) {
    // Plans match when both are absent, or when id, currency and externally_managed all agree.
    const auto samePlan = [](const std::optional<RatePlan>& a, const std::optional<RatePlan>& b) {
        return a.has_value() == b.has_value() &&
               (!a || (a->id == b->id && a->currency == b->currency &&
                       a->externally_managed == b->externally_managed));
    };
    return x.id == y.id && x.currency == y.currency && sameDecimal(x.price, y.price) &&
           x.current_period_start == y.current_period_start &&
           x.current_period_end == y.current_period_end && x.state == y.state &&
           x.frequency == y.frequency && x.initial_period_start == y.initial_period_start &&
           samePlan(x.rate_plan, y.rate_plan);
}

// Needs the plain Subscription overload declared above it. Without that one, *x would convert back
// to an optional and this function would call itself without end.
bool sameResult(const std::optional<Subscription>& x, const std::optional<Subscription>& y) {
    return x.has_value() == y.has_value() && (!x || sameResult(*x, *y));
}

// The four-iterator form of std::equal also compares lengths, so a reader that drops or adds a
// trailing element is caught. Order counts as well.
bool sameResult(const std::vector<Subscription>& a, const std::vector<Subscription>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const auto& x, const auto& y) { return sameResult(x, y); });
}

// Anchors are compared in order and by their four fields, next to the covered value.
bool sameResult(const Info& x, const Info& y) {
    return x.covered == y.covered &&
           std::equal(x.subscriptions.begin(), x.subscriptions.end(), y.subscriptions.begin(),
                      y.subscriptions.end(), [](const Anchor& a, const Anchor& b) {
                          return a.id == b.id &&
                                 a.billing_cycle_anchor_timestamp ==
                                     b.billing_cycle_anchor_timestamp &&
                                 a.start_timestamp == b.start_timestamp &&
                                 a.end_timestamp == b.end_timestamp;
                      });
}

bool sameResult(const std::vector<Zone>& a, const std::vector<Zone>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Zone& x, const Zone& y) {
        return x.id == y.id && x.name == y.name;
    });
}

// An answer as read (in one pass where it can be) against the checking reader alone: the
// same fields, or the same failure at the same path.
template <class T>
void compareReaders(const simdjson::padded_string& padded) {
    using Answer = Envelope<T>;
    // After the two try blocks each reader has set either its value or its error, never both. The
    // dereferences further down rely on this.
    std::optional<Answer> read, checked;
    std::optional<json::DecodeError> readError, checkedError;
    try {
        read = json::decode<Answer>(padded);
    } catch (const json::DecodeError& e) {
        readError = e;
    }
    try {
        checked = json::detail::decodeChecked<Answer>(padded);
    } catch (const json::DecodeError& e) {
        checkedError = e;
    }
    // One reader accepted the text and the other refused it. The trap aborts the process, which
    // makes the fuzzer keep the input.
    if (read.has_value() != checked.has_value()) {
        __builtin_trap();
    }
    if (read) {
        // Presence of result_info is compared before its fields, so once read has one, checked is
        // known to have one too. If one reader gives page 1 and the other page 2, this traps.
        if (read->success != checked->success || !sameResult(read->result, checked->result) ||
            read->result_info.has_value() != checked->result_info.has_value() ||
            (read->result_info &&
             (read->result_info->page != checked->result_info->page ||
              read->result_info->total_pages != checked->result_info->total_pages))) {
            __builtin_trap();
        }
    } else if (readError->kind() != checkedError->kind() ||
               readError->codingPath() != checkedError->codingPath()) {
        // Both readers refused the text, so both errors are set. Only kind and path have to agree;
        // a difference in message wording would pass.
        __builtin_trap();
    }
}

}  // namespace

// Called repeatedly in one process with arbitrary bytes, so it keeps nothing between calls.
// Findings show up as a trap, an escaped exception or a sanitizer report, while the return value
// stays 0 for refused input as well.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The decoded value is dropped: this shape is only checked for crashes and stray exceptions,
    // not compared between readers.
    tryDecode<APIStatus>(text);
    // simdjson may read past the end of the text, so the bytes are copied once into a buffer with
    // spare room, which all the comparisons below share.
    const simdjson::padded_string padded(text);
    compareReaders<Info>(padded);
    compareReaders<std::vector<Subscription>>(padded);
    compareReaders<std::optional<Subscription>>(padded);
    compareReaders<std::vector<Zone>>(padded);
    compareReaders<std::vector<Usage>>(padded);
    // Decodes from the plain view this time, not from the padded copy. Refused text has no rows to
    // check, so the block is skipped.
    if (const auto usage = tryDecode<Envelope<std::vector<Usage>>>(text)) {
        // Dimensions must key a set consistently: equal ones hash alike.
        std::unordered_set<UsageDimension> dimensions;
        for (const auto& row : usage->result) {
            const UsageDimension d(row);
            // Equality has to be reflexive, or the set could never find an element it already
            // holds.
            if (!(d == d)) {
                __builtin_trap();
            }
            // When an equal element is already present, insert adds nothing and returns an
            // iterator to the earlier one. With two rows of equal dimensions, the second gives
            // inserted == false and *it is the first row's value, whose hash must then match that
            // of d.
            const auto [it, inserted] = dimensions.insert(d);
            if (!inserted && std::hash<UsageDimension>{}(*it) != std::hash<UsageDimension>{}(d)) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
