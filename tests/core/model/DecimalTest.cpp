/*
 * Checks a decimal number type that holds up to 38 significant digits and an exponent: its
 * parsing, comparison, hashing, arithmetic and conversion from and to double. Most expectations
 * are decimal texts. Where digits and exponent matter the tests compare toString, and where only
 * the value matters they compare with ==, which ignores trailing zeros. Results beyond 38 digits
 * round half to even, while numbers too large fail by an empty optional, an exception or a false
 * return, depending on the call.
 */
#include "core/model/Decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/model/Cancellation.h"

namespace spendlark {
namespace {

Decimal d(const char* text) {
    return Decimal::fromString(text);
}

TEST(DecimalTest, JsonNumbersRoundTripDigitForDigit) {
    for (const char* text :
         {"5", "1.25", "0.000417", "12345678901234567890.123", "-3.5", "0", "1.50",
          "99999999999999999999999999999999999999", "0.00000000000000000000000000000000000001"}) {
        SCOPED_TRACE(text);
        // Compares texts, because 1.5 and 1.50 are equal as values and a lost trailing zero would
        // go unnoticed.
        EXPECT_EQ(d(text).toString(), text);
    }
}

TEST(DecimalTest, ParseAcceptsOnlyTheJsonGrammar) {
    struct Case {
        const char* text;
        std::optional<std::string> written;
    };
    // An empty second entry means the text must be refused. Zero drops its sign and its exponent,
    // so -0 and 0e999 both read as 0.
    const std::vector<Case> cases = {
        {"1e3", "1000"},
        {"1.5E-2", "0.015"},
        {"-0", "0"},
        {"2e+1", "20"},
        {"+1", {}},
        {"01", {}},
        {"1.", {}},
        {".5", {}},
        {"1e", {}},
        {"", {}},
        {"-", {}},
        {"1.5x", {}},
        {" 1", {}},
        {"NaN", {}},
        {"0x10", {}},
        {"1e999999999999", {}},
        // More than 38 significant digits cannot be held.
        {"123456789012345678901234567890123456789", {}},
        // ...but trailing zeros go into the exponent.
        {"1230000000000000000000000000000000000000000",
         "1230000000000000000000000000000000000000000"},
        {"0e999", "0"},
        // Beyond the largest decimal, also where ten times the digits would wrap 128 bits.
        {"41270000000000000000000000000000000000e128", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = Decimal::parse(c.text);
        // Fatal, so that a text accepted against expectation does not lead to reading an empty
        // optional below.
        ASSERT_EQ(parsed.has_value(), c.written.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->toString(), *c.written);
        }
    }
}

// Numbers of millions of digits: the exponent and the digits far past the first MiB count,
// and a number too large fails rather than reading as another amount.
TEST(DecimalTest, NumbersOfMillionsOfDigitsReadTheirOwnValue) {
    constexpr std::size_t million = 1'000'000;
    // The 1 and the 37 zeros fill the 38 digits, and the 5 is the 39th, exactly half a unit.
    // Followed by zeros alone it is a tie and goes to the even digit 0. A single 1 after two
    // million zeros puts it above half and raises the last digit.
    const std::string tieAfterOne = "0.1" + std::string(37, '0') + "5";
    struct Case {
        const char* name;
        std::string head;
        std::size_t zeros;  // after the head
        const char* tail;
        std::optional<const char*> exact;    // Decimal::parse
        std::optional<const char*> rounded;  // Decimal::parseRounded
    };
    // In the first row the 1 stands at decimal place 10000000, and the exponent 10000001 lifts it
    // to 10. Rounding can turn a tiny fraction into 0 where exact parsing refuses it, but it does
    // not rescue a number that is too large.
    const std::vector<Case> cases = {
        {"tiny fraction, large exponent", "0.", 10 * million - 1, "1e10000001", "10", "10"},
        {"tiny fraction, exponent to one", "0.", 10 * million - 1, "1e10000000", "1", "1"},
        {"tiny fraction, exponent past the range", "0.", 10 * million - 1, "1e99999999", {}, {}},
        {"tiny fraction, exponent of twenty digits",
         "0.",
         2 * million,
         "1e12345678901234567890",
         {},
         {}},
        {"tiny fraction, exponent with leading zeros", "0.", 2 * million - 1,
         "1e0000000000000000000002000000", "1", "1"},
        {"tiny fraction alone", "0.", 2 * million, "1", {}, "0"},
        {"long whole number, negative exponent", "1", 10 * million, "e-10000000", "1", "1"},
        {"long whole number, negative exponent past one", "1", 2 * million, "e-2000001", "0.1",
         "0.1"},
        {"long whole number alone", "1", 2 * million, "", {}, {}},
        {"a tie far past the last digit, then zeros", tieAfterOne, 2 * million, "e1", {}, "1"},
        {"a tie far past the last digit, then a one",
         tieAfterOne,
         2 * million,
         "1e1",
         {},
         "1.0000000000000000000000000000000000001"},
        {"negative, all zeros", "-0.", 2 * million, "e99999999", "0", "0"},
    };
    // One buffer for every text, so that its pages are faulted in once.
    std::string text;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        text.assign(c.head).append(c.zeros, '0').append(c.tail);
        for (const bool round : {false, true}) {
            const auto parsed = round ? Decimal::parseRounded(text) : Decimal::parse(text);
            const auto& expected = round ? c.rounded : c.exact;
            ASSERT_EQ(parsed.has_value(), expected.has_value()) << "rounded: " << round;
            if (parsed) {
                EXPECT_EQ(*parsed, d(*expected)) << "rounded: " << round;
            }
        }
    }
}

TEST(DecimalTest, LongNumbersLookAtTheStop) {
    const std::string text = "1." + std::string(std::size_t{8} << 20, '0') + "1";
    std::stop_source source;
    // Before the stop is requested the same text is read to its end, and its last digit, far past
    // the 38th, is rounded away.
    EXPECT_EQ(Decimal::parseRounded(text, source.get_token()), d("1"));
    source.request_stop();
    EXPECT_THROW(Decimal::parseRounded(text, source.get_token()), CancellationError);
    // Exact parsing would refuse this text with an empty result. The stop has to surface as an
    // exception instead, so that a cancelled read is not mistaken for bad input.
    EXPECT_THROW(Decimal::parse("1" + text.substr(1), source.get_token()), CancellationError);
    // A short number is read through.
    EXPECT_EQ(Decimal::parseRounded("1.5", source.get_token()), d("1.5"));
}

TEST(DecimalTest, ComparesAndHashesNumerically) {
    EXPECT_EQ(d("1.5"), d("1.50"));
    // Equal values must hash alike or lookups in hashed containers would miss them, even though
    // the two keep different digits and exponents.
    EXPECT_EQ(std::hash<Decimal>{}(d("1.5")), std::hash<Decimal>{}(d("1.50")));
    EXPECT_EQ(d("0"), d("-0.000"));
    EXPECT_EQ(std::hash<Decimal>{}(d("0")), std::hash<Decimal>{}(d("-0.00")));
    EXPECT_EQ(d("100"), d("1e2"));
    EXPECT_LT(d("-2"), d("-1.5"));
    EXPECT_LT(d("0.0999"), d("0.1"));
    EXPECT_GT(d("10"), d("9.99999999999999999999"));
    EXPECT_LT(d("-10"), d("0"));
}

TEST(DecimalTest, ArithmeticIsExact) {
    struct Case {
        const char* a;
        char op;
        const char* b;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"0.1", '+', "0.2", "0.3"},
        {"5", '+', "1.25", "6.25"},
        {"1.25", '*', "3", "3.75"},
        {"1.25", '-', "5", "-3.75"},
        {"100", '*', "0.8", "80"},
        {"12345678901234567890.123", '+', "0.877", "12345678901234567891"},
        {"1e20", '+', "1e-10", "100000000000000000000.0000000001"},
        {"-0.5", '*', "-0.5", "0.25"},
        {"0.000417", '*', "1000", "0.417"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + c.op + c.b);
        // Any operator other than + and - multiplies. Results are compared by value, so a product
        // such as 80.0 matches 80.
        Decimal result = c.op == '+'   ? d(c.a) + d(c.b)
                         : c.op == '-' ? d(c.a) - d(c.b)
                                       : d(c.a) * d(c.b);
        EXPECT_EQ(result, d(c.expected));
    }
}

