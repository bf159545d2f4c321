#pragma once

#include <string_view>

#include <QString>

namespace spendlark {

// The application's string table: a few texts are looked up by key (the key is also the
// English text) instead of being written as English and Chinese pairs where they are used.
// The Chinese form is chosen by the same language rule as `localized`; a key the table does
// not hold is its own text in both languages. A key with an argument uses "%1" for it.
QString tableString(std::string_view key);

}  // namespace spendlark
