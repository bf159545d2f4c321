#pragma once

// What the usage benchmarks share: the services their rows are spread over, the cycle they
// fall in, and the process's memory readings.

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "core/model/Calendar.h"
#include "core/model/Records.h"

namespace spendlark::bench {

inline constexpr int kPeriodsPerDimension = 80;

struct Service {
    const char* name;
    const char* family;
    const char* unit;
};

inline constexpr std::array<Service, 10> kServices = {{
    {"Workers Standard Requests", "Workers", "Requests"},
    {"Workers Standard CPU Time", "Workers", "CPU milliseconds"},
    {"Workers KV Storage", "Workers", "GB-months"},
    {"Workers KV Read Requests", "Workers", "Requests"},
    {"R2 Data Storage", "R2", "GB-months"},
    {"R2 Class A Operations", "R2", "Requests"},
    {"D1 Rows Read", "D1", "Rows"},
    {"Durable Objects Requests", "Workers", "Requests"},
    {"Images Transformed", "Images", "Transformations"},
    {"Argo Smart Routing", "Argo", "GB"},
}};

inline const Cycle kCycle{calendar::instantOf({2026, 11, 1}), calendar::instantOf({2026, 12, 1})};
inline const Instant kNow = calendar::instantOf({2026, 11, 28});

// The start of the period-th eight-hour charge period of the cycle.
inline std::string timestamp(int period) {
    const auto t = calendar::dateTimeOf(kCycle.start + period * 8 * 3600.0);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:00:00Z", t.date.year, t.date.month,
                  t.date.day, t.hour);
    return text;
}

// A field of /proc/self/status ("VmRSS:", "VmHWM:") in bytes.
inline double statusBytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stod(line.substr(field.size())) * 1024;
        }
    }
    return 0;
}

}  // namespace spendlark::bench
