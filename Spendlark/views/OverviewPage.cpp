/*
 * Builds and maintains the page that shows estimated billing costs for the selected account and
 * cycle. The constructor and a language or locale change run build, which makes the whole widget
 * tree and then calls rebuildCards and sync. After that, model signals take one of two paths:
 * modelChanged replaces the cards when the page shows something new, while sync only refreshes
 * visibility, pickers and the detail lines. The shown_ record and the selectedSnapshotChanged_
 * flag decide between them. User choices go back to the model, and the page redraws from the
 * signals that follow. Each rebuilt part comes last in Qt's own tab chain, so chainTabStops must
 * run after a rebuild.
 */
#include "Spendlark/views/OverviewPage.h"

#include <algorithm>

#include <QApplication>
#include <QBoxLayout>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>

#include "Spendlark/base/Localization.h"
#include "Spendlark/components/AmountLabel.h"
#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/components/DateFormatting.h"
#include "Spendlark/components/DisclosureGroup.h"
#include "Spendlark/components/ElidingComboBox.h"
#include "Spendlark/components/PeriodProgress.h"
#include "Spendlark/components/ProductDetails.h"
#include "Spendlark/components/ProductListView.h"
#include "Spendlark/components/StringTable.h"
#include "Spendlark/components/UsageTrendsSummary.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/views/Pages.h"
#include "Spendlark/views/ViewHelpers.h"

namespace spendlark {

namespace {

// In the wide layout the cost card keeps this width and the trend card takes what remains after it
// and cardSpacing; see applyCardLayout.
constexpr int costCardWidth = 300;
constexpr int cardSpacing = 16;
constexpr int accountMaxPickerWidth = 220;
// Caps the lines, not the issues: with five issues the first three are explained and the other two
// are dropped without a line.
constexpr int maxIssueLines = 3;
// Saved figures this old (six hours) or older may no longer match the account.
constexpr double outOfDateAge = 21600;

// The desktop's counterparts of the platform text styles the page is drawn in.
QFont captionFont() {
    return systemFont(10);
}
QFont calloutFont() {
    return systemFont(12);
}
QFont subheadlineFont(QFont::Weight weight = QFont::Normal) {
    return systemFont(11, weight);
}
QFont title2Font(QFont::Weight weight = QFont::Normal) {
    return systemFont(17, weight);
}

// Model strings are UTF-8, which is what fromStdString decodes, so Chinese text comes through
// intact.
QString fromUtf8(const std::string& text) {
    return QString::fromStdString(text);
}

// Wrapping is on by default so long translations grow downwards. Pass false where a label must
// stay on one line, as the parts of the last-checked row do.
QLabel* textLabel(const QString& text, const QFont& font, const BrandColor& color,
                  bool wraps = true) {
    QLabel* label = plainLabel(text);
    label->setFont(font);
    label->setWordWrap(wraps);
    applyBrandForeground(label, color);
    return label;
}

QWidget* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    // A plain line in the border colour; the style's sunken line is white in dark palettes.
    line->setFrameShadow(QFrame::Plain);
    applyBrandForeground(line, BrandPalette::borderColors);
    return line;
}

}  // namespace

// Picks one of three fixed texts from words found in the issue, so the raw issue text never
// reaches the screen. The tests are case-sensitive and run in order: an issue holding both "Zone"
// and "subscription" gets the zone text, and one holding only "zone" in lower case falls through
// to the later tests.
QString issueMessage(const std::string& issue) {
    if (issue.find("Zone") != std::string::npos) {
        return localizedText(
            "Zone data could not be read. Check Zone Read permissions and the selected zone scope.",
            "无法读取域名数据，请检查 Zone Read 权限和域名范围。");
    }
    // Both capitalisations are tested because find compares bytes exactly.
    if (issue.find("subscription") != std::string::npos ||
        issue.find("Subscription") != std::string::npos) {
        return localizedText(
            "Subscription data is incomplete. Check Billing Read permissions and refresh.",
            "订阅数据不完整，请检查 Billing Read 权限后刷新。");
    }
    // The fallback for an issue that names neither word, including an empty one.
    return localizedText("Cloudflare returned incomplete usage or pricing data. Refresh later.",
                         "Cloudflare 返回的用量或价格数据不完整，请稍后刷新。");
}

