#include "Spendlark/components/AccessibleValue.h"

#include <QAccessibleWidget>
#include <QVariant>
#include <QWidget>

namespace spendlark {

namespace {

constexpr char valueProperty[] = "spendlarkAccessibleValue";
constexpr char roleProperty[] = "spendlarkAccessibleRole";

class ValueTextAccessible : public QAccessibleWidget {
public:
    ValueTextAccessible(QWidget* widget, QAccessible::Role role)
        : QAccessibleWidget(widget, role) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) {
            return widget()->property(valueProperty).toString();
        }
        return QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface* valueTextFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget || !widget->property(valueProperty).isValid()) {
        return nullptr;
    }
    const auto role = static_cast<QAccessible::Role>(widget->property(roleProperty).toInt());
    return new ValueTextAccessible(widget, role);
}

}  // namespace

void setAccessibleValueText(QWidget* widget, QAccessible::Role role, const QString& value) {
    static const bool installed = [] {
        QAccessible::installFactory(valueTextFactory);
        return true;
    }();
    (void)installed;
    widget->setProperty(roleProperty, static_cast<int>(role));
    widget->setProperty(valueProperty, value);
    // Setting the widget's name already made and cached a plain interface for it; drop that so
    // that the next query builds one that carries the value.
    QAccessibleInterface* existing = QAccessible::queryAccessibleInterface(widget);
    if (existing && !dynamic_cast<ValueTextAccessible*>(existing)) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(existing));
    }
    widget->setAccessibleDescription(value);
}

}  // namespace spendlark
