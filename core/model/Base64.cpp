#include "core/model/Base64.h"

namespace spendlark {

namespace {

constexpr char standardDigits[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char fileSafeDigits[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

void appendBase64(std::string& out, std::string_view bytes, Base64Alphabet alphabet) {
    const char* digits = alphabet == Base64Alphabet::standard ? standardDigits : fileSafeDigits;
    const std::size_t offset = out.size();
    out.resize(offset + (bytes.size() + 2) / 3 * 4, '=');
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    char* o = out.data() + offset;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3, o += 4) {
        const unsigned v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
        o[0] = digits[v >> 18 & 63];
        o[1] = digits[v >> 12 & 63];
        o[2] = digits[v >> 6 & 63];
        o[3] = digits[v & 63];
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

std::string base64(std::string_view bytes, Base64Alphabet alphabet) {
    std::string out;
    appendBase64(out, bytes, alphabet);
    return out;
}

}  // namespace spendlark
