/*
 * Runs tables of cases through the chart calculations: cutting cost points into segments, choosing
 * the time span, counting the days of a cycle, naming a day and placing axis ticks. Times are
 * written as offsets in seconds from one shared start, march, and the 31-day cycle31 serves most
 * cases. point() turns an offset and a cost into input, and costsOf() turns segments back into
 * text that can be compared. The time zone and the language override belong to the whole process,
 * so the tests that set them also undo the change.
 */
#include "Spendlark/components/ChartMath.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Spendlark/base/Localization.h"
#include "core/model/Calendar.h"

namespace spendlark {
namespace {

constexpr double day = 86400;
constexpr double hour = 3600;

// 2026-03-01 ... 2026-04-01 UTC, 31 days.
const Instant march = calendar::instantOf({2026, 3, 1});
const Cycle cycle31{march, march + 31 * day};

// The offset is in seconds from march and may be negative or lie past the cycle. The cost is given
// as text, so it becomes an exact decimal without passing through a double.
UsageTrendPoint point(double offset, const char* cost, bool startsSegment = false) {
    return {march + offset, Decimal::fromString(cost), startsSegment};
}

// Also checks that segment ids count up from 0 in order, so each case that produces segments tests
// the numbering as well.
std::vector<std::vector<std::string>> costsOf(const std::vector<TrendSegment>& segments) {
    std::vector<std::vector<std::string>> result;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        EXPECT_EQ(segments[i].id, static_cast<int>(i));
        auto& costs = result.emplace_back();
        for (const auto& p : segments[i].points) {
            costs.push_back(p.cost.toString());
        }
    }
    return result;
}

// No Decimal is ever non-finite; this stands in for one that is.
double nanFor666(const Decimal& cost) {
    // The value 666 is picked out by comparison, so no case may use it as an ordinary cost.
    return cost == Decimal(666) ? std::numeric_limits<double>::quiet_NaN() : cost.toDouble();
}

struct SegmentCase {
    const char* name;
    std::vector<UsageTrendPoint> points;
    std::vector<std::vector<std::string>> expected;
};

TEST(TrendSegments, CutsSortedAcceptedPointsIntoSegments) {
    // A cost that is not finite drops its point and ends the segment: 1, 666, 3, 4 becomes {1} and
    // {3, 4}. At the very start there is nothing to end, so the next point simply opens segment 0.
    // A point whose instant is not a number is dropped without a split.
    const std::vector<SegmentCase> cases = {
        {"no points", {}, {}},
        {"outside dropped, bounds kept",
         {point(-1, "1"), point(0, "2"), point(5 * day, "3"), point(31 * day, "4"),
          point(31 * day + 1, "5")},
         {{"2", "3", "4"}}},
        {"all outside", {point(-day, "1"), point(32 * day, "2")}, {}},
        {"unsorted input in time order",
         {point(3 * day, "3"), point(day, "1"), point(2 * day, "2")},
         {{"1", "2", "3"}}},
        {"equal instants keep their order", {point(day, "9"), point(day, "8")}, {{"9", "8"}}},
        {"first point opens segment 0 whatever its flag; a flag opens the next",
         {point(day, "1"), point(2 * day, "2"), point(3 * day, "3", true), point(4 * day, "4")},
         {{"1", "2"}, {"3", "4"}}},
        {"all points start segments",
         {point(day, "1", true), point(2 * day, "2", true), point(3 * day, "3", true)},
         {{"1"}, {"2"}, {"3"}}},
        {"non-finite cost splits two segments",
         {point(day, "1"), point(2 * day, "666"), point(3 * day, "3"), point(4 * day, "4")},
         {{"1"}, {"3", "4"}}},
        {"non-finite first point", {point(day, "666"), point(2 * day, "2")}, {{"2"}}},
        {"instant not a number",
         {point(day, "1"), point(std::numeric_limits<double>::quiet_NaN(), "9"), point(0, "0")},
         {{"0", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(costsOf(trendSegments(c.points, cycle31, nanFor666)), c.expected);
    }
}

TEST(TrendSegments, ChartPointsConcatenateSegmentsInTimeOrder) {
    // The input is out of order and one point lies before the cycle. That point is dropped and the
    // rest sorted; the flag on the later point leaves no trace in the flat list.
    UsageTrend trend{"USD",
                     "",
                     {point(3 * day, "3", true), point(-day, "0"), point(day, "1")},
                     true,
                     "cumulative"};
    std::vector<std::string> costs;
    for (const auto& p : chartPoints(trend, cycle31)) {
        costs.push_back(p.cost.toString());
    }
    EXPECT_EQ(costs, (std::vector<std::string>{"1", "3"}));
}

struct DomainCase {
    const char* name;
    Cycle cycle;
    std::vector<double> offsets;  // oldest first
    // Offsets from march for the lower and upper end; no value means that no domain is expected.
    std::optional<std::pair<double, double>> expected;
};

TEST(ChartDomain, SpansThePointsOrAWindowAroundALoneInstant) {
    const Cycle empty{march, march};
    // A lone instant gets 12 hours on each side, cut off at the cycle's bounds: 2 h would give -10
    // h to 14 h and becomes 0 to 14 h. A cycle without length leaves no room for that, so the
    // window is one second each way.
    const std::vector<DomainCase> cases = {
        {"no points", cycle31, {}, std::nullopt},
        {"first to last", cycle31, {day, 2 * day, 9 * day}, {{day, 9 * day}}},
        {"one point mid-cycle", cycle31, {5 * day}, {{5 * day - 12 * hour, 5 * day + 12 * hour}}},
        {"one point near the start", cycle31, {2 * hour}, {{0, 14 * hour}}},
        {"one point at the end", cycle31, {31 * day}, {{31 * day - 12 * hour, 31 * day}}},
        {"all points at one instant", cycle31, {day, day}, {{12 * hour, day + 12 * hour}}},
        {"zero-length cycle", empty, {0}, {{-1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UsageTrendPoint> points;
        for (double offset : c.offsets) {
            // The cost is the same throughout because the domain depends on the times.
            points.push_back(point(offset, "1"));
        }
        const auto domain = chartDomain(points, c.cycle);
        // Ends the test on a mismatch, because the expected pair is read below whenever a domain
        // was returned.
        ASSERT_EQ(domain.has_value(), c.expected.has_value());
        if (domain) {
            EXPECT_EQ(domain->lower - march, c.expected->first);
            EXPECT_EQ(domain->upper - march, c.expected->second);
        }
    }
}

struct ProgressCase {
    const char* name;
    Cycle cycle;
    double nowOffset;
    CycleProgress expected;
};

TEST(CycleProgress, CountsWholeDaysOfTheCycle) {
    // Elapsed days round down and total days round up, with the time held inside the cycle. For
    // 30.5 days seen at day 31, the time is held at 30.5, giving 30 elapsed of 31 and a fraction
    // of 1. The fraction uses the real length, not the rounded day count.
    const std::vector<ProgressCase> cases = {
        {"end equals start", {march, march}, day, {0, 0, 0}},
        {"end before start", {march, march - day}, 0, {0, 0, 0}},
        {"before the start", cycle31, -day, {0, 31, 0}},
        {"at the start", cycle31, 0, {0, 31, 0}},
        {"half a day in", cycle31, day / 2, {0, 31, 0.5 / 31}},
        {"middle", cycle31, 12 * day + 1, {12, 31, (12 * day + 1) / (31 * day)}},
        {"at the end", cycle31, 31 * day, {31, 31, 1}},
        {"after the end", cycle31, 40 * day, {31, 31, 1}},
        {"30.5 days, over", {march, march + 30.5 * day}, 31 * day, {30, 31, 1}},
        {"shorter than a day", {march, march + hour}, 2 * hour, {0, 1, 1}},
        {"31 days and a second", {march, march + 31 * day + 1}, 0, {0, 32, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto progress = cycleProgress(c.cycle, march + c.nowOffset);
        EXPECT_EQ(progress.elapsedDays, c.expected.elapsedDays);
        EXPECT_EQ(progress.totalDays, c.expected.totalDays);
        EXPECT_DOUBLE_EQ(progress.fraction, c.expected.fraction);
    }
}

// Sets the process time zone for one test and puts the old one back.
class TimeZoneScope {
public:
    explicit TimeZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            // Copied into a string, because setenv may invalidate the pointer that getenv
            // returned.
            saved_ = old;
        }
        setenv("TZ", zone, 1);
        // Makes the C library read TZ again; the destructor does the same after restoring it.
        tzset();
    }
    ~TimeZoneScope() {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            // TZ was not set before, so it is removed; an empty value would mean something else
            // than no value.
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

TEST(CycleProgress, IgnoresDaylightSavingChangesInTheUsersZone) {
    // Berlin moves its clocks forward on 2026-03-29; the cycle's days stay 86400 s long.
    TimeZoneScope berlin("Europe/Berlin");
    // Noon UTC on 30 March is 29.5 days after the start, which counts as 29 whole days.
    const auto progress = cycleProgress(cycle31, calendar::instantOf({2026, 3, 30}, 12));
    EXPECT_EQ(progress.elapsedDays, 29);
    EXPECT_EQ(progress.totalDays, 31);
}

TEST(FormatChartDay, NamesTheUtcDayInTheOverrideLocale) {
    // 23:30 UTC is already the next day in Kiritimati (UTC+14); the chart shows the UTC day.
    TimeZoneScope kiritimati("Pacific/Kiritimati");
    const Instant lateEvening = calendar::instantOf({2026, 3, 1}, 23, 30);
    previewLanguageOverride = "en";
    EXPECT_EQ(formatChartDay(lateEvening), "Mar 1, 2026");
    previewLanguageOverride = "zh";
    EXPECT_EQ(formatChartDay(lateEvening), "2026年3月1日");
    // There is no fixture here to clear the override, so the test does it before the next one
    // runs.
    previewLanguageOverride.reset();
}

struct TickCase {
    double low;
    double high;
    std::vector<const char*> expected;
};

TEST(YAxisTicks, CoverTheRangeWithNiceSteps) {
    // The step is a round number and the ends move outward to multiples of it: 0 to 0.07 has a
    // step of 0.02 and ends at 0.08. Reversed bounds give the same ticks as ordered ones, and two
    // equal bounds of 12 give a scale from 0 to 15.
    const std::vector<TickCase> cases = {
        {0, 0, {"0", "0.25", "0.5", "0.75", "1"}},
        {0, 0.07, {"0", "0.02", "0.04", "0.06", "0.08"}},
        {0, 9.99, {"0", "2.5", "5", "7.5", "10"}},
        {12, 13, {"12", "12.25", "12.5", "12.75", "13"}},
        {0, 1e6, {"0", "250000", "500000", "750000", "1000000"}},
        {13, 12, {"12", "12.25", "12.5", "12.75", "13"}},
        {12, 12, {"0", "5", "10", "15"}},
        {-3, 7, {"-5", "-2.5", "0", "2.5", "5", "7.5"}},
        {0.1, 0.3, {"0.1", "0.15", "0.2", "0.25", "0.3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.low) + " ... " + std::to_string(c.high));
        const auto ticks = yAxisTicks(c.low, c.high);
        // The loop below indexes the expected list by the ticks' positions, so the lengths must
        // agree first.
        ASSERT_EQ(ticks.size(), c.expected.size());
        for (std::size_t i = 0; i < ticks.size(); ++i) {
            // Compared as decimals, so a tick of 0.3 must be exactly 0.3, without the residue of
            // repeated additions in binary.
            EXPECT_EQ(ticks[i], Decimal::fromString(c.expected[i])) << ticks[i].toString();
        }
    }
}

TEST(YAxisTicks, NoTicksForValuesThatAreNotFinite) {
    EXPECT_TRUE(yAxisTicks(0, std::numeric_limits<double>::infinity()).empty());
    EXPECT_TRUE(yAxisTicks(std::numeric_limits<double>::quiet_NaN(), 1).empty());
    // Both bounds are finite here, but their difference overflows to infinity, so no step can be
    // derived from it.
    EXPECT_TRUE(yAxisTicks(-1e308, 1e308).empty());
}

}  // namespace
}  // namespace spendlark
