#include "core/model/Decimal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "core/model/Cancellation.h"

namespace spendlark {

namespace {

using U128 = unsigned __int128;

constexpr std::array<U128, 39> makePowers() {
    std::array<U128, 39> p{};
    p[0] = 1;
    for (std::size_t i = 1; i < p.size(); ++i) {
        p[i] = p[i - 1] * 10;
    }
    return p;
}
constexpr auto kPow10 = makePowers();
constexpr U128 kLimit = kPow10[Decimal::maxDigits];  // first value with 39 digits

int digitCount(U128 v) {
    int n = 0;
    while (v != 0) {
        v /= 10;
        ++n;
    }
    return n;
}

}  // namespace

// Rounds a non-negative value held in four 64-bit limbs (least significant first)
// down to fewer than 39 digits, half to even, and reports how many digits went.
struct Decimal::Wide {
    std::array<std::uint64_t, 4> limb{};

    bool fitsBelowLimit() const {
        if (limb[2] != 0 || limb[3] != 0) {
            return false;
        }
        return toU128() < kLimit;
    }
    U128 toU128() const { return (U128(limb[1]) << 64) | limb[0]; }
    static Wide of(U128 v) {
        Wide w;
        w.limb[0] = static_cast<std::uint64_t>(v);
        w.limb[1] = static_cast<std::uint64_t>(v >> 64);
        return w;
    }
    void multiplyBy(std::uint64_t factor) {
        U128 carry = 0;
        for (auto& l : limb) {
            const U128 cur = U128(l) * factor + carry;
            l = static_cast<std::uint64_t>(cur);
            carry = cur >> 64;
        }
    }
    void add(const Wide& o) {
        U128 carry = 0;
        for (int i = 0; i < 4; ++i) {
            const U128 cur = U128(limb[i]) + o.limb[i] + carry;
            limb[i] = static_cast<std::uint64_t>(cur);
            carry = cur >> 64;
        }
    }
    // Requires *this >= o.
    void subtract(const Wide& o) {
        std::uint64_t borrow = 0;
        for (int i = 0; i < 4; ++i) {
            const std::uint64_t a = limb[i], b = o.limb[i];
            limb[i] = a - b - borrow;
            borrow = (a < b || (a == b && borrow)) ? 1 : 0;
        }
    }
    friend bool operator<(const Wide& a, const Wide& b) {
        for (int i = 3; i >= 0; --i) {
            if (a.limb[i] != b.limb[i]) {
                return a.limb[i] < b.limb[i];
            }
        }
        return false;
    }
    unsigned divideBy10() {
        U128 rem = 0;
        for (int i = 3; i >= 0; --i) {
            U128 cur = (rem << 64) | limb[i];
            limb[i] = static_cast<std::uint64_t>(cur / 10);
            rem = cur % 10;
        }
        return static_cast<unsigned>(rem);
    }
};

namespace {

using Wide = Decimal::Wide;

Wide multiply(U128 a, U128 b) {
    const std::uint64_t a0 = static_cast<std::uint64_t>(a),
                        a1 = static_cast<std::uint64_t>(a >> 64);
    const std::uint64_t b0 = static_cast<std::uint64_t>(b),
                        b1 = static_cast<std::uint64_t>(b >> 64);
    Wide w;
    auto addAt = [&w](int index, U128 value) {
        for (int i = index; i < 4 && value != 0; ++i) {
            U128 sum = U128(w.limb[i]) + static_cast<std::uint64_t>(value);
            w.limb[i] = static_cast<std::uint64_t>(sum);
            value = (value >> 64) + (sum >> 64);
        }
    };
    addAt(0, U128(a0) * b0);
    addAt(1, U128(a0) * b1);
    addAt(1, U128(a1) * b0);
    addAt(2, U128(a1) * b1);
    return w;
}

bool roundsUp(unsigned lastDigit, bool sticky, bool odd) {
    return lastDigit > 5 || (lastDigit == 5 && (sticky || odd));
}

// Divides by 10^k with half-to-even rounding; sticky says digits below the value were non-zero.
U128 divideRounded(U128 value, int k, bool sticky) {
    if (k <= 0) {
        return value;
    }
    if (k > Decimal::maxDigits) {
        return 0;  // below half a unit of the new last place
    }
    const U128 divisor = kPow10[k];
    const U128 q = value / divisor;
    const U128 r = value % divisor;
    const U128 half = divisor / 2;
    if (r > half || (r == half && (sticky || (q & 1)))) {
        return q + 1;
    }
    return q;
}

}  // namespace

Decimal::Decimal(int value) : Decimal(static_cast<long long>(value)) {}
Decimal::Decimal(long value) : Decimal(static_cast<long long>(value)) {}
Decimal::Decimal(long long value) {
    negative_ = value < 0;
    // Negate in unsigned arithmetic so the most negative value stays defined.
    const auto bits = static_cast<unsigned long long>(value);
    coefficient_ = negative_ ? U128(0ULL - bits) : U128(bits);
}

Decimal Decimal::make(bool negative, U128 coefficient, int exponent, bool sticky) {
    // Too many digits: drop the lowest ones.
    if (coefficient >= kLimit) {
        unsigned last = 0;
        bool lowerSticky = sticky;
        while (coefficient >= kLimit) {
            lowerSticky = lowerSticky || last != 0;
            last = static_cast<unsigned>(coefficient % 10);
            coefficient /= 10;
            ++exponent;
        }
        if (roundsUp(last, lowerSticky, coefficient & 1)) {
            ++coefficient;
            if (coefficient == kLimit) {
                coefficient /= 10;
                ++exponent;
            }
        }
    }
    if (exponent > maxExponent) {
        if (coefficient == 0) {
            exponent = maxExponent;
        }
        while (exponent > maxExponent && coefficient < kPow10[maxDigits - 1]) {
            coefficient *= 10;
            --exponent;
        }
        if (exponent > maxExponent) {
            throw std::overflow_error("decimal overflow");
        }
    }
    if (exponent < minExponent) {
        coefficient = divideRounded(coefficient, minExponent - exponent, sticky);
        exponent = minExponent;
    }
    Decimal d;
    d.negative_ = negative && coefficient != 0;
    d.coefficient_ = coefficient;
    d.exponent_ = exponent;
    return d;
}

std::optional<Decimal> Decimal::parse(std::string_view text, const std::stop_token& stop) {
    return read(text, false, stop);
}

std::optional<Decimal> Decimal::parseRounded(std::string_view text, const std::stop_token& stop) {
    return read(text, true, stop);
}

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Runs of digits and of zeros, a byte or eight at a time.
struct Digits {
    static bool byte(char c) { return isDigit(c); }
    static bool word(std::uint64_t x) {
        // A byte below '0' borrows into its high bit, one above '9' carries into it, one past
        // ASCII has it already.
        return ((x | (x - 0x3030303030303030) | (x + 0x4646464646464646)) & 0x8080808080808080) ==
               0;
    }
};
struct Zeros {
    static bool byte(char c) { return c == '0'; }
    static bool word(std::uint64_t x) { return x == 0x3030303030303030; }
};

// A number of hundreds of MB of digits looks at the stop token every this many of them.
constexpr std::size_t stopCheckDigits = std::size_t{1} << 20;

// Where the run of bytes of Run from `from` ends.
template <class Run>
std::size_t runEnd(std::string_view text, std::size_t from, const std::stop_token& stop) {
    std::size_t i = from;
    for (;;) {
        const std::size_t bound =
            text.size() - i > stopCheckDigits ? i + stopCheckDigits : text.size();
        for (std::uint64_t word; bound - i >= 8; i += 8) {
            std::memcpy(&word, text.data() + i, 8);
            if (!Run::word(word)) {
                break;
            }
        }
        while (i < bound && Run::byte(text[i])) {
            ++i;
        }
        if (i < bound || i == text.size()) {
            return i;
        }
        throwIfStopRequested(stop);
    }
}

// Exponents are held up to this: a text would need about as many digits as the exponent is
// large for digits to bring the value back into range, far more than any text has.
constexpr long long exponentCap = 1'000'000'000'000'000'000;

}  // namespace

