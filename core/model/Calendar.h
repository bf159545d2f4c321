#pragma once

#include <cstdint>
#include <string>

#include "core/model/Instant.h"

// The billing calendar: proleptic Gregorian in UTC. Every conversion here is
// defined for any instant (dates clamp to the years 1 to 9999).
namespace spendlark::calendar {

struct Date {
    int year = 1;
    int month = 1;  // 1...12
    int day = 1;    // 1...31
    friend constexpr bool operator==(const Date&, const Date&) = default;
};

struct DateTime {
    Date date;
    int hour = 0;
    int minute = 0;
    int second = 0;
    double fraction = 0;  // [0, 1)
};

int daysInMonth(int year, int month);

// Days since 1970-01-01 for a proleptic Gregorian date (month and day may be out of range:
// they are normalised the way <chrono> does for year_month_day's sys_days).
std::int64_t daysFromCivil(int year, int month, int day);
Date civilFromDays(std::int64_t days);

// The instant of a UTC date and time of day.
Instant instantOf(const Date& date, int hour = 0, int minute = 0, double second = 0);
Instant startOfDay(const Date& date);

// The UTC date and time of an instant; clamped to 0001-01-01 ... 9999-12-31 23:59:59.
DateTime dateTimeOf(Instant instant);
Date dateOf(Instant instant);
// 00:00:00 UTC of the instant's day.
Instant startOfDay(Instant instant);

// Adds whole months, keeping the day where the month has it and the month's last day otherwise.
Date addingMonths(const Date& date, int months);
Date addingDays(const Date& date, std::int64_t days);

// "YYYY-MM-DD".
std::string isoDate(const Date& date);

}  // namespace spendlark::calendar
