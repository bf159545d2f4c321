// Launch decisions, tray texts, the main window's pages and the presenter, on the offscreen
// platform.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "Spendlark/ActivationPolicy.h"
#include "Spendlark/AppDelegate.h"
#include "Spendlark/MainWindowPresenter.h"
#include "Spendlark/TrayItem.h"
#include "Spendlark/base/BundleInfo.h"
#include "Spendlark/base/Localization.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/model/DefaultsStore.h"
#include "Spendlark/model/PreviewTokenStore.h"
#include "Spendlark/platform/AutostartLoginItem.h"
#include "Spendlark/views/MainWindow.h"
#include "Spendlark/views/Pages.h"

namespace spendlark {
namespace {

using Args = std::vector<std::string>;

const std::string program = "/usr/bin/spendlark";
const std::optional<std::string> normalID = std::string(bundle::applicationID);
const std::optional<std::string> previewID = std::string(bundle::designPreviewID);

// Launch handling

struct RefusalCase {
    const char* name;
    Args arguments;
    std::optional<std::string> identifier;
    bool refused;
};

TEST(LaunchHandling, NormalBuildRefusesThePreviewOptionsAnywhere) {
    const std::vector<RefusalCase> cases = {
        {"show preview", {program, "--show-preview"}, normalID, true},
        {"with show settings", {program, "--show-settings", "--show-preview"}, normalID, true},
        {"export with directory", {program, "--export-previews", "/tmp/out"}, normalID, true},
        {"export last", {program, "--export-previews"}, normalID, true},
        {"no identifier", {program, "--show-preview"}, std::nullopt, true},
        {"as the program path", {"--show-preview"}, normalID, true},
        {"whole arguments only", {program, "--show-preview=1", "-show-preview"}, normalID, false},
        {"plain start", {program, "--show-settings"}, normalID, false},
        {"design preview", {program, "--show-preview", "--export-previews"}, previewID, false},
        // Only the exact design-preview identifier counts, not its ending.
        {"other preview id", {program, "--show-preview"}, "x.DesignPreview", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusesPreviewOptions(c.arguments, c.identifier), c.refused) << c.name;
    }
}

struct PlanCase {
    const char* name;
    Args arguments;
    bool designPreview;
    LaunchPlan plan;
};

LaunchPlan mainWindow() {
    LaunchPlan plan;
    plan.showMainWindow = true;
    return plan;
}

LaunchPlan previewWindow() {
    LaunchPlan plan;
    plan.showPreview = true;
    return plan;
}

LaunchPlan exportTo(const std::string& directory, bool fallback = false) {
    LaunchPlan plan;
    plan.exportDirectory = directory;
    plan.productFallback = fallback;
    return plan;
}

TEST(LaunchHandling, PlansFollowTheBuildAndTheArguments) {
    const std::string login = autostartArgument;
    const std::vector<PlanCase> cases = {
        {"plain start", {program}, false, mainWindow()},
        {"login", {program, login}, false, {}},
        {"login with settings", {program, login, "--show-settings"}, false, mainWindow()},
        {"login in design preview", {program, login}, true, mainWindow()},
        {"preview window", {program, "--show-preview", "--show-settings"}, true, previewWindow()},
        {"export",
         {program, "--export-previews", "/tmp/out", "--show-preview"},
         true,
         exportTo("/tmp/out")},
        {"export last is ignored",
         {program, "--show-preview", "--export-previews"},
         true,
         previewWindow()},
        {"export last, no preview", {program, "--export-previews"}, true, mainWindow()},
        {"first export counts",
         {program, "--export-previews", "a", "--export-previews", "b"},
         true,
         exportTo("a")},
        {"fallback then export",
         {program, "--preview-product-fallback", "--export-previews", "d"},
         true,
         exportTo("d", true)},
        {"fallback outside the preview",
         {program, "--preview-product-fallback"},
         false,
         mainWindow()},
        {"preview options ignored outside", {program, login, "--show-preview"}, false, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(planLaunch(c.arguments, c.designPreview), c.plan) << c.name;
    }
}

// Tray texts

Decimal amount(const char* text) {
    return Decimal::fromString(text);
}

CurrencyTotals totals(const char* currency, std::optional<Decimal> fixed,
                      std::optional<Decimal> usage, bool complete) {
    return CurrencyTotals{currency, fixed, usage, std::nullopt, complete};
}

class TrayTexts : public ::testing::Test {
protected:
    void SetUp() override {
        setPreferredLanguagesForTesting([] { return std::vector<std::string>{"en-US"}; });
        setCurrentLocaleForTesting("en_US");
    }
    void TearDown() override {
        setPreferredLanguagesForTesting(nullptr);
        setCurrentLocaleForTesting(std::nullopt);
    }
};

struct TextCase {
    const char* name;
    bool preview;
    bool sample;
    std::vector<CurrencyTotals> totals;
    const char* label;
    const char* spoken;
};

TEST_F(TrayTexts, LabelAndAccessibilityTextFollowTheFirstCurrency) {
    const auto complete = totals("USD", amount("5"), amount("7.5"), true);
    const std::vector<TextCase> cases = {
        {"no totals", false, false, {}, "--", "Cloudflare® billing estimate: Unavailable"},
        {"complete", false, false, {complete}, "≈$12.50", "Cloudflare® billing estimate: $12.50"},
        {"sample",
         false,
         true,
         {complete},
         "Sample ≈$12.50",
         "Local sample data, Cloudflare® billing estimate: $12.50"},
        {"sample without figures",
         false,
         true,
         {},
         "Sample --",
         "Local sample data, Cloudflare® billing estimate: Unavailable"},
        {"preview wins over sample",
         true,
         true,
         {complete},
         "Preview ≈$12.50",
         "Preview, Cloudflare® billing estimate: $12.50"},
        {"first currency incomplete",
         false,
         false,
         {totals("EUR", amount("1"), amount("2"), false), complete},
         "--",
         "Cloudflare® billing estimate: Unavailable"},
        {"usage missing",
         false,
         false,
         {totals("USD", amount("1"), std::nullopt, true)},
         "--",
         "Cloudflare® billing estimate: Unavailable"},
        {"fixed missing",
         false,
         false,
         {totals("USD", std::nullopt, amount("1"), true)},
         "--",
         "Cloudflare® billing estimate: Unavailable"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(menuBarLabel(c.preview, c.sample, c.totals).toStdString(), c.label) << c.name;
        EXPECT_EQ(menuBarAccessibilityLabel(c.preview, c.sample, c.totals).toStdString(), c.spoken)
            << c.name;
    }
}

TEST_F(TrayTexts, ChinesePrefixesEndInTheirSeparators) {
    setPreferredLanguagesForTesting([] { return std::vector<std::string>{"zh-Hans-CN"}; });
    EXPECT_EQ(menuBarLabel(true, false, {}).toStdString(), "预览 --");
    EXPECT_EQ(menuBarLabel(false, true, {}).toStdString(), "示例 --");
    EXPECT_EQ(menuBarAccessibilityLabel(false, true, {}).toStdString(),
              "本地示例数据，Cloudflare® 账户费用估算: 暂不可用");
}

TEST(TrayIcon, CarriesSixteenAndThirtyTwoPixelImages) {
    const QIcon& icon = menuBarIcon();
    EXPECT_EQ(&icon, &menuBarIcon());
    const auto sizes = icon.availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(16, 16)));
    EXPECT_TRUE(sizes.contains(QSize(32, 32)));
    // Something is drawn: the brand image, or the bolt in its place.
    const QImage image = icon.pixmap(QSize(32, 32)).toImage();
    bool drawn = false;
    for (int y = 0; y < image.height() && !drawn; ++y) {
        for (int x = 0; x < image.width() && !drawn; ++x) {
            drawn = qAlpha(image.pixel(x, y)) != 0;
        }
    }
    EXPECT_TRUE(drawn);
}

// Pages

TEST(AppPages, MembersInSidebarOrder) {
    struct Row {
        AppPage page;
        const char* raw;
        const char* title;
        const char* shortcut;
    };
    const std::vector<Row> rows = {
        {AppPage::overview, "overview", "Overview", "Ctrl+1"},
        {AppPage::accounts, "accounts", "Accounts", "Ctrl+2"},
        {AppPage::budget, "budget", "Budget alerts", "Ctrl+3"},
        {AppPage::settings, "settings", "Settings", "Ctrl+4"},
        {AppPage::about, "about", "About", "Ctrl+5"},
    };
    setPreferredLanguagesForTesting([] { return std::vector<std::string>{"en"}; });
    ASSERT_EQ(allAppPages.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(allAppPages[i], rows[i].page);
        EXPECT_EQ(rawValue(rows[i].page), rows[i].raw);
        EXPECT_EQ(appPageFromRawValue(rows[i].raw), rows[i].page);
        EXPECT_EQ(localizedTitle(rows[i].page).toStdString(), rows[i].title);
        EXPECT_EQ(shortcutKey(rows[i].page).toString(QKeySequence::PortableText).toStdString(),
                  rows[i].shortcut);
    }
    setPreferredLanguagesForTesting(nullptr);
    for (const char* raw : {"Budget", "OVERVIEW", "", " about", "page"}) {
        EXPECT_FALSE(appPageFromRawValue(raw)) << raw;
    }
}

TEST(AppPages, DisplayNameNamesTheSampleAccountByItsFixedName) {
    setPreferredLanguagesForTesting([] { return std::vector<std::string>{"en"}; });
    EXPECT_EQ(displayName({"local-sample-account", "Example account", AccountSource::sample}),
              "Sample account");
    EXPECT_EQ(displayName({"abc", "Ops & Billing", AccountSource::cloudflare}), "Ops & Billing");
    setPreferredLanguagesForTesting([] { return std::vector<std::string>{"zh-CN"}; });
    EXPECT_EQ(displayName({"local-sample-account", "whatever", AccountSource::sample}), "示例账户");
    setPreferredLanguagesForTesting(nullptr);
}

TEST(AppPages, InitialPage) {
    struct Case {
        const char* name;
        Args arguments;
        bool preview;
        bool accounts;
        AppPage page;
    };
    const std::vector<Case> cases = {
        {"no accounts", {program}, false, false, AppPage::accounts},
        {"accounts", {program}, false, true, AppPage::overview},
        {"preview page", {program, "--preview-page", "budget"}, true, true, AppPage::budget},
        {"preview page without accounts",
         {program, "--preview-page", "about"},
         true,
         false,
         AppPage::about},
        {"capitalised names no page",
         {program, "--preview-page", "Budget"},
         true,
         true,
         AppPage::overview},
        {"last argument", {program, "--preview-page"}, true, false, AppPage::accounts},
        {"first occurrence",
         {program, "--preview-page", "x", "--preview-page", "about"},
         true,
         true,
         AppPage::overview},
        {"normal build ignores it",
         {program, "--preview-page", "budget"},
         false,
         true,
         AppPage::overview},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(initialPage(c.arguments, c.preview, c.accounts), c.page) << c.name;
    }
}

TEST(AppPages, ContentColumnWidth) {
    // 900-point window: 900 - 220 - 1 = 679 for the pane.
    EXPECT_EQ(contentWidthFor(679), 615);
    EXPECT_EQ(contentWidthFor(64), 0);
    EXPECT_EQ(contentWidthFor(10), 0);
    EXPECT_EQ(contentWidthFor(1044), 980);
    EXPECT_EQ(contentWidthFor(3000), 980);
}

// A model of our own with nothing from the user's files and no refresh.
std::unique_ptr<AppModel> makeModel(bool withSample, bool designPreview = false) {
    static QTemporaryDir cache;
    AppModelOptions options;
    options.designPreview = designPreview;
    options.previewDefaults = std::make_shared<MemoryDefaultsStore>();
    options.defaults = std::make_shared<MemoryDefaultsStore>();
    options.tokenStore = std::make_shared<PreviewTokenStore>();
    options.cacheDirectory = std::filesystem::path(cache.path().toStdString());
    options.seedSample = withSample;
    options.startLifecycle = false;
    return std::make_unique<AppModel>(options);
}

// The title of the page's heading, the first label inside its PageHeading.
QString headingTitle(QWidget* page) {
    const auto headings = page->findChildren<PageHeading*>();
    if (headings.isEmpty()) {
        return {};
    }
    const auto labels = headings.front()->findChildren<QLabel*>();
    return labels.isEmpty() ? QString() : labels.front()->text();
}

TEST(MainWindowShell, OpensOnAccountsWithoutAccountsAndSwitchesByShortcut) {
    setPreferredLanguagesForTesting([] { return std::vector<std::string>{"en"}; });
    auto model = makeModel(false);
    ASSERT_TRUE(model->accounts().empty());
    SettingsView view(*model);
    EXPECT_FALSE(view.page());
    view.resize(900, 650);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(view.page(), AppPage::accounts);
    EXPECT_TRUE(view.row(AppPage::accounts)->isChecked());
    EXPECT_EQ(headingTitle(view.detailPage()), "Accounts");
    EXPECT_EQ(view.contentWidth(), 615);

    QSignalSpy changed(&view, &SettingsView::pageChanged);
    QTest::keyClick(&view, Qt::Key_3, Qt::ControlModifier);
    EXPECT_EQ(view.page(), AppPage::budget);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(view.row(AppPage::budget)->isChecked());
    EXPECT_FALSE(view.row(AppPage::accounts)->isChecked());
    EXPECT_EQ(headingTitle(view.detailPage()), "Budget alerts");

    QTest::mouseClick(view.row(AppPage::about), Qt::LeftButton);
    EXPECT_EQ(view.page(), AppPage::about);
    EXPECT_EQ(view.row(AppPage::about)->toolTip(), "About (Ctrl+5)");
    // A new view starts over.
    SettingsView second(*model);
    EXPECT_FALSE(second.page());
    setPreferredLanguagesForTesting(nullptr);
}

TEST(MainWindowShell, WideWindowsStopTheColumnAt980) {
    auto model = makeModel(true);
    SettingsView view(*model);
    view.resize(1800, 800);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(view.contentWidth(), 980);
    EXPECT_EQ(view.detailPage()->width(), 980);
    EXPECT_EQ(view.minimumSize(), QSize(900, 650));
}

TEST(MainWindowShell, PresenterKeepsOneWindowAndTearsItDown) {
    auto model = makeModel(true);
    auto& presenter = MainWindowPresenter::shared();
    ASSERT_EQ(presenter.window(), nullptr);
    presenter.showMainWindow(*model);
    QPointer<MainWindowFrame> window = presenter.window();
    ASSERT_TRUE(window);
    EXPECT_EQ(activation::requestedPolicy(), ActivationPolicy::regular);
    EXPECT_EQ(window->windowTitle().toStdString(), "Spendlark for Cloudflare®");
    EXPECT_EQ(window->size(), QSize(1100, 780));
    EXPECT_EQ(window->minimumSize(), QSize(900, 650));

    // Another model does not replace the open window.
    auto other = makeModel(false, true);
    presenter.showMainWindow(*other);
    EXPECT_EQ(presenter.window(), window);

    window->close();
    EXPECT_EQ(presenter.window(), nullptr);
    EXPECT_EQ(activation::requestedPolicy(), ActivationPolicy::accessory);
    QTRY_VERIFY_WITH_TIMEOUT(window.isNull(), 5000);

    presenter.showMainWindow(*other);
    ASSERT_NE(presenter.window(), nullptr);
    EXPECT_EQ(presenter.window()->windowTitle().toStdString(),
              "Spendlark for Cloudflare® · Design Preview / 设计预览");
    presenter.window()->close();
    EXPECT_EQ(presenter.window(), nullptr);
}

TEST(TrayPanel, OpensOnTheItemsScreenAndGivesWayToTheMainWindow) {
    auto model = makeModel(true);
    TrayItem tray(*model);
    tray.togglePanel();
    QPointer<QWidget> popup = tray.panelPopup();
    ASSERT_TRUE(popup);
    EXPECT_TRUE(popup->isVisible());
    EXPECT_TRUE(popup->windowFlags().testFlag(Qt::Popup));
    ASSERT_NE(popup->screen(), nullptr);
    EXPECT_TRUE(popup->screen()->availableGeometry().contains(popup->frameGeometry()));

    MainWindowPresenter::shared().showMainWindow(*model);
    QTRY_VERIFY_WITH_TIMEOUT(!popup->isVisible(), 5000);
    MainWindowPresenter::shared().window()->close();

    // The same panel, kept while hidden, comes back at the next click.
    QTest::qWait(300);  // past the guard against a click that closed it
    tray.togglePanel();
    EXPECT_EQ(tray.panelPopup(), popup.data());
    EXPECT_TRUE(popup->isVisible());
    tray.togglePanel();
    EXPECT_FALSE(popup->isVisible());
}

TEST(TrayPanel, PlacementKeepsThePanelBesideTheItemAndOnItsScreen) {
    const QSize panel(320, 381);
    const QSize grown(320, 425);
    const QRect topBar(0, 28, 1920, 1052);    // a 28-pixel bar along the top
    const QRect bottomBar(0, 0, 1920, 1048);  // a 32-pixel bar along the bottom
    struct Case {
        const char* name;
        QRect anchor;
        QRect available;
        QSize size;
        QPoint expected;
    };
    const Case cases[] = {
        {"below an item in a top bar, centred on it", {900, 2, 24, 24}, topBar, panel, {751, 28}},
        {"above an item in a bottom bar", {900, 1052, 24, 24}, bottomBar, panel, {751, 667}},
        {"grown: it rises, its bottom edge on the bar",
         {900, 1052, 24, 24},
         bottomBar,
         grown,
         {751, 623}},
        {"at the right end, pulled in", {1890, 1052, 24, 24}, bottomBar, grown, {1600, 623}},
        {"at the left end, pulled in", {0, 1052, 24, 24}, bottomBar, panel, {0, 667}},
        {"taller than the screen: from its top",
         {900, 1052, 24, 24},
         bottomBar,
         {320, 1200},
         {751, 0}},
        {"a pointer on a second screen", {2500, 5, 1, 1}, {1920, 0, 1280, 1024}, panel, {2340, 6}},
        {"an item in a left bar", {0, 500, 32, 32}, {32, 0, 1888, 1080}, panel, {32, 532}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QPoint at = panelPosition(c.anchor, c.available, c.size);
        EXPECT_EQ(at, c.expected) << at.x() << "," << at.y();
        EXPECT_TRUE(c.size.height() > c.available.height() ||
                    c.available.contains(QRect(at, c.size)));
    }
}

TEST(TrayPanel, APanelThatGrowsWhileOpenIsPlacedAgain) {
    setPreferredLanguagesForTesting([] { return std::vector<std::string>{"en"}; });
    auto model = makeModel(true);
    TrayItem tray(*model);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // An item at the bottom right corner: the panel opens above it.
    const QRect item(area.right() - 24, area.bottom() - 24, 24, 24);
    tray.showPanelAt(item);
    QWidget* popup = tray.panelPopup();
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(popup->isVisible());
    const int before = popup->height();
    EXPECT_EQ(popup->geometry().bottom(), item.top() - 1);

    // A failure adds the error line while the panel is open.
    model->addAccount("", "", "");
    ASSERT_TRUE(model->selectedError());
    QTRY_VERIFY_WITH_TIMEOUT(popup->height() > before, 5000);
    EXPECT_EQ(popup->geometry().bottom(), item.top() - 1);
    EXPECT_TRUE(area.contains(popup->geometry()));
    popup->close();
    setPreferredLanguagesForTesting(nullptr);
}

TEST(TrayPanel, TooltipFollowsTheModel) {
    setPreferredLanguagesForTesting([] { return std::vector<std::string>{"en"}; });
    auto model = makeModel(true);
    TrayItem tray(*model);
    ASSERT_TRUE(model->isSampleSelected());
    EXPECT_TRUE(tray.toolTip().startsWith(QStringLiteral("Sample ")))
        << tray.toolTip().toStdString();
    model->setAccounts({});
    EXPECT_FALSE(tray.toolTip().startsWith(QStringLiteral("Sample ")))
        << tray.toolTip().toStdString();
    setPreferredLanguagesForTesting(nullptr);
}

}  // namespace
}  // namespace spendlark
