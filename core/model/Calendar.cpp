/*
 * Converts between UTC dates, day counts and instants, with <chrono> doing the calendar
 * arithmetic. Day counts start at 1970-01-01 but instants count seconds from 2001-01-01, so
 * instantOf and dateTimeOf shift by kReferenceDay. Every path from an instant to a date goes
 * through dateTimeOf and shares its clamping.
 */
#include "core/model/Calendar.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace spendlark::calendar {

namespace {
constexpr std::int64_t kSecondsPerDay = 86400;
// 2001-01-01 is this many days after 1970-01-01.
constexpr std::int64_t kReferenceDay = 11323;
}  // namespace

int daysInMonth(int year, int month) {
    using namespace std::chrono;
    const auto last =
        year_month_day_last(std::chrono::year(year), month_day_last(std::chrono::month(month)));
    return static_cast<int>(static_cast<unsigned>(last.day()));
}

std::int64_t daysFromCivil(int year, int month, int day) {
    using namespace std::chrono;
    // Normalise the month first, then let sys_days carry the day overflow.
    long long m0 = static_cast<long long>(month) - 1;
    // Rounds the year down, not towards zero: month 0 has m0 = -1, which gives the year before and
    // then m0 = 11, December.
    long long y = year + (m0 >= 0 ? m0 / 12 : -((11 - m0) / 12));
    m0 -= (y - year) * 12;
    const auto first = sys_days(std::chrono::year(static_cast<int>(y)) /
                                std::chrono::month(static_cast<unsigned>(m0 + 1)) / 1);
    // Adding the day as a count lets it run over: 2023-02-31 is 1 February plus 30 days, 3 March.
    return first.time_since_epoch().count() + (day - 1);
}

Date civilFromDays(std::int64_t days) {
    using namespace std::chrono;
    const year_month_day ymd{sys_days{std::chrono::days{days}}};
    return Date{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

Instant instantOf(const Date& date, int hour, int minute, double second) {
    const std::int64_t days = daysFromCivil(date.year, date.month, date.day) - kReferenceDay;
    return Instant{static_cast<double>(days * kSecondsPerDay + hour * 3600 + minute * 60) + second};
}

Instant startOfDay(const Date& date) {
    return instantOf(date);
}

DateTime dateTimeOf(Instant instant) {
    double s = instant.seconds;
    // NaN would pass through the clamp, and converting it to an integer is undefined; it becomes
    // 2001-01-01 00:00:00 instead.
    if (std::isnan(s)) {
        s = 0;
    }
    s = std::clamp(s, Instant::earliest, Instant::latest - 1);
    // floor keeps instants before 2001 right: -1 second is day -1 with 86399 seconds within it, so
    // 2000-12-31 23:59:59.
    const double wholeDays = std::floor(s / kSecondsPerDay);
    double within = s - wholeDays * kSecondsPerDay;
    // Stays below a full day even after rounding, so the hour cannot reach 24.
    within = std::clamp(within, 0.0, static_cast<double>(kSecondsPerDay) - 1e-9);
    const auto secondOfDay = static_cast<int>(std::floor(within));
    DateTime result;
    result.date = civilFromDays(static_cast<std::int64_t>(wholeDays) + kReferenceDay);
    result.hour = secondOfDay / 3600;
    result.minute = secondOfDay / 60 % 60;
    result.second = secondOfDay % 60;
    result.fraction = within - secondOfDay;
    return result;
}

Date dateOf(Instant instant) {
    return dateTimeOf(instant).date;
}

Instant startOfDay(Instant instant) {
    return instantOf(dateOf(instant));
}

Date addingMonths(const Date& date, int months) {
    const long long total = static_cast<long long>(date.year) * 12 + (date.month - 1) + months;
    // Counts months from year 0 and rounds down as in daysFromCivil. 2024-01-31 plus one month is
    // 24289, so year 2024, month 2, and the day drops to 29.
    const int year = static_cast<int>(total >= 0 ? total / 12 : -((11 - total) / 12));
    const int month = static_cast<int>(total - static_cast<long long>(year) * 12) + 1;
    return Date{year, month, std::min(date.day, daysInMonth(year, month))};
}

Date addingDays(const Date& date, std::int64_t days) {
    return civilFromDays(daysFromCivil(date.year, date.month, date.day) + days);
}

std::string isoDate(const Date& date) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", date.year, date.month, date.day);
    return buffer;
}

}  // namespace spendlark::calendar
