#include "core/model/Text.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace spendlark {

namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string nfc(std::string_view text) {
    // Most texts are codes and plain English names: skip ICU for them.
    if (isAscii(text) || text.size() > static_cast<std::size_t>(INT32_MAX)) {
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
