#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QWidget>

class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace spendlark {

class AppModel;
class StatusPill;

// What the panel's two shell buttons do; the host decides (main-window presenter, quitting).
struct PanelActions {
    std::function<void()> openApp;
    std::function<void()> quit;
};

// The tray panel: the selected account's figures per currency, the account picker, Refresh,
// "Open app" and Quit. It keeps no state of its own: every change signal of the model it reads
// brings its rows in line with the model again.
class PanelView : public QWidget {
    Q_OBJECT
public:
    // The panel's width, padding included.
    static constexpr int panelWidth = 320;

    PanelView(AppModel& model, PanelActions actions, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // A change of the user's language or locale draws every text again.
    void changeEvent(QEvent* event) override;

private:
    void sync();
    void syncPicker();
    void rebuildFigures();
    void refreshSelected();
    void fitHeight();

    AppModel& model_;
    PanelActions actions_;

    QVBoxLayout* stack_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QHBoxLayout* demoHeader_ = nullptr;
    StatusPill* demoPill_ = nullptr;
    QLabel* emptyNote_ = nullptr;
    QPushButton* restoreButton_ = nullptr;
    QWidget* picker_ = nullptr;
    QLabel* pickerTitle_ = nullptr;
    QComboBox* accountPicker_ = nullptr;
    // (display name, id) of the picker's items as last filled.
    std::vector<std::pair<QString, std::string>> pickerItems_;
    // The list or the language changed since the items were filled.
    bool pickerStale_ = true;
    QWidget* sampleNote_ = nullptr;
    QLabel* sampleNoteText_ = nullptr;
    QWidget* figures_ = nullptr;
    QLabel* statusLine_ = nullptr;
    QLabel* noDataLine_ = nullptr;
    QLabel* errorLine_ = nullptr;
    QPushButton* refreshButton_ = nullptr;
    QPushButton* openButton_ = nullptr;
    QPushButton* quitButton_ = nullptr;
};

}  // namespace spendlark
