/*
 * Lays out the main window as a sidebar of page rows beside a scrolling pane, and switches the
 * page in that pane. A row click or a shortcut calls setPage, which checks the matching row and
 * lets showDetail replace the page widget. page_ is the chosen page and shownPage_ the one built
 * in the pane; they differ at first, because the constructor shows Overview without choosing it
 * and the first show event makes the choice. The viewport's resize events set the width of the
 * column that holds the page.
 */
#include "Spendlark/views/MainWindow.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

#include "Spendlark/base/BundleInfo.h"
#include "Spendlark/base/LaunchArguments.h"
#include "Spendlark/base/Localization.h"
#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/components/StringTable.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/views/ViewHelpers.h"

namespace spendlark {

namespace {

constexpr int sidebarWidth = 220;
// The column stops growing here: with the padding of 32 on both sides, a pane of 1044 or more
// gives the full 980.
constexpr int maxContentWidth = 980;
constexpr int detailPadding = 32;
constexpr int rowIconSize = 16;
constexpr int iconSpacing = 8;

// A plain area filled with a brand colour resolved at paint time.
class FilledArea : public QWidget {
public:
    FilledArea(const BrandColor& color, QWidget* parent = nullptr)
        : QWidget(parent), color_(color) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), color_.current());
    }
    void changeEvent(QEvent* event) override {
        if (BrandPalette::isAppearanceChange(event->type())) {
            // Only a repaint is needed, because paintEvent asks the brand colour for its current
            // value each time.
            update();
        }
        QWidget::changeEvent(event);
    }

private:
    BrandColor color_;
};

QString versionText() {
    std::string version = bundle::shortVersion();
    if (version.empty()) {
        // An empty bundle version would leave the label with a bare prefix.
        version = "1.0.0";
    }
    return tableString("v%1").arg(QString::fromStdString(version));
}

QWidget* sidebarFooter(const AppModel& model) {
    auto* footer = new QWidget;
    auto* layout = new QHBoxLayout(footer);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(6);
    // The caption font of the platform's text styles.
    const QFont caption = systemFont(10);
    QWidget* lock = symbolView(symbolIcon(Symbol::lock, BrandPalette::secondaryTextColors), 12);
    lock->setObjectName(QStringLiteral("storedLocallySymbol"));
    layout->addWidget(lock);
    QLabel* stored = plainLabel(QString());
    stored->setObjectName(QStringLiteral("storedLocally"));
    // "Stored locally" is claimed only while the settings can be saved.
    const auto follow = [stored, &model] {
        const auto failure = model.settingsFailureDetail();
        const bool unsaved = failure.has_value();
        stored->setText(unsaved ? localizedText("Changes not saved", "更改未保存")
                                : localizedText("Stored locally", "仅保存在本机"));
        applyBrandForeground(
            stored, unsaved ? BrandPalette::warningColors : BrandPalette::secondaryTextColors);
    };
    // The label is the connection's context, so the connection ends with the label and follow
    // never touches a deleted one.
    QObject::connect(&model, &AppModel::settingsFailureChanged, stored, follow);
    QLabel* version = plainLabel(versionText());
    for (QLabel* label : {stored, version}) {
        label->setFont(caption);
        applyBrandForeground(label, BrandPalette::secondaryTextColors);
    }
    // Has to run after the loop, which gives both labels the secondary colour and would overwrite
    // the warning colour of a failure present at start.
    follow();
    layout->addWidget(stored);
    layout->addStretch(1);
    layout->addWidget(version);
    return footer;
}

}  // namespace

// The page argument counts only in a design preview. If it is absent or names no page, the usual
// choice applies: Overview with accounts, else Accounts.
AppPage initialPage(const std::vector<std::string>& arguments, bool isDesignPreview,
                    bool hasAccounts) {
    if (isDesignPreview) {
        if (const std::string* name = argumentAfter(arguments, "--preview-page")) {
            if (auto page = appPageFromRawValue(*name)) {
                return *page;
            }
        }
    }
    return hasAccounts ? AppPage::overview : AppPage::accounts;
}

int contentWidthFor(int paneWidth) {
    // A pane of 700 gives 636, one of 1200 gives 1136 cut to 980, and one of 40 gives 0 instead of
    // -24, as a widget's width cannot be negative.
    return std::min(std::max(paneWidth - 2 * detailPadding, 0), maxContentWidth);
}

// SidebarRow

