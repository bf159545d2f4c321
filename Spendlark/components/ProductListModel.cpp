/*
 * Presents prepared product lines as a flat list whose zero-cost groups can be folded away. The
 * full content stays unchanged in a shared object, and a separate index list says which of its
 * lines are visible, so opening a group only edits that index list. What is open is remembered by
 * identity in sets that a rebuild leaves alone, which is how it survives a new snapshot. Formatted
 * amounts and trend plots are made on first request and kept until the next rebuild. The view
 * reads most things through roles, and changes open state through toggle, which ends in setData.
 */
#include "Spendlark/components/ProductListModel.h"

#include <map>
#include <unordered_map>

#include "Spendlark/base/Localization.h"
#include "Spendlark/base/RemoteText.h"
#include "Spendlark/components/BreakingLabel.h"
#include "Spendlark/components/ChartMath.h"
#include "Spendlark/components/DateFormatting.h"
#include "Spendlark/components/ProductDetails.h"
#include "Spendlark/components/StringTable.h"
#include "core/calc/BillingCalculator.h"

namespace spendlark {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

ProductListModel::ProductListModel(std::shared_ptr<const BillingSnapshot> snapshot,
                                   std::optional<Cycle> cycle, bool isSample,
                                   SharedProductLines lines, QObject* parent)
    : QAbstractListModel(parent),
      snapshot_(std::move(snapshot)),
      cycle_(std::move(cycle)),
      isSample_(isSample) {
    rebuild(std::move(lines));
}

void ProductListModel::setSnapshot(std::shared_ptr<const BillingSnapshot> snapshot,
                                   std::optional<Cycle> cycle, bool isSample,
                                   SharedProductLines lines) {
    // The reset has to begin before any member changes and end after the rebuild, because the
    // getters read snapshot, cycle and lines together and the view must not ask for rows in
    // between.
    beginResetModel();
    snapshot_ = std::move(snapshot);
    cycle_ = std::move(cycle);
    isSample_ = isSample;
    rebuild(std::move(lines));
    endResetModel();
}

void ProductListModel::setSample(bool isSample) {
    if (isSample != isSample_) {
        // The lines do not depend on it: only the subscriptions' names do, as they are read.
        beginResetModel();
        isSample_ = isSample;
        endResetModel();
    }
}

// Replaces the content and everything derived from it. It emits no signals itself, so a caller
// with a view attached must wrap it in a model reset; the constructor runs before any view exists.
void ProductListModel::rebuild(SharedProductLines lines) {
    // Lines made for another language or cycle than the one on view are made again here.
    if (!lines || lines->cycle != cycle_ || lines->language != currentDisplayLanguage()) {
        lines = std::make_shared<const ProductListContent>(productListContent(*snapshot_, cycle_));
    }
    lines_ = std::move(lines);
    // Both caches run parallel to the content's rows, not to the visible lines, so folding a group
    // does not shift them. They must be emptied here, since the same position may now hold another
    // product.
    amounts_.assign(lines_->rows.size(), std::nullopt);
    plots_.assign(lines_->rows.size(), std::nullopt);
    shown_.clear();
    shown_.reserve(lines_->lines.size());
    for (std::size_t i = 0; i < lines_->lines.size(); ++i) {
        const ProductLine& line = lines_->lines[i];
        // A line inside a zero-cost group is shown only while its currency's group is open. The
        // toggle itself is not marked as a member, or a closed group could not be opened again.
        if (!line.inZeroGroup || showZero_.contains(line.currency)) {
            shown_.push_back(static_cast<int>(i));
        }
    }
}

int ProductListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

const ProductLine& ProductListModel::line(int row) const {
    return lines_->lines[static_cast<std::size_t>(shown_[static_cast<std::size_t>(row)])];
}

const UsageDisplayRow* ProductListModel::productRow(int row) const {
    const ProductLine& shown = line(row);
    return shown.row >= 0 ? &lines_->rows[static_cast<std::size_t>(shown.row)] : nullptr;
}

// Valid for product lines only, because the line's row index is used without the test for a
// negative value that productRow makes.
QString ProductListModel::amountText(int row) const {
    const ProductLine& shown = line(row);
    auto& cached = amounts_[static_cast<std::size_t>(shown.row)];
    if (!cached) {
        const UsageDisplayRow& product = lines_->rows[static_cast<std::size_t>(shown.row)];
        cached = qs(formattedAmount(product.cost, product.currency));
    }
    return *cached;
}

const TrendPlot* ProductListModel::plot(int row) const {
    const ProductLine& shown = line(row);
    if (shown.trend < 0 || !cycle_) {
        return nullptr;
    }
    auto& cached = plots_[static_cast<std::size_t>(shown.row)];
    // The outer optional tells whether the plot has been worked out, the inner one whether there
    // is a plot at all. A trend that yields none is therefore remembered too and not tried again
    // at each paint.
    if (!cached) {
        cached = makeTrendPlot((*snapshot_->usageTrends())[static_cast<std::size_t>(shown.trend)],
                               *cycle_, false);
    }
    return *cached ? &**cached : nullptr;
}

bool ProductListModel::isExpanded(int row) const {
    const ProductLine& shown = line(row);
    switch (shown.kind) {
        case ProductLineKind::product:
            // The test for an empty set comes first so that no pair of strings is built for each
            // product while no details are open; the view asks this for long runs of lines.
            return !openDetails_.empty() &&
                   openDetails_.contains({shown.currency, productRow(row)->name});
        case ProductLineKind::zeroCostToggle:
            return showZero_.contains(shown.currency);
        case ProductLineKind::subscription:
            return openSubscriptions_.contains(BillingCalculator::lineKey(
                lines_->subscriptions[static_cast<std::size_t>(shown.subscription)]));
        default:
            return false;
    }
}

void ProductListModel::toggle(int row) {
    setData(index(row), !isExpanded(row), ExpandedRole);
}

Qt::ItemFlags ProductListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    // Headings and notes are passed over by the keyboard.
    return data(index, ExpandableRole).toBool() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable
                                                : Qt::NoItemFlags;
}

