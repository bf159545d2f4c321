#include "Spendlark/components/UsageTrendChart.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "Spendlark/base/Localization.h"
#include "Spendlark/base/RemoteText.h"
#include "Spendlark/components/AccessibleValue.h"
#include "Spendlark/components/AmountLabel.h"
#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/components/BrandPalette.h"
#include "Spendlark/components/DisclosureGroup.h"

namespace spendlark {

namespace {

constexpr qreal captionPointSize = 10;
constexpr qreal axisPointSize = 9;
constexpr qreal lineWidth = 2;
constexpr qreal dotRadius = 3;

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

QString dayText(const UsageTrendPoint& point) {
    return qs(formatChartDay(point.at));
}

QString amountText(const UsageTrendPoint& point, const std::string& currency) {
    return qs(formattedAmount(point.cost, currency));
}

QFont axisFont() {
    return systemFont(axisPointSize);
}

QLabel* captionLabel(const QString& text, const BrandColor& color, QWidget* parent) {
    QLabel* label = plainLabel(text, parent);
    label->setFont(systemFont(captionPointSize));
    applyBrandForeground(label, color);
    return label;
}

// Repaints itself when the appearance changes; colours are read at paint time.
class TrendCanvas : public QWidget, public AccessibleValueProvider {
public:
    TrendCanvas(const TrendPlot& plot, bool compact, const UsageTrendPoint& first,
                const UsageTrendPoint& last, const std::string& currency, QWidget* parent)
        : QWidget(parent),
          plot_(plot),
          compact_(compact),
          first_(first),
          last_(last),
          currency_(currency) {
        setAccessibleName(localizedText("Cumulative usage cost trend", "累计按量费用趋势"));
        setFixedHeight(compact ? UsageTrendChart::compactChartHeight
                               : UsageTrendChart::fullChartHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {compact_ ? 140 : 280, height()}; }
    QSize minimumSizeHint() const override { return {40, height()}; }

    QAccessible::Role accessibleRole() const override { return QAccessible::Chart; }
    QString accessibleValueText() const override {
        return trendAccessibilityValue(first_, last_, currency_);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        paintTrendPlot(painter, QRectF(rect()), plot_, compact_);
    }
    void changeEvent(QEvent* event) override {
        if (BrandPalette::isAppearanceChange(event->type())) {
            update();
        }
        QWidget::changeEvent(event);
    }

private:
    const TrendPlot& plot_;
    bool compact_;
    UsageTrendPoint first_;
    UsageTrendPoint last_;
    std::string currency_;
};

// The daily records, painted rather than built of labels: a trend may hold thousands of points.
class RecordsList : public QWidget, public AccessibleValueProvider {
public:
    RecordsList(const std::vector<UsageTrendPoint>& points, const std::string& currency,
                QWidget* parent)
        : QWidget(parent) {
        setFont(systemFont(captionPointSize));
        days_.reserve(static_cast<qsizetype>(points.size()));
        amounts_.reserve(static_cast<qsizetype>(points.size()));
        for (const auto& point : points) {
            days_.push_back(dayText(point));
            amounts_.push_back(amountText(point, currency));
        }
        setAccessibleName(localizedText("Daily cumulative records", "每日累计记录"));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFixedHeight(rowHeight() * static_cast<int>(days_.size()));
    }

    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        int width = 0;
        for (qsizetype i = 0; i < days_.size() && i < 64; ++i) {
            width = std::max(width, metrics.horizontalAdvance(days_[i]) +
                                        metrics.horizontalAdvance(amounts_[i]) + 24);
        }
        return {width, height()};
    }

    // One line per row, as the rows read.
    QAccessible::Role accessibleRole() const override { return QAccessible::List; }
    QString accessibleValueText() const override {
        QStringList lines;
        lines.reserve(days_.size());
        for (qsizetype i = 0; i < days_.size(); ++i) {
            lines.push_back(days_[i] + QStringLiteral(": ") + amounts_[i]);
        }
        return lines.join(QLatin1Char('\n'));
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.setPen(BrandPalette::primaryTextColor());
        const int row = rowHeight();
        const int first = std::max(0, event->rect().top() / row);
        const int last = std::min(static_cast<int>(days_.size()) - 1, event->rect().bottom() / row);
        for (int i = first; i <= last; ++i) {
            const QRect line(0, i * row, width(), row);
            painter.drawText(line, Qt::AlignLeft | Qt::AlignVCenter, days_[i]);
            painter.drawText(line, Qt::AlignRight | Qt::AlignVCenter, amounts_[i]);
        }
    }
    void changeEvent(QEvent* event) override {
        if (BrandPalette::isAppearanceChange(event->type())) {
            update();
        }
        QWidget::changeEvent(event);
    }

private:
    int rowHeight() const { return QFontMetrics(font()).height() + 6; }

