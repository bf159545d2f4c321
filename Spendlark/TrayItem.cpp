#include "Spendlark/TrayItem.h"

#include <algorithm>
#include <functional>
#include <utility>

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include "Spendlark/MainWindowPresenter.h"
#include "Spendlark/base/Localization.h"
#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/views/PanelHost.h"

namespace spendlark {

namespace {

// How often to look for a tray host while there is none.
constexpr int hostRetryMs = 5000;
// A click on the item that closed the open panel must not open it again at once.
constexpr qint64 reopenGuardMs = 250;

// "Open main window", in the menu, the panel and the main window alike.
QKeySequence openMainWindowKeys() {
    return QKeySequence(Qt::CTRL | Qt::Key_0);
}

bool isOpenMainWindowKey(const QKeyEvent& event) {
    return QKeySequence(event.keyCombination()) == openMainWindowKeys();
}

// The first totals entry's complete current total, if it has one.
std::optional<Decimal> completeFirstTotal(const std::vector<CurrencyTotals>& totals) {
    if (totals.empty()) {
        return std::nullopt;
    }
    const CurrencyTotals& first = totals.front();
    if (!first.isComplete || !first.fixedCost || !first.usageCost) {
        return std::nullopt;
    }
    return first.total();
}

QString amountText(const std::optional<Decimal>& total, const std::vector<CurrencyTotals>& totals) {
    return QString::fromStdString(formattedAmount(total, totals.front().currency));
}

// The brand image is missing: a filled lightning bolt in its place.
void paintBolt(QPainter& painter, const QRectF& bounds) {
    const qreal w = bounds.width();
    const qreal h = bounds.height();
    QPainterPath bolt;
    bolt.moveTo(bounds.left() + 0.60 * w, bounds.top());
    bolt.lineTo(bounds.left() + 0.15 * w, bounds.top() + 0.58 * h);
    bolt.lineTo(bounds.left() + 0.47 * w, bounds.top() + 0.58 * h);
    bolt.lineTo(bounds.left() + 0.38 * w, bounds.bottom());
    bolt.lineTo(bounds.left() + 0.85 * w, bounds.top() + 0.40 * h);
    bolt.lineTo(bounds.left() + 0.53 * w, bounds.top() + 0.40 * h);
    bolt.closeSubpath();
    painter.fillPath(bolt, QColor(0xF6, 0x82, 0x1F));
}

bool isBlank(const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) != 0) {
                return false;
            }
        }
    }
    return true;
}

QPixmap iconPixmap(int pixels) {
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const QRectF bounds(0, 0, pixels, pixels);
    for (bool fallback : {false, true}) {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        fallback ? paintBolt(painter, bounds) : BrandMark::paint(painter, bounds);
        painter.end();
        if (!isBlank(image)) {
            break;
        }
    }
    return QPixmap::fromImage(image);
}

// The popup that holds the panel; it hides when the user clicks elsewhere and is kept for the
// next click, current with the model all the while.
class PanelPopup : public QWidget {
public:
    PanelPopup(AppModel& model, std::function<void()> hidden)
        : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint), hidden_(std::move(hidden)) {
        setWindowTitle(QStringLiteral("Spendlark panel"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSizeConstraint(QLayout::SetFixedSize);
        const auto open = [&model] { MainWindowPresenter::shared().showMainWindow(model); };
        layout->addWidget(makePanel(model, open, this));
        auto* shortcut = new QShortcut(openMainWindowKeys(), this, open);
        shortcut->setContext(Qt::WindowShortcut);
    }

    // Where the popup stands, as the item and its screen were when it opened.
    void placeAt(const QRect& anchor, const QRect& available) {
        anchor_ = anchor;
        available_ = available;
        move(panelPosition(anchor_, available_, size()));
    }

protected:
    // A row that comes or goes while the panel is open changes its height: it is placed
    // again, so it never reaches past the screen or over the item.
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (isVisible() && available_.isValid()) {
            move(panelPosition(anchor_, available_, size()));
        }
    }
    void hideEvent(QHideEvent* event) override {
        QWidget::hideEvent(event);
        if (hidden_) {
            hidden_();
        }
    }

private:
    std::function<void()> hidden_;
    QRect anchor_;
    QRect available_;
};

}  // namespace

QPoint panelPosition(const QRect& anchor, const QRect& available, const QSize& size) {
    // Below an item in the upper half of the screen, above one in the lower half.
    const bool below = anchor.center().y() < available.center().y();
    int x = anchor.center().x() - size.width() / 2;
    int y = below ? anchor.bottom() + 1 : anchor.top() - size.height();
    x = std::clamp(x, available.left(),
                   std::max(available.left(), available.right() + 1 - size.width()));
    y = std::clamp(y, available.top(),
                   std::max(available.top(), available.bottom() + 1 - size.height()));
    return {x, y};
}

QString menuBarLabel(bool isDesignPreview, bool isSampleSelected,
                     const std::vector<CurrencyTotals>& totals) {
    QString text;
    if (isDesignPreview) {
        text = localizedText("Preview ", "预览 ");
    } else if (isSampleSelected) {
        text = localizedText("Sample ", "示例 ");
    }
    const auto total = completeFirstTotal(totals);
    text += total ? QStringLiteral("≈") + amountText(total, totals) : QStringLiteral("--");
    return text;
}

QString menuBarAccessibilityLabel(bool isDesignPreview, bool isSampleSelected,
                                  const std::vector<CurrencyTotals>& totals) {
    QString text;
    if (isDesignPreview) {
        text = localizedText("Preview, ", "预览，");
    } else if (isSampleSelected) {
        text = localizedText("Local sample data, ", "本地示例数据，");
    }
    text += localizedText("Cloudflare® billing estimate", "Cloudflare® 账户费用估算");
    text += QStringLiteral(": ");
    const auto total = completeFirstTotal(totals);
    text += total ? amountText(total, totals) : localizedText("Unavailable", "暂不可用");
    return text;
}

