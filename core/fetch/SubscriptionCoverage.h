#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/WireRecords.h"
#include "core/model/FirstSeen.h"
#include "core/model/Instant.h"
#include "core/model/Records.h"

// How one subscription of the account or of a zone turns into a subscription line, the
// prorated pieces of its price that cover the selected cycle, and issue texts. All date
// arithmetic is in the UTC billing calendar (core/model/Calendar.h).
namespace spendlark {

// A subscription as the fetch gathered it: ("Account", "account") for the account's own
// subscriptions, (the zone's name, "zone") for a zone's.
struct SubscriptionEntry {
    Subscription subscription;
    std::string scopeName;
    std::string scopeKind;
};

// The anchors of one fetch's billable-usage information by subscription id. Ids compare as
// canonically equivalent texts, letter case included; the first anchor of an id is its
// anchor. The anchors must outlive the index.
class AnchorIndex {
public:
    explicit AnchorIndex(const std::vector<Anchor>& anchors, std::stop_token stop = {});
    const Anchor* find(std::string_view subscriptionID) const;

private:
    struct ByID {
        static std::size_t hash(const Anchor& anchor);
        static std::size_t hash(std::string_view id);
        static bool same(const Anchor& stored, const Anchor& anchor);
        static bool same(const Anchor& stored, std::string_view id);
    };
    FirstSeen<Anchor, ByID> byID_;
};

// The subscription line (full price for the reported service period), or none when the
// subscription leaves no line. Appends to issues and coverage only, and only ever sets
// isEstimate (when a reconstructed adjacent period, priced at today's price, contributes).
// The coverage pieces refer to the subscription's id and currency. Never throws.
std::optional<FixedSubscription> fixedSubscriptionLine(
    const Subscription& subscription, const std::string& scopeName, const std::string& scopeKind,
    const AnchorIndex& anchors, const Cycle& cycle, std::vector<std::string>& issues,
    std::vector<FixedPiece>& coverage, bool& isEstimate);

// The service-period boundary `periods` periods away from boundary: 7 days per period for
// "weekly", else 12 ("yearly"), 3 ("quarterly") or 1 (any other text) calendar months landing
// on anchorDay (1...31) clamped to the month's length, at boundary's time of day. None when
// the result falls outside the calendar's years.
std::optional<Instant> periodDate(Instant boundary, int periods, std::string_view frequency,
                                  int anchorDay);

// "Incomplete subscription: <label>; missing=...; ..." listing only field names and
// recognised values, never the API's own free text.
std::string incompleteSubscriptionNote(const Subscription& subscription, std::string_view label);

}  // namespace spendlark
