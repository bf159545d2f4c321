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

AmountLabel::AmountLabel(const std::optional<Decimal>& amount, const std::string& currencyCode,
                         QWidget* parent)
    : AmountLabel(formattedAmountParts(amount, currencyCode), parent) {}

AmountLabel::AmountLabel(const AmountParts& parts, QWidget* parent)
    : QLabel(parent),
      before_(QString::fromStdString(parts.before)),
      code_(QString::fromStdString(parts.code)),
      after_(QString::fromStdString(parts.after)),
      isolateCode_(parts.isolateCode) {
    setTextFormat(Qt::PlainText);
    setText(QString::fromStdString(parts.text()));
}

AmountLabel* AmountLabel::currencyCode(const std::string& code, QWidget* parent) {
    const QString shown = oneLineCurrencyCode(QString::fromStdString(code));
    return new AmountLabel(
        AmountParts{{}, shown.toStdString(), {}, currencyCodeNeedsIsolate(shown)}, parent);
}

QString AmountLabel::withCodeIn(int room) const {
    // Cut before isolating, so the closing isolate is never the part that is cut.
    QString code = fontMetrics().elidedText(code_, Qt::ElideRight, std::max(room, 0));
    if (code.isEmpty() && !code_.isEmpty()) {
        code = ellipsis;
    }
    return before_ + (isolateCode_ ? isolatedText(code) : code) + after_;
}

QSize AmountLabel::minimumSizeHint() const {
    const QMargins margins = contentsMargins();
    const QString least = code_.isEmpty() ? text() : withCodeIn(0);
    return {fontMetrics().horizontalAdvance(least) + margins.left() + margins.right(),
            QLabel::minimumSizeHint().height()};
}

QString AmountLabel::shownText() const {
    const QFontMetrics metrics = fontMetrics();
    const int width = contentsRect().width();
    if (code_.isEmpty() || metrics.horizontalAdvance(text()) <= width) {
        return text();
    }
    // The room left to the code is the label's less the figure's; shaping across the parts may
    // differ by a pixel or two from their sum, so the whole line is measured again.
    int room = width - metrics.horizontalAdvance(before_ + after_);
    QString shown = withCodeIn(room);
    for (int tries = 0; tries < 8 && metrics.horizontalAdvance(shown) > width && room > 0;
         ++tries) {
        room -= metrics.horizontalAdvance(shown) - width;
        shown = withCodeIn(room);
    }
    return shown;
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
