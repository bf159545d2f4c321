#include "Spendlark/components/UsageTrendsSummary.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <string_view>

#include <QAbstractListModel>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Spendlark/base/Localization.h"
#include "Spendlark/base/RemoteText.h"
#include "Spendlark/components/AmountLabel.h"
#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/components/ChartMath.h"
#include "Spendlark/components/ElidingComboBox.h"
#include "Spendlark/components/UsageTrendChart.h"
#include "core/model/Text.h"

namespace spendlark {

namespace {

constexpr qreal captionPointSize = 10;
constexpr qreal headlinePointSize = 13;
constexpr int pickerMaximumWidth = 240;

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// The currency's code over its section, cut by width when it is wider than the card.
QLabel* headline(const std::string& currency) {
    QLabel* label = AmountLabel::currencyCode(currency);
    label->setObjectName(QStringLiteral("currencyHeading"));
    label->setFont(systemFont(headlinePointSize, QFont::DemiBold));
    applyBrandForeground(label, BrandPalette::primaryTextColors);
    return label;
}

QWidget* stack(int spacing, std::initializer_list<QWidget*> parts) {
    auto* widget = new QWidget;
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* part : parts) {
        layout->addWidget(part);
    }
    return widget;
}

// Unix seconds in the shortest form that reads back as the same double, with ".0" after a
// whole number.
std::string secondsText(Instant instant) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, instant.unixSeconds(),
                                      std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    if (text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

bool isOfCycle(const BillingSnapshot& snapshot, const std::optional<Cycle>& cycle) {
    return cycle && snapshot.selectedCycle() && *snapshot.selectedCycle() == *cycle;
}

QWidget* refreshNote() {
    return secondaryNote(
        localizedText("Refresh to load the cumulative cost trend.", "刷新后加载累计费用趋势。"));
}

}  // namespace

bool isUsableTrend(const UsageTrend& trend, const Cycle& cycle) {
    // Whether trendSegments would keep a point, without sorting and cutting every point: the
    // first kept point answers.
    return trend.source == "cumulative" &&
           std::any_of(trend.points.begin(), trend.points.end(), [&](const UsageTrendPoint& p) {
               return !std::isnan(p.at.seconds) && cycle.start <= p.at && p.at <= cycle.end &&
                      std::isfinite(chartValue(p.cost));
           });
}

bool showsProductTrendsOnly(const BillingSnapshot& snapshot, const std::optional<Cycle>& cycle) {
    if (!isOfCycle(snapshot, cycle)) {
        return false;
    }
    auto anyUsable = [&](const std::optional<std::vector<UsageTrend>>& trends) {
        return trends && std::any_of(trends->begin(), trends->end(),
                                     [&](const UsageTrend& t) { return isUsableTrend(t, *cycle); });
    };
    return !anyUsable(snapshot.usageTotalTrends()) && anyUsable(snapshot.usageTrends());
}

std::vector<std::string> trendCurrencies(const BillingSnapshot& snapshot) {
    // Each code copied once, not once a trend: a snapshot holds thousands of trends in a few
    // currencies, and the window waits for this at every snapshot.
    const auto byScalar = [](std::string_view a, std::string_view b) {
        return compareScalar(a, b) < 0;
    };
    std::set<std::string_view, decltype(byScalar)> seen(byScalar);
    std::string_view last;
    bool any = false;
    const auto add = [&](const std::string& code) {
        if (!any || code != last) {
            seen.insert(code);
            last = code;
            any = true;
        }
    };
    for (const CurrencyTotals& totals : snapshot.totals()) {
        add(totals.currency);
    }
    for (const auto* trends : {&snapshot.usageTrends(), &snapshot.usageTotalTrends()}) {
        if (*trends) {
            for (const UsageTrend& trend : **trends) {
                add(trend.currency);
            }
        }
    }
    return {seen.begin(), seen.end()};
}

namespace {

// Menus longer than this take a fixed width rather than their widest item's.
constexpr std::size_t measuredMenuItems = 50;

}  // namespace

std::vector<const UsageTrend*> sortedProductTrends(const std::vector<const UsageTrend*>& trends,
                                                   const BillingSnapshot& snapshot,
                                                   const Cycle& cycle, const std::string& currency,
                                                   const ProductListContent* prepared) {
    std::vector<const UsageTrend*> sorted;
    for (const UsageTrend* trend : trends) {
        if (trend->currency == currency && isUsableTrend(*trend, cycle)) {
            sorted.push_back(trend);
        }
    }
    // Ordered with the snapshot's lines on a worker when they were made for this cycle and
    // language: sorting thousands of long names would hold the window.
    const auto& all = snapshot.usageTrends();
    if (prepared != nullptr && all && prepared->trendOrder.size() == all->size() &&
        prepared->cycle == cycle && prepared->language == currentDisplayLanguage()) {
        std::vector<char> listed(all->size(), 0);
        const bool inSnapshot = std::all_of(sorted.begin(), sorted.end(), [&](const UsageTrend* t) {
            if (all->empty() || t < all->data() || t >= all->data() + all->size()) {
                return false;
            }
            listed[static_cast<std::size_t>(t - all->data())] = 1;
            return true;
        });
        if (inSnapshot) {
            std::vector<const UsageTrend*> result;
            result.reserve(sorted.size());
            for (const std::size_t i : prepared->trendOrder) {
                if (listed[i] != 0) {
                    result.push_back(&(*all)[i]);
                }
            }
            // Trends listed twice are ordered here, as below.
            if (result.size() == sorted.size()) {
                return result;
            }
        }
    }
    // Each trend's cost looked up once, not by a search of the rows at every comparison, and
    // each name's key made once: names may be thousands of characters long.
    const TrendOrderCosts costs = trendOrderCosts(snapshot, cycle);
    const auto ofCurrency = costs.find(currency);
    std::vector<std::optional<Decimal>> sortCosts;
    std::vector<std::string> keys;
    sortCosts.reserve(sorted.size());
    keys.reserve(sorted.size());
    for (const UsageTrend* trend : sorted) {
        std::optional<Decimal> cost;
        if (ofCurrency != costs.end()) {
            if (const auto found = ofCurrency->second.find(trend->serviceName);
                found != ofCurrency->second.end()) {
                cost = found->second;
            }
        }
        sortCosts.push_back(cost);
        keys.push_back(displaySortKey(trend->serviceName));
    }
    std::vector<const UsageTrend*> result;
    result.reserve(sorted.size());
    for (const std::size_t i : trendPickerOrder(sortCosts, keys)) {
        result.push_back(sorted[i]);
    }
    return result;
}

const UsageTrend* selectedTrend(const std::vector<const UsageTrend*>& trends,
                                const std::optional<std::string>& selection) {
    if (selection) {
        for (const UsageTrend* trend : trends) {
            if (trend->serviceName == *selection) {
                return trend;
            }
        }
    }
    return trends.empty() ? nullptr : trends.front();
}

std::string productTrendPickerIdentity(const std::string& accountID, const Cycle& cycle,
                                       const std::string& currency) {
    return accountID + "|" + secondsText(cycle.start) + "|" + secondsText(cycle.end) + "|" +
           currency;
}

namespace {

// The picker's items, their texts made when the box or its popup asks for them: a menu of
// thousands of long names costs what is on screen.
class TrendMenuModel final : public QAbstractListModel {
public:
    // Keeps the snapshot the trends point into: the box may outlive its picker's members.
    TrendMenuModel(std::shared_ptr<const BillingSnapshot> snapshot,
                   std::vector<const UsageTrend*> trends, QObject* parent)
        : QAbstractListModel(parent), snapshot_(std::move(snapshot)), trends_(std::move(trends)) {}

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(trends_.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= rowCount()) {
            return {};
        }
        const std::string& name = trends_[static_cast<std::size_t>(index.row())]->serviceName;
        switch (role) {
            case Qt::DisplayRole:
            case Qt::EditRole:
                return displayCut(qs(productDisplayName(name, displayCatalog())));
            case Qt::UserRole:
                return qs(name);
            case Qt::ToolTipRole: {
                // Outside names are shown cut; the tooltip holds more, up to its own cut, and the
                // products card's Details the whole name.
                const QString whole = qs(productDisplayName(name, displayCatalog()));
                return whole.size() > displayNameLength ? QVariant(plainTextToolTip(whole))
                                                        : QVariant();
            }
            default:
                return {};
        }
    }

private:
    std::shared_ptr<const BillingSnapshot> snapshot_;
    std::vector<const UsageTrend*> trends_;
};

}  // namespace

