#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "Spendlark/base/ProductLines.h"
#include "Spendlark/base/ProductNaming.h"
#include "core/model/BillingSnapshot.h"
#include "core/model/Records.h"

class QComboBox;
class QVBoxLayout;

// How the usage cost of a snapshot accumulated during the cycle on view, one section per
// currency: the currency's total trend, else a picker over its product trends, else a note.
namespace spendlark {

// A "cumulative" trend with at least one segment inside the cycle.
bool isUsableTrend(const UsageTrend& trend, const Cycle& cycle);

// The snapshot is of the cycle, has no usable total trend and at least one usable product
// trend; the Overview card is then titled after product trends.
bool showsProductTrendsOnly(const BillingSnapshot& snapshot, const std::optional<Cycle>& cycle);

// The currencies of the totals, product trends and total trends, once each, in code-point
// order.
std::vector<std::string> trendCurrencies(const BillingSnapshot& snapshot);

// The usable trends of the currency, in their given order, then stably sorted: known costs
// (that of the product's first display row in the currency) before unknown ones, higher costs
// first, then the names as shown (displaySortKey). The caller keeps the trends alive. Trends of
// the snapshot take their order from `prepared` when it was made for the cycle in the language
// on view.
std::vector<const UsageTrend*> sortedProductTrends(const std::vector<const UsageTrend*>& trends,
                                                   const BillingSnapshot& snapshot,
                                                   const Cycle& cycle, const std::string& currency,
                                                   const ProductListContent* prepared = nullptr);

// The trend named by the selection, else the first; none for an empty list.
const UsageTrend* selectedTrend(const std::vector<const UsageTrend*>& trends,
                                const std::optional<std::string>& selection);

// "account|start|end|currency" with the instants as Unix seconds ("abc|0.0|86400.0|USD"): a
// picker keeps its selection only while this stays the same.
std::string productTrendPickerIdentity(const std::string& accountID, const Cycle& cycle,
                                       const std::string& currency);

// One currency's product trends, one at a time, chosen from a menu ordered by cost. A selection
// handed over from an earlier picker of the same identity stays while its product is listed;
// otherwise the first product is selected.
class ProductTrendPicker : public QWidget {
    Q_OBJECT
public:
    // `trends` point into the snapshot, which the picker keeps.
    ProductTrendPicker(std::shared_ptr<const BillingSnapshot> snapshot, const Cycle& cycle,
                       const std::string& currency, const std::vector<const UsageTrend*>& trends,
                       std::optional<std::string> selection = std::nullopt,
                       SharedProductLines prepared = nullptr, QWidget* parent = nullptr);

    const std::string& identity() const { return identity_; }
    const std::optional<std::string>& selection() const { return selection_; }
    // The trends of the menu, in order.
    const std::vector<const UsageTrend*>& sortedTrends() const { return sorted_; }
    QComboBox* menu() const { return menu_; }

private:
    void showSelected();

    std::shared_ptr<const BillingSnapshot> snapshot_;
    Cycle cycle_;
    std::string currency_;
    std::string identity_;
    std::vector<const UsageTrend*> sorted_;
    std::optional<std::string> selection_;
    QComboBox* menu_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
    QWidget* chart_ = nullptr;
};

// The section of one currency (named after its code): the total trend's chart, else a product
// picker starting from `selection`, else a note.
QWidget* currencyTrendSection(const std::shared_ptr<const BillingSnapshot>& snapshot,
                              const Cycle& cycle, const std::string& currency,
                              std::optional<std::string> selection = std::nullopt,
                              const SharedProductLines& prepared = nullptr);

// The content of the Overview page's trends card; its parts go into one vertical stack.
class UsageTrendsSummary : public QWidget {
    Q_OBJECT
public:
    // Copies the snapshot; a view that shares one hands it over instead.
    UsageTrendsSummary(const BillingSnapshot& snapshot, std::optional<Cycle> cycle,
                       QWidget* parent = nullptr);
    // `prepared`: the snapshot's product lines, when made (ProductLines.h).
    UsageTrendsSummary(std::shared_ptr<const BillingSnapshot> snapshot, std::optional<Cycle> cycle,
                       SharedProductLines prepared = nullptr, QWidget* parent = nullptr);

    // Shows another snapshot or cycle. A product picker whose account, cycle and currency stay
    // the same is kept with its selection; any other is made anew.
    void setSnapshot(std::shared_ptr<const BillingSnapshot> snapshot, std::optional<Cycle> cycle,
                     const SharedProductLines& prepared = nullptr);
    void setSnapshot(const BillingSnapshot& snapshot, std::optional<Cycle> cycle);

private:
    QVBoxLayout* layout_;
};

}  // namespace spendlark
