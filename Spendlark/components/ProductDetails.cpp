#include "Spendlark/components/ProductDetails.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <utility>

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include "Spendlark/base/Localization.h"
#include "Spendlark/base/RemoteText.h"
#include "Spendlark/components/AccessibleValue.h"
#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/components/BrandPalette.h"
#include "Spendlark/components/BreakingLabel.h"
#include "Spendlark/components/DateFormatting.h"
#include "Spendlark/components/DisclosureGroup.h"
#include "Spendlark/components/StringTable.h"
#include "Spendlark/components/UsageTrendChart.h"
#include "core/calc/BillingCalculator.h"

namespace spendlark {

namespace {

constexpr qreal captionPointSize = 10;
constexpr qreal caption2PointSize = 10;
constexpr qreal bodyPointSize = 13;
constexpr qreal headlinePointSize = 13;
constexpr qreal subheadlinePointSize = 11;
constexpr int trendColumnWidth = 140;

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

QLabel* styledLabel(const QString& text, qreal pointSize, QFont::Weight weight,
                    const BrandColor& color, QWidget* parent) {
    QLabel* label = plainLabel(text, parent);
    label->setFont(systemFont(pointSize, weight));
    applyBrandForeground(label, color);
    return label;
}

QLabel* captionLabel(const QString& text, QWidget* parent) {
    return styledLabel(text, captionPointSize, QFont::Normal, BrandPalette::secondaryTextColors,
                       parent);
}

// The user's own locale, not the override's: the formatting rule without the override.
std::string userLocaleIdentifier() {
    struct Restore {
        std::optional<std::string> saved;
        ~Restore() { previewLanguageOverride = std::move(saved); }
    } restore{std::exchange(previewLanguageOverride, std::nullopt)};
    return formattingLocaleIdentifier();
}

bool matches(const std::string& currency, const std::string& name, const std::string& rowCurrency,
             const std::string& rowName) {
    return currency == rowCurrency && name == rowName;
}

}  // namespace

std::optional<Decimal> usageShareBase(const std::vector<UsageDisplayRow>& rows,
                                      const std::optional<Decimal>& usageTotal) {
    if (!usageTotal || *usageTotal <= Decimal(0)) {
        return std::nullopt;
    }
    Decimal sum(0);
    for (const auto& row : rows) {
        if (!row.cost || row.cost->isNegative() || !addChecked(sum, *row.cost)) {
            return std::nullopt;
        }
    }
    if (sum != *usageTotal) {
        return std::nullopt;
    }
    return usageTotal;
}

SplitRows splitZeroCostRows(const std::vector<UsageDisplayRow>& rows) {
    SplitRows split;
    for (const auto& row : rows) {
        (row.cost && row.cost->isZero() ? split.zeroCost : split.regular).push_back(row);
    }
    return split;
}

std::vector<FamilyGroup> familyGroups(const std::vector<UsageDisplayRow>& rows) {
    std::vector<FamilyGroup> groups;
    std::map<std::string, std::size_t> indexOf;
    for (const auto& row : rows) {
        std::string family = productFamily(row.name, displayCatalog());
        auto [it, inserted] = indexOf.try_emplace(family, groups.size());
        if (inserted) {
            groups.push_back({std::move(family), {}});
        }
        groups[it->second].rows.push_back(row);
    }
    return groups;
}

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

QString shareText(double share) {
    // One formatter per locale: a list of hundreds of products formats a share per row.
    thread_local std::map<std::string, std::unique_ptr<icu::NumberFormat>> formatters;
    const std::string identifier = userLocaleIdentifier();
    auto& formatter = formatters[identifier];
    if (!formatter) {
        UErrorCode status = U_ZERO_ERROR;
        formatter.reset(icu::NumberFormat::createPercentInstance(
            icu::Locale::createCanonical(identifier.c_str()), status));
        if (U_FAILURE(status) || !formatter) {
            formatter.reset();
            return QString::number(share * 100, 'f', 1) + QLatin1Char('%');
        }
        formatter->setMinimumFractionDigits(1);
        formatter->setMaximumFractionDigits(1);
    }
    icu::UnicodeString text;
    formatter->format(share, text);
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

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
        if (overlaps && keys.insert(BillingCalculator::lineKey(subscription)).second) {
            result.push_back(subscription);
        }
    }
    return result;
}

