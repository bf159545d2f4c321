/*
 * Runs tables of inputs through timestamp parsing, clamping of an anchor day to a month, and
 * derivation of the billing cycle that holds a given moment. The three tests build on each other:
 * a cycle needs readable anchor and start texts, takes the day of month from the anchor, and gets
 * its two bounds by clamping that day to neighbouring months. Expected instants come from one UTC
 * helper, and an empty optional stands for a refused input. A trace names the table row when a
 * check fails.
 */
#include "core/fetch/Cycles.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/model/Calendar.h"

namespace spendlark {
namespace {

// Missing time arguments mean midnight, which is the form cycle bounds take, so `utc(2025, 3, 15)`
// can serve directly as an expected bound.
Instant utc(int year, int month, int day, int hour = 0, int minute = 0, double second = 0) {
    return calendar::instantOf(calendar::Date{year, month, day}, hour, minute, second);
}

// An absent `expected` means the text must be refused. An absent `text` is an input of its own,
// separate from the empty string.
struct ParseCase {
    std::optional<std::string> text;
    std::optional<Instant> expected;
};

TEST(ParseISO8601Test, InternetDateTimes) {
    // An offset is subtracted to reach UTC: 05:06:07+08:00 is 21:06:07 on the day before, and
    // 05:06:07.5-05:30 is 10:36:07.5 on the same day. The range of years applies after that step,
    // so 0001-01-01T00:00:00+00:01 is refused because it lands one minute before year 1.
    const std::vector<ParseCase> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"2025-03-04", std::nullopt},
        {"2025-03-04T05:06:07", std::nullopt},  // no zone designator
        {"2025-03-04T05:06:07.890Z", utc(2025, 3, 4, 5, 6, 7.890)},
        {"2025-03-04T05:06:07Z", utc(2025, 3, 4, 5, 6, 7)},
        {"2025-03-04T05:06:07+08:00", utc(2025, 3, 3, 21, 6, 7)},
        {"2025-03-04T05:06:07.5-05:30", utc(2025, 3, 4, 10, 36, 7.5)},
        {"2025-03-04T05:06:07.123456789Z", utc(2025, 3, 4, 5, 6, 7.123456789)},
        {"2024-02-29T00:00:00Z", utc(2024, 2, 29)},
        {"2025-01-01T00:30:00+01:00", utc(2024, 12, 31, 23, 30)},
        {"2025-02-29T00:00:00Z", std::nullopt},  // not a leap year
        {"2025-13-01T00:00:00Z", std::nullopt},
        {"2025-00-01T00:00:00Z", std::nullopt},
        {"2025-04-31T00:00:00Z", std::nullopt},
        {"2025-03-04T24:00:00Z", std::nullopt},
        {"2025-03-04T23:60:00Z", std::nullopt},
        {"2025-03-04T23:59:60Z", std::nullopt},
        {"2025-03-04T05:06:07.Z", std::nullopt},     // full stop without digits
        {"2025-03-04T05:06:07+0800", std::nullopt},  // offset without a colon
        {"2025-03-04T05:06:07+24:00", std::nullopt},
        {"2025-03-04 05:06:07Z", std::nullopt},
        {"2025-3-4T05:06:07Z", std::nullopt},
        {" 2025-03-04T05:06:07Z", std::nullopt},
        {"2025-03-04T05:06:07Z ", std::nullopt},
        {"2025-03-04T05:06:07ZZ", std::nullopt},
        {"0000-01-01T00:00:00Z", std::nullopt},
        {"0001-01-01T00:00:00+00:01", std::nullopt},  // before the year 1
        {"9999-12-31T23:59:59Z", utc(9999, 12, 31, 23, 59, 59)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<none>"));
        const auto parsed = parseISO8601(c.text);
        // Must be an ASSERT: it leaves the test on a mismatch, so `parsed->seconds` below is not
        // read from an empty optional.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (c.expected) {
            // Fractions such as .123456789 are rounded when added to a large count of seconds in a
            // double, so the comparison allows a microsecond.
            EXPECT_NEAR(parsed->seconds, c.expected->seconds, 1e-6);
        }
    }
}

