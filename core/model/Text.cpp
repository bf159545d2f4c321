#include "core/model/Text.h"

#include <simdjson.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace spendlark {

namespace {

// ICU lengths are 32-bit: longer texts are left as they are rather than cut.
bool fitsICU(std::string_view text) {
    return text.size() <= static_cast<std::size_t>(INT32_MAX);
}

// The canonical form of text: text itself, or storage holding its NFC form.
std::string_view canonicalForm(std::string_view text, std::string& storage) {
    if (isAscii(text) || !simdjson::validate_utf8(text.data(), text.size())) {
        return text;
    }
    storage = nfc(text);
    return storage;
}

bool isWhiteSpaceOrNewline(UChar32 c) {
    return c >= 0 && u_isUWhiteSpace(c);
}

// A scalar takes at most four bytes, so decoding one never needs to see further: windows of
// that size keep ICU's 32-bit offsets small whatever the length of the text.
constexpr std::size_t maxScalarLength = 4;

}  // namespace

bool isAscii(std::string_view text) {
    // Eight bytes at a time: charge-building asks this of every column of every row.
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        seen |= word;
    }
    for (; i < text.size(); ++i) {
        seen |= static_cast<unsigned char>(text[i]);
    }
    return (seen & 0x8080808080808080ULL) == 0;
}

std::string nfc(std::string_view text) {
    // Most texts are codes and plain English names: skip ICU for them.
    if (isAscii(text) || !fitsICU(text)) {
        return std::string(text);
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
        throw std::runtime_error("Unicode normalisation data unavailable");
    }
    const icu::StringPiece source(text.data(), static_cast<int32_t>(text.size()));
    if (normalizer->isNormalizedUTF8(source, status) && U_SUCCESS(status)) {
        return std::string(text);
    }
    status = U_ZERO_ERROR;
    std::string result;
    icu::StringByteSink<std::string> sink(&result, static_cast<int32_t>(text.size()));
    normalizer->normalizeUTF8(0, source, sink, nullptr, status);
    if (U_FAILURE(status)) {
        return std::string(text);
    }
    return result;
}

bool equivalent(std::string_view a, std::string_view b) {
    if (a == b) {
        return true;
    }
    if (isAscii(a) && isAscii(b)) {
        return false;
    }
    std::string aStorage;
    std::string bStorage;
    return canonicalForm(a, aStorage) == canonicalForm(b, bStorage);
}

std::size_t canonicalHash(std::string_view text) {
    std::string storage;
    return std::hash<std::string_view>{}(canonicalForm(text, storage));
}

void appendCanonical(std::string& out, std::string_view text) {
    std::string storage;
    out.append(canonicalForm(text, storage));
}

std::string lowercased(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    }
    if (!fitsICU(text)) {
        return std::string(text);
    }
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0,
                              icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                              sink, nullptr, status);
    return U_SUCCESS(status) ? out : std::string(text);
}

std::string_view trimmed(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto window =
            static_cast<std::int32_t>(std::min(text.size() - begin, maxScalarLength));
        std::int32_t next = 0;
        UChar32 c;
        U8_NEXT(bytes + begin, next, window, c);
        if (!isWhiteSpaceOrNewline(c)) {
            break;
        }
        begin += static_cast<std::size_t>(next);
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t base = std::max(begin, end - std::min(end, maxScalarLength));
        auto previous = static_cast<std::int32_t>(end - base);
        UChar32 c;
        U8_PREV(bytes + base, 0, previous, c);
        if (!isWhiteSpaceOrNewline(c)) {
            break;
        }
        end = base + static_cast<std::size_t>(previous);
    }
    return text.substr(begin, end - begin);
}

int compareScalar(std::string_view a, std::string_view b) {
    // UTF-8 was designed so that unsigned byte order is code point order.
    const std::size_t common = std::min(a.size(), b.size());
    const int bytes = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
    if (bytes != 0) {
        return bytes < 0 ? -1 : 1;
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace spendlark
