/*
 * Range-checks instants and turns any double of seconds into an int64 without an undefined cast.
 */
#include "core/model/Instant.h"

#include <cmath>
#include <limits>

namespace spendlark {

bool Instant::isValid() const {
    return std::isfinite(seconds) && seconds >= earliest && seconds < latest;
}

std::int64_t truncatedSeconds(double seconds) {
    // NaN fails both limit comparisons below, so it must leave here before reaching the cast.
    if (std::isnan(seconds)) {
        return 0;
    }
    // 2^63 is exactly representable; anything at or past it saturates.
    constexpr double limit = 9223372036854775808.0;
    if (seconds >= limit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (seconds <= -limit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    // Toward zero: -1.5 gives -1, not -2.
    return static_cast<std::int64_t>(std::trunc(seconds));
}

}  // namespace spendlark
