#pragma once

#include <QCheckBox>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QStyle>
#include <QWidget>

#include "Spendlark/components/BrandPalette.h"

class QAbstractButton;
class QLineEdit;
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
// around it, and ending in "…" when narrower than its text, the text then in its tooltip (cut
// past toolTipTextLength characters, as every tooltip of outside text).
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

// Enables or disables a control that a busy state switches. Qt hands the focus of a control it
// disables to the next one, and a scroll area then scrolls that one into view, carrying the page
// away from where the user left it. Here the focus is let go instead, and comes back to the
// control when it is enabled again unless something else has taken it meanwhile.
void setEnabledKeepingPlace(QWidget* control, bool enabled);

// The WCAG contrast ratio of two opaque colours, from 1 (same luminance) to 21.
double contrastRatio(const QColor& a, const QColor& b);
// Placeholders should reach this against their field.
inline constexpr double minimumPlaceholderContrast = 3.0;
// The placeholder colour for a field in the palette's group: the palette's own where it stands
// out enough from the field's base, else one derived from the text colour: halfway to the base,
// or nearer the text where halfway is still too faint.
QColor readablePlaceholderColor(const QPalette& palette, QPalette::ColorGroup group);
// Keeps the field's placeholder readable in its palette, also after the palette changes.
void keepPlaceholderReadable(QLineEdit* field);

// A check box's indicator should stand out this much from the card it sits on.
inline constexpr double minimumIndicatorContrast = 3.0;
// The fill of a check box's indicator (styles fill it with the palette's base) for a box on
// `backdrop`: the palette's own base where it stands out enough, else one mixed from the base
// toward the text until it does.
QColor readableIndicatorColor(const QPalette& palette, QPalette::ColorGroup group,
                              const QColor& backdrop);
// Keeps the check box's indicator readable on a card's surface, in the appearance of the
// palette around it, also after the palette changes.
void keepIndicatorReadable(QAbstractButton* box);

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
