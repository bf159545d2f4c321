#pragma once

#include <string>

#include "core/model/Instant.h"
#include "core/model/Records.h"

// Date texts of the windows, in the formatting locale (the language override, else the
// user's region locale). UTF-8.
namespace spendlark {

// A point in time: abbreviated date and short time, in the user's time zone as it is at the
// moment of the call.
std::string formatTimestamp(Instant instant);

// A billing cycle as "start – last day", medium dates in UTC; the end shown is the cycle's
// last second, so [1 June, 1 July) reads 1 June to 30 June.
std::string formatCycle(const Cycle& cycle);

}  // namespace spendlark
