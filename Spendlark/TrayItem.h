#pragma once

#include <vector>

#include <QElapsedTimer>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include "core/model/Records.h"

namespace spendlark {

class AppModel;

// The text beside the icon on platforms that show one: a prefix ("Preview " or "Sample "),
// then "≈" and the first currency's complete total, or "--".
QString menuBarLabel(bool isDesignPreview, bool isSampleSelected,
                     const std::vector<CurrencyTotals>& totals);
// What a screen reader says for the item.
QString menuBarAccessibilityLabel(bool isDesignPreview, bool isSampleSelected,
                                  const std::vector<CurrencyTotals>& totals);
// Trays show no text beside the icon, so the tooltip carries the label over the
// accessibility text: always rich text, with every text escaped, so that outside text (a
// currency code) shows as written and never as markup.
QString trayToolTip(bool isDesignPreview, bool isSampleSelected,
                    const std::vector<CurrencyTotals>& totals);
QString trayToolTip(const AppModel& model);

// Where the panel's top-left corner goes for a tray item at `anchor`: centred on the item,
// below it in the upper half of the screen and above it in the lower half, kept inside
// `available` (the screen's available geometry).
QPoint panelPosition(const QRect& anchor, const QRect& available, const QSize& size);

// The tray icon: the brand image at 16 and 32 pixels, built once.
const QIcon& menuBarIcon();

// The application's tray item. Activating it opens the panel as a frameless popup next to the
// item; its context menu opens the main window or quits. While no tray host is present it
// keeps looking for one.
class TrayItem : public QObject {
    Q_OBJECT
public:
    explicit TrayItem(AppModel& model, QObject* parent = nullptr);
    ~TrayItem() override;

    // Shows the item; returns whether a tray host was there to take it.
    bool show();
    bool isHosted() const { return hosted_; }

    QString toolTip() const { return icon_.toolTip(); }
    QMenu* contextMenu() { return &menu_; }
    QWidget* panelPopup() const { return popup_; }

    // Opens the panel next to the item, or closes it when open.
    void togglePanel();
    // Opens the panel next to a tray item at `anchor` (global coordinates).
    void showPanelAt(const QRect& anchor);

signals:
    // A tray host appeared after the item was first shown without one.
    void hosted();

protected:
    // Ctrl+0 in the open menu (a menu takes the keys itself, so the action's shortcut does not),
    // and the menu's language and locale changes.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateTexts();
    void retryHost();
    QRect anchorRect() const;

    AppModel& model_;
    QSystemTrayIcon icon_;
    QMenu menu_;
    QAction* openAction_ = nullptr;
    QAction* quitAction_ = nullptr;
    QPointer<QWidget> popup_;
    QElapsedTimer popupClosed_;
    QTimer retryTimer_;
    bool hosted_ = false;
};

}  // namespace spendlark
