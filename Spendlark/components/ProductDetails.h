#pragma once

#include <memory>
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

class QPainter;
class QRectF;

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

// The share bar: a thin capsule, the track in the border colour, the share filled in brand
// orange from the leading edge.
constexpr int usageShareBarHeight = 6;
void paintUsageShareBar(QPainter& painter, const QRectF& track, double value);

class ProductListModel;
class ProductListView;

// The products card of the Overview: per currency, the products' usage costs so far grouped by
// family with their shares, details and compact trends, zero-cost products folded away, then
// the fixed subscriptions of the cycle. One item view over a model of the lines: a line costs
// no widget, so a list of thousands opens as fast as a short one.
class ProductDetails : public QWidget {
    Q_OBJECT
public:
    ProductDetails(std::shared_ptr<const BillingSnapshot> snapshot, std::optional<Cycle> cycle,
                   bool isSample, QWidget* parent = nullptr);

    // Shows another snapshot of the same account. Open groups stay open where a group of the
    // same identity is shown again: zero-cost groups by currency, details by currency and
    // product, subscriptions by their line.
    void setSnapshot(std::shared_ptr<const BillingSnapshot> snapshot, std::optional<Cycle> cycle,
                     bool isSample);

    const BillingSnapshot& snapshot() const;
    const std::optional<Cycle>& cycle() const;
    bool isSample() const;
    void setSample(bool isSample);
    // The currencies whose zero-cost group is open.
    const std::set<std::string>& showZero() const;

    ProductListModel* model() const { return model_; }
    ProductListView* view() const { return view_; }

    std::vector<FixedSubscription> currentSubscriptions() const;
    std::optional<Decimal> currentPeriodOverlapAmount(const FixedSubscription& subscription) const;

private:
    ProductListModel* model_;
    ProductListView* view_;
};

}  // namespace spendlark