std::optional<Decimal> Decimal::read(std::string_view text, bool round,
                                     const std::stop_token& stop) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    bool negative = false;
    if (i < n && text[i] == '-') {
        negative = true;
        ++i;
    }
    if (i >= n || !isDigit(text[i])) {
        return std::nullopt;
    }
    // Significant digits, without leading zeros; count of digits after the point.
    std::string_view intPart, fracPart;
    const std::size_t intStart = i;
    i = text[i] == '0' ? i + 1 : runEnd<Digits>(text, i, stop);
    intPart = text.substr(intStart, i - intStart);
    if (i < n && text[i] == '.') {
        ++i;
        const std::size_t fracStart = i;
        i = runEnd<Digits>(text, i, stop);
        if (i == fracStart) {
            return std::nullopt;
        }
        fracPart = text.substr(fracStart, i - fracStart);
    }
    long long exp = 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool expNegative = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) {
            expNegative = text[i] == '-';
            ++i;
        }
        const std::size_t expStart = i;
        i = runEnd<Digits>(text, i, stop);
        if (i == expStart) {
            return std::nullopt;
        }
        // Its own digits, after any leading zeros: 18 of them stay below the cap.
        const std::size_t from = runEnd<Zeros>(text.substr(0, i), expStart, stop);
        if (i - from > 18) {
            exp = exponentCap;
        } else {
            for (std::size_t k = from; k < i; ++k) {
                exp = exp * 10 + (text[k] - '0');
            }
        }
        if (expNegative) {
            exp = -exp;
        }
    }
    if (i != n) {
        return std::nullopt;
    }

    // The significant digits run over both parts, from the first that is not a leading zero.
    // Only the first 39 and whether any digit after them is not zero count.
    const std::size_t intSize = intPart.size();
    const std::size_t total = intSize + fracPart.size();
    const auto digitAt = [&](std::size_t k) {
        return k < intSize ? intPart[k] : fracPart[k - intSize];
    };
    const auto nonZeroFrom = [&](std::size_t k) {
        if (k < intSize && runEnd<Zeros>(intPart, k, stop) < intSize) {
            return true;
        }
        const std::size_t f = k > intSize ? k - intSize : 0;
        return f < fracPart.size() && runEnd<Zeros>(fracPart, f, stop) < fracPart.size();
    };
    const std::size_t first = intPart == "0" ? 1 + runEnd<Zeros>(fracPart, 0, stop) : 0;
    const std::size_t count = total - first;
    const std::size_t taken = std::min<std::size_t>(count, maxDigits);
    U128 coefficient = 0;
    for (std::size_t k = first; k < first + taken; ++k) {
        coefficient = coefficient * 10 + static_cast<unsigned>(digitAt(k) - '0');
    }
    // Digits after the 38th: they go into the exponent, rounded or (exact) only when zero.
    const long long pendingZeros = static_cast<long long>(count - taken);
    unsigned firstDropped = 0;  // the 39th digit
    bool sticky = false;        // a non-zero digit after the 39th
    if (pendingZeros > 0) {
        if (round) {
            firstDropped = static_cast<unsigned>(digitAt(first + taken) - '0');
            sticky = nonZeroFrom(first + taken + 1);
        } else if (nonZeroFrom(first + taken)) {
            return std::nullopt;
        }
    }
    long long exponent = exp - static_cast<long long>(fracPart.size()) + pendingZeros;
    if (round) {
        if (exponent < minExponent) {
            // One rounding, straight to the smallest step; far below it is zero.
            if (coefficient == 0 || exponent < minExponent - maxDigits - 1) {
                return Decimal(0);
            }
            const Decimal d = make(negative, coefficient, static_cast<int>(exponent),
                                   sticky || firstDropped != 0);
            return d.isZero() ? Decimal(0) : d;
        }
        if (roundsUp(firstDropped, sticky, coefficient & 1)) {
            if (++coefficient == kLimit) {
                coefficient /= 10;
                ++exponent;
            }
        }
    }
    if (coefficient == 0) {
        exponent = std::clamp<long long>(exponent, minExponent, maxExponent);
    }
    while (exponent > maxExponent && coefficient < kPow10[maxDigits - 1]) {
        coefficient *= 10;
        --exponent;
    }
    while (exponent < minExponent && coefficient != 0 && coefficient % 10 == 0) {
        coefficient /= 10;
        ++exponent;
    }
    if (exponent < minExponent || exponent > maxExponent) {
        return std::nullopt;
    }
    Decimal d;
    d.negative_ = negative;
    d.coefficient_ = coefficient;
    d.exponent_ = static_cast<int>(exponent);
    return d;
}

