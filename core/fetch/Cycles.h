#pragma once

#include <optional>
#include <string_view>

#include "core/api/WireRecords.h"
#include "core/model/Instant.h"
#include "core/model/Records.h"

// Timestamps of the billing API and the monthly billing cycles derived from its anchors.
// Everything is in the UTC billing calendar (core/model/Calendar.h), so no calendar is passed.
namespace spendlark {

// An internet date-time with a zone designator ("Z" or "+hh:mm"/"-hh:mm"), with or without
// fractional seconds after a full stop, e.g. "2025-03-04T05:06:07.890Z". Anything else (a
// date alone, an empty or absent text, out-of-range fields, an instant outside the years
// 1 to 9999) gives none. Never throws.
std::optional<Instant> parseISO8601(std::optional<std::string_view> text);

// 00:00:00 UTC on the given day (1...31) of the month that contains date, the day clamped to
// that month's length. None for a day outside 1...31 or a month outside the calendar's years.
std::optional<Instant> anchoredDate(Instant date, int day);

// The monthly cycle of the anchor that contains now (start <= now < end), or none when the
// anchor does not apply at now or its start or anchor timestamp cannot be read. An end
// timestamp that cannot be read counts as no end.
std::optional<Cycle> cycleContaining(const Anchor& anchor, Instant now);

}  // namespace spendlark
