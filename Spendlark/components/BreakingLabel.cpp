/*
 * Draws a label's text through QTextLayout, so that a word too long for a line breaks between
 * letters. Measuring and painting share one layout helper and so break lines by the same rules.
 * The measured height is kept for the last width asked for; a change of font or layout direction
 * discards it and has the parent layout measure again.
 */
#include "Spendlark/components/BreakingLabel.h"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QPainter>
#include <QTextLayout>

#include "Spendlark/base/RemoteText.h"

namespace spendlark {

namespace {

// Lays the text out at a width; the height the lines take.
qreal layOut(QTextLayout& layout, qreal width, Qt::LayoutDirection direction) {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(direction);
    option.setAlignment(Qt::AlignLeading);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // A width of zero or less still gets a line one pixel wide.
        line.setLineWidth(std::max<qreal>(width, 1));
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    return y;
}

}  // namespace

BreakingLabel::BreakingLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    // Set before the text, so that markup in outside text shows as plain letters.
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    const QString shown = shownText(text);
    setText(shown);
    if (shown.size() != text.size()) {
        setToolTip(plainTextToolTip(text));
    }
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QString BreakingLabel::shownText(const QString& text) {
    return displayCut(text);
}

int BreakingLabel::heightForWidth(int width) const {
    if (width != cachedWidth_) {
        QTextLayout layout(text(), font());
        // Rounded up, so that a fractional height does not cut the last line: 33.2 becomes 34.
        cachedHeight_ = static_cast<int>(std::ceil(layOut(layout, width, layoutDirection())));
        cachedWidth_ = width;
    }
    return cachedHeight_;
}

QSize BreakingLabel::sizeHint() const {
    // One line as wide as the text, up to a width that a row can give it.
    const QFontMetrics metrics(font());
    // The extra pixel is slack against rounding. A text 500 pixels wide asks for 320 and the
    // height of its wrapped lines.
    const int width = std::min(metrics.horizontalAdvance(text()) + 1, 320);
    return {width, heightForWidth(width)};
}

QSize BreakingLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.averageCharWidth() * 4, metrics.height()};
}

void BreakingLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    QTextLayout layout(text(), font());
    layOut(layout, contentsRect().width(), layoutDirection());
    layout.draw(&painter, contentsRect().topLeft());
}

void BreakingLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange) {
        // -1 marks the kept height as stale, so the next heightForWidth lays the text out again.
        cachedWidth_ = -1;
        updateGeometry();
    }
    QLabel::changeEvent(event);
}

}  // namespace spendlark
