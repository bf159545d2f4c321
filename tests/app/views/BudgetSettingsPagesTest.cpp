// The Budget alerts and Settings pages over a model with fake services, driven through their
// widgets: budgets kept apart per account and currency, the form's currencies, demo mode, the
// launch-at-login switch after each attempt, and both pages in the other language.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "Spendlark/base/RemoteText.h"
#include "Spendlark/views/BudgetPage.h"
#include "Spendlark/views/SettingsPage.h"
#include "Spendlark/views/ViewHelpers.h"
#include "app/views/PageTestSupport.h"

namespace spendlark {
namespace {

using pagetest::settle;
using pagetest::shownTexts;
using pagetest::utf8;
using test::kNow;

// Builds a snapshot whose single 30-day cycle began 5 days before kNow and ends 25 days after it,
// so kNow falls inside the cycle. Each entry of currencies becomes one total, in the given order
// and with repeats kept. That lets a test pass USD, EUR, USD and check that the page itself does
// the sorting and merging.
BillingSnapshot snapshotWith(const std::string& id, std::vector<std::string> currencies) {
    const Cycle cycle{kNow - 5 * 86400, kNow + 25 * 86400};
    std::vector<CurrencyTotals> totals;
    for (const auto& currency : currencies) {
        // Every currency gets the same figures, so the totals of a snapshot differ by code alone.
        totals.push_back({currency, Decimal(5), Decimal(1), Decimal(7), true});
    }
    return BillingSnapshot(id, {cycle}, std::move(totals), kNow, true, {}, {}, {}, std::nullopt,
                           false, cycle, std::nullopt, false, std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt, std::nullopt);
}

// Wraps expected names just as the pickers wrap theirs. Plain literals would not compare equal to
// the picker items.
QStringList isolated(const QStringList& texts) {
    QStringList result;
    for (const QString& text : texts) {
        result.push_back(isolatedText(text));
    }
    return result;
}

const AccountProfile accountA = pagetest::cloudflare("a", "First");
// The ampersand matters: Qt reads "&" as a shortcut marker in some widget texts, and the picker
// tests expect this name to come through unchanged.
const AccountProfile accountB = pagetest::cloudflare("b", "Second & Co");

// Holds one model and at most one page of each kind. A test first makes the model, then shows a
// page over it, then works the page's widgets and reads the result from the page, the model or the
// fakes in models.harness.
class PagesTest : public ::testing::Test {
protected:
    // The language override is global, so it is pinned to English here for the literal texts below
    // and cleared again in TearDown, or a test that switches language would affect the ones after
    // it.
    void SetUp() override { previewLanguageOverride = "en"; }
    void TearDown() override {
        // The pages are built on a reference to the model, so they have to go before it does.
        budget.reset();
        settings.reset();
        models.model.reset();
        previewLanguageOverride.reset();
    }

    // Calling this again replaces the earlier page, so references and widget pointers taken from
    // that one end with it.
    BudgetPage& showBudget(AppModel& model) {
        budget = std::make_unique<BudgetPage>(model);
        budget->resize(700, 700);
        budget->show();
        return *budget;
    }
    GeneralPage& showSettings(AppModel& model) {
        settings = std::make_unique<GeneralPage>(model);
        settings->resize(700, 700);
        settings->show();
        return *settings;
    }

    // Selects an item by its plain name. The picker must be enabled, as the loop ends only when
    // the index reaches the target. Each step is a real selection: going from index 0 to 2 also
    // selects index 1 on the way. A missing name fails the assertion, which leaves this helper but
    // not the calling test.
    static void choose(QComboBox* picker, const QString& item) {
        // Items are outside texts, each isolated from what surrounds it.
        const int target = picker->findText(isolatedText(item));
        ASSERT_GE(target, 0) << item.toStdString();
        picker->setFocus();
        // Moves one item at a time with the keys, as a user would.
        while (picker->currentIndex() != target) {
            QTest::keyClick(picker, picker->currentIndex() < target ? Qt::Key_Down : Qt::Key_Up);
        }
    }

