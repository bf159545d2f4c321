/*
 * Checks which budget thresholds an evaluation reports and how each resulting event is keyed.
 * Amounts written as text become Decimal values, so cases right at a boundary stay exact, and
 * kJanuary is the cycle most tests share. The tests look at the returned events from three sides:
 * the ordered list of thresholds, the full key, and equality with hash across repeated
 * evaluations.
 */
#include "core/calc/BudgetEvaluator.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/model/Calendar.h"

namespace spendlark {
namespace {

// A null pointer means no amount at all, which the cases keep apart from an amount of zero.
std::optional<Decimal> amount(const char* text) {
    return text ? std::optional<Decimal>(Decimal::fromString(text)) : std::nullopt;
}

const Cycle kJanuary{calendar::instantOf({2025, 1, 1}), calendar::instantOf({2025, 2, 1})};

std::vector<std::string> thresholds(const std::vector<BudgetEvent>& events) {
    std::vector<std::string> out;
    for (const BudgetEvent& e : events) {
        out.push_back(e.threshold);
    }
    return out;
}

TEST(BudgetEvaluator, DueThresholds) {
    struct Case {
        const char* actual;
        const char* forecast;
        const char* budget;
        std::vector<std::string> due;
    };
    // Reaching a threshold is enough: 80 of 100 is due, 79.99 is not. The forecast is measured
    // against the whole budget only, so 99.99 of 100 stays silent. Events come in a fixed order,
    // spending first and forecast last, and a budget of zero or less gives none.
    const std::vector<Case> cases = {
        {"79.99", nullptr, "100", {}},
        {"80", nullptr, "100", {"80"}},
        {"80.00", nullptr, "100", {"80"}},
        {"99.99", nullptr, "100", {"80"}},
        {"100", nullptr, "100", {"80", "100"}},
        {"150", "150", "100", {"80", "100", "forecast"}},
        {"10", "100", "100", {"forecast"}},
        {nullptr, "100", "100", {"forecast"}},
        {nullptr, "99.99", "100", {}},
        {"150", nullptr, "100", {"80", "100"}},
        // Eight tenths exactly: in binary, 0.2 × 0.8 lies just above 0.16.
        {"0.16", nullptr, "0.2", {"80"}},
        {"500", "500", "0", {}},
        {"500", "500", "-10", {}},
        {nullptr, nullptr, "100", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("actual ") + (c.actual ? c.actual : "none") + ", forecast " +
                     (c.forecast ? c.forecast : "none") + ", budget " + c.budget);
        const auto events = BudgetEvaluator::evaluate(
            amount(c.actual), amount(c.forecast), Decimal::fromString(c.budget), "USD", kJanuary);
        EXPECT_EQ(thresholds(events), c.due);
    }
}

TEST(BudgetEvaluator, KeysNameCurrencyCycleStartAndThreshold) {
    const auto events =
        BudgetEvaluator::evaluate(Decimal(150), Decimal(150), Decimal(100), "USD", kJanuary);
    // The middle part is the cycle start in Unix seconds: 1735689600 is midnight UTC on 1 January
    // 2025.
    const std::vector<BudgetEvent> expected = {
        {"USD:1735689600:80", "80"},
        {"USD:1735689600:100", "100"},
        {"USD:1735689600:forecast", "forecast"},
    };
    EXPECT_EQ(events, expected);
}

TEST(BudgetEvaluator, CycleStartWritesWholeSecondsTowardZero) {
    struct Case {
        double start;  // 2001-based seconds
        std::string key;
    };
    const double since1970 = -Instant::unixEpoch;
    // Dropping the fraction moves negative starts up: -0.5 becomes 0 and -86400.5 becomes -86400,
    // where rounding down would give -1 and -86401. The huge start is held at the largest signed
    // 64-bit value.
    const std::vector<Case> cases = {
        {1735689600.75 - since1970, "EUR:1735689600:forecast"},
        {-0.5 - since1970, "EUR:0:forecast"},
        {-86400.5 - since1970, "EUR:-86400:forecast"},
        // Beyond any calendar date still gives a key rather than undefined behaviour.
        {1e300, "EUR:9223372036854775807:forecast"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const Cycle cycle{Instant{c.start}, Instant{c.start + 1}};
        const auto events =
            BudgetEvaluator::evaluate(std::nullopt, Decimal(1), Decimal(1), "EUR", cycle);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].key, c.key);
    }
}

TEST(BudgetEvaluator, RepeatedEvaluationsGiveEqualEvents) {
    const auto first =
        BudgetEvaluator::evaluate(Decimal(90), std::nullopt, Decimal(100), "USD", kJanuary);
    // Both 90 and 95.5 pass only the 80 threshold, and the amount is no part of the event, so the
    // two results must be equal.
    const auto again = BudgetEvaluator::evaluate(Decimal::fromString("95.5"), std::nullopt,
                                                 Decimal(100), "USD", kJanuary);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first, again);
    EXPECT_EQ(std::hash<BudgetEvent>{}(first[0]), std::hash<BudgetEvent>{}(again[0]));

    // The next cycle announces the same threshold under a new key.
    const Cycle february{kJanuary.end, calendar::instantOf({2025, 3, 1})};
    const auto next =
        BudgetEvaluator::evaluate(Decimal(90), std::nullopt, Decimal(100), "USD", february);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_NE(next[0], first[0]);
    EXPECT_EQ(next[0].threshold, first[0].threshold);
}

}  // namespace
}  // namespace spendlark