Decimal Decimal::fromString(std::string_view text) {
    auto parsed = parse(text);
    if (!parsed) {
        throw std::invalid_argument("not a decimal number");
    }
    return *parsed;
}

Decimal Decimal::fromDouble(double value) {
    if (!std::isfinite(value)) {
        throw std::domain_error("not a finite number");
    }
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc{}) {
        throw std::domain_error("cannot format number");
    }
    if (auto parsed = parse(std::string_view(buffer, end - buffer))) {
        return *parsed;
    }
    // Only magnitudes far below a cent's cent land here (subnormals); they are zero to us.
    if (std::fabs(value) < 1) {
        return Decimal(0);
    }
    throw std::overflow_error("decimal overflow");
}

std::string Decimal::toString() const {
    std::string out;
    appendTo(out);
    return out;
}

void Decimal::appendTo(std::string& out) const {
    // Digits on the stack, lowest first: 38 digits at most.
    char digits[48];
    int count = 0;
    for (U128 v = coefficient_; v != 0; v /= 10) {
        digits[count++] = static_cast<char>('0' + static_cast<int>(v % 10));
    }
    if (count == 0) {
        digits[count++] = '0';
    }
    if (isNegative()) {
        out.push_back('-');
    }
    const auto appendDigits = [&](int from, int to) {  // most significant first
        for (int i = from; i > to; --i) {
            out.push_back(digits[i - 1]);
        }
    };
    if (exponent_ >= 0) {
        appendDigits(count, 0);
        if (coefficient_ != 0) {
            out.append(static_cast<std::size_t>(exponent_), '0');
        }
        return;
    }
    const int fraction = -exponent_;
    if (count <= fraction) {
        out.push_back('0');
        out.push_back('.');
        out.append(static_cast<std::size_t>(fraction - count), '0');
        appendDigits(count, 0);
        return;
    }
    appendDigits(count, fraction);
    out.push_back('.');
    appendDigits(fraction, 0);
}

