#pragma once

#include <QIcon>
#include <QStyle>

class QLabel;
class QWidget;

namespace spendlark {

// A theme icon, else the style's built-in one, so a desktop without an icon theme still shows
// a symbol.
QIcon symbol(const char* themeName, QStyle::StandardPixmap fallback);

// A symbol followed by a wrapping text, the symbol at the text's line height.
QWidget* symbolLabel(const QIcon& icon, QLabel* text);

}  // namespace spendlark
