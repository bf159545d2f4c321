#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

#include "Spendlark/components/ProductNaming.h"
#include "core/model/BillingSnapshot.h"
#include "core/model/Decimal.h"
#include "core/model/Records.h"

class QVBoxLayout;

namespace spendlark {

// The denominator of one currency's shares: the usage total when it is above zero and the
// rows' costs, all present and none negative, add up to it exactly; otherwise none.
std::optional<Decimal> usageShareBase(const std::vector<UsageDisplayRow>& rows,
                                      const std::optional<Decimal>& usageTotal);

struct SplitRows {
    std::vector<UsageDisplayRow> regular;   // no cost, or a cost other than zero
    std::vector<UsageDisplayRow> zeroCost;  // a cost of exactly zero
};
SplitRows splitZeroCostRows(const std::vector<UsageDisplayRow>& rows);

struct FamilyGroup {
    std::string family;
    std::vector<UsageDisplayRow> rows;
};
// Families in order of their first row, each with its rows in row order.
std::vector<FamilyGroup> familyGroups(const std::vector<UsageDisplayRow>& rows);

// A product's share of the share base, only when it can be drawn (finite, 0 ... 1).
std::optional<double> productShare(const std::optional<Decimal>& cost,
                                   const std::optional<Decimal>& shareBase);

// A share as a percentage with one fraction digit in the user's current locale; the language
// override does not reach it.
QString shareText(double share);

// The fixed subscriptions whose period overlaps the cycle strictly, exact repeats (same id and
// period) listed once, in the snapshot's order; none without a cycle.
std::vector<FixedSubscription> currentSubscriptions(const BillingSnapshot& snapshot,
                                                    const std::optional<Cycle>& cycle);

// The part of the subscription's price that falls into the cycle; none without a cycle and
// none for a subscription without a price (an unknown price is never shown as zero).
std::optional<Decimal> currentPeriodOverlapAmount(const BillingSnapshot& snapshot,
                                                  const std::optional<Cycle>& cycle,
                                                  const FixedSubscription& subscription);

std::string subscriptionDisplayName(const FixedSubscription& subscription, bool isSample);

// A thin capsule: the track in the border colour, the share filled in brand orange.
class UsageShareBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int barHeight = 6;

    explicit UsageShareBar(double value, QWidget* parent = nullptr);
    double value() const { return value_; }
    QSize sizeHint() const override { return {120, barHeight}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    double value_;
};

// The products card of the Overview: per currency, the products' usage costs so far grouped by
// family with their shares, details and compact trends, zero-cost products folded away, then
// the fixed subscriptions of the cycle.
class ProductDetails : public QWidget {
    Q_OBJECT
public:
    ProductDetails(BillingSnapshot snapshot, std::optional<Cycle> cycle, bool isSample,
                   QWidget* parent = nullptr);

    // Shows another snapshot of the same account. Open groups stay open where a group of the
    // same identity is shown again: zero-cost groups by currency, details by currency and
    // product, subscriptions by their line.
    void setSnapshot(BillingSnapshot snapshot, std::optional<Cycle> cycle, bool isSample);

    const BillingSnapshot& snapshot() const { return snapshot_; }
    const std::optional<Cycle>& cycle() const { return cycle_; }
    bool isSample() const { return isSample_; }
    void setSample(bool isSample);
    // The currencies whose zero-cost group is open.
    const std::set<std::string>& showZero() const { return showZero_; }

    // Rows past the first screenful are built after the list is first shown, a batch per turn
    // of the event loop and any batch as soon as it comes into view; until then a batch is a
    // placeholder of about its rows' height.
    static constexpr int eagerRows = 24;
    static constexpr int rowsPerBatch = 32;
    bool hasPendingRows() const { return !pending_.empty(); }
    // Builds every row still pending, at once.
    void finishRows();

    std::vector<FixedSubscription> currentSubscriptions() const;
    std::optional<Decimal> currentPeriodOverlapAmount(const FixedSubscription& subscription) const;

private:
    friend class RowSlot;
    struct PendingRows {
        QWidget* slot;
        std::vector<UsageDisplayRow> rows;
        std::string family;
        std::optional<Decimal> shareBase;
    };

    void rebuild();
    void addRows(QVBoxLayout* stack, const std::vector<UsageDisplayRow>& rows,
                 const std::string& family, const std::optional<Decimal>& shareBase);
    void buildSlot(QWidget* slot);
    void buildBatch();
    void scheduleBatch();
    void buildProducts(QVBoxLayout* layout);
    QWidget* currencySection(const std::string& currency, const std::vector<UsageDisplayRow>& rows);
    QWidget* familyGroupWidget(const FamilyGroup& group, const std::optional<Decimal>& shareBase);
    QWidget* productRow(const UsageDisplayRow& row, const std::string& family,
                        const std::optional<Decimal>& shareBase);
    QWidget* trendColumn(const UsageDisplayRow& row);
    QWidget* detailsContent(const UsageDisplayRow& row);
    QWidget* subscriptionRow(const FixedSubscription& subscription);

    BillingSnapshot snapshot_;
    std::optional<Cycle> cycle_;
    bool isSample_;
    std::set<std::string> showZero_;
    std::set<std::pair<std::string, std::string>> openDetails_;  // currency, service name
    std::set<std::string> openSubscriptions_;
    std::vector<PendingRows> pending_;
    int eagerLeft_ = eagerRows;
    int estimatedRowHeight_ = 0;
    bool batchScheduled_ = false;
    QWidget* content_ = nullptr;
    QVBoxLayout* layout_;
};

}  // namespace spendlark
