/*
 * Checks UTF-8 text helpers that compose, compare, hash, lowercase, trim and order strings,
 * including strings whose bytes are not valid UTF-8. The tests share no state; most walk a local
 * table, and SCOPED_TRACE names the row when a check fails. Expected values are compared as
 * std::string bytes, so two encodings of the same visible text differ unless the helper brings
 * them to one form.
 */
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
    // In the row with two marks, a, U+0323 and U+0302 fold into the single code point U+1EAD. The
    // ill-formed literal is split before b because a hex escape takes every hex digit that
    // follows, and b is one.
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

TEST(TextTest, IsAsciiLooksAtEveryByte) {
    EXPECT_TRUE(isAscii(""));
    // The explicit length keeps the zero byte and the 0x7F after it; built from the pointer alone,
    // the string would end after a.
    EXPECT_TRUE(isAscii(std::string("a\0\x7f", 3)));
    EXPECT_FALSE(isAscii("Caf\u00e9"));
    // Only the last of 101 bytes is outside ASCII, so a check that stops early or skips the tail
    // would fail here.
    EXPECT_FALSE(isAscii(std::string(100, 'a') + "\x80"));
}

// equivalent(), canonicalHash() and appendCanonical() must agree: texts that are equivalent
// hash and append alike, so they can key one hash table and build one key text.
TEST(TextTest, CanonicalFormsAgree) {
    struct Case {
        std::string name;
        std::string a;
        std::string b;
        bool equivalent;
    };
    const std::vector<Case> cases = {
        {"equal ascii", "USD", "USD", true},
        {"ascii differs by case", "usd", "USD", false},
        {"empty", "", "", true},
        {"composed and decomposed", "Caf\u00e9", "Cafe\u0301", true},
        {"marks in either order", "a\u0323\u0302", "a\u0302\u0323", true},
        {"kelvin sign and K", "\u212a", "K", true},
        {"compatibility is not canonical", "\ufb01", "fi", false},
        {"different accents", "Caf\u00e9", "Caf\u00e8", false},
        {"equal malformed", "a\xff", "a\xff", true},
        {"different malformed", "a\xff", "a\xfe", false},
        // A text that is not UTF-8 is taken byte for byte, never partly composed.
        {"malformed with decomposed part", "Cafe\u0301\xff", "Caf\u00e9\xff", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Asked in both directions, since equivalence must not depend on argument order.
        EXPECT_EQ(equivalent(c.a, c.b), c.equivalent);
        EXPECT_EQ(equivalent(c.b, c.a), c.equivalent);
        std::string appendedA = "key|";
        std::string appendedB = "key|";
        appendCanonical(appendedA, c.a);
        appendCanonical(appendedB, c.b);
        EXPECT_EQ(appendedA == appendedB, c.equivalent);
        // Hashes are compared for equivalent texts only, because different texts may collide.
        if (c.equivalent) {
            EXPECT_EQ(canonicalHash(c.a), canonicalHash(c.b));
        }
    }
    // Text already in the target stays in front, and the appended part arrives composed: e
    // followed by U+0301 becomes U+00E9.
    std::string out = "x|";
    appendCanonical(out, "Cafe\u0301");
    EXPECT_EQ(out, "x|Caf\u00e9");
}

TEST(TextTest, LowercasedUsesFullRootLocaleMappings) {
    struct Case {
        std::string name;
        std::string input;
        std::string expected;
    };
    // Results can differ in length from the input: U+0130 takes two bytes, its lowercase i plus
    // U+0307 takes three. Sigma depends on its place, giving U+03C2 at the end of a word. Unlike
    // nfc(), a malformed byte does not stop the valid parts around it from changing.
    const std::vector<Case> cases = {
        {"ascii", "Workers KV Storage 2", "workers kv storage 2"},
        {"empty", "", ""},
        {"latin accents", "\u00c9COLE", "\u00e9cole"},
        {"kelvin sign", "\u212a", "k"},
        {"no Turkish dotless i", "I", "i"},
        {"dotted capital I expands", "\u0130", "i\u0307"},
        {"final sigma", "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
        {"sharp s stays", "STRA\u00dfE", "stra\u00dfe"},
        {"malformed bytes kept",
         "A\xff"
         "B\u00c9",
         "a\xff"
         "b\u00e9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lowercased(c.input), c.expected);
    }
}

TEST(TextTest, TrimmedDropsWhiteSpaceAndNewlinesAtTheEnds) {
    struct Case {
        std::string name;
        std::string input;
        std::string expected;
    };
    // The bytes E2 80 begin the encoding of U+2028 but lack its last byte, so they count as
    // malformed and stay. In the last row the complete U+2028 is removed although a malformed byte
    // stands before it.
    const std::vector<Case> cases = {
        {"nothing to trim", "R2 Data Storage", "R2 Data Storage"},
        {"inner spaces kept", "  R2  Data \t", "R2  Data"},
        {"empty", "", ""},
        {"only white space", " \t\r\n\v\f", ""},
        {"no-break and ideographic spaces", "\u00a0\u3000name\u2003\u202f", "name"},
        {"next line and separators", "\u0085name\u2028\u2029", "name"},
        {"zero-width space is not white space", "\u200bname\u200b", "\u200bname\u200b"},
        {"malformed bytes are not white space", " \xff name \xe2\x80 ", "\xff name \xe2\x80"},
        {"white space after a malformed byte", "x\xff\u2028", "x\xff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trimmed(c.input), c.expected);
    }
}

TEST(TextTest, CompareScalarOrdersByCodePoint) {
    struct Case {
        std::string a;
        std::string b;
        int sign;
    };
    // UTF-16 order would put U+1F600 before U+FFFF, because its first surrogate is D83D; code
    // point order does not.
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
        // Reduces the result to -1, 0 or 1, as only its sign is checked; swapping the arguments
        // must flip that sign.
        EXPECT_EQ((forward > 0) - (forward < 0), c.sign);
        EXPECT_EQ((backward > 0) - (backward < 0), -c.sign);
    }
}

}  // namespace
}  // namespace spendlark
