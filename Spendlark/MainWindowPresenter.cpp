/*
 * Keeps at most one main window and follows it from opening to closing. showMainWindow raises the
 * existing frame or builds a new one and wires its closing signal to windowWillClose, which resets
 * the model's discovery, forgets both pointers and schedules the frame's deletion, so the next
 * call builds a fresh window.
 */
#include "Spendlark/MainWindowPresenter.h"

#include <QAction>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QtDebug>

#include "Spendlark/ActivationPolicy.h"
#include "Spendlark/base/Localization.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/views/MainWindow.h"

namespace spendlark {

void MainWindowFrame::closeEvent(QCloseEvent* event) {
    // The base class runs first because the event's accepted state decides: a refused close leaves
    // the window open and emits nothing.
    QWidget::closeEvent(event);
    if (event->isAccepted()) {
        emit closing();
    }
}

MainWindowPresenter& MainWindowPresenter::shared() {
    static MainWindowPresenter* presenter = new MainWindowPresenter();
    return *presenter;
}

void centerOnScreen(QWidget* window) {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen == nullptr) {
        return;
    }
    // A 1100 by 780 window on an available area of 1920 by 1040 at the origin lands at (410, 130).
    QRect frame(QPoint(0, 0), window->size());
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

void MainWindowPresenter::showMainWindow(AppModel& model) {
    if (!activation::setActivationPolicy(ActivationPolicy::regular)) {
        qWarning("Could not switch application activation policy to regular.");
    }
    if (window_) {
        // Clears only the minimized bit, so a maximized window comes back maximized.
        window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
        window_->show();
        window_->raise();
        window_->activateWindow();
        emit mainWindowShown();
        return;
    }

    auto* window = new MainWindowFrame;
    window->setWindowTitle(
        QString::fromUtf8(model.isDesignPreview() ? designPreviewWindowTitle : mainWindowTitle));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new SettingsView(model));
    window->setMinimumSize(900, 650);
    window->resize(1100, 780);

    // The platform's "Open main window" command; here it only brings this window forward.
    auto* openAction = new QAction(window);
    openAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_0));
    openAction->setShortcutContext(Qt::ApplicationShortcut);
    // While this window exists the call takes the early branch above; the action belongs to the
    // window and goes with it.
    connect(openAction, &QAction::triggered, this, [this, &model] { showMainWindow(model); });
    window->addAction(openAction);

    connect(window, &MainWindowFrame::closing, this, [this, window] { windowWillClose(window); });
    model_ = &model;
    window_ = window;

    centerOnScreen(window);
    window->show();
    window->raise();
    window->activateWindow();
    emit mainWindowShown();
}

void MainWindowPresenter::windowWillClose(MainWindowFrame* window) {
    // Once window_ is cleared below, a repeated closing signal from the same frame ends here.
    if (window != window_) {
        return;
    }
    if (model_) {
        model_->resetDiscovery();
    }
    window_ = nullptr;
    model_ = nullptr;
    window->disconnect(this);
    // The call comes from inside the frame's own closeEvent, so deleting it at once would destroy
    // an object still in use.
    window->deleteLater();
    if (!activation::setActivationPolicy(ActivationPolicy::accessory)) {
        qWarning("Could not switch application activation policy to accessory.");
    }
}

}  // namespace spendlark
