/*
 * Shows a money amount on one line and shortens only the currency code when the width runs out.
 * The amount is held as text before the code, the code, and text after it; fitting measures the
 * joined line, cuts the code and measures again. The label's painting, size hints and tooltip go
 * through the same fitting, so they agree on what is visible. For lines that may wrap, a separate
 * function adds break points inside the code instead of cutting it.
 */
#include "Spendlark/components/AmountLabel.h"

#include <algorithm>

#include <QEvent>
#include <QPainter>
#include <QTextBoundaryFinder>

#include "Spendlark/base/Localization.h"
#include "Spendlark/base/RemoteText.h"

namespace spendlark {

namespace {

const QString ellipsis(QChar(0x2026));

}  // namespace

AmountTexts AmountTexts::of(const AmountParts& parts) {
    return {QString::fromStdString(parts.before), QString::fromStdString(parts.code),
            QString::fromStdString(parts.after), parts.isolateCode};
}

QString AmountTexts::whole() const {
    return before + (isolateCode ? isolatedText(code) : code) + after;
}

QString AmountTexts::withCodeIn(const QFontMetrics& metrics, int room) const {
    // Cut before isolating, so the closing isolate is never the part that is cut.
    QString shown = metrics.elidedText(code, Qt::ElideRight, std::max(room, 0));
    // With too little room eliding can leave nothing at all; the "…" still tells the reader that a
    // code belongs here.
    if (shown.isEmpty() && !code.isEmpty()) {
        shown = ellipsis;
    }
    return before + (isolateCode ? isolatedText(shown) : shown) + after;
}

QString AmountTexts::fittedTo(const QFontMetrics& metrics, int width) const {
    const QString text = whole();
    // Without a code there is nothing to give way, so the figure is returned whole even when it is
    // wider than the width.
    if (code.isEmpty() || metrics.horizontalAdvance(text) <= width) {
        return text;
    }
    // The room left to the code is the width less the figure's; shaping across the parts may
    // differ by a pixel or two from their sum, so the whole line is measured again.
    int room = width - metrics.horizontalAdvance(before + after);
    QString shown = withCodeIn(metrics, room);
    // Each try takes the overshoot off the code's room: with width 100 and a figure of 70 the room
    // is 30, and a line measuring 103 lowers it to 27. The loop ends when the line fits, after
    // eight tries, or once the room is used up, when withCodeIn has clamped it to 0.
    for (int tries = 0; tries < 8 && metrics.horizontalAdvance(shown) > width && room > 0;
         ++tries) {
        room -= metrics.horizontalAdvance(shown) - width;
        shown = withCodeIn(metrics, room);
    }
    return shown;
}

QString AmountTexts::withShortCode(const QFontMetrics& metrics) const {
    return fittedTo(metrics, metrics.horizontalAdvance(before + after) +
                                 metrics.horizontalAdvance(QStringLiteral("WWW")));
}

AmountLabel::AmountLabel(const std::optional<Decimal>& amount, const std::string& currencyCode,
                         QWidget* parent)
    : AmountLabel(formattedAmountParts(amount, currencyCode), parent) {}

AmountLabel::AmountLabel(const AmountParts& parts, QWidget* parent)
    : QLabel(parent), parts_(AmountTexts::of(parts)) {
    setTextFormat(Qt::PlainText);
    // updateToolTip compares text() with the fitted text, so the label must hold the uncut form.
    setText(parts_.whole());
}

AmountLabel* AmountLabel::currencyCode(const std::string& code, QWidget* parent) {
    const QString shown = oneLineCurrencyCode(QString::fromStdString(code));
    // With nothing before or after it, the code is the whole line and takes all the width in
    // fittedTo.
    return new AmountLabel(
        AmountParts{{}, shown.toStdString(), {}, currencyCodeNeedsIsolate(shown)}, parent);
}

QSize AmountLabel::sizeHint() const {
    const QMargins margins = contentsMargins();
    return {fontMetrics().horizontalAdvance(parts_.withShortCode(fontMetrics())) + margins.left() +
                margins.right(),
            QLabel::sizeHint().height()};
}

QSize AmountLabel::minimumSizeHint() const {
    const QMargins margins = contentsMargins();
    // Room 0 gives the figure with the code at its shortest, the narrowest form fittedTo falls
    // back to.
    const QString least = parts_.code.isEmpty() ? text() : parts_.withCodeIn(fontMetrics(), 0);
    return {fontMetrics().horizontalAdvance(least) + margins.left() + margins.right(),
            QLabel::minimumSizeHint().height()};
}

QString AmountLabel::shownText() const {
    return parts_.fittedTo(fontMetrics(), contentsRect().width());
}

void AmountLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    painter.drawText(contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine,
                     shownText());
}

void AmountLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    updateToolTip();
}

void AmountLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // Another font changes the measured widths without any resize, so whether the code is cut must
    // be decided again.
    if (event->type() == QEvent::FontChange) {
        updateToolTip();
    }
}

void AmountLabel::updateToolTip() {
    setToolTip(shownText() != text() ? plainTextToolTip(text()) : QString());
}

QString wrappableAmountText(const std::optional<Decimal>& amount, const std::string& currencyCode) {
    const AmountParts parts = formattedAmountParts(amount, currencyCode);
    if (!parts.isolateCode) {
        return QString::fromStdString(parts.text());
    }
    const QString code = QString::fromStdString(parts.code);
    QString breakable;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, code);
    qsizetype start = 0;
    // Breaks go between graphemes, so a surrogate pair or a letter with its combining marks stays
    // together. Three one-unit graphemes give the boundaries 1, 2 and 3 and then -1, which ends
    // the loop; two breaks are inserted, none before the first.
    for (qsizetype end = graphemes.toNextBoundary(); end > 0; end = graphemes.toNextBoundary()) {
        if (start > 0) {
            breakable += QChar(0x200B);
        }
        breakable += code.mid(start, end - start);
        start = end;
    }
    return QString::fromStdString(parts.before) + isolatedText(breakable) +
           QString::fromStdString(parts.after);
}

}  // namespace spendlark
