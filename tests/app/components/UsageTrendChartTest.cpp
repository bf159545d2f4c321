/*
 * Builds cost trend charts and cycle progress bars from hand-made data, draws them off screen at
 * fixed widths and checks what a user would see or a screen reader would be told. Points are
 * placed at day offsets from March 1, 2026, so a test can put them inside or outside a 31-day
 * cycle. Pictures are judged by which pixel columns hold orange, wording by the visible texts, and
 * axis labels straight from the plot data. The language override is shared state: the fixture sets
 * English before each test and clears it afterwards, and tests that need another language set it
 * before they build their widgets.
 */
#include "Spendlark/components/UsageTrendChart.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <QAccessible>
#include <QFontMetrics>
#include <QLabel>
#include <QSet>

#include "RenderProbe.h"
#include "Spendlark/base/Localization.h"
#include "Spendlark/components/DisclosureGroup.h"
#include "Spendlark/components/PeriodProgress.h"
#include "core/model/Calendar.h"

namespace spendlark {
namespace {

using test::orangeColumns;
using test::orangeRuns;
using test::render;
using test::visibleTexts;

// In seconds, the unit in which offsets are added to an Instant here.
constexpr double day = 86400;
const Instant march = calendar::instantOf({2026, 3, 1});
// Ends at day 31, which is April 1, so offsets such as -1 and 40 fall outside it.
const Cycle cycle31{march, march + 31 * day};

// The offset may be fractional, negative or past the cycle: 2.25 is March 3 at 06:00 UTC. The cost
// is given as text so that a value like 4.2 reaches Decimal without passing through a double. A
// point with startsSegment set is not joined to the one before it.
UsageTrendPoint point(double days, const char* cost, bool startsSegment = false) {
    return {march + days * day, Decimal::fromString(cost), startsSegment};
}

// With complete set to false, the full form adds its note about missing dates; the compact form
// shows no such note.
UsageTrend trendOf(std::vector<UsageTrendPoint> points, bool complete = true) {
    return {"USD", "", std::move(points), complete, "cumulative"};
}

using ChartRender = test::EnglishRenderTest;

TEST_F(ChartRender, LeavesNoOrangeBetweenTwoSegments) {
    // Days 0-2 and 4-6 over a 400-wide sparkline: day 2 sits near x 134, day 4 near x 265.
    UsageTrendChart chart(trendOf({point(0, "1"), point(1, "2"), point(2, "3"), point(4, "4", true),
                                   point(5, "5"), point(6, "6")}),
                          cycle31, true);
    const auto columns = orangeColumns(render(chart, 400));
    for (int x = 145; x <= 255; ++x) {
        EXPECT_FALSE(columns[x]) << "orange at column " << x;
    }
    // Columns inside each segment prove that the lines were drawn at all, as an empty picture
    // would pass the loop above. They also pin the scale: the points' own six days fill the width,
    // so day 5 is near x 330. Stretched over the 31-day cycle, day 6 would end near x 77.
    EXPECT_TRUE(columns[70]);
    EXPECT_TRUE(columns[330]);
}

// Each point opens its own segment, so no line joins them. A joining line would merge the three
// runs into one wide run, and a skipped lone point would leave fewer than three.
TEST_F(ChartRender, DrawsOnePointSegmentsAsDots) {
    UsageTrendChart chart(trendOf({point(0, "1", true), point(3, "2", true), point(6, "3", true)}),
                          cycle31, true);
    const auto runs = orangeRuns(render(chart, 400));
    ASSERT_EQ(runs.size(), 3u);
    for (int width : runs) {
        EXPECT_LE(width, 8);
    }
}

// The trend is incomplete on purpose: even then the compact form has no note and keeps its height.
TEST_F(ChartRender, CompactFormIsABareThirtyHighChart) {
    UsageTrendChart chart(trendOf({point(0, "1"), point(1, "2")}, false), cycle31, true);
    const QImage image = render(chart, 140);
    EXPECT_EQ(image.height(), UsageTrendChart::compactChartHeight);
    EXPECT_EQ(chart.sizeHint().height(), 30);
    EXPECT_TRUE(visibleTexts(chart).isEmpty());  // no header, axis labels are painted, no footer
}

// Goes from compact to full and back on one object, so texts left visible from the full form would
// show up in the last check.
TEST_F(ChartRender, SwitchingFormsRebuildsTheChart) {
    UsageTrendChart chart(trendOf({point(0, "1"), point(1, "2")}), cycle31, true);
    chart.setCompact(false);
    const QImage full = render(chart, 300);
    EXPECT_GT(full.height(), UsageTrendChart::fullChartHeight);
    EXPECT_TRUE(visibleTexts(chart).contains("Currency: USD"));
    chart.setCompact(true);
    EXPECT_EQ(render(chart, 300).height(), UsageTrendChart::compactChartHeight);
    EXPECT_TRUE(visibleTexts(chart).isEmpty());
}

TEST_F(ChartRender, FullFormShowsHeaderFooterAndCollapsedRecords) {
    // The later point comes first, yet the dates below run from March 1 to March 6: the chart
    // orders points by time. Day 0.5 is noon on March 1 and reads as that day.
    UsageTrendChart chart(trendOf({point(5, "4.2"), point(0.5, "1")}, false), cycle31, false);
    render(chart, 480);
    const QStringList texts = visibleTexts(chart);
    EXPECT_EQ(texts, (QStringList{"Currency: USD", "Mar 1, 2026", "Mar 6, 2026",
                                  "Data through: Mar 6, 2026, $4.20",
                                  "Some dates are missing or the latest point is not aligned with "
                                  "the current total.",
                                  "Daily cumulative records"}));
    auto* records = chart.findChild<DisclosureGroup*>();
    ASSERT_NE(records, nullptr);
    // The records are built only on expansion, so content() is null until setExpanded(true).
    EXPECT_EQ(records->content(), nullptr);
    records->setExpanded(true);
    ASSERT_NE(records->content(), nullptr);
    EXPECT_GT(records->content()->height(), 0);

    // The canvas is found by its accessible name, since it has no text that visibleTexts could
    // return.
    const auto canvases = chart.findChildren<QWidget*>();
    const auto canvas = std::find_if(canvases.begin(), canvases.end(), [](QWidget* w) {
        return w->accessibleName() == "Cumulative usage cost trend";
    });
    ASSERT_NE(canvas, canvases.end());
    EXPECT_EQ((*canvas)->height(), UsageTrendChart::fullChartHeight);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(*canvas);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Chart);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Cumulative usage cost trend");
    // The spoken value names the first and last points in time order, not in the order they were
    // passed.
    EXPECT_EQ(accessible->text(QAccessible::Value), "Mar 1, 2026: $1.00; Mar 6, 2026: $4.20.");
}

TEST_F(ChartRender, DailyRecordsListEveryPlottedPointInTimeOrder) {
    // Two points of one UTC day give two rows; the point outside the cycle gives none.
    UsageTrendChart chart(
        trendOf({point(2.75, "3"), point(2.25, "2"), point(0, "1"), point(40, "9")}), cycle31,
        false);
    render(chart, 480);
    auto* records = chart.findChild<DisclosureGroup*>();
    ASSERT_NE(records, nullptr);
    // Must come before content() is read, which is null while the group is collapsed.
    records->setExpanded(true);
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(records->content());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->text(QAccessible::Value),
              "Mar 1, 2026: $1.00\nMar 3, 2026: $2.00\nMar 3, 2026: $3.00");
}

