#pragma once

#include "core/model/BillingSnapshot.h"
#include "core/model/Instant.h"
#include "core/model/Records.h"

// The local sample account: figures computed on the machine from the date alone, so the
// same instant always gives the same snapshot. Nothing is fetched, stored or random.
namespace spendlark::SampleBilling {

AccountProfile account();

// The sample account's snapshot for the UTC calendar month that contains `now`: one
// subscription of 5 USD and two products that each cost a fixed amount per complete day.
BillingSnapshot snapshot(Instant now);

}  // namespace spendlark::SampleBilling
