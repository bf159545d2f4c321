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

std::string trendKey(const std::string& currency, const std::string& name) {
    std::string key = currency;
    key.push_back('\0');
    key += name;
    return key;
}

}  // namespace

ProductListContent productListContent(const BillingSnapshot& snapshot,
                                      const std::optional<Cycle>& cycle) {
    ProductListContent content;
    auto add = [&content](ProductLine line) {
        line.first = content.lines.empty();
        content.lines.push_back(std::move(line));
    };
    auto note = [&add](ProductLineKind kind, const QString& text) {
        ProductLine line;
        line.kind = kind;
        line.text = text;
        add(std::move(line));
    };

    const auto rows = usageDisplayRows(snapshot, cycle);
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
        // The first trend of each currency and product, found once instead of once a row.
        std::unordered_map<std::string, int> firstTrend;
        if (cycle && trends) {
            for (std::size_t i = 0; i < trends->size(); ++i) {
                firstTrend.try_emplace(trendKey((*trends)[i].currency, (*trends)[i].serviceName),
                                       static_cast<int>(i));
            }
        }
        std::map<std::string, std::vector<UsageDisplayRow>> byCurrency;  // code-point order
        for (const auto& row : *rows) {
            byCurrency[row.currency].push_back(row);
        }
        content.rows.reserve(rows->size());
        for (const auto& [currency, currencyRows] : byCurrency) {
            std::optional<Decimal> usageTotal;
            for (const auto& totals : snapshot.totals()) {
                if (totals.currency == currency) {
                    usageTotal = totals.usageCost;
                    break;
                }
            }
            const auto shareBase = usageShareBase(currencyRows, usageTotal);
            const auto split = splitZeroCostRows(currencyRows);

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
            const auto addGroups = [&](const std::vector<UsageDisplayRow>& groupRows,
                                       bool inZeroGroup) {
                for (auto& group : familyGroups(groupRows)) {
                    ProductLine family;
                    family.kind = ProductLineKind::family;
                    family.currency = currency;
                    family.family = group.family;
                    family.text = qs(familyDisplayName(group.family));
                    family.inZeroGroup = inZeroGroup;
                    add(std::move(family));
                    for (auto& row : group.rows) {
                        ProductLine product;
                        product.kind = ProductLineKind::product;
                        product.currency = currency;
                        product.family = group.family;
                        product.text = BreakingLabel::shownText(
                            qs(productDetailName(row.name, displayCatalog())));
                        product.shareBase = shareBase;
                        product.inZeroGroup = inZeroGroup;
                        if (const auto found = firstTrend.find(trendKey(row.currency, row.name));
                            found != firstTrend.end()) {
                            product.trend = found->second;
                        }
                        product.row = static_cast<int>(content.rows.size());
                        content.rows.push_back(std::move(row));
                        add(std::move(product));
                    }
                }
            };
            addGroups(split.regular, false);
            if (!split.zeroCost.empty()) {
                const std::string count = std::to_string(split.zeroCost.size());
                ProductLine toggle;
                toggle.kind = ProductLineKind::zeroCostToggle;
                toggle.currency = currency;
                toggle.text =
                    localizedText(count + " zero-cost product(s)", count + " 个零费用产品");
                add(std::move(toggle));
                addGroups(split.zeroCost, true);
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
            line.subscription = static_cast<int>(i);
            add(std::move(line));
        }
    }
    return content;
}

ProductListModel::ProductListModel(std::shared_ptr<const BillingSnapshot> snapshot,
                                   std::optional<Cycle> cycle, bool isSample, QObject* parent)
    : QAbstractListModel(parent),
      snapshot_(std::move(snapshot)),
      cycle_(std::move(cycle)),
      isSample_(isSample) {
    rebuild();
}

void ProductListModel::setSnapshot(std::shared_ptr<const BillingSnapshot> snapshot,
                                   std::optional<Cycle> cycle, bool isSample) {
    beginResetModel();
    snapshot_ = std::move(snapshot);
    cycle_ = std::move(cycle);
    isSample_ = isSample;
    rebuild();
    endResetModel();
}

void ProductListModel::setSample(bool isSample) {
    if (isSample != isSample_) {
        setSnapshot(snapshot_, cycle_, isSample);
    }
}

void ProductListModel::rebuild() {
    content_ = productListContent(*snapshot_, cycle_);
    amounts_.assign(content_.rows.size(), std::nullopt);
    plots_.assign(content_.rows.size(), std::nullopt);
    shown_.clear();
    shown_.reserve(content_.lines.size());
    for (std::size_t i = 0; i < content_.lines.size(); ++i) {
        const ProductLine& line = content_.lines[i];
        if (!line.inZeroGroup || showZero_.contains(line.currency)) {
            shown_.push_back(static_cast<int>(i));
        }
    }
}

int ProductListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

const ProductLine& ProductListModel::line(int row) const {
    return content_.lines[static_cast<std::size_t>(shown_[static_cast<std::size_t>(row)])];
}

const UsageDisplayRow* ProductListModel::productRow(int row) const {
    const ProductLine& shown = line(row);
    return shown.row >= 0 ? &content_.rows[static_cast<std::size_t>(shown.row)] : nullptr;
}

QString ProductListModel::amountText(int row) const {
    const ProductLine& shown = line(row);
    auto& cached = amounts_[static_cast<std::size_t>(shown.row)];
    if (!cached) {
        const UsageDisplayRow& product = content_.rows[static_cast<std::size_t>(shown.row)];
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
            return openDetails_.contains({shown.currency, productRow(row)->name});
        case ProductLineKind::zeroCostToggle:
            return showZero_.contains(shown.currency);
        case ProductLineKind::subscription:
            return openSubscriptions_.contains(BillingCalculator::lineKey(
                content_.subscriptions[static_cast<std::size_t>(shown.subscription)]));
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
    if (expand == isExpanded(row)) {
        return true;
    }
    const ProductLine& shown = line(row);
    if (shown.kind == ProductLineKind::product) {
        const std::pair<std::string, std::string> identity{shown.currency, productRow(row)->name};
        expand ? void(openDetails_.insert(identity)) : void(openDetails_.erase(identity));
    } else if (shown.kind == ProductLineKind::subscription) {
        const std::string key = BillingCalculator::lineKey(
            content_.subscriptions[static_cast<std::size_t>(shown.subscription)]);
        expand ? void(openSubscriptions_.insert(key)) : void(openSubscriptions_.erase(key));
    } else {
        // The group's lines follow its toggle in the full list.
        const std::string currency = shown.currency;
        const int at = shown_[static_cast<std::size_t>(row)];
        std::vector<int> members;
        for (std::size_t i = static_cast<std::size_t>(at) + 1;
             i < content_.lines.size() && content_.lines[i].inZeroGroup &&
             content_.lines[i].currency == currency;
             ++i) {
            members.push_back(static_cast<int>(i));
        }
        if (expand) {
            showZero_.insert(currency);
            if (!members.empty()) {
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
    const FixedSubscription* subscription =
        shown.kind == ProductLineKind::subscription
            ? &content_.subscriptions[static_cast<std::size_t>(shown.subscription)]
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
                QString description = amountText(row);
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
            if (isProduct) {
                const QString whole = qs(productDetailName(product->name, displayCatalog()));
                if (whole.size() != shown.text.size()) {
                    return plainTextToolTip(whole);
                }
            }
            return {};
        case KindRole:
            return static_cast<int>(shown.kind);
        case AmountRole:
            return isProduct ? QVariant(amountText(row)) : QVariant();
        case ShareRole:
            if (isProduct && product->cost && shown.shareBase) {
                if (const auto share = productShare(product->cost, shown.shareBase)) {
                    return *share;
                }
            }
            return {};
        case ShareTextRole:
            if (const QVariant share = data(index, ShareRole); share.isValid()) {
                return shareText(share.toDouble());
            }
            return {};
        case NoteRole:
            if (isProduct && product->cost && !shown.shareBase && product->cost->isNegative()) {
                return localizedText("Negative adjustment", "负费用调整");
            }
            return {};
        case HasChartRole:
            // Whether a chart is drawn, not the plot itself: that waits for the line's first paint.
            return isProduct && shown.trend >= 0 && cycle_ && [&] {
                const UsageTrend& trend =
                    (*snapshot_->usageTrends())[static_cast<std::size_t>(shown.trend)];
                return trend.source == "cumulative" && !trend.points.empty();
            }();
        case TrendTextRole:
            if (!isProduct) {
                return {};
            }
            if (data(index, HasChartRole).toBool()) {
                const UsageTrend& trend =
                    (*snapshot_->usageTrends())[static_cast<std::size_t>(shown.trend)];
                return trend.isComplete
                           ? QVariant()
                           : QVariant(localizedText("Partial trend", "趋势数据不完整"));
            }
            return tableString("—");
        case ExpandableRole:
            return isProduct || subscription != nullptr ||
                   shown.kind == ProductLineKind::zeroCostToggle;
        case ExpandedRole:
            return isExpanded(row);
        case ExpandedTextsRole:
            if (isProduct) {
                const UsageProductTotal* total = nullptr;
                if (const auto& totals = snapshot_->usageProductTotals()) {
                    for (const auto& candidate : *totals) {
                        if (candidate.currency == product->currency &&
                            candidate.serviceName == product->name) {
                            total = &candidate;
                            break;
                        }
                    }
                }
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
