/*
 * Flattens a billing snapshot and a cycle into one ordered list of display lines, with the rows
 * and subscriptions those lines refer to by index. Rows are grouped by currency, then split into
 * regular and zero-cost, then grouped by product family, and are moved at each stage, so whatever
 * needs a full set of rows has to read it before the next stage. makeProductLines is the entry
 * that pins the language and hands out a shared, immutable result. Trend ordering is worked out
 * separately at the end and stored as indexes into the snapshot's trends.
 */
#include "Spendlark/base/ProductLines.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <QCoreApplication>
#include <QThread>

#include "Spendlark/base/RemoteText.h"
#include "core/calc/BillingCalculator.h"
#include "core/model/Memory.h"

namespace spendlark {

namespace {

// From this many lines, lines let go of on the main thread are freed on the freeing thread.
constexpr std::size_t largeLineCount = 1'000;

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// A currency and a service name, pointing into the snapshot: long names are not copied to be
// looked up.
struct NameKey {
    std::string_view currency;
    std::string_view name;
    friend bool operator==(const NameKey&, const NameKey&) = default;
};

// Agrees with the defaulted equality, since both read the same two texts; the factor 31 keeps a
// swapped currency and name from hashing alike by construction.
struct NameKeyHash {
    std::size_t operator()(const NameKey& key) const {
        const std::hash<std::string_view> hash;
        return hash(key.currency) * 31 + hash(key.name);
    }
};

using FirstIndex = std::unordered_map<NameKey, int, NameKeyHash>;

}  // namespace

// Gives the total back as a divisor only when the rows account for it exactly: rows of 3 and 7
// with a total of 10 give 10, while a total of 10.01 gives nothing. An empty list sums to zero and
// so never matches a positive total.
std::optional<Decimal> usageShareBase(const std::vector<UsageDisplayRow>& rows,
                                      const std::optional<Decimal>& usageTotal) {
    if (!usageTotal || *usageTotal <= Decimal(0)) {
        return std::nullopt;
    }
    Decimal sum(0);
    for (const auto& row : rows) {
        // One unknown or negative cost, or a sum that addChecked refuses, rules out shares for the
        // whole currency, not just for this row.
        if (!row.cost || row.cost->isNegative() || !addChecked(sum, *row.cost)) {
            return std::nullopt;
        }
    }
    if (sum != *usageTotal) {
        return std::nullopt;
    }
    return usageTotal;
}

// Keeps the input order within both halves. A row with an unknown cost counts as regular, because
// only a known zero may go into the zero-cost half.
SplitRows splitZeroCostRows(std::vector<UsageDisplayRow> rows) {
    SplitRows split;
    for (auto& row : rows) {
        (row.cost && row.cost->isZero() ? split.zeroCost : split.regular).push_back(std::move(row));
    }
    return split;
}

// Groups appear in the order in which their first row appears, and rows keep their order inside a
// group, so the caller's sorting survives. The map stores positions, not pointers, because growing
// the vector may move the groups.
std::vector<FamilyGroup> familyGroups(std::vector<UsageDisplayRow> rows) {
    std::vector<FamilyGroup> groups;
    std::map<std::string, std::size_t> indexOf;
    for (auto& row : rows) {
        std::string family = productFamily(row.name, displayCatalog());
        // The key is copied into the map, which leaves the local string intact to be moved into
        // the new group below; the position is taken before that group is pushed.
        auto [it, inserted] = indexOf.try_emplace(family, groups.size());
        if (inserted) {
            groups.push_back({std::move(family), {}});
        }
        groups[it->second].rows.push_back(std::move(row));
    }
    return groups;
}

// A cost of 2.5 on a base of 10 gives 0.25. Costs below zero or above the base give nothing
// instead of being clamped.
std::optional<double> productShare(const std::optional<Decimal>& cost,
                                   const std::optional<Decimal>& shareBase) {
    if (!cost || !shareBase || shareBase->isZero()) {
        return std::nullopt;
    }
    // Decimal has no division; the quotient of the nearest doubles stays within 0 ... 1 for a
    // cost between zero and the base, since rounding to the nearest double keeps order.
    const double share = cost->toDouble() / shareBase->toDouble();
    if (!std::isfinite(share) || share < 0 || share > 1) {
        return std::nullopt;
    }
    return share;
}

// A subscription counts when its period overlaps the cycle; one that ends exactly where the cycle
// starts, or starts exactly where it ends, does not. Without a cycle the result is empty.
std::vector<FixedSubscription> currentSubscriptions(const BillingSnapshot& snapshot,
                                                    const std::optional<Cycle>& cycle) {
    std::vector<FixedSubscription> result;
    if (!cycle) {
        return result;
    }
    std::set<std::string> keys;
    for (const auto& subscription : snapshot.subscriptions()) {
        const bool overlaps =
            subscription.period.start < cycle->end && subscription.period.end > cycle->start;
        // The key is recorded only after the overlap test passes, so a period outside the cycle
        // cannot hide a later one with the same key. Among overlapping duplicates the first is
        // kept.
        if (overlaps && keys.insert(BillingCalculator::lineKey(subscription)).second) {
            result.push_back(subscription);
        }
    }
    return result;
}

// Maps currency, then service name, to one cost for ordering. The result stays empty unless the
// snapshot's own selected cycle is the one asked for, since the product totals are used only for
// that cycle.
TrendOrderCosts trendOrderCosts(const BillingSnapshot& snapshot,
                                const std::optional<Cycle>& cycle) {
    TrendOrderCosts costs;
    if (cycle && snapshot.selectedCycle() && *snapshot.selectedCycle() == *cycle &&
        snapshot.usageProductTotals()) {
        // The first display row: an unknown cost before a known one, a dearer before a cheaper.
        for (const UsageProductTotal& total : *snapshot.usageProductTotals()) {
            const std::optional<Decimal> cost = usageDisplayCost(total);
            const auto [kept, added] = costs[total.currency].try_emplace(total.serviceName, cost);
            // Once an unknown cost is kept it stays: 4 then 9 keeps 9, but 4, unknown, 9 ends as
            // unknown.
            if (!added && kept->second && (!cost || *cost > *kept->second)) {
                kept->second = cost;
            }
        }
    }
    return costs;
}

namespace {

// Builds costs and sort keys in step with the snapshot's trends, so the resulting indexes address
// that list directly. Without trends the order is left as it was.
void addTrendOrder(ProductListContent& content, const BillingSnapshot& snapshot,
                   const std::optional<Cycle>& cycle) {
    if (!snapshot.usageTrends()) {
        return;
    }
    const TrendOrderCosts costs = trendOrderCosts(snapshot, cycle);
    const auto& trends = *snapshot.usageTrends();
    std::vector<std::string> keys;
    std::vector<std::optional<Decimal>> trendCosts;
    keys.reserve(trends.size());
    trendCosts.reserve(trends.size());
    for (const UsageTrend& trend : trends) {
        keys.push_back(displaySortKey(trend.serviceName));
        // A trend with no matching entry keeps an empty cost and is sorted like one whose cost is
        // unknown, after the priced ones.
        std::optional<Decimal> cost;
        if (const auto currency = costs.find(trend.currency); currency != costs.end()) {
            if (const auto found = currency->second.find(trend.serviceName);
                found != currency->second.end()) {
                cost = found->second;
            }
        }
        trendCosts.push_back(cost);
    }
    content.trendOrder = trendPickerOrder(trendCosts, keys);
}

}  // namespace

// Returns indexes, not sorted values: known costs first, dearer before cheaper, then by key. Costs
// 5, unknown, 9, 5 with keys b, a, c, a give 2, 3, 0, 1. There must be a key for each cost.
std::vector<std::size_t> trendPickerOrder(const std::vector<std::optional<Decimal>>& costs,
                                          const std::vector<std::string>& keys) {
    std::vector<std::size_t> order(costs.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto& costA = costs[a];
        const auto& costB = costs[b];
        if (costA.has_value() != costB.has_value()) {
            return costA.has_value();
        }
        // Two unknown costs skip this test and fall through to the keys, as equal costs do; full
        // ties keep their input order through the stable sort.
        if (costA && *costA != *costB) {
            return *costA > *costB;
        }
        return keys[a] < keys[b];
    });
    return order;
}