SidebarRow::SidebarRow(AppPage page, QWidget* parent) : QAbstractButton(parent), page_(page) {
    // The checked state is what paintEvent draws as the selection; SettingsView::setPage keeps it
    // in step with the page.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    // Ctrl+1 to Ctrl+5 are the keyboard's way to the pages.
    setFocusPolicy(Qt::NoFocus);
    setText(localizedTitle(page));
    setIcon(symbolIcon(pageSymbol(page), BrandPalette::primaryTextColors));
    selectedIcon_ = symbolIcon(pageSymbol(page), BrandPalette::accentColors);
    setToolTip(localizedTitle(page) + QStringLiteral(" (") + shortcutLabel(page) +
               QStringLiteral(")"));
    setAccessibleName(localizedTitle(page));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize SidebarRow::sizeHint() const {
    // Measured in the heavier weight of a selected row, so selecting a row does not change its
    // preferred size. A title 60 wide gives 28 + 16 + 8 + 60 = 112; the paddings of 14 and 11
    // match those in titleRect.
    QFont font = systemFont(14, QFont::DemiBold);
    const QFontMetrics metrics(font);
    const int width = 2 * 14 + rowIconSize + iconSpacing + metrics.horizontalAdvance(text());
    return QSize(width, 2 * 11 + std::max(metrics.height(), rowIconSize));
}

void SidebarRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool selected = isChecked();
    if (selected) {
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 8, 8);
        painter.fillPath(path, BrandPalette::accentSoft());
    }
    const QColor color = selected ? BrandPalette::accent() : BrandPalette::primaryTextColor();
    const QRect content = titleRect();
    // The icon is placed back from the title: the title starts at 38, so the icon starts at 38 - 8
    // - 16 = 14. QRect's centre rounds down, hence the added 1: a title area from 11 to 28 has its
    // centre at 19, and the icon covers 12 to 27 with one pixel free on either side.
    const QRect iconRect(content.left() - iconSpacing - rowIconSize,
                         content.center().y() - rowIconSize / 2 + 1, rowIconSize, rowIconSize);
    (selected ? selectedIcon_ : icon()).paint(&painter, iconRect);
    painter.setFont(systemFont(14, selected ? QFont::DemiBold : QFont::Normal));
    painter.setPen(color);
    // Elided with the painter's font, so the weight has to be set before this line for the cut to
    // fit the drawn text.
    const QString shown = painter.fontMetrics().elidedText(text(), Qt::ElideRight, content.width());
    painter.drawText(content, Qt::AlignLeft | Qt::AlignVCenter, shown);
}

QRect SidebarRow::titleRect() const {
    // The symbol's slot is kept whatever the icon, so every title starts at the same place.
    return rect().adjusted(14 + rowIconSize + iconSpacing, 11, -14, -11);
}

void SidebarRow::changeEvent(QEvent* event) {
    if (BrandPalette::isAppearanceChange(event->type())) {
        update();
    }
    QAbstractButton::changeEvent(event);
}

// SettingsView

SettingsView::SettingsView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setMinimumSize(900, 650);

    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* sidebar = new FilledArea(BrandPalette::sidebarColors);
    sidebar->setFixedWidth(sidebarWidth);
    auto* sidebarLayout = new QVBoxLayout(sidebar);
    sidebarLayout->setContentsMargins(0, 0, 0, 0);
    sidebarLayout->setSpacing(24);

    auto* header = new QWidget;
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(16, 24, 16, 0);
    headerLayout->addWidget(new BrandHeader);
    sidebarLayout->addWidget(header);

    auto* list = new QWidget;
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(10, 0, 10, 0);
    listLayout->setSpacing(4);
    for (AppPage page : allAppPages) {
        auto* row = new SidebarRow(page);
        connect(row, &QAbstractButton::clicked, this, [this, page] { setPage(page); });
        // Owned by the view and not by the row, the shortcut works wherever the focus is in the
        // active window.
        auto* shortcut = new QShortcut(shortcutKey(page), this);
        connect(shortcut, &QShortcut::activated, this, [this, page] { setPage(page); });
        listLayout->addWidget(row);
        // row() uses a page's numeric value as the index, so allAppPages has to list the pages in
        // the order of their enum values, starting at 0.
        rows_.push_back(row);
    }
    sidebarLayout->addWidget(list);
    sidebarLayout->addStretch(1);
    sidebarLayout->addWidget(sidebarFooter(model_));
    root->addWidget(sidebar);

    auto* rule = new FilledArea(BrandPalette::borderColors);
    rule->setFixedWidth(1);
    root->addWidget(rule);

    scrollArea_ = new QScrollArea;
    scrollArea_->setFrameShape(QFrame::NoFrame);
    scrollArea_->setWidgetResizable(true);
    scrollArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The pane draws no focus of its own: as a tab stop it would hold the focus out of sight.
    // Scrolling keys reach it from the page's controls all the same.
    scrollArea_->setFocusPolicy(Qt::NoFocus);
    scrollArea_->viewport()->setAutoFillBackground(false);
    // The viewport, not the area: the viewport narrows when the scroll bar appears.
    scrollArea_->viewport()->installEventFilter(this);
    auto* content = new QWidget;
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(detailPadding, detailPadding, detailPadding, detailPadding);
    column_ = new QWidget;
    columnLayout_ = new QVBoxLayout(column_);
    columnLayout_->setContentsMargins(0, 0, 0, 0);
    columnLayout_->setSpacing(24);
    // The alignment keeps the column at its fixed width; in a pane wider than the maximum the
    // extra space stays empty on the right.
    contentLayout->addWidget(column_, 0, Qt::AlignLeft | Qt::AlignTop);
    contentLayout->addStretch(1);
    scrollArea_->setWidget(content);
    // setWidget turns filling on; the canvas behind shows through instead.
    content->setAutoFillBackground(false);
    root->addWidget(scrollArea_, 1);

    // Until the initial page is chosen the pane shows Overview with no row selected.
    showDetail(AppPage::overview);
}

