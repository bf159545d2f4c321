#include "core/model/Cancellation.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

namespace spendlark {
namespace {

// A stop requested right after the first call (which always looks) is noticed at the call
// that brings the records since the last look to `every`, whatever the batches are.
TEST(StopCheck, LooksOnceEveryBatchOfRecords) {
    struct Case {
        std::string name;
        std::size_t every;
        std::vector<std::size_t> batches;  // records of each call after the first
        std::size_t throwsAt;              // index into batches
    };
    const std::vector<Case> cases = {
        {"one record a call", 4, {1, 1, 1, 1, 1}, 3},
        {"a batch that fills what is left", 4, {1, 3, 1}, 1},
        {"a batch past the interval", 4, {9, 1}, 0},
        {"empty batches count nothing", 4, {0, 0, 0, 0, 0, 2, 0, 2, 1}, 7},
        {"looking every record", 1, {1, 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::stop_source source;
        const std::stop_token token = source.get_token();
        StopCheck check(token, c.every);
        check(1);
        source.request_stop();
        std::size_t thrownAt = c.batches.size();
        for (std::size_t i = 0; i < c.batches.size(); ++i) {
            try {
                check(c.batches[i]);
            } catch (const CancellationError&) {
                thrownAt = i;
                break;
            }
        }
        EXPECT_EQ(thrownAt, c.throwsAt);
    }
}

TEST(StopCheck, TheFirstCallLooks) {
    std::stop_source source;
    source.request_stop();
    const std::stop_token token = source.get_token();
    StopCheck check(token, 4096);
    EXPECT_THROW(check(), CancellationError);
}

}  // namespace
}  // namespace spendlark
