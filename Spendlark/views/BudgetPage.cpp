/*
 * Builds the form for the selected account's budget and keeps it equal to the model: user edits go
 * to the model's setters, and the model's change signals bring values back through sync and
 * syncForm. build makes the widgets and ends in sync, which shows the no-accounts card or the form
 * and refreshes both pickers and the fields. accountItems_ and currencyItems_ hold the raw ids and
 * codes behind the pickers' display texts, index for index, so a chosen index leads back to its
 * value. A language change rebuilds the body, while the model's signals stay connected from the
 * constructor.
 */
#include "Spendlark/views/BudgetPage.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Spendlark/base/Localization.h"
#include "Spendlark/base/RemoteText.h"
#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/components/ElidingComboBox.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/views/Pages.h"
#include "Spendlark/views/ViewHelpers.h"

namespace spendlark {

namespace {

constexpr int accountMaxPickerWidth = 320;

// A picker's title beside its menu.
QWidget* titledRow(const QString& title, QWidget* control, int controlStretch = 0) {
    // The row has no parent yet, so the caller has to put it in a layout. With a stretch of 0 the
    // control keeps its preferred width and the trailing stretch takes the rest; with 1 the
    // control also grows, up to its maximum width.
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    QLabel* label = plainLabel(title);
    label->setBuddy(control);
    layout->addWidget(label);
    layout->addWidget(control, controlStretch);
    layout->addStretch(1);
    return row;
}

}  // namespace

std::vector<std::string> budgetCurrencyOptions(const AppModel& model) {
    const BillingSnapshot* snapshot = model.currentSnapshot();
    if (snapshot == nullptr) {
        return {"USD"};
    }
    std::vector<std::string> codes;
    for (const auto& totals : snapshot->totals()) {
        codes.push_back(totals.currency);
    }
    // std::unique drops only equal neighbours, so the sort has to come first: USD, EUR, USD
    // becomes EUR, USD, USD and then EUR, USD.
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    return codes;
}

BudgetPage::BudgetPage(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    // build adds the body through layout(), so the page needs its own layout before that call.
    stackOf(this, 0);
    build();
    // A new list or another selection can change the picker, the card shown and the values in the
    // form, so both signals take the full sync.
    for (auto signal : {&AppModel::accountsChanged, &AppModel::selectedIDChanged}) {
        connect(&model_, signal, this, &BudgetPage::sync);
    }
    // The currencies come from the selected account's snapshot; the others' refreshes pass.
    connect(&model_, &AppModel::snapshotChanged, this, [this](const std::string& accountID) {
        if (accountID == model_.selectedID()) {
            syncForm();
        }
    });
    for (auto signal : {&AppModel::budgetEnabledChanged, &AppModel::budgetTextChanged}) {
        connect(&model_, signal, this, &BudgetPage::syncForm);
    }
    // A new currency has its own handler because the model may have to load that currency's budget
    // before the form is read again.
    connect(&model_, &AppModel::budgetCurrencyChanged, this, &BudgetPage::budgetCurrencyChanged);
}

// Runs at construction and again for a new language. Typed text survives a rebuild because each
// edit is already in the model and the closing sync writes it back. The item lists also survive
// while the new pickers start empty, which is why the sync methods compare the pickers' contents
// too.
void BudgetPage::build() {
    discard(body_);
    body_ = new QWidget(this);
    QVBoxLayout* page = stackOf(body_, 24);
    page->addWidget(
        new PageHeading(localizedText("Budget alerts", "预算提醒"),
                        localizedText("Choose when this computer notifies you about spending.",
                                      "设置此电脑的费用提醒。")));

    noAccounts_ = new BillingSection(
        localizedText("No accounts", "尚无账户"),
        localizedText("Connect an account before setting a budget.", "连接账户后即可设置预算。"));
    page->addWidget(noAccounts_);

    auto* form = new QWidget;
    QVBoxLayout* formLayout = stackOf(form, 16);

    accountPicker_ = new ElidingComboBox;
    accountPicker_->setObjectName(QStringLiteral("accountPicker"));
    // A long account name is cut with "…" in the closed picker instead of widening the card.
    accountPicker_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // Under this size policy the preferred width comes from about eight characters and an icon,
    // not from the longest name.
    accountPicker_->setMinimumContentsLength(8);
    accountPicker_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    accountPicker_->setMaximumWidth(accountMaxPickerWidth);
    formLayout->addWidget(titledRow(localizedText("Account", "账户"), accountPicker_, 1));
    // activated comes from a user's choice only, so setting the index in syncAccountPicker never
    // selects an account in the model.
    connect(accountPicker_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && static_cast<std::size_t>(index) < accountItems_.size()) {
            model_.selectAccount(accountItems_[static_cast<std::size_t>(index)]);
        }
    });

    sampleNote_ = secondaryNote(localizedText(
        "This sample budget is separate from your Cloudflare accounts. Alerts are off until you "
        "enable them.",
        "示例预算与真实 Cloudflare 账户分开，提醒在你启用前保持关闭。"));
    sampleNote_->setObjectName(QStringLiteral("sampleNote"));
    formLayout->addWidget(sampleNote_);

    notificationSwitch_ = new QCheckBox(localizedText("Budget notifications", "预算通知"));
    notificationSwitch_->setObjectName(QStringLiteral("notificationSwitch"));
    keepIndicatorReadable(notificationSwitch_);
    formLayout->addWidget(notificationSwitch_);
    // Switching stores the switch and the typed amount at once.
    connect(notificationSwitch_, &QCheckBox::clicked, this, [this](bool checked) {
        model_.setBudgetEnabled(checked);
        model_.saveBudgetSettings();
        syncForm();
    });

    currencyPicker_ = new QComboBox;
    currencyPicker_->setObjectName(QStringLiteral("currencyPicker"));
    currencyPicker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    currencyRow_ = titledRow(localizedText("Currency", "币种"), currencyPicker_);
    formLayout->addWidget(currencyRow_);
    // Choosing a currency saves nothing. The model's signal leads to budgetCurrencyChanged, which
    // brings in the budget of the new currency.
    connect(currencyPicker_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && static_cast<std::size_t>(index) < currencyItems_.size()) {
            model_.setBudgetCurrency(currencyItems_[static_cast<std::size_t>(index)]);
        }
    });

    amountRow_ = new QWidget;
    auto* amountLayout = new QHBoxLayout(amountRow_);
    amountLayout->setContentsMargins(0, 0, 0, 0);
    amountField_ = new QLineEdit;
    amountField_->setObjectName(QStringLiteral("amountField"));
    amountField_->setPlaceholderText(localizedText("Budget amount", "预算金额"));
    amountField_->setAccessibleName(localizedText("Budget amount", "预算金额"));
    keepPlaceholderReadable(amountField_);
    saveButton_ = new QPushButton(localizedText("Save budget", "保存预算"));
    saveButton_->setObjectName(QStringLiteral("saveButton"));
    amountLayout->addWidget(amountField_, 1);
    amountLayout->addWidget(saveButton_);
    formLayout->addWidget(amountRow_);
    // Every keystroke reaches the model as typed; only Return, the button and the switch save.
    connect(amountField_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.setBudgetText(text.toStdString()); });
    connect(amountField_, &QLineEdit::returnPressed, this, [this] { model_.saveBudgetSettings(); });
    connect(saveButton_, &QPushButton::clicked, this, [this] { model_.saveBudgetSettings(); });

    formLayout->addWidget(
        secondaryNote(localizedText("Alerts at 80%, 100% and when the forecast exceeds the "
                                    "budget, per currency and cycle.",
                                    "每个币种和账期在达到 80%、100% 及预测超额时提醒。 ")));

    budgetCard_ = new BillingSection(localizedText("Budget", "预算"),
                                     localizedText("Budgets are separate for each account and "
                                                   "currency.",
                                                   "每个账户和币种单独设置预算。"),
                                     form);
    page->addWidget(budgetCard_);
    // Height the pane gives beyond what the parts ask for goes below them.
    page->addStretch(1);
    layout()->addWidget(body_);
    // The new widgets hold no model values until this call, which also decides which of the two
    // cards is visible.
    sync();
}

