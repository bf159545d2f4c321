/*
 * Checks the conversion between instants, which are seconds from the start of 2001, and calendar
 * dates and times. The instant tests cover the number itself: the offset to Unix time, truncation
 * and the valid range. The calendar tests build on that with dates, times of day and month
 * arithmetic, including values far outside the supported years.
 */
#include "core/model/Calendar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/model/Instant.h"

namespace spendlark {
namespace {

using calendar::Date;

TEST(InstantTest, UnixConversionRoundTrips) {
    // The two counts lie 978307200 seconds apart, so 815184000 becomes 1793491200 in Unix time.
    EXPECT_EQ(Instant::fromUnix(978307200).seconds, 0);
    EXPECT_EQ(Instant::fromUnix(0).seconds, -978307200);
    EXPECT_EQ(Instant{815184000}.unixSeconds(), 1793491200);
    EXPECT_EQ(Instant::fromUnix(Instant{815184000.5}.unixSeconds()).seconds, 815184000.5);
}

TEST(InstantTest, WholeSecondsAreSafeForAnyValue) {
    struct Case {
        double in;
        std::int64_t out;
    };
    // Fractions are cut towards zero. NaN gives 0, and values beyond the integer range stop at its
    // ends. The last row is 2 to the power of 63, one more than the largest integer, where a plain
    // cast would be undefined.
    const std::vector<Case> cases = {
        {1.9, 1},
        {-1.9, -1},
        {-0.5, 0},
        {NAN, 0},
        {INFINITY, std::numeric_limits<std::int64_t>::max()},
        {-1e300, std::numeric_limits<std::int64_t>::min()},
        {9223372036854775808.0, std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(truncatedSeconds(c.in), c.out);
    }
    EXPECT_TRUE((Instant{0}).isValid());
    EXPECT_FALSE((Instant{NAN}).isValid());
    EXPECT_FALSE((Instant{1e300}).isValid());
    // The range includes its start and excludes its end: latest is the first second of the year
    // 10000.
    EXPECT_TRUE((Instant{Instant::earliest}).isValid());
    EXPECT_FALSE((Instant{Instant::latest}).isValid());
}

TEST(CalendarTest, DatesOfInstants) {
    EXPECT_EQ(calendar::dateOf(Instant{815184000}), (Date{2026, 11, 1}));
    // Half a second before midnight still belongs to the day before, so the date must not come
    // from a rounded second.
    EXPECT_EQ(calendar::dateOf(Instant{815183999.5}), (Date{2026, 10, 31}));
    // Ten days after 1 November add 864000 seconds and 9:30 adds 34200, which makes 816082200.
    EXPECT_EQ(calendar::instantOf(Date{2026, 11, 11}, 9, 30).seconds, 816082200);
    EXPECT_EQ(calendar::instantOf(Date{2001, 1, 1}).seconds, 0);
    EXPECT_EQ(calendar::instantOf(Date{1970, 1, 1}).seconds, Instant::unixEpoch);
    EXPECT_EQ(calendar::instantOf(Date{1, 1, 1}).seconds, Instant::earliest);
    EXPECT_EQ(calendar::instantOf(Date{10000, 1, 1}).seconds, Instant::latest);
    const auto t = calendar::dateTimeOf(Instant{816082200.25});
    EXPECT_EQ(t.hour, 9);
    EXPECT_EQ(t.minute, 30);
    EXPECT_EQ(t.second, 0);
    EXPECT_DOUBLE_EQ(t.fraction, 0.25);
    // Any value gives some date inside the supported years instead of undefined behaviour.
    for (double s : std::vector<double>{NAN, INFINITY, -INFINITY, 1e300, -1e300}) {
        const Date d = calendar::dateOf(Instant{s});
        EXPECT_GE(d.year, 1);
        EXPECT_LE(d.year, 9999);
    }
    EXPECT_EQ(calendar::isoDate(Date{2025, 2, 3}), "2025-02-03");
}

TEST(CalendarTest, MonthArithmeticClampsTheDay) {
    struct Case {
        Date from;
        int months;
        Date to;
    };
    // The month moves first, then the day is cut to the length of the new month. Fourteen months
    // back from May 2025 crosses two year ends and lands in March 2024.
    const std::vector<Case> cases = {
        {{2025, 1, 31}, 1, {2025, 2, 28}},   {{2024, 1, 31}, 1, {2024, 2, 29}},
        {{2024, 3, 31}, -1, {2024, 2, 29}},  {{2025, 12, 15}, 1, {2026, 1, 15}},
        {{2025, 1, 15}, -1, {2024, 12, 15}}, {{2025, 5, 30}, -14, {2024, 3, 30}},
        {{2000, 2, 29}, 12, {2001, 2, 28}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(calendar::isoDate(c.from) + " " + std::to_string(c.months));
        EXPECT_EQ(calendar::addingMonths(c.from, c.months), c.to);
    }
    EXPECT_EQ(calendar::daysInMonth(1900, 2), 28);
    EXPECT_EQ(calendar::daysInMonth(2000, 2), 29);
    EXPECT_EQ(calendar::addingDays(Date{2024, 2, 28}, 2), (Date{2024, 3, 1}));
    // Months outside 1 to 12 carry into the neighbouring year: month 13 is the next January, month
    // 0 the previous December.
    EXPECT_EQ(calendar::daysFromCivil(2025, 13, 1), calendar::daysFromCivil(2026, 1, 1));
    EXPECT_EQ(calendar::daysFromCivil(2025, 0, 1), calendar::daysFromCivil(2024, 12, 1));
}

}  // namespace
}  // namespace spendlark
