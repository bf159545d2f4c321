#include "core/calc/BillingCalculator.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "core/model/Cancellation.h"
#include "core/model/Decimal.h"
#include "core/model/FirstSeen.h"
#include "core/model/Json.h"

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

// The pieces and charges of one currency, in input order.
struct Bucket {
    std::vector<const FixedPiece*> pieces;
    std::vector<const UsageCharge*> charges;
};

// What tells two seconds apart in a line key: the bits, except that every NaN of one sign
// reads the same ("nan" or "-nan").
std::uint64_t secondsIdentity(Instant instant) {
    double seconds = instant.unixSeconds();
    if (std::isnan(seconds)) {
        seconds = std::copysign(std::numeric_limits<double>::quiet_NaN(), seconds);
    }
    return std::bit_cast<std::uint64_t>(seconds);
}

// Pieces with equal line keys, compared without making the keys.
struct SameLine {
    static bool same(const FixedPiece& a, const FixedPiece& b) {
        return a.id == b.id && secondsIdentity(a.period.start) == secondsIdentity(b.period.start) &&
               secondsIdentity(a.period.end) == secondsIdentity(b.period.end);
    }
    static std::size_t hash(const FixedPiece& piece) {
        std::size_t seed = std::hash<std::string_view>{}(piece.id);
        detail::hashMix(seed, secondsIdentity(piece.period.start));
        detail::hashMix(seed, secondsIdentity(piece.period.end));
        return seed;
    }
};

struct SameCharge {
    static bool same(const UsageCharge& a, const UsageCharge& b) { return a.id == b.id; }
    static std::size_t hash(const UsageCharge& charge) {
        return std::hash<std::string_view>{}(charge.id);
    }
};

void addFixed(Sums& sums, const Cycle& cycle, const std::vector<const FixedPiece*>& pieces,
              StopCheck& checkStop) {
    FirstSeen<FixedPiece, SameLine> seen(pieces.size());
    for (const FixedPiece* entry : pieces) {
        checkStop();
        const FixedPiece& line = *entry;
        if (const FixedPiece* first = seen.insert(line)) {
            if (first->price != line.price) {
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
    FirstSeen<UsageCharge, SameCharge> seen(charges.size());
    for (const UsageCharge* entry : charges) {
        checkStop();
        const UsageCharge& charge = *entry;
        if (const UsageCharge* first = seen.insert(charge)) {
            if (!(*first == charge)) {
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
    std::vector<FixedPiece> pieces;
    pieces.reserve(subscriptions.size());
    StopCheck checkStop(stop);
    for (const FixedSubscription& line : subscriptions) {
        checkStop();
        pieces.push_back(FixedPiece{line.id, line.currency, line.price, line.period});
    }
    return calculatePieces(cycle, pieces, usage, now, complete, stop);
}

std::vector<CurrencyTotals> calculatePieces(const Cycle& cycle,
                                            const std::vector<FixedPiece>& pieces,
                                            const std::vector<UsageCharge>& usage, Instant now,
                                            bool complete, std::stop_token stop) {
    StopCheck checkStop(stop);
    // Each item goes to its currency's bucket once, so many currencies cost no more than
    // one; the map orders the codes as exact texts.
    std::map<std::string_view, Bucket> buckets;
    for (const FixedPiece& piece : pieces) {
        checkStop();
        buckets[piece.currency].pieces.push_back(&piece);
    }
    for (const UsageCharge& charge : usage) {
        checkStop();
        buckets[charge.currency].charges.push_back(&charge);
    }

    std::vector<CurrencyTotals> results;
    results.reserve(buckets.size());
    for (const auto& [currency, bucket] : buckets) {
        Sums sums;
        addFixed(sums, cycle, bucket.pieces, checkStop);
        addUsage(sums, cycle, bucket.charges, checkStop);
        // Complete figures must have a total; one that no decimal can hold makes them doubtful.
        if (Decimal total = sums.fixedSum; !addChecked(total, sums.usageSum)) {
            sums.usageComplete = false;
        }
        // Within a fetch its totals count against the fetch's budget: a currency may be long,
        // and an answer may hold many.
        json::ScopedReadLimits::charge(sizeof(CurrencyTotals) +
                                       json::detail::stringHeapBytes(currency.size()));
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
