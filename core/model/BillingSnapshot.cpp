/*
 * Builds the snapshot of an account and carries it to and from JSON. Decoding reads each key into
 * a local and hands them all to the constructor, which moves them into the fields; encoding writes
 * the same keys back through the accessors. The key names and their order are thus kept in two
 * places, which must change together.
 */
#include "core/model/BillingSnapshot.h"

namespace spendlark {

// Takes strings and lists by value and moves them on, so a caller that moves its arguments in
// copies no elements. The values are stored as given: nothing here checks them against each other,
// for instance that selectedCycle is among cycles, so whoever builds a snapshot keeps them
// consistent. The initialisers follow the declaration order of the fields, because that is the
// order in which they run whatever order is written here.
BillingSnapshot::BillingSnapshot(std::string accountID, std::vector<Cycle> cycles,
                                 std::vector<CurrencyTotals> totals, Instant checkedAt,
                                 bool isComplete, std::vector<FixedSubscription> subscriptions,
                                 std::vector<UsageCharge> usage, std::vector<std::string> issues,
                                 std::optional<Instant> sourceAsOf, bool forecastIsEstimate,
                                 std::optional<Cycle> selectedCycle,
                                 std::optional<std::string> forecastNote, bool fixedCostIsEstimate,
                                 std::optional<std::string> fixedEstimateNote,
                                 std::optional<std::vector<UsageSourceDiagnostic>> usageDiagnostics,
                                 std::optional<std::vector<UsageProductTotal>> usageProductTotals,
                                 std::optional<std::vector<UsageTrend>> usageTrends,
                                 std::optional<std::vector<UsageTrend>> usageTotalTrends)
    : accountID_(std::move(accountID)),
      cycles_(std::move(cycles)),
      totals_(std::move(totals)),
      checkedAt_(checkedAt),
      selectedCycle_(selectedCycle),
      sourceAsOf_(sourceAsOf),
      fixedCostIsEstimate_(fixedCostIsEstimate),
      fixedEstimateNote_(std::move(fixedEstimateNote)),
      forecastIsEstimate_(forecastIsEstimate),
      forecastNote_(std::move(forecastNote)),
      isComplete_(isComplete),
      subscriptions_(std::move(subscriptions)),
      usage_(std::move(usage)),
      issues_(std::move(issues)),
      usageDiagnostics_(std::move(usageDiagnostics)),
      usageProductTotals_(std::move(usageProductTotals)),
      usageTrends_(std::move(usageTrends)),
      usageTotalTrends_(std::move(usageTotalTrends)) {}

}  // namespace spendlark

namespace spendlark::json {

// The reads are separate statements because C++ leaves the evaluation order of constructor
// arguments open; placed directly in the call below, they could run in any order and the key
// reported for a bad document could vary.
BillingSnapshot Coding<BillingSnapshot>::decode(Value& value) {
    Object o = value.object();
    // Read in declaration order, so the first failing key is the one reported.
    auto accountID = o.required<std::string>("accountID");
    auto cycles = o.required<std::vector<Cycle>>("cycles");
    auto totals = o.required<std::vector<CurrencyTotals>>("totals");
    auto checkedAt = o.required<Instant>("checkedAt");
    auto selectedCycle = o.optional<Cycle>("selectedCycle");
    auto sourceAsOf = o.optional<Instant>("sourceAsOf");
    auto fixedCostIsEstimate = o.required<bool>("fixedCostIsEstimate");
    auto fixedEstimateNote = o.optional<std::string>("fixedEstimateNote");
    auto forecastIsEstimate = o.required<bool>("forecastIsEstimate");
    auto forecastNote = o.optional<std::string>("forecastNote");
    auto isComplete = o.required<bool>("isComplete");
    auto subscriptions = o.required<std::vector<FixedSubscription>>("subscriptions");
    auto usage = o.required<std::vector<UsageCharge>>("usage");
    auto issues = o.required<std::vector<std::string>>("issues");
    // The last four lists are optional as a whole, so a snapshot can tell a list that is absent
    // from one that is present and empty.
    auto usageDiagnostics = o.optional<std::vector<UsageSourceDiagnostic>>("usageDiagnostics");
    auto usageProductTotals = o.optional<std::vector<UsageProductTotal>>("usageProductTotals");
    auto usageTrends = o.optional<std::vector<UsageTrend>>("usageTrends");
    auto usageTotalTrends = o.optional<std::vector<UsageTrend>>("usageTotalTrends");
    // The argument order differs from the reading order above: isComplete comes before the lists,
    // and each estimate flag is apart from its neighbours in the JSON. Several neighbours share a
    // type, such as usageTrends and usageTotalTrends, so swapping them would still compile and
    // silently exchange their contents.
    return BillingSnapshot(
        std::move(accountID), std::move(cycles), std::move(totals), checkedAt, isComplete,
        std::move(subscriptions), std::move(usage), std::move(issues), sourceAsOf,
        forecastIsEstimate, selectedCycle, std::move(forecastNote), fixedCostIsEstimate,
        std::move(fixedEstimateNote), std::move(usageDiagnostics), std::move(usageProductTotals),
        std::move(usageTrends), std::move(usageTotalTrends));
}

// Writes the keys in the order decode reads them. A key renamed here but not in decode would no
// longer be found when the text is read back.
void Coding<BillingSnapshot>::encode(Writer& out, const BillingSnapshot& s) {
    out.beginObject()
        .field("accountID", s.accountID())
        .field("cycles", s.cycles())
        .field("totals", s.totals())
        .field("checkedAt", s.checkedAt())
        .field("selectedCycle", s.selectedCycle())
        .field("sourceAsOf", s.sourceAsOf())
        .field("fixedCostIsEstimate", s.fixedCostIsEstimate())
        .field("fixedEstimateNote", s.fixedEstimateNote())
        .field("forecastIsEstimate", s.forecastIsEstimate())
        .field("forecastNote", s.forecastNote())
        .field("isComplete", s.isComplete())
        .field("subscriptions", s.subscriptions())
        .field("usage", s.usage())
        .field("issues", s.issues())
        .field("usageDiagnostics", s.usageDiagnostics())
        .field("usageProductTotals", s.usageProductTotals())
        .field("usageTrends", s.usageTrends())
        .field("usageTotalTrends", s.usageTotalTrends())
        .endObject();
}

}  // namespace spendlark::json
