#include "Spendlark/views/PanelView.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "Spendlark/base/Localization.h"
#include "Spendlark/components/AmountLabel.h"
#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/components/BrandPalette.h"
#include "Spendlark/components/DateFormatting.h"
#include "Spendlark/components/ElidingComboBox.h"
#include "Spendlark/components/StringTable.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/views/Pages.h"
#include "Spendlark/views/ViewHelpers.h"

namespace spendlark {

namespace {

constexpr int padding = 16;
constexpr int rowSpacing = 12;

// The desktop's counterparts of the platform text styles the panel is drawn in.
QFont bodyFont() {
    return systemFont(13);
}
QFont captionFont() {
    return systemFont(10);
}
QFont headlineFont() {
    return systemFont(13, QFont::DemiBold);
}
QFont amountFont() {
    return systemFont(15, QFont::DemiBold);
}

QString fromUtf8(const std::string& text) {
    return QString::fromStdString(text);
}

QLabel* styledLabel(const QString& text, const QFont& font, const BrandColor* color,
                    bool wraps = false) {
    QLabel* label = plainLabel(text);
    label->setFont(font);
    label->setWordWrap(wraps);
    if (color != nullptr) {
        applyBrandForeground(label, *color);
    }
    return label;
}

QLabel* secondaryLabel(const QString& text, bool wraps) {
    QLabel* label = secondaryTextStyle(plainLabel(text));
    label->setWordWrap(wraps);
    return label;
}

// A leading text that wraps when the amount beside it leaves too little room, and the amount
// at the trailing edge, its figure whole (its currency code gives way when room is short).
QHBoxLayout* amountRow(QLabel* title, AmountLabel* amount) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    title->setWordWrap(true);
    amount->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(title, 1, Qt::AlignVCenter);
    row->addWidget(amount, 0, Qt::AlignVCenter);
    return row;
}

// The four rows of one currency's figures.
void addTotalsRows(QVBoxLayout* stack, const CurrencyTotals& totals) {
    const std::string& currency = totals.currency;

    QLabel* current = styledLabel(localizedText("Current estimated cost", "当前估算费用"),
                                  bodyFont(), &BrandPalette::primaryTextColors);
    auto* currentAmount = new AmountLabel(totals.total(), currency);
    currentAmount->setFont(amountFont());
    applyBrandForeground(currentAmount, BrandPalette::primaryTextColors);
    currentAmount->setObjectName(QStringLiteral("currentAmount"));
    stack->addLayout(amountRow(current, currentAmount));

    stack->addWidget(styledLabel(localizedText("Fixed subscription cost + usage charges incurred",
                                               "本账期固定费 + 已产生按量费"),
                                 captionFont(), &BrandPalette::secondaryTextColors, true));

    QLabel* forecast =
        secondaryLabel(localizedText("Estimated end-of-cycle total", "账期结束预计总费用"), true);
    auto* forecastAmount = secondaryTextStyle(new AmountLabel(totals.forecastCost, currency));
    forecastAmount->setObjectName(QStringLiteral("forecastAmount"));
    stack->addLayout(amountRow(forecast, forecastAmount));

    stack->addWidget(
        styledLabel(localizedText("Includes fixed cost; not an extra charge or final bill.",
                                  "已包含固定费，并非额外收费或最终账单。"),
                    captionFont(), &BrandPalette::secondaryTextColors, true));
}

}  // namespace

