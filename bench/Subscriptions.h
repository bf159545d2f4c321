#pragma once

// Account subscriptions as the benchmarks read them from the API: monthly, 25 USD, over the
// benchmarks' cycle, and, when asked, each with its anchor as real accounts have them.

#include <cstddef>
#include <cstdio>
#include <vector>

#include "core/api/WireRecords.h"
#include "core/fetch/SubscriptionCoverage.h"

namespace spendlark::bench {

struct AccountSubscriptions {
    std::vector<SubscriptionEntry> entries;
    std::vector<Anchor> anchors;
};

inline AccountSubscriptions accountSubscriptions(std::size_t count, bool withAnchors) {
    AccountSubscriptions out;
    out.entries.reserve(count);
    out.anchors.reserve(withAnchors ? count : 0);
    for (std::size_t i = 0; i < count; ++i) {
        char id[33];
        std::snprintf(id, sizeof id, "%032zx", i);
        Subscription s;
        s.id = id;
        s.currency = "USD";
        s.price = Decimal(25);
        s.current_period_start = "2026-11-01T00:00:00Z";
        s.current_period_end = "2026-12-01T00:00:00Z";
        s.initial_period_start = "2025-11-01T00:00:00Z";
        s.state = "Paid";
        s.frequency = "monthly";
        out.entries.push_back(SubscriptionEntry{std::move(s), "Account", "account"});
        if (withAnchors) {
            out.anchors.push_back(
                Anchor{id, "2025-11-01T00:00:00Z", "2025-11-01T00:00:00Z", std::nullopt});
        }
    }
    return out;
}

}  // namespace spendlark::bench