// Reads the language in force on the calling thread, so a worker has to pin one first. Line order
// is part of the result: notes, then each currency's block, then subscriptions.
ProductListContent productListContent(const BillingSnapshot& snapshot,
                                      const std::optional<Cycle>& cycle) {
    ProductListContent content;
    content.language = currentDisplayLanguage();
    content.cycle = cycle;
    auto add = [&content](ProductLine line) {
        // Has to be set before the push, while the list can still be empty; exactly the first line
        // of the whole list gets it.
        line.first = content.lines.empty();
        content.lines.push_back(std::move(line));
    };
    auto note = [&add](ProductLineKind kind, const QString& text) {
        ProductLine line;
        line.kind = kind;
        line.text = text;
        add(std::move(line));
    };

    // No rows at all means the costs are unknown and gives a note alone; an empty list means there
    // are no charges and still lets the trend notes appear.
    auto rows = usageDisplayRows(snapshot, cycle);
    if (!rows) {
        note(ProductLineKind::note,
             localizedText("Product costs unavailable until the next refresh.",
                           "产品费用将在下次刷新后显示。"));
    } else {
        const auto& trends = snapshot.usageTrends();
        if (!trends) {
            note(ProductLineKind::captionNote,
                 localizedText("Refresh to load product trends.", "刷新后加载产品趋势。"));
        } else if (trends->empty()) {
            note(ProductLineKind::captionNote,
                 localizedText("No product trend data is available for this cycle.",
                               "本账期暂无可用产品趋势数据。"));
        }
        if (rows->empty()) {
            note(ProductLineKind::note,
                 localizedText("No usage charges are available.", "暂无按量费用数据。"));
        }
        // The first trend and product total of each currency and product, found once instead
        // of once a row.
        FirstIndex firstTrend;
        // With no cycle the index stays empty, so product lines get trend -1 and no chart.
        if (cycle && trends) {
            for (std::size_t i = 0; i < trends->size(); ++i) {
                // try_emplace ignores later duplicates, so the earliest index wins.
                firstTrend.try_emplace(NameKey{(*trends)[i].currency, (*trends)[i].serviceName},
                                       static_cast<int>(i));
            }
        }
        FirstIndex firstTotal;
        if (const auto& totals = snapshot.usageProductTotals()) {
            for (std::size_t i = 0; i < totals->size(); ++i) {
                firstTotal.try_emplace(NameKey{(*totals)[i].currency, (*totals)[i].serviceName},
                                       static_cast<int>(i));
            }
        }
        const auto indexOf = [](const FirstIndex& index, const UsageDisplayRow& row) {
            const auto found = index.find(NameKey{row.currency, row.name});
            return found != index.end() ? found->second : -1;
        };

        // Rows are moved, not copied, into their currency, group and family: names may be
        // thousands of characters long.
        std::map<std::string, std::vector<UsageDisplayRow>> byCurrency;  // code order
        for (auto& row : *rows) {
            byCurrency[row.currency].push_back(std::move(row));
        }
        // Moving the elements out did not shrink the vector, so its size is still the full row
        // count.
        content.rows.reserve(rows->size());
        for (auto& [currency, currencyRows] : byCurrency) {
            std::optional<Decimal> usageTotal;
            for (const auto& totals : snapshot.totals()) {
                if (totals.currency == currency) {
                    usageTotal = totals.usageCost;
                    break;
                }
            }
            // Needs the currency's complete rows, so it runs before the split takes them away.
            const auto shareBase = usageShareBase(currencyRows, usageTotal);
            SplitRows split = splitZeroCostRows(std::move(currencyRows));

            ProductLine heading;
            heading.kind = ProductLineKind::currency;
            heading.currency = currency;
            heading.text = currencyCodeText(qs(currency));
            add(std::move(heading));
            if (!shareBase) {
                ProductLine explanation;
                explanation.kind = ProductLineKind::shareExplanation;
                explanation.currency = currency;
                explanation.text = localizedText(
                    "Usage-cost shares are unavailable when the total is zero, incomplete, or "
                    "includes negative adjustments.",
                    "按量费用为零、数据不完整或包含负调整时，无法计算费用占比。");
                add(std::move(explanation));
            }
            // Adds a family line followed by its product lines, and runs once for the regular rows
            // and once for the zero-cost ones. The same family can therefore have a heading in
            // both.
            const auto addGroups = [&](std::vector<UsageDisplayRow> groupRows, bool inZeroGroup) {
                for (FamilyGroup& group : familyGroups(std::move(groupRows))) {
                    ProductLine family;
                    family.kind = ProductLineKind::family;
                    family.currency = currency;
                    family.family = group.family;
                    family.text = qs(familyDisplayName(group.family));
                    family.inZeroGroup = inZeroGroup;
                    add(std::move(family));
                    for (UsageDisplayRow& row : group.rows) {
                        ProductLine product;
                        product.kind = ProductLineKind::product;
                        product.currency = currency;
                        product.family = group.family;
                        const QString name = qs(productDetailName(row.name, displayCatalog()));
                        product.text = displayCut(name);
                        // Measured on the full name, not the shortened text.
                        product.cut = name.size() > displayNameLength;
                        product.shareBase = shareBase;
                        product.inZeroGroup = inZeroGroup;
                        product.trend = indexOf(firstTrend, row);
                        product.shareDrawn = productShare(row.cost, shareBase).has_value();
                        // A negative row also denies its currency a share base, so this note
                        // stands where a share would have been.
                        product.negativeNote = row.cost && !shareBase && row.cost->isNegative();
                        if (product.trend >= 0) {
                            const UsageTrend& trend =
                                (*trends)[static_cast<std::size_t>(product.trend)];
                            product.chart = trend.source == "cumulative" && !trend.points.empty();
                            // Incompleteness is flagged only where a chart is shown.
                            product.partialTrend = product.chart && !trend.isComplete;
                        }
                        product.total = indexOf(firstTotal, row);
                        // The index is the size before the push, so it names the row about to be
                        // stored. The name lookups above have to come first, as the move below
                        // empties the row.
                        product.row = static_cast<int>(content.rows.size());
                        content.rows.push_back(std::move(row));
                        add(std::move(product));
                    }
                }
            };
            addGroups(std::move(split.regular), false);
            if (!split.zeroCost.empty()) {
                // Counted before the rows are moved into their groups below.
                const std::string count = std::to_string(split.zeroCost.size());
                ProductLine toggle;
                toggle.kind = ProductLineKind::zeroCostToggle;
                toggle.currency = currency;
                toggle.text =
                    localizedText(count + " zero-cost product(s)", count + " 个零费用产品");
                add(std::move(toggle));
                addGroups(std::move(split.zeroCost), true);
            }
        }
    }

    content.subscriptions = currentSubscriptions(snapshot, cycle);
    if (!content.subscriptions.empty()) {
        note(ProductLineKind::subscriptionsTitle, localizedText("Fixed subscriptions", "固定订阅"));
        for (std::size_t i = 0; i < content.subscriptions.size(); ++i) {
            ProductLine line;
            line.kind = ProductLineKind::subscription;
            line.currency = content.subscriptions[i].currency;
            // Refers to content.subscriptions by position, so that list must keep its order once
            // the lines are built.
            line.subscription = static_cast<int>(i);
            add(std::move(line));
        }
    }
    addTrendOrder(content, snapshot, cycle);
    return content;
}

