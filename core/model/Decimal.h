#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace spendlark {

// Exact base-10 number for money: sign × coefficient × 10^exponent with up to 38
// significant digits. Results that need more digits are rounded half to even;
// nothing here passes through a binary floating-point value except fromDouble.
class Decimal {
public:
    static constexpr int maxDigits = 38;
    static constexpr int minExponent = -128;
    static constexpr int maxExponent = 127;

    Decimal() = default;
    Decimal(int value);  // NOLINT: implicit from small literals reads naturally in sums
    Decimal(long value);
    Decimal(long long value);

    // JSON number grammar only (no leading '+', no leading zeros, no "1."), exact.
    // None for malformed text or a value outside the representable range. A text of many MiB
    // looks at the stop token every MiB of it (CancellationError).
    static std::optional<Decimal> parse(std::string_view text, const std::stop_token& stop = {});
    // Same grammar, any precision: digits past the 38th are rounded half to even, and
    // magnitudes below the smallest step are rounded to it (so 1e-200 reads as zero). None
    // for malformed text or a value too large. How outside data (JSON) is read.
    static std::optional<Decimal> parseRounded(std::string_view text,
                                               const std::stop_token& stop = {});
    // Same grammar as parse; throws std::invalid_argument. For literals in code and tests.
    static Decimal fromString(std::string_view text);
    // The shortest decimal text that reads back as the same double, then exact.
    // Throws std::domain_error for NaN or infinities.
    static Decimal fromDouble(double value);

    // Plain decimal digits, never an exponent; keeps trailing zeros as parsed.
    std::string toString() const;
    // The same text, appended.
    void appendTo(std::string& out) const;
    // For drawing only: the nearest double.
    double toDouble() const;

    bool isZero() const { return coefficient_ == 0; }
    bool isNegative() const { return negative_ && coefficient_ != 0; }
    int exponent() const { return exponent_; }

    Decimal operator-() const;
    friend Decimal operator+(const Decimal& a, const Decimal& b);
    friend Decimal operator-(const Decimal& a, const Decimal& b);
    friend Decimal operator*(const Decimal& a, const Decimal& b);
    Decimal& operator+=(const Decimal& other) { return *this = *this + other; }
    Decimal& operator-=(const Decimal& other) { return *this = *this - other; }
    Decimal& operator*=(const Decimal& other) { return *this = *this * other; }

    // Numeric comparison: 1.5 == 1.50.
    friend bool operator==(const Decimal& a, const Decimal& b) { return compare(a, b) == 0; }
    friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
        return compare(a, b) <=> 0;
    }

    std::size_t hash() const;

    struct Wide;  // 256-bit working value of the arithmetic, defined in the source

private:
    using U128 = unsigned __int128;
    static std::optional<Decimal> read(std::string_view text, bool round,
                                       const std::stop_token& stop);
    static int compare(const Decimal& a, const Decimal& b);
    static Decimal make(bool negative, U128 coefficient, int exponent, bool sticky = false);
    static Decimal addMagnitudes(const Decimal& a, const Decimal& b, bool subtractB);
    // sticky: the exact value lies above w by less than one unit of its last digit.
    static Decimal fromWide(bool negative, Wide w, long long exponent, bool sticky = false);

    U128 coefficient_ = 0;
    int exponent_ = 0;
    bool negative_ = false;
};

// Adds unless the sum would leave the decimal range; then false, and the sum stays as it was.
// For figures built from outside data, where an absurd amount must make a figure unknown
// rather than fail the whole computation.
bool addChecked(Decimal& sum, const Decimal& amount);

}  // namespace spendlark

template <>
struct std::hash<spendlark::Decimal> {
    std::size_t operator()(const spendlark::Decimal& d) const noexcept { return d.hash(); }
};