// ProductTrendPicker

ProductTrendPicker::ProductTrendPicker(std::shared_ptr<const BillingSnapshot> snapshot,
                                       const Cycle& cycle, const std::string& currency,
                                       const std::vector<const UsageTrend*>& trends,
                                       std::optional<std::string> selection,
                                       SharedProductLines prepared, QWidget* parent)
    : QWidget(parent),
      snapshot_(std::move(snapshot)),
      cycle_(cycle),
      currency_(currency),
      identity_(productTrendPickerIdentity(snapshot_->accountID(), cycle, currency)),
      sorted_(sortedProductTrends(trends, *snapshot_, cycle, currency, prepared.get())),
      layout_(new QVBoxLayout(this)) {
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(8);

    QLabel* note =
        plainLabel(localizedText("Product dates differ; view one product's cumulative cost.",
                                 "各产品数据日期不同，先查看单个产品的累计费用。 "));
    note->setFont(systemFont(captionPointSize));
    note->setWordWrap(true);
    applyBrandForeground(note, BrandPalette::secondaryTextColors);
    layout_->addWidget(note);

    if (sorted_.empty()) {
        selection_.reset();
        return;
    }
    // A handed-over selection whose product left the list falls back to the first product.
    const UsageTrend* selected = selectedTrend(sorted_, selection);
    selection_ = selected->serviceName;

    auto* row = new QHBoxLayout;
    const QString productTitle = localizedText("Product", "产品");
    row->addWidget(plainLabel(productTitle));
    menu_ = new ElidingComboBox;
    menu_->setAccessibleName(productTitle);
    menu_->setMaximumWidth(pickerMaximumWidth);
    // A menu of thousands is not measured item by item: it takes a width of its own.
    if (sorted_.size() <= measuredMenuItems) {
        menu_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        menu_->setMinimumContentsLength(8);
    } else {
        menu_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        menu_->setMinimumContentsLength(24);
    }
    menu_->setModel(new TrendMenuModel(snapshot_, sorted_, menu_));
    const auto current = std::find(sorted_.begin(), sorted_.end(), selected) - sorted_.begin();
    menu_->setCurrentIndex(static_cast<int>(current));
    row->addWidget(menu_, 0, Qt::AlignLeft);
    row->addStretch(1);
    layout_->addLayout(row);
    connect(menu_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0 && static_cast<std::size_t>(index) < sorted_.size()) {
            selection_ = sorted_[static_cast<std::size_t>(index)]->serviceName;
            showSelected();
        }
    });
    showSelected();
}

