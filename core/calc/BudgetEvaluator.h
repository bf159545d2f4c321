#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/calc/BudgetEvent.h"
#include "core/model/Decimal.h"
#include "core/model/Records.h"

// Decides which budget notices are due for one currency. Pure: no state, no clock.
namespace spendlark::BudgetEvaluator {

// The due thresholds in the order "80", "100", "forecast". `actual` judges the first two,
// `forecast` the last; a budget that is not positive never notifies. `currency` and
// `cycle` only go into the keys.
std::vector<BudgetEvent> evaluate(const std::optional<Decimal>& actual,
                                  const std::optional<Decimal>& forecast, const Decimal& budget,
                                  const std::string& currency, const Cycle& cycle);

}  // namespace spendlark::BudgetEvaluator
