#pragma once

#include <optional>
#include <string>

#include <QLabel>

#include "core/model/Decimal.h"

namespace spendlark {

struct AmountParts;

// An amount as formattedAmount shows it, on one line. When the label is narrower than its text,
// the currency's code gives way, cut with "…" by its width on screen with the fonts that draw
// it; the figure (sign, digits, decimal mark) is always shown whole, and the label never asks
// for less room than the figure with "…". text() holds the whole text, also the tooltip when
// the code is cut.
class AmountLabel : public QLabel {
    Q_OBJECT
public:
    AmountLabel(const std::optional<Decimal>& amount, const std::string& currencyCode,
                QWidget* parent = nullptr);

    // A currency code alone (a section's heading), cut by width the same way.
    static AmountLabel* currencyCode(const std::string& code, QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;
    // What the label shows at its present width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    AmountLabel(const AmountParts& parts, QWidget* parent);
    // The text with the code cut to fit `room` pixels; the code's isolate kept whole.
    QString withCodeIn(int room) const;
    void updateToolTip();

    QString before_;
    QString code_;
    QString after_;
    bool isolateCode_;
};

// formattedAmount for a line that wraps: a code from outside may break between any two of its
// characters, so a code wider than the line pushes the figure down instead of out of view.
QString wrappableAmountText(const std::optional<Decimal>& amount, const std::string& currencyCode);

}  // namespace spendlark
