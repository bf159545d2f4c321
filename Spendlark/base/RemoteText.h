#pragma once

#include <string>
#include <string_view>

#include <QString>

namespace spendlark {

// Text from outside (account, product and service names, currency codes) shown among our own
// words: wrapped in a first-strong isolate so its direction marks and overrides (U+202E and the
// like) cannot reorder the text around it. An isolate closer with no opener inside the text is
// dropped and openers left open are closed, so nothing inside can end the isolate early or
// stretch it over what follows. Empty text stays empty.
QString isolatedText(const QString& text);

// A currency code from outside as it is shown beside an amount: on one line (control
// characters and line or paragraph separators become spaces, runs of space one), cut with "…"
// past currencyCodeDisplayLength characters, and isolated unless it is Latin letters alone.
inline constexpr qsizetype currencyCodeDisplayLength = 10;
QString currencyCodeText(const QString& code);
// The same without the isolate, for a place that isolates every item itself.
QString oneLineCurrencyCode(const QString& code);
// Whether a code as oneLineCurrencyCode() gives it is isolated when shown: anything but Latin
// letters alone.
bool currencyCodeNeedsIsolate(const QString& shownCode);
std::string currencyCodeText(std::string_view code);

// A tooltip that shows text from outside as written: tooltips are read as markup whenever the
// text looks like it, so the text goes escaped inside a document marked as rich. A text longer
// than toolTipTextLength characters is cut with "…", and it wraps even where it has no space,
// so no tooltip grows as wide or as high as the screen.
inline constexpr qsizetype toolTipTextLength = 800;
QString plainTextToolTip(const QString& text);

}  // namespace spendlark
