/*
 * Generates deterministic usage data in two matching forms, JSON text as the API would send it and
 * already decoded records, and reads the process's own memory figures. A row's index alone decides
 * its content: it splits into a dimension and a period, the dimension picks service, currency and
 * zone, and the period picks the charge times and the running total. The two generators repeat
 * that split separately, so a change to one has to be made in the other for their rows to keep
 * agreeing.
 */
#pragma once

// What the usage benchmarks share: the services their rows are spread over, the cycle they
// fall in, and the process's memory readings.

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/WireRecords.h"
#include "core/model/Calendar.h"
#include "core/model/Records.h"

namespace spendlark::bench {

// 80 periods of eight hours are 640 hours, so the last one ends on 27 November at 16:00, inside
// kCycle and before kNow.
inline constexpr int kPeriodsPerDimension = 80;

struct Service {
    const char* name;
    const char* family;
    const char* unit;
};

// Indexed by dimension modulo the size, so the zone number goes up after every ten dimensions,
// which is 800 rows.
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
    // Period 4 is 32 hours in and gives 2026-11-02T08:00:00Z; minutes and seconds can be fixed
    // zeros because each step is a whole number of hours.
    const auto t = calendar::dateTimeOf(kCycle.start + period * 8 * 3600.0);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:00:00Z", t.date.year, t.date.month,
                  t.date.day, t.hour);
    return text;
}

// Row i of a usage answer as the API sends it: 27 columns in the API's order (14 of them
// unread), dimension by dimension and period by period.
inline void appendUsageRow(std::string& out, std::size_t i) {
    char row[2048];
    // Row 165 is dimension 2, period 5: Workers KV Storage in USD, zone0, from 2 November 16:00 to
    // 3 November 00:00.
    const std::size_t dimension = i / kPeriodsPerDimension;
    const int period = static_cast<int>(i % kPeriodsPerDimension);
    const Service& s = kServices[dimension % kServices.size()];
    const char* currency = dimension % 7 == 0 ? "EUR" : "USD";
    const std::string start = timestamp(period);
    const std::string end = timestamp(period + 1);
    const std::string zone = "zone" + std::to_string(dimension / kServices.size());
    // Counted in ten-thousandths and printed straight after "0.0", so it must keep three digits to
    // read as 0.0125. The running total is split by 10,000 with a zero-padded remainder: period 3
    // gives 500, printed 0.0500, and period 79 gives 10,000, printed 1.0000.
    const int cost = 125;
    std::snprintf(
        row, sizeof row,
        R"({"BillingAccountId":"023e105f4ecef8ad9ca31a8372d0c353","BillingAccountName":"Example Corp",)"
        R"("BillingCurrency":"%s","BillingPeriodEnd":"2026-12-01T00:00:00Z","BillingPeriodStart":"%s",)"
        R"("ChargeCategory":"Usage","ChargeDescription":"%s - usage","ChargeFrequency":"Usage-Based",)"
        R"("ChargePeriodStart":"%s","ChargePeriodEnd":"%s","ConsumedQuantity":%d,"ConsumedUnit":"%s",)"
        R"("ContractedCost":0.0%d,"ContractedUnitPrice":0.0000005,"CumulatedContractedCost":%d.%04d,)"
        R"("EffectiveCost":0.0%d,"ListCost":0.0%d,"ListUnitPrice":0.0000005,"PricingCategory":"Standard",)"
        R"("PricingQuantity":%d,"PricingUnit":"%s","ProviderName":"Cloudflare","RegionId":null,)"
        R"("ServiceCategory":"Compute","ServiceFamilyName":"%s","ServiceName":"%s",)"
        R"("SubscriptionId":"paygo-0123456789abcdef","ZoneId":"%s"})",
        currency, timestamp(0).c_str(), s.name, start.c_str(), end.c_str(), 25'000 + period, s.unit,
        cost, (cost * (period + 1)) / 10'000, (cost * (period + 1)) % 10'000, cost, cost,
        25'000 + period, s.unit, s.family, s.name, zone.c_str());
    // Adds no separator, so a caller joining rows into an array supplies the commas.
    out += row;
}

// A field of /proc/self/status ("VmRSS:", "VmHWM:") in bytes.
inline double statusBytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Matches only at the start of a line. The number is in kB and stod stops at the unit, so
        // "VmRSS: 2048 kB" returns 2097152.
        if (line.rfind(field, 0) == 0) {
            return std::stod(line.substr(field.size())) * 1024;
        }
    }
    // Zero stands for a file that did not open or a field that was not found.
    return 0;
}

// Rows as read from the API: dimension by dimension, period by period.
inline std::vector<Usage> usageRecords(std::size_t count) {
    std::vector<std::string> stamps;
    // One stamp more than there are periods, because the last period's end is stamps[80].
    for (int p = 0; p <= kPeriodsPerDimension; ++p) {
        stamps.push_back(timestamp(p));
    }
    std::vector<Usage> rows;
    rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t dimension = i / kPeriodsPerDimension;
        const int period = static_cast<int>(i % kPeriodsPerDimension);
        const Service& service = kServices[dimension % kServices.size()];
        Usage u;
        u.BillingCurrency = dimension % 7 == 0 ? "EUR" : "USD";
        u.ContractedCost = Decimal::fromString("0.0125");
        // Starts again at 0.0125 with each dimension and reaches 1 at its 80th row, as in the JSON
        // rows.
        u.CumulatedContractedCost = Decimal::fromString("0.0125") * Decimal(period + 1);
        u.ChargePeriodStart = stamps[period];
        u.ChargePeriodEnd = stamps[period + 1];
        u.ServiceName = service.name;
        u.ServiceFamilyName = service.family;
        u.SubscriptionId = "paygo-0123456789abcdef";
        u.ZoneId = "zone" + std::to_string(dimension / kServices.size());
        u.BillingPeriodStart = stamps[0];
        u.PricingUnit = service.unit;
        u.ConsumedUnit = service.unit;
        u.ChargeDescription = std::string(service.name) + " - usage";
        rows.push_back(std::move(u));
    }
    return rows;
}

}  // namespace spendlark::bench