// Lays out a label on the left and an amount on the right. The title has the stretch and may wrap,
// while the amount keeps its own width; both align to the top, so the amount stays level with the
// first line of a wrapped title.
QWidget* amountRow(const QString& label, const std::optional<Decimal>& amount,
                   const std::string& currency, bool emphasized, const QFont& font) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    QLabel* title = textLabel(label, font, BrandPalette::primaryTextColors);
    QFont amountFont = font;
    // The weight is set on a copy, so emphasis changes the amount alone and the title keeps the
    // font that was passed in.
    amountFont.setWeight(emphasized ? QFont::DemiBold : QFont::Normal);
    auto* value = new AmountLabel(amount, currency);
    value->setFont(amountFont);
    applyBrandForeground(value, BrandPalette::primaryTextColors);
    value->setObjectName(QStringLiteral("amount"));
    value->setAlignment(Qt::AlignRight | Qt::AlignTop);
    layout->addWidget(title, 1, Qt::AlignTop);
    layout->addWidget(value, 0, Qt::AlignTop);
    return row;
}

// Shows one currency's figures: the total so far, its fixed and usage parts, and below the rule
// the end-of-cycle forecast. Amounts in different currencies are never added together; costSummary
// makes one of these blocks for each entry.
QWidget* currencyBreakdown(const CurrencyTotals& totals, const BillingSnapshot& snapshot) {
    auto* widget = new QWidget;
    widget->setObjectName(QString::fromStdString("breakdown." + totals.currency));
    QVBoxLayout* layout = stackOf(widget, 8);
    const std::string& currency = totals.currency;
    // An incomplete snapshot changes the wording, not the numbers: the same fixed and usage
    // amounts are then called known subtotals, so a partial sum is not presented as the full cost.
    const bool complete = snapshot.isComplete();

    auto* totalLabel = new AmountLabel(totals.total(), currency);
    totalLabel->setFont(title2Font(QFont::DemiBold));
    applyBrandForeground(totalLabel, BrandPalette::primaryTextColors);
    totalLabel->setObjectName(QStringLiteral("total"));
    // The visible label is a bare amount, so a screen reader gets the caption joined to it. This
    // reads the label's text and therefore must follow its construction; it would need setting
    // again if the amount were ever changed in place.
    totalLabel->setAccessibleName(localizedText("Current estimated cost", "当前估算费用") +
                                  QStringLiteral(": ") + totalLabel->text());
    layout->addWidget(totalLabel);

    layout->addWidget(amountRow(complete
                                    ? localizedText("Fixed cost", "本账期固定费")
                                    : localizedText("Known fixed subtotal", "已知固定费用小计"),
                                totals.fixedCost, currency, false, calloutFont()));
    layout->addWidget(amountRow(complete
                                    ? localizedText("Usage incurred", "已产生按量费")
                                    : localizedText("Known usage subtotal", "已知按量费用小计"),
                                totals.usageCost, currency, false, calloutFont()));
    layout->addWidget(divider());
    layout->addWidget(amountRow(localizedText("Estimated end-of-cycle total", "账期结束预计总费用"),
                                totals.forecastCost, currency, true,
                                subheadlineFont(QFont::DemiBold)));
    layout->addWidget(
        textLabel(localizedText("Fixed cost + projected usage at the current pace; not an extra "
                                "charge.",
                                "按当前用量速度估算整期总额，已含固定费，非额外收费。 "),
                  captionFont(), BrandPalette::secondaryTextColors));
    return widget;
}

// Stacks the currency blocks and then the notes that qualify them. The three notes are tested
// independently, so a snapshot can show none, one or several of them.
QWidget* costSummary(const BillingSnapshot& snapshot, const std::vector<CurrencyTotals>& totals) {
    auto* widget = new QWidget;
    QVBoxLayout* layout = stackOf(widget, 12);
    std::vector<CurrencyTotals> sorted = totals;
    // Sorting by code keeps the blocks in the same order whatever order the totals arrive in, for
    // example EUR above USD. The sort is done on a copy because the caller's list is const, and
    // being stable it keeps entries with equal codes in their given order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.currency < b.currency; });
    for (const auto& currencyTotals : sorted) {
        layout->addWidget(currencyBreakdown(currencyTotals, snapshot));
    }
    if (!snapshot.isComplete()) {
        QLabel* text =
            textLabel(localizedText("Some billing data is unavailable.", "部分账单数据不可用。"),
                      systemFont(13), BrandPalette::warningColors);
        layout->addWidget(
            symbolLabel(symbol("dialog-warning", QStyle::SP_MessageBoxWarning), text));
    }
    if (snapshot.fixedCostIsEstimate()) {
        layout->addWidget(secondaryNote(
            localizedText("Other service periods use current subscription prices; historical "
                          "prices may differ.",
                          "其他服务期按当前订阅价格推算，历史价格可能不同。 ")));
    }
    // The note's own words are never shown: the one fixed line stands for any note.
    if (snapshot.forecastNote()) {
        layout->addWidget(
            secondaryNote(localizedText("Forecast unavailable: not enough complete usage data.",
                                        "无法预测：完整用量数据不足。 ")));
    }
    return widget;
}