bool ProductListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != ExpandedRole || !data(index, ExpandableRole).toBool()) {
        return false;
    }
    const bool expand = value.toBool();
    const int row = index.row();
    // Asking for the state the line already has counts as success and emits nothing. It also keeps
    // a group's lines from being inserted twice.
    if (expand == isExpanded(row)) {
        return true;
    }
    const ProductLine& shown = line(row);
    if (shown.kind == ProductLineKind::product) {
        const std::pair<std::string, std::string> identity{shown.currency, productRow(row)->name};
        expand ? void(openDetails_.insert(identity)) : void(openDetails_.erase(identity));
    } else if (shown.kind == ProductLineKind::subscription) {
        const std::string key = BillingCalculator::lineKey(
            lines_->subscriptions[static_cast<std::size_t>(shown.subscription)]);
        expand ? void(openSubscriptions_.insert(key)) : void(openSubscriptions_.erase(key));
    } else {
        // The group's lines follow its toggle in the full list.
        const std::string currency = shown.currency;
        // The scan needs the toggle's place in the full content, since the members of a closed
        // group have no visible row. It stops at the first line outside the group or of another
        // currency.
        const int at = shown_[static_cast<std::size_t>(row)];
        std::vector<int> members;
        for (std::size_t i = static_cast<std::size_t>(at) + 1;
             i < lines_->lines.size() && lines_->lines[i].inZeroGroup &&
             lines_->lines[i].currency == currency;
             ++i) {
            members.push_back(static_cast<int>(i));
        }
        if (expand) {
            showZero_.insert(currency);
            if (!members.empty()) {
                // Qt takes the first and last new row, both included: a toggle at row 3 with three
                // members announces rows 4 to 6. The index list may change only between the begin
                // and end calls.
                beginInsertRows({}, row + 1, row + static_cast<int>(members.size()));
                shown_.insert(shown_.begin() + row + 1, members.begin(), members.end());
                endInsertRows();
            }
        } else {
            showZero_.erase(currency);
            if (!members.empty()) {
                beginRemoveRows({}, row + 1, row + static_cast<int>(members.size()));
                shown_.erase(shown_.begin() + row + 1,
                             shown_.begin() + row + 1 + static_cast<int>(members.size()));
                endRemoveRows();
            }
        }
    }
    // The toggle's own row does not move, because members come and go below it, so the index
    // passed in is still right here.
    emit dataChanged(index, index, {ExpandedRole, ExpandedTextsRole});
    return true;
}

