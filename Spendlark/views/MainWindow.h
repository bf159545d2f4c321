#pragma once

#include <QWidget>

namespace spendlark {

class MainWindowRoot : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
};

}  // namespace spendlark