OverviewPage::OverviewPage(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    layout_ = stackOf(this, 0);
    // The detail pane decides the width and the layout follows it; the wide cards' fixed widths
    // must not hold the page at 700 when the pane becomes narrower.
    layout_->setSizeConstraint(QLayout::SetNoConstraint);
    build();
    // Another account's snapshot changes nothing on view; only the selected one's does.
    connect(&model_, &AppModel::snapshotChanged, this, [this](const std::string& accountID) {
        if (accountID == model_.selectedID()) {
            selectedSnapshotChanged_ = true;
        }
    });
    // These signals can change what the cards show, so they go through modelChanged. The braced
    // list deduces a single type, so a signal can be added here only if its signature matches the
    // others.
    for (auto signal : {&AppModel::selectedIDChanged, &AppModel::snapshotsChanged,
                        &AppModel::selectedCycleChanged}) {
        connect(&model_, signal, this, &OverviewPage::modelChanged);
    }
    // Account names show in the picker even when the cards stay as they are.
    connect(&model_, &AppModel::accountsChanged, this, [this] {
        // The flag must be set before modelChanged, because a rebuild there runs sync, which uses
        // up the flag.
        accountItemsStale_ = true;
        modelChanged();
        // Needed besides modelChanged, which returns early when only a name changed and would
        // leave the old name in the picker.
        sync();
    });
    // Busy and error states touch just the detail lines, visibility and the refresh button.
    // Sending them to sync rather than modelChanged leaves the cards standing while a refresh is
    // under way.
    for (auto signal : {&AppModel::errorsChanged, &AppModel::loadingIDsChanged,
                        &AppModel::queuedBillingIDsChanged, &AppModel::savingChanged}) {
        connect(&model_, signal, this, &OverviewPage::sync);
    }
}

// Makes the page from nothing, in the order it reads on screen. It runs again on a language
// change, because texts are looked up once when their widgets are made. issuesExpanded_ is not
// reset here, so an opened issue list stays open across the rebuild.
void OverviewPage::build() {
    discard(body_);
    // These pointers refer to widgets inside the old body. They must be cleared before
    // rebuildCards runs below, since it would otherwise try to keep and refill widgets that went
    // with that body.
    trendsSummary_ = nullptr;
    costCard_ = trendCard_ = productsCard_ = nullptr;
    productDetails_ = nullptr;
    // With no record of what was shown, rebuildCards treats the account as a new one and makes the
    // trend summary and product list afresh.
    shown_.reset();
    details_ = nullptr;

    body_ = new QWidget(this);
    QVBoxLayout* page = stackOf(body_, 24);
    page->addWidget(new PageHeading(localizedText("Overview", "费用概览"),
                                    localizedText("Estimated costs for your selected billing cycle",
                                                  "查看所选账期的费用估算")));

    noAccounts_ =
        new BillingSection(localizedText("No accounts", "尚无账户"),
                           localizedText("Add an account from the sidebar to see billing.",
                                         "前往账户页面添加账户后查看费用。"));
    page->addWidget(noAccounts_);

    accountBlock_ = new QWidget;
    accountLayout_ = stackOf(accountBlock_, 10);
    auto* pickers = new QWidget;
    auto* pickerRow = new QHBoxLayout(pickers);
    pickerRow->setContentsMargins(0, 0, 0, 0);
    pickerRow->addWidget(plainLabel(localizedText("Account", "账户")));
    accountPicker_ = new ElidingComboBox;
    accountPicker_->setObjectName(QStringLiteral("accountPicker"));
    accountPicker_->setMaximumWidth(accountMaxPickerWidth);
    // A long account name is cut in the closed picker; the cycle beside it is never cut.
    accountPicker_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    accountPicker_->setMinimumContentsLength(8);
    accountPicker_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    accountPicker_->setAccessibleName(localizedText("Account", "账户"));
    // A stretch factor of its own: the row's end stretch would otherwise take all spare
    // width and leave the picker at eight characters.
    pickerRow->addWidget(accountPicker_, 1);
    cycleTitle_ = plainLabel(localizedText("Billing cycle", "账期"));
    pickerRow->addSpacing(8);
    pickerRow->addWidget(cycleTitle_);
    cyclePicker_ = new QComboBox;
    cyclePicker_->setObjectName(QStringLiteral("cyclePicker"));
    cyclePicker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    cyclePicker_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    cyclePicker_->setAccessibleName(localizedText("Billing cycle", "账期"));
    pickerRow->addWidget(cyclePicker_);
    pickerRow->addStretch(1);
    refreshButton_ = new QPushButton(symbol("view-refresh", QStyle::SP_BrowserReload),
                                     localizedText("Refresh", "刷新"));
    refreshButton_->setObjectName(QStringLiteral("refreshButton"));
    pickerRow->addWidget(refreshButton_);
    accountLayout_->addWidget(pickers);
    page->addWidget(accountBlock_);

    connect(accountPicker_, &QComboBox::activated, this, [this](int index) {
        // Row numbers are positions in accountItems_, which syncPickers keeps in step with the
        // picker's rows. The check covers an index of -1 and one past the end.
        if (index >= 0 && static_cast<std::size_t>(index) < accountItems_.size()) {
            model_.selectAccount(accountItems_[static_cast<std::size_t>(index)]);
        }
    });
    connect(cyclePicker_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && static_cast<std::size_t>(index) < cycleItems_.size()) {
            // This must be a copy, not a reference: syncPickers on the next step may replace
            // cycleItems_ and leave a reference dangling.
            const Cycle chosen = cycleItems_[static_cast<std::size_t>(index)];
            // The picker shows the model's cycle until a refresh stores the chosen one.
            syncPickers();
            changeCycle(chosen);
        }
    });
    connect(refreshButton_, &QPushButton::clicked, this, &OverviewPage::refreshSelectedAccount);

    noSnapshot_ =
        new BillingSection(localizedText("No saved billing data yet", "暂无保存的账单数据"));
    page->addWidget(noSnapshot_);

    cards_ = new QWidget;
    cardsLayout_ = new QBoxLayout(QBoxLayout::TopToBottom, cards_);
    cardsLayout_->setContentsMargins(0, 0, 0, 0);
    cardsLayout_->setSpacing(cardSpacing);
    page->addWidget(cards_);

    closingNote_ = secondaryNote(
        localizedText("Cloudflare data may update daily. Estimates exclude taxes and credits and "
                      "are not final invoices.",
                      "Cloudflare 数据可能按日更新，估算不含税费与抵扣，也不是最终账单。 "));
    page->addWidget(closingNote_);
    // Height the pane gives beyond what the parts ask for goes below them, not between them.
    page->addStretch(1);

    layout_->addWidget(body_);
    // The cards come first because sync sets the visibility of the products card that rebuildCards
    // may create. The tab order is chained once before details_ exists, which tabStops allows for
    // by skipping a null root; sync then builds the details and chains it again.
    rebuildCards();
    sync();
}

