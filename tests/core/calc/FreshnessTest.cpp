/*
 * Pins the age at which fetched data turns stale: exactly six hours, 21600 seconds, already
 * counts, while a younger or future fetch does not.
 */
#include "core/calc/Freshness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace spendlark {
namespace {

TEST(Freshness, StaleFromSixHoursOn) {
    struct Case {
        std::string name;
        double ageSeconds;
        bool stale;
    };
    const std::vector<Case> cases = {
        {"just fetched", 0, false},
        {"one second short of six hours", 21599, false},
        {"a fraction short of six hours", 21599.999, false},
        {"exactly six hours", 21600, true},
        {"a day old", 86400, true},
        {"fetched in the future", -3600, false},
    };
    const Instant now{757382400};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An age of -3600 puts the fetch one hour after now.
        EXPECT_EQ(Freshness::isStale(now - c.ageSeconds, now), c.stale);
    }
}

}  // namespace
}  // namespace spendlark
