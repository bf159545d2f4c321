#pragma once

#include <compare>
#include <cstdint>
#include <functional>

namespace spendlark {

// An absolute point in time: seconds since 2001-01-01 00:00:00 UTC, as stored on disk.
struct Instant {
    double seconds = 0;

    // 1970-01-01 00:00:00 UTC in this reference.
    static constexpr double unixEpoch = -978307200.0;
    // The span of instants that decoding accepts: years 1 through 9999 of the calendar.
    static constexpr double earliest = -63113904000.0;  // 0001-01-01 00:00:00 UTC
    static constexpr double latest = 252423993600.0;    // 10000-01-01 00:00:00 UTC (excluded)

    static constexpr Instant fromUnix(double unixSeconds) { return {unixSeconds + unixEpoch}; }
    constexpr double unixSeconds() const { return seconds - unixEpoch; }
    // Finite and inside years 1 to 9999.
    bool isValid() const;

    constexpr Instant operator+(double delta) const { return {seconds + delta}; }
    constexpr Instant operator-(double delta) const { return {seconds - delta}; }
    constexpr double operator-(Instant other) const { return seconds - other.seconds; }

    friend constexpr bool operator==(Instant a, Instant b) { return a.seconds == b.seconds; }
    friend constexpr std::partial_ordering operator<=>(Instant a, Instant b) {
        return a.seconds <=> b.seconds;
    }
};

// Whole seconds, truncated toward zero, saturating at the int64 range; NaN gives 0.
std::int64_t truncatedSeconds(double seconds);

}  // namespace spendlark

template <>
struct std::hash<spendlark::Instant> {
    std::size_t operator()(spendlark::Instant i) const noexcept {
        // +0.0 and -0.0 are equal instants and must hash alike.
        return std::hash<double>{}(i.seconds == 0 ? 0.0 : i.seconds);
    }
};
