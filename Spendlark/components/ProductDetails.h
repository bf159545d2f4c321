#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

#include "Spendlark/base/ProductLines.h"
#include "Spendlark/base/ProductNaming.h"
#include "core/model/BillingSnapshot.h"
#include "core/model/Decimal.h"
#include "core/model/Records.h"

class QPainter;
class QRectF;

namespace spendlark {

// A share as a percentage with one fraction digit in the user's current locale; the language
// override does not reach it.
QString shareText(double share);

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
    // `lines`: the snapshot's lines made beforehand, off the main thread (ProductListModel).
    ProductDetails(std::shared_ptr<const BillingSnapshot> snapshot, std::optional<Cycle> cycle,
                   bool isSample, SharedProductLines lines = nullptr, QWidget* parent = nullptr);

    // Shows another snapshot of the same account. Open groups stay open where a group of the
    // same identity is shown again: zero-cost groups by currency, details by currency and
    // product, subscriptions by their line.
    void setSnapshot(std::shared_ptr<const BillingSnapshot> snapshot, std::optional<Cycle> cycle,
                     bool isSample, SharedProductLines lines = nullptr);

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
