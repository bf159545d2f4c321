#pragma once

#include <QString>

namespace spendlark {

// Text from outside (account, product and service names, currency codes) shown among our own
// words: wrapped in a first-strong isolate so its direction marks and overrides (U+202E and the
// like) cannot reorder the text around it. Empty text stays empty.
QString isolatedText(const QString& text);

// A tooltip that shows text from outside as written: tooltips are read as markup whenever the
// text looks like it, so the text goes escaped inside a document marked as rich.
QString plainTextToolTip(const QString& text);

}  // namespace spendlark