SharedProductLines makeProductLines(const BillingSnapshot& snapshot,
                                    const std::optional<Cycle>& cycle,
                                    const DisplayLanguage& language) {
    // Must come before the content is built, because the texts and the recorded language are both
    // read through the pin. It lasts until this function returns.
    const DisplayLanguageScope pinned(language);
    // Thousands of lines and rows of long names take milliseconds to free: let go of last on
    // the main thread (a new snapshot replacing them on view), they are freed on the freeing
    // thread.
    return SharedProductLines(new ProductListContent(productListContent(snapshot, cycle)),
                              [](const ProductListContent* dropped) {
                                  // Takes ownership back at once, so short lists, and lists
                                  // dropped on other threads or without an application object, are
                                  // freed right here at scope end.
                                  std::unique_ptr<const ProductListContent> lines(dropped);
                                  const auto* app = QCoreApplication::instance();
                                  if (lines->lines.size() >= largeLineCount && app != nullptr &&
                                      QThread::currentThread() == app->thread()) {
                                      freeElsewhere(lines);
                                  }
                              });
}

// The selected cycle wins, then the first one listed; a snapshot with neither gives nothing.
std::optional<Cycle> shownCycle(const BillingSnapshot& snapshot) {
    if (snapshot.selectedCycle()) {
        return snapshot.selectedCycle();
    }
    if (!snapshot.cycles().empty()) {
        return snapshot.cycles().front();
    }
    return std::nullopt;
}

}  // namespace spendlark
