/*
 * Draws the closed box of a combo box with a text cut to fit. currentLine flattens the item to one
 * line, and shownText cuts that to the style's edit field and isolates it. Painting and the
 * tooltip both use shownText, so the tooltip appears just when the drawn text differs from the
 * whole line. It is worked out again when the index, the item data, the width, the font or the
 * style changes.
 */
#include "Spendlark/components/ElidingComboBox.h"

#include <QEvent>
#include <QStyleOptionComboBox>
#include <QStylePainter>

#include "Spendlark/base/RemoteText.h"

namespace spendlark {

ElidingComboBox::ElidingComboBox(QWidget* parent) : QComboBox(parent) {
    connect(this, &QComboBox::currentIndexChanged, this, &ElidingComboBox::updateToolTip);
    // A renamed item changes what the box shows without a new index.
    connect(model(), &QAbstractItemModel::dataChanged, this, &ElidingComboBox::updateToolTip);
}

QString ElidingComboBox::currentLine() const {
    QString line = currentText();
    // An item isolated already is isolated again once cut.
    if (line.size() >= 2 && line.front() == QChar(0x2068) && line.back() == QChar(0x2069)) {
        // Takes off the first strong isolate and the pop directional isolate at the two ends.
        line = line.mid(1, line.size() - 2);
    }
    for (QChar& c : line) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator) {
            c = QLatin1Char(' ');
        }
    }
    return line;
}

QString ElidingComboBox::shownText() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    // Cut before isolating, so the closing isolate is never the part that is cut.
    return isolatedText(fontMetrics().elidedText(currentLine(), Qt::ElideRight, field.width()));
}

void ElidingComboBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    // Replaced before the label is drawn, because the style draws the text that the option holds.
    option.currentText = shownText();
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

void ElidingComboBox::resizeEvent(QResizeEvent* event) {
    // The width of the edit field decides what is cut, so a resize can make the tooltip needed or
    // needless.
    QComboBox::resizeEvent(event);
    updateToolTip();
}

void ElidingComboBox::changeEvent(QEvent* event) {
    QComboBox::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        updateToolTip();
    }
}

void ElidingComboBox::updateToolTip() {
    const QString line = currentLine();
    // Both sides are isolated, so they differ only by a cut; the empty string removes an earlier
    // tooltip.
    setToolTip(shownText() != isolatedText(line) ? plainTextToolTip(line) : QString());
}

}  // namespace spendlark
