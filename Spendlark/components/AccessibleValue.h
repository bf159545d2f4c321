#pragma once

#include <QAccessible>
#include <QString>

class QWidget;

namespace spendlark {

// Gives a painted widget an accessible role and a value text (a chart's first and last point,
// a bar's days or share), which plain widgets cannot carry. The description holds the same
// text for tools that read only names and descriptions.
void setAccessibleValueText(QWidget* widget, QAccessible::Role role, const QString& value);

// Keeps a widget out of assistive tools' reading (a text that another element already says).
void hideFromAccessibility(QWidget* widget);

}  // namespace spendlark