TEST(AnchoredDateTest, ClampsToTheMonth) {
    struct Case {
        Instant date;
        int day;
        std::optional<Instant> expected;
    };
    // The time of day is dropped and the day is cut to the length of the month: day 31 asked of 10
    // February 2025 at 12:00 gives 28 February at midnight, while day 30 in February 2024 gives
    // the 29th. Days outside 1 to 31 and a date that is not a number give no result.
    const std::vector<Case> cases = {
        {utc(2025, 3, 20, 10), 15, utc(2025, 3, 15)},
        {utc(2025, 2, 10, 12), 31, utc(2025, 2, 28)},
        {utc(2024, 2, 10), 30, utc(2024, 2, 29)},
        {utc(2025, 4, 1), 31, utc(2025, 4, 30)},
        {utc(2025, 1, 31, 23, 59, 59), 1, utc(2025, 1, 1)},
        {utc(2025, 1, 5), 0, std::nullopt},
        {utc(2025, 1, 5), 32, std::nullopt},
        {Instant{std::numeric_limits<double>::quiet_NaN()}, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        // The trace is built for the NaN row as well, so both calendar calls have to return for
        // such an instant.
        SCOPED_TRACE(calendar::isoDate(calendar::dateOf(c.date)) + " day " + std::to_string(c.day));
        EXPECT_EQ(anchoredDate(c.date, c.day), c.expected);
    }
}

struct CycleCase {
    std::string name;
    std::string anchorTimestamp;
    std::string startTimestamp;
    // No end leaves the anchor open-ended, and an unreadable end counts the same. An unreadable
    // start or anchor, by contrast, gives no cycle.
    std::optional<std::string> endTimestamp;
    Instant now;
    std::optional<Cycle> expected;
};

TEST(CycleContainingTest, DerivesTheCycleOfNow) {
    // The hour of 08:00 shows that just the day of the anchor matters: the expected cycles still
    // begin at midnight on the 15th.
    const std::string day15 = "2020-06-15T08:00:00Z";
    const std::string day31 = "2020-01-31T00:00:00Z";
    const std::string since = "2020-01-01T00:00:00Z";
    // With a 31st anchor and now at 10 February 2025, the day clamps to the 28th, which is still
    // ahead, so the cycle runs from 31 January to 28 February. Once now reaches the 28th, the next
    // bound is 31 March and not the 28th, because each month is clamped from the anchor's own day.
    // An offset moves the anchor to its UTC day first: 15 January 23:30-05:00 is the 16th at
    // 04:30.
    const std::vector<CycleCase> cases = {
        {"after the anchor day", day15, since, std::nullopt, utc(2025, 3, 20, 10),
         Cycle{utc(2025, 3, 15), utc(2025, 4, 15)}},
        {"before the anchor day", day15, since, std::nullopt, utc(2025, 3, 10),
         Cycle{utc(2025, 2, 15), utc(2025, 3, 15)}},
        {"exactly on the anchor day", day15, since, std::nullopt, utc(2025, 3, 15),
         Cycle{utc(2025, 3, 15), utc(2025, 4, 15)}},
        {"one second before the anchor day", day15, since, std::nullopt,
         utc(2025, 3, 14, 23, 59, 59), Cycle{utc(2025, 2, 15), utc(2025, 3, 15)}},
        {"31st before the clamped day", day31, since, std::nullopt, utc(2025, 2, 10, 12),
         Cycle{utc(2025, 1, 31), utc(2025, 2, 28)}},
        {"31st on the clamped day", day31, since, std::nullopt, utc(2025, 2, 28),
         Cycle{utc(2025, 2, 28), utc(2025, 3, 31)}},
        {"31st in a leap February", day31, since, std::nullopt, utc(2024, 2, 15),
         Cycle{utc(2024, 1, 31), utc(2024, 2, 29)}},
        {"31st into a 30-day month", day31, since, std::nullopt, utc(2025, 4, 10),
         Cycle{utc(2025, 3, 31), utc(2025, 4, 30)}},
        {"30th in a leap February", "2020-01-30T00:00:00Z", since, std::nullopt,
         utc(2024, 2, 29, 1), Cycle{utc(2024, 2, 29), utc(2024, 3, 30)}},
        {"29th in a common February", "2020-01-29T00:00:00Z", since, std::nullopt,
         utc(2025, 2, 28, 1), Cycle{utc(2025, 2, 28), utc(2025, 3, 29)}},
        {"29th in a leap February", "2020-01-29T00:00:00Z", since, std::nullopt,
         utc(2024, 2, 28, 1), Cycle{utc(2024, 1, 29), utc(2024, 2, 29)}},
        {"crosses the year", "2020-01-10T00:00:00Z", since, std::nullopt, utc(2025, 1, 5),
         Cycle{utc(2024, 12, 10), utc(2025, 1, 10)}},
        {"crosses the year forward", "2020-01-20T00:00:00Z", since, std::nullopt, utc(2024, 12, 25),
         Cycle{utc(2024, 12, 20), utc(2025, 1, 20)}},
        {"the 1st is the calendar month", "2020-01-01T12:00:00Z", since, std::nullopt,
         utc(2025, 2, 28, 23, 59, 59), Cycle{utc(2025, 2, 1), utc(2025, 3, 1)}},
        {"anchor with an offset falls on the next UTC day", "2024-01-15T23:30:00-05:00", since,
         std::nullopt, utc(2025, 3, 20), Cycle{utc(2025, 3, 16), utc(2025, 4, 16)}},
        {"cycle starts before the anchor's own start", "2025-01-05T00:00:00Z",
         "2025-03-20T00:00:00Z", std::nullopt, utc(2025, 3, 25),
         Cycle{utc(2025, 3, 5), utc(2025, 4, 5)}},
        {"start one second after now", day15, "2025-03-20T10:00:01Z", std::nullopt,
         utc(2025, 3, 20, 10), std::nullopt},
        {"start equal to now", day15, "2025-03-20T10:00:00Z", std::nullopt, utc(2025, 3, 20, 10),
         Cycle{utc(2025, 3, 15), utc(2025, 4, 15)}},
        {"end equal to now", day15, since, "2025-03-20T10:00:00Z", utc(2025, 3, 20, 10),
         std::nullopt},
        {"end one second after now", day15, since, "2025-03-20T10:00:01Z", utc(2025, 3, 20, 10),
         Cycle{utc(2025, 3, 15), utc(2025, 4, 15)}},
        {"unreadable end means no end", day15, since, "soon", utc(2025, 3, 20, 10),
         Cycle{utc(2025, 3, 15), utc(2025, 4, 15)}},
        {"unreadable start", day15, "2020-01-01", std::nullopt, utc(2025, 3, 20), std::nullopt},
        {"unreadable anchor", "2020-06-15", since, std::nullopt, utc(2025, 3, 20), std::nullopt},
        {"no month after the calendar's last", day15, since, std::nullopt, utc(9999, 12, 20),
         std::nullopt},
        {"no month before the calendar's first", day15, "0001-01-01T00:00:00Z", std::nullopt,
         utc(1, 1, 10), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Anchor anchor{"a", c.anchorTimestamp, c.startTimestamp, c.endTimestamp};
        const auto cycle = cycleContaining(anchor, c.now);
        EXPECT_EQ(cycle, c.expected);
        // Whatever the row, a cycle includes its start and excludes its end, so adjacent cycles
        // share a bound without both holding that instant. Both bounds must also be UTC midnights.
        if (cycle) {
            EXPECT_LE(cycle->start, c.now);
            EXPECT_LT(c.now, cycle->end);
            EXPECT_EQ(calendar::startOfDay(cycle->start), cycle->start);
            EXPECT_EQ(calendar::startOfDay(cycle->end), cycle->end);
        }
    }
}

}  // namespace
}  // namespace spendlark