double Decimal::toDouble() const {
    const std::string text = toString();
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

Decimal Decimal::operator-() const {
    Decimal d = *this;
    d.negative_ = !negative_ && coefficient_ != 0;
    return d;
}

Decimal Decimal::addMagnitudes(const Decimal& a, const Decimal& b, bool subtractB) {
    const bool negA = a.negative_ && a.coefficient_ != 0;
    const bool negB = (b.negative_ && b.coefficient_ != 0) != subtractB;
    if (b.coefficient_ == 0 && a.exponent_ <= b.exponent_) {
        return make(negA, a.coefficient_, a.exponent_);
    }
    if (a.coefficient_ == 0 && b.exponent_ <= a.exponent_) {
        return make(negB, b.coefficient_, b.exponent_);
    }
    // Same signs and room to spare, as sums of amounts nearly always are: the aligned sum
    // stays below 10^38, so it is exact, and what the wide path below would give.
    if (negA == negB) {
        const Decimal& hi = a.exponent_ >= b.exponent_ ? a : b;
        const Decimal& lo = a.exponent_ >= b.exponent_ ? b : a;
        const int diff = hi.exponent_ - lo.exponent_;
        if (diff < maxDigits - 1 && hi.coefficient_ < kPow10[maxDigits - 1 - diff] &&
            lo.coefficient_ < kPow10[maxDigits - 1]) {
            return make(negA, hi.coefficient_ * kPow10[diff] + lo.coefficient_, lo.exponent_);
        }
    }
    // Align in 256 bits. When lo reaches more than 38 places below hi, hi is scaled by 10^39
    // and the part of lo below that is cut off; the result then has at least 39 digits, so
    // the one rounding at the end drops at least one exact digit, and only needs to know
    // whether anything was cut (sticky).
    const bool aIsHi = a.exponent_ >= b.exponent_;
    const Decimal& hi = aIsHi ? a : b;
    const Decimal& lo = aIsHi ? b : a;
    const bool negHi = aIsHi ? negA : negB;
    const bool negLo = aIsHi ? negB : negA;
    const long long diff = static_cast<long long>(hi.exponent_) - lo.exponent_;
    const int k = static_cast<int>(std::min<long long>(diff, maxDigits + 1));
    const long long rest = diff - k;
    Wide hiW = multiply(hi.coefficient_, kPow10[std::min(k, maxDigits)]);
    if (k > maxDigits) {
        hiW.multiplyBy(10);
    }
    U128 loT = lo.coefficient_;
    bool sticky = false;
    if (rest > 0) {
        if (rest > maxDigits) {
            sticky = loT != 0;
            loT = 0;
        } else {
            sticky = loT % kPow10[rest] != 0;
            loT /= kPow10[rest];
        }
    }
    Wide loW = Wide::of(loT);
    const long long exponent = lo.exponent_ + rest;
    if (negHi == negLo) {
        hiW.add(loW);
        return fromWide(negHi, hiW, exponent, sticky);
    }
    // hi - (lo + cut) = hi - (lo + 1) + (1 - cut): the cut part becomes a positive remainder.
    // Something is cut only when lo is far smaller than hi, so hi stays the larger here.
    if (sticky) {
        loW.add(Wide::of(1));
    }
    if (loW < hiW) {
        hiW.subtract(loW);
        return fromWide(negHi, hiW, exponent, sticky);
    }
    loW.subtract(hiW);
    return fromWide(negLo, loW, exponent);
}

Decimal operator+(const Decimal& a, const Decimal& b) {
    return Decimal::addMagnitudes(a, b, false);
}
Decimal operator-(const Decimal& a, const Decimal& b) {
    return Decimal::addMagnitudes(a, b, true);
}

Decimal operator*(const Decimal& a, const Decimal& b) {
    const bool negative = a.isNegative() != b.isNegative();
    const long long exponent = static_cast<long long>(a.exponent_) + b.exponent_;
    return Decimal::fromWide(negative, multiply(a.coefficient_, b.coefficient_), exponent);
}

Decimal Decimal::fromWide(bool negative, Wide w, long long exponent, bool sticky) {
    unsigned last = 0;
    bool dropped = false;
    while (!w.fitsBelowLimit()) {
        sticky = sticky || last != 0;
        last = w.divideBy10();
        dropped = true;
        ++exponent;
    }
    U128 coefficient = w.toU128();
    if (dropped && roundsUp(last, sticky, coefficient & 1)) {
        ++coefficient;
    }
    if (coefficient == 0) {
        exponent = std::clamp<long long>(exponent, minExponent, maxExponent);
    }
    if (exponent < -100000) {
        return make(negative, 0, minExponent);
    }
    if (exponent > 100000) {
        throw std::overflow_error("decimal overflow");
    }
    return make(negative, coefficient, static_cast<int>(exponent),
                dropped && (sticky || last != 0));
}

int Decimal::compare(const Decimal& a, const Decimal& b) {
    const bool zeroA = a.coefficient_ == 0, zeroB = b.coefficient_ == 0;
    if (zeroA && zeroB) {
        return 0;
    }
    const int signA = zeroA ? 0 : (a.negative_ ? -1 : 1);
    const int signB = zeroB ? 0 : (b.negative_ ? -1 : 1);
    if (signA != signB) {
        return signA < signB ? -1 : 1;
    }
    // Same non-zero sign: compare magnitudes, then flip for negatives.
    const int adjustedA = digitCount(a.coefficient_) + a.exponent_;
    const int adjustedB = digitCount(b.coefficient_) + b.exponent_;
    int magnitude;
    if (adjustedA != adjustedB) {
        magnitude = adjustedA < adjustedB ? -1 : 1;
    } else {
        U128 ca = a.coefficient_, cb = b.coefficient_;
        if (a.exponent_ > b.exponent_) {
            ca *= kPow10[a.exponent_ - b.exponent_];
        } else if (b.exponent_ > a.exponent_) {
            cb *= kPow10[b.exponent_ - a.exponent_];
        }
        magnitude = ca == cb ? 0 : (ca < cb ? -1 : 1);
    }
    return signA * magnitude;
}

std::size_t Decimal::hash() const {
    if (coefficient_ == 0) {
        return 0x9e3779b97f4a7c15ULL;
    }
    U128 c = coefficient_;
    int e = exponent_;
    while (c % 10 == 0) {
        c /= 10;
        ++e;
    }
    std::size_t h = std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(c));
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(c >> 64)));
    mix(std::hash<int>{}(e));
    mix(negative_ ? 1 : 0);
    return h;
}

bool addChecked(Decimal& sum, const Decimal& amount) {
    try {
        sum += amount;
        return true;
    } catch (const std::overflow_error&) {
        return false;
    }
}

}  // namespace spendlark
