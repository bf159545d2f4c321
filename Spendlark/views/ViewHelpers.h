#pragma once

#include <QIcon>
#include <QStyle>

class QLabel;
class QString;
class QVBoxLayout;
class QWidget;

namespace spendlark {

// A theme icon, else the style's built-in one, so a desktop without an icon theme still shows
// a symbol.
QIcon symbol(const char* themeName, QStyle::StandardPixmap fallback);

// A symbol followed by a wrapping text, the symbol at the text's line height.
QWidget* symbolLabel(const QIcon& icon, QLabel* text);

// A vertical layout without margins over widget, its items spacing apart.
QVBoxLayout* stackOf(QWidget* widget, int spacing);

// Secondary plain text that takes the height it needs and never truncates.
QLabel* secondaryNote(const QString& text);

}  // namespace spendlark
