#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "core/model/Instant.h"
#include "core/model/Records.h"

// Turns one cycle's fixed subscription lines and usage charges into per-currency totals
// with a straight-line forecast. Pure: reads no clock, keeps no state, never fails; only a
// stop request ends it, with CancellationError.
namespace spendlark::BillingCalculator {

// One result per currency code found in either list, ascending by code.
// `now` is the instant up to which usage has been observed; `complete` says whether the
// caller vouches for the data as a whole. The stop token is looked at every few thousand
// lines and charges.
std::vector<CurrencyTotals> calculate(const Cycle& cycle,
                                      const std::vector<FixedSubscription>& subscriptions,
                                      const std::vector<UsageCharge>& usage, Instant now,
                                      bool complete, std::stop_token stop = {});

// The same on prorated pieces of subscription prices; pieces count once as lines do, by id
// and period.
std::vector<CurrencyTotals> calculatePieces(const Cycle& cycle,
                                            const std::vector<FixedPiece>& pieces,
                                            const std::vector<UsageCharge>& usage, Instant now,
                                            bool complete, std::stop_token stop = {});

// "<id>|<start>|<end>", each instant as shortest-round-trip seconds since 1970 in plain
// decimal digits with ".0" after a whole number. Lines with equal keys are counted once.
std::string lineKey(const FixedSubscription& line);

}  // namespace spendlark::BillingCalculator
