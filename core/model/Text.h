#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace spendlark {

// Texts from the API and from disk are compared as canonically equivalent Unicode, never
// by locale. Every function here takes and gives UTF-8.

// Whether every byte is below 0x80. Such a text is its own NFC form and lower-cases byte by
// byte, so the callers skip ICU for the usual codes and English names.
bool isAscii(std::string_view text);

// Canonical composition (NFC). Ill-formed sequences are copied as they are; the well-formed
// parts around them are composed.
std::string nfc(std::string_view text);

// The canonical form of a text: its NFC form when it is well-formed UTF-8, its bytes
// otherwise, so that two different malformed texts never become one. The three functions
// below agree with each other: equivalent texts hash alike and append alike.

// Whether the canonical forms of a and b are equal.
bool equivalent(std::string_view a, std::string_view b);

// A hash of the canonical form; for ASCII that is the hash of the text itself.
std::size_t canonicalHash(std::string_view text);

// Appends the canonical form of text to out, without a copy in the common all-ASCII case.
void appendCanonical(std::string& out, std::string_view text);

// Full Unicode lower-casing with no language-specific rules (the root locale), so the
// user's locale never changes a result. Ill-formed sequences are copied as they are.
std::string lowercased(std::string_view text);

// The text without Unicode white space and newlines (the White_Space property) at either end.
std::string_view trimmed(std::string_view text);

// Negative, zero or positive as a orders before, equal to or after b by Unicode scalar
// values. Compares the bytes as given: normalise first where canonical equivalents must
// compare equal.
int compareScalar(std::string_view a, std::string_view b);

}  // namespace spendlark