// Gathers the facts that decide whether the cards are still right. Something new that the cards
// depend on must be added here, or modelChanged will not notice when it changes.
OverviewPage::Shown OverviewPage::shownNow() const {
    Shown shown;
    shown.hasAccounts = !model_.accounts().empty();
    shown.accountID = model_.selectedID();
    shown.isSample = model_.isSampleSelected();
    shown.cycle = model_.currentCycle();
    shown.hasSnapshot = model_.currentSnapshot() != nullptr;
    return shown;
}

// Several model signals can arrive for one change, and this lets just those that alter the view
// cause a rebuild. The first call rebuilds and stores the new record in shown_; later ones find it
// equal and the flag cleared, and return.
void OverviewPage::modelChanged() {
    const Shown now = shownNow();
    if (shown_ == now && !selectedSnapshotChanged_) {
        return;
    }
    rebuildCards();
    sync();
}

// Returns a copy, so callers can carry the profile into a queued task without depending on the
// model's list. The result is empty when the selected ID matches no account, and both refresh
// paths then do nothing.
std::optional<AccountProfile> OverviewPage::selectedProfile() const {
    for (const auto& account : model_.accounts()) {
        if (account.id == model_.selectedID()) {
            return account;
        }
    }
    return std::nullopt;
}

// Brings everything except the contents of the cards in line with the model. Exactly one of the
// no-accounts section, the no-snapshot section and the cards is visible: no accounts gives the
// first, accounts without a snapshot the second, and a snapshot the third.
void OverviewPage::sync() {
    const bool hasAccounts = !model_.accounts().empty();
    const bool hasSnapshot = hasAccounts && model_.currentSnapshot() != nullptr;
    noAccounts_->setVisible(!hasAccounts);
    accountBlock_->setVisible(hasAccounts);
    noSnapshot_->setVisible(hasAccounts && !hasSnapshot);
    cards_->setVisible(hasSnapshot);
    // The products card is a sibling of cards_ in the page, not a child, so hiding cards_ does not
    // hide it. It is null until a snapshot has been shown.
    if (productsCard_ != nullptr) {
        productsCard_->setVisible(hasSnapshot);
    }
    closingNote_->setVisible(hasSnapshot);

    syncPickers();
    // Refresh is off while the model is busy and in the demo, except that a demo in store
    // screenshot mode keeps the button enabled.
    setEnabledKeepingPlace(refreshButton_,
                           !model_.isBusy() && (!model_.demo() || model_.isStoreScreenshot()));
    rebuildDetails();
}

