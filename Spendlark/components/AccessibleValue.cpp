/*
 * Gives widgets their own accessible role, value text or hidden state through a Qt accessibility
 * factory. The data comes either from dynamic properties set on the widget or from an
 * AccessibleValueProvider that the widget also inherits from. Both routes install the factory
 * first; the property route then drops any plain interface Qt has already cached, so that the next
 * query builds the custom one.
 */
#include "Spendlark/components/AccessibleValue.h"

#include <QAccessibleWidget>
#include <QVariant>
#include <QWidget>

namespace spendlark {

namespace {

constexpr char valueProperty[] = "spendlarkAccessibleValue";
constexpr char roleProperty[] = "spendlarkAccessibleRole";
constexpr char hiddenProperty[] = "spendlarkAccessibleHidden";

class ValueTextAccessible : public QAccessibleWidget {
public:
    ValueTextAccessible(QWidget* widget, QAccessible::Role role)
        : QAccessibleWidget(widget, role) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) {
            // A cross-cast: the provider class is unrelated to QWidget, so this succeeds only for
            // widgets that inherit from both. The provider wins over the property.
            if (const auto* provider = dynamic_cast<const AccessibleValueProvider*>(widget())) {
                return provider->accessibleValueText();
            }
            // Read afresh on each query, so an interface that is already cached reports the value
            // set last.
            return widget()->property(valueProperty).toString();
        }
        return QAccessibleWidget::text(kind);
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        if (widget()->property(hiddenProperty).toBool()) {
            state.invisible = true;
        }
        return state;
    }
};

QAccessibleInterface* valueTextFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) {
        return nullptr;
    }
    if (const auto* provider = dynamic_cast<const AccessibleValueProvider*>(widget)) {
        return new ValueTextAccessible(widget, provider->accessibleRole());
    }
    // Null hands the widget on to Qt's other factories; ordinary widgets must end here, since this
    // factory is asked about them too.
    if (!widget->property(valueProperty).isValid() && !widget->property(hiddenProperty).isValid()) {
        return nullptr;
    }
    const auto role = static_cast<QAccessible::Role>(widget->property(roleProperty).toInt());
    return new ValueTextAccessible(widget, role);
}

void installFactory() {
    static const bool installed = [] {
        QAccessible::installFactory(valueTextFactory);
        return true;
    }();
    (void)installed;
}

// Setting a widget's name or text already made and cached a plain interface for it; drop that
// so that the next query goes through the factory.
void dropPlainInterface(QWidget* widget) {
    QAccessibleInterface* existing = QAccessible::queryAccessibleInterface(widget);
    if (existing && !dynamic_cast<ValueTextAccessible*>(existing)) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(existing));
    }
}

}  // namespace

AccessibleValueProvider::AccessibleValueProvider() {
    installFactory();
}

void setAccessibleValueText(QWidget* widget, QAccessible::Role role, const QString& value) {
    installFactory();
    widget->setProperty(roleProperty, static_cast<int>(role));
    widget->setProperty(valueProperty, value);
    dropPlainInterface(widget);
    widget->setAccessibleDescription(value);
}

void hideFromAccessibility(QWidget* widget) {
    installFactory();
    // Replaces a role set earlier by setAccessibleValueText, whose value property stays in place.
    widget->setProperty(roleProperty, static_cast<int>(QAccessible::StaticText));
    widget->setProperty(hiddenProperty, true);
    dropPlainInterface(widget);
}

}  // namespace spendlark
