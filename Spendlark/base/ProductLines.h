#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <QString>

#include "Spendlark/base/Localization.h"
#include "Spendlark/base/ProductNaming.h"
#include "core/model/BillingSnapshot.h"
#include "core/model/Decimal.h"
#include "core/model/Records.h"

// What the products card lists for a snapshot: its lines top to bottom, worked out once per
// snapshot beside it on a worker, so that a view only reads them.
namespace spendlark {

// The denominator of one currency's shares: the usage total when it is above zero and the
// rows' costs, all present and none negative, add up to it exactly; otherwise none.
std::optional<Decimal> usageShareBase(const std::vector<UsageDisplayRow>& rows,
                                      const std::optional<Decimal>& usageTotal);

struct SplitRows {
    std::vector<UsageDisplayRow> regular;   // no cost, or a cost other than zero
    std::vector<UsageDisplayRow> zeroCost;  // a cost of exactly zero
};
SplitRows splitZeroCostRows(std::vector<UsageDisplayRow> rows);

struct FamilyGroup {
    std::string family;
    std::vector<UsageDisplayRow> rows;
};
// Families in order of their first row, each with its rows in row order.
std::vector<FamilyGroup> familyGroups(std::vector<UsageDisplayRow> rows);

// A product's share of the share base, only when it can be drawn (finite, 0 ... 1).
std::optional<double> productShare(const std::optional<Decimal>& cost,
                                   const std::optional<Decimal>& shareBase);

// The fixed subscriptions whose period overlaps the cycle strictly, exact repeats (same id and
// period) listed once, in the snapshot's order; none without a cycle.
std::vector<FixedSubscription> currentSubscriptions(const BillingSnapshot& snapshot,
                                                    const std::optional<Cycle>& cycle);

// Per currency and service name, the cost a product's trend is ordered by: that of its first
// display row (usageDisplayRows); none when the snapshot is not of the cycle. Views into the
// snapshot.
using TrendOrderCosts =
    std::map<std::string_view, std::unordered_map<std::string_view, std::optional<Decimal>>>;
TrendOrderCosts trendOrderCosts(const BillingSnapshot& snapshot, const std::optional<Cycle>& cycle);

// One line of the products card, top to bottom. Products, the zero-cost groups' toggles and
// the subscriptions can be opened; the rest are headings and notes.
enum class ProductLineKind {
    note,                // a secondary note (no rows, no trends, no usage charges)
    captionNote,         // the trend notes, in the caption style
    currency,            // a currency code
    shareExplanation,    // why a currency has no shares
    family,              // a family's name
    product,             // one product with its amount, share, details and trend
    zeroCostToggle,      // "3 zero-cost product(s)"
    subscriptionsTitle,  // the divider and "Fixed subscriptions"
    subscription,        // one fixed subscription
};

struct ProductLine {
    ProductLineKind kind = ProductLineKind::note;
    std::string currency;
    std::string family;
    QString text;           // heading, note or toggle text; a product's name as shown
    int row = -1;           // products: index into ProductListContent::rows
    int total = -1;         // products: the first product total of its currency and name
    int subscription = -1;  // subscriptions: index into ProductListContent::subscriptions
    int trend = -1;         // products: the first trend of its currency and name
    std::optional<Decimal> shareBase;
    bool cut = false;  // products: the name is longer than it is shown
    // Products: what the line draws besides its name, decided once here; the model's roles and
    // the list's estimates read it.
    bool shareDrawn = false;    // a share bar
    bool negativeNote = false;  // "Negative adjustment"
    bool chart = false;         // a sparkline
    bool partialTrend = false;  // "Partial trend" under it
    bool inZeroGroup = false;   // shown only while its currency's zero-cost group is open
    bool first = false;         // the first line of the list: no gap above it
};

// What the products card lists, in order, with every zero-cost line present; a view hides the
// lines of closed zero-cost groups.
struct ProductListContent {
    DisplayLanguage language;    // the language of its texts and order
    std::optional<Cycle> cycle;  // the cycle it was made for
    std::vector<UsageDisplayRow> rows;
    std::vector<FixedSubscription> subscriptions;
    std::vector<ProductLine> lines;
    // For the trend picker: every index of the snapshot's product trends, in the picker's order
    // (trendPickerOrder) for this cycle and language. A currency's trends are taken from it in
    // that order, so the main thread never sorts thousands of long names.
    std::vector<std::size_t> trendOrder;
};

// The trend picker's order of items with these costs (that of the product's first display row
// of its currency and name; none without one, or when the snapshot is not of the cycle) and
// name keys (displaySortKey): known costs before unknown ones, higher costs first, then the
// keys; stable.
std::vector<std::size_t> trendPickerOrder(const std::vector<std::optional<Decimal>>& costs,
                                          const std::vector<std::string>& keys);

// In the calling thread's language (Localization.h).
ProductListContent productListContent(const BillingSnapshot& snapshot,
                                      const std::optional<Cycle>& cycle);

using SharedProductLines = std::shared_ptr<const ProductListContent>;

// The lines in the given language; callable on any thread.
SharedProductLines makeProductLines(const BillingSnapshot& snapshot,
                                    const std::optional<Cycle>& cycle,
                                    const DisplayLanguage& language);

// The cycle the views show a snapshot in: its selected cycle, else its first.
std::optional<Cycle> shownCycle(const BillingSnapshot& snapshot);

}  // namespace spendlark