    QStringList days_;
    QStringList amounts_;
};

}  // namespace

std::optional<TrendPlot> makeTrendPlot(const UsageTrend& trend, const Cycle& cycle, bool labelled) {
    const auto segments = trendSegments(trend.points, cycle);
    std::vector<UsageTrendPoint> points;
    for (const auto& segment : segments) {
        points.insert(points.end(), segment.points.begin(), segment.points.end());
    }
    const auto domain = chartDomain(points, cycle);
    if (!domain) {
        return std::nullopt;
    }
    TrendPlot plot;
    plot.xSpan = domain->upper - domain->lower;
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    plot.segments.reserve(segments.size());
    for (const auto& segment : segments) {
        QPolygonF values;
        values.reserve(static_cast<qsizetype>(segment.points.size()));
        for (const auto& point : segment.points) {
            const double value = chartValue(point.cost);
            values.append(QPointF(point.at - domain->lower, value));
            low = std::min(low, value);
            high = std::max(high, value);
        }
        plot.segments.push_back(std::move(values));
    }
    const int minorDigits = currencyFractionDigits(trend.currency);
    const auto ticks = yAxisTicks(low, high, minorDigits);
    if (ticks.size() >= 2) {
        plot.yLow = ticks.front().toDouble();
        plot.yHigh = ticks.back().toDouble();
        // Each label reads its line's exact value, so no two lines share a label.
        const int labelDigits = tickFractionDigits(ticks, minorDigits);
        for (const auto& tick : ticks) {
            plot.tickValues.push_back(tick.toDouble());
            if (labelled) {
                plot.tickLabels.push_back(
                    AmountTexts::of(axisAmountParts(tick, trend.currency, labelDigits)));
            }
        }
    } else {
        // No exact ticks for this range: plot it as it is, without labels.
        plot.yLow = low == high ? low - 1 : low;
        plot.yHigh = low == high ? high + 1 : high;
    }
    return plot;
}

QStringList shownTickLabels(const TrendPlot& plot, const QFontMetrics& metrics) {
    QStringList shown;
    shown.reserve(static_cast<qsizetype>(plot.tickLabels.size()));
    for (const auto& label : plot.tickLabels) {
        shown.push_back(label.withShortCode(metrics));
    }
    return shown;
}

void paintTrendPlot(QPainter& painter, const QRectF& bounds, const TrendPlot& plot, bool compact) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal inset = dotRadius + 1;
    QRectF area = bounds.adjusted(inset, inset, -inset, -inset);
    QStringList labels;
    if (!compact && !plot.tickLabels.empty()) {
        painter.setFont(axisFont());
        labels = shownTickLabels(plot, QFontMetrics(painter.font()));
        const QFontMetricsF metrics(painter.font());
        qreal labelWidth = 0;
        for (const auto& label : labels) {
            labelWidth = std::max(labelWidth, metrics.horizontalAdvance(label));
        }
        const qreal halfLine = metrics.height() / 2;
        area = bounds.adjusted(labelWidth + 8, halfLine, -inset, -halfLine);
    }
    if (area.width() <= 0 || area.height() <= 0) {
        painter.restore();
        return;
    }
    const double ySpan = plot.yHigh - plot.yLow;
    const auto mapX = [&](double x) { return area.left() + area.width() * (x / plot.xSpan); };
    const auto mapY = [&](double y) {
        return area.bottom() - area.height() * ((y - plot.yLow) / ySpan);
    };

    if (!compact) {
        const QColor grid = BrandPalette::border();
        const QColor text = BrandPalette::secondaryTextColor();
        const QFontMetricsF metrics(painter.font());
        for (std::size_t i = 0; i < plot.tickValues.size(); ++i) {
            const qreal y = mapY(plot.tickValues[i]);
            painter.setPen(QPen(grid, 1));
            painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
            if (i >= static_cast<std::size_t>(labels.size())) {
                continue;
            }
            painter.setPen(text);
            const QRectF labelRect(bounds.left(), y - metrics.height() / 2,
                                   area.left() - bounds.left() - 6, metrics.height());
            painter.drawText(labelRect, Qt::AlignRight | Qt::AlignVCenter,
                             labels[static_cast<qsizetype>(i)]);
        }
    }