QVariant ProductListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const int row = index.row();
    const ProductLine& shown = line(row);
    const bool isProduct = shown.kind == ProductLineKind::product;
    const UsageDisplayRow* product = isProduct ? productRow(row) : nullptr;
    // Stays null for other kinds of line, and the role cases below use the two pointers as their
    // test of the kind.
    const FixedSubscription* subscription =
        shown.kind == ProductLineKind::subscription
            ? &lines_->subscriptions[static_cast<std::size_t>(shown.subscription)]
            : nullptr;
    switch (role) {
        case Qt::DisplayRole:
            if (subscription) {
                return qs(subscriptionDisplayName(*subscription, isSample_));
            }
            return shown.text;
        case Qt::AccessibleTextRole:
            if (isProduct) {
                // The family with the name, as a reader hears a row under its family's heading.
                return qs(familyDisplayName(shown.family)) + QStringLiteral(": ") +
                       isolatedText(shown.text);
            }
            return data(index, Qt::DisplayRole);
        case Qt::AccessibleDescriptionRole:
            if (isProduct) {
                // A name cut short is read whole.
                QString description =
                    shown.cut
                        ? isolatedText(qs(productDetailName(product->name, displayCatalog()))) +
                              QStringLiteral("; ")
                        : QString();
                description += amountText(row);
                // A share and a negative note exclude each other here, with the share first. The
                // whole reads like "name; amount, Share of usage charges 12.5%; trend", where the
                // name appears only if it was cut.
                if (const QVariant share = data(index, ShareTextRole); share.isValid()) {
                    description += QStringLiteral(", ") +
                                   localizedText("Share of usage charges", "按量费用占比") +
                                   QStringLiteral(" ") + share.toString();
                } else if (const QVariant note = data(index, NoteRole); note.isValid()) {
                    description += QStringLiteral(", ") + note.toString();
                }
                // The sparkline's first and last day, as a reader hears a chart.
                std::vector<UsageTrendPoint> points;
                if (data(index, HasChartRole).toBool()) {
                    points = chartPoints(
                        (*snapshot_->usageTrends())[static_cast<std::size_t>(shown.trend)],
                        *cycle_);
                }
                description +=
                    QStringLiteral("; ") +
                    (points.empty() ? localizedText("Trend unavailable", "趋势不可用")
                                    : trendAccessibilityValue(points.front(), points.back(),
                                                              product->currency));
                return description;
            }
            return {};
        case Qt::ToolTipRole:
            if (isProduct && shown.cut) {
                return plainTextToolTip(qs(productDetailName(product->name, displayCatalog())));
            }
            return {};
        case KindRole:
            return static_cast<int>(shown.kind);
        case AmountRole:
            return isProduct ? QVariant(amountText(row)) : QVariant();
        case ShareRole:
            if (shown.shareDrawn) {
                // Relies on the drawn flag being set only for product lines that do have a share,
                // since both the product and the result are dereferenced.
                return *productShare(product->cost, shown.shareBase);
            }
            return {};
        case ShareTextRole:
            if (const QVariant share = data(index, ShareRole); share.isValid()) {
                return shareText(share.toDouble());
            }
            return {};
        case NoteRole:
            if (shown.negativeNote) {
                return localizedText("Negative adjustment", "负费用调整");
            }
            return {};
        case HasChartRole:
            // Whether a chart is drawn, not the plot itself: that waits for the line's first paint.
            return shown.chart;
        case TrendTextRole:
            if (!isProduct) {
                return {};
            }
            // With a chart the text is only the partial-trend note, or an invalid value when the
            // trend is complete. Without a chart it is the dash that takes the chart's place.
            if (shown.chart) {
                return shown.partialTrend
                           ? QVariant(localizedText("Partial trend", "趋势数据不完整"))
                           : QVariant();
            }
            return tableString("—");
        case ExpandableRole:
            return isProduct || subscription != nullptr ||
                   shown.kind == ProductLineKind::zeroCostToggle;
        case ExpandedRole:
            return isExpanded(row);
        case ExpandedTextsRole:
            if (isProduct) {
                const UsageProductTotal* total =
                    shown.total >= 0
                        ? &(*snapshot_->usageProductTotals())[static_cast<std::size_t>(shown.total)]
                        : nullptr;
                QString first;
                if (total && total->rawServiceNames && !total->rawServiceNames->empty()) {
                    QStringList names;
                    for (const auto& raw : *total->rawServiceNames) {
                        names.push_back(isolatedText(qs(raw)));
                    }
                    first = localizedText("Cloudflare services: ", "Cloudflare 服务名：") +
                            names.join(QStringLiteral(", "));
                } else {
                    first = localizedText("Service: ", "服务名：") +
                            (product->name.empty() ? localizedText("Unknown service", "未知服务")
                                                   : isolatedText(qs(product->name)));
                }
                return QStringList{first, qs(product->sourceLabel)};
            }
            if (subscription) {
                const auto overlap = currentPeriodOverlapAmount(*snapshot_, cycle_, *subscription);
                // The delegate reads these five by position: label and amount, label and amount,
                // then the period. A change of order or number has to be made in its height and
                // paint code as well.
                return QStringList{
                    localizedText("Current service period overlap", "当前服务期分摊"),
                    qs(formattedAmount(overlap, subscription->currency)),
                    localizedText("Subscription price", "订阅原价"),
                    qs(formattedAmount(subscription->price, subscription->currency)),
                    qs(formatCycle(subscription->period))};
            }
            return {};
        case IndentRole:
            return shown.inZeroGroup ? 18 : 0;
        case IdentityRole:
            if (isProduct) {
                // The currency is part of the key because the same product can appear under two
                // currencies, and each can be open on its own.
                return qs(shown.currency + "|" + product->name);
            }
            if (subscription) {
                return qs(BillingCalculator::lineKey(*subscription));
            }
            return qs(shown.currency);
        default:
            return {};
    }
}

}  // namespace spendlark