// Makes both pickers match the model. The blockers keep the pickers' own signals quiet while items
// and indexes change. The user handlers listen to activated, which Qt emits for a user's choice
// and not for setCurrentIndex.
void OverviewPage::syncPickers() {
    const QSignalBlocker accountBlocker(accountPicker_);
    // The items name every account: a refresh's busy and error signals leave them as they are.
    if (accountItemsStale_ || accountPicker_->count() != static_cast<int>(accountItems_.size())) {
        accountItemsStale_ = false;
        std::vector<std::string> ids;
        for (const auto& account : model_.accounts()) {
            ids.push_back(account.id);
        }
        if (ids != accountItems_ || accountPicker_->count() != static_cast<int>(ids.size())) {
            accountItems_ = std::move(ids);
            accountPicker_->clear();
            // Item texts are drawn as plain text; names from outside need no escaping here.
            for (const auto& account : model_.accounts()) {
                accountPicker_->addItem(fromUtf8(displayName(account)));
            }
        } else {
            // The same IDs in the same order mean that only names can differ, so the rows are
            // renamed in place rather than cleared and added again.
            for (std::size_t i = 0; i < model_.accounts().size(); ++i) {
                accountPicker_->setItemText(static_cast<int>(i),
                                            fromUtf8(displayName(model_.accounts()[i])));
            }
        }
    }
    const auto selected =
        std::find(accountItems_.begin(), accountItems_.end(), model_.selectedID());
    // An index of -1 leaves the picker with no current item, which is right when the selected ID
    // is not in the list.
    accountPicker_->setCurrentIndex(
        selected == accountItems_.end() ? -1 : static_cast<int>(selected - accountItems_.begin()));

    const QSignalBlocker cycleBlocker(cyclePicker_);
    const BillingSnapshot* snapshot = model_.currentSnapshot();
    cycleTitle_->setVisible(snapshot != nullptr);
    cyclePicker_->setVisible(snapshot != nullptr);
    std::vector<Cycle> cycles = snapshot != nullptr ? snapshot->cycles() : std::vector<Cycle>{};
    // Rows are replaced when the cycles differ or when the picker is new and still empty.
    // Otherwise they are left alone, so frequent busy signals do not refill the picker.
    if (cycles != cycleItems_ || cyclePicker_->count() != static_cast<int>(cycles.size())) {
        cycleItems_ = std::move(cycles);
        cyclePicker_->clear();
        for (const auto& cycle : cycleItems_) {
            cyclePicker_->addItem(fromUtf8(formatCycle(cycle)));
        }
    }
    const OptionalCycle current = model_.currentCycle();
    int index = -1;
    if (current) {
        const auto found = std::find(cycleItems_.begin(), cycleItems_.end(), *current);
        if (found != cycleItems_.end()) {
            index = static_cast<int>(found - cycleItems_.begin());
        }
    }
    // The index stays at -1 when there is no current cycle or the snapshot does not list it, so
    // the picker never names a cycle other than the model's.
    cyclePicker_->setCurrentIndex(index);
}