TEST(DecimalTest, RoundsHalfToEvenOnlyBeyondThirtyEightDigits) {
    const Decimal third = d("0.33333333333333333333333333333333333333");  // 38 digits
    // Three times 38 threes is 38 nines, which still fits, so nothing may be rounded.
    EXPECT_EQ((third * Decimal(3)).toString(), "0.99999999999999999999999999999999999999");
    // 39 significant digits: the last one is rounded away, ties to even.
    EXPECT_EQ(d("10000000000000000000000000000000000000") + d("0.5"),
              d("10000000000000000000000000000000000000"));
    // Both sums are ties at the 39th digit: the one above ends in an even 0 and stays, this one
    // ends in 1 and goes up to 2.
    EXPECT_EQ(d("10000000000000000000000000000000000001") + d("0.5"),
              d("10000000000000000000000000000000000002"));
    EXPECT_EQ(d("9e127") * d("10"), d("9e128"));
    EXPECT_THROW(d("1e127") * d("1e39"), std::overflow_error);
    EXPECT_THROW(d("41270000000000000000000000000000000000") * d("1e128"), std::overflow_error);
    // Far apart: the smaller value only decides the rounding.
    EXPECT_EQ(d("1e60") + d("1"), d("1e60"));
    EXPECT_EQ(d("1e60") - d("1"), d("1e60"));
    // The exact result has 38 digits and is kept whole. In the next line the difference would need
    // far more digits and rounds back to 1e37.
    EXPECT_EQ(d("1e37") - d("0.1"), d("9999999999999999999999999999999999999.9"));
    EXPECT_EQ(d("1e37") - d("1e-30"), d("1e37"));
    // A difference of 38 digits whose rounding digit lies in the cut-off part of the smaller.
    EXPECT_EQ(d("1e38") - d("0.6"), d("99999999999999999999999999999999999999"));
    // The exact difference is 38 nines followed by .49, which rounds down to the nines. With 0.5
    // it is a tie, and since the last nine is odd the result goes up to 1e38.
    EXPECT_EQ(d("1e38") - d("0.51"), d("99999999999999999999999999999999999999"));
    EXPECT_EQ(d("1e38") - d("0.5"), d("1e38"));
    EXPECT_EQ(d("-1e38") + d("0.49"), d("-1e38"));
}