TEST_F(ChartRender, OnePointShowsItsDayOnceAndNamesItTwice) {
    UsageTrendChart chart(trendOf({point(0, "1.5")}), cycle31, false);
    render(chart, 480);
    const QStringList texts = visibleTexts(chart);
    EXPECT_EQ(texts.count("Mar 1, 2026"), 1);
    EXPECT_FALSE(texts.join('\n').contains("Some dates are missing"));
    // With a single point, front() and back() are the same element, so the sentence repeats it
    // instead of needing a special form.
    const auto value =
        trendAccessibilityValue(chart.chartPoints().front(), chart.chartPoints().back(), "USD");
    EXPECT_EQ(value, "Mar 1, 2026: $1.50; Mar 1, 2026: $1.50.");
}

// Offsets -1 and 40 lie on either side of the cycle, so both points are dropped and the note
// replaces the chart, header and footer in either form.
TEST_F(ChartRender, WithoutPlottablePointsBothFormsAreOneNote) {
    for (bool compact : {false, true}) {
        UsageTrendChart chart(trendOf({point(-1, "1"), point(40, "2")}), cycle31, compact);
        EXPECT_TRUE(orangeColumns(render(chart, 300)) == std::vector<bool>(300, false));
        EXPECT_EQ(visibleTexts(chart), QStringList{"No observed trend points are available."});
    }
}