void ProductTrendPicker::showSelected() {
    const UsageTrend* shown = selectedTrend(sorted_, selection_);
    if (chart_ != nullptr) {
        delete chart_;
        chart_ = nullptr;
    }
    if (shown != nullptr) {
        chart_ = new UsageTrendChart(*shown, cycle_, false);
        layout_->addWidget(chart_);
    }
}

QWidget* currencyTrendSection(const std::shared_ptr<const BillingSnapshot>& shared,
                              const Cycle& cycle, const std::string& currency,
                              std::optional<std::string> selection,
                              const SharedProductLines& prepared) {
    const BillingSnapshot& snapshot = *shared;
    const UsageTrend* total = nullptr;
    if (snapshot.usageTotalTrends()) {
        for (const UsageTrend& trend : *snapshot.usageTotalTrends()) {
            if (trend.currency == currency && isUsableTrend(trend, cycle)) {
                total = &trend;
                break;
            }
        }
    }
    std::vector<const UsageTrend*> products;
    if (snapshot.usageTrends()) {
        for (const UsageTrend& trend : *snapshot.usageTrends()) {
            if (trend.currency == currency && isUsableTrend(trend, cycle)) {
                products.push_back(&trend);
            }
        }
    }
    QWidget* section = nullptr;
    if (total != nullptr) {
        section = stack(8, {headline(currency), new UsageTrendChart(*total, cycle, false)});
    } else if (products.empty()) {
        section = stack(
            6, {headline(currency),
                secondaryNote(localizedText("No reliable trend data is available for this cycle.",
                                            "本账期暂无可信趋势数据。"))});
    } else {
        section = new ProductTrendPicker(shared, cycle, currency, products, std::move(selection),
                                         prepared);
    }
    section->setObjectName(qs(currency));
    return section;
}

