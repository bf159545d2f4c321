/*
 * Pins the JSON form of RetryState in both directions. Values are written with toJSON and compared
 * as exact text, then read back with fromJSON and compared as values; a table of hand-written
 * records then expects either a complete value or nullopt. One bad field makes the whole record
 * unreadable, so a caller has no half-filled state to handle.
 */
#include <gtest/gtest.h>

#include <string>

#include "Spendlark/model/RetryState.h"

namespace spendlark {
namespace {

TEST(RetryState, WritesNextAsSecondsSince2001AndLeavesItOutWhenAbsent) {
    // A half is exact in binary, so 800000000.5 can be compared as text and must survive the round
    // trip unchanged.
    const RetryState backingOff{3, Instant{800000000.5}, false};
    EXPECT_EQ(backingOff.toJSON(), R"({"failures":3,"next":800000000.5,"paused":false})");
    const RetryState paused{8, std::nullopt, true};
    EXPECT_EQ(paused.toJSON(), R"({"failures":8,"paused":true})");
    EXPECT_EQ(RetryState::fromJSON(backingOff.toJSON()), backingOff);
    EXPECT_EQ(RetryState::fromJSON(paused.toJSON()), paused);
}

TEST(RetryState, ReadsOnlyWholeRecordsWithACountFromOneToEight) {
    struct Case {
        const char* json;
        std::optional<RetryState> expected;
    };
    // Both ends of the range are tried from each side: 1 and 8 are read, 0 and 9 are not. A number
    // counts by value, so 2.0 is read as 2 while 1.5 is refused, and the huge counts must be
    // refused rather than narrowed into range. A null "next" equals a missing one.
    const Case cases[] = {
        {R"({"failures":1,"paused":false,"next":10})", RetryState{1, Instant{10}, false}},
        {R"({"paused":true,"failures":8})", RetryState{8, std::nullopt, true}},
        {R"({"failures":2,"next":null,"paused":false})", RetryState{2, std::nullopt, false}},
        {R"({"failures":2.0,"paused":false,"other":[1,2]})", RetryState{2, std::nullopt, false}},
        {R"({"failures":2,"next":10})", std::nullopt},    // no "paused"
        {R"({"next":10,"paused":false})", std::nullopt},  // no "failures"
        {R"({"failures":0,"paused":false})", std::nullopt},
        {R"({"failures":9,"paused":false})", std::nullopt},
        {R"({"failures":-1,"paused":true})", std::nullopt},
        {R"({"failures":9223372036854775807,"paused":false})", std::nullopt},
        {R"({"failures":1e30,"paused":false})", std::nullopt},
        {R"({"failures":1.5,"paused":false})", std::nullopt},
        {R"({"failures":"1","paused":false})", std::nullopt},
        {R"({"failures":1,"paused":"false"})", std::nullopt},
        {R"({"failures":1,"paused":false,"next":"soon"})", std::nullopt},
        {R"({"failures":1,"paused":false,"next":1e300})", std::nullopt},
        {R"([1,false])", std::nullopt},
        {R"({"failures":1,"paused":false)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RetryState::fromJSON(c.json), c.expected) << c.json;
    }
}

}  // namespace
}  // namespace spendlark
