// Every answer shape the billing client decodes: nothing may crash, leak or throw anything
// but the decoder's own error.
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
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::optional<Decimal>>) {
            // As written: 1.50 and 1.5 are equal numbers but not the same reading.
            return x.has_value() == y.has_value() && (!x || x->toString() == y->toString());
        } else {
            return x == y;
        }
    };
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const Usage& x = a[i];
        const Usage& y = b[i];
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

// The usage answer as read (in one pass where it can be) against the checking reader alone:
// the same rows, or the same failure at the same path.
void compareReaders(std::string_view text) {
    using Answer = Envelope<std::vector<Usage>>;
    const simdjson::padded_string padded(text);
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
    if (read.has_value() != checked.has_value()) {
        __builtin_trap();
    }
    if (read) {
        if (read->success != checked->success || !sameRows(read->result, checked->result) ||
            read->result_info.has_value() != checked->result_info.has_value() ||
            (read->result_info &&
             (read->result_info->page != checked->result_info->page ||
              read->result_info->total_pages != checked->result_info->total_pages))) {
            __builtin_trap();
        }
    } else if (readError->kind() != checkedError->kind() ||
               readError->codingPath() != checkedError->codingPath()) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tryDecode<Envelope<Info>>(text);
    tryDecode<Envelope<std::vector<Subscription>>>(text);
    tryDecode<Envelope<std::optional<Subscription>>>(text);
    tryDecode<Envelope<std::vector<Zone>>>(text);
    tryDecode<APIStatus>(text);
    compareReaders(text);
    if (const auto usage = tryDecode<Envelope<std::vector<Usage>>>(text)) {
        // Dimensions must key a set consistently: equal ones hash alike.
        std::unordered_set<UsageDimension> dimensions;
        for (const auto& row : usage->result) {
            const UsageDimension d(row);
            if (!(d == d)) {
                __builtin_trap();
            }
            const auto [it, inserted] = dimensions.insert(d);
            if (!inserted && std::hash<UsageDimension>{}(*it) != std::hash<UsageDimension>{}(d)) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