// Replaces the lines under the pickers as a whole on every sync rather than updating them one by
// one. State that must outlive a sync therefore cannot live in these widgets and has to be kept in
// the page, as issuesExpanded_ is.
void OverviewPage::rebuildDetails() {
    auto* details = new QWidget;
    details->setObjectName(QStringLiteral("accountDetails"));
    QVBoxLayout* layout = stackOf(details, 10);
    const BillingSnapshot* snapshot = model_.currentSnapshot();

    if (model_.isSampleSelected()) {
        QLabel* text = textLabel(localizedText("Local sample data · not a Cloudflare account",
                                               "本地示例数据，非 Cloudflare 账户"),
                                 captionFont(), BrandPalette::secondaryTextColors);
        text->setObjectName(QStringLiteral("sampleNote"));
        layout->addWidget(symbolLabel(symbol("text-x-generic", QStyle::SP_FileIcon), text));
    }

    if (snapshot != nullptr) {
        auto* checked = new QWidget;
        checked->setObjectName(QStringLiteral("checkedLine"));
        auto* row = new QHBoxLayout(checked);
        row->setContentsMargins(0, 0, 0, 0);
        // The row has one part, or three when the snapshot says how far its usage data reaches:
        // the check time, a dot, and the usage time.
        std::vector<QString> parts{localizedText("Last checked: ", "上次检查：") +
                                   fromUtf8(formatTimestamp(snapshot->checkedAt()))};
        if (snapshot->sourceAsOf()) {
            parts.push_back(tableString("·"));
            parts.push_back(localizedText("Usage through: ", "用量数据截至：") +
                            fromUtf8(formatTimestamp(*snapshot->sourceAsOf())));
        }
        for (const QString& part : parts) {
            row->addWidget(
                textLabel(part, captionFont(), BrandPalette::secondaryTextColors, false));
        }
        row->addStretch(1);
        layout->addWidget(checked);

        // The age test includes the limit itself: a snapshot checked at 10000 gets the warning
        // once the model's clock reads 31600. The demo never shows it.
        if (!model_.demo() && model_.now() - snapshot->checkedAt() >= outOfDateAge) {
            QLabel* warning =
                textLabel(localizedText("Saved data may be out of date.", "缓存数据可能已过期。 "),
                          captionFont(), BrandPalette::warningColors);
            warning->setObjectName(QStringLiteral("outOfDate"));
            layout->addWidget(warning);
        }

        const std::vector<std::string>& issues = snapshot->issues();
        if (!issues.empty()) {
            const std::size_t shown = std::min<std::size_t>(issues.size(), maxIssueLines);
            std::vector<QString> lines;
            for (std::size_t i = 0; i < shown; ++i) {
                lines.push_back(issueMessage(issues[i]));
            }
            // The lines are captured by value, so the function that makes the content does not
            // refer to locals of rebuildDetails, which end when it returns.
            auto* group = new DisclosureGroup(
                localizedText("Why data is incomplete", "数据不完整的原因"), [lines] {
                    auto* content = new QWidget;
                    QVBoxLayout* stack = stackOf(content, 6);
                    for (const QString& line : lines) {
                        QLabel* label = secondaryNote(line);
                        label->setFont(captionFont());
                        label->setObjectName(QStringLiteral("issueLine"));
                        stack->addWidget(label);
                    }
                    return content;
                });
            group->setObjectName(QStringLiteral("issues"));
            group->setLabelFont(captionFont());
            // The group is new on each sync, so its open state is restored from the page.
            // Restoring it before connecting means that this call does not come back through the
            // handler below.
            group->setExpanded(issuesExpanded_);
            connect(group, &DisclosureGroup::expandedChanged, this,
                    [this](bool expanded) { issuesExpanded_ = expanded; });
            layout->addWidget(group);
        }
    }

    if (const OptionalCycle cycle = model_.currentCycle()) {
        Instant now = model_.now();
        // In the design preview the progress is measured at the moment the snapshot was checked,
        // so the picture does not change with the clock.
        if (model_.isDesignPreview() && snapshot != nullptr) {
            now = snapshot->checkedAt();
        }
        layout->addWidget(new PeriodProgress(*cycle, now));
    }

    if (const OptionalText status = model_.billingStatusText()) {
        auto* line = new QWidget;
        line->setObjectName(QStringLiteral("statusLine"));
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        auto* busy = new QProgressBar;
        // Equal limits of zero make a QProgressBar show a moving busy indicator instead of a
        // percentage.
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        busy->setFixedSize(32, 8);
        row->addWidget(busy, 0, Qt::AlignVCenter);
        row->addWidget(secondaryNote(fromUtf8(*status)), 1);
        layout->addWidget(line);
    }

    if (const OptionalText error = model_.selectedError()) {
        QLabel* label = textLabel(fromUtf8(*error), systemFont(13), BrandPalette::dangerColors);
        label->setObjectName(QStringLiteral("errorLine"));
        layout->addWidget(label);
    }

    // The old block goes only after its replacement is complete. The new one is appended to
    // accountLayout_, which otherwise holds just the picker row, so it lands directly below that
    // row.
    discard(details_);
    details_ = details;
    accountLayout_->addWidget(details_);
    // An empty block is hidden, so the layout adds no spacing for it.
    details_->setVisible(layout->count() > 0);
    chainTabStops();
}