    // True only when both the amount field and the currency picker are unhidden within the page,
    // so a false result means at least one of them is hidden. isVisibleTo asks about the page's
    // own layout and does not depend on the window being on screen.
    bool formShowsAmount() const {
        return budget->amountField()->isVisibleTo(budget.get()) &&
               budget->currencyPicker()->isVisibleTo(budget.get());
    }

    // Declared before the pages, so that it is destroyed after them even without TearDown.
    pagetest::PageModel models;
    std::unique_ptr<BudgetPage> budget;
    std::unique_ptr<GeneralPage> settings;
};

TEST_F(PagesTest, BudgetPageWithoutAccountsShowsOnlyItsHeadingAndCard) {
    showBudget(models.make({}));
    // Compares the whole list, so any further text, such as a switch label or the alerts footnote,
    // fails the test.
    EXPECT_EQ(
        shownTexts(*budget),
        (QStringList{"Budget alerts", "Choose when this computer notifies you about spending.",
                     "No accounts", "Connect an account before setting a budget."}));
}

TEST_F(PagesTest, ABudgetStaysWithItsAccountAndCurrency) {
    AppModel& model = models.make({accountA, accountB},
                                  {snapshotWith("a", {"USD", "EUR"}), snapshotWith("b", {"USD"})});
    showBudget(model);
    EXPECT_EQ(pagetest::itemsOf(*budget->accountPicker()), isolated({"First", "Second & Co"}));
    EXPECT_FALSE(budget->notificationSwitch()->isChecked());
    // Switch off: only the picker, the switch and the footnote.
    EXPECT_FALSE(formShowsAmount());
    EXPECT_TRUE(shownTexts(*budget).contains(
        "Alerts at 80%, 100% and when the forecast exceeds the budget, per currency and cycle."));

    budget->notificationSwitch()->click();
    ASSERT_TRUE(formShowsAmount());
    // The snapshot lists USD before EUR, yet the picker sorts them. USD is still the one selected,
    // at index 1, so the selection does not simply follow the first item.
    EXPECT_EQ(pagetest::itemsOf(*budget->currencyPicker()), isolated({"EUR", "USD"}));
    EXPECT_EQ(budget->currencyPicker()->currentText(), isolatedText("USD"));
    // Return in the amount field saves the budget. The keys carry both account and currency,
    // budget.a.USD here, which is what keeps the budgets checked below apart.
    QTest::keyClicks(budget->amountField(), "120");
    QTest::keyClick(budget->amountField(), Qt::Key_Return);
    EXPECT_EQ(models.harness.defaults->text("budget.a.USD.amount"), "120");
    EXPECT_EQ(models.harness.defaults->boolean("budget.a.USD.enabled"), true);

    // Another currency of the same account starts without a budget.
    choose(budget->currencyPicker(), "EUR");
    EXPECT_EQ(model.budgetCurrency(), "EUR");
    EXPECT_FALSE(budget->notificationSwitch()->isChecked());
    EXPECT_EQ(budget->amountField()->text(), "");

    // Another account too, and text typed there without saving is gone on return.
    choose(budget->accountPicker(), "Second & Co");
    EXPECT_EQ(model.selectedID(), "b");
    EXPECT_FALSE(budget->notificationSwitch()->isChecked());
    EXPECT_EQ(budget->amountField()->text(), "");
    // Typing alone reaches the model's text at once, but without Return or the save button it is
    // not stored.
    budget->notificationSwitch()->click();
    QTest::keyClicks(budget->amountField(), "9");
    EXPECT_EQ(model.budgetText(), "9");

    // Coming back selects USD again, although EUR was the last currency viewed on this account,
    // and the stored 120 returns with it.
    choose(budget->accountPicker(), "First");
    EXPECT_TRUE(budget->notificationSwitch()->isChecked());
    EXPECT_EQ(budget->currencyPicker()->currentText(), isolatedText("USD"));
    EXPECT_EQ(budget->amountField()->text(), "120");
    choose(budget->accountPicker(), "Second & Co");
    EXPECT_EQ(budget->amountField()->text(), "");
    // Holds for any stored value other than 9, including none at all.
    EXPECT_NE(models.harness.defaults->text("budget.b.USD.amount"),
              std::optional<std::string>("9"));
}

TEST_F(PagesTest, SaveButtonStoresWhatWasTyped) {
    AppModel& model = models.make({accountA}, {snapshotWith("a", {"USD"})});
    showBudget(model);
    budget->notificationSwitch()->click();
    // Saving does not validate: the text is stored exactly as typed, and only once the button is
    // pressed.
    QTest::keyClicks(budget->amountField(), "not a number");
    EXPECT_EQ(models.harness.defaults->text("budget.a.USD.amount"), "");
    QTest::mouseClick(budget->saveButton(), Qt::LeftButton);
    EXPECT_EQ(models.harness.defaults->text("budget.a.USD.amount"), "not a number");
    // Off again: the budget stays stored with the switch off.
    budget->notificationSwitch()->click();
    EXPECT_FALSE(formShowsAmount());
    // Switching off is stored right away, with no press of the save button.
    EXPECT_EQ(models.harness.defaults->boolean("budget.a.USD.enabled"), false);
    EXPECT_EQ(models.harness.defaults->text("budget.a.USD.amount"), "not a number");
}

// Covers what the picker offers for a missing snapshot, one without totals and one with repeated
// codes. With no snapshot USD is offered alone; with an empty one the picker is empty.
TEST_F(PagesTest, CurrencyChoicesFollowTheSelectedSnapshot) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> currencies;  // none: no snapshot
        QStringList items;
        // Expected current index; -1 is Qt's value for no selection.
        int index;
    };
    const Case cases[] = {
        {"no snapshot", std::nullopt, {"USD"}, 0},
        {"no totals", std::vector<std::string>{}, {}, -1},
        {"repeated codes", std::vector<std::string>{"USD", "EUR", "USD"}, {"EUR", "USD"}, 1},
    };
    for (const auto& c : cases) {
        // A new model for each case, so that a switch turned on in one case is not already on in
        // the next, where the click would turn it off.
        pagetest::PageModel fresh;
        std::vector<BillingSnapshot> cached;
        if (c.currencies) {
            cached.push_back(snapshotWith("a", *c.currencies));
        }
        AppModel& model = fresh.make({accountA}, cached);
        budget = std::make_unique<BudgetPage>(model);
        budget->notificationSwitch()->click();
        EXPECT_EQ(pagetest::itemsOf(*budget->currencyPicker()), isolated(c.items)) << c.name;
        EXPECT_EQ(budget->currencyPicker()->currentIndex(), c.index) << c.name;
        // The model stays on USD even in the case where the picker has nothing to select.
        EXPECT_EQ(model.budgetCurrency(), "USD") << c.name;
        // The page must go before fresh, which holds its model, leaves scope at the end of this
        // pass.
        budget.reset();
    }
}