std::optional<Decimal> currentPeriodOverlapAmount(const BillingSnapshot& snapshot,
                                                  const std::optional<Cycle>& cycle,
                                                  const FixedSubscription& subscription) {
    if (!cycle || !subscription.price) {
        return std::nullopt;
    }
    const auto totals = BillingCalculator::calculate(
        *cycle, {subscription}, {}, snapshot.sourceAsOf().value_or(cycle->start), true);
    if (totals.empty()) {
        return std::nullopt;
    }
    return totals.front().fixedCost;
}

std::string subscriptionDisplayName(const FixedSubscription& subscription, bool isSample) {
    if (isSample && subscription.name == "Example subscription") {
        return localized("Example subscription", "示例订阅");
    }
    if (subscription.name == "Account") {
        return localized("Account subscription", "账户订阅");
    }
    return subscription.name;
}

UsageShareBar::UsageShareBar(double value, QWidget* parent) : QWidget(parent), value_(value) {
    setFixedHeight(barHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(localizedText("Share of usage charges", "按量费用占比"));
    setAccessibleValueText(this, QAccessible::ProgressBar, shareText(value));
}

void UsageShareBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF track(rect());
    const qreal radius = track.height() / 2;
    painter.setBrush(BrandPalette::border());
    painter.drawRoundedRect(track, radius, radius);
    const qreal width = track.width() * value_;
    if (width > 0) {
        painter.setBrush(BrandPalette::brandOrange());
        painter.drawRoundedRect(QRectF(track.left(), track.top(), width, track.height()), radius,
                                radius);
    }
}

void UsageShareBar::changeEvent(QEvent* event) {
    if (BrandPalette::isAppearanceChange(event->type())) {
        update();
    }
    QWidget::changeEvent(event);
}

// Stands in for a product row that is not built yet, at a row's height. Built at once when it
// comes into view.
class RowSlot : public QWidget {
public:
    RowSlot(ProductDetails* owner, int height) : owner_(owner) {
        setFixedHeight(height);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // Not while painting: the row replaces this slot on the next turn of the event loop.
        QTimer::singleShot(0, owner_, [owner = owner_, slot = QPointer<QWidget>(this)] {
            if (slot) {
                owner->buildSlot(slot);
            }
        });
    }

private:
    ProductDetails* owner_;
};

// A built batch of rows. Its height is worked out here, at its own width, and shown to the
// list as fixed: a batch arriving later then costs the list's layout one item, not a new
// height-for-width pass over every row already built.
class RowBatch : public QWidget {
public:
    explicit RowBatch(int estimatedHeight) {
        stack_ = stackOf(this, 12);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        setFixedHeight(estimatedHeight);
    }
    QVBoxLayout* stack() const { return stack_; }
    bool hasHeightForWidth() const override { return false; }
    QSize sizeHint() const override { return {stack_->sizeHint().width(), height()}; }
    QSize minimumSizeHint() const override { return {stack_->minimumSize().width(), height()}; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        const int wanted = stack_->totalHeightForWidth(width());
        if (wanted > 0 && wanted != height()) {
            setFixedHeight(wanted);
        }
    }

private:
    QVBoxLayout* stack_;
};

ProductDetails::ProductDetails(BillingSnapshot snapshot, std::optional<Cycle> cycle, bool isSample,
                               QWidget* parent)
    : QWidget(parent), snapshot_(std::move(snapshot)), cycle_(cycle), isSample_(isSample) {
    layout_ = stackOf(this, 0);
    rebuild();
}

