#pragma once

#include <optional>
#include <string>

#include <QFontMetrics>
#include <QLabel>
#include <QString>

#include "core/model/Decimal.h"

namespace spendlark {

struct AmountParts;

// An amount's parts (formattedAmountParts) as the views show them: the currency's code gives way
// when room is short, cut with "…" by its width on screen with the font that draws it; the
// figure (sign, digits, decimal mark) is always shown whole.
struct AmountTexts {
    QString before;
    QString code;
    QString after;
    bool isolateCode = false;

    static AmountTexts of(const AmountParts& parts);
    // formattedAmount's text.
    QString whole() const;
    // The text with the code cut to fit `room` pixels; the code's isolate kept whole.
    QString withCodeIn(const QFontMetrics& metrics, int room) const;
    // The text within `width` pixels where the figure allows: whole when it fits, else with
    // the code cut, down to "…".
    QString fittedTo(const QFontMetrics& metrics, int width) const;
    // The text with a code no wider than three wide letters, which every ISO code fits in: what
    // an amount asks room for, so a long code from outside cannot crowd out what is beside it.
    QString withShortCode(const QFontMetrics& metrics) const;
};

// An amount as formattedAmount shows it, on one line. When the label is narrower than its text,
// the currency's code gives way, cut with "…" by its width on screen with the fonts that draw
// it; the figure (sign, digits, decimal mark) is always shown whole, and the label never asks
// for less room than the figure with "…", nor for more than the figure with a short code
// (withShortCode). text() holds the whole text, also the tooltip when the code is cut.
class AmountLabel : public QLabel {
    Q_OBJECT
public:
    AmountLabel(const std::optional<Decimal>& amount, const std::string& currencyCode,
                QWidget* parent = nullptr);

    // A currency code alone (a section's heading), cut by width the same way.
    static AmountLabel* currencyCode(const std::string& code, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // What the label shows at its present width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    AmountLabel(const AmountParts& parts, QWidget* parent);
    void updateToolTip();

    AmountTexts parts_;
};

// formattedAmount for a line that wraps: a code from outside may break between any two of its
// characters, so a code wider than the line pushes the figure down instead of out of view.
QString wrappableAmountText(const std::optional<Decimal>& amount, const std::string& currencyCode);

}  // namespace spendlark
