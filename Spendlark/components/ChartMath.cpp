/*
 * Computes what the cycle bar and the trend chart show: days passed, runs of usage points, the
 * time range, and exact axis ticks with their labels. Points are sorted and cut into segments
 * first; chartPoints joins the segments again in time order, the order chartDomain relies on. For
 * the y axis, yAxisTicks picks the values, tickFractionDigits finds how many digits they need, and
 * axisAmountParts writes an amount with a given number of digits.
 */
#include "Spendlark/components/ChartMath.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/timezone.h>
#include <unicode/ucurr.h>
#include <unicode/unistr.h>

#include "Spendlark/base/Localization.h"
#include "core/model/Calendar.h"

namespace spendlark {

namespace {

constexpr double secondsPerDay = 86400;
constexpr double halfDay = 43200;

// The negated test sends NaN to 0 along with zero and negative values. The upper bound is tested
// before the cast, because casting a double outside the int range is undefined.
int saturatedInt(double value) {
    if (!(value > 0)) {
        return 0;
    }
    return value >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                    : static_cast<int>(value);
}

}  // namespace

CycleProgress cycleProgress(const Cycle& cycle, Instant now) {
    const double total = cycle.end - cycle.start;
    // Catches an empty cycle, a reversed one and a NaN length, which all read as 0 of 0 days.
    if (!(total > 0)) {
        return {};
    }
    const double elapsed = now - cycle.start;
    // A non-finite `now` counts as no time passed rather than spreading NaN into the bar.
    const double clamped = (elapsed > 0) ? std::min(elapsed, total) : 0;
    CycleProgress result;
    // Passed days round down and the total rounds up, while the fraction keeps the part days: 36
    // hours into a cycle of 30.5 days gives 1 of 31 and 1.5 / 30.5, about 0.049.
    result.elapsedDays = saturatedInt(std::trunc(clamped / secondsPerDay));
    result.totalDays = std::max(1, saturatedInt(std::ceil(total / secondsPerDay)));
    // With an infinite length the division could be infinity by infinity, which is NaN.
    result.fraction = std::isfinite(total) ? clamped / total : 0;
    return result;
}

double chartValue(const Decimal& cost) {
    return cost.toDouble();
}

std::vector<TrendSegment> trendSegments(const std::vector<UsageTrendPoint>& points,
                                        const Cycle& cycle,
                                        const std::function<double(const Decimal&)>& valueOf) {
    std::vector<const UsageTrendPoint*> sorted;
    sorted.reserve(points.size());
    for (const auto& point : points) {
        // An instant that is not a number has no place in time order and would break the sort.
        if (!std::isnan(point.at.seconds)) {
            sorted.push_back(&point);
        }
    }
    std::stable_sort(
        sorted.begin(), sorted.end(),
        [](const UsageTrendPoint* a, const UsageTrendPoint* b) { return a->at < b->at; });

    std::vector<TrendSegment> segments;
    bool afterGap = true;  // the first accepted point always opens a segment
    for (const UsageTrendPoint* point : sorted) {
        const bool accepted = cycle.start <= point->at && point->at <= cycle.end &&
                              std::isfinite(valueOf(point->cost));
        // A dropped point leaves a gap: of three points with the middle one dropped, the third
        // opens a second segment instead of joining the first.
        if (!accepted) {
            afterGap = true;
            continue;
        }
        if (afterGap || point->startsSegment) {
            segments.push_back({static_cast<int>(segments.size()), {}});
        }
        segments.back().points.push_back(*point);
        afterGap = false;
    }
    return segments;
}

std::vector<UsageTrendPoint> chartPoints(const UsageTrend& trend, const Cycle& cycle) {
    std::vector<UsageTrendPoint> result;
    for (auto& segment : trendSegments(trend.points, cycle)) {
        result.insert(result.end(), segment.points.begin(), segment.points.end());
    }
    return result;
}

std::optional<ChartDomain> chartDomain(const std::vector<UsageTrendPoint>& points,
                                       const Cycle& cycle) {
    if (points.empty()) {
        return std::nullopt;
    }
    const Instant first = points.front().at;
    const Instant last = points.back().at;
    if (first < last) {
        return ChartDomain{first, last};
    }
    // With points oldest first, only a lone instant or several equal ones get here. For a point
    // two hours into a long cycle, the range runs from the cycle's start to twelve hours after the
    // point, 14 hours in all.
    const Instant lower = std::max(first - halfDay, cycle.start);
    const Instant upper = std::min(first + halfDay, cycle.end);
    if (lower < upper) {
        return ChartDomain{lower, upper};
    }
    // The cycle leaves no room around the point, so one second on each side keeps the range from
    // having no width.
    return ChartDomain{first - 1, first + 1};
}

std::string formatChartDay(Instant date) {
    // One formatter per locale: a chart formats a day for every listed point.
    thread_local std::map<std::string, std::unique_ptr<icu::DateFormat>> formatters;
    const std::string identifier = formattingLocaleIdentifier();
    auto& formatter = formatters[identifier];
    if (!formatter) {
        formatter.reset(icu::DateFormat::createDateInstance(
            icu::DateFormat::kMedium, icu::Locale::createCanonical(identifier.c_str())));
        // A failed creation leaves the map entry null, so this call falls back to the ISO date and
        // the next one tries again.
        if (!formatter) {
            return calendar::isoDate(calendar::dateOf(date));
        }
        formatter->adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
    }
    icu::UnicodeString text;
    formatter->format(date.unixSeconds() * 1000.0, text);
    std::string result;
    text.toUTF8String(result);
    return result;
}

std::vector<Decimal> yAxisTicks(double low, double high, std::optional<int> minorDigits) {
    if (!std::isfinite(low) || !std::isfinite(high)) {
        return {};
    }
    if (high < low) {
        std::swap(low, high);
    }
    if (low == high) {
        low = std::min(low, 0.0);
        high = std::max(high, 0.0);
        if (low == high) {
            high = 1;
        }
    }
    const double span = high - low;
    if (!std::isfinite(span)) {
        return {};
    }
    // Four steps make five ticks. For 0 to 10 the raw step is 2.5 and the exponent 0, so the ticks
    // are 0, 2.5, 5, 7.5 and 10. With minorDigits 0 the step becomes 2 and the ticks run from 0 to
    // 10 in six values.
    const double raw = span / 4;
    int exponent = static_cast<int>(std::floor(std::log10(raw)));
    double base = std::pow(10.0, exponent);
    static constexpr struct {
        double factor;
        const char* text;
    } factors[] = {{1, "1"}, {2, "2"}, {2.5, "2.5"}, {5, "5"}, {10, "10"}};
    const auto* choice = &factors[4];
    for (const auto& factor : factors) {
        // The tolerance keeps a raw step of exactly 0.25 from rounding up to 0.5.
        if (factor.factor * base >= raw * (1 - 1e-9)) {
            choice = &factor;
            break;
        }
    }
    // 2.5 minor units would need one digit more than the currency has, on every other line.
    if (minorDigits && choice == &factors[2] && exponent == -*minorDigits) {
        choice = &factors[1];
    }
    const double step = choice->factor * base;
    // Both indexes round outward, so that the ticks enclose the range. The tolerance keeps a
    // quotient such as 2.9999999999, which stands for 3, from adding a needless tick below low.
    const double firstIndex = std::floor(low / step + 1e-9);
    const double lastIndex = std::ceil(high / step - 1e-9);
    // Steps too small against the values to count them exactly in whole numbers.
    if (std::fabs(firstIndex) > 1e15 || std::fabs(lastIndex) > 1e15) {
        return {};
    }
    // The ticks are built in decimal: a step such as 0.1 has no exact binary form, so a whole
    // index times a Decimal step keeps binary error out of them.
    const auto power = Decimal::parse("1e" + std::to_string(exponent));
    if (!power) {
        return {};
    }
    const Decimal exactStep = Decimal::fromString(choice->text) * *power;
    std::vector<Decimal> ticks;
    for (auto index = static_cast<long long>(firstIndex);
         index <= static_cast<long long>(lastIndex); ++index) {
        ticks.push_back(Decimal(index) * exactStep);
    }
    return ticks;
}

int currencyFractionDigits(std::string_view currency) {
    if (!isCurrencyCodeShaped(currency)) {
        return 2;
    }
    UChar code[4] = {static_cast<UChar>(currency[0]), static_cast<UChar>(currency[1]),
                     static_cast<UChar>(currency[2]), 0};
    UErrorCode status = U_ZERO_ERROR;
    const int digits = ucurr_getDefaultFractionDigits(code, &status);
    return U_SUCCESS(status) ? digits : 2;
}

int tickFractionDigits(const std::vector<Decimal>& ticks, int minorDigits) {
    int digits = minorDigits;
    for (const auto& tick : ticks) {
        const std::string text = tick.toString();
        const auto point = text.find('.');
        if (point == std::string::npos) {
            continue;
        }
        // Trailing zeros do not count. In "0.025" the point is at 1 and the last other digit at 4,
        // which gives 3; in "3.00" the search stops at the point itself, which gives 0.
        const auto last = text.find_last_not_of('0');
        digits = std::max(digits, static_cast<int>(last - point));
    }
    return digits;
}

AmountParts axisAmountParts(const Decimal& amount, std::string_view currency, int fractionDigits) {
    if (fractionDigits <= currencyFractionDigits(currency) || !isCurrencyCodeShaped(currency)) {
        // The currency's own format shows such an amount exactly (a code ICU does not take is
        // written with all its digits anyway).
        return formattedAmountParts(amount, currency);
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::CurrencyUnit unit(icu::StringPiece(currency.data(), 3), status);
    if (U_FAILURE(status)) {
        return formattedAmountParts(amount, currency);
    }
    const icu::Locale locale(formattingLocaleIdentifier().c_str());
    // Handed to ICU as decimal text, so that no binary rounding gets in.
    const std::string digits = amount.toString();
    const auto formatted = icu::number::NumberFormatter::withLocale(locale)
                               .unit(unit)
                               .precision(icu::number::Precision::fixedFraction(fractionDigits))
                               .formatDecimal(icu::StringPiece(digits), status);
    const icu::UnicodeString text = formatted.toString(status);
    // ICU calls do nothing once the status holds a failure, so one test covers both the formatting
    // and the conversion to text.
    if (U_FAILURE(status)) {
        return formattedAmountParts(amount, currency);
    }
    // Field positions count UTF-16 units, so the text is sliced before it is converted to UTF-8.
    const auto utf8 = [&](int32_t start, int32_t limit) {
        std::string out;
        text.tempSubStringBetween(start, limit).toUTF8String(out);
        return out;
    };
    icu::ConstrainedFieldPosition field;
    field.constrainField(UFIELD_CATEGORY_NUMBER, UNUM_CURRENCY_FIELD);
    if (!formatted.nextPosition(field, status) || U_FAILURE(status)) {
        return {{}, {}, utf8(0, text.length()), false};
    }
    // The text before the currency, the currency and the text after it; joined, they give the
    // whole text wherever the locale puts the currency.
    return {utf8(0, field.getStart()), utf8(field.getStart(), field.getLimit()),
            utf8(field.getLimit(), text.length()), false};
}

}  // namespace spendlark
