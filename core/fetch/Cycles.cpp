/*
 * Reads the timestamps of a billing anchor and derives from them the monthly cycle around a given
 * instant. Text goes through a forward-only scanner that checks layout first; ranges are checked
 * once the whole text has matched. The resulting instants are reduced to a UTC day of the month,
 * which is placed in the current month, or the previous one, for the start and in the month after
 * for the end. A failure at any step travels up as an empty optional, and no state outlives a
 * call.
 */
#include "core/fetch/Cycles.h"

#include <algorithm>
#include <cstddef>

#include "core/model/Calendar.h"

namespace spendlark {

namespace {

// A fixed-layout reader: every field has its exact width, so no locale or strtol leniency.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    bool atEnd() const { return pos_ == text_.size(); }

    bool literal(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Moves on only when all the digits are there, so a failed read leaves the position unchanged.
    // Callers ask for at most 4 digits, which an int holds easily.
    std::optional<int> digits(std::size_t count) {
        // pos_ never passes the size, so this unsigned subtraction cannot wrap.
        if (text_.size() - pos_ < count) {
            return std::nullopt;
        }
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        pos_ += count;
        return value;
    }

    // One or more digits after the full stop, as a fraction of a second. Digits past the
    // ninth are read but do not count.
    std::optional<double> fraction() {
        const std::size_t start = pos_;
        double value = 0;
        double scale = 1;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            // Each digit weighs a tenth of the one before: "25" adds 2 * 0.1 and 5 * 0.01, giving
            // 0.25.
            if (pos_ - start < 9) {
                scale /= 10;
                value += (text_[pos_] - '0') * scale;
            }
            ++pos_;
        }
        if (pos_ == start) {
            return std::nullopt;
        }
        return value;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// "Z", or a sign with hours and minutes separated by a colon; seconds east of UTC.
std::optional<int> zoneOffset(Scanner& in) {
    if (in.literal('Z')) {
        return 0;
    }
    int sign = 0;
    if (in.literal('+')) {
        sign = 1;
    } else if (in.literal('-')) {
        sign = -1;
    } else {
        return std::nullopt;
    }
    const auto hours = in.digits(2);
    if (!hours || !in.literal(':')) {
        return std::nullopt;
    }
    const auto minutes = in.digits(2);
    if (!minutes || *hours > 23 || *minutes > 59) {
        return std::nullopt;
    }
    // For example, "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
    return sign * (*hours * 3600 + *minutes * 60);
}

// The first day of a month shifted by whole months, or none outside the calendar's years.
std::optional<Instant> firstOfMonthShifted(Instant date, int months) {
    const calendar::Date d = calendar::dateOf(date);
    // Shifting from day 1 keeps the month exact, as every month has a first day; from 31 January,
    // one month on has no such day.
    const calendar::Date first = calendar::addingMonths(calendar::Date{d.year, d.month, 1}, months);
    if (first.year < 1 || first.year > 9999) {
        return std::nullopt;
    }
    return calendar::startOfDay(first);
}

}  // namespace

std::optional<Instant> parseISO8601(std::optional<std::string_view> text) {
    if (!text) {
        return std::nullopt;
    }
    Scanner in(*text);
    const auto year = in.digits(4);
    if (!year || !in.literal('-')) {
        return std::nullopt;
    }
    const auto month = in.digits(2);
    if (!month || !in.literal('-')) {
        return std::nullopt;
    }
    const auto day = in.digits(2);
    if (!day || !in.literal('T')) {
        return std::nullopt;
    }
    const auto hour = in.digits(2);
    if (!hour || !in.literal(':')) {
        return std::nullopt;
    }
    const auto minute = in.digits(2);
    if (!minute || !in.literal(':')) {
        return std::nullopt;
    }
    const auto second = in.digits(2);
    if (!second) {
        return std::nullopt;
    }
    double fraction = 0;
    if (in.literal('.')) {
        const auto f = in.fraction();
        if (!f) {
            return std::nullopt;
        }
        fraction = *f;
    }
    const auto offset = zoneOffset(in);
    if (!offset || !in.atEnd()) {
        return std::nullopt;
    }
    // The order matters: the month is known to be 1 to 12 before daysInMonth is asked about it. A
    // leap second, written as 60, is refused.
    if (*year < 1 || *month < 1 || *month > 12 || *day < 1 ||
        *day > calendar::daysInMonth(*year, *month) || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    const Instant local = calendar::instantOf(calendar::Date{*year, *month, *day}, *hour, *minute,
                                              *second + fraction);
    // The fields are local time, so an offset east of UTC is subtracted: 12:00 at +02:00 is 10:00
    // UTC.
    const Instant result = local - *offset;
    // The offset can carry an accepted date out of the calendar: 0001-01-01T00:00:00+01:00 falls
    // before year 1.
    if (!result.isValid()) {
        return std::nullopt;
    }
    return result;
}

std::optional<Instant> anchoredDate(Instant date, int day) {
    if (day < 1 || day > 31 || !date.isValid()) {
        return std::nullopt;
    }
    const calendar::Date d = calendar::dateOf(date);
    const int clamped = std::min(day, calendar::daysInMonth(d.year, d.month));
    return calendar::startOfDay(calendar::Date{d.year, d.month, clamped});
}

std::optional<Cycle> cycleContaining(const Anchor& anchor, Instant now) {
    if (!now.isValid()) {
        return std::nullopt;
    }
    const auto start = parseISO8601(anchor.start_timestamp);
    // The anchor's start and end only decide whether it applies at now; they do not trim the
    // cycle. The start is inclusive, the end exclusive.
    if (!start || *start > now) {
        return std::nullopt;
    }
    // An end that cannot be read means the anchor has no end.
    const auto end = parseISO8601(anchor.end_timestamp);
    if (end && *end <= now) {
        return std::nullopt;
    }
    const auto anchorInstant = parseISO8601(anchor.billing_cycle_anchor_timestamp);
    if (!anchorInstant) {
        return std::nullopt;
    }
    // The day is taken in UTC, after the offset: 2025-01-31T23:30:00-02:00 is 01:30 on 1 February,
    // so the day is 1.
    const int day = calendar::dateOf(*anchorInstant).day;

    auto cycleStart = anchoredDate(now, day);
    if (!cycleStart) {
        return std::nullopt;
    }
    // This month's anchor day is still ahead, so the cycle began last month. With day 31 and now
    // at 15 March 2025, 31 March is too late and the start becomes 28 February.
    if (*cycleStart > now) {
        const auto previousMonth = firstOfMonthShifted(now, -1);
        if (!previousMonth) {
            return std::nullopt;
        }
        cycleStart = anchoredDate(*previousMonth, day);
        if (!cycleStart) {
            return std::nullopt;
        }
    }
    const auto nextMonth = firstOfMonthShifted(*cycleStart, 1);
    if (!nextMonth) {
        return std::nullopt;
    }
    // Uses the anchor's own day, not the clamped start's: a cycle from 28 February with day 31
    // ends on 31 March, not 28 March, and so meets the next cycle's start without a gap.
    const auto cycleEnd = anchoredDate(*nextMonth, day);
    if (!cycleEnd) {
        return std::nullopt;
    }
    return Cycle{*cycleStart, *cycleEnd};
}

}  // namespace spendlark
