#pragma once

#include <functional>

#include <QString>
#include <QWidget>

class QToolButton;
class QVBoxLayout;

namespace spendlark {

// A labelled group whose content shows and hides under an arrow button, collapsed at first.
// The content is built on first expansion, so a long list costs nothing while it stays shut.
// The label is plain text (an "&" is shown, never a mnemonic).
class DisclosureGroup : public QWidget {
    Q_OBJECT
public:
    DisclosureGroup(const QString& label, std::function<QWidget*()> makeContent,
                    QWidget* parent = nullptr);

    bool isExpanded() const { return expanded_; }
    void setExpanded(bool expanded);
    void setLabelFont(const QFont& font);
    QToolButton* button() const { return button_; }
    // Null until the group was first expanded.
    QWidget* content() const { return content_; }

signals:
    void expandedChanged(bool expanded);

private:
    void apply(bool expanded);

    QToolButton* button_;
    QVBoxLayout* layout_;
    std::function<QWidget*()> makeContent_;
    QWidget* content_ = nullptr;
    bool expanded_ = false;
};

}  // namespace spendlark
