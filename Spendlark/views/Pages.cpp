/*
 * Ties each AppPage to its texts, symbol, shortcut and widget. One constant table holds the raw
 * name, the two titles and the symbol, and the lookup functions index it by the enumerator's
 * value, from which the shortcut digit is derived as well. makePage chooses the widget class and
 * passes on the model from the context. The lookups keep no state, and titles are localized at the
 * moment of the call.
 */
#include "Spendlark/views/Pages.h"

#include <QLabel>
#include <QVBoxLayout>

#include "Spendlark/base/Localization.h"
#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/views/AboutPage.h"
#include "Spendlark/views/AccountsPage.h"
#include "Spendlark/views/BudgetPage.h"
#include "Spendlark/views/OverviewPage.h"
#include "Spendlark/views/SettingsPage.h"

namespace spendlark {

namespace {

// The views point at string literals, so a row owns no text and can be constexpr.
struct PageInfo {
    AppPage page;
    std::string_view raw;
    std::string_view english;
    std::string_view chinese;
    Symbol symbol;
};

// The rows must stand in the order of AppPage's enumerators, because info() uses the enumerator as
// the index. Swapping two rows would give both pages the other's title, raw name and symbol.
constexpr std::array<PageInfo, 5> pageTable{{
    {AppPage::overview, "overview", "Overview", "费用概览", Symbol::chartBar},
    {AppPage::accounts, "accounts", "Accounts", "账户", Symbol::personCircle},
    {AppPage::budget, "budget", "Budget alerts", "预算提醒", Symbol::bell},
    {AppPage::settings, "settings", "Settings", "应用设置", Symbol::gear},
    {AppPage::about, "about", "About", "关于", Symbol::infoCircle},
}};

const PageInfo& info(AppPage page) {
    return pageTable[static_cast<std::size_t>(page)];
}

// Enumerators count from 0 and shortcuts from 1: budget is 2, so its digit is 3.
int digit(AppPage page) {
    return static_cast<int>(page) + 1;
}

// Until a page exists its slot shows the page's heading.
QWidget* placeholderPage(AppPage page, QWidget* parent) {
    QString subtitle;
    switch (page) {
        case AppPage::overview:
            subtitle = localizedText("Estimated costs for your selected billing cycle",
                                     "查看所选账期的费用估算");
            break;
        case AppPage::accounts:
            subtitle = localizedText("Manage Cloudflare connections", "管理 Cloudflare 连接");
            break;
        case AppPage::budget:
            subtitle = localizedText("Choose when this computer notifies you about spending.",
                                     "设置此电脑的费用提醒。");
            break;
        case AppPage::settings:
            subtitle = localizedText("Choose how Spendlark runs on this computer.",
                                     "设置Spendlark在此电脑上的运行方式。");
            break;
        case AppPage::about:
            subtitle =
                localizedText("The app and the person behind it.", "了解这款应用和它的作者。");
            break;
    }
    auto* widget = new QWidget(parent);
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(24);
    layout->addWidget(new PageHeading(localizedTitle(page), subtitle));
    return widget;
}

}  // namespace

std::string_view rawValue(AppPage page) {
    return info(page).raw;
}

// The table is short enough for a linear scan. Text that matches no row gives nullopt, and the
// caller picks the fallback.
std::optional<AppPage> appPageFromRawValue(std::string_view raw) {
    for (const auto& entry : pageTable) {
        if (entry.raw == raw) {
            return entry.page;
        }
    }
    return std::nullopt;
}

QString localizedTitle(AppPage page) {
    return localizedText(info(page).english, info(page).chinese);
}

QKeySequence shortcutKey(AppPage page) {
    // Qt's digit keys have consecutive codes, so Key_0 + 3 is Key_3 and budget gets Ctrl+3. This
    // holds for one digit only, up to nine pages.
    return QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_0 + digit(page)));
}

QString shortcutLabel(AppPage page) {
    return shortcutKey(page).toString(QKeySequence::NativeText);
}

Symbol pageSymbol(AppPage page) {
    return info(page).symbol;
}

std::string displayName(const AccountProfile& account) {
    // The sample account's stored name is passed over, so its name follows the current language.
    if (account.source == AccountSource::sample) {
        return localized("Sample account", "示例账户");
    }
    return account.name;
}

PageHeading::PageHeading(const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    QLabel* titleLabel = plainLabel(title);
    titleLabel->setFont(systemFont(30, QFont::Bold));
    applyBrandForeground(titleLabel, BrandPalette::primaryTextColors);
    QLabel* subtitleLabel = secondaryTextStyle(plainLabel(subtitle));
    subtitleLabel->setWordWrap(true);
    layout->addWidget(titleLabel);
    layout->addWidget(subtitleLabel);
}

QWidget* makePage(AppPage page, const PageContext& context, QWidget* parent) {
    (void)context;
    // There is no default case, so the compiler can warn when a new enumerator has no page here.
    switch (page) {
        case AppPage::overview:
            return new OverviewPage(context.model, parent);
        case AppPage::budget:
            return new BudgetPage(context.model, parent);
        case AppPage::settings:
            return new GeneralPage(context.model, parent);
        case AppPage::accounts:
            return makeAccountsPage(context, parent);
        case AppPage::about:
            return new AboutPage(context.model, parent);
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return placeholderPage(AppPage::overview, parent);
}

}  // namespace spendlark