TEST_F(PagesTest, SampleAccountShowsItsNoteAndKeepsItsOwnBudget) {
    AppModel& model = models.make({});
    model.addSampleAccount();
    showBudget(model);
    EXPECT_TRUE(shownTexts(*budget).contains(
        "This sample budget is separate from your Cloudflare accounts. Alerts are off until you "
        "enable them."));
    budget->notificationSwitch()->click();
    QTest::keyClicks(budget->amountField(), "50");
    // Key_Enter is the keypad key, while the account test above uses Key_Return, so both are
    // covered.
    QTest::keyClick(budget->amountField(), Qt::Key_Enter);
    // The sample's budget is stored under its own "sample.budget." prefix, apart from the
    // "budget.<account>." keys. The currency is read from the model, so the test does not depend
    // on which one the sample uses.
    EXPECT_EQ(models.harness.defaults->text("sample.budget." + model.budgetCurrency() + ".amount"),
              "50");
}

TEST_F(PagesTest, DesignPreviewDisablesTheBudgetControlsAndTheLoginSwitch) {
    AppModel& model = models.make({}, {}, true);
    // Both are preconditions: the checks below are about demo mode without the store screenshot
    // variant.
    ASSERT_TRUE(model.demo());
    ASSERT_FALSE(model.isStoreScreenshot());
    showBudget(model);
    // A click has no effect on a disabled switch, so the budget is turned on through the model. A
    // budget that is off can then not be the reason why the form's controls are disabled.
    model.setBudgetEnabled(true);
    EXPECT_TRUE(budget->accountPicker()->isEnabled());
    EXPECT_FALSE(budget->notificationSwitch()->isEnabled());
    EXPECT_FALSE(budget->currencyPicker()->isEnabled());
    EXPECT_FALSE(budget->amountField()->isEnabled());
    EXPECT_FALSE(budget->saveButton()->isEnabled());
    showSettings(model);
    EXPECT_FALSE(settings->launchAtLoginSwitch()->isEnabled());
}

