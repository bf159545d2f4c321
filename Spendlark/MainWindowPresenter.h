#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

namespace spendlark {

class AppModel;

// The main window's frame: tells its presenter when it closes.
class MainWindowFrame : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

signals:
    void closing();

protected:
    void closeEvent(QCloseEvent* event) override;
};

inline constexpr const char* mainWindowTitle = "Spendlark for Cloudflare®";
inline constexpr const char* designPreviewWindowTitle =
    "Spendlark for Cloudflare® · Design Preview / 设计预览";

// Opens, brings forward and tears down the one main window, and asks for the regular
// activation policy while it is open and the accessory one once it has closed.
class MainWindowPresenter : public QObject {
    Q_OBJECT
public:
    // The one instance, created on first use and never released.
    static MainWindowPresenter& shared();

    // Opens the main window for model, or brings the open one forward (which keeps the model
    // it was opened with).
    void showMainWindow(AppModel& model);

    // The main window while it exists.
    MainWindowFrame* window() const { return window_; }

signals:
    // After the window has been shown or brought forward.
    void mainWindowShown();

private:
    MainWindowPresenter() = default;
    void windowWillClose(MainWindowFrame* window);

    QPointer<MainWindowFrame> window_;
    QPointer<AppModel> model_;
};

// Centres a top-level window on the screen under the mouse pointer (else the primary one).
void centerOnScreen(QWidget* window);

}  // namespace spendlark
