/*
 * Checks Base64 encoding and decoding with both alphabets. Encoding is compared with fixed texts,
 * and decoding is then checked by a round trip through that same encoder. A separate table holds
 * texts the decoder must refuse, so that each byte string has exactly one accepted text per
 * alphabet.
 */
#include "core/model/Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace spendlark {
namespace {

// Bytes whose 64 six-bit groups count from 0 to 63: their encoding is the alphabet itself.
const std::string kEveryDigit(
    "\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71\xd7"
    "\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3"
    "\xdf\xbf",
    48);

TEST(Base64Test, EncodesWithEitherAlphabet) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string standard;
        std::string fileSafe;
    };
    // The bytes fb ff show how the last digits arise: their 16 bits split into 62, 63 and four
    // ones filled up with two zeros, which is 60. That gives +/8 in the standard alphabet, -_8 in
    // the other, and one pad.
    const std::vector<Case> cases = {
        {"empty", "", "", ""},
        {"one byte left: two pads", "f", "Zg==", "Zg=="},
        {"two bytes left: one pad", "fo", "Zm8=", "Zm8="},
        {"whole groups: no pad", "foo", "Zm9v", "Zm9v"},
        {"four", "foob", "Zm9vYg==", "Zm9vYg=="},
        {"five", "fooba", "Zm9vYmE=", "Zm9vYmE="},
        {"six", "foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"digits 62 and 63 in a padded group", "\xfb\xff", "+/8=", "-_8="},
        {"high bytes", "\xff\xfe\xfd", "//79", "__79"},
        {"NUL bytes", std::string(4, '\0'), "AAAAAA==", "AAAAAA=="},
        {"every digit", kEveryDigit,
         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base64(c.bytes), c.standard);
        EXPECT_EQ(base64(c.bytes, Base64Alphabet::fileSafe), c.fileSafe);
    }
}

// Each call encodes its bytes as a group of their own, so the pad of the first stays in the middle
// of the result. The two calls may even use different alphabets.
TEST(Base64Test, AppendKeepsWhatIsAlreadyThere) {
    std::string out = "id:";
    appendBase64(out, "fo");
    appendBase64(out, "\xfb\xff", Base64Alphabet::fileSafe);
    EXPECT_EQ(out, "id:Zm8=-_8=");
}

TEST(Base64Test, DecodesExactlyWhatItEncodes) {
    struct Case {
        std::string name;
        std::string bytes;
        Base64Alphabet alphabet = Base64Alphabet::standard;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"two pads", "f"},
        {"one pad", "fo"},
        {"no pad", "foo"},
        {"NUL and high bytes", std::string("\0\xff\xfe\0", 4)},
        {"every digit", kEveryDigit},
        {"every digit, file-safe", kEveryDigit, Base64Alphabet::fileSafe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The decoder returns an optional. An empty result therefore has to be a present, empty
        // string; nullopt would fail the first case.
        EXPECT_EQ(decodeBase64(base64(c.bytes, c.alphabet), c.alphabet), c.bytes);
    }
}

TEST(Base64Test, RejectsAnythingButThePaddedEncoding) {
    struct Case {
        std::string name;
        std::string text;
        Base64Alphabet alphabet = Base64Alphabet::standard;
    };
    // Unused bits must be zero. In Zh== the h is 33, binary 100001, and its low four bits belong
    // to no byte; only Zg== stands for f. In Zm9= the 9 is 61, whose low two bits are left over,
    // so only Zm8= is accepted.
    const std::vector<Case> cases = {
        {"missing pads", "Zg"},
        {"one pad too few", "Zg="},
        {"three pads", "Z==="},
        {"four pads", "===="},
        {"pad inside", "Zg==Zm8="},
        {"unused bits set before two pads", "Zh=="},
        {"unused bits set before one pad", "Zm9="},
        {"white space", "Zm9v Zm9v"},
        {"line break", "Zm9v\nZm9v"},
        {"file-safe digit in the standard alphabet", "-_8="},
        {"standard digit in the file-safe alphabet", "+/8=", Base64Alphabet::fileSafe},
        {"NUL", std::string("Zm9\0", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeBase64(c.text, c.alphabet), std::nullopt);
    }
}

}  // namespace
}  // namespace spendlark
