#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

#include "core/model/BillingSnapshot.h"
#include "core/model/Records.h"

class QBoxLayout;
class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace spendlark {

class AppModel;
class BillingSection;
class ProductDetails;
class UsageTrendsSummary;

// The fixed explanation shown for one entry of a snapshot's issues; the entry itself is never
// shown, since it may carry outside words.
QString issueMessage(const std::string& issue);

// One labelled amount line: the label wraps, the amount keeps its width at the trailing edge.
QWidget* amountRow(const QString& label, const QString& amount, bool emphasized, const QFont& font);

// The figures of one currency inside the cost card: the total, the fixed and usage rows, the
// forecast and its note. The rows' labels follow the snapshot's completeness, the total the
// currency's own.
QWidget* currencyBreakdown(const CurrencyTotals& totals, const BillingSnapshot& snapshot);

// The content of the "Current estimated cost" card: a breakdown per currency of `totals` in
// currency-code order, then the notes on incomplete, estimated and unforecast figures.
QWidget* costSummary(const BillingSnapshot& snapshot, const std::vector<CurrencyTotals>& totals);

// What the selected account costs in the selected billing cycle. Rebuilt from the model's change
// signals; it keeps only the issues group's expansion and the trend picker's selection.
class OverviewPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int wideLayoutWidth = 700;

    explicit OverviewPage(AppModel& model, QWidget* parent = nullptr);

    // The page's own width: the detail pane's content column.
    int contentWidth() const { return width(); }
    bool isWideLayout() const { return contentWidth() >= wideLayoutWidth; }

    // The cycle picker's action: refreshes the selected account for that cycle. The picker
    // itself keeps showing the model's cycle until a refresh stores another.
    void changeCycle(const std::optional<Cycle>& cycle);
    // The Refresh button's action: refreshes the selected account for the cycle on view.
    void refreshSelectedAccount();

    QComboBox* accountPicker() const { return accountPicker_; }
    QComboBox* cyclePicker() const { return cyclePicker_; }
    QPushButton* refreshButton() const { return refreshButton_; }
    // Where the products card takes the keyboard focus; none while no snapshot is shown.
    QWidget* productListFocusWidget() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void build();
    void sync();
    void syncPickers();
    void rebuildDetails();
    void rebuildCards();
    void applyCardLayout();
    std::optional<AccountProfile> selectedProfile() const;
    // What the cards show besides the snapshot itself: another value means a rebuild.
    struct Shown {
        bool hasAccounts = false;
        std::string accountID;
        bool isSample = false;
        std::optional<Cycle> cycle;
        bool hasSnapshot = false;
        friend bool operator==(const Shown&, const Shown&) = default;
    };
    Shown shownNow() const;
    void modelChanged();

    AppModel& model_;
    QVBoxLayout* layout_ = nullptr;
    QWidget* body_ = nullptr;

    QWidget* noAccounts_ = nullptr;
    QWidget* accountBlock_ = nullptr;
    QVBoxLayout* accountLayout_ = nullptr;
    QComboBox* accountPicker_ = nullptr;
    QLabel* cycleTitle_ = nullptr;
    QComboBox* cyclePicker_ = nullptr;
    QPushButton* refreshButton_ = nullptr;
    QWidget* details_ = nullptr;
    QWidget* noSnapshot_ = nullptr;
    QWidget* cards_ = nullptr;
    QBoxLayout* cardsLayout_ = nullptr;
    BillingSection* costCard_ = nullptr;
    BillingSection* trendCard_ = nullptr;
    UsageTrendsSummary* trendsSummary_ = nullptr;
    BillingSection* productsCard_ = nullptr;
    ProductDetails* productDetails_ = nullptr;
    QLabel* closingNote_ = nullptr;

    std::vector<std::string> accountItems_;
    // The account list changed since the picker's items were set.
    bool accountItemsStale_ = true;
    std::vector<Cycle> cycleItems_;
    bool issuesExpanded_ = false;
    std::optional<Shown> shown_;
    bool selectedSnapshotChanged_ = false;
};

}  // namespace spendlark