PanelView::PanelView(AppModel& model, PanelActions actions, QWidget* parent)
    : QWidget(parent), model_(model), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("panel"));
    stack_ = new QVBoxLayout(this);
    stack_->setContentsMargins(padding, padding, padding, padding);
    stack_->setSpacing(rowSpacing);

    // 1. Header: the mark, the title over "for Cloudflare®", the Demo pill at the end.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(new BrandMark(30), 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setContentsMargins(0, 0, 0, 0);
    titles->setSpacing(2);
    title_ = styledLabel(QString(), headlineFont(), &BrandPalette::primaryTextColors);
    subtitle_ = secondaryLabel(QString(), true);
    titles->addWidget(title_);
    titles->addWidget(subtitle_);
    header->addLayout(titles, 1);
    demoPill_ = new StatusPill(localizedText("Demo", "演示"), StatusTone::neutral);
    demoPill_->setObjectName(QStringLiteral("demoPill"));
    header->addWidget(demoPill_, 0, Qt::AlignVCenter);
    demoHeader_ = header;
    stack_->addLayout(header);

    // 2a, 2b. No accounts.
    emptyNote_ = secondaryLabel(QString(), true);
    stack_->addWidget(emptyNote_);
    restoreButton_ = new QPushButton;
    connect(restoreButton_, &QPushButton::clicked, this, [this] { model_.resetDesignPreview(); });
    stack_->addWidget(restoreButton_, 0, Qt::AlignLeft);

    // 3a. Account picker.
    picker_ = new QWidget;
    auto* pickerRow = new QHBoxLayout(picker_);
    pickerRow->setContentsMargins(0, 0, 0, 0);
    pickerTitle_ = styledLabel(QString(), bodyFont(), &BrandPalette::primaryTextColors);
    accountPicker_ = new ElidingComboBox;
    // Long account names are cut in the closed picker instead of widening the panel.
    accountPicker_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    accountPicker_->setMinimumContentsLength(8);
    accountPicker_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    pickerRow->addWidget(pickerTitle_);
    pickerRow->addWidget(accountPicker_, 1);
    connect(accountPicker_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && static_cast<std::size_t>(index) < pickerItems_.size()) {
            model_.selectAccount(pickerItems_[static_cast<std::size_t>(index)].second);
        }
    });
    stack_->addWidget(picker_);

    // 3b. Sample note.
    sampleNoteText_ = styledLabel(QString(), captionFont(), &BrandPalette::secondaryTextColors);
    sampleNote_ = symbolLabel(symbol("text-x-generic", QStyle::SP_FileIcon), sampleNoteText_);
    stack_->addWidget(sampleNote_);

    // 3c. Figures, rebuilt whenever the snapshot or the selection changes.
    figures_ = new QWidget;
    stack_->addWidget(figures_);

    // 3d, 3e. No snapshot.
    statusLine_ = secondaryLabel(QString(), true);
    stack_->addWidget(statusLine_);
    noDataLine_ = secondaryLabel(QString(), true);
    stack_->addWidget(noDataLine_);

    // 4. Error line.
    errorLine_ = styledLabel(QString(), captionFont(), &BrandPalette::dangerColors, true);
    errorLine_->setObjectName(QStringLiteral("errorLine"));
    stack_->addWidget(errorLine_);

    // 5. Divider.
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    // A plain line in the border colour; the style's sunken line is white in dark palettes.
    divider->setFrameShadow(QFrame::Plain);
    applyBrandForeground(divider, BrandPalette::borderColors);
    stack_->addWidget(divider);

    // 6. Footer.
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(0, 0, 0, 0);
    refreshButton_ = new QPushButton(symbol("view-refresh", QStyle::SP_BrowserReload), QString());
    openButton_ = new QPushButton;
    quitButton_ = new QPushButton;
    connect(refreshButton_, &QPushButton::clicked, this, &PanelView::refreshSelected);
    // The tray closes its popup when the main window comes forward.
    connect(openButton_, &QPushButton::clicked, this, [this] {
        if (actions_.openApp) {
            actions_.openApp();
        }
    });
    connect(quitButton_, &QPushButton::clicked, this, [this] {
        if (actions_.quit) {
            actions_.quit();
        }
    });
    footer->addWidget(refreshButton_);
    footer->addStretch(1);
    footer->addWidget(openButton_);
    footer->addWidget(quitButton_);
    stack_->addLayout(footer);

    // Connected first: the picker's items are filled again in the sync that follows.
    connect(&model_, &AppModel::accountsChanged, this, [this] { pickerStale_ = true; });
    // Only these change the figures; the status, error and busy signals of a running refresh
    // leave them standing, and so does a new snapshot of an account the panel does not show.
    for (auto signal : {&AppModel::accountsChanged, &AppModel::selectedIDChanged}) {
        connect(&model_, signal, this, [this] {
            rebuildFigures();
            sync();
        });
    }
    connect(&model_, &AppModel::snapshotChanged, this, [this](const std::string& accountID) {
        if (accountID == model_.selectedID()) {
            rebuildFigures();
            sync();
        }
    });
    for (auto signal : {&AppModel::errorsChanged, &AppModel::loadingIDsChanged,
                        &AppModel::queuedBillingIDsChanged, &AppModel::savingChanged}) {
        connect(&model_, signal, this, &PanelView::sync);
    }
    rebuildFigures();
    sync();
}

void PanelView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LocaleChange) {
        pickerStale_ = true;
        rebuildFigures();
        sync();
    }
}

QSize PanelView::sizeHint() const {
    return QSize(panelWidth, height());
}

