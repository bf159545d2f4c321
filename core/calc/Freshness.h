#pragma once

#include "core/model/Instant.h"

// When a snapshot is old enough to be fetched again. Pure: the caller passes the clock.
namespace spendlark::Freshness {

// Six hours or more since `checkedAt`; a `checkedAt` after `now` is fresh.
bool isStale(Instant checkedAt, Instant now);

}  // namespace spendlark::Freshness
