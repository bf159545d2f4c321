#pragma once

#include <functional>

class QWidget;

namespace spendlark {

class AppModel;

// Builds the menu-bar panel for the tray popup and the design-preview panel window: "Open app"
// calls openApp (the shell hands in its main-window presenter), Quit ends the application.
QWidget* makePanel(AppModel& model, std::function<void()> openApp, QWidget* parent = nullptr);

}  // namespace spendlark
