#include "Spendlark/components/DateFormatting.h"

#include <memory>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "Spendlark/base/Localization.h"

namespace spendlark {

namespace {

icu::Locale formattingLocale() {
    return icu::Locale::createCanonical(formattingLocaleIdentifier().c_str());
}

UDate icuDate(Instant instant) {
    return instant.unixSeconds() * 1000.0;
}

std::string format(icu::DateFormat& formatter, Instant instant) {
    icu::UnicodeString text;
    formatter.format(icuDate(instant), text);
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

}  // namespace

std::string formatTimestamp(Instant instant) {
    std::unique_ptr<icu::DateFormat> formatter(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kMedium, icu::DateFormat::kShort, formattingLocale()));
    if (!formatter) {
        return {};
    }
    // Read the host zone at every call (ICU's default zone is fixed once read), so a change
    // of the user's time zone shows at the next drawing.
    formatter->adoptTimeZone(icu::TimeZone::detectHostTimeZone());
    return format(*formatter, instant);
}

std::string formatCycle(const Cycle& cycle) {
    std::unique_ptr<icu::DateFormat> formatter(
        icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, formattingLocale()));
    if (!formatter) {
        return {};
    }
    formatter->setTimeZone(*icu::TimeZone::getGMT());
    return format(*formatter, cycle.start) + " – " + format(*formatter, cycle.end - 1.0);
}

}  // namespace spendlark