void ProductDetails::setSnapshot(BillingSnapshot snapshot, std::optional<Cycle> cycle,
                                 bool isSample) {
    snapshot_ = std::move(snapshot);
    cycle_ = cycle;
    isSample_ = isSample;
    rebuild();
}

void ProductDetails::finishRows() {
    while (!pending_.empty()) {
        buildSlot(pending_.front().slot);
    }
}

void ProductDetails::addRows(QVBoxLayout* stack, const std::vector<UsageDisplayRow>& rows,
                             const std::string& family, const std::optional<Decimal>& shareBase) {
    std::size_t next = 0;
    for (; next < rows.size() && eagerLeft_ > 0; ++next, --eagerLeft_) {
        QWidget* built = productRow(rows[next], family, shareBase);
        if (estimatedRowHeight_ == 0) {
            estimatedRowHeight_ = built->sizeHint().height();
        }
        stack->addWidget(built);
    }
    // The rest in batches, each one placeholder until it is built: one layout item per batch
    // keeps both the placeholders and their replacement cheap for thousands of rows.
    const int rowHeight = estimatedRowHeight_ > 0 ? estimatedRowHeight_ : 72;
    while (next < rows.size()) {
        const std::size_t end = std::min(rows.size(), next + rowsPerBatch);
        PendingRows batch{nullptr,
                          {rows.begin() + static_cast<std::ptrdiff_t>(next),
                           rows.begin() + static_cast<std::ptrdiff_t>(end)},
                          family,
                          shareBase};
        const int count = static_cast<int>(batch.rows.size());
        auto* slot = new RowSlot(this, count * rowHeight + (count - 1) * stack->spacing());
        // Until built, the placeholder names its products for assistive technology.
        QStringList names;
        for (const auto& row : batch.rows) {
            names.push_back(qs(familyDisplayName(family)) + QStringLiteral(": ") +
                            isolatedText(BreakingLabel::shownText(
                                qs(productDetailName(row.name, displayCatalog())))));
        }
        slot->setAccessibleName(names.join(QStringLiteral("; ")));
        batch.slot = slot;
        pending_.push_back(std::move(batch));
        stack->addWidget(slot);
        next = end;
    }
    if (!pending_.empty()) {
        scheduleBatch();
    }
}

void ProductDetails::buildSlot(QWidget* slot) {
    const auto found =
        std::find_if(pending_.begin(), pending_.end(),
                     [slot](const PendingRows& entry) { return entry.slot == slot; });
    if (found == pending_.end()) {
        return;
    }
    const PendingRows batch = std::move(*found);
    pending_.erase(found);
    QWidget* parent = slot->parentWidget();
    // The spacing of the family's own stack, so a batch reads as part of it.
    auto* rows = new RowBatch(slot->height());
    for (const auto& row : batch.rows) {
        rows->stack()->addWidget(productRow(row, batch.family, batch.shareBase));
    }
    if (slot->width() > 0) {
        rows->resize(slot->width(), slot->height());
    }
    if (parent != nullptr && parent->layout() != nullptr) {
        delete parent->layout()->replaceWidget(slot, rows);
    }
    slot->hide();
    slot->deleteLater();
}

void ProductDetails::scheduleBatch() {
    if (batchScheduled_) {
        return;
    }
    batchScheduled_ = true;
    QTimer::singleShot(0, this, &ProductDetails::buildBatch);
}

void ProductDetails::buildBatch() {
    batchScheduled_ = false;
    if (!pending_.empty()) {
        buildSlot(pending_.front().slot);
    }
    if (!pending_.empty()) {
        scheduleBatch();
    }
}

void ProductDetails::setSample(bool isSample) {
    if (isSample != isSample_) {
        isSample_ = isSample;
        rebuild();
    }
}

std::vector<FixedSubscription> ProductDetails::currentSubscriptions() const {
    return spendlark::currentSubscriptions(snapshot_, cycle_);
}

