#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QWidget>

#include "Spendlark/views/Pages.h"

class QScrollArea;
class QVBoxLayout;

namespace spendlark {

class AppModel;

// The page a new main window opens on: in the design preview the page named after
// "--preview-page" when it names one; otherwise Accounts when there are no accounts, else
// Overview.
AppPage initialPage(const std::vector<std::string>& arguments, bool isDesignPreview,
                    bool hasAccounts);

// The width of the detail pane's content column for a pane of the given width.
int contentWidthFor(int paneWidth);

// One row of the sidebar: the page's icon and title; the current page's row is highlighted.
class SidebarRow : public QAbstractButton {
    Q_OBJECT
public:
    explicit SidebarRow(AppPage page, QWidget* parent = nullptr);

    AppPage page() const { return page_; }
    QSize sizeHint() const override;
    // Where the title is drawn, right of the symbol's slot.
    QRect titleRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    // The view decides which row is current; a click only asks for the page.
    void nextCheckState() override {}

private:
    AppPage page_;
    // The same symbol in the selected row's colour.
    QIcon selectedIcon_;
};

// The main window's root: the sidebar of the five pages, a rule, and the scrolling detail pane
// with the current page. A new one is built for every new main window, so the page starts
// unset and is chosen when the view is first shown.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    explicit SettingsView(AppModel& model, QWidget* parent = nullptr);

    std::optional<AppPage> page() const { return page_; }
    // What the sidebar rows and their shortcuts do.
    void setPage(AppPage page);

    QWidget* detailPage() const { return detailPage_; }
    int contentWidth() const;
    SidebarRow* row(AppPage page) const;

signals:
    void pageChanged(spendlark::AppPage page);

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void selectInitialPage();
    void showDetail(AppPage page);
    void scrollToTop(QWidget* target);
    void updateColumnWidth();

    AppModel& model_;
    std::optional<AppPage> page_;
    std::optional<AppPage> shownPage_;
    std::vector<SidebarRow*> rows_;
    QScrollArea* scrollArea_ = nullptr;
    QWidget* column_ = nullptr;
    QVBoxLayout* columnLayout_ = nullptr;
    QWidget* detailPage_ = nullptr;
};

}  // namespace spendlark