TEST_F(ChartRender, ChineseTextsHaveTheirGlyphs) {
    previewLanguageOverride = "zh";
    UsageTrendChart chart(trendOf({point(0, "1"), point(2, "2")}, false), cycle31, false);
    PeriodProgress progress(cycle31, march + 3 * day);
    // The casts give both pointers one type, without which the braced list could not be deduced.
    for (QWidget* widget : {static_cast<QWidget*>(&chart), static_cast<QWidget*>(&progress)}) {
        render(*widget, 480);
        const QStringList texts = visibleTexts(*widget);
        // Guards the glyph loop, which would pass without checking anything if there were no
        // labels.
        ASSERT_FALSE(texts.isEmpty());
        for (const auto* label : widget->findChildren<QLabel*>()) {
            EXPECT_TRUE(test::hasAllGlyphs(label->text(), label->font()))
                << label->text().toStdString();
        }
    }
    EXPECT_TRUE(visibleTexts(chart).contains("币种：USD"));
    EXPECT_TRUE(visibleTexts(progress).contains("已过 3 / 31 天"));
}

// nowDays counts from March 1, whatever the cycle; orange tells whether the left end of the bar is
// filled.
struct ProgressCase {
    std::optional<std::string> language;
    Cycle cycle;
    double nowDays;
    QString daysText;
    bool orange;
};

// Holds the lowest and highest cost of a two-point trend and the labels expected from the bottom
// line up.
struct AxisCase {
    const char* currency;
    const char* low;
    const char* high;
    std::vector<QString> labels;
};

// Each line is labelled with its exact value: steps the currency can show when the range spans
// minor units, extra digits only below the minor unit.
TEST_F(ChartRender, AxisLabelsReadTheExactValueOfTheirLines) {
    // The step depends on the minor unit. For USD up to 0.1, a step of 0.025 would need three
    // decimals, so 0.02 is used; BHD has three decimals and takes 0.025 for the same range. For
    // USD up to 0.0023 the whole range is below one cent, so a third decimal appears.
    const std::vector<AxisCase> cases = {
        {"USD", "0", "0.0023", {"$0.000", "$0.001", "$0.002", "$0.003"}},
        {"USD", "0", "0.1", {"$0.00", "$0.02", "$0.04", "$0.06", "$0.08", "$0.10"}},
        {"USD", "0", "10", {"$0.00", "$2.50", "$5.00", "$7.50", "$10.00"}},
        {"JPY", "0", "10", {"¥0", "¥2", "¥4", "¥6", "¥8", "¥10"}},
        {"JPY", "0", "1000", {"¥0", "¥250", "¥500", "¥750", "¥1,000"}},
        {"JPY", "0", "0.9", {"¥0.00", "¥0.25", "¥0.50", "¥0.75", "¥1.00"}},
        {"BHD",
         "0",
         "0.01",
         {"BHD 0.000", "BHD 0.002", "BHD 0.004", "BHD 0.006", "BHD 0.008", "BHD 0.010"}},
        {"BHD", "0", "0.1", {"BHD 0.000", "BHD 0.025", "BHD 0.050", "BHD 0.075", "BHD 0.100"}},
        {"KWD",
         "0",
         "0.001",
         {"KWD 0.00000", "KWD 0.00025", "KWD 0.00050", "KWD 0.00075", "KWD 0.00100"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.currency) + " " + c.low + " ... " + c.high);
        const UsageTrend trend{
            c.currency, "", {point(1, c.low), point(2, c.high)}, true, "cumulative"};
        const auto plot = makeTrendPlot(trend, cycle31);
        ASSERT_TRUE(plot);
        QStringList labels;
        for (const auto& label : plot->tickLabels) {
            // Labels join code and figure with a no-break space; a plain one lets the expected
            // texts be typed normally.
            labels.push_back(label.whole().replace(QChar(0x00a0), QLatin1Char(' ')));
        }
        EXPECT_EQ(labels, QStringList(c.labels.begin(), c.labels.end()));
        EXPECT_EQ(QSet<QString>(labels.begin(), labels.end()).size(), labels.size());
    }
}

