#pragma once

#include <string>
#include <string_view>

namespace spendlark {

// Base64 of RFC 4648, padded with "=", with no line breaks.
enum class Base64Alphabet {
    standard,  // "+" and "/" for 62 and 63
    fileSafe,  // "-" and "_" for 62 and 63, safe in file names and URLs
};

std::string base64(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard);

// Appends the encoding to out, so that a caller can build into a buffer it reuses.
void appendBase64(std::string& out, std::string_view bytes,
                  Base64Alphabet alphabet = Base64Alphabet::standard);

}  // namespace spendlark