int SettingsView::contentWidth() const {
    // The viewport's width: a scroll bar stands beside the right padding, not in it, so the
    // column is never wider than what the pane shows.
    return contentWidthFor(scrollArea_->viewport()->width());
}

SidebarRow* SettingsView::row(AppPage page) const {
    return rows_[static_cast<std::size_t>(page)];
}

void SettingsView::setPage(AppPage page) {
    // page_ is empty before the first choice, so that choice counts as a change and is signalled
    // even when the pane already shows the page.
    const bool changed = page_ != page;
    page_ = page;
    // Runs for an unchanged page too: a click on the selected row has already unchecked it, since
    // the button is checkable, and this checks it again.
    for (SidebarRow* row : rows_) {
        row->setChecked(row->page() == page);
    }
    showDetail(page);
    if (changed) {
        emit pageChanged(page);
    }
}

void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Show events come again whenever the window is shown anew; selectInitialPage acts only while
    // no page is chosen.
    selectInitialPage();
}

void SettingsView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The viewport and the content do not fill themselves, so this colour is the background behind
    // the page.
    painter.fillRect(rect(), BrandPalette::canvas());
}

bool SettingsView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == scrollArea_->viewport() && event->type() == QEvent::Resize) {
        // The event is only observed: it goes on to the base class, and the viewport still handles
        // its own resize.
        updateColumnWidth();
    }
    return QWidget::eventFilter(watched, event);
}

void SettingsView::selectInitialPage() {
    // A page chosen before the window is first shown is kept, and the arguments are then not
    // looked at.
    if (page_) {
        return;
    }
    setPage(initialPage(launchArguments(), model_.isDesignPreview(), !model_.accounts().empty()));
}

void SettingsView::showDetail(AppPage page) {
    // Keeps the built page and its scroll position when the same page is asked for again, as when
    // the initial page is the Overview that the constructor made.
    if (shownPage_ == page) {
        return;
    }
    shownPage_ = page;
    if (detailPage_ != nullptr) {
        columnLayout_->removeWidget(detailPage_);
        // The old page stays a child of the column until the event loop deletes it, so it is
        // hidden at once. Deleting later also lets a switch begin inside a handler of that page's
        // own widgets.
        detailPage_->hide();
        detailPage_->deleteLater();
    }
    PageContext context{model_, [this](QWidget* target) { scrollToTop(target); }};
    detailPage_ = makePage(page, context, column_);
    columnLayout_->addWidget(detailPage_);
    detailPage_->show();
    // The bar would otherwise keep the offset of the previous page.
    scrollArea_->verticalScrollBar()->setValue(0);
}

void SettingsView::scrollToTop(QWidget* target) {
    // mapTo needs an ancestor of the target, so a widget outside the pane's content is ignored.
    if (target == nullptr || !scrollArea_->widget()->isAncestorOf(target)) {
        return;
    }
    const int y = target->mapTo(scrollArea_->widget(), QPoint(0, 0)).y();
    // The bar limits the value to its range: a target at 600 with a maximum of 450 scrolls to 450
    // and ends up below the top of the pane.
    scrollArea_->verticalScrollBar()->setValue(y);
}

void SettingsView::updateColumnWidth() {
    column_->setFixedWidth(contentWidth());
}

}  // namespace spendlark
