/*
 * Checks that wiping a string or byte range overwrites the memory itself and does not merely
 * shorten the text. The string tests note the buffer address and capacity first, wipe, then read
 * the whole buffer through the saved pointer, which works only while the string keeps that buffer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/model/Wipe.h"

namespace spendlark {
namespace {

// Reads the buffer a text used, which the text still owns after it was emptied.
bool allZero(const char* data, std::size_t size) {
    return std::all_of(data, data + size, [](char c) { return c == '\0'; });
}

TEST(Wipe, ZeroesTheWholeBufferOfShortAndLongTexts) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"short (inside the string itself)", "tok"},
        {"long (on the heap)", "Bearer " + std::string(200, 'x')},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        const char* buffer = text.data();
        const std::size_t capacity = text.capacity();
        wipe(text);
        EXPECT_TRUE(text.empty()) << c.name;
        // An unchanged address shows that the zeros read next are in the buffer that held the
        // text, not in a new one.
        EXPECT_EQ(text.data(), buffer) << c.name;
        EXPECT_TRUE(allZero(buffer, capacity)) << c.name;
    }
}

TEST(Wipe, ReachesWhatAShorterValueLeftPastItsEnd) {
    // After the assignment below, "short" and its terminator cover 6 bytes, leaving old characters
    // from index 6 to 99.
    std::string text(100, 's');
    const char* buffer = text.data();
    const std::size_t capacity = text.capacity();
    text = "short";  // keeps the buffer; the rest of the old value stays behind the new one
    ASSERT_EQ(text.data(), buffer);
    wipe(text);
    EXPECT_TRUE(allZero(buffer, capacity));
}

TEST(Wipe, OnExitWipesWhenTheScopeEndsByAnException) {
    std::string token(64, 't');
    const char* buffer = token.data();
    const std::size_t capacity = token.capacity();
    try {
        // The guard lives inside the try block, so unwinding destroys it before the handler runs,
        // while token outlives both and can be inspected.
        const WipeOnExit guard(token);
        throw std::runtime_error("request failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(token.empty());
    EXPECT_TRUE(allZero(buffer, capacity));
}

TEST(Wipe, BytesLeavesAnEmptyRangeAlone) {
    char bytes[4] = {'a', 'b', 'c', 'd'};
    wipeBytes(bytes, 2);
    EXPECT_EQ(std::string(bytes, 4), std::string("\0\0cd", 4));
    wipeBytes(nullptr, 0);
}

}  // namespace
}  // namespace spendlark
