/*
 * Turns bytes into padded base64 text and back, in either of two alphabets. Encoding takes whole
 * groups of 3 bytes through tables built at compile time and finishes the last one or two bytes
 * digit by digit. Decoding searches the digit string for each character and accepts only the form
 * the encoder writes.
 */
#include "core/model/Base64.h"

#include <cstring>

namespace spendlark {

namespace {

constexpr char standardDigits[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char fileSafeDigits[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The two digits of every 12 bits, so that a group of 3 bytes takes two look-ups.
struct DigitPairs {
    char pair[4096][2];
};

constexpr DigitPairs pairsOf(const char* digits) {
    DigitPairs pairs{};
    for (int v = 0; v < 4096; ++v) {
        pairs.pair[v][0] = digits[v >> 6];
        pairs.pair[v][1] = digits[v & 63];
    }
    return pairs;
}

constexpr DigitPairs standardPairs = pairsOf(standardDigits);
constexpr DigitPairs fileSafePairs = pairsOf(fileSafeDigits);

}  // namespace

void appendBase64(std::string& out, std::string_view bytes, Base64Alphabet alphabet) {
    const char* digits = alphabet == Base64Alphabet::standard ? standardDigits : fileSafeDigits;
    const std::size_t offset = out.size();
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. bytes must not point
    // into out, since growing out may move its buffer.
    out.resize(offset + (bytes.size() + 2) / 3 * 4, '=');
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    char* o = out.data() + offset;
    std::size_t i = 0;
    const DigitPairs& pairs = alphabet == Base64Alphabet::standard ? standardPairs : fileSafePairs;
    for (; i + 2 < bytes.size(); i += 3, o += 4) {
        const unsigned v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
        // "Man" is 0x4D616E: the upper half 0x4D6 gives "TW", the lower half 0x16E gives "Fu".
        std::memcpy(o, pairs.pair[v >> 12], 2);
        std::memcpy(o + 2, pairs.pair[v & 4095], 2);
    }
    if (i < bytes.size()) {
        // One or two bytes left: the rest of the last group stays "=".
        const bool two = i + 1 < bytes.size();
        const unsigned v = in[i] << 16 | (two ? in[i + 1] << 8 : 0u);
        o[0] = digits[v >> 18 & 63];
        o[1] = digits[v >> 12 & 63];
        if (two) {
            o[2] = digits[v >> 6 & 63];
        }
    }
}

std::optional<std::string> decodeBase64(std::string_view text, Base64Alphabet alphabet) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    const std::string_view digits =
        alphabet == Base64Alphabet::standard ? standardDigits : fileSafeDigits;
    std::size_t pads = 0;
    // Stops at two pads, so a third "=" is looked up as a digit below and fails.
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') {
        ++pads;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i + pads < text.size(); ++i) {
        const std::size_t value = digits.find(text[i]);
        if (value == std::string_view::npos) {
            return std::nullopt;
        }
        // At most 12 bits are pending here, so 16 are enough and the shift never overflows.
        buffer = (buffer << 6 | static_cast<unsigned>(value)) & 0xFFFFu;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>(buffer >> bits & 0xFF));
        }
    }
    // A pad stands for six bits that must not carry data, as must the bits left over.
    if ((buffer & ((1u << bits) - 1)) != 0) {
        // "TWE=" decodes to "Ma", but "TWF=" leaves the bits 01 over and is refused.
        return std::nullopt;
    }
    return out;
}

std::string base64(std::string_view bytes, Base64Alphabet alphabet) {
    std::string out;
    appendBase64(out, bytes, alphabet);
    return out;
}

}  // namespace spendlark