TEST_F(PagesTest, LaunchAtLoginSwitchShowsTheModelAfterEachAttempt) {
    AppModel& model = models.make({accountA});
    showSettings(model);
    // The pointer is kept for the whole test, so the page has to update this check box in place
    // and not replace it.
    QCheckBox* toggle = settings->launchAtLoginSwitch();
    EXPECT_TRUE(toggle->isEnabled());
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(settings->errorLine()->isVisibleTo(settings.get()));

    toggle->click();
    EXPECT_TRUE(models.harness.loginItem->enabled);
    EXPECT_TRUE(model.launchAtLogin());
    EXPECT_TRUE(toggle->isChecked());
    toggle->click();
    EXPECT_FALSE(models.harness.loginItem->enabled);
    EXPECT_FALSE(toggle->isChecked());

    // A refused registration flips the switch back and shows the model's text.
    models.harness.loginItem->fail = true;
    // A check box flips itself when clicked, before the outcome of the attempt is known. The page
    // therefore has to set it back from the model when registration fails.
    toggle->click();
    EXPECT_FALSE(model.launchAtLogin());
    EXPECT_FALSE(toggle->isChecked());
    // Has to be an ASSERT, because the text check below dereferences the optional.
    ASSERT_TRUE(model.selectedError().has_value());
    EXPECT_TRUE(settings->errorLine()->isVisibleTo(settings.get()));
    EXPECT_EQ(settings->errorLine()->text(), QString::fromStdString(*model.selectedError()));

    // A change made elsewhere reaches the switch too.
    models.harness.loginItem->fail = false;
    model.setLaunchAtLogin(true);
    EXPECT_TRUE(toggle->isChecked());
}