void PanelView::sync() {
    const bool hasAccounts = !model_.accounts().empty();
    const bool demo = model_.demo();
    const bool storeScreenshot = model_.isStoreScreenshot();

    title_->setText(tableString("Spendlark"));
    subtitle_->setText(tableString("for Cloudflare®"));
    // The pill takes its text when made: a new language makes a new pill.
    if (const QString pillText = localizedText("Demo", "演示"); demoPill_->text() != pillText) {
        auto* pill = new StatusPill(pillText, StatusTone::neutral);
        pill->setObjectName(QStringLiteral("demoPill"));
        delete demoHeader_->replaceWidget(demoPill_, pill);
        delete demoPill_;
        demoPill_ = pill;
    }
    demoPill_->setVisible(demo && !storeScreenshot);

    emptyNote_->setText(demo ? localizedText("No demo accounts remain.", "没有剩余的演示账户。")
                             : localizedText("Add an account to see billing estimates.",
                                             "添加账户以查看费用估算。 "));
    emptyNote_->setVisible(!hasAccounts);
    restoreButton_->setText(localizedText("Restore demo data", "恢复演示数据"));
    restoreButton_->setVisible(!hasAccounts && demo && !storeScreenshot);

    picker_->setVisible(hasAccounts);
    syncPicker();

    sampleNoteText_->setText(localizedText("Local sample data", "本地示例数据"));
    sampleNote_->setVisible(hasAccounts && model_.isSampleSelected());

    const BillingSnapshot* snapshot = hasAccounts ? model_.currentSnapshot() : nullptr;
    figures_->setVisible(snapshot != nullptr);

    const OptionalText status = model_.billingStatusText();
    statusLine_->setText(status ? fromUtf8(*status) : QString());
    statusLine_->setVisible(hasAccounts && snapshot == nullptr && status.has_value());
    noDataLine_->setText(localizedText("No saved billing data yet.", "暂无保存的账单数据。"));
    noDataLine_->setVisible(hasAccounts && snapshot == nullptr && !status.has_value());

    const OptionalText error = model_.selectedError();
    errorLine_->setText(error ? fromUtf8(*error) : QString());
    errorLine_->setVisible(error.has_value());

    refreshButton_->setText(localizedText("Refresh", "刷新"));
    setEnabledKeepingPlace(refreshButton_, !model_.isBusy() && hasAccounts && !demo);
    openButton_->setText(localizedText("Open app", "打开应用"));
    quitButton_->setText(localizedText("Quit", "退出"));

    fitHeight();
}

void PanelView::syncPicker() {
    pickerTitle_->setText(localizedText("Account", "账户"));
    accountPicker_->setAccessibleName(pickerTitle_->text());
    const QSignalBlocker blocker(accountPicker_);
    // The items name every account: only a new list or language fills them again, not the
    // busy and error signals of a refresh.
    if (pickerStale_) {
        pickerStale_ = false;
        std::vector<std::pair<QString, std::string>> items;
        items.reserve(model_.accounts().size());
        for (const auto& account : model_.accounts()) {
            items.emplace_back(fromUtf8(displayName(account)), account.id);
        }
        if (items != pickerItems_) {
            pickerItems_ = std::move(items);
            accountPicker_->clear();
            // Item texts are drawn as plain text; names from outside need no escaping here.
            for (const auto& [name, id] : pickerItems_) {
                accountPicker_->addItem(name);
            }
        }
    }
    int selected = -1;
    for (std::size_t i = 0; i < pickerItems_.size(); ++i) {
        if (pickerItems_[i].second == model_.selectedID()) {
            selected = static_cast<int>(i);
            break;
        }
    }
    accountPicker_->setCurrentIndex(selected);
}

void PanelView::rebuildFigures() {
    auto* figures = new QWidget;
    figures->setObjectName(QStringLiteral("figures"));
    auto* stack = new QVBoxLayout(figures);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(rowSpacing);

    if (const BillingSnapshot* snapshot = model_.currentSnapshot()) {
        for (const auto& totals : model_.currentTotals()) {
            addTotalsRows(stack, totals);
        }
        if (!snapshot->isComplete()) {
            QLabel* text = styledLabel(
                localizedText("Some billing data is unavailable.", "部分账单数据不可用。"),
                captionFont(), &BrandPalette::warningColors);
            stack->addWidget(
                symbolLabel(symbol("dialog-warning", QStyle::SP_MessageBoxWarning), text));
        }
        stack->addWidget(styledLabel(localizedText("Last checked: ", "上次检查：") +
                                         fromUtf8(formatTimestamp(snapshot->checkedAt())),
                                     captionFont(), &BrandPalette::secondaryTextColors, true));
    }

    delete stack_->replaceWidget(figures_, figures);
    delete figures_;
    figures_ = figures;
}

void PanelView::refreshSelected() {
    std::optional<AccountProfile> selected;
    for (const auto& account : model_.accounts()) {
        if (account.id == model_.selectedID()) {
            selected = account;
            break;
        }
    }
    if (!selected) {
        return;
    }
    // A task of its own on the main thread: it reads the cycle when it runs and finishes on the
    // model even when the panel's popup has closed by then.
    AppModel* model = &model_;
    QMetaObject::invokeMethod(
        model,
        [model, account = *selected] { model->refreshAccount(account, model->currentCycle()); },
        Qt::QueuedConnection);
}

void PanelView::fitHeight() {
    // Fixed to its content vertically at the panel's width.
    const int height = stack_->hasHeightForWidth() ? stack_->totalHeightForWidth(panelWidth)
                                                   : stack_->totalSizeHint().height();
    setFixedSize(panelWidth, height);
    updateGeometry();
}

}  // namespace spendlark
