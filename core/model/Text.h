#pragma once

#include <string>
#include <string_view>

namespace spendlark {

// Texts from the API and from disk are compared as canonically equivalent Unicode, never
// by locale. Both functions take and give UTF-8.

// Canonical composition (NFC). Ill-formed UTF-8 is kept as it is.
std::string nfc(std::string_view text);

// Negative, zero or positive as a orders before, equal to or after b by Unicode scalar
// values. Compares the bytes as given: normalise first where canonical equivalents must
// compare equal.
int compareScalar(std::string_view a, std::string_view b);

}  // namespace spendlark