// Remakes the cost and trend cards, and keeps the trend summary and product list when the account
// is unchanged and still has a snapshot. A refresh or a change of cycle thus gives the kept
// widgets new data, while a change of account starts them afresh.
void OverviewPage::rebuildCards() {
    const Shown now = shownNow();
    // The products list lives as long as one account is on view, so its open groups do too.
    const bool sameAccount = shown_ && shown_->accountID == now.accountID;
    shown_ = now;
    selectedSnapshotChanged_ = false;
    const BillingSnapshot* snapshot =
        model_.accounts().empty() ? nullptr : model_.currentSnapshot();
    // The summary outlives its card so a product picker keeps its selection across refreshes.
    if (trendsSummary_ != nullptr) {
        // Qt deletes children with their parent, so the summary has to leave the trend card before
        // that card is discarded.
        trendsSummary_->setParent(nullptr);
    }
    discard(costCard_);
    discard(trendCard_);
    if (productsCard_ != nullptr && (snapshot == nullptr || !sameAccount)) {
        discard(productsCard_);
        productsCard_ = nullptr;
        productDetails_ = nullptr;
    }
    // The summary has had no parent since it was detached above, so it must be either put into the
    // new trend card or deleted here. deleteLater frees it once control is back in the event loop.
    if (snapshot == nullptr || !sameAccount) {
        if (trendsSummary_ != nullptr) {
            QWidget* summary = trendsSummary_;
            trendsSummary_ = nullptr;
            summary->deleteLater();
        }
    }
    if (snapshot == nullptr) {
        return;
    }
    const OptionalCycle cycle = model_.currentCycle();

    costCard_ =
        new BillingSection(localizedText("Current estimated cost", "当前估算费用"),
                           localizedText("Fixed subscription cost + usage charges incurred.",
                                         "本账期固定费 + 已产生按量费。"),
                           costSummary(*snapshot, model_.currentTotals()));
    costCard_->setObjectName(QStringLiteral("costCard"));

    if (trendsSummary_ != nullptr) {
        // A kept summary takes the new snapshot, cycle and product lines in place; the branch
        // below makes one when the account is new or had no snapshot.
        trendsSummary_->setSnapshot(model_.sharedCurrentSnapshot(), cycle,
                                    model_.currentProductLines());
    } else {
        trendsSummary_ = new UsageTrendsSummary(model_.sharedCurrentSnapshot(), cycle,
                                                model_.currentProductLines());
    }
    trendCard_ =
        new BillingSection(showsProductTrendsOnly(*snapshot, cycle)
                               ? localizedText("Product cost trends", "产品费用趋势")
                               : localizedText("Cumulative usage charges", "累计按量费用趋势"),
                           localizedText("Observed amounts during this billing cycle.",
                                         "本账期已观察到的累计按量费用。"),
                           trendsSummary_);
    trendCard_->setObjectName(QStringLiteral("trendCard"));
    cardsLayout_->addWidget(costCard_);
    cardsLayout_->addWidget(trendCard_);
    // New cards carry no width limits or alignment yet, and no resize need follow, so the layout
    // is applied at once.
    applyCardLayout();

    // The products card is still in its place in the page, so new data is enough. The tab order
    // still has to be chained again, because the cost and trend cards beside it are new.
    if (productDetails_ != nullptr) {
        productDetails_->setSnapshot(model_.sharedCurrentSnapshot(), cycle,
                                     model_.isSampleSelected(), model_.currentProductLines());
        chainTabStops();
        return;
    }
    productDetails_ = new ProductDetails(model_.sharedCurrentSnapshot(), cycle,
                                         model_.isSampleSelected(), model_.currentProductLines());
    productsCard_ = new BillingSection(
        localizedText("Products", "产品明细"),
        localizedText("Bars show each product's share of known usage charges, not free quota.",
                      "进度条表示产品占已知按量费用的比例，并非免费额度。"),
        productDetails_);
    productsCard_->setObjectName(QStringLiteral("productsCard"));
    // build gives body_ a vertical box layout, which is what makes the cast valid. Inserting at
    // the closing note's index pushes the note down one place, so the products card sits between
    // the other cards and the note.
    auto* page = static_cast<QVBoxLayout*>(body_->layout());
    page->insertWidget(page->indexOf(closingNote_), productsCard_);
    chainTabStops();
}

// Places the two cards side by side or stacked to suit the current width. It can be called
// repeatedly, and each branch undoes what the other one set.
void OverviewPage::applyCardLayout() {
    if (costCard_ == nullptr || trendCard_ == nullptr) {
        return;
    }
    const Qt::Alignment topLeading = Qt::AlignTop | Qt::AlignLeft;
    if (isWideLayout()) {
        cardsLayout_->setDirection(QBoxLayout::LeftToRight);
        costCard_->setFixedWidth(costCardWidth);
        // The trend card gets the rest of the row: a content width of 700 leaves 700 - 300 - 16 =
        // 384. The lower bound of 0 keeps a very narrow width from giving a negative size.
        trendCard_->setFixedWidth(std::max(contentWidth() - costCardWidth - cardSpacing, 0));
        cardsLayout_->setAlignment(costCard_, topLeading);
        cardsLayout_->setAlignment(trendCard_, topLeading);
    } else {
        cardsLayout_->setDirection(QBoxLayout::TopToBottom);
        for (QWidget* card :
             {static_cast<QWidget*>(costCard_), static_cast<QWidget*>(trendCard_)}) {
            // setFixedWidth sets both the minimum and the maximum, so both are released here;
            // otherwise a card would keep its wide-layout size. Clearing the alignment lets the
            // card fill the column.
            card->setMinimumWidth(0);
            card->setMaximumWidth(QWIDGETSIZE_MAX);
            cardsLayout_->setAlignment(card, Qt::Alignment());
        }
    }
}

QWidget* OverviewPage::productList() const {
    return productDetails_ != nullptr ? productDetails_->view() : nullptr;
}

