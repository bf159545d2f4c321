/*
 * Shows and hides a piece of content under an arrow button. A click and a call from outside both
 * go through setExpanded, which stores the state, has apply update the arrow and the content, and
 * then tells listeners. The content is built once and afterwards only hidden, so it keeps its
 * state while the group is shut.
 */
#include "Spendlark/components/DisclosureGroup.h"

#include <QHBoxLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace spendlark {

DisclosureGroup::DisclosureGroup(const QString& label, std::function<QWidget*()> makeContent,
                                 QWidget* parent)
    : QWidget(parent), makeContent_(std::move(makeContent)) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(6);
    button_ = new QToolButton(this);
    // Button text takes a single "&" as a mnemonic mark, so it is doubled here; the accessible
    // name below takes the label as it is.
    button_->setText(QString(label).replace(QLatin1Char('&'), QStringLiteral("&&")));
    button_->setAccessibleName(label);
    button_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button_->setAutoRaise(true);
    button_->setArrowType(Qt::RightArrow);
    button_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    layout_->addWidget(button_);
    // Not a checkable button: a checked tool button is drawn pressed, which no disclosure is.
    connect(button_, &QToolButton::clicked, this, [this] { setExpanded(!expanded_); });
}

void DisclosureGroup::setExpanded(bool expanded) {
    if (expanded == expanded_) {
        return;
    }
    expanded_ = expanded;
    apply(expanded);
    // Emitted last, so that a listener finds the arrow and the content already up to date.
    emit expandedChanged(expanded);
}

void DisclosureGroup::setLabelFont(const QFont& font) {
    button_->setFont(font);
}

void DisclosureGroup::apply(bool expanded) {
    button_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    // A function that returned null is called again at the next expansion, since content_ is still
    // null.
    if (expanded && !content_ && makeContent_) {
        content_ = makeContent_();
        if (content_) {
            // Indented under the label, as disclosed content is.
            auto* row = new QHBoxLayout;
            row->setContentsMargins(18, 0, 0, 0);
            row->addWidget(content_);
            layout_->addLayout(row);
        }
    }
    if (content_) {
        content_->setVisible(expanded);
    }
}

}  // namespace spendlark