std::optional<Decimal> ProductDetails::currentPeriodOverlapAmount(
    const FixedSubscription& subscription) const {
    return spendlark::currentPeriodOverlapAmount(snapshot_, cycle_, subscription);
}

void ProductDetails::rebuild() {
    pending_.clear();
    eagerLeft_ = eagerRows;
    delete content_;
    content_ = new QWidget(this);
    layout_->addWidget(content_);
    auto* stack = stackOf(content_, 14);
    buildProducts(stack);

    const auto subscriptions = currentSubscriptions();
    if (subscriptions.empty()) {
        return;
    }
    auto* divider = new QFrame(content_);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    applyBrandForeground(divider, BrandPalette::borderColors);
    stack->addWidget(divider);
    stack->addWidget(styledLabel(localizedText("Fixed subscriptions", "固定订阅"),
                                 headlinePointSize, QFont::DemiBold,
                                 BrandPalette::primaryTextColors, content_));
    for (const auto& subscription : subscriptions) {
        stack->addWidget(subscriptionRow(subscription));
    }
}

void ProductDetails::buildProducts(QVBoxLayout* stack) {
    const auto rows = usageDisplayRows(snapshot_, cycle_);
    if (!rows) {
        stack->addWidget(
            secondaryNote(localizedText("Product costs unavailable until the next refresh.",
                                        "产品费用将在下次刷新后显示。"),
                          content_));
        return;
    }
    const auto& trends = snapshot_.usageTrends();
    if (!trends) {
        stack->addWidget(captionLabel(
            localizedText("Refresh to load product trends.", "刷新后加载产品趋势。"), content_));
    } else if (trends->empty()) {
        stack->addWidget(
            captionLabel(localizedText("No product trend data is available for this cycle.",
                                       "本账期暂无可用产品趋势数据。"),
                         content_));
    }
    if (rows->empty()) {
        stack->addWidget(secondaryNote(
            localizedText("No usage charges are available.", "暂无按量费用数据。"), content_));
        return;
    }
    std::map<std::string, std::vector<UsageDisplayRow>> byCurrency;  // code-point order
    for (const auto& row : *rows) {
        byCurrency[row.currency].push_back(row);
    }
    for (const auto& [currency, currencyRows] : byCurrency) {
        stack->addWidget(currencySection(currency, currencyRows));
    }
}

QWidget* ProductDetails::currencySection(const std::string& currency,
                                         const std::vector<UsageDisplayRow>& rows) {
    std::optional<Decimal> usageTotal;
    for (const auto& totals : snapshot_.totals()) {
        if (totals.currency == currency) {
            usageTotal = totals.usageCost;
            break;
        }
    }
    const auto shareBase = usageShareBase(rows, usageTotal);
    const auto split = splitZeroCostRows(rows);

    auto* section = new QWidget(content_);
    auto* stack = stackOf(section, 14);
    stack->addWidget(styledLabel(currencyCodeText(qs(currency)), headlinePointSize, QFont::DemiBold,
                                 BrandPalette::primaryTextColors, section));
    if (!shareBase) {
        QLabel* explanation = captionLabel(
            localizedText("Usage-cost shares are unavailable when the total is zero, incomplete, "
                          "or includes negative adjustments.",
                          "按量费用为零、数据不完整或包含负调整时，无法计算费用占比。"),
            section);
        explanation->setWordWrap(true);
        stack->addWidget(explanation);
    }
    for (const auto& group : familyGroups(split.regular)) {
        stack->addWidget(familyGroupWidget(group, shareBase));
    }
    if (!split.zeroCost.empty()) {
        const std::string count = std::to_string(split.zeroCost.size());
        auto zeroGroups = familyGroups(split.zeroCost);
        auto* zero = new DisclosureGroup(
            localizedText(count + " zero-cost product(s)", count + " 个零费用产品"),
            [this, zeroGroups, shareBase]() -> QWidget* {
                auto* content = new QWidget;
                auto* groups = stackOf(content, 14);
                for (const auto& group : zeroGroups) {
                    groups->addWidget(familyGroupWidget(group, shareBase));
                }
                return content;
            },
            section);
        zero->setObjectName(QStringLiteral("zeroCost-") + qs(currency));
        zero->setExpanded(showZero_.contains(currency));
        connect(zero, &DisclosureGroup::expandedChanged, this, [this, currency](bool expanded) {
            if (expanded) {
                showZero_.insert(currency);
            } else {
                showZero_.erase(currency);
            }
        });
        stack->addWidget(zero);
    }
    return section;
}