TEST_F(PagesTest, SettingsPageShowsAnyErrorOfTheSelectedAccountAsPlainText) {
    AppModel& model = models.make({accountA});
    // The message contains markup on purpose: a label that guessed its format would show bold text
    // and hide the tags.
    models.harness.services->fetchAnswers.push_back(
        test::errorOf(std::runtime_error("<b>bold</b>")));
    model.refreshAccount(accountA, std::nullopt);
    // Runs the queued refresh to its end, so the error is already in the model when the page is
    // built. The page must pick it up at construction, without a later change to prompt it.
    models.harness.executor->runAll();
    ASSERT_TRUE(model.selectedError().has_value());
    showSettings(model);
    EXPECT_TRUE(settings->errorLine()->isVisibleTo(settings.get()));
    EXPECT_EQ(settings->errorLine()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(shownTexts(*settings).contains(
        "Tokens are stored in the system keyring. Billing data is requested directly from "
        "Cloudflare."));
    EXPECT_TRUE(settings->privacyPolicyButton()->isVisibleTo(settings.get()));
}

TEST_F(PagesTest, LanguageChangeRendersBothPagesAgain) {
    AppModel& model = models.make({accountA}, {snapshotWith("a", {"USD"})});
    showBudget(model);
    showSettings(model);
    // Turned on before the language changes, so the check further down can tell a kept state from
    // a form reset to its defaults.
    budget->notificationSwitch()->click();
    // Set before the event, since the pages look up their texts again in response to it.
    previewLanguageOverride = "zh";
    QEvent change(QEvent::LanguageChange);
    // QApplication passes this event on to its top-level widgets through the event queue, so the
    // pages have new texts only after settle().
    QCoreApplication::sendEvent(qApp, &change);
    settle();

    const QStringList budgetTexts = shownTexts(*budget);
    EXPECT_TRUE(budgetTexts.contains(utf8("预算提醒")));
    EXPECT_TRUE(budgetTexts.contains(utf8("预算通知")));
    // The old heading must be gone, not merely joined by the new one.
    EXPECT_FALSE(budgetTexts.contains("Budget alerts"));
    // The form still shows the model's state.
    EXPECT_TRUE(budget->notificationSwitch()->isChecked());
    EXPECT_EQ(budget->saveButton()->text(), utf8("保存预算"));

    const QStringList settingsTexts = shownTexts(*settings);
    EXPECT_TRUE(settingsTexts.contains(utf8("应用设置")));
    EXPECT_TRUE(settingsTexts.contains(utf8("设置Spendlark在此电脑上的运行方式。")));
    EXPECT_TRUE(
        settingsTexts.contains(utf8("令牌保存在系统密钥环，账单数据直接从 Cloudflare 获取。")));
    EXPECT_EQ(settings->launchAtLoginSwitch()->text(), utf8("登录时启动"));
}

// The switches sit on cards; under a dark desktop scheme the style fills an unchecked indicator
// with the field colour, nearly the card's own (1.2:1). Each must stand out 3:1 from its card,
// in the dark scheme and in the light one. With SPENDLARK_RENDER_DIR set, the Budget page is
// written there for a look.
TEST_F(PagesTest, SwitchIndicatorsStandOutFromTheirCards) {
    // The palette belongs to the whole application, so it is kept here and put back after the
    // loop.
    const QPalette original = QApplication::palette();
    AppModel& model = models.make({accountA}, {snapshotWith("a", {"USD"})});
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        QApplication::setPalette(dark ? pagetest::darkDesktopPalette() : original);
        // Built after the palette is set, so each scheme is measured on pages created under it.
        budget = std::make_unique<BudgetPage>(model);
        settings = std::make_unique<GeneralPage>(model);
        for (QWidget* page :
             {static_cast<QWidget*>(budget.get()), static_cast<QWidget*>(settings.get())}) {
            page->resize(600, 500);
            page->show();
        }
        settle();
        const QColor card = BrandPalette::surfaceColors.resolved(dark);
        for (QCheckBox* box : {budget->notificationSwitch(), settings->launchAtLoginSwitch()}) {
            // The unchecked fill is the one at risk of blending in, so both switches must start
            // off.
            ASSERT_FALSE(box->isChecked());
            const QColor fill = pagetest::indicatorFill(*box);
            // A ratio of 1.2 fails here and 3 or more passes; the message names the switch and the
            // colour found.
            EXPECT_GE(contrastRatio(fill, card), minimumIndicatorContrast)
                << box->text().toStdString() << ": " << fill.name().toStdString();
        }
        // An unset variable reads as an empty string, so an ordinary run writes no images. The
        // directory must already exist, as saving does not create it.
        if (const QString out = qEnvironmentVariable("SPENDLARK_RENDER_DIR"); !out.isEmpty()) {
            budget->grab().save(out + (dark ? "/budget-dark.png" : "/budget-light.png"));
        }
        budget.reset();
        settings.reset();
    }
    QApplication::setPalette(original);
}

}  // namespace
}  // namespace spendlark
