#pragma once

#include <optional>

#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "Spendlark/components/BrandPalette.h"

class QLabel;
class QPainter;
class QVBoxLayout;

namespace spendlark {

// Gives a widget a brand foreground colour (window text and text roles) that follows the
// light or dark appearance for as long as the widget lives. Returns the widget.
QWidget* applyBrandForeground(QWidget* widget, const BrandColor& color);

// The secondary text style: the system font at 13 pt, regular, in `secondaryTextColor`.
QWidget* applySecondaryTextStyle(QWidget* widget);
template <class W>
W* secondaryTextStyle(W* widget) {
    applySecondaryTextStyle(widget);
    return widget;
}

// The application's font at a size and weight (the platform's system font). The size is taken
// in pixels, the unit of every other length of the layout, as the platform the sizes come from
// draws them; the user's scaling reaches both through the device pixel ratio.
QFont systemFont(qreal pointSize, QFont::Weight weight = QFont::Normal);

// The application's font families, set once at start by the program and by the preview export:
// a Latin family first, then a CJK family with a bold face when one is installed, then one
// without. Where the CJK family has no bold face, systemFont asks for bold so that the font
// engine emboldens what semibold would leave regular.
void applyApplicationFonts();
QStringList applicationFontFamilies();

// A label for outside or verbatim text: plain text only, never rich text or mnemonics.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);

// Secondary plain text that takes the height it needs and never truncates.
QLabel* secondaryNote(const QString& text, QWidget* parent = nullptr);

// A vertical layout without margins over widget, its items spacing apart.
QVBoxLayout* stackOf(QWidget* widget, int spacing);

// The brand image "BrandMark", scaled to fit a square of `markSize`, centred.
class BrandMark : public QWidget {
    Q_OBJECT
public:
    explicit BrandMark(qreal markSize = 40, QWidget* parent = nullptr);

    qreal markSize() const { return markSize_; }
    QSize sizeHint() const override;

    // Draws the brand image fitted into bounds (aspect kept); nothing when it is missing.
    static void paint(QPainter& painter, const QRectF& bounds);
    // The largest rectangle of the image's aspect ratio inside bounds, centred.
    static QRectF fittedRect(QSizeF imageSize, const QRectF& bounds);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal markSize_;
};

// The sidebar's brand header: the mark and the product title over "for Cloudflare®".
class BrandHeader : public QWidget {
    Q_OBJECT
public:
    explicit BrandHeader(QWidget* parent = nullptr);
};

// The titled card that frames each block of a page. The title and subtitle are shown
// verbatim; an absent subtitle hides its line, an empty one keeps it.
class BillingSection : public QWidget {
    Q_OBJECT
public:
    BillingSection(const QString& title, std::optional<QString> subtitle = std::nullopt,
                   QWidget* content = nullptr, QWidget* parent = nullptr);

    // Replaces the content (the section takes ownership; the old content is deleted).
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QVBoxLayout* layout_;
    QWidget* content_ = nullptr;
};

enum class StatusTone { neutral, success, warning, danger };

// The brand colour of a tone.
const BrandColor& toneColors(StatusTone tone);

// A coloured capsule label; the text is shown verbatim.
class StatusPill : public QWidget {
    Q_OBJECT
public:
    explicit StatusPill(const QString& text, StatusTone tone = StatusTone::neutral,
                        QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    StatusTone tone() const { return tone_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Draws a pill of this text and tone into bounds.
    static void paint(QPainter& painter, const QRectF& bounds, const QString& text,
                      StatusTone tone);
    static QFont font();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString text_;
    StatusTone tone_;
};

}  // namespace spendlark
