/*
 * Checks how subscription prices and usage charges become totals per currency for one billing
 * cycle. Small builders turn day offsets and price texts into lines and charges, and the tests
 * pass these to the static calculator and compare the sums, the forecast and the completeness
 * flag. A large table covers the single-currency rules, while separate tests cover currency
 * grouping, extreme numbers, the key that identifies a repeated line, and cancellation. Doubtful
 * input is expected to leave the sums standing but to remove the forecast and the total.
 */
#include "core/calc/BillingCalculator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/model/Calendar.h"
#include "core/model/Cancellation.h"
#include "core/model/Decimal.h"

namespace spendlark {
namespace {

// Instants count in seconds, so day offsets are multiplied by this before they are added to one.
constexpr double kDay = 86400;
// A 30-day cycle from 2025-04-01 00:00 UTC; all test periods are given in days from its start.
const Instant kStart = calendar::instantOf({2025, 4, 1});
// Thirty days keep the expected figures easy to work out: a line with 15 of its 30 days inside
// costs half, and at day 10 usage is scaled by 30 / 10 = 3. It is built from kStart, so it has to
// stay below it: objects in one source file are initialised in the order they are defined.
const Cycle kCycle{kStart, kStart + 30 * kDay};

// Negative and fractional offsets are allowed, so at(-3) is three days before the cycle begins.
Instant at(double days) {
    return kStart + days * kDay;
}
// The ends are not put in order or checked, which lets the cases build reversed periods such as
// days(5, 2) and empty ones such as days(5, 5).
Cycle days(double from, double to) {
    return Cycle{at(from), at(to)};
}
// A null text becomes an empty optional, which stands for an unpriced line, an uncosted charge or
// an absent forecast. It is different from "0", which is a real amount of zero. Taking text also
// lets a case write one value in two ways, such as "10" and "10.00".
std::optional<Decimal> amount(const char* text) {
    return text ? std::optional<Decimal>(Decimal::fromString(text)) : std::nullopt;
}

// Two lines built with the default id and currency over the same period count as repeats of each
// other. A test that wants both counted must give them different ids or periods.
FixedSubscription line(const char* price, Cycle period, std::string id = "plan",
                       std::string currency = "USD") {
    return FixedSubscription{std::move(id), std::move(currency), amount(price), period, "Plan"};
}

// The default id is shared here too, and for charges a repeat is recognised by id within a
// currency even if the period differs. Pass separate ids when two charges should both count.
UsageCharge charge(const char* cost, Cycle period, std::string id = "row",
                   std::string currency = "USD", std::string service = "Workers") {
    return UsageCharge{std::move(id), std::move(currency), amount(cost), period,
                       std::move(service)};
}

// The table fills this by position, so the order of the fields must match every entry; swapping
// two fields of the same type would still compile.
struct Case {
    std::string name;
    // Order matters, because the first of several repeated lines is the one counted. A later one
    // with an equal price is dropped quietly; one with another price, or none, is also dropped but
    // makes the result incomplete. A line that merely touches a cycle boundary is out of scope and
    // raises no doubt, even without a price.
    std::vector<FixedSubscription> lines;
    // Charges are not prorated. One that crosses a cycle boundary, such as days(-1, 1), adds
    // nothing and makes the result incomplete, while one that ends at the start or begins at the
    // end is ignored without doubt. When repeats differ, the first still decides: if it lies
    // outside the cycle, the later one inside is not counted either and usage stays 0.
    std::vector<UsageCharge> charges;
    // Days from the cycle start, turned into an instant with at(). Zero or less means no time has
    // passed to project from.
    double nowDays;
    // The caller's word that the input is all there. False keeps the sums but takes away the
    // forecast and the completeness.
    bool complete;
    const char* fixedCost;
    const char* usageCost;
    const char* forecastCost;  // nullptr: none
    // Expected separately from the forecast, since a result can be complete without one: at the
    // cycle start no pace exists, yet the total is still given.
    bool isComplete;
};

// One currency per case; the figures of its single result.
TEST(BillingCalculator, OneCurrencyFigures) {
    // The forecast is the fixed cost plus usage times cycle length over elapsed time. With a 10
    // line half inside, usage of 3 and day 10, that is 5 + 3 * 30 / 10 = 14. From the cycle end
    // on, the factor stays at 1, so day 40 gives 5 + 3 = 8. At or before the start there is no
    // forecast, even when usage is zero.
    const std::vector<Case> cases = {
        // Proration and the straight-line forecast.
        {"line half inside the cycle",
         {line("10", days(-15, 15))},
         {},
         10,
         true,
         "5",
         "0",
         "5",
         true},
        {"usage projected to the cycle end",
         {},
         {charge("3", days(1, 2))},
         10,
         true,
         "0",
         "3",
         "9",
         true},
        {"fixed part not scaled",
         {line("10", days(-15, 15))},
         {charge("3", days(1, 2))},
         10,
         true,
         "5",
         "3",
         "14",
         true},
        {"caller does not vouch",
         {line("10", days(-15, 15))},
         {charge("3", days(1, 2))},
         10,
         false,
         "5",
         "3",
         nullptr,
         false},
        {"now after the cycle end",
         {line("10", days(-15, 15))},
         {charge("3", days(1, 2))},
         40,
         true,
         "5",
         "3",
         "8",
         true},
        {"now at the cycle start",
         {line("10", days(-15, 15))},
         {},
         0,
         true,
         "5",
         "0",
         nullptr,
         true},
        {"now before the cycle start",
         {},
         {charge("3", days(1, 2))},
         -3,
         true,
         "0",
         "3",
         nullptr,
         true},
        {"ratio kept to its shortest double text",
         {line("1", days(29, 32))},
         {},
         30,
         true,
         "0.3333333333333333",
         "0",
         "0.3333333333333333",
         true},

        // Subscription lines in and out of scope.
        {"line ending at the cycle start",
         {line("10", days(-30, 0))},
         {},
         10,
         true,
         "0",
         "0",
         "0",
         true},
        {"unpriced line ending at the cycle start",
         {line(nullptr, days(-30, 0))},
         {},
         10,
         true,
         "0",
         "0",
         "0",
         true},
        {"line starting at the cycle end",
         {line("10", days(30, 60))},
         {},
         10,
         true,
         "0",
         "0",
         "0",
         true},
        {"zero-length line outside the cycle",
         {line("10", days(-40, -40))},
         {},
         10,
         true,
         "0",
         "0",
         nullptr,
         false},
        {"reversed line inside the cycle",
         {line("10", days(5, 2))},
         {},
         10,
         true,
         "0",
         "0",
         nullptr,
         false},
        {"unpriced line overlapping the cycle",
         {line(nullptr, days(0, 30), "a"), line("10", days(0, 30), "b")},
         {},
         10,
         true,
         "10",
         "0",
         nullptr,
         false},

        // Repeated subscription lines.
        {"repeated line with an equal price",
         {line("10", days(0, 30)), line("10.00", days(0, 30))},
         {},
         10,
         true,
         "10",
         "0",
         "10",
         true},
        {"repeated line with another price",
         {line("10", days(0, 30)), line("20", days(0, 30))},
         {},
         10,
         true,
         "10",
         "0",
         nullptr,
         false},
        {"repeated line losing its price",
         {line("10", days(0, 30)), line(nullptr, days(0, 30))},
         {},
         10,
         true,
         "10",
         "0",
         nullptr,
         false},
        {"same id over other periods",
         {line("10", days(0, 15)), line("10", days(15, 30))},
         {},
         10,
         true,
         "20",
         "0",
         "20",
         true},

        // Usage charges in and out of scope.
        {"charge starting before the cycle",
         {},
         {charge("3", days(-1, 1))},
         10,
         true,
         "0",
         "0",
         nullptr,
         false},
        {"charge ending after the cycle",
         {},
         {charge("3", days(29, 31))},
         10,
         true,
         "0",
         "0",
         nullptr,
         false},
        {"charge ending at the cycle start",
         {},
         {charge("3", days(-1, 0))},
         10,
         true,
         "0",
         "0",
         "0",
         true},
        {"charge starting at the cycle end",
         {},
         {charge("3", days(30, 31))},
         10,
         true,
         "0",
         "0",
         "0",
         true},
        {"charge spanning exactly the cycle",
         {},
         {charge("3", days(0, 30))},
         10,
         true,
         "0",
         "3",
         "9",
         true},
        {"zero-length charge inside the cycle",
         {},
         {charge("3", days(5, 5))},
         10,
         true,
         "0",
         "0",
         nullptr,
         false},
        {"uncosted charge inside the cycle",
         {},
         {charge(nullptr, days(1, 2), "a"), charge("3", days(2, 3), "b")},
         10,
         true,
         "0",
         "3",
         nullptr,
         false},

        // Repeated usage charges.
        {"repeated charge with equal fields",
         {},
         {charge("3", days(1, 2)), charge("3.0", days(1, 2))},
         10,
         true,
         "0",
         "3",
         "9",
         true},
        {"repeated charge under another service",
         {},
         {charge("3", days(1, 2)), charge("3", days(1, 2), "row", "USD", "KV")},
         10,
         true,
         "0",
         "3",
         nullptr,
         false},
        {"repeated charge over another period",
         {},
         {charge("3", days(1, 2)), charge("3", days(1, 3))},
         10,
         true,
         "0",
         "3",
         nullptr,
         false},
        {"repeated charge losing its cost",
         {},
         {charge("3", days(1, 2)), charge(nullptr, days(1, 2))},
         10,
         true,
         "0",
         "3",
         nullptr,
         false},
        {"first of a repeated charge outside the cycle",
         {},
         {charge("3", days(-2, -1)), charge("3", days(1, 2))},
         10,
         true,
         "0",
         "0",
         nullptr,
         false},
    };

    for (const Case& c : cases) {
        // All cases share the assertions below, so the name is what tells a failing case apart in
        // the output.
        SCOPED_TRACE(c.name);
        const auto results =
            BillingCalculator::calculate(kCycle, c.lines, c.charges, at(c.nowDays), c.complete);
        // A fatal check, because front() on an empty vector is undefined. It leaves the whole
        // test, so later cases do not run after it fails.
        ASSERT_EQ(results.size(), 1u);
        const CurrencyTotals& totals = results.front();
        EXPECT_EQ(totals.currency, "USD");
        EXPECT_EQ(totals.fixedCost, amount(c.fixedCost));
        EXPECT_EQ(totals.usageCost, amount(c.usageCost));
        EXPECT_EQ(totals.forecastCost, amount(c.forecastCost));
        EXPECT_EQ(totals.isComplete, c.isComplete);
        // The total is present exactly when the result is complete, so doubtful sums cannot be
        // read as a final figure.
        EXPECT_EQ(totals.total().has_value(), c.isComplete);
    }
}

TEST(BillingCalculator, NoInputGivesNoTotals) {
    // Results come from the currencies found in the input, so even a vouched-for empty input
    // yields no zero entry.
    EXPECT_TRUE(BillingCalculator::calculate(kCycle, {}, {}, at(10), true).empty());
}

// Codes are compared with case, so "USD" and "usd" stay apart, and capitals sort first: EUR, USD,
// usd. EUR appears only among the charges and usd only among the lines, which shows that either
// list can introduce a currency.
TEST(BillingCalculator, OneResultPerCurrencyInCodeOrder) {
    const auto results = BillingCalculator::calculate(
        kCycle, {line("10", days(0, 30), "plan", "USD"), line("1", days(0, 30), "other", "usd")},
        {charge("3", days(1, 2), "row", "EUR"), charge("1", days(2, 3), "row2", "USD")}, at(10),
        true);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].currency, "EUR");
    EXPECT_EQ(results[0].fixedCost, Decimal(0));
    EXPECT_EQ(results[0].usageCost, Decimal(3));
    EXPECT_EQ(results[1].currency, "USD");
    EXPECT_EQ(results[1].fixedCost, Decimal(10));
    EXPECT_EQ(results[1].usageCost, Decimal(1));
    EXPECT_EQ(results[2].currency, "usd");
    EXPECT_EQ(results[2].fixedCost, Decimal(1));
}

