#include "core/calc/BillingCalculator.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "core/model/Cancellation.h"
#include "core/model/Decimal.h"

namespace spendlark::BillingCalculator {

namespace {

// Shortest text that reads back as the same double, never in exponent form.
void appendSeconds(std::string& out, double seconds) {
    // Plain digits of the largest double need 309 places, of the smallest 327.
    char buffer[400];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    const std::string_view text(buffer, ec == std::errc{} ? end - buffer : 0);
    out += text;
    if (std::isfinite(seconds) && text.find('.') == std::string_view::npos) {
        out += ".0";
    }
}

// A span ratio as an exact decimal; none when no decimal can hold it.
std::optional<Decimal> ratioDecimal(double ratio) {
    if (!std::isfinite(ratio)) {
        return std::nullopt;
    }
    try {
        return Decimal::fromDouble(ratio);
    } catch (const std::overflow_error&) {
        return std::nullopt;
    }
}

struct Sums {
    Decimal fixedSum;
    Decimal usageSum;
    bool fixedComplete = true;
    bool usageComplete = true;
};

// The lines and charges of one currency, in input order.
struct Bucket {
    std::vector<const FixedSubscription*> lines;
    std::vector<const UsageCharge*> charges;
};

void addFixed(Sums& sums, const Cycle& cycle, const std::vector<const FixedSubscription*>& lines,
              StopCheck& checkStop) {
    std::unordered_map<std::string, const FixedSubscription*> seen;
    seen.reserve(lines.size());
    for (const FixedSubscription* entry : lines) {
        checkStop();
        const FixedSubscription& line = *entry;
        const auto [it, inserted] = seen.try_emplace(lineKey(line), &line);
        if (!inserted) {
            if (it->second->price != line.price) {
                sums.fixedComplete = false;
            }
            continue;
        }
        const double length = line.period.end - line.period.start;
        const Instant overlapStart = std::max(line.period.start, cycle.start);
        const Instant overlapEnd = std::min(line.period.end, cycle.end);
        const double overlap = overlapEnd - overlapStart;
        // Written as negations so that a NaN span lands on the doubtful side.
        if (!(length > 0)) {
            sums.fixedComplete = false;
            continue;
        }
        if (!(overlap > 0)) {
            continue;
        }
        if (!line.price) {
            sums.fixedComplete = false;
            continue;
        }
        const std::optional<Decimal> share = ratioDecimal(overlap / length);
        if (!share || !addChecked(sums.fixedSum, *line.price * *share)) {
            sums.fixedComplete = false;
        }
    }
}

void addUsage(Sums& sums, const Cycle& cycle, const std::vector<const UsageCharge*>& charges,
              StopCheck& checkStop) {
    std::unordered_map<std::string_view, const UsageCharge*> seen;
    seen.reserve(charges.size());
    for (const UsageCharge* entry : charges) {
        checkStop();
        const UsageCharge& charge = *entry;
        const auto [it, inserted] = seen.try_emplace(charge.id, &charge);
        if (!inserted) {
            if (!(*it->second == charge)) {
                sums.usageComplete = false;
            }
            continue;
        }
        const Cycle& period = charge.period;
        if (period.end <= cycle.start || period.start >= cycle.end) {
            continue;  // out of scope, not doubtful
        }
        // Inside and not empty, tested positively so that NaN periods count as doubtful.
        const bool inside =
            period.start >= cycle.start && period.end <= cycle.end && period.end > period.start;
        if (!inside || !charge.cost || !addChecked(sums.usageSum, *charge.cost)) {
            sums.usageComplete = false;
        }
    }
}

std::optional<Decimal> forecastOf(const Sums& sums, const Cycle& cycle, Instant now) {
    const double cycleLength = cycle.end - cycle.start;
    double elapsed = now - cycle.start;
    if (elapsed < 0) {
        elapsed = 0;
    }
    if (elapsed > cycleLength) {
        elapsed = cycleLength;
    }
    if (!sums.fixedComplete || !sums.usageComplete || !(elapsed > 0) || !(cycleLength > 0)) {
        return std::nullopt;
    }
    // A pace too extreme for a decimal gives no forecast rather than a failure.
    const std::optional<Decimal> scale = ratioDecimal(cycleLength / elapsed);
    if (!scale) {
        return std::nullopt;
    }
    try {
        return sums.fixedSum + sums.usageSum * *scale;
    } catch (const std::overflow_error&) {
        return std::nullopt;
    }
}

}  // namespace

std::string lineKey(const FixedSubscription& line) {
    std::string key;
    key.reserve(line.id.size() + 32);
    key += line.id;
    key += '|';
    appendSeconds(key, line.period.start.unixSeconds());
    key += '|';
    appendSeconds(key, line.period.end.unixSeconds());
    return key;
}

std::vector<CurrencyTotals> calculate(const Cycle& cycle,
                                      const std::vector<FixedSubscription>& subscriptions,
                                      const std::vector<UsageCharge>& usage, Instant now,
                                      bool complete, std::stop_token stop) {
    StopCheck checkStop(stop);
    // Each item goes to its currency's bucket once, so many currencies cost no more than
    // one; the map orders the codes as exact texts.
    std::map<std::string_view, Bucket> buckets;
    for (const FixedSubscription& line : subscriptions) {
        checkStop();
        buckets[line.currency].lines.push_back(&line);
    }
    for (const UsageCharge& charge : usage) {
        checkStop();
        buckets[charge.currency].charges.push_back(&charge);
    }

    std::vector<CurrencyTotals> results;
    results.reserve(buckets.size());
    for (const auto& [currency, bucket] : buckets) {
        Sums sums;
        addFixed(sums, cycle, bucket.lines, checkStop);
        addUsage(sums, cycle, bucket.charges, checkStop);
        // Complete figures must have a total; one that no decimal can hold makes them doubtful.
        if (Decimal total = sums.fixedSum; !addChecked(total, sums.usageSum)) {
            sums.usageComplete = false;
        }
        CurrencyTotals totals;
        totals.currency = std::string(currency);
        totals.fixedCost = sums.fixedSum;
        totals.usageCost = sums.usageSum;
        if (complete) {
            totals.forecastCost = forecastOf(sums, cycle, now);
            totals.isComplete = sums.fixedComplete && sums.usageComplete;
        }
        results.push_back(std::move(totals));
    }
    return results;
}

}  // namespace spendlark::BillingCalculator
