#pragma once

#include <QLabel>
#include <QString>

#include "Spendlark/base/ProductNaming.h"

namespace spendlark {

// Plain text that wraps at word boundaries and, where a word does not fit, between any two
// letters: outside text without spaces (a long service name) takes the width it is given and
// never widens its page. Text past `maximumLength` characters is cut with "…" and goes into the
// tooltip, itself cut past toolTipTextLength characters.
class BreakingLabel : public QLabel {
public:
    static constexpr int maximumLength = static_cast<int>(displayNameLength);

    explicit BreakingLabel(const QString& text, QWidget* parent = nullptr);

    // The text as shown: the whole text, or its first `maximumLength` characters and "…".
    static QString shownText(const QString& text);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    mutable int cachedWidth_ = -1;
    mutable int cachedHeight_ = 0;
};

}  // namespace spendlark