// Lists the page's focus stops in reading order: pickers, refresh button, details, cost, trend,
// product list, then the rest of the products card. Hidden and disabled widgets are included,
// since their state can change without the chain being set again; focusNextPrevChild filters them
// out.
std::vector<QWidget*> OverviewPage::tabStops() const {
    std::vector<QWidget*> stops{accountPicker_, cyclePicker_, refreshButton_};
    QWidget* list = productList();
    // Tells whether a widget lies inside a stop already taken, by walking up its parents as far as
    // root. Such inner widgets belong to their stop and must not become stops of their own.
    const auto inStop = [&](const QWidget* widget, const QWidget* root) {
        for (const QWidget* w = widget->parentWidget(); w != nullptr && w != root;
             w = w->parentWidget()) {
            if (std::find(stops.begin(), stops.end(), w) != stops.end()) {
                return true;
            }
        }
        return false;
    };
    // Each part is built at once, so its widgets were made in their order on screen; a part
    // rebuilt later comes later in the window's own chain, which is why the order is set here.
    const auto addFrom = [&](QWidget* root) {
        if (root == nullptr) {
            return;
        }
        for (QWidget* widget : root->findChildren<QWidget*>()) {
            if (widget == list || (widget->focusPolicy() & Qt::TabFocus) == 0 ||
                inStop(widget, root)) {
                continue;
            }
            stops.push_back(widget);
        }
    };
    addFrom(details_);
    addFrom(costCard_);
    addFrom(trendCard_);
    if (list != nullptr) {
        // The list goes in before the products card is searched, so that inStop recognises the
        // widgets inside it and passes over them.
        stops.push_back(list);
    }
    addFrom(productsCard_);
    return stops;
}

// Links each stop to the one before it, so three stops take two calls. Run it after replacing any
// of the parts that tabStops searches.
void OverviewPage::chainTabStops() {
    const std::vector<QWidget*> stops = tabStops();
    for (std::size_t i = 1; i < stops.size(); ++i) {
        QWidget::setTabOrder(stops[i - 1], stops[i]);
    }
}

// Moves the focus by the page's own list instead of Qt's chain. At the first or last usable stop,
// or when the focus is outside the list, the base class takes over, so Tab can leave the page
// rather than circle within it.
bool OverviewPage::focusNextPrevChild(bool next) {
    QWidget* focused = window()->focusWidget();
    std::vector<QWidget*> stops;
    for (QWidget* stop : tabStops()) {
        if (stop->isVisible() && stop->isEnabled()) {
            stops.push_back(stop);
        }
    }
    // The focus may sit on a widget inside a stop, such as one within the product list, so an
    // ancestor of the focused widget counts as the current stop.
    auto at = std::find_if(stops.begin(), stops.end(), [focused](QWidget* stop) {
        return focused != nullptr && (stop == focused || stop->isAncestorOf(focused));
    });
    if (at == stops.end() || (next ? std::next(at) == stops.end() : at == stops.begin())) {
        return QWidget::focusNextPrevChild(next);
    }
    QWidget* target = next ? *std::next(at) : *std::prev(at);
    target->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    // The pane's scroll area brings a widget into view only when it moves the focus itself.
    for (QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(w)) {
            area->ensureWidgetVisible(target);
            break;
        }
    }
    return true;
}

// Asks the model to fetch the selected account for the given cycle. Nothing on the page changes
// here; the result comes back through the model's signals. It does nothing without a cycle or a
// matching account.
void OverviewPage::changeCycle(const std::optional<Cycle>& cycle) {
    if (!cycle) {
        return;
    }
    const std::optional<AccountProfile> account = selectedProfile();
    if (!account) {
        return;
    }
    // A task of its own on the main thread; nobody keeps or cancels it.
    AppModel* model = &model_;
    // The queued call runs from the event loop after the picker's handler has returned. The model
    // is also the context object, so Qt drops the call if the model is destroyed first, and the
    // captured pointer is not used after that.
    QMetaObject::invokeMethod(
        model,
        [model, account = *account, chosen = *cycle] { model->refreshAccount(account, chosen); },
        Qt::QueuedConnection);
}

// Unlike changeCycle, this passes whatever cycle the model has at the time. The profile is copied
// when the button is pressed, and without a matching account the press does nothing.
void OverviewPage::refreshSelectedAccount() {
    const std::optional<AccountProfile> account = selectedProfile();
    if (!account) {
        return;
    }
    // The cycle is read when the task runs, not when the button is pressed.
    AppModel* model = &model_;
    QMetaObject::invokeMethod(
        model,
        [model, account = *account] { model->refreshAccount(account, model->currentCycle()); },
        Qt::QueuedConnection);
}

// The trend card's fixed width is worked out from the content width, so it has to be computed
// again after each resize, and this is also where the page switches between side by side and
// stacked.
void OverviewPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    applyCardLayout();
}

void OverviewPage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Both events can change displayed text: labels come from the language and dates may follow
    // the locale. Rebuilding replaces the widgets but not the selected account or cycle, which the
    // model holds.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LocaleChange) {
        build();
    }
}

}  // namespace spendlark