// The GBP line starts after the cycle and the GBP charge ends before it, so neither adds anything
// nor casts doubt. The currency still gets a complete entry, with a forecast of zero rather than
// none.
TEST(BillingCalculator, CurrencyOutsideTheCycleStillGetsZeroTotals) {
    const auto results = BillingCalculator::calculate(
        kCycle, {line("10", days(40, 70), "plan", "GBP")},
        {charge("3", days(-5, -4), "row", "GBP"), charge("1", days(2, 3), "row", "USD")}, at(10),
        true);
    ASSERT_EQ(results.size(), 2u);
    const CurrencyTotals expected{"GBP", Decimal(0), Decimal(0), Decimal(0), true};
    EXPECT_EQ(results[0], expected);
    EXPECT_EQ(results[1].currency, "USD");
}

TEST(BillingCalculator, RepeatTestsStayWithinOneCurrency) {
    // The same id in another currency with other fields is neither a repeat nor doubtful.
    const auto results = BillingCalculator::calculate(
        kCycle, {line("10", days(0, 30), "plan", "EUR"), line("7", days(0, 30), "plan", "USD")},
        {charge("1", days(1, 2), "row", "EUR", "KV"), charge("3", days(2, 3), "row", "USD")},
        at(10), true);
    ASSERT_EQ(results.size(), 2u);
    // The forecasts are 10 + 1 * 3 = 13 here and 7 + 3 * 3 = 16 below. The extra parentheses keep
    // the commas inside the braces from being read as separate macro arguments.
    EXPECT_EQ(results[0], (CurrencyTotals{"EUR", Decimal(10), Decimal(1), Decimal(13), true}));
    EXPECT_EQ(results[1], (CurrencyTotals{"USD", Decimal(7), Decimal(3), Decimal(16), true}));
}

