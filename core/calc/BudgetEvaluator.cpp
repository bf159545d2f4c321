/*
 * Compares one currency's actual and forecast spend with its budget in exact decimals, and returns
 * one event per threshold reached, keyed by currency, cycle start and threshold.
 */
#include "core/calc/BudgetEvaluator.h"

#include <string_view>

#include "core/model/Instant.h"

namespace spendlark::BudgetEvaluator {

std::vector<BudgetEvent> evaluate(const std::optional<Decimal>& actual,
                                  const std::optional<Decimal>& forecast, const Decimal& budget,
                                  const std::string& currency, const Cycle& cycle) {
    if (budget <= Decimal(0)) {
        return {};
    }
    // Exactly eight tenths: a binary 0.8 would move the threshold.
    static const Decimal kWarningShare = Decimal::fromString("0.8");

    std::vector<std::string_view> due;
    if (actual) {
        // The two checks are independent: with a budget of 50, an actual of 40 gives "80" alone,
        // while 50 gives "80" and then "100".
        if (*actual >= budget * kWarningShare) {
            due.push_back("80");
        }
        if (*actual >= budget) {
            due.push_back("100");
        }
    }
    // Judged apart from the actual, so a forecast can be due while the actual is missing or still
    // low.
    if (forecast && *forecast >= budget) {
        due.push_back("forecast");
    }

    // Whole seconds since 1970, truncated toward zero; saturates instead of overflowing.
    const std::string prefix =
        currency + ":" + std::to_string(truncatedSeconds(cycle.start.unixSeconds())) + ":";
    std::vector<BudgetEvent> events;
    events.reserve(due.size());
    for (std::string_view threshold : due) {
        events.push_back(BudgetEvent{prefix + std::string(threshold), std::string(threshold)});
    }
    return events;
}

}  // namespace spendlark::BudgetEvaluator