// UsageTrendsSummary

UsageTrendsSummary::UsageTrendsSummary(const BillingSnapshot& snapshot, std::optional<Cycle> cycle,
                                       QWidget* parent)
    : UsageTrendsSummary(std::make_shared<const BillingSnapshot>(snapshot), cycle, nullptr,
                         parent) {}

UsageTrendsSummary::UsageTrendsSummary(std::shared_ptr<const BillingSnapshot> snapshot,
                                       std::optional<Cycle> cycle, SharedProductLines prepared,
                                       QWidget* parent)
    : QWidget(parent), layout_(new QVBoxLayout(this)) {
    layout_->setContentsMargins(0, 0, 0, 0);
    // The spacing of the card's own stack, which these parts join.
    layout_->setSpacing(16);
    setSnapshot(std::move(snapshot), cycle, prepared);
}

void UsageTrendsSummary::setSnapshot(const BillingSnapshot& snapshot, std::optional<Cycle> cycle) {
    setSnapshot(std::make_shared<const BillingSnapshot>(snapshot), cycle);
}

void UsageTrendsSummary::setSnapshot(std::shared_ptr<const BillingSnapshot> shared,
                                     std::optional<Cycle> cycle,
                                     const SharedProductLines& prepared) {
    const BillingSnapshot& snapshot = *shared;
    std::map<std::string, std::optional<std::string>> selections;
    // Open daily records stay open on the chart of the same currency and product.
    std::set<std::pair<std::string, std::string>> openRecords;
    while (QLayoutItem* item = layout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            if (auto* picker = qobject_cast<ProductTrendPicker*>(widget)) {
                selections[picker->identity()] = picker->selection();
            }
            for (const auto* chart : widget->findChildren<UsageTrendChart*>()) {
                if (chart->recordsExpanded()) {
                    openRecords.emplace(chart->trend().currency, chart->trend().serviceName);
                }
            }
            delete widget;
        }
        delete item;
    }
    const auto restoreRecords = [&] {
        if (openRecords.empty()) {
            return;
        }
        for (auto* chart : findChildren<UsageTrendChart*>()) {
            if (openRecords.contains({chart->trend().currency, chart->trend().serviceName})) {
                chart->setRecordsExpanded(true);
            }
        }
    };

    if (!isOfCycle(snapshot, cycle) || (!snapshot.usageTotalTrends() && !snapshot.usageTrends())) {
        layout_->addWidget(refreshNote());
        return;
    }
    const std::vector<std::string> currencies = trendCurrencies(snapshot);
    if (currencies.empty()) {
        layout_->addWidget(secondaryNote(localizedText("No trend data is available for this cycle.",
                                                       "本账期暂无可用趋势数据。")));
        return;
    }
    for (const std::string& currency : currencies) {
        const auto kept =
            selections.find(productTrendPickerIdentity(snapshot.accountID(), *cycle, currency));
        layout_->addWidget(
            currencyTrendSection(shared, *cycle, currency,
                                 kept != selections.end() ? kept->second : std::nullopt, prepared));
    }
    restoreRecords();
}

}  // namespace spendlark
