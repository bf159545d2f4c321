#pragma once

#include <QComboBox>

namespace spendlark {

// A menu whose closed box shows its current item on one line, isolated from the text around
// it and cut with "…" at the end when it is wider than the box, instead of being clipped in the
// middle of a letter; the item is then in the box's tooltip (cut past toolTipTextLength
// characters, as every tooltip of outside text).
class ElidingComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ElidingComboBox(QWidget* parent = nullptr);

    // What the closed box shows at its present width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The current item on one line: line breaks and other control characters become spaces.
    QString currentLine() const;
    void updateToolTip();
};

}  // namespace spendlark
