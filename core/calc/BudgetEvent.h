#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/model/Records.h"

namespace spendlark {

// One due budget notice. `key` ("<currency>:<cycle start>:<threshold>") is unique per
// currency, cycle and threshold, so a caller that remembers keys announces each once.
struct BudgetEvent {
    std::string key;
    std::string threshold;  // "80", "100" or "forecast"
    friend bool operator==(const BudgetEvent&, const BudgetEvent&) = default;
};

}  // namespace spendlark

template <>
struct std::hash<spendlark::BudgetEvent> {
    std::size_t operator()(const spendlark::BudgetEvent& e) const noexcept {
        return spendlark::detail::hashAll(e.key, e.threshold);
    }
};
