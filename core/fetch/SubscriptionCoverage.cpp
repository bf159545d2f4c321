/*
 * Decides whether a subscription costs anything in the selected cycle and spreads its price over
 * service periods. fixedSubscriptionLine filters by state and completeness, using the anchor found
 * through AnchorIndex for the subscription's end and, where the subscription gives none, its
 * start. It then prices the reported period and walks outward from it, backward and forward,
 * periodDate giving each next boundary, until the cycle is spanned or a limit is met. Pieces are
 * cut to the subscription's life but not to the cycle, so they may reach past its edges. Nothing
 * is kept between calls: results go to the caller's issues, coverage and isEstimate.
 */
#include "core/fetch/SubscriptionCoverage.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/fetch/Cycles.h"
#include "core/model/Calendar.h"
#include "core/model/Cancellation.h"
#include "core/model/Decimal.h"
#include "core/model/Text.h"

namespace spendlark {

namespace {

// Steps allowed in each direction when adjacent periods are rebuilt. It bounds the work for a
// cycle far from the reported period: 120 steps are 10 years of monthly periods but only 840 days
// of weekly ones.
constexpr int kWalkLimit = 120;
constexpr double kSecondsPerDay = 86400;

// States that may still produce a line. Failed and Expired are left out because
// fixedSubscriptionLine returns for them before it consults this table.
constexpr std::array<std::string_view, 5> kUsableStates = {"Trial", "Provisioned", "Paid",
                                                           "AwaitingPayment", "Cancelled"};
constexpr std::array<std::string_view, 7> kKnownStates = {
    "Trial", "Provisioned", "Paid", "AwaitingPayment", "Cancelled", "Failed", "Expired"};
// Frequencies whose neighbouring periods can be computed. "not-applicable" must stay out:
// periodDate would take it for monthly.
constexpr std::array<std::string_view, 4> kRecurringFrequencies = {"weekly", "monthly", "quarterly",
                                                                   "yearly"};
constexpr std::array<std::string_view, 5> kKnownFrequencies = {"weekly", "monthly", "quarterly",
                                                               "yearly", "not-applicable"};

template <std::size_t N>
bool isOneOf(std::string_view text, const std::array<std::string_view, N>& values) {
    return std::find(values.begin(), values.end(), text) != values.end();
}

// The table's own text for a known value, so that no text of the API reaches a note.
template <std::size_t N>
std::string_view knownOrOther(std::string_view text,
                              const std::array<std::string_view, N>& values) {
    const auto found = std::find(values.begin(), values.end(), text);
    return found != values.end() ? *found : std::string_view("other");
}

// A subscription without an id has no anchor.
const Anchor* matchingAnchor(const Subscription& subscription, const AnchorIndex& anchors) {
    return subscription.id ? anchors.find(*subscription.id) : nullptr;
}

// None stands alike for no anchor, no end and an unreadable end; callers treat all three as an end
// that is not known.
std::optional<Instant> anchorEndOf(const Anchor* anchor) {
    return anchor ? parseISO8601(anchor->end_timestamp) : std::nullopt;
}

// The part of price that the segment is of its whole period. The ratio is a time ratio in
// floating point; it becomes a decimal before it touches money.
std::optional<Decimal> prorated(const std::optional<Decimal>& price, double segment,
                                double period) {
    // An unknown price stays unknown instead of becoming zero. Otherwise a price of 30 for 15 days
    // of a 30-day period gives 30 * 0.5 = 15. The period must be longer than zero, which both
    // callers check first.
    if (!price) {
        return std::nullopt;
    }
    return *price * Decimal::fromDouble(segment / period);
}

}  // namespace

// Moving month by month from a clamped date does not lose the day, because anchorDay is passed
// anew each time: with anchorDay 31, March 31 goes to April 30, and April 30 then goes to May 31.
std::optional<Instant> periodDate(Instant boundary, int periods, std::string_view frequency,
                                  int anchorDay) {
    if (!boundary.isValid()) {
        return std::nullopt;
    }
    std::optional<Instant> result;
    if (frequency == "weekly") {
        // A UTC day is 86400 seconds here, so plain addition keeps the time of day. anchorDay
        // plays no part in weekly periods.
        result = boundary + 7.0 * periods * kSecondsPerDay;
    } else {
        const int months = frequency == "yearly" ? 12 : frequency == "quarterly" ? 3 : 1;
        // A shift past the calendar's 10,000 years lands outside it anyway; refusing it early
        // also keeps the month count within an int.
        const long long shift = static_cast<long long>(months) * periods;
        if (shift < -120000 || shift > 120000) {
            return std::nullopt;
        }
        // The shift starts from day 1, which every month has, so the month arithmetic cannot be
        // disturbed by a day such as the 31st. The real day is put back afterwards.
        const calendar::DateTime at = calendar::dateTimeOf(boundary);
        const calendar::Date shifted = calendar::addingMonths(
            calendar::Date{at.date.year, at.date.month, 1}, static_cast<int>(shift));
        if (shifted.year < 1 || shifted.year > 9999) {
            return std::nullopt;
        }
        const int day =
            std::clamp(anchorDay, 1, calendar::daysInMonth(shifted.year, shifted.month));
        // The time of day comes from the boundary, fraction of a second included.
        result = calendar::instantOf(calendar::Date{shifted.year, shifted.month, day}, at.hour,
                                     at.minute, at.second + at.fraction);
    }
    // The weekly branch has no range check of its own, so this is where its out-of-range results
    // are caught.
    if (!result->isValid()) {
        return std::nullopt;
    }
    return result;
}

// A missing state or frequency is told apart from an unrecognised one: the first reads "missing",
// the second "other".
std::string incompleteSubscriptionNote(const Subscription& subscription, std::string_view label) {
    const auto join = [](const std::vector<std::string_view>& names) {
        std::string out;
        for (const auto name : names) {
            if (!out.empty()) {
                out += ',';
            }
            out += name;
        }
        return out;
    };

    std::vector<std::string_view> missing;
    if (!subscription.id)
        missing.push_back("id");
    if (!subscription.state)
        missing.push_back("state");
    if (!subscription.frequency)
        missing.push_back("frequency");
    if (!subscription.currency)
        missing.push_back("currency");
    if (!subscription.current_period_start)
        missing.push_back("current_period_start");
    if (!subscription.current_period_end)
        missing.push_back("current_period_end");
    if (!subscription.price)
        missing.push_back("price");

    // Only dates that are present but unreadable go here. An absent date is already listed as
    // missing, so no field appears in both lists.
    std::vector<std::string_view> invalidDates;
    if (subscription.current_period_start && !parseISO8601(subscription.current_period_start)) {
        invalidDates.push_back("current_period_start");
    }
    if (subscription.current_period_end && !parseISO8601(subscription.current_period_end)) {
        invalidDates.push_back("current_period_end");
    }

    // "missing" covers both no plan and a plan without an id; rate_plan_present at the end of the
    // note tells them apart.
    const auto& plan = subscription.rate_plan;
    std::string_view planKind = "missing";
    if (plan && plan->id) {
        planKind = *plan->id == "free" || *plan->id == "partners_free" ? "free" : "other";
    }
    std::string_view price = "missing";
    if (subscription.price) {
        price = subscription.price->isZero() ? "zero" : "nonzero";
    }
    const std::string_view state =
        subscription.state ? knownOrOther(*subscription.state, kKnownStates) : "missing";
    const std::string_view frequency =
        subscription.frequency ? knownOrOther(*subscription.frequency, kKnownFrequencies)
                               : "missing";

    // A paid monthly zone subscription lacking only its price and plan gives "Incomplete
    // subscription: zone; missing=price; invalid_dates=; plan=missing; price=missing; state=Paid;
    // frequency=monthly; rate_plan_present=false; plan_currency_present=false".
    std::string note = "Incomplete subscription: ";
    note += label;
    note += "; missing=" + join(missing);
    note += "; invalid_dates=" + join(invalidDates);
    note += "; plan=";
    note += planKind;
    note += "; price=";
    note += price;
    note += "; state=";
    note += state;
    note += "; frequency=";
    note += frequency;
    note += plan ? "; rate_plan_present=true" : "; rate_plan_present=false";
    note +=
        plan && plan->currency ? "; plan_currency_present=true" : "; plan_currency_present=false";
    return note;
}

AnchorIndex::AnchorIndex(const std::vector<Anchor>& anchors, std::stop_token stop)
    : byID_(anchors.size(), stop) {
    StopCheck checkStop(stop);
    // Anchors go in by their order in the vector, which decides which of several with one id
    // counts as the first.
    for (const Anchor& anchor : anchors) {
        checkStop();
        byID_.insert(anchor);
    }
}

const Anchor* AnchorIndex::find(std::string_view subscriptionID) const {
    return byID_.find(subscriptionID);
}

// The overloads for an anchor and for a bare id must hash the same way, or a lookup by id would
// miss the stored anchor. The hash must also agree with same(): ids that are equivalent need equal
// hashes.
std::size_t AnchorIndex::ByID::hash(const Anchor& anchor) {
    return canonicalHash(anchor.id);
}

std::size_t AnchorIndex::ByID::hash(std::string_view id) {
    return canonicalHash(id);
}

bool AnchorIndex::ByID::same(const Anchor& stored, const Anchor& anchor) {
    return equivalent(stored.id, anchor.id);
}

bool AnchorIndex::ByID::same(const Anchor& stored, std::string_view id) {
    return equivalent(stored.id, id);
}

std::optional<FixedSubscription> fixedSubscriptionLine(
    const Subscription& subscription, const std::string& scopeName, const std::string& scopeKind,
    const AnchorIndex& anchors, const Cycle& cycle, std::vector<std::string>& issues,
    std::vector<FixedPiece>& coverage, bool& isEstimate) {
    // Issue texts end in the scope's kind, not its name, so a zone's name does not get into them.
    const auto report = [&](std::string_view text) {
        issues.push_back(std::string(text) + scopeKind);
    };

    if (!subscription.state) {
        issues.push_back(incompleteSubscriptionNote(subscription, scopeKind));
        return std::nullopt;
    }
    const std::string& state = *subscription.state;
    const Anchor* anchor = matchingAnchor(subscription, anchors);

    // A subscription that ended at or before the cycle's start is dropped without an issue. The
    // anchor's end takes precedence over the reported period's end. This comes before the Expired
    // check below, so that only an expired subscription that may touch the cycle is reported.
    if (state == "Expired" || state == "Cancelled") {
        auto endedAt = anchorEndOf(anchor);
        if (!endedAt) {
            endedAt = parseISO8601(subscription.current_period_end);
        }
        if (endedAt && *endedAt <= cycle.start) {
            return std::nullopt;
        }
    }
    if (state == "Failed") {
        return std::nullopt;
    }
    if (state == "Expired") {
        report("Expired subscription coverage unavailable: ");
        return std::nullopt;
    }
    if (!isOneOf(state, kUsableStates)) {
        report("Unknown subscription state: ");
        return std::nullopt;
    }

    // A free plan is no cost at all, unless it is managed elsewhere.
    const bool externallyManaged =
        subscription.rate_plan && subscription.rate_plan->externally_managed.value_or(false);
    if (state == "Paid" && subscription.frequency == "not-applicable" && subscription.price &&
        subscription.price->isZero() && !externallyManaged) {
        return std::nullopt;
    }

    const auto reportedStart = parseISO8601(subscription.current_period_start);
    const auto reportedEnd = parseISO8601(subscription.current_period_end);
    // Without these fields neither a line nor a piece can be built, so the subscription ends here
    // with a note.
    if (!subscription.id || !subscription.currency || !reportedStart || !reportedEnd) {
        issues.push_back(incompleteSubscriptionNote(subscription, scopeKind));
        return std::nullopt;
    }
    // A missing price is only noted. The line and its pieces are still made, without a price, so
    // the gap stays visible to whoever adds them up.
    if (!subscription.price) {
        issues.push_back(incompleteSubscriptionNote(subscription, scopeKind));
    }
    const auto& price = subscription.price;
    const auto pieceFor = [&](std::optional<Decimal> piecePrice, Instant start, Instant end) {
        return FixedPiece{*subscription.id, *subscription.currency, std::move(piecePrice),
                          Cycle{start, end}};
    };
    // The line carries the full price and the uncut reported period, whatever coverage is found
    // below.
    FixedSubscription line{*subscription.id, *subscription.currency, price,
                           Cycle{*reportedStart, *reportedEnd}, scopeName};

    // Coverage of the reported period, cut to when the subscription began and ends.
    auto initialStart = parseISO8601(subscription.initial_period_start);
    if (!initialStart && anchor) {
        initialStart = parseISO8601(anchor->start_timestamp);
    }
    const auto anchorEnd = anchorEndOf(anchor);
    // An unknown start or end leaves that side of the reported period uncut.
    const Instant coverageStart =
        initialStart ? std::max(*initialStart, *reportedStart) : *reportedStart;
    const Instant coverageEnd = anchorEnd ? std::min(*anchorEnd, *reportedEnd) : *reportedEnd;

    // Only an issue: the cancelled subscription is still priced to the end of its reported period.
    if (state == "Cancelled" && !anchorEnd) {
        report("Cancelled subscription end unavailable: ");
    }
    // For a reported period of April 1 to May 1 and a start on April 16, the piece runs from April
    // 16 to May 1 at 15/30 of the price. When the period itself is valid but the cut leaves
    // nothing of it, no piece and no issue result; only a reported period that is empty or
    // reversed is reported.
    if (coverageStart < coverageEnd && *reportedStart < *reportedEnd) {
        coverage.push_back(
            pieceFor(prorated(price, coverageEnd - coverageStart, *reportedEnd - *reportedStart),
                     coverageStart, coverageEnd));
    } else if (*reportedEnd <= *reportedStart) {
        report("Invalid subscription period: ");
    }

    // Adjacent service periods, where the cycle reaches beyond the reported one.
    const bool backwardNeeded =
        cycle.start < *reportedStart && (!initialStart || *initialStart < *reportedStart);
    // A side needs more periods only if the cycle reaches past the reported one there and the
    // subscription is not known to have begun or ended by that point.
    const bool forwardNeeded =
        cycle.end > *reportedEnd && (!anchorEnd || *anchorEnd > *reportedEnd);
    if (!backwardNeeded && !forwardNeeded) {
        return line;
    }
    const std::string frequency = subscription.frequency.value_or("");
    // Neighbouring periods are inferred only for a recurring subscription with a known start, no
    // known end and no cancellation. Otherwise the line stands with the reported period alone, and
    // the issue tells that the cycle is not fully covered.
    if (!initialStart || state == "Cancelled" || anchorEnd ||
        !isOneOf(frequency, kRecurringFrequencies)) {
        report("Subscription coverage incomplete: ");
        return line;
    }
    const Instant initial = *initialStart;

    std::optional<Instant> anchorInstant;
    if (anchor) {
        anchorInstant = parseISO8601(anchor->billing_cycle_anchor_timestamp);
    }
    // The billing anchor's day is preferred because the reported start may already be clamped: a
    // period starting February 28 may belong to a subscription billed on the 31st.
    const int anchorDay = calendar::dateOf(anchorInstant.value_or(*reportedStart)).day;

    // A segment that only touches the cycle at one instant contributes nothing.
    const auto addSegment = [&](Instant periodStart, Instant periodEnd) {
        // Only the start is cut, since a known end has ruled out this path. The price is divided
        // by the whole period, so a first period entered halfway costs half.
        const Instant segmentStart = std::max(periodStart, initial);
        const Instant segmentEnd = periodEnd;
        if (segmentStart < segmentEnd && segmentStart < cycle.end && segmentEnd > cycle.start) {
            coverage.push_back(
                pieceFor(prorated(price, segmentEnd - segmentStart, periodEnd - periodStart),
                         segmentStart, segmentEnd));
            isEstimate = true;
        }
    };

    Instant b = *reportedStart;
    // Each step takes the previous boundary as the end of the next older period, so the periods
    // join without gap or overlap. The walk stops once it reaches the cycle's start or the
    // subscription's, whichever is later.
    for (int left = kWalkLimit; left > 0 && b > cycle.start && b > initial; --left) {
        const auto p = periodDate(b, -1, frequency, anchorDay);
        // A boundary must move strictly backward: otherwise the walk would make no progress and
        // the period could have no length to divide by.
        if (!p || !(*p < b)) {
            report("Cannot calculate subscription recurrence: ");
            break;
        }
        addSegment(*p, b);
        b = *p;
    }
    // The forward walk needs no test against the subscription's end, because a known end has
    // already returned above.
    Instant e = *reportedEnd;
    for (int left = kWalkLimit; left > 0 && e < cycle.end; --left) {
        const auto q = periodDate(e, 1, frequency, anchorDay);
        if (!q || !(*q > e)) {
            report("Cannot calculate subscription recurrence: ");
            break;
        }
        addSegment(e, *q);
        e = *q;
    }
    // The boundaries reached show whether the periods span the part of the cycle in which the
    // subscription existed; a gap left on either side is reported. The pieces already added stay.
    if (b > std::max(initial, cycle.start) || e < cycle.end) {
        report("Subscription recurrence limit reached: ");
    }
    return line;
}

}  // namespace spendlark
