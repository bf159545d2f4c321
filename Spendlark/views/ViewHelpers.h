#pragma once

#include <QCheckBox>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QStyle>
#include <QWidget>

#include "Spendlark/components/BrandPalette.h"

class QScrollArea;

namespace spendlark {

// A theme icon, else the style's built-in one, so a desktop without an icon theme still shows
// a symbol.
QIcon symbol(const char* themeName, QStyle::StandardPixmap fallback);

// A symbol followed by a wrapping text, the symbol at the text's line height.
QWidget* symbolLabel(const QIcon& icon, QLabel* text);

// The symbols the application ships as line drawings (resources/images/symbols).
enum class Symbol { chartBar, personCircle, bell, gear, infoCircle, lock, externalLink, cup };

// The desktop theme's icon for the symbol where the theme has one, else the application's own
// drawing in the tint, resolved for the appearance each time it is painted.
QIcon symbolIcon(Symbol symbol, const BrandColor& tint);
// The application's own drawing, whatever the theme holds.
QIcon ownSymbolIcon(Symbol symbol, const BrandColor& tint);

// A square of the given side that paints the icon anew at every paint, so a tinted symbol
// follows the appearance.
QWidget* symbolView(const QIcon& icon, int side);

// Outside text for one line of display: line breaks, tabs and other control characters become
// spaces. The stored text is left as it is.
QString singleLineText(const QString& text);

// A one-line plain-text label for outside text: shown on one line, isolated from the text
// around it, and ending in "…" when narrower than its text, the whole text then in its tooltip.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    // The outside text as received; text() holds what is shown at full width.
    void setRemoteText(const QString& text);
    QSize minimumSizeHint() const override;
    // What the label shows at its present width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateToolTip();

    QString line_;
};

// A check box named by outside text, shown as ElidedLabel shows it; "&" is no mnemonic.
class ElidedCheckBox : public QCheckBox {
public:
    explicit ElidedCheckBox(const QString& text, QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;
    // What the check box shows at its present width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QString line_;
};

// Scrolls the nearest scroll area around the widget, once the pending layout has settled, so
// that the widget is in view.
void revealInScrollArea(QWidget* widget);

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
