/*
 * Converts a retry state to JSON text and back through one Coding specialization that both
 * directions share. Decoding checks the failure count, and fromJSON turns a DecodeError into an
 * empty result, so a caller treats malformed text like an absent state.
 */
#include "Spendlark/model/RetryState.h"

#include <cstdint>

#include "core/model/Json.h"

namespace spendlark {

namespace {
// A retry state is only written by a failed refresh, which keeps the count in 1...8.
constexpr std::int64_t minFailures = 1;
constexpr std::int64_t maxFailures = 8;
}  // namespace

}  // namespace spendlark

namespace spendlark::json {

// Must stand before toJSON and fromJSON, whose calls instantiate it.
template <>
struct Coding<RetryState> {
    static RetryState decode(Value& value) {
        Object o = value.object();
        RetryState state;
        const auto failures = o.required<std::int64_t>("failures");
        // Checked while still 64 bits wide: narrowed to int first, 4294967297 would become 1 and
        // pass.
        if (failures < minFailures || failures > maxFailures) {
            value.fail(DecodeError::Kind::dataCorrupted);
        }
        state.failures = static_cast<int>(failures);
        state.next = o.optional<Instant>("next");
        state.paused = o.required<bool>("paused");
        return state;
    }
    static void encode(Writer& out, const RetryState& state) {
        out.beginObject()
            .field("failures", static_cast<std::int64_t>(state.failures))
            .field("next", state.next)
            .field("paused", state.paused)
            .endObject();
    }
};

}  // namespace spendlark::json

namespace spendlark {

std::string RetryState::toJSON() const {
    return json::encode(*this);
}

std::optional<RetryState> RetryState::fromJSON(std::string_view data) {
    try {
        return json::decode<RetryState>(data);
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
}

}  // namespace spendlark
