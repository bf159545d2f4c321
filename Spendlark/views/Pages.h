#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QKeySequence>
#include <QString>
#include <QWidget>

#include "Spendlark/views/ViewHelpers.h"
#include "core/model/Records.h"

namespace spendlark {

class AppModel;

// The pages of the main window, in sidebar order; the order gives each its shortcut digit.
enum class AppPage { overview, accounts, budget, settings, about };

inline constexpr std::array<AppPage, 5> allAppPages{
    AppPage::overview, AppPage::accounts, AppPage::budget, AppPage::settings, AppPage::about};

std::string_view rawValue(AppPage page);
// Exact, case-sensitive match of a raw value.
std::optional<AppPage> appPageFromRawValue(std::string_view raw);
QString localizedTitle(AppPage page);
// Ctrl plus the page's digit, "1" to "5" (the Command key of other platforms is Ctrl here).
QKeySequence shortcutKey(AppPage page);
// The shortcut as the user reads it, e.g. "Ctrl+1".
QString shortcutLabel(AppPage page);
// The symbol beside the page's title in the sidebar.
Symbol pageSymbol(AppPage page);

// How an account is named wherever it is shown: the sample account by its fixed name, every
// other account by its stored name.
std::string displayName(const AccountProfile& account);

// The title block at the top of every page.
class PageHeading : public QWidget {
    Q_OBJECT
public:
    PageHeading(const QString& title, const QString& subtitle, QWidget* parent = nullptr);
};

// What a page gets from the main window besides its model.
struct PageContext {
    AppModel& model;
    // Scrolls the detail pane so that the widget (a descendant of the page) is at the top.
    std::function<void(QWidget*)> scrollToTop;
};

// Builds the page shown in the detail pane. The page is as wide as the content column and lays
// out its top-level elements 24 apart without margins of its own. Each page replaces its
// placeholder (the page's heading) in Pages.cpp when it exists.
QWidget* makePage(AppPage page, const PageContext& context, QWidget* parent = nullptr);

}  // namespace spendlark