QString trayToolTip(bool isDesignPreview, bool isSampleSelected,
                    const std::vector<CurrencyTotals>& totals) {
    // Tooltips are taken as markup whenever their start looks like it; a text of our own that
    // is rich from its first character leaves nothing to guess.
    return QStringLiteral("<p style=\"white-space:pre\">") +
           menuBarLabel(isDesignPreview, isSampleSelected, totals).toHtmlEscaped() +
           QStringLiteral("<br>") +
           menuBarAccessibilityLabel(isDesignPreview, isSampleSelected, totals).toHtmlEscaped() +
           QStringLiteral("</p>");
}

QString trayToolTip(const AppModel& model) {
    return trayToolTip(model.isDesignPreview(), model.isSampleSelected(), model.currentTotals());
}

const QIcon& menuBarIcon() {
    static const QIcon icon = [] {
        QIcon result;
        result.addPixmap(iconPixmap(16));
        result.addPixmap(iconPixmap(32));
        return result;
    }();
    return icon;
}

TrayItem::TrayItem(AppModel& model, QObject* parent) : QObject(parent), model_(model) {
    icon_.setIcon(menuBarIcon());

    openAction_ = menu_.addAction(QString());
    openAction_->setShortcut(openMainWindowKeys());
    connect(openAction_, &QAction::triggered, this,
            [this] { MainWindowPresenter::shared().showMainWindow(model_); });
    menu_.addSeparator();
    quitAction_ = menu_.addAction(QString());
    connect(quitAction_, &QAction::triggered, qApp, &QCoreApplication::quit);
    icon_.setContextMenu(&menu_);

    connect(&icon_, &QSystemTrayIcon::activated, this, [this](auto reason) {
        if (reason == QSystemTrayIcon::Trigger) {
            togglePanel();
        }
    });
    // The panel gives way to the main window, as a menu-bar panel loses focus to it.
    connect(&MainWindowPresenter::shared(), &MainWindowPresenter::mainWindowShown, this, [this] {
        if (popup_) {
            popup_->close();
        }
    });
    // The figure is the selected account's: other accounts' snapshots leave it alone.
    for (auto signal : {&AppModel::accountsChanged, &AppModel::selectedIDChanged}) {
        connect(&model_, signal, this, &TrayItem::updateTexts);
    }
    connect(&model_, &AppModel::snapshotChanged, this, [this](const std::string& accountID) {
        if (accountID == model_.selectedID()) {
            updateTexts();
        }
    });
    // The menu hears of a new language or locale as every widget does, and takes Ctrl+0 while
    // it is open.
    menu_.installEventFilter(this);
    updateTexts();

    retryTimer_.setInterval(hostRetryMs);
    connect(&retryTimer_, &QTimer::timeout, this, &TrayItem::retryHost);
}

TrayItem::~TrayItem() {
    delete popup_;
    // The platform's copies of the menu's entries go only with the entries removed one by
    // one; a menu destroyed whole leaves them behind.
    menu_.clear();
}

bool TrayItem::show() {
    hosted_ = QSystemTrayIcon::isSystemTrayAvailable();
    icon_.show();
    if (!hosted_) {
        retryTimer_.start();
    }
    return hosted_;
}

void TrayItem::retryHost() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        return;
    }
    retryTimer_.stop();
    // Showing again makes the platform look for the host that has just appeared.
    icon_.hide();
    icon_.show();
    hosted_ = true;
    emit hosted();
}

void TrayItem::updateTexts() {
    icon_.setToolTip(trayToolTip(model_));
    // Our own texts: no "&" from outside reaches the menu.
    openAction_->setText(localizedText("Open main window", "打开主窗口"));
    quitAction_->setText(localizedText("Quit", "退出"));
}

bool TrayItem::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &menu_ &&
        (event->type() == QEvent::LanguageChange || event->type() == QEvent::LocaleChange)) {
        updateTexts();
    }
    if (watched != &menu_ ||
        (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) ||
        !isOpenMainWindowKey(*static_cast<QKeyEvent*>(event))) {
        return QObject::eventFilter(watched, event);
    }
    // Taking the override keeps the application's shortcuts out of it; the press that follows
    // opens the window, once.
    event->accept();
    if (event->type() == QEvent::KeyPress) {
        menu_.hide();
        openAction_->trigger();
    }
    return true;
}

QRect TrayItem::anchorRect() const {
    const QRect geometry = icon_.geometry();
    if (geometry.isValid() && !geometry.isEmpty()) {
        return geometry;
    }
    // StatusNotifier hosts do not say where the item is; the click was at the pointer.
    return QRect(QCursor::pos(), QSize(1, 1));
}

void TrayItem::togglePanel() {
    if (popup_ && popup_->isVisible()) {
        popup_->close();
        return;
    }
    if (popupClosed_.isValid() && popupClosed_.elapsed() < reopenGuardMs) {
        return;
    }
    showPanelAt(anchorRect());
}

void TrayItem::showPanelAt(const QRect& anchor) {
    // Built at the first click and kept: later clicks only show it.
    if (!popup_) {
        popup_ = new PanelPopup(model_, [this] { popupClosed_.start(); });
    }
    auto* popup = static_cast<PanelPopup*>(popup_.data());
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    popup->adjustSize();
    const QRect area =
        screen != nullptr ? screen->availableGeometry() : QRect(QPoint(), popup->size());
    if (screen != nullptr) {
        popup->setScreen(screen);
    }
    popup->placeAt(anchor, area);
    popup->show();
    popup->activateWindow();
}

}  // namespace spendlark
