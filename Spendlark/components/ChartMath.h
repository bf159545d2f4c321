#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/Decimal.h"
#include "core/model/Instant.h"
#include "core/model/Records.h"

// The pure arithmetic of the cycle progress bar and the usage trend chart; the widgets only
// paint what these return.
namespace spendlark {

struct AmountParts;

struct CycleProgress {
    int elapsedDays = 0;
    int totalDays = 0;
    double fraction = 0;  // 0 ... 1
    friend bool operator==(const CycleProgress&, const CycleProgress&) = default;
};

// Whole days of 86400 seconds, no calendar: a cycle of 30.5 days reads 30 of 31 once over.
CycleProgress cycleProgress(const Cycle& cycle, Instant now);

struct TrendSegment {
    int id = 0;
    std::vector<UsageTrendPoint> points;  // oldest first
};

// The one conversion of an amount to a chart value.
double chartValue(const Decimal& cost);

// Points sorted by time (stably) and cut into segments. A point outside the cycle (bounds
// included) or without a finite value is dropped and ends the current segment; a point whose
// instant is not a number is left out before sorting. `valueOf` exists so that a test can stand
// in for a value that is not finite, which no Decimal produces.
std::vector<TrendSegment> trendSegments(
    const std::vector<UsageTrendPoint>& points, const Cycle& cycle,
    const std::function<double(const Decimal&)>& valueOf = chartValue);

// The points of trendSegments, concatenated in segment order.
std::vector<UsageTrendPoint> chartPoints(const UsageTrend& trend, const Cycle& cycle);

struct ChartDomain {
    Instant lower;
    Instant upper;
    friend bool operator==(const ChartDomain&, const ChartDomain&) = default;
};

// The horizontal extent of a chart of `points` (oldest first); a lone instant gets twelve hours
// on each side, cut at the cycle's bounds.
std::optional<ChartDomain> chartDomain(const std::vector<UsageTrendPoint>& points,
                                       const Cycle& cycle);

// The abbreviated date of the instant's UTC day in the formatting locale.
std::string formatChartDay(Instant date);

// Exact tick values for a y axis over low...high: steps of 1, 2, 2.5 or 5 times a power of ten,
// about five ticks, the first at or below low and the last at or above high. A flat range is
// widened to include zero (0...1 when both are zero). Empty when no such ticks exist (values
// not finite or beyond the decimal range). With `minorDigits` (the currency's fraction digits)
// a step of 2.5 units that the currency cannot show becomes 2, so that every tick is a whole
// number of minor units whenever the range spans more than one.
std::vector<Decimal> yAxisTicks(double low, double high,
                                std::optional<int> minorDigits = std::nullopt);

// The fraction digits of the currency's minor unit (2 for USD, 0 for JPY, 3 for BHD).
int currencyFractionDigits(std::string_view currency);

// The fraction digits that tick labels need to read each tick exactly: the currency's own,
// more when a tick has a finer part than the minor unit.
int tickFractionDigits(const std::vector<Decimal>& ticks, int minorDigits);

// The amount in the currency's format with exactly `fractionDigits` fraction digits (never
// fewer than the currency's own), in its parts (formattedAmountParts): a view can cut the code
// and keep the figure.
AmountParts axisAmountParts(const Decimal& amount, std::string_view currency, int fractionDigits);

}  // namespace spendlark
