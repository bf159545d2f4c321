#pragma once

class QWidget;

namespace spendlark {

class AppModel;

// Builds the menu-bar panel for the tray popup and the design-preview panel window: "Open app"
// goes to the main-window presenter, Quit ends the application.
QWidget* makePanel(AppModel& model, QWidget* parent = nullptr);

}  // namespace spendlark
