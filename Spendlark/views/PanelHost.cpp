/*
 * Bundles the caller's openApp with a callback that quits the application and gives both to a new
 * PanelView.
 */
#include "Spendlark/views/PanelHost.h"

#include <QCoreApplication>

#include "Spendlark/views/PanelView.h"

namespace spendlark {

QWidget* makePanel(AppModel& model, std::function<void()> openApp, QWidget* parent) {
    PanelActions actions{std::move(openApp), [] { QCoreApplication::quit(); }};
    return new PanelView(model, std::move(actions), parent);
}

}  // namespace spendlark