// Ten three-em dashes as a currency code made axis labels of about 220 px, and the plot of the
// default window's chart kept 177 px of its 390. A code takes a short room in the labels; the
// figures stay whole.
TEST_F(ChartRender, AWideCurrencyCodeLeavesThePlotItsRoom) {
    const auto trendIn = [](const std::string& currency) {
        return UsageTrend{currency, "", {point(1, "10"), point(3, "92.54")}, true, "cumulative"};
    };
    // From the first point to the last: the whole width of the plot.
    const auto plotWidth = [&](const std::string& currency) {
        UsageTrendChart chart(trendIn(currency), cycle31, false);
        const auto columns = orangeColumns(render(chart, 460));
        const auto first = std::find(columns.begin(), columns.end(), true);
        const auto last = std::find(columns.rbegin(), columns.rend(), true);
        // Distance from the first orange column to just past the last: columns 60 to 449 give 450
        // - 60 = 390. With no orange at all it gives 0 - 460, which fails the width checks.
        return static_cast<int>((columns.rend() - last) - (first - columns.begin()));
    };
    // Repeats a whole UTF-8 sequence, which the count constructor of std::string cannot do, as it
    // repeats a single char.
    const auto repeated = [](const char* text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) {
            out += text;
        }
        return out;
    };
    const std::string wideCodes[] = {repeated("\u2E3B", 10), repeated("\uFF37", 10),
                                     std::string(20 * 1024, 'W')};
    const QFontMetrics metrics{QFont()};
    for (const char* language : {"en", "zh"}) {
        SCOPED_TRACE(language);
        previewLanguageOverride = language;
        const int normal = plotWidth("USD");
        EXPECT_GT(normal, 350);
        for (const auto& code : wideCodes) {
            // Thirty bytes hold the first two codes whole, at ten characters of three bytes each,
            // and shorten the 20,480-letter one.
            SCOPED_TRACE(code.substr(0, 30));
            // Less than three wide letters and "…" narrower.
            EXPECT_GE(plotWidth(code), normal - 40);
            const auto plot = makeTrendPlot(trendIn(code), cycle31);
            ASSERT_TRUE(plot);
            const QStringList shown = shownTickLabels(*plot, metrics);
            // Both lists are indexed together below, so their sizes must match first.
            ASSERT_EQ(shown.size(), static_cast<qsizetype>(plot->tickLabels.size()));
            for (qsizetype i = 0; i < shown.size(); ++i) {
                const AmountTexts& label = plot->tickLabels[static_cast<std::size_t>(i)];
                // Only the currency part may be cut: the ellipsis must appear, and the text after
                // it must survive in full.
                EXPECT_TRUE(shown[i].endsWith(label.after)) << shown[i].toStdString();
                EXPECT_TRUE(shown[i].contains(QChar(0x2026))) << shown[i].toStdString();
            }
        }
        // An ISO code is never cut.
        const auto plot = makeTrendPlot(trendIn("CHF"), cycle31);
        ASSERT_TRUE(plot);
        const QStringList shown = shownTickLabels(*plot, metrics);
        for (qsizetype i = 0; i < shown.size(); ++i) {
            EXPECT_EQ(shown[i], plot->tickLabels[static_cast<std::size_t>(i)].whole());
        }
    }
}

TEST_F(ChartRender, PeriodProgressShowsDaysAndFilledBar) {
    // Ends a day before it starts, so there is no length to divide by; the bar must read 0 of 0
    // and stay unfilled.
    const Cycle empty{march, march - day};
    // Days are counted whole, so 12.5 reads as 12, and a time before the start counts as 0 rather
    // than -2.
    const std::vector<ProgressCase> cases = {
        {"en", cycle31, 12.5, "12 of 31 days", true},
        {"zh", cycle31, 12.5, "已过 12 / 31 天", true},
        {"en", empty, 3, "0 of 0 days", false},
        {"zh", empty, 3, "已过 0 / 0 天", false},
        {"en", cycle31, -2, "0 of 31 days", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.daysText.toStdString());
        previewLanguageOverride = c.language;
        PeriodProgress progress(c.cycle, march + c.nowDays * day);
        const auto columns = orangeColumns(render(progress, 300));
        EXPECT_EQ(visibleTexts(progress).back(), c.daysText);
        // Column 2 is just inside the left end, so it is orange as soon as the bar has some fill.
        // At 12.5 of 31 days the fill ends near x 121 of 300, well short of column 290.
        EXPECT_EQ(columns[2], c.orange);
        EXPECT_FALSE(columns[290]);
        const auto children = progress.findChildren<QWidget*>();
        // One of the child widgets must expose the same day text as its accessible value, along
        // with its own name.
        EXPECT_TRUE(std::any_of(children.begin(), children.end(), [&](QWidget* w) {
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(w);
            return accessible && accessible->text(QAccessible::Value) == c.daysText &&
                   accessible->text(QAccessible::Name) == w->accessibleName();
        }));
    }
}

// Day 40 is past the 31-day end, so the fill must stop at the full width; columns 2 and 297 sit
// just inside the two ends.
TEST_F(ChartRender, PeriodProgressBarIsFullAfterTheEnd) {
    PeriodProgress progress(cycle31, march + 40 * day);
    const auto columns = orangeColumns(render(progress, 300));
    EXPECT_TRUE(columns[2]);
    EXPECT_TRUE(columns[297]);
}

}  // namespace
}  // namespace spendlark
