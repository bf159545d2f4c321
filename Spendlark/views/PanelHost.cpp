#include "Spendlark/views/PanelHost.h"

#include <QCoreApplication>

#include "Spendlark/MainWindowPresenter.h"
#include "Spendlark/views/PanelView.h"

namespace spendlark {

QWidget* makePanel(AppModel& model, QWidget* parent) {
    PanelActions actions{[&model] { MainWindowPresenter::shared().showMainWindow(model); },
                         [] { QCoreApplication::quit(); }};
    return new PanelView(model, std::move(actions), parent);
}

}  // namespace spendlark
