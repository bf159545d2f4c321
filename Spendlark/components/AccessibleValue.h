#pragma once

#include <QAccessible>
#include <QString>

class QWidget;

namespace spendlark {

// Gives a painted widget an accessible role and a value text (a chart's first and last point,
// a bar's days or share), which plain widgets cannot carry. The description holds the same
// text for tools that read only names and descriptions.
void setAccessibleValueText(QWidget* widget, QAccessible::Role role, const QString& value);

// A painted widget that works its accessible value out only when a tool asks for it (a list of
// hundreds of compact charts would otherwise format two dates and amounts each up front).
class AccessibleValueProvider {
public:
    virtual ~AccessibleValueProvider() = default;
    virtual QAccessible::Role accessibleRole() const = 0;
    virtual QString accessibleValueText() const = 0;

protected:
    AccessibleValueProvider();
};

// Keeps a widget out of assistive tools' reading (a text that another element already says).
void hideFromAccessibility(QWidget* widget);

}  // namespace spendlark