// Sums keep the digits and exponent the exact sum has, so that stored figures read back the
// same: trailing zeros and all, on either side of the 38-digit limit, with any sign.
TEST(DecimalTest, SumsKeepTheirDigitsAndExponent) {
    const std::string nines37(37, '9');
    const std::string nines38(38, '9');
    struct Case {
        std::string a;
        std::string b;
        std::string sum;
    };
    // The sum takes the smaller exponent of the two, so 1.50 plus 2.5 reads 4.00. At the limit
    // only what does not fit is dropped: 37 nines and .9 plus 0.1 would need 39 digits with its
    // decimal zero, so that zero goes.
    const std::vector<Case> cases = {
        {"1.50", "2.5", "4.00"},
        {"2.5", "1.50", "4.00"},
        {"0.0125", "0.0250", "0.0375"},
        {"-1.5", "-2.25", "-3.75"},
        {"-1.5", "2.25", "0.75"},
        {"1.5", "-1.50", "0.00"},
        {"0", "0.10", "0.10"},
        {"0.10", "0", "0.10"},
        {"120", "3", "123"},
        {"1", "1e-36", "1.000000000000000000000000000000000001"},
        {"1", "1e-37", "1.0000000000000000000000000000000000001"},
        {"1e36", "0.1", "1000000000000000000000000000000000000.1"},
        {nines37, "1", "1" + std::string(37, '0')},
        {"-" + nines37, "-1", "-1" + std::string(37, '0')},
        {nines38, "1", "1" + std::string(38, '0')},
        {nines37 + ".9", "0.1", "1" + std::string(37, '0')},
        {"0." + nines37, "0." + std::string(36, '0') + "1", "1." + std::string(37, '0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " + " + c.b);
        EXPECT_EQ((d(c.a.c_str()) + d(c.b.c_str())).toString(), c.sum);
        Decimal sum = d(c.a.c_str());
        // The operator and addChecked must agree to the last digit, so each case runs through
        // both.
        EXPECT_TRUE(addChecked(sum, d(c.b.c_str())));
        EXPECT_EQ(sum.toString(), c.sum);
    }
}

TEST(DecimalTest, CheckedAdditionLeavesTheSumAloneOnOverflow) {
    Decimal sum = d("9e164");
    EXPECT_TRUE(addChecked(sum, d("1e163")));
    EXPECT_EQ(sum, d("9.1e164"));
    // The sum would be 1.81e165, beyond the largest decimal. addChecked reports that by returning
    // false, where the operators throw, and the caller can go on using the old sum.
    EXPECT_FALSE(addChecked(sum, d("9e164")));
    EXPECT_EQ(sum, d("9.1e164"));
}

TEST(DecimalTest, FromDoubleUsesTheShortestText) {
    EXPECT_EQ(Decimal::fromDouble(0.5).toString(), "0.5");
    // The text is the shortest that reads back as the same double, here 16 digits. The same rule
    // gives plain 0.1 instead of the long binary expansion.
    EXPECT_EQ(Decimal::fromDouble(1.0 / 3.0).toString(), "0.3333333333333333");
    EXPECT_EQ(Decimal::fromDouble(0.1), d("0.1"));
    EXPECT_EQ(Decimal::fromDouble(3.0), Decimal(3));
    EXPECT_EQ(Decimal::fromDouble(1e-7), d("0.0000001"));
    // The smallest positive double lies below what a decimal can hold and becomes 0, while NaN and
    // infinity have no decimal value and throw.
    EXPECT_EQ(Decimal::fromDouble(5e-324), Decimal(0));
    EXPECT_THROW(Decimal::fromDouble(NAN), std::domain_error);
    EXPECT_THROW(Decimal::fromDouble(INFINITY), std::domain_error);
}

TEST(DecimalTest, ToDoubleIsNearest) {
    // 1.25 has an exact binary form and 0.1 has not, so the two lines cover both an exact and a
    // rounded conversion.
    EXPECT_DOUBLE_EQ(d("1.25").toDouble(), 1.25);
    EXPECT_DOUBLE_EQ(d("-0.1").toDouble(), -0.1);
}

}  // namespace
}  // namespace spendlark
