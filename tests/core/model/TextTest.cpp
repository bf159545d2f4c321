#include "core/model/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace spendlark {
namespace {

TEST(TextTest, NfcComposesCanonicalEquivalents) {
    struct Case {
        std::string name;
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"ascii unchanged", "Workers R2", "Workers R2"},
        {"empty", "", ""},
        {"decomposed e acute", "Cafe\u0301", "Caf\u00e9"},
        {"already composed", "Caf\u00e9", "Caf\u00e9"},
        {"combining marks reordered", "a\u0323\u0302", "\u1ead"},
        {"singleton kelvin sign", "\u212a", "K"},
        {"ill-formed bytes kept",
         "a\xff"
         "b",
         "a\xff"
         "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nfc(c.input), c.expected);
    }
}

TEST(TextTest, CompareScalarOrdersByCodePoint) {
    struct Case {
        std::string a;
        std::string b;
        int sign;
    };
    const std::vector<Case> cases = {
        {"a", "a", 0},
        {"", "a", -1},
        {"ab", "a", 1},
        {"Z", "a", -1},                // capitals first, unlike a locale
        {"z", "\u00e9", -1},           // U+007A before U+00E9
        {"\u00e9", "\u0101", -1},      // two-byte sequences
        {"\uffff", "\U0001F600", -1},  // the BMP before supplementary planes
        {"\u00e9x", "\u00e9", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        const int forward = compareScalar(c.a, c.b);
        const int backward = compareScalar(c.b, c.a);
        EXPECT_EQ((forward > 0) - (forward < 0), c.sign);
        EXPECT_EQ((backward > 0) - (backward < 0), -c.sign);
    }
}

}  // namespace
}  // namespace spendlark
