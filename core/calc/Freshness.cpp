/*
 * Compares the seconds between two instants with a fixed six-hour limit, inclusive.
 */
#include "core/calc/Freshness.h"

namespace spendlark::Freshness {

namespace {
constexpr double kStaleAfterSeconds = 21600.0;
}

bool isStale(Instant checkedAt, Instant now) {
    return now - checkedAt >= kStaleAfterSeconds;
}

}  // namespace spendlark::Freshness