    const QColor orange = BrandPalette::brandOrange();
    QPen linePen(orange, lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    for (const auto& segment : plot.segments) {
        if (segment.size() < 2) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(orange);
            for (const auto& value : segment) {
                painter.drawEllipse(QPointF(mapX(value.x()), mapY(value.y())), dotRadius,
                                    dotRadius);
            }
            continue;
        }
        QPolygonF line;
        line.reserve(segment.size());
        for (const auto& value : segment) {
            line.append(QPointF(mapX(value.x()), mapY(value.y())));
        }
        painter.setPen(linePen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPolyline(line);
    }
    painter.restore();
}

QString trendAccessibilityValue(const UsageTrendPoint& first, const UsageTrendPoint& last,
                                const std::string& currency) {
    const std::string firstDay = formatChartDay(first.at);
    const std::string lastDay = formatChartDay(last.at);
    const std::string firstAmount = formattedAmount(first.cost, currency);
    const std::string lastAmount = formattedAmount(last.cost, currency);
    return localizedText(firstDay + ": " + firstAmount + "; " + lastDay + ": " + lastAmount + ".",
                         firstDay + "：" + firstAmount + "；" + lastDay + "：" + lastAmount + "。");
}

UsageTrendChart::UsageTrendChart(UsageTrend trend, const Cycle& cycle, bool compact,
                                 QWidget* parent)
    : QWidget(parent), trend_(std::move(trend)), cycle_(cycle), compact_(compact) {
    points_ = spendlark::chartPoints(trend_, cycle_);
    plot_ = makeTrendPlot(trend_, cycle_, !compact_);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    rebuild();
}

void UsageTrendChart::setCompact(bool compact) {
    if (compact != compact_) {
        compact_ = compact;
        plot_ = makeTrendPlot(trend_, cycle_, !compact_);
        rebuild();
    }
}

bool UsageTrendChart::recordsExpanded() const {
    return records_ != nullptr && records_->isExpanded();
}

void UsageTrendChart::setRecordsExpanded(bool expanded) {
    if (records_ != nullptr) {
        records_->setExpanded(expanded);
    }
}

void UsageTrendChart::rebuild() {
    records_ = nullptr;
    delete content_;
    content_ = new QWidget(this);
    auto* stack = new QVBoxLayout(content_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    layout_->addWidget(content_);

    if (points_.empty() || !plot_) {
        QLabel* note = secondaryTextStyle(plainLabel(
            localizedText("No observed trend points are available.", "暂无可用的趋势数据点。"),
            content_));
        note->setWordWrap(true);
        stack->addWidget(note);
        return;
    }
    if (!compact_) {
        stack->addWidget(captionLabel(
            localizedText("Currency: ", "币种：") + currencyCodeText(qs(trend_.currency)),
            BrandPalette::secondaryTextColors, content_));
    }
    auto* canvas = new TrendCanvas(*plot_, compact_, points_.front(), points_.back(),
                                   trend_.currency, content_);
    stack->addWidget(canvas);
    if (!compact_) {
        stack->addWidget(buildFooter(content_));
    }
}

QWidget* UsageTrendChart::buildFooter(QWidget* parent) {
    auto* footer = new QWidget(parent);
    auto* stack = new QVBoxLayout(footer);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    const UsageTrendPoint& first = points_.front();
    const UsageTrendPoint& last = points_.back();

    auto* days = new QHBoxLayout;
    days->addWidget(captionLabel(dayText(first), BrandPalette::secondaryTextColors, footer));
    days->addStretch(1);
    if (last.at != first.at) {
        days->addWidget(captionLabel(dayText(last), BrandPalette::secondaryTextColors, footer));
    }
    stack->addLayout(days);

    const QString lastDay = qs(formatChartDay(last.at));
    const QString lastAmount = wrappableAmountText(last.cost, trend_.currency);
    QLabel* through =
        secondaryTextStyle(plainLabel(localizedText("Data through: ", "数据截至：") + lastDay +
                                          localizedText(", ", "，") + lastAmount,
                                      footer));
    through->setWordWrap(true);
    stack->addWidget(through);

    if (!trend_.isComplete) {
        QLabel* warning = captionLabel(
            localizedText(
                "Some dates are missing or the latest point is not aligned with the current total.",
                "部分日期缺少数据，或最新点与当前小计未对齐。"),
            BrandPalette::warningColors, footer);
        warning->setWordWrap(true);
        stack->addWidget(warning);
    }

    auto* records = new DisclosureGroup(
        localizedText("Daily cumulative records", "每日累计记录"),
        [this, footer]() -> QWidget* { return new RecordsList(points_, trend_.currency, footer); },
        footer);
    records->setObjectName(QStringLiteral("dailyRecords"));
    records->setLabelFont(systemFont(captionPointSize));
    records_ = records;
    stack->addWidget(records);
    return footer;
}

}  // namespace spendlark