void BudgetPage::sync() {
    const bool hasAccounts = !model_.accounts().empty();
    noAccounts_->setVisible(!hasAccounts);
    budgetCard_->setVisible(hasAccounts);
    syncAccountPicker();
    syncForm();
}

void BudgetPage::syncAccountPicker() {
    {
        // Clearing and refilling move the current index; the blocker keeps those passing changes
        // from being signalled.
        const QSignalBlocker blocker(accountPicker_);
        std::vector<std::string> ids;
        QStringList names;
        // Stays -1, meaning no selected item, when no account has the selected id. With accounts a
        // and b and b selected, ids holds one entry when b is reached, so the index is 1.
        int selected = -1;
        for (const auto& account : model_.accounts()) {
            if (account.id == model_.selectedID()) {
                selected = static_cast<int>(ids.size());
            }
            ids.push_back(account.id);
            names.push_back(
                isolatedText(singleLineText(QString::fromStdString(displayName(account)))));
        }
        // The menu is rebuilt only when its items change, so an open menu stays open.
        QStringList shown;
        for (int i = 0; i < accountPicker_->count(); ++i) {
            shown.push_back(accountPicker_->itemText(i));
        }
        // Ids are compared as well as names: two accounts with the same name that swap places look
        // alike, yet each index then means another account. The names catch a renamed account and
        // a picker that build has just made empty.
        if (ids != accountItems_ || names != shown) {
            accountItems_ = std::move(ids);
            accountPicker_->clear();
            accountPicker_->addItems(names);
        }
        // Set even when the items stayed the same, since the selection can change alone, and after
        // a refill because Qt selects the first item added to an empty box.
        accountPicker_->setCurrentIndex(selected);
    }
}

