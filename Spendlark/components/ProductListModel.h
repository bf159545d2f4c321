#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QAbstractListModel>
#include <QString>

#include "Spendlark/base/ProductLines.h"
#include "Spendlark/base/ProductNaming.h"
#include "Spendlark/components/UsageTrendChart.h"
#include "core/model/BillingSnapshot.h"
#include "core/model/Decimal.h"
#include "core/model/Records.h"

namespace spendlark {

// The products card's lines over one snapshot. Open groups are model state kept by identity:
// zero-cost groups by currency, details by currency and product, subscriptions by their line,
// so a refresh of the same account keeps them open.
class ProductListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        KindRole = Qt::UserRole + 1,  // int of ProductLineKind
        AmountRole,                   // a product's formatted amount
        ShareRole,                    // a product's share to draw, 0 ... 1
        ShareTextRole,                // that share as a percentage
        NoteRole,                     // "Negative adjustment"
        HasChartRole,                 // the product's trend is drawn as a sparkline
        TrendTextRole,                // the placeholder, the partial-trend note or none
        ExpandableRole,
        ExpandedRole,       // settable
        ExpandedTextsRole,  // what an open line shows below its label
        IndentRole,         // pixels: lines inside an open zero-cost group
        IdentityRole,       // what keeps the line open across refreshes
    };

    // `lines`, when given, are the snapshot's lines made beforehand (off the main thread); lines
    // of another cycle or language, or none, are made here.
    ProductListModel(std::shared_ptr<const BillingSnapshot> snapshot, std::optional<Cycle> cycle,
                     bool isSample, SharedProductLines lines = nullptr, QObject* parent = nullptr);

    void setSnapshot(std::shared_ptr<const BillingSnapshot> snapshot, std::optional<Cycle> cycle,
                     bool isSample, SharedProductLines lines = nullptr);
    void setSample(bool isSample);

    const BillingSnapshot& snapshot() const { return *snapshot_; }
    const std::optional<Cycle>& cycle() const { return cycle_; }
    bool isSample() const { return isSample_; }
    // The currencies whose zero-cost group is open.
    const std::set<std::string>& showZero() const { return showZero_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    const ProductLine& line(int row) const;
    const UsageDisplayRow* productRow(int row) const;
    // The sparkline of a product line, worked out when first painted.
    const TrendPlot* plot(int row) const;
    bool isExpanded(int row) const;
    void toggle(int row);

private:
    void rebuild(SharedProductLines lines);
    QString amountText(int row) const;

    std::shared_ptr<const BillingSnapshot> snapshot_;
    std::optional<Cycle> cycle_;
    bool isSample_;
    SharedProductLines lines_;
    std::vector<int> shown_;  // indexes into content_.lines
    std::set<std::string> showZero_;
    std::set<std::pair<std::string, std::string>> openDetails_;  // currency, service name
    std::set<std::string> openSubscriptions_;
    mutable std::vector<std::optional<QString>> amounts_;                 // by content row
    mutable std::vector<std::optional<std::optional<TrendPlot>>> plots_;  // by content row
};

}  // namespace spendlark
