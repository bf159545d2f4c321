/*
 * Checks how one subscription's fixed charge is worked out for a billing cycle, by comparing whole
 * results with expected ones. Most tests take the same paid monthly subscription, change a few of
 * its fields and pass it through one helper, which gathers the returned line, the issue texts, the
 * coverage pieces and the estimate flag into a single value. Coverage starts from the reported
 * period and is extended by walks back and forward in calendar steps until the cycle is filled or
 * a rule stops them. The last groups call the date stepping, the diagnostic note and the anchor
 * lookup directly, since the line's results rest on them.
 */
#include "core/fetch/SubscriptionCoverage.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/fetch/Cycles.h"
#include "core/model/Calendar.h"

namespace spendlark {
namespace {

// Throws on text that does not parse, so a mistyped date in a test fails with its own text instead
// of reading an empty optional.
Instant at(const std::string& text) {
    const auto instant = parseISO8601(text);
    if (!instant) {
        throw std::invalid_argument("not a timestamp: " + text);
    }
    return *instant;
}

// "2026-11-15" or a full timestamp.
Instant day(const std::string& text) {
    // Ten characters is exactly the length of a bare date, which becomes midnight UTC. Text of
    // another length goes to the parser unchanged, so a malformed timestamp still throws.
    return at(text.size() == 10 ? text + "T00:00:00Z" : text);
}

// Does no check that the end follows the start: the tests also build empty periods with it. Ends
// are exclusive throughout, so two periods that share a boundary do not overlap.
Cycle period(const std::string& start, const std::string& end) {
    return {day(start), day(end)};
}

// The default cycle of run, 30 days long. The reported period of paidMonthly starts 14 days into
// it and ends 14 days after it, so that subscription needs coverage before its reported period but
// none after.
const Cycle kNovember = period("2026-11-01", "2026-12-01");

Decimal dec(const char* text) {
    return Decimal::fromString(text);
}

// A paid monthly account subscription of 10 USD, reported 2026-11-15 to 2026-12-15, that
// began long before.
Subscription paidMonthly() {
    // Each call builds a fresh value, so a test may change it freely. The initial start in May is
    // what lets the backward walk run; a test that moves or clears it changes which periods can be
    // derived.
    Subscription s;
    s.id = "sub-1";
    s.currency = "USD";
    s.price = dec("10");
    s.current_period_start = "2026-11-15T00:00:00Z";
    s.current_period_end = "2026-12-15T00:00:00Z";
    s.state = "Paid";
    s.frequency = "monthly";
    s.initial_period_start = "2026-05-15T00:00:00Z";
    return s;
}

// The two timestamps play different parts: the billing anchor supplies the day of the month for
// the walks, while the start can stand in for a subscription's own initial start. The order of the
// values must follow the fields of Anchor, as they are all text and a swap would still compile.
Anchor anchor(std::string id, std::string billingAnchor, std::string start,
              std::optional<std::string> end = std::nullopt) {
    return Anchor{std::move(id), std::move(billingAnchor), std::move(start), std::move(end)};
}

// Everything one call produces: the line is its return value, and the other three are filled
// through references.
struct Outcome {
    std::optional<FixedSubscription> line;
    std::vector<std::string> issues;
    std::vector<FixedSubscription> coverage;
    bool isEstimate = false;
};

// The kind does two jobs: issue texts carry it as it is, while the line carries a display name
// derived from it, "Account" for "account" and "example.com" for the rest. estimateBefore sets the
// flag ahead of the call, so a test can tell a flag left alone from one that was cleared.
Outcome run(const Subscription& s, const std::vector<Anchor>& anchors = {},
            const Cycle& cycle = kNovember, const std::string& kind = "account",
            bool estimateBefore = false) {
    Outcome out;
    out.isEstimate = estimateBefore;
    const std::string name = kind == "account" ? "Account" : "example.com";
    std::vector<FixedPiece> pieces;
    // The index is a temporary that lives just for this call, so nothing kept in the outcome may
    // depend on it.
    out.line = fixedSubscriptionLine(s, name, kind, AnchorIndex(anchors), cycle, out.issues,
                                     pieces, out.isEstimate);
    // Pieces carry no name: given the line's, they compare with whole lines.
    for (const FixedPiece& piece : pieces) {
        // Pieces keep the order in which they were added, and the tests compare that order too:
        // the reported period, then earlier periods from the nearest back, then later ones.
        out.coverage.push_back(FixedSubscription{std::string(piece.id), std::string(piece.currency),
                                                 piece.price, piece.period, name});
    }
    return out;
}

// The currency is fixed to USD, as in paidMonthly. An empty price means that the amount is
// unknown, which does not compare equal to a price of zero.
FixedSubscription line(std::optional<Decimal> price, const Cycle& p,
                       const std::string& name = "Account", const std::string& id = "sub-1") {
    return FixedSubscription{id, "USD", std::move(price), p, name};
}

// The part of a price that a segment is of its period, as the coverage computes it.
Decimal share(const char* price, double segmentDays, double periodDays) {
    // Expected prices are compared exactly, so this must repeat the same arithmetic: a ratio of
    // seconds as a double, turned into a decimal and then multiplied. Working out 10 × 26 / 31 in
    // decimals could differ in the last digits and fail the comparison.
    return dec(price) * Decimal::fromDouble(segmentDays * 86400 / (periodDays * 86400));
}

// For subscriptions that must vanish silently. It holds just for runs that began with the estimate
// flag clear, because a call does not clear one that was already set.
void expectNothing(const Outcome& o) {
    EXPECT_EQ(o.line, std::nullopt);
    EXPECT_TRUE(o.issues.empty());
    EXPECT_TRUE(o.coverage.empty());
    EXPECT_FALSE(o.isEstimate);
}

// --- outcomes by state ---------------------------------------------------------------------

TEST(SubscriptionCoverage, MonthlySubscriptionRecursBackIntoTheCycle) {
    // The cycle starts on 11-01 and the reported period on 11-15, so one step back to 10-15 is
    // enough. Derived periods are kept whole with their full price rather than cut to the cycle,
    // and having one makes the result an estimate. The line itself holds just the reported period.
    const auto o = run(paidMonthly());
    EXPECT_EQ(o.line, line(dec("10"), period("2026-11-15", "2026-12-15")));
    EXPECT_EQ(o.coverage, (std::vector<FixedSubscription>{
                              line(dec("10"), period("2026-11-15", "2026-12-15")),
                              line(dec("10"), period("2026-10-15", "2026-11-15")),
                          }));
    EXPECT_TRUE(o.isEstimate);
    EXPECT_TRUE(o.issues.empty());
}

TEST(SubscriptionCoverage, BackwardWalkStopsAtTheInitialStartWithAProratedSegment) {
    auto s = paidMonthly();
    // The step back would give 10-15 to 11-15, 31 days. The subscription began on 10-20, so 26 of
    // them remain and the price becomes 10 × 26 / 31, about 8.39.
    s.initial_period_start = "2026-10-20T00:00:00Z";
    const auto o = run(s);
    ASSERT_EQ(o.coverage.size(), 2u);
    EXPECT_EQ(o.coverage[1], line(share("10", 26, 31), period("2026-10-20", "2026-11-15")));
    EXPECT_TRUE(o.isEstimate);
    EXPECT_TRUE(o.issues.empty());
}

TEST(SubscriptionCoverage, NoAdjacentPeriodWhenTheSubscriptionBeganWithTheReportedOne) {
    auto s = paidMonthly();
    // With equal starts there is nothing earlier to cover, so the 14 uncovered days at the start
    // of November are not an issue.
    s.initial_period_start = s.current_period_start;
    for (const bool before : {false, true}) {
        SCOPED_TRACE(before);
        const auto o = run(s, {}, kNovember, "account", before);
        EXPECT_EQ(
            o.coverage,
            (std::vector<FixedSubscription>{line(dec("10"), period("2026-11-15", "2026-12-15"))}));
        EXPECT_EQ(o.isEstimate, before);  // never cleared here
        EXPECT_TRUE(o.issues.empty());
    }
}

TEST(SubscriptionCoverage, WeeklySubscriptionWalksBothWays) {
    auto s = paidMonthly();
    s.frequency = "weekly";
    // Three steps back, to 11-13, 11-06 and 10-30, are needed to pass 11-01; one step forward, to
    // 12-04, passes 12-01. Both walks therefore run in a single call.
    s.current_period_start = "2026-11-20T00:00:00Z";
    s.current_period_end = "2026-11-27T00:00:00Z";
    s.initial_period_start = "2020-01-01T00:00:00Z";
    const auto o = run(s);
    EXPECT_EQ(o.coverage, (std::vector<FixedSubscription>{
                              line(dec("10"), period("2026-11-20", "2026-11-27")),
                              line(dec("10"), period("2026-11-13", "2026-11-20")),
                              line(dec("10"), period("2026-11-06", "2026-11-13")),
                              line(dec("10"), period("2026-10-30", "2026-11-06")),
                              line(dec("10"), period("2026-11-27", "2026-12-04")),
                          }));
    EXPECT_TRUE(o.isEstimate);
    EXPECT_TRUE(o.issues.empty());
}

TEST(SubscriptionCoverage, YearlyPeriodAroundTheCycleNeedsNoWalk) {
    auto s = paidMonthly();
    s.frequency = "yearly";
    s.price = dec("120");
    // The reported year contains all of November, so no period is derived. The piece keeps the
    // full 120 and the flag stays clear; taking the cycle's part of the price is not done at this
    // stage.
    s.current_period_start = "2026-03-01T00:00:00Z";
    s.current_period_end = "2027-03-01T00:00:00Z";
    s.initial_period_start = "2019-03-01T00:00:00Z";
    const auto o = run(s);
    EXPECT_EQ(
        o.coverage,
        (std::vector<FixedSubscription>{line(dec("120"), period("2026-03-01", "2027-03-01"))}));
    EXPECT_FALSE(o.isEstimate);
    EXPECT_TRUE(o.issues.empty());
}

TEST(SubscriptionCoverage, CancelledSubscriptionIsCoveredUntilItsAnchorEnds) {
    // The anchor's end cuts the coverage to 19 of 30 days, 10 × 19 / 30 or about 6.33, while the
    // line still shows the full reported period and price. The end is known and not derived, so
    // the result is no estimate.
    auto s = paidMonthly();
    s.state = "Cancelled";
    s.current_period_start = "2026-11-01T00:00:00Z";
    s.current_period_end = "2026-12-01T00:00:00Z";
    const auto o = run(s, {anchor("sub-1", "2026-05-01T00:00:00Z", "2026-05-01T00:00:00Z",
                                  "2026-11-20T00:00:00Z")});
    EXPECT_EQ(o.line, line(dec("10"), period("2026-11-01", "2026-12-01")));
    EXPECT_EQ(o.coverage, (std::vector<FixedSubscription>{
                              line(share("10", 19, 30), period("2026-11-01", "2026-11-20"))}));
    EXPECT_TRUE(o.issues.empty());
    EXPECT_FALSE(o.isEstimate);
}

TEST(SubscriptionCoverage, SubscriptionsThatEndedBeforeTheCycleLeaveNoTrace) {
    struct Case {
        const char* name;
        const char* state;
        std::optional<std::string> anchorEnd;
        const char* reportedEnd;
    };
    // The end that decides is the anchor's when it can be read, otherwise the reported one. An end
    // equal to the cycle's start already counts as before it, because ends are exclusive; an
    // unreadable anchor end such as "soon" falls back without an issue of its own.
    const std::vector<Case> cases = {
        {"cancelled, anchor ends at the cycle start", "Cancelled", "2026-11-01T00:00:00Z",
         "2026-12-01T00:00:00Z"},
        {"cancelled, anchor ended before", "Cancelled", "2026-10-03T00:00:00Z",
         "2026-12-01T00:00:00Z"},
        {"cancelled, no anchor end, period ends at the cycle start", "Cancelled", std::nullopt,
         "2026-11-01T00:00:00Z"},
        {"cancelled, unreadable anchor end, period ended before", "Cancelled", "soon",
         "2026-10-20T00:00:00Z"},
        {"expired, anchor ended before", "Expired", "2026-10-31T23:59:59Z", "2026-12-01T00:00:00Z"},
        {"expired, period ended before", "Expired", std::nullopt, "2026-10-15T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = paidMonthly();
        s.state = c.state;
        // Earlier than each reported end in the table, so that no row turns into a case of an
        // invalid period.
        s.current_period_start = "2026-09-15T00:00:00Z";
        s.current_period_end = c.reportedEnd;
        expectNothing(
            run(s, {anchor("sub-1", "2026-05-15T00:00:00Z", "2026-05-15T00:00:00Z", c.anchorEnd)}));
    }
}

TEST(SubscriptionCoverage, CancelledWithoutAnAnchorEndCannotBeCoveredBeyondItsPeriod) {
    auto s = paidMonthly();
    s.state = "Cancelled";
    // The reported period covers the cycle up to 11-15. Without an anchor end nobody can tell
    // whether the subscription ran on, so the days up to 12-01 are reported as incomplete instead
    // of being filled by a forward walk.
    s.current_period_start = "2026-10-15T00:00:00Z";
    s.current_period_end = "2026-11-15T00:00:00Z";
    const auto o = run(s);
    EXPECT_EQ(o.issues, (std::vector<std::string>{"Cancelled subscription end unavailable: account",
                                                  "Subscription coverage incomplete: account"}));
    EXPECT_EQ(o.line, line(dec("10"), period("2026-10-15", "2026-11-15")));
    EXPECT_EQ(
        o.coverage,
        (std::vector<FixedSubscription>{line(dec("10"), period("2026-10-15", "2026-11-15"))}));
    EXPECT_FALSE(o.isEstimate);
}

TEST(SubscriptionCoverage, ActiveSubscriptionWithAnAnchorEndDoesNotRecur) {
    auto s = paidMonthly();
    // The end lies months after the cycle, yet its mere presence rules out recurrence. The gap
    // from 11-01 to 11-15 then stays open and shows as incomplete.
    const auto o = run(s, {anchor("sub-1", "2026-05-15T00:00:00Z", "2026-05-15T00:00:00Z",
                                  "2027-03-01T00:00:00Z")});
    EXPECT_EQ(o.issues, std::vector<std::string>{"Subscription coverage incomplete: account"});
    EXPECT_EQ(
        o.coverage,
        (std::vector<FixedSubscription>{line(dec("10"), period("2026-11-15", "2026-12-15"))}));
    EXPECT_FALSE(o.isEstimate);
}

TEST(SubscriptionCoverage, StatesWithoutALine) {
    struct Case {
        const char* name;
        std::optional<std::string> state;
        std::optional<std::string> reportedEnd;
        const char* kind;
        std::vector<std::string> issues;
    };
    // No anchors are passed, so the reported end decides for the expired rows. Their missing or
    // unreadable end gives the expired issue and not the incomplete note, which shows that the
    // state is judged before the required dates. State names match by exact case, so "paid" is
    // unknown, and a failed subscription is dropped without an issue.
    const std::vector<Case> cases = {
        {"failed", "Failed", "2026-12-15T00:00:00Z", "account", {}},
        {"unknown state, lower case",
         "paid",
         "2026-12-15T00:00:00Z",
         "account",
         {"Unknown subscription state: account"}},
        {"unknown state",
         "Suspended",
         "2026-12-15T00:00:00Z",
         "zone",
         {"Unknown subscription state: zone"}},
        {"expired, no end at all",
         "Expired",
         std::nullopt,
         "zone",
         {"Expired subscription coverage unavailable: zone"}},
        {"expired, unreadable end",
         "Expired",
         "tomorrow",
         "account",
         {"Expired subscription coverage unavailable: account"}},
        {"expired after the cycle start",
         "Expired",
         "2026-11-02T00:00:00Z",
         "account",
         {"Expired subscription coverage unavailable: account"}},
        {"no state",
         std::nullopt,
         "2026-12-15T00:00:00Z",
         "zone",
         {"Incomplete subscription: zone; missing=state; invalid_dates=; plan=missing; "
          "price=nonzero; state=missing; frequency=monthly; rate_plan_present=false; "
          "plan_currency_present=false"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = paidMonthly();
        s.state = c.state;
        s.current_period_end = c.reportedEnd;
        const auto o = run(s, {}, kNovember, c.kind);
        EXPECT_EQ(o.line, std::nullopt);
        EXPECT_EQ(o.issues, c.issues);
        EXPECT_TRUE(o.coverage.empty());
        EXPECT_FALSE(o.isEstimate);
    }
}

TEST(SubscriptionCoverage, ExpiredUsesTheAnchorEndBeforeThePeriodEnd) {
    auto s = paidMonthly();
    s.state = "Expired";
    s.current_period_end = "2026-10-01T00:00:00Z";  // before the cycle, but the anchor decides
    // The anchor's end, 11-10, lies inside the cycle and raises the issue. Had 10-01 been used,
    // the subscription would have ended before the cycle and left no issue at all.
    const auto o = run(s, {anchor("sub-1", "2026-05-15T00:00:00Z", "2026-05-15T00:00:00Z",
                                  "2026-11-10T00:00:00Z")});
    EXPECT_EQ(o.issues,
              std::vector<std::string>{"Expired subscription coverage unavailable: account"});
    EXPECT_EQ(o.line, std::nullopt);
}

TEST(SubscriptionCoverage, FreePlanRuleComesBeforeTheRequiredData) {
    Subscription free;
    // The rule needs all of these together: state "Paid", frequency "not-applicable", a price
    // equal to zero however it is written, and a plan that is not marked as externally managed.
    free.state = "Paid";
    free.frequency = "not-applicable";
    free.price = dec("0.00");
    free.current_period_start = "2026-11-15T00:00:00Z";
    free.current_period_end = "2026-12-15T00:00:00Z";
    // No id and no currency: still nothing at all.
    expectNothing(run(free));

    // The last field of RatePlan marks external management. Both false and absent leave the free
    // rule in force; true takes the subscription out of it, as the next test shows.
    auto notManaged = free;
    notManaged.rate_plan = RatePlan{"free", std::nullopt, false};
    expectNothing(run(notManaged));
    notManaged.rate_plan = RatePlan{"free", "USD", std::nullopt};
    expectNothing(run(notManaged));

    // Not free: another state, a price, or another frequency.
    for (auto variant : {std::string("state"), std::string("price"), std::string("frequency")}) {
        // Each variant breaks one condition of the rule and leaves the rest. The absent id and
        // currency, ignored until then, now reach the required-data check and produce the note.
        SCOPED_TRACE(variant);
        auto s = free;
        if (variant == "state")
            s.state = "Trial";
        if (variant == "price")
            s.price = dec("0.01");
        if (variant == "frequency")
            s.frequency = "monthly";
        const auto o = run(s);
        // Stops the test unless there is exactly one issue, because the next lines index the first
        // element.
        ASSERT_EQ(o.issues.size(), 1u);
        EXPECT_TRUE(
            o.issues[0].starts_with("Incomplete subscription: account; missing=id,currency;"))
            << o.issues[0];
    }
}

TEST(SubscriptionCoverage, ExternallyManagedFreePlanKeepsAZeroLine) {
    Subscription s;
    s.id = "sub-1";
    s.currency = "USD";
    s.state = "Paid";
    s.frequency = "not-applicable";
    s.price = dec("0");
    s.current_period_start = "2026-11-01T00:00:00Z";
    s.current_period_end = "2026-12-01T00:00:00Z";
    // The external mark alone separates this from the silent free case: the line and its piece are
    // kept, with a price of zero rather than none.
    s.rate_plan = RatePlan{"partners_free", std::nullopt, true};
    auto o = run(s);
    EXPECT_EQ(o.line, line(dec("0"), kNovember));
    EXPECT_EQ(o.coverage, std::vector<FixedSubscription>{line(dec("0"), kNovember)});
    EXPECT_TRUE(o.issues.empty());

    // When adjacent periods are needed, "not-applicable" cannot recur.
    s.current_period_start = "2026-11-10T00:00:00Z";
    // The cycle's first nine days now come before the reported start while the subscription
    // already existed, so an earlier period is needed. The frequency gives no step to derive it
    // with.
    s.initial_period_start = "2026-01-10T00:00:00Z";
    o = run(s);
    EXPECT_EQ(o.line, line(dec("0"), period("2026-11-10", "2026-12-01")));
    EXPECT_EQ(o.issues, std::vector<std::string>{"Subscription coverage incomplete: account"});
}

TEST(SubscriptionCoverage, ZeroPriceOutsideTheFreePlanRuleGivesZeroLines) {
    auto s = paidMonthly();
    // Zero is a known price, so there is no note about a missing one. The monthly frequency keeps
    // the subscription outside the free rule, and recurrence works as for a paid one.
    s.price = dec("0");
    const auto o = run(s);
    EXPECT_EQ(o.line, line(dec("0"), period("2026-11-15", "2026-12-15")));
    EXPECT_EQ(o.coverage, (std::vector<FixedSubscription>{
                              line(dec("0"), period("2026-11-15", "2026-12-15")),
                              line(dec("0"), period("2026-10-15", "2026-11-15")),
                          }));
    EXPECT_TRUE(o.issues.empty());
}

TEST(SubscriptionCoverage, MissingPriceKeepsTheLinesWithoutPrice) {
    auto s = paidMonthly();
    // The price is the one required value whose absence does not end the work: the note is added,
    // and then the line and the coverage are made with an empty price. Dropping them would hide
    // that the subscription exists.
    s.price = std::nullopt;
    const auto o = run(s);
    EXPECT_EQ(o.issues,
              std::vector<std::string>{
                  "Incomplete subscription: account; missing=price; invalid_dates=; plan=missing; "
                  "price=missing; state=Paid; frequency=monthly; rate_plan_present=false; "
                  "plan_currency_present=false"});
    EXPECT_EQ(o.line, line(std::nullopt, period("2026-11-15", "2026-12-15")));
    EXPECT_EQ(o.coverage, (std::vector<FixedSubscription>{
                              line(std::nullopt, period("2026-11-15", "2026-12-15")),
                              line(std::nullopt, period("2026-10-15", "2026-11-15")),
                          }));
    EXPECT_TRUE(o.isEstimate);
}

TEST(SubscriptionCoverage, MissingRequiredDataGivesTheNoteAndNothingElse) {
    struct Case {
        const char* name;
        void (*change)(Subscription&);
        const char* missing;
        const char* invalid;
    };
    // An absent value is listed under missing, and a date that is present but cannot be parsed
    // under invalid_dates. A bare "2026-12-15" is in the second group because a timestamp needs
    // its time part. Each of these ends the work after the note.
    const std::vector<Case> cases = {
        {"no id", [](Subscription& s) { s.id.reset(); }, "id", ""},
        {"no currency", [](Subscription& s) { s.currency.reset(); }, "currency", ""},
        {"no start", [](Subscription& s) { s.current_period_start.reset(); },
         "current_period_start", ""},
        {"unreadable end", [](Subscription& s) { s.current_period_end = "2026-12-15"; }, "",
         "current_period_end"},
        {"both dates unreadable",
         [](Subscription& s) {
             s.current_period_start = "";
             s.current_period_end = "x";
         },
         "", "current_period_start,current_period_end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = paidMonthly();
        c.change(s);
        const auto o = run(s);
        EXPECT_EQ(o.line, std::nullopt);
        EXPECT_TRUE(o.coverage.empty());
        EXPECT_EQ(o.issues, std::vector<std::string>{
                                std::string("Incomplete subscription: account; missing=") +
                                c.missing + "; invalid_dates=" + c.invalid +
                                "; plan=missing; price=nonzero; state=Paid; frequency=monthly; "
                                "rate_plan_present=false; plan_currency_present=false"});
    }
}

// --- the reported period ----------------------------------------------------------------------

TEST(SubscriptionCoverage, EmptyReportedPeriodIsInvalidButTheWalksStillRun) {
    auto s = paidMonthly();
    // The end must lie strictly after the start. The boundary still serves both walks as a
    // starting point: the cycle begins before 11-15 and ends after it, so one step each way is
    // needed.
    s.current_period_end = s.current_period_start;
    const auto o = run(s);
    EXPECT_EQ(o.line, line(dec("10"), period("2026-11-15", "2026-11-15")));
    EXPECT_EQ(o.issues, std::vector<std::string>{"Invalid subscription period: account"});
    // Backward 10-15 to 11-15, forward 11-15 to 12-15; nothing for the empty period itself.
    EXPECT_EQ(o.coverage, (std::vector<FixedSubscription>{
                              line(dec("10"), period("2026-10-15", "2026-11-15")),
                              line(dec("10"), period("2026-11-15", "2026-12-15")),
                          }));
    EXPECT_TRUE(o.isEstimate);
}

TEST(SubscriptionCoverage, ReversedReportedPeriodIsInvalid) {
    auto s = paidMonthly();
    // A frequency that cannot recur keeps the walks out, leaving just the two issues: the bad
    // period first, then the coverage that it fails to give.
    s.frequency = "not-applicable";
    s.current_period_start = "2026-11-20T00:00:00Z";
    s.current_period_end = "2026-11-10T00:00:00Z";
    const auto o = run(s);
    EXPECT_EQ(o.issues, (std::vector<std::string>{"Invalid subscription period: account",
                                                  "Subscription coverage incomplete: account"}));
    EXPECT_TRUE(o.coverage.empty());
}

TEST(SubscriptionCoverage, ReportedPeriodIsCutToTheInitialStartAndAnchorEnd) {
    auto s = paidMonthly();
    // Of the 30 days from 11-15 to 12-15, the 25 from 11-20 on are covered: 10 × 25 / 30, about
    // 8.33.
    s.initial_period_start = "2026-11-20T00:00:00Z";  // later than the reported start
    auto o = run(s);
    EXPECT_EQ(o.coverage, (std::vector<FixedSubscription>{
                              line(share("10", 25, 30), period("2026-11-20", "2026-12-15"))}));
    EXPECT_TRUE(o.issues.empty());  // no backward coverage wanted before the first period

    // An anchor that ended before the reported period began: no coverage of it at all.
    s = paidMonthly();
    // The state is still "Paid", so the rule that drops cancelled and expired subscriptions does
    // not apply. The line is kept although the anchor's end on 10-10 leaves no part of the period
    // to cover.
    s.current_period_start = "2026-10-15T00:00:00Z";
    s.current_period_end = "2026-11-15T00:00:00Z";
    o = run(s, {anchor("sub-1", "2026-05-15T00:00:00Z", "2026-05-15T00:00:00Z",
                       "2026-10-10T00:00:00Z")});
    EXPECT_EQ(o.line, line(dec("10"), period("2026-10-15", "2026-11-15")));
    EXPECT_TRUE(o.coverage.empty());
    EXPECT_TRUE(o.issues.empty());  // the anchor end is not after the reported end
}

TEST(SubscriptionCoverage, ReportedPeriodIsCoveredEvenOutsideTheCycle) {
    auto s = paidMonthly();
    // The reported period is added without asking whether it meets the cycle; that test applies to
    // derived periods. It starts before the cycle, so the walk goes forward alone.
    s.current_period_start = "2026-09-01T00:00:00Z";
    s.current_period_end = "2026-10-01T00:00:00Z";
    s.initial_period_start = "2026-01-01T00:00:00Z";
    const auto o = run(s);
    // 10-01 to 11-01 ends exactly at the cycle start: walked through, not added.
    EXPECT_EQ(o.coverage, (std::vector<FixedSubscription>{
                              line(dec("10"), period("2026-09-01", "2026-10-01")),
                              line(dec("10"), period("2026-11-01", "2026-12-01")),
                          }));
    EXPECT_TRUE(o.isEstimate);
    EXPECT_TRUE(o.issues.empty());
}

// --- matching anchor ----------------------------------------------------------------------------

TEST(SubscriptionCoverage, OnlyTheFirstAnchorWithTheExactIdCounts) {
    auto s = paidMonthly();
    // Without an initial start of its own, the subscription takes the one of the matching anchor.
    // That makes it visible in the result which of the three anchors was chosen.
    s.initial_period_start.reset();
    const std::vector<Anchor> anchors = {
        anchor("SUB-1", "2026-01-05T00:00:00Z", "2026-01-05T00:00:00Z", "2026-11-16T00:00:00Z"),
        anchor("sub-1", "2026-01-31T12:00:00Z", "2026-11-05T00:00:00Z"),
        anchor("sub-1", "2026-01-01T00:00:00Z", "2020-01-01T00:00:00Z", "2026-11-16T00:00:00Z"),
    };
    // A match by "SUB-1" or by the later duplicate would bring in an end on 11-16, which would cut
    // the reported piece and forbid the earlier one.
    const auto o = run(s, anchors);
    // The second anchor gives the initial start (11-05) and the anchor day (31, so the
    // period before the reported one starts on 10-31); the third, with its end, is ignored.
    EXPECT_EQ(o.coverage, (std::vector<FixedSubscription>{
                              line(dec("10"), period("2026-11-15", "2026-12-15")),
                              line(share("10", 10, 15), period("2026-11-05", "2026-11-15")),
                          }));
    EXPECT_TRUE(o.issues.empty());
}

TEST(SubscriptionCoverage, AnchorIdsCompareAsCanonicallyEquivalentTexts) {
    auto s = paidMonthly();
    // The same word in two encodings: one code point for the accented letter here, a plain "e"
    // followed by a combining accent in the anchor. Without a match there would be no end on
    // 12-01, and an earlier period would be added as a second piece.
    s.id = "caf\u00e9";
    const auto o = run(s, {anchor("cafe\u0301", "2026-01-15T00:00:00Z", "2026-01-15T00:00:00Z",
                                  "2026-12-01T00:00:00Z")});
    ASSERT_EQ(o.coverage.size(), 1u);
    EXPECT_EQ(o.coverage[0].period, period("2026-11-15", "2026-12-01"));
}

TEST(SubscriptionCoverage, AnchorDayComesFromTheAnchorElseTheReportedStart) {
    auto s = paidMonthly();
    s.current_period_start = "2026-11-15T08:30:00Z";
    s.current_period_end = "2026-12-15T08:30:00Z";
    // Stepping back a month takes the day 31 from the billing anchor but keeps 08:30 from the
    // reported boundary; the anchor's own 23:00 is not used.
    auto o = run(s, {anchor("sub-1", "2025-01-31T23:00:00Z", "2020-01-01T00:00:00Z")});
    ASSERT_EQ(o.coverage.size(), 2u);
    const Cycle fromAnchorDay{at("2026-10-31T08:30:00Z"), at("2026-11-15T08:30:00Z")};
    EXPECT_EQ(o.coverage[1].period, fromAnchorDay);

    // An unreadable billing anchor leaves the day of the reported start, the 15th, without failing
    // the recurrence.
    o = run(s, {anchor("sub-1", "unreadable", "2020-01-01T00:00:00Z")});
    ASSERT_EQ(o.coverage.size(), 2u);
    const Cycle fromReportedStart{at("2026-10-15T08:30:00Z"), at("2026-11-15T08:30:00Z")};
    EXPECT_EQ(o.coverage[1].period, fromReportedStart);
}

// --- the walks --------------------------------------------------------------------------------

TEST(SubscriptionCoverage, SegmentsThatOnlyTouchTheCycleAreLeftOut) {
    // The cycle's end is exclusive, so a period that begins on 12-01 shares no time with November.
    // The walk must still pass through it to reach the one from 11-01, after which the cycle's
    // start is reached and the walk ends.
    auto s = paidMonthly();
    s.current_period_start = "2027-01-01T00:00:00Z";
    s.current_period_end = "2027-02-01T00:00:00Z";
    s.initial_period_start = "2026-01-01T00:00:00Z";
    const auto o = run(s);
    // 2026-12-01 to 2027-01-01 starts exactly at the cycle end: walked through, not added.
    EXPECT_EQ(o.coverage, (std::vector<FixedSubscription>{
                              line(dec("10"), period("2027-01-01", "2027-02-01")),
                              line(dec("10"), period("2026-11-01", "2026-12-01")),
                          }));
    EXPECT_TRUE(o.isEstimate);
    EXPECT_TRUE(o.issues.empty());
}

TEST(SubscriptionCoverage, RecurrenceLimitEndsAWalkShortOfTheCycle) {
    auto s = paidMonthly();
    s.frequency = "weekly";
    s.initial_period_start = "1990-01-01T00:00:00Z";
    s.current_period_start = "2029-06-01T00:00:00Z";  // about 130 weeks after the cycle
    s.current_period_end = "2029-06-08T00:00:00Z";
    // A walk takes at most 120 steps. That many weeks before 2029-06-01 is 2027-02-12, still after
    // the cycle, so no derived period is added and the flag stays clear; the issue tells that the
    // gap was not filled.
    const auto o = run(s);
    EXPECT_EQ(o.coverage.size(), 1u);
    EXPECT_FALSE(o.isEstimate);
    EXPECT_EQ(o.issues, std::vector<std::string>{"Subscription recurrence limit reached: account"});
}

TEST(SubscriptionCoverage, EachWalkHasItsOwnLimit) {
    // About 115 weeks back and 115 forward: either walk alone stays within 120.
    auto s = paidMonthly();
    s.frequency = "weekly";
    s.initial_period_start = "1990-01-01T00:00:00Z";
    s.current_period_start = "2026-01-01T00:00:00Z";
    s.current_period_end = "2026-01-08T00:00:00Z";
    // The walks take 230 steps together, so a counter shared by both would run out during the
    // second one.
    const auto o = run(s, {}, period("2023-10-20", "2028-03-20"));
    // The streamed text is evaluated only when the check fails, and then there is a first issue to
    // read.
    EXPECT_TRUE(o.issues.empty()) << o.issues.front();
    EXPECT_EQ(o.coverage.size(), 1u + 115u + 115u);
}

TEST(SubscriptionCoverage, CannotCalculateRecurrenceAtTheEdgeOfTheCalendar) {
    // The first day the calendar holds: one period before it there is no date.
    const calendar::Date first = calendar::dateOf(Instant{Instant::earliest});
    const std::string firstDay = calendar::isoDate(first);
    const std::string tenDaysLater = calendar::isoDate(calendar::addingDays(first, 10));
    auto s = paidMonthly();
    s.initial_period_start = firstDay + "T00:00:00Z";
    s.current_period_start = tenDaysLater + "T00:00:00Z";
    s.current_period_end = calendar::isoDate(calendar::addingDays(first, 40)) + "T00:00:00Z";
    // The cycle starts ten days before the reported period and ends inside it, so only the
    // backward walk runs. Its first step has no date, and a walk that stops short of its goal adds
    // the limit issue after the calculation one.
    auto o = run(s, {}, Cycle{day(firstDay), day(tenDaysLater) + 86400.0});
    EXPECT_EQ(o.issues,
              (std::vector<std::string>{"Cannot calculate subscription recurrence: account",
                                        "Subscription recurrence limit reached: account"}));
    EXPECT_EQ(o.coverage.size(), 1u);

    // The same for the forward walk: a month after 9999-12-15 falls in the year 10000, which has
    // no date here. The cycle's end is reached by adding seconds because a date text could not
    // express it.
    s.current_period_start = "9999-11-15T00:00:00Z";
    s.current_period_end = "9999-12-15T00:00:00Z";
    o = run(s, {}, Cycle{day("9999-12-01"), day("9999-12-15") + 40 * 86400.0});
    EXPECT_EQ(o.issues,
              (std::vector<std::string>{"Cannot calculate subscription recurrence: account",
                                        "Subscription recurrence limit reached: account"}));
}

TEST(SubscriptionCoverage, ForwardWalkReachesItsLimitOnItsOwn) {
    // Reported about 130 weeks before the cycle ends; nothing is needed backward.
    auto s = paidMonthly();
    s.frequency = "weekly";
    s.initial_period_start = "2024-05-01T00:00:00Z";
    s.current_period_start = "2024-05-24T00:00:00Z";
    s.current_period_end = "2024-05-31T00:00:00Z";
    // The walk starts from the end on 2024-05-31, and 120 weeks later it has reached 2026-09-18,
    // short of November. The reported start lies before the cycle, so this issue can come from the
    // forward walk alone.
    const auto o = run(s);
    EXPECT_EQ(o.coverage.size(), 1u);
    EXPECT_FALSE(o.isEstimate);
    EXPECT_EQ(o.issues, std::vector<std::string>{"Subscription recurrence limit reached: account"});
}

TEST(SubscriptionCoverage, AdjacentPeriodsAreNeededOnlyWhereTheCycleReachesBeyond) {
    // "not-applicable" cannot recur, so every need shows as "coverage incomplete".
    struct Case {
        const char* name;
        const char* reportedStart;
        const char* reportedEnd;
        std::optional<std::string> initialStart;
        std::optional<std::string> anchorEnd;
        bool needed;
    };
    // Earlier periods are needed when the cycle starts before the reported start and the initial
    // start is absent or earlier too. Later ones are needed when the cycle ends after the reported
    // end and the anchor's end is absent or later too. The comparisons are strict, so the rows
    // pair an exact match with a difference of one second. An unknown initial start counts as a
    // need, since earlier periods cannot be ruled out.
    const std::vector<Case> cases = {
        {"reported period is the cycle", "2026-11-01", "2026-12-01", "2026-01-01", std::nullopt,
         false},
        {"cycle starts a second earlier", "2026-11-01T00:00:01Z", "2026-12-01", "2026-01-01",
         std::nullopt, true},
        {"cycle ends a second later", "2026-11-01", "2026-11-30T23:59:59Z", "2026-01-01",
         std::nullopt, true},
        {"initial start at the reported start", "2026-11-10", "2026-12-01", "2026-11-10",
         std::nullopt, false},
        {"initial start a second before", "2026-11-10", "2026-12-01", "2026-11-09T23:59:59Z",
         std::nullopt, true},
        {"no initial start", "2026-11-10", "2026-12-01", std::nullopt, std::nullopt, true},
        {"anchor ends with the reported period", "2026-11-01", "2026-11-20", "2026-01-01",
         "2026-11-20", false},
        {"anchor ends a second later", "2026-11-01", "2026-11-20", "2026-01-01",
         "2026-11-20T00:00:01Z", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Does for text what day does for instants: subscriptions and anchors hold their
        // timestamps as text.
        const auto stamp = [](const std::string& text) {
            return text.size() == 10 ? text + "T00:00:00Z" : text;
        };
        auto s = paidMonthly();
        s.frequency = "not-applicable";
        s.current_period_start = stamp(c.reportedStart);
        s.current_period_end = stamp(c.reportedEnd);
        s.initial_period_start =
            c.initialStart ? std::optional(stamp(*c.initialStart)) : std::nullopt;
        std::vector<Anchor> anchors;
        // Rows without an end get no anchor at all, so for them the subscription's own fields
        // decide.
        if (c.anchorEnd) {
            anchors.push_back(anchor("sub-1", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z",
                                     stamp(*c.anchorEnd)));
        }
        const auto o = run(s, anchors);
        EXPECT_EQ(o.issues,
                  c.needed ? std::vector<std::string>{"Subscription coverage incomplete: account"}
                           : std::vector<std::string>{});
        // The outcome stays at the reported period in all rows, whether or not more was needed.
        EXPECT_EQ(o.coverage.size(), 1u);
    }
}

TEST(SubscriptionCoverage, IssuesOfOneSubscriptionComeInStepOrder) {
    auto s = paidMonthly();
    s.state = "Cancelled";
    s.current_period_start = "2026-11-15T00:00:00Z";
    s.current_period_end = "2026-11-15T00:00:00Z";
    // Clearing the price and not, say, the id matters: the note is then added without ending the
    // work, so the later steps can add their issues behind it.
    s.price.reset();
    const auto o = run(s, {}, kNovember, "zone");
    // The note is taken from the function itself, since this test is about order; its wording is
    // checked further down. Issues name the kind, "zone", while the line below carries the display
    // name.
    EXPECT_EQ(o.issues, (std::vector<std::string>{
                            incompleteSubscriptionNote(s, "zone"),
                            "Cancelled subscription end unavailable: zone",
                            "Invalid subscription period: zone",
                            "Subscription coverage incomplete: zone",
                        }));
    EXPECT_EQ(o.line, line(std::nullopt, period("2026-11-15", "2026-11-15"), "example.com"));
    EXPECT_TRUE(o.coverage.empty());
}

TEST(SubscriptionCoverage, RecurrenceNeedsAnInitialStartAndARecurringFrequency) {
    struct Case {
        const char* name;
        void (*change)(Subscription&);
    };
    // Each row removes one of the two things that recurrence needs. Frequencies match by exact
    // case, so "Monthly" gives no step. None of these gaps brings up the incomplete note by
    // itself, even though the note lists an absent frequency when something else calls for it.
    const std::vector<Case> cases = {
        {"no initial start", [](Subscription& s) { s.initial_period_start.reset(); }},
        {"unreadable initial start", [](Subscription& s) { s.initial_period_start = "soon"; }},
        {"no frequency", [](Subscription& s) { s.frequency.reset(); }},
        {"unknown frequency", [](Subscription& s) { s.frequency = "Monthly"; }},
        {"not-applicable", [](Subscription& s) { s.frequency = "not-applicable"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = paidMonthly();
        c.change(s);
        const auto o = run(s);
        EXPECT_EQ(o.issues, std::vector<std::string>{"Subscription coverage incomplete: account"});
        EXPECT_EQ(o.coverage.size(), 1u);
        EXPECT_FALSE(o.isEstimate);
    }
}

TEST(SubscriptionCoverage, ForwardWalkProratesFromTheInitialStart) {
    // The first period began after the reported period was reported (odd, but possible).
    auto s = paidMonthly();
    s.frequency = "quarterly";
    s.current_period_start = "2026-07-10T00:00:00Z";
    s.current_period_end = "2026-10-10T00:00:00Z";
    s.initial_period_start = "2026-10-25T00:00:00Z";
    // The reported period ended on 10-10, before the initial start, so it gives no piece. The next
    // quarter, 10-10 to 2027-01-10, has 92 days, of which 77 follow 10-25: 10 × 77 / 92, about
    // 8.37.
    const auto o = run(s);
    EXPECT_EQ(o.coverage, (std::vector<FixedSubscription>{
                              line(share("10", 77, 92), period("2026-10-25", "2027-01-10"))}));
    EXPECT_TRUE(o.issues.empty());
}

// --- periodDate ----------------------------------------------------------------------------------

TEST(PeriodDate, StepsByCalendarPeriodsOnTheAnchorDay) {
    struct Case {
        const char* from;
        int n;
        const char* frequency;
        int anchorDay;
        const char* expected;  // "" for none
    };
    // The anchor day is cut to the length of the month, 31 to 28 in February, and is applied anew
    // at each step. That is why the second row returns to 03-31; stepping from the boundary's own
    // day would stay on the 28th. Weeks ignore the anchor day and move by seven days. A frequency
    // the function does not know steps by a month, so callers must screen frequencies first, as
    // the line's code does for "Monthly".
    const std::vector<Case> cases = {
        {"2026-03-31T10:00:00Z", -1, "monthly", 31, "2026-02-28T10:00:00Z"},
        {"2026-02-28T10:00:00Z", 1, "monthly", 31, "2026-03-31T10:00:00Z"},
        {"2024-03-31T00:00:00Z", -1, "monthly", 31, "2024-02-29T00:00:00Z"},
        {"2026-11-30T00:00:00Z", 1, "quarterly", 30, "2027-02-28T00:00:00Z"},
        {"2026-11-15T00:00:00Z", 1, "yearly", 15, "2027-11-15T00:00:00Z"},
        {"2026-01-15T00:00:00Z", -1, "monthly", 15, "2025-12-15T00:00:00Z"},
        // The day comes from the anchor, the time of day from the boundary.
        {"2026-05-10T23:59:58.250Z", 1, "monthly", 20, "2026-06-20T23:59:58.250Z"},
        {"2026-11-15T00:00:00Z", -1, "something", 1, "2026-10-01T00:00:00Z"},
        {"2026-11-20T06:00:00.5Z", -1, "weekly", 3, "2026-11-13T06:00:00.5Z"},
        {"2026-12-28T00:00:00Z", 1, "weekly", 28, "2027-01-04T00:00:00Z"},
        {"9999-12-15T00:00:00Z", 1, "monthly", 15, ""},
        {"9999-12-31T00:00:00Z", 1, "yearly", 15, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.frequency + " " + std::to_string(c.n));
        const auto result = periodDate(at(c.from), c.n, c.frequency, c.anchorDay);
        if (*c.expected == '\0') {
            EXPECT_EQ(result, std::nullopt);
        } else {
            ASSERT_TRUE(result.has_value());
            // Seconds are compared exactly, so the fraction must survive the step. The fractions
            // used here, .250 and .5, have exact binary forms.
            EXPECT_EQ(result->seconds, at(c.expected).seconds);
        }
    }
}

TEST(PeriodDate, GivesNoneOutsideTheCalendar) {
    const Instant earliest{Instant::earliest};
    const Instant latest{Instant::latest};
    // One day inside the calendar's edge, so that a single step of the shortest period already
    // leaves it. Months take a different path from weeks, hence a check of both at each edge.
    EXPECT_EQ(periodDate(earliest + 86400.0, -1, "weekly", 1), std::nullopt);
    EXPECT_EQ(periodDate(earliest + 86400.0, -1, "monthly", 1), std::nullopt);
    EXPECT_EQ(periodDate(latest - 86400.0, 1, "weekly", 1), std::nullopt);
    EXPECT_EQ(periodDate(latest - 86400.0, 1, "quarterly", 1), std::nullopt);
    // Comparisons with a NaN are false, so a test for being below the first or above the last
    // instant would let it through. It needs to be refused all the same.
    EXPECT_EQ(periodDate(Instant{std::numeric_limits<double>::quiet_NaN()}, 1, "monthly", 1),
              std::nullopt);
    // Month counts past what an int holds (12 × 357913942 wraps to 8 in 32 bits).
    const Instant mid = at("2026-11-15T00:00:00Z");
    EXPECT_EQ(periodDate(mid, 357913942, "yearly", 15), std::nullopt);
    // Three months for each of these quarters makes -6,442,450,944, below what an int holds, and
    // signed overflow is undefined in C++.
    EXPECT_EQ(periodDate(mid, std::numeric_limits<int>::min(), "quarterly", 15), std::nullopt);
    // In days this is 15,032,385,529, so the weekly path needs the same care as the monthly one.
    EXPECT_EQ(periodDate(mid, std::numeric_limits<int>::max(), "weekly", 15), std::nullopt);
}

// --- the note ------------------------------------------------------------------------------------

TEST(IncompleteSubscriptionNote, ReportsCategoriesAndKnownValuesOnly) {
    Subscription zone;
    zone.state = "Paid";
    zone.frequency = "monthly";
    zone.price = dec("0");
    zone.currency = "USD";
    // There is no month 13, so this date is present but unreadable and must appear as invalid, not
    // as missing. The end is left unset to show the other case in the same note.
    zone.current_period_start = "2026-13-01T00:00:00Z";
    zone.rate_plan = RatePlan{"free", std::nullopt, std::nullopt};
    EXPECT_EQ(incompleteSubscriptionNote(zone, "zone"),
              "Incomplete subscription: zone; missing=id,current_period_end; "
              "invalid_dates=current_period_start; plan=free; price=zero; state=Paid; "
              "frequency=monthly; rate_plan_present=true; plan_currency_present=false");

    // Through the line as well: the required-data check appends the same note.
    const auto o = run(zone, {}, kNovember, "zone");
    // The plan is free and the price zero, but the frequency is "monthly", so the free rule does
    // not silence this subscription.
    EXPECT_EQ(o.issues, std::vector<std::string>{incompleteSubscriptionNote(zone, "zone")});

    // Text outside the known sets is given as "other", so what the account's data says does not
    // leak into an issue. The price is likewise reduced to zero, nonzero or missing; -3 counts as
    // nonzero.
    Subscription odd;
    odd.state = "Secret state text";
    odd.frequency = "every full moon";
    odd.price = dec("-3");
    odd.rate_plan = RatePlan{"enterprise-custom", "EUR", true};
    EXPECT_EQ(incompleteSubscriptionNote(odd, "account"),
              "Incomplete subscription: account; missing=id,currency,current_period_start,"
              "current_period_end; invalid_dates=; plan=other; price=nonzero; state=other; "
              "frequency=other; rate_plan_present=true; plan_currency_present=true");

    // An empty subscription fixes the order of the names in the missing list, which follows the
    // note's own sequence. The price comes last, after the dates.
    EXPECT_EQ(incompleteSubscriptionNote(Subscription{}, "account"),
              "Incomplete subscription: account; missing=id,state,frequency,currency,"
              "current_period_start,current_period_end,price; invalid_dates=; plan=missing; "
              "price=missing; state=missing; frequency=missing; rate_plan_present=false; "
              "plan_currency_present=false");
}

TEST(IncompleteSubscriptionNote, NamesEachKnownValue) {
    for (const char* state :
         {"Trial", "Provisioned", "Paid", "AwaitingPayment", "Cancelled", "Failed", "Expired"}) {
        Subscription s;
        s.state = state;
        // The separators on both sides belong to the searched text, so the whole value has to
        // match and not just a part of a longer one.
        EXPECT_NE(incompleteSubscriptionNote(s, "x").find(std::string("; state=") + state + ";"),
                  std::string::npos);
    }
    for (const char* frequency : {"weekly", "monthly", "quarterly", "yearly", "not-applicable"}) {
        Subscription s;
        s.frequency = frequency;
        EXPECT_NE(
            incompleteSubscriptionNote(s, "x").find(std::string("; frequency=") + frequency + ";"),
            std::string::npos);
    }
    Subscription s;
    // Two plan names count as free, compared by exact case: "Free" is already another plan. A plan
    // that is present without a name reads as missing, the same as no plan at all.
    s.rate_plan = RatePlan{"partners_free", std::nullopt, std::nullopt};
    EXPECT_NE(incompleteSubscriptionNote(s, "x").find("; plan=free;"), std::string::npos);
    s.rate_plan = RatePlan{"Free", std::nullopt, std::nullopt};
    EXPECT_NE(incompleteSubscriptionNote(s, "x").find("; plan=other;"), std::string::npos);
    s.rate_plan = RatePlan{};
    EXPECT_NE(incompleteSubscriptionNote(s, "x").find("; plan=missing;"), std::string::npos);
}

// Each subscription finds the first anchor of its id among many, ids compared as canonically
// equivalent texts and by their bytes when they are not well-formed.
TEST(AnchorIndex, EachIdFindsTheFirstAnchorOfItsOwn) {
    std::vector<Anchor> anchors;
    for (int i = 0; i < 1000; ++i) {
        anchors.push_back(anchor("sub-" + std::to_string(i), "first", "2026-01-01T00:00:00Z"));
    }
    // A second anchor for an id that is already present, far behind the first. The differing text
    // in the billing anchor field tells which of them a lookup returned; that text is not a date,
    // and the index does not need it to be.
    anchors.push_back(anchor("sub-7", "repeat", "2026-01-01T00:00:00Z"));
    // These two ids are one and the same to the index, so the decomposed one wins for both
    // spellings because it comes first.
    anchors.push_back(anchor("cafe\u0301", "decomposed", "2026-01-01T00:00:00Z"));
    anchors.push_back(anchor("caf\u00e9", "composed", "2026-01-01T00:00:00Z"));
    // The byte 0xff cannot occur in UTF-8, so this id has no canonical form and is compared byte
    // by byte.
    anchors.push_back(anchor("bad\xff", "malformed", "2026-01-01T00:00:00Z"));
    // Built once the vector is complete: a lookup returns a pointer to an element of the caller's
    // vector, which growth could move and destruction would leave dangling.
    const AnchorIndex index(anchors);

    struct Case {
        std::string id;
        std::optional<std::string> found;  // the anchor's billing anchor text
    };
    // The misses lie close to real ids: another case, one number past the last, and a different
    // bad byte. The last matters because replacing malformed bytes with a common substitute before
    // comparing would make the ids ending in 0xff and 0xfe equal.
    const std::vector<Case> cases = {
        {"sub-0", "first"},
        {"sub-999", "first"},
        {"sub-7", "first"},
        {"caf\u00e9", "decomposed"},
        {"cafe\u0301", "decomposed"},
        {"SUB-1", std::nullopt},
        {"sub-1000", std::nullopt},
        {"bad\xff", "malformed"},
        {"bad\xfe", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const Anchor* found = index.find(c.id);
        // Ends the test on a mismatch, so below, a found anchor also means that the expected text
        // is there to read.
        ASSERT_EQ(found != nullptr, c.found.has_value());
        if (found) {
            EXPECT_EQ(found->billing_cycle_anchor_timestamp, *c.found);
        }
    }
    // A sample of 28 ids from 0 to 999, which checks that each lookup gives the anchor of that
    // very id and not a neighbour that also says "first".
    for (int i = 0; i < 1000; i += 37) {
        const std::string id = "sub-" + std::to_string(i);
        ASSERT_NE(index.find(id), nullptr);
        EXPECT_EQ(index.find(id)->id, id);
    }
    EXPECT_EQ(AnchorIndex({}).find("sub-0"), nullptr);
    // Kept in a named vector because the next check compares addresses: the result must be the
    // caller's own element, not a copy inside the index.
    const std::vector<Anchor> one = {anchors[3]};
    EXPECT_EQ(AnchorIndex(one).find("sub-3"), &one[0]);
    EXPECT_EQ(AnchorIndex(one).find("sub-4"), nullptr);
}

}  // namespace
}  // namespace spendlark
