#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Spendlark/base/Localization.h"
#include "Spendlark/components/DateFormatting.h"

namespace spendlark {
namespace {

// Sets the process time zone for one test and restores the previous one.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            previous_ = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> previous_;
};

class ScopedLanguage {
public:
    explicit ScopedLanguage(const char* language) { previewLanguageOverride = language; }
    ~ScopedLanguage() { previewLanguageOverride.reset(); }
};

Instant utc(double unixSeconds) {
    return Instant::fromUnix(unixSeconds);
}

constexpr double march1st2024 = 1709251200;  // 2024-03-01 00:00:00 UTC
constexpr double april1st2024 = 1711929600;  // 2024-04-01 00:00:00 UTC
constexpr double day = 86400;

struct CycleCase {
    const char* language;
    const char* zone;
    double start;
    double end;
    const char* expected;
};

class FormatCycleTest : public ::testing::TestWithParam<CycleCase> {};

// The end shown is the last second of the cycle, in UTC whatever the user's zone: a zone
// west of UTC must not pull the start back to the last day of February, one east of it must
// not push the end to 1 April.
TEST_P(FormatCycleTest, ShowsFirstAndLastDayInUtc) {
    const CycleCase& c = GetParam();
    ScopedLanguage language(c.language);
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(formatCycle({utc(c.start), utc(c.end)}), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    LanguagesAndZones, FormatCycleTest,
    ::testing::Values(
        CycleCase{"en", "UTC", march1st2024, april1st2024, "Mar 1, 2024 – Mar 31, 2024"},
        CycleCase{"en", "America/Los_Angeles", march1st2024, april1st2024,
                  "Mar 1, 2024 – Mar 31, 2024"},
        CycleCase{"en", "Asia/Tokyo", march1st2024, april1st2024, "Mar 1, 2024 – Mar 31, 2024"},
        CycleCase{"zh", "America/Los_Angeles", march1st2024, april1st2024,
                  "2024年3月1日 – 2024年3月31日"},
        CycleCase{"zh", "Pacific/Kiritimati", march1st2024, april1st2024,
                  "2024年3月1日 – 2024年3月31日"},
        // A one-day cycle reads as that day twice; a cycle ending mid-day keeps that day.
        CycleCase{"en", "Asia/Tokyo", march1st2024, march1st2024 + day,
                  "Mar 1, 2024 – Mar 1, 2024"},
        CycleCase{"en", "UTC", march1st2024, march1st2024 + day + 3600,
                  "Mar 1, 2024 – Mar 2, 2024"},
        // Leap year: February ends on the 29th.
        CycleCase{"en", "Europe/Berlin", march1st2024 - 29 * day, march1st2024,
                  "Feb 1, 2024 – Feb 29, 2024"}));

struct TimestampCase {
    const char* language;
    const char* zone;
    double at;
    const char* expected;
};

class FormatTimestampTest : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(FormatTimestampTest, UsesTheUsersTimeZoneAndTheFormattingLocale) {
    const TimestampCase& c = GetParam();
    ScopedLanguage language(c.language);
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(formatTimestamp(utc(c.at)), c.expected);
}

// 2024-04-01 00:00 UTC is still 31 March in Los Angeles and already 09:00 in Tokyo.
INSTANTIATE_TEST_SUITE_P(
    LanguagesAndZones, FormatTimestampTest,
    ::testing::Values(
        TimestampCase{"en", "UTC", april1st2024, "Apr 1, 2024, 12:00\u202FAM"},
        TimestampCase{"en", "America/Los_Angeles", april1st2024, "Mar 31, 2024, 5:00\u202FPM"},
        TimestampCase{"en", "Asia/Tokyo", april1st2024 + 15 * 60, "Apr 1, 2024, 9:15\u202FAM"},
        TimestampCase{"zh", "UTC", april1st2024 + 13.5 * 3600, "2024年4月1日 13:30"},
        TimestampCase{"zh", "America/Los_Angeles", april1st2024, "2024年3月31日 17:00"}));

TEST(FormatTimestamp, FollowsAChangeOfTheUsersTimeZone) {
    ScopedLanguage language("en");
    std::string inUtc;
    {
        ScopedTimeZone zone("UTC");
        inUtc = formatTimestamp(utc(april1st2024));
    }
    ScopedTimeZone zone("Asia/Tokyo");
    EXPECT_NE(formatTimestamp(utc(april1st2024)), inUtc);
}

}  // namespace
}  // namespace spendlark
