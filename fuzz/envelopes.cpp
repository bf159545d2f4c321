// Every answer shape the billing client decodes: nothing may crash, leak or throw anything
// but the decoder's own error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tryDecode<Envelope<Info>>(text);
    tryDecode<Envelope<std::vector<Subscription>>>(text);
    tryDecode<Envelope<std::optional<Subscription>>>(text);
    tryDecode<Envelope<std::vector<Zone>>>(text);
    tryDecode<APIStatus>(text);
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