QWidget* ProductDetails::familyGroupWidget(const FamilyGroup& group,
                                           const std::optional<Decimal>& shareBase) {
    auto* widget = new QWidget;
    auto* stack = stackOf(widget, 12);
    stack->addWidget(styledLabel(qs(familyDisplayName(group.family)), subheadlinePointSize,
                                 QFont::DemiBold, BrandPalette::primaryTextColors, widget));
    addRows(stack, group.rows, group.family, shareBase);
    return widget;
}

QWidget* ProductDetails::productRow(const UsageDisplayRow& row, const std::string& family,
                                    const std::optional<Decimal>& shareBase) {
    auto* widget = new QWidget;
    auto* columns = new QHBoxLayout(widget);
    columns->setContentsMargins(0, 8, 0, 8);
    columns->setSpacing(16);

    auto* left = new QWidget(widget);
    auto* stack = stackOf(left, 6);
    auto* title = new QHBoxLayout;
    title->setSpacing(8);
    const QString detailName = qs(productDetailName(row.name, displayCatalog()));
    auto* name = new BreakingLabel(detailName, left);
    name->setFont(systemFont(bodyPointSize, QFont::Medium));
    applyBrandForeground(name, BrandPalette::primaryTextColors);
    name->setAccessibleName(qs(familyDisplayName(family)) + QStringLiteral(": ") +
                            isolatedText(name->text()));
    title->addWidget(name, 1, Qt::AlignVCenter);
    QLabel* amount = styledLabel(qs(formattedAmount(row.cost, row.currency)), bodyPointSize,
                                 QFont::Normal, BrandPalette::primaryTextColors, left);
    amount->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    title->addWidget(amount, 0, Qt::AlignVCenter);
    stack->addLayout(title);

    if (row.cost) {
        if (!shareBase) {
            if (row.cost->isNegative()) {
                stack->addWidget(
                    captionLabel(localizedText("Negative adjustment", "负费用调整"), left));
            }
        } else if (const auto share = productShare(row.cost, shareBase)) {
            auto* shareRow = new QHBoxLayout;
            shareRow->setSpacing(8);
            shareRow->addWidget(new UsageShareBar(*share, left), 1, Qt::AlignVCenter);
            QLabel* text = captionLabel(shareText(*share), left);
            hideFromAccessibility(text);  // the bar says the share
            shareRow->addWidget(text, 0, Qt::AlignVCenter);
            stack->addLayout(shareRow);
        }
    }

    auto* details = new DisclosureGroup(
        localizedText("Details", "详情"), [this, row]() { return detailsContent(row); }, left);
    details->setLabelFont(systemFont(captionPointSize));
    const std::pair<std::string, std::string> identity{row.currency, row.name};
    details->setExpanded(openDetails_.contains(identity));
    connect(details, &DisclosureGroup::expandedChanged, this, [this, identity](bool expanded) {
        if (expanded) {
            openDetails_.insert(identity);
        } else {
            openDetails_.erase(identity);
        }
    });
    stack->addWidget(details);

    columns->addWidget(left, 1, Qt::AlignTop);
    columns->addWidget(trendColumn(row), 0, Qt::AlignTop);
    return widget;
}

