#pragma once

#include <QIcon>
#include <QLayout>
#include <QStyle>
#include <QWidget>

class QLabel;

namespace spendlark {

// A theme icon, else the style's built-in one, so a desktop without an icon theme still shows
// a symbol.
QIcon symbol(const char* themeName, QStyle::StandardPixmap fallback);

// A symbol followed by a wrapping text, the symbol at the text's line height.
QWidget* symbolLabel(const QIcon& icon, QLabel* text);

// Takes a widget out of its layout and lets it go once the current event has ended, so a
// widget whose own signal led here is not deleted under it.
template <class W>
void discard(W*& widget) {
    if (widget == nullptr) {
        return;
    }
    widget->hide();
    if (QWidget* parent = widget->parentWidget();
        parent != nullptr && parent->layout() != nullptr) {
        parent->layout()->removeWidget(widget);
    }
    widget->setParent(nullptr);
    widget->deleteLater();
    widget = nullptr;
}

}  // namespace spendlark