TEST(BillingCalculator, SingleLineShareOfAShownCycle) {
    // How the views price one line for a cycle: that line alone, complete.
    const auto results =
        BillingCalculator::calculate(kCycle, {line("80", days(20, 60))}, {}, at(0), true);
    // The line runs 40 days with 10 of them inside the cycle, so its share is 80 * 10 / 40 = 20.
    // The share does not depend on now, which is why the cycle start will do.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].fixedCost, Decimal(20));
    EXPECT_TRUE(results[0].isComplete);
}

TEST(BillingCalculator, ExtremeSpansNeverFail) {
    // A pace too steep for a decimal gives no forecast; the sums stay.
    const Cycle cycle{Instant{0}, Instant{30 * kDay}};
    // Now is the smallest positive double after the start, so cycle length over elapsed time
    // overflows to infinity. The cycle begins at zero because such a tiny step would be lost in
    // rounding if added to a large instant.
    const auto results = BillingCalculator::calculate(
        cycle, {}, {charge("3", Cycle{Instant{0}, Instant{kDay}})}, Instant{5e-324}, true);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].usageCost, Decimal(3));
    EXPECT_FALSE(results[0].forecastCost);
    EXPECT_TRUE(results[0].isComplete);

    // Unordered instants are doubtful, never counted.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The two lines have different ids so that neither is taken for a repeat of the other.
    const auto odd =
        BillingCalculator::calculate(kCycle,
                                     {line("10", Cycle{at(1), Instant{inf}}, "open"),
                                      line("10", Cycle{at(1), Instant{nan}}, "nan")},
                                     {charge("3", Cycle{at(1), Instant{nan}})}, at(10), true);
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(odd[0].fixedCost, Decimal(0));
    EXPECT_EQ(odd[0].usageCost, Decimal(0));
    EXPECT_FALSE(odd[0].isComplete);

    // Sums that each fit but whose total does not: doubtful figures rather than a failure.
    const auto huge = BillingCalculator::calculate(kCycle, {line("9e164", days(0, 30))},
                                                   {charge("9e164", days(1, 2))}, at(10), true);
    ASSERT_EQ(huge.size(), 1u);
    EXPECT_EQ(huge[0].fixedCost, amount("9e164"));
    EXPECT_EQ(huge[0].usageCost, amount("9e164"));
    EXPECT_FALSE(huge[0].forecastCost);
    EXPECT_FALSE(huge[0].isComplete);
    EXPECT_FALSE(huge[0].total());

    // Line and cycle are both infinitely long, so a share by length would be infinity over
    // infinity, which is not a number. The fixed cost stays at zero and the result is incomplete.
    const Cycle endless{Instant{0}, Instant{inf}};
    const auto open = BillingCalculator::calculate(endless, {line("10", endless)},
                                                   {charge("3", days(1, 2))}, at(10), true);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].fixedCost, Decimal(0));
    EXPECT_FALSE(open[0].forecastCost);
    EXPECT_FALSE(open[0].isComplete);
}