QWidget* ProductDetails::trendColumn(const UsageDisplayRow& row) {
    const UsageTrend* trend = nullptr;
    if (cycle_ && snapshot_.usageTrends()) {
        for (const auto& candidate : *snapshot_.usageTrends()) {
            if (matches(candidate.currency, candidate.serviceName, row.currency, row.name)) {
                trend = &candidate;
                break;
            }
        }
    }
    if (trend && trend->source == "cumulative" && !trend->points.empty()) {
        auto* column = new QWidget;
        column->setFixedWidth(trendColumnWidth);
        auto* stack = stackOf(column, 3);
        stack->addWidget(new UsageTrendChart(*trend, *cycle_, true, column));
        if (!trend->isComplete) {
            QLabel* partial =
                styledLabel(localizedText("Partial trend", "趋势数据不完整"), caption2PointSize,
                            QFont::Normal, BrandPalette::warningColors, column);
            partial->setAlignment(Qt::AlignRight);
            stack->addWidget(partial, 0, Qt::AlignRight);
        }
        return column;
    }
    QLabel* placeholder = styledLabel(tableString("—"), bodyPointSize, QFont::Normal,
                                      BrandPalette::secondaryTextColors, nullptr);
    placeholder->setFixedWidth(trendColumnWidth);
    placeholder->setAlignment(Qt::AlignCenter);
    placeholder->setAccessibleName(localizedText("Trend unavailable", "趋势不可用"));
    return placeholder;
}

QWidget* ProductDetails::detailsContent(const UsageDisplayRow& row) {
    const UsageProductTotal* total = nullptr;
    if (const auto& totals = snapshot_.usageProductTotals()) {
        for (const auto& candidate : *totals) {
            if (matches(candidate.currency, candidate.serviceName, row.currency, row.name)) {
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
                (row.name.empty() ? localizedText("Unknown service", "未知服务")
                                  : isolatedText(qs(row.name)));
    }
    auto* content = new QWidget;
    auto* stack = stackOf(content, 4);
    // The names in full, breaking anywhere: a name without spaces must not widen the page.
    auto* names = new BreakingLabel(QString(), content);
    names->setText(first);
    secondaryTextStyle(names);
    stack->addWidget(names);
    stack->addWidget(secondaryNote(qs(row.sourceLabel), content));
    return content;
}

QWidget* ProductDetails::subscriptionRow(const FixedSubscription& subscription) {
    const auto overlap = currentPeriodOverlapAmount(subscription);
    const std::string currency = subscription.currency;
    const Cycle period = subscription.period;
    const std::optional<Decimal> price = subscription.price;
    const std::string key = BillingCalculator::lineKey(subscription);
    auto* group = new DisclosureGroup(
        qs(subscriptionDisplayName(subscription, isSample_)),
        [overlap, currency, period, price]() -> QWidget* {
            auto* content = new QWidget;
            auto* stack = stackOf(content, 6);
            const auto line = [&](const QString& label, const std::optional<Decimal>& amount) {
                auto* row = new QHBoxLayout;
                row->addWidget(styledLabel(label, bodyPointSize, QFont::Normal,
                                           BrandPalette::primaryTextColors, content));
                row->addStretch(1);
                row->addWidget(styledLabel(qs(formattedAmount(amount, currency)), bodyPointSize,
                                           QFont::Normal, BrandPalette::primaryTextColors,
                                           content));
                stack->addLayout(row);
            };
            line(localizedText("Current service period overlap", "当前服务期分摊"), overlap);
            line(localizedText("Subscription price", "订阅原价"), price);
            stack->addWidget(captionLabel(qs(formatCycle(period)), content));
            return content;
        },
        content_);
    group->setExpanded(openSubscriptions_.contains(key));
    connect(group, &DisclosureGroup::expandedChanged, this, [this, key](bool expanded) {
        if (expanded) {
            openSubscriptions_.insert(key);
        } else {
            openSubscriptions_.erase(key);
        }
    });
    return group;
}

}  // namespace spendlark
