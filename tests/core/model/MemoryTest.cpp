/*
 * Checks where and when values handed to the freeing functions get destroyed. Each Witness logs
 * the id of the thread that runs its destructor into a vector shared through a shared_ptr, so the
 * log outlives the values. The tests hand values over, call waitUntilFreedElsewhere(), and only
 * then read the log, because they read it without the lock that the writers take.
 */
#include "core/model/Memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace spendlark {
namespace {

// Notes the thread that frees it, unless moved from.
class Witness {
public:
    explicit Witness(std::shared_ptr<std::vector<std::thread::id>> freedOn)
        : freedOn_(std::move(freedOn)) {}
    // Moving empties the source's pointer, so one value logs once even when a growing vector
    // relocates it.
    Witness(Witness&&) noexcept = default;
    ~Witness() {
        if (freedOn_) {
            // One mutex serves all witnesses, since destructors on different threads append to the
            // same vector.
            static std::mutex mutex;
            const std::lock_guard lock(mutex);
            freedOn_->push_back(std::this_thread::get_id());
        }
    }

private:
    std::shared_ptr<std::vector<std::thread::id>> freedOn_;
};

// Only a scope left by an exception while a stop is requested hands its values over; they
// are freed elsewhere by the time waitUntilFreedElsewhere() returns.
TEST(FreedElsewhereOnStop, HandsOverOnlyWhatAStopLeavesBehind) {
    struct Case {
        const char* name;
        bool stop;
        bool exception;
        bool elsewhere;
    };
    const Case cases[] = {
        {"left normally", false, false, false},
        {"left normally after a stop", true, false, false},
        {"left by a failure", false, true, false},
        {"left by a failure after a stop", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto freedOn = std::make_shared<std::vector<std::thread::id>>();
        std::stop_source source;
        if (c.stop) {
            source.request_stop();
        }
        try {
            std::vector<Witness> lines;
            lines.emplace_back(freedOn);
            lines.emplace_back(freedOn);
            std::optional<Witness> one(std::in_place, freedOn);
            // Declared last, the guard is destroyed first, while lines and one still hold their
            // values.
            const FreedElsewhereOnStop guard(source.get_token(), lines, one);
            if (c.exception) {
                throw std::runtime_error("stopped");
            }
        } catch (const std::runtime_error&) {
        }
        waitUntilFreedElsewhere();
        // Two witnesses in lines and one in the optional make three.
        ASSERT_EQ(freedOn->size(), 3U);
        for (const std::thread::id id : *freedOn) {
            EXPECT_EQ(id != std::this_thread::get_id(), c.elsewhere);
        }
    }
}

// Waiting covers everything handed over before it, from any thread.
TEST(FreeElsewhere, WaitingCoversWhatWasHandedOverBefore) {
    waitUntilFreedElsewhere();
    auto freedOn = std::make_shared<std::vector<std::thread::id>>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                std::vector<Witness> values;
                values.emplace_back(freedOn);
                std::string text(1000, 'x');
                freeElsewhere(values, text);
                // The values must have left the vector already, or its destructor would free them
                // on this thread.
                EXPECT_TRUE(values.empty());
                freeElsewhere();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    waitUntilFreedElsewhere();
    // Four threads with 100 rounds of one witness each give 400.
    EXPECT_EQ(freedOn->size(), 400U);
}

}  // namespace
}  // namespace spendlark
