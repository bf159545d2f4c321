// Timestamp parsing and cycle derivation on arbitrary texts. Input: up to three lines, the
// anchor's billing-cycle, start and end timestamps. A derived cycle must contain now and
// start and end at midnight UTC.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/fetch/Cycles.h"
#include "core/model/Calendar.h"

using namespace spendlark;

// Each input takes two independent paths: the whole text goes to the timestamp parser, then its
// lines build an anchor. Refused input is fine on both; only a wrong result traps.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto whole = parseISO8601(text); whole && !whole->isValid()) {
        __builtin_trap();
    }

    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splitting "a\nb" gives "a" and "b"; a trailing newline adds an empty line, and text after
    // the third line is ignored.
    while (lines.size() < 3) {
        const std::size_t end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    // Pads short input with empty strings, so the three indexes below exist.
    lines.resize(3);
    const Anchor anchor{"a", lines[0], lines[1].empty() ? "2000-01-01T00:00:00Z" : lines[1],
                        lines[2].empty() ? std::nullopt : std::optional<std::string>(lines[2])};
    // Fixed moments at calendar edges: the end of a common February, a leap day and the last half
    // second of a year.
    for (const Instant now :
         {calendar::instantOf({2025, 2, 28}, 12), calendar::instantOf({2024, 2, 29}),
          calendar::instantOf({2025, 12, 31}, 23, 59, 59.5)}) {
        if (const auto cycle = cycleContaining(anchor, now)) {
            // The cycle is half-open, and its length in seconds must lie between 28 and 31 days.
            if (!(cycle->start <= now && now < cycle->end) ||
                calendar::startOfDay(cycle->start) != cycle->start ||
                calendar::startOfDay(cycle->end) != cycle->end ||
                cycle->end - cycle->start < 28 * 86400.0 ||
                cycle->end - cycle->start > 31 * 86400.0) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
