#pragma once

#include <optional>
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

// The bytes of a padded encoding in the alphabet; none unless text is exactly what base64()
// gives for them (no line breaks, white space or missing pads, unused bits zero).
std::optional<std::string> decodeBase64(std::string_view text,
                                        Base64Alphabet alphabet = Base64Alphabet::standard);

}  // namespace spendlark
