#pragma once

#include <optional>
#include <vector>

#include <QPolygonF>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "Spendlark/components/AmountLabel.h"
#include "Spendlark/components/ChartMath.h"
#include "core/model/Records.h"

class QPainter;
class QVBoxLayout;

namespace spendlark {

class DisclosureGroup;

// What the chart paints, worked out once per trend: each segment's values with x in seconds
// after the domain's start, the y range of the axis and its tick labels.
struct TrendPlot {
    std::vector<QPolygonF> segments;  // a segment of one point is drawn as a dot
    double xSpan = 1;                 // seconds from the domain's start to its end
    double yLow = 0;
    double yHigh = 1;
    std::vector<double> tickValues;
    std::vector<AmountTexts> tickLabels;
};

// None when the trend has no point to plot inside the cycle. Tick labels only when `labelled`:
// the compact form shows none, and formatting amounts is the costly part of a short trend.
std::optional<TrendPlot> makeTrendPlot(const UsageTrend& trend, const Cycle& cycle,
                                       bool labelled = true);

// The y axis's labels as drawn with the font of `metrics`: a currency code takes at most the
// room of three wide letters, which every ISO code fits in; a longer one is cut with "…" by its
// width, as in an amount, so that it cannot take the plot's room. The figures are always whole.
QStringList shownTickLabels(const TrendPlot& plot, const QFontMetrics& metrics);

// Paints the plot into bounds: the full form with leading y-axis labels and grid lines, the
// compact form as a bare sparkline. Colours are read from the palette now.
void paintTrendPlot(QPainter& painter, const QRectF& bounds, const TrendPlot& plot, bool compact);

// "Jan 1, 2026: $1.00; Jan 9, 2026: $4.20." and its Chinese form.
QString trendAccessibilityValue(const UsageTrendPoint& first, const UsageTrendPoint& last,
                                const std::string& currency);

// A cumulative usage-cost line chart of one trend inside one cycle. The full form has a
// currency header, the 120-high chart, first and last day, a data-through line, a warning for
// an incomplete trend and the collapsible daily records; the compact form is the 30-high
// chart alone. Without plottable points both forms are one note.
class UsageTrendChart : public QWidget {
    Q_OBJECT
public:
    static constexpr int fullChartHeight = 120;
    static constexpr int compactChartHeight = 30;

    UsageTrendChart(UsageTrend trend, const Cycle& cycle, bool compact, QWidget* parent = nullptr);

    const UsageTrend& trend() const { return trend_; }
    const Cycle& cycle() const { return cycle_; }
    bool compact() const { return compact_; }
    void setCompact(bool compact);
    // The plotted points, oldest first.
    const std::vector<UsageTrendPoint>& chartPoints() const { return points_; }
    // Whether the daily records are shown; only the full form has them.
    bool recordsExpanded() const;
    void setRecordsExpanded(bool expanded);

private:
    void rebuild();
    QWidget* buildFooter(QWidget* parent);

    UsageTrend trend_;
    Cycle cycle_;
    bool compact_;
    std::vector<UsageTrendPoint> points_;
    std::optional<TrendPlot> plot_;
    QVBoxLayout* layout_;
    QWidget* content_ = nullptr;
    DisclosureGroup* records_ = nullptr;
};

}  // namespace spendlark