// Copies the model's budget into the fields. The demo mode still shows the values but locks the
// switch, the currency and the amount; a budget that is off hides the currency and amount rows.
void BudgetPage::syncForm() {
    const bool demo = model_.demo();
    sampleNote_->setVisible(model_.isSampleSelected());

    const bool enabled = model_.budgetEnabled();
    notificationSwitch_->setChecked(enabled);
    notificationSwitch_->setEnabled(!demo);

    currencyRow_->setVisible(enabled);
    currencyPicker_->setEnabled(!demo);
    {
        const QSignalBlocker blocker(currencyPicker_);
        std::vector<std::string> options = budgetCurrencyOptions(model_);
        // The count matters after a rebuild: the stored codes may still equal EUR and USD while
        // the new picker has 0 items instead of 2, and without this check it would stay empty.
        if (options != currencyItems_ ||
            currencyPicker_->count() != static_cast<int>(options.size())) {
            currencyItems_ = std::move(options);
            currencyPicker_->clear();
            for (const auto& code : currencyItems_) {
                currencyPicker_->addItem(
                    isolatedText(oneLineCurrencyCode(QString::fromStdString(code))));
            }
        }
        // A form currency the snapshot does not offer shows no selected item.
        const auto found =
            std::find(currencyItems_.begin(), currencyItems_.end(), model_.budgetCurrency());
        currencyPicker_->setCurrentIndex(
            found == currencyItems_.end() ? -1 : static_cast<int>(found - currencyItems_.begin()));
    }

    amountRow_->setVisible(enabled);
    amountRow_->setEnabled(!demo);
    const QString text = QString::fromStdString(model_.budgetText());
    // Rewriting the same text would move the cursor while the user types.
    if (amountField_->text() != text) {
        // setText does not send textEdited, so a value coming from the model is not sent back to
        // it as typing.
        amountField_->setText(text);
    }
}

void BudgetPage::budgetCurrencyChanged() {
    // While the currency picker is shown, the form follows the stored budget of its currency.
    if (model_.budgetEnabled()) {
        // Loading comes before syncForm, which would otherwise show the previous currency's values
        // under the new one. With the budget off nothing is loaded, and the form keeps the model's
        // present values.
        model_.loadBudgetSettings();
    }
    syncForm();
}

void BudgetPage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LocaleChange) {
        // The texts are picked once as the widgets are made, so a new language needs new widgets.
        build();
    }
}

}  // namespace spendlark