TEST(BillingCalculator, LineKeyWritesShortestSecondsSince1970) {
    struct KeyCase {
        double start;
        double end;
        std::string expected;
    };
    // The key joins id, start and end with bars. Whole seconds keep a trailing ".0", and large
    // values are written out without an exponent.
    const std::vector<KeyCase> cases = {
        {0, 86400, "plan|0.0|86400.0"},
        {86400.5, 1735689600, "plan|86400.5|1735689600.0"},
        {-0.25, 0.5, "plan|-0.25|0.5"},
        {-86400, 1e11 + 0.5, "plan|-86400.0|100000000000.5"},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.expected);
        // An Instant does not count from 1970, so the offset is added here and the key has to take
        // it off again. The halves and quarters are exact in binary, which lets them survive that
        // shift unchanged.
        const Cycle period{Instant{c.start + Instant::unixEpoch},
                           Instant{c.end + Instant::unixEpoch}};
        EXPECT_EQ(BillingCalculator::lineKey(line("1", period)), c.expected);
    }
}

// Lines count once exactly when their keys are equal, and the calculation on prorated
// pieces agrees with the one on whole lines.
TEST(BillingCalculator, LinesCountOnceExactlyWhenTheirKeysAreEqual) {
    // Two instants a step apart that read as the same seconds since 1970: the key cannot
    // tell them apart.
    Instant end = kCycle.end;
    Instant nudged{std::nextafter(end.seconds, std::numeric_limits<double>::infinity())};
    // Moves the pair up one representable double at a time until rounding in the conversion makes
    // both neighbours read as the same 1970 seconds.
    while (nudged.unixSeconds() != end.unixSeconds()) {
        end = nudged;
        nudged = Instant{std::nextafter(end.seconds, std::numeric_limits<double>::infinity())};
    }
    const Cycle whole{kCycle.start, end};
    const Cycle wider{kCycle.start, nudged};
    // Confirms the premise: the periods differ as values, although their keys will be equal.
    ASSERT_NE(whole, wider);

    struct KeyCase {
        std::string name;
        FixedSubscription second;
        bool countedOnce;
    };
    const FixedSubscription first = line("10", whole, "plan");
    // Each second line costs 10 in full when counted, so the fixed cost is 10 for a repeat and 20
    // otherwise. The id containing a bar checks that a separator inside an id does not make two
    // keys collide.
    const std::vector<KeyCase> cases = {
        {"same id and period", line("10", whole, "plan"), true},
        {"a period the key reads alike", line("10", wider, "plan"), true},
        {"another period", line("10", Cycle{kCycle.start, at(15)}, "plan"), false},
        {"another id", line("10", whole, "plan2"), false},
        {"an id that ends like a key", line("10", whole, "plan|0.0"), false},
        {"the id in another case", line("10", whole, "PLAN"), false},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<FixedSubscription> lines = {first, c.second};
        // The key is compared on its own first, then the sums, so a key that drifts from the
        // calculator's own notion of a repeat shows up.
        const bool sameKey =
            BillingCalculator::lineKey(first) == BillingCalculator::lineKey(c.second);
        EXPECT_EQ(sameKey, c.countedOnce);

        const auto totals = BillingCalculator::calculate(kCycle, lines, {}, at(10), true);
        ASSERT_EQ(totals.size(), 1u);
        // Must hold before the optional is dereferenced below.
        ASSERT_TRUE(totals[0].fixedCost);
        // The first line is the whole cycle; the second adds its price when it counts.
        EXPECT_EQ(*totals[0].fixedCost, Decimal(c.countedOnce ? 10 : 20));
        EXPECT_TRUE(totals[0].isComplete);

        // Pieces carry the same id, currency, price and period as the lines, without the display
        // name, and keep their order because the first repeat is the one that counts.
        std::vector<FixedPiece> pieces;
        for (const FixedSubscription& l : lines) {
            pieces.push_back(FixedPiece{l.id, l.currency, l.price, l.period});
        }
        // Compares the entire results, forecast and completeness included, not just the fixed
        // cost.
        EXPECT_EQ(BillingCalculator::calculatePieces(kCycle, pieces, {}, at(10), true), totals);
    }
}

// A stop ends a calculation over many lines or many charges with CancellationError, never
// with totals: a million subscriptions take a while to add up.
TEST(BillingCalculator, StopRequestEndsTheCalculation) {
    std::stop_source source;
    // Requested before the calls, so the outcome does not depend on timing between threads.
    source.request_stop();
    const std::vector<FixedSubscription> lines(3, line("10", days(0, 30)));
    const std::vector<UsageCharge> charges(3, charge("1", days(1, 2)));
    // Lines alone here and charges alone below, so a stop has to be noticed with either kind of
    // input, even when it holds just three entries.
    EXPECT_THROW(BillingCalculator::calculate(kCycle, lines, {}, at(10), true, source.get_token()),
                 CancellationError);
    EXPECT_THROW(
        BillingCalculator::calculate(kCycle, {}, charges, at(10), true, source.get_token()),
        CancellationError);
}

}  // namespace
}  // namespace spendlark
