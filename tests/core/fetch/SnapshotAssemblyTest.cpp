/*
 * Feeds hand-made usage rows, subscriptions and fetch issues to the snapshot assembly and checks
 * the totals, forecasts, trends, diagnostics and issues that come out. Times are written as days
 * from the start of one fixed cycle, turned into timestamp text by the row and subscription
 * builders, and read back by the assembly. Most tests go through one wrapper that fixes the
 * account and cycle, leaving each test to state what differs. Later tests cover cancellation and
 * show that the order of the rows does not change the figures.
 */
#include "core/fetch/SnapshotAssembly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/model/Calendar.h"
#include "core/model/Cancellation.h"
#include "core/model/Decimal.h"
#include "core/model/Json.h"

namespace spendlark {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr double kDay = 86400;
// A 30-day cycle from 2025-04-01 00:00 UTC; times are given in days from its start.
const Instant kStart = calendar::instantOf({2025, 4, 1});
// April has 30 days, so the cycle ends at 00:00 on 1 May and forecasts scale by 30 over the days
// observed.
const Cycle kCycle{kStart, kStart + 30 * kDay};
const AccountProfile kAccount{"acc-1", "Main", AccountSource::cloudflare};

// Fractions and negative values are allowed: `at(20.5)` is noon on 21 April, and `at(-1)` lies a
// day before the cycle.
Instant at(double days) {
    return kStart + days * kDay;
}

std::string iso(Instant instant) {
    const auto t = calendar::dateTimeOf(instant);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.date.year, t.date.month,
                  t.date.day, t.hour, t.minute, t.second);
    return text;
}

// A null pointer means the amount is absent, which the assembly treats differently from a cost of
// "0".
std::optional<Decimal> amount(const char* text) {
    return text ? std::optional<Decimal>(Decimal::fromString(text)) : std::nullopt;
}

// One usage row of the cycle; the unit tells dimensions of one service apart.
Usage row(const char* service, double from, double to, const char* cost, const char* cumulative,
          const char* unit = "Requests", const char* currency = "USD") {
    Usage u;
    u.BillingCurrency = currency;
    // `cost` belongs to this row's period alone, while `cumulative` is the running amount up to
    // the period's end. The tests set them independently to show which one is used.
    u.ContractedCost = amount(cost);
    u.CumulatedContractedCost = amount(cumulative);
    u.ChargePeriodStart = iso(at(from));
    u.ChargePeriodEnd = iso(at(to));
    u.ServiceName = service;
    u.SubscriptionId = "sub-1";
    // Has to equal the start of the cycle for the KV storage diagnostic: a row whose billing
    // period starts one second later gets none.
    u.BillingPeriodStart = iso(kStart);
    u.PricingUnit = unit;
    u.ConsumedUnit = unit;
    return u;
}

// A monthly account subscription whose reported period is the whole cycle.
SubscriptionEntry accountPlan(const char* price, const char* currency = "USD",
                              const char* id = "plan-1") {
    Subscription s;
    s.id = id;
    s.currency = currency;
    s.price = amount(price);
    // Matching the cycle exactly puts the full price into the fixed cost, with no proration and no
    // estimate note.
    s.current_period_start = iso(kCycle.start);
    s.current_period_end = iso(kCycle.end);
    s.initial_period_start = iso(kCycle.start);
    s.state = "Paid";
    s.frequency = "monthly";
    return SubscriptionEntry{s, "Account", "account"};
}

// The fields are named in designated initializers, which C++ requires in declaration order, so
// reordering them breaks the calls. With now at day 20 by default, a row ending later counts as
// outside the observed part of the cycle.
struct Inputs {
    std::vector<Usage> rows{};
    std::vector<SubscriptionEntry> entries{};
    std::vector<std::string> issues{};
    double nowDays = 20;
    std::optional<ProductCatalog> catalog{};
};

BillingSnapshot assemble(const Inputs& in) {
    return assembleSnapshot(kAccount, {kCycle}, kCycle, at(in.nowDays), in.entries, in.rows,
                            in.issues, {}, in.catalog);
}

// The result points into the snapshot, which must outlive it. Callers check for null before
// reading, since a currency without totals is not listed.
const CurrencyTotals* totalsOf(const BillingSnapshot& s, const std::string& currency) {
    for (const auto& t : s.totals()) {
        if (t.currency == currency) {
            return &t;
        }
    }
    return nullptr;
}

TEST(SnapshotAssembly, NothingGatheredIsAnIncompleteEmptySnapshot) {
    // The four usage lists are dereferenced below, so they must be present even when there is
    // nothing to put in them.
    const auto s = assemble({});
    EXPECT_EQ(s.accountID(), "acc-1");
    EXPECT_THAT(s.issues(), ElementsAre("No currency or charge data available"));
    EXPECT_THAT(s.totals(), IsEmpty());
    EXPECT_THAT(*s.usageProductTotals(), IsEmpty());
    EXPECT_THAT(*s.usageDiagnostics(), IsEmpty());
    EXPECT_THAT(*s.usageTrends(), IsEmpty());
    EXPECT_THAT(*s.usageTotalTrends(), IsEmpty());
    EXPECT_FALSE(s.sourceAsOf());
    EXPECT_EQ(s.forecastNote(), "No observed usage period end is available for forecasting.");
    EXPECT_FALSE(s.isComplete());
    EXPECT_TRUE(s.forecastIsEstimate());
    EXPECT_EQ(s.selectedCycle(), kCycle);
    EXPECT_EQ(s.checkedAt(), at(20));
    EXPECT_FALSE(s.fixedCostIsEstimate());
    EXPECT_FALSE(s.fixedEstimateNote());
}

// A subscription alone is enough to create totals for its currency, with a usage cost of zero. The
// snapshot is still complete: having no forecast is reported in a note and not as an issue.
TEST(SnapshotAssembly, SubscriptionsOnlyTotalAtTheCycleStartWithoutForecast) {
    const auto s = assemble({.entries = {accountPlan("10")}});
    EXPECT_THAT(s.issues(), IsEmpty());
    ASSERT_EQ(s.subscriptions().size(), 1u);
    EXPECT_EQ(s.subscriptions()[0].price, Decimal(10));
    ASSERT_EQ(s.totals().size(), 1u);
    EXPECT_EQ(s.totals()[0].fixedCost, Decimal(10));
    EXPECT_EQ(s.totals()[0].usageCost, Decimal(0));
    EXPECT_FALSE(s.totals()[0].forecastCost);
    EXPECT_FALSE(s.sourceAsOf());
    EXPECT_EQ(s.forecastNote(), "No observed usage period end is available for forecasting.");
    EXPECT_TRUE(s.isComplete());
}

// The figures of one dimension: its cost, where the cost came from, and the issues.
TEST(SnapshotAssembly, DimensionCostAndSource) {
    struct Case {
        std::string name;
        std::vector<Usage> rows;
        const char* cost;  // nullptr: none
        std::string source;
        std::vector<std::string> issues;
        std::optional<double> sourceAsOfDays;
    };
    // A cumulative cost wins over the sum of periods: the first case costs 6.5 although its
    // periods add up to 6. Without cumulative costs the periods are summed, and one missing cost
    // makes the sum unknown. Overlaps are reported per neighbouring pair, so periods 0–2, 1–3 and
    // 2–4 give two issues. Rows outside the observed cycle share one issue for their dimension, as
    // with the ends at days 21 and 22.
    const std::vector<Case> cases = {
        {"latest cumulative cost",
         {row("Workers", 0, 1, "1", "1"), row("Workers", 1, 2, "2", "3"),
          row("Workers", 2, 3, "3", "6.5")},
         "6.5",
         "cumulative",
         {},
         3},
        {"sum of period costs without cumulative costs",
         {row("Workers", 2, 3, "3", nullptr), row("Workers", 0, 1, "1", nullptr),
          row("Workers", 1, 2, "2", nullptr)},
         "6",
         "period-sum",
         {},
         3},
        {"a missing period cost leaves no cost",
         {row("Workers", 0, 1, "1", nullptr), row("Workers", 1, 2, nullptr, nullptr),
          row("Workers", 2, 3, "3", nullptr)},
         nullptr,
         "period-sum",
         {"Missing usage cost: 1"},
         3},
        {"same end, different starts",
         {row("Workers", 0, 2, "1", "1"), row("Workers", 1, 2, "1", "2")},
         "2",
         "cumulative",
         {"Ambiguous overlapping usage periods"},
         2},
        {"each period overlapping the next",
         {row("Workers", 0, 2, "1", "1"), row("Workers", 1, 3, "1", "2"),
          row("Workers", 2, 4, "1", "3")},
         "3",
         "cumulative",
         {"Ambiguous overlapping usage periods", "Ambiguous overlapping usage periods"},
         4},
        {"a row ending after now is left out once",
         {row("Workers", 0, 1, "1", "1"), row("Workers", 1, 2, "1", "2"),
          row("Workers", 19, 21, "1", "9"), row("Workers", 20, 22, "1", "10")},
         "2",
         "cumulative",
         {"Usage outside observable cycle coverage"},
         2},
        {"a row starting before the cycle",
         {row("Workers", -1, 1, "1", "1"), row("Workers", 1, 2, "1", "2")},
         "2",
         "cumulative",
         {"Usage outside observable cycle coverage"},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = assemble({.rows = c.rows});
        EXPECT_EQ(s.issues(), c.issues);
        // Rows left out of the cost are still listed as charges, so the count matches the input
        // even in the cases that raise issues.
        EXPECT_EQ(s.usage().size(), c.rows.size());
        ASSERT_EQ(s.usageProductTotals()->size(), 1u);
        const auto& product = s.usageProductTotals()->front();
        EXPECT_EQ(product.source, c.source);
        // A product's cost is always present; a missing dimension cost counts as zero there.
        EXPECT_EQ(product.cost, amount(c.cost ? c.cost : "0"));
        // Every issue in this table concerns usage, so it marks both the product and the whole
        // snapshot incomplete.
        EXPECT_EQ(product.isComplete, c.issues.empty());
        EXPECT_EQ(s.sourceAsOf(),
                  c.sourceAsOfDays ? std::optional(at(*c.sourceAsOfDays)) : std::nullopt);
        ASSERT_EQ(s.totals().size(), 1u);
        EXPECT_EQ(s.totals()[0].usageCost, amount(c.cost ? c.cost : "0"));
        EXPECT_EQ(s.isComplete(), c.issues.empty());
    }
}

TEST(SnapshotAssembly, DimensionWhollyAfterNowGivesNoChargeAndDoesNotMoveSourceAsOf) {
    // The storage row ends at day 21, after now at day 20, so its dimension has no usable row. It
    // yields no product and leaves the observation time at day 5, but its issue also removes the
    // forecast for Workers.
    const auto s = assemble({.rows = {row("Workers", 0, 5, "1", "1"),
                                      row("R2 Storage", 19, 21, "4", "4", "GB-month")}});
    EXPECT_THAT(s.issues(), ElementsAre("Usage outside observable cycle coverage"));
    EXPECT_EQ(s.sourceAsOf(), at(5));
    ASSERT_EQ(s.usageProductTotals()->size(), 1u);
    EXPECT_EQ(s.usageProductTotals()->front().serviceName, "Workers");
    EXPECT_FALSE(s.isComplete());
    EXPECT_FALSE(s.totals()[0].forecastCost);
    EXPECT_EQ(s.forecastNote(), "Forecast unavailable for incomplete or unobserved usage.");
}

TEST(SnapshotAssembly, SourceAsOfIsTheEarliestDimensionEnd) {
    // The unit separates two dimensions of one service. Their latest ends are days 7 and 6, and
    // the smaller is taken; the CPU-ms row ending at day 4 does not count, as a later one follows
    // it.
    const auto s =
        assemble({.rows = {row("Workers", 0, 7, "1", "1"), row("Workers", 0, 4, "1", "1", "CPU-ms"),
                           row("Workers", 4, 6, "1", "2", "CPU-ms")}});
    EXPECT_THAT(s.issues(), IsEmpty());
    EXPECT_EQ(s.sourceAsOf(), at(6));
}

// Each dimension is projected at its own pace; the currency's earliest observation would
// give 5 + 4.5 × 30 ÷ 10 = 18.5 instead.
TEST(SnapshotAssembly, ForecastAddsEachDimensionsOwnProjection) {
    // Workers cost 3 in 10 days, giving 3 × 30 ÷ 10 = 9. R2 Storage cost 1.5 in 15 days, giving
    // 1.5 × 30 ÷ 15 = 3. With the fixed cost of 5, which is not scaled, the forecast is 17.
    const auto s =
        assemble({.rows = {row("Workers", 0, 5, "1.5", "1.5"), row("Workers", 5, 10, "1.5", "3"),
                           row("R2 Storage", 0, 15, "1.5", "1.5", "GB-month")},
                  .entries = {accountPlan("5")}});
    EXPECT_THAT(s.issues(), IsEmpty());
    ASSERT_EQ(s.totals().size(), 1u);
    const auto& t = s.totals()[0];
    EXPECT_EQ(t.fixedCost, Decimal(5));
    EXPECT_EQ(t.usageCost, Decimal::fromString("4.5"));
    EXPECT_EQ(t.forecastCost, Decimal(17));
    EXPECT_TRUE(t.isComplete);
    EXPECT_EQ(s.sourceAsOf(), at(10));
    EXPECT_FALSE(s.forecastNote());
    EXPECT_TRUE(s.isComplete());
}

TEST(SnapshotAssembly, ForecastNeedsUsageAndCompleteTotalsOfItsCurrency) {
    // EUR has a fixed cost but no usage dimension; USD usage only.
    const auto s =
        assemble({.rows = {row("Workers", 0, 10, "3", "3")}, .entries = {accountPlan("5", "EUR")}});
    EXPECT_THAT(s.issues(), IsEmpty());
    ASSERT_NE(totalsOf(s, "EUR"), nullptr);
    EXPECT_FALSE(totalsOf(s, "EUR")->forecastCost);
    ASSERT_NE(totalsOf(s, "USD"), nullptr);
    // Three in 10 days projects to 3 × 30 ÷ 10 = 9. The note below appears all the same, because
    // one currency without a forecast is enough to raise it.
    EXPECT_EQ(totalsOf(s, "USD")->forecastCost, Decimal(9));
    EXPECT_EQ(s.forecastNote(), "Forecast unavailable for incomplete or unobserved usage.");

    // An issue of the fetch takes every forecast away but leaves usage figures whole.
    const auto withIssue = assemble({.rows = {row("Workers", 0, 10, "3", "3")},
                                     .entries = {accountPlan("5")},
                                     .issues = {"zones unavailable: HTTP 500"}});
    ASSERT_EQ(withIssue.totals().size(), 1u);
    EXPECT_FALSE(withIssue.totals()[0].forecastCost);
    EXPECT_FALSE(withIssue.totals()[0].isComplete);
    EXPECT_FALSE(withIssue.isComplete());
    EXPECT_EQ(withIssue.forecastNote(), "Forecast unavailable for incomplete or unobserved usage.");
    ASSERT_EQ(withIssue.usageProductTotals()->size(), 1u);
    // The fetch issue concerns zones and not usage rows, so products keep their own completeness
    // while the currency totals and the snapshot lose theirs.
    EXPECT_TRUE(withIssue.usageProductTotals()->front().isComplete);
    // Usage is whole, so its trend is too.
    ASSERT_EQ(withIssue.usageTrends()->size(), 1u);
    EXPECT_TRUE(withIssue.usageTrends()->front().isComplete);
}

TEST(SnapshotAssembly, ProductTotalsMixSourcesAndListRawNames) {
    // The catalog entry gathers "Workers Standard" and "Workers Bundled" under one product by
    // their common beginning, whatever the letter case. R2 Storage matches no entry and keeps its
    // own name.
    const ProductCatalog catalog({CatalogProduct{"workers", "Workers", "Developer Platform",
                                                 std::vector<std::string>{"workers "}}});
    const auto s = assemble({.rows = {row("Workers Standard", 0, 4, "1", "1"),
                                      row("Workers Bundled", 0, 2, "0.5", nullptr, "CPU-ms"),
                                      row("Workers Bundled", 2, 4, "0.25", nullptr, "CPU-ms"),
                                      row("R2 Storage", 0, 4, "2", "2", "GB-month", "EUR")},
                             .catalog = catalog});
    EXPECT_THAT(s.issues(), IsEmpty());
    ASSERT_EQ(s.usageProductTotals()->size(), 2u);
    // EUR before USD.
    const auto& r2 = (*s.usageProductTotals())[0];
    EXPECT_EQ(r2.serviceName, "R2 Storage");
    EXPECT_EQ(r2.currency, "EUR");
    EXPECT_EQ(r2.source, "cumulative");
    const auto& workers = (*s.usageProductTotals())[1];
    EXPECT_EQ(workers.serviceName, "Workers");
    // One dimension brings a cumulative cost of 1, the other a period sum of 0.5 + 0.25 = 0.75,
    // hence the cost of 1.75 and a source that is neither of the two. The raw names come out
    // sorted, not in row order.
    EXPECT_EQ(workers.source, "mixed");
    EXPECT_EQ(workers.cost, Decimal::fromString("1.75"));
    EXPECT_TRUE(workers.isComplete);
    EXPECT_THAT(*workers.rawServiceNames, ElementsAre("Workers Bundled", "Workers Standard"));
}

// Amounts whose sums no decimal can hold (a damaged or hostile answer) make those figures
// unknown and incomplete; the assembly still returns a snapshot.
TEST(SnapshotAssembly, SumsBeyondTheDecimalRangeMakeFiguresUnknown) {
    // One such amount can still be held, but two add up to 1.8e165, which cannot. The overflow
    // therefore happens while adding, not while reading the text.
    const char* huge = "9e164";
    const ProductCatalog catalog({CatalogProduct{"workers", "Workers", "Developer Platform",
                                                 std::vector<std::string>{"workers "}}});
    // Two cumulative dimensions whose sum overflows, and a period sum that overflows.
    const auto s = assemble({.rows = {row("Workers Standard", 0, 4, huge, huge),
                                      row("Workers Standard", 0, 4, huge, huge, "GB"),
                                      row("Workers Bundled", 0, 2, huge, nullptr, "CPU-ms"),
                                      row("Workers Bundled", 2, 4, huge, nullptr, "CPU-ms")},
                             .entries = {accountPlan(huge)},
                             .catalog = catalog});
    ASSERT_EQ(s.usageProductTotals()->size(), 1u);
    const auto& workers = (*s.usageProductTotals())[0];
    // An overflow leaves the product without a cost, whereas a missing period cost counts as zero
    // there.
    EXPECT_EQ(workers.cost, std::nullopt);
    EXPECT_FALSE(workers.isComplete);
    const CurrencyTotals* usd = totalsOf(s, "USD");
    // The currency must stay listed although its sum cannot be given, so that a reader sees an
    // unknown amount instead of no USD at all.
    ASSERT_NE(usd, nullptr);
    EXPECT_EQ(usd->forecastCost, std::nullopt);
    EXPECT_EQ(usd->total(), std::nullopt);
    EXPECT_FALSE(s.isComplete());
}

TEST(SnapshotAssembly, ProductTotalsSortByCurrencyThenName) {
    // The rows arrive in neither order of the sort: Stream comes last yet leads because EUR
    // precedes USD, and Argo then goes before Workers.
    const auto s = assemble({.rows = {row("Workers", 0, 4, "1", "1", "R", "USD"),
                                      row("Argo", 0, 4, "1", "1", "GB", "USD"),
                                      row("Stream", 0, 4, "1", "1", "Min", "EUR")}});
    std::vector<std::string> order;
    for (const auto& p : *s.usageProductTotals()) {
        order.push_back(p.currency + " " + p.serviceName);
    }
    EXPECT_THAT(order, ElementsAre("EUR Stream", "USD Argo", "USD Workers"));
}

TEST(SnapshotAssembly, RepeatedRowIsListedButCountedOnce) {
    // The two rows differ in nothing but their amounts, and amounts are not part of a charge's
    // identity, so both get the same id. The first row is the one counted, giving a cost of 1 and
    // not 7 or 8.
    const auto s =
        assemble({.rows = {row("Workers", 0, 4, "1", "1"), row("Workers", 0, 4, "7", "7")}});
    EXPECT_THAT(s.issues(), ElementsAre("Ambiguous duplicate usage dimensions: 1"));
    ASSERT_EQ(s.usage().size(), 2u);
    EXPECT_EQ(s.usage()[0].id, s.usage()[1].id);
    ASSERT_EQ(s.usageProductTotals()->size(), 1u);
    EXPECT_EQ(s.usageProductTotals()->front().cost, Decimal(1));
    EXPECT_FALSE(s.usageProductTotals()->front().isComplete);
    EXPECT_EQ(s.totals()[0].usageCost, Decimal(1));
    // The trend series got both rows: one end twice is ambiguous, so no curve is left.
    EXPECT_THAT(*s.usageTrends(), IsEmpty());
}

TEST(SnapshotAssembly, CumulativeChainGivesProductAndTotalTrends) {
    // The rows are given out of order to show that points are sorted by time. Each point sits at
    // the end of a period and carries the cumulative cost, so the third is 3 at day 3.
    const auto s =
        assemble({.rows = {row("Workers", 2, 3, "1", "3"), row("Workers", 0, 1, "1", "1"),
                           row("Workers", 1, 2, "1", "2")}});
    ASSERT_EQ(s.usageTrends()->size(), 1u);
    const auto& trend = s.usageTrends()->front();
    EXPECT_TRUE(trend.isComplete);
    ASSERT_EQ(trend.points.size(), 3u);
    EXPECT_EQ(trend.points[2].at, at(3));
    EXPECT_EQ(trend.points[2].cost, Decimal(3));
    ASSERT_EQ(s.usageTotalTrends()->size(), 1u);
    EXPECT_TRUE(s.usageTotalTrends()->front().isComplete);
    EXPECT_EQ(s.usageTotalTrends()->front().serviceName, "");
}

TEST(SnapshotAssembly, UsageIssueMakesTrendsAndProductsIncomplete) {
    // The storage row ends at day 25, beyond now, and is left out. Its issue still marks the
    // Workers curve and product incomplete, although the Workers rows themselves are in order; an
    // issue of the fetch does not have that effect.
    const auto s =
        assemble({.rows = {row("Workers", 0, 1, "1", "1"), row("Workers", 1, 2, "1", "2"),
                           row("R2 Storage", 0, 25, "1", "1", "GB-month")}});
    EXPECT_THAT(s.issues(), ElementsAre("Usage outside observable cycle coverage"));
    ASSERT_EQ(s.usageTrends()->size(), 1u);
    EXPECT_FALSE(s.usageTrends()->front().isComplete);
    EXPECT_FALSE(s.usageProductTotals()->front().isComplete);
}

TEST(SnapshotAssembly, IssuesKeepTheirOrder) {
    Subscription unknown;
    // States are compared with their letter case: "Paid" is accepted in the other tests, "paid" is
    // reported as unknown and adds no currency.
    unknown.state = "paid";
    Usage incomplete = row("Workers", 0, 1, "1", "1");
    // Without an end the row cannot become a charge. Together with the refused subscription this
    // leaves no currency, which brings in the last of the four issues.
    incomplete.ChargePeriodEnd.reset();
    const auto s = assemble({.rows = {incomplete},
                             .entries = {{unknown, "Account", "account"}},
                             .issues = {"account subscriptions unavailable: HTTP 500"}});
    EXPECT_THAT(s.issues(),
                ElementsAre("account subscriptions unavailable: HTTP 500",
                            "Unknown subscription state: account", "Incomplete usage row 0",
                            "No currency or charge data available"));

    // Row issues come before the dimension issues.
    Usage noCost = row("Workers", 1, 2, nullptr, nullptr);
    // The rows cover days 0–2 and 1–2, so they overlap, and the second has no cost. The missing
    // cost is found while rows are read, the overlap once they are grouped, and the issues follow
    // that order.
    const auto later = assemble({.rows = {row("Workers", 0, 2, "1", nullptr), noCost}});
    EXPECT_THAT(later.issues(),
                ElementsAre("Missing usage cost: 1", "Ambiguous overlapping usage periods"));
}

TEST(SnapshotAssembly, AdjacentPeriodsAtTheCurrentPriceCarryTheEstimateNote) {
    Subscription s;
    s.id = "plan-2";
    s.currency = "USD";
    s.price = Decimal(30);
    // The reported period covers days 14 to 44, so days 0 to 14 of the cycle belong to the period
    // before it. That one is not reported and has to be priced at the current 30, which makes the
    // fixed cost an estimate.
    s.current_period_start = iso(at(14));
    s.current_period_end = iso(at(14) + 30 * kDay);
    // Starting 100 days before the cycle makes the earlier adjacent period one in which the
    // subscription already existed.
    s.initial_period_start = iso(at(-100));
    s.state = "Paid";
    s.frequency = "monthly";
    const auto snapshot = assemble({.entries = {{s, "example.com", "zone"}}});
    EXPECT_THAT(snapshot.issues(), IsEmpty());
    EXPECT_TRUE(snapshot.fixedCostIsEstimate());
    EXPECT_EQ(snapshot.fixedEstimateNote(),
              "Adjacent service periods use the current subscription price; historical or future "
              "prices may differ.");
    // The stored line is the reported period at its full price; only the totals are prorated.
    ASSERT_EQ(snapshot.subscriptions().size(), 1u);
    EXPECT_EQ(snapshot.subscriptions()[0].name, "example.com");
    EXPECT_EQ(snapshot.subscriptions()[0].period.start, at(14));
}

TEST(SnapshotAssembly, KvStorageDiagnostic) {
    const char* kv = "Workers KV Storage";
    // Takes the row by value and returns the edited copy, so a table entry can alter one field in
    // place.
    auto without = [](Usage u, auto&& edit) {
        edit(u);
        return u;
    };
    struct Case {
        std::string name;
        std::vector<Usage> rows;
        double nowDays;
        std::optional<UsageSourceDiagnostic> expected;
    };
    // An absent `differs` means the comparison could not be made, which is not the same as finding
    // no difference.
    auto diag = [](bool allCumulative, std::optional<bool> differs, bool today = false,
                   bool future = false) {
        return UsageSourceDiagnostic{"kv-storage", allCumulative, differs, today, future};
    };
    // The periods are added and compared with the latest cumulative cost: 1 + 2 against 3 agrees,
    // against 4 differs. Each unit is its own group, and one group that cannot be checked leaves
    // the whole answer absent. With now at day 20.5, a row counts for today if it starts from day
    // 20 up to now; one from 20.6 to 20.7 starts too late and just has a future end.
    const std::vector<Case> cases = {
        {"no KV row", {row("Workers", 0, 1, "1", "1")}, 20, std::nullopt},
        {"periods add up to the latest cumulative cost",
         {row(kv, 1, 2, "2", "3"), row(kv, 0, 1, "1", "1")},
         20,
         diag(true, false)},
        {"periods differ from the latest cumulative cost",
         {row(kv, 0, 1, "1", "1"), row(kv, 1, 2, "2", "4")},
         20,
         diag(true, true)},
        {"latest lacks the cumulative cost",
         {row(kv, 0, 1, "1", "1"), row(kv, 1, 2, "2", nullptr)},
         20,
         diag(false, std::nullopt)},
        {"only an earlier row lacks it",
         {row(kv, 0, 1, "1", nullptr), row(kv, 1, 2, "2", "3")},
         20,
         diag(false, false)},
        {"a row without a readable end",
         {row(kv, 0, 1, "1", "1"),
          without(row(kv, 1, 2, "2", "3"), [](Usage& u) { u.ChargePeriodEnd = "soon"; })},
         20,
         diag(true, std::nullopt)},
        {"two rows ending together",
         {row(kv, 0, 2, "1", "1"), row(kv, 1, 2, "2", "3")},
         20,
         diag(true, std::nullopt)},
        {"a row without a period cost",
         {row(kv, 0, 1, nullptr, "1")},
         20,
         diag(true, std::nullopt)},
        {"one uncheckable group makes the whole answer none",
         {row(kv, 0, 1, "1", "1"), row(kv, 0, 1, "1", nullptr, "GB-month")},
         20,
         diag(false, std::nullopt)},
        {"groups are checked apart",
         {row(kv, 0, 1, "1", "1"), row(kv, 0, 1, "5", "5", "GB-month")},
         20,
         diag(true, false)},
        {"any letter case", {row("WORKERS kv STORAGE", 0, 1, "1", "1")}, 20, diag(true, false)},
        {"hyphenated words are not KV storage",
         {row("Workers KV-Storage", 0, 1, "1", "1")},
         20,
         std::nullopt},
        {"another billing period",
         {without(row(kv, 0, 1, "1", "1"),
                  [](Usage& u) { u.BillingPeriodStart = iso(kStart + 1); })},
         20,
         std::nullopt},
        {"a row starting at the start of today",
         {row(kv, 20, 20.5, "1", "1")},
         20.5,
         diag(true, false, true)},
        {"a row starting after now",
         {row(kv, 20.6, 20.7, "1", "1")},
         20.5,
         diag(true, false, false, true)},
        {"a row starting yesterday, ending later today",
         {row(kv, 19.5, 20.9, "1", "1")},
         20.5,
         diag(true, false, false, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = assemble({.rows = c.rows, .nowDays = c.nowDays});
        // Rows that are not KV storage give an empty list, not an entry with all flags false, so
        // the fields are compared just when an entry is expected.
        if (!c.expected) {
            EXPECT_THAT(*s.usageDiagnostics(), IsEmpty());
            continue;
        }
        ASSERT_EQ(s.usageDiagnostics()->size(), 1u);
        const auto& d = s.usageDiagnostics()->front();
        EXPECT_EQ(d.kind, c.expected->kind);
        EXPECT_EQ(d.allCumulativePresent, c.expected->allCumulativePresent);
        EXPECT_EQ(d.periodSumDiffersFromLatestCumulative,
                  c.expected->periodSumDiffersFromLatestCumulative);
        EXPECT_EQ(d.includesCurrentUTCDay, c.expected->includesCurrentUTCDay);
        EXPECT_EQ(d.hasFuturePeriodEnd, c.expected->hasFuturePeriodEnd);
    }
}

TEST(SnapshotAssembly, NonAsciiServiceNamesLowerCaseFully) {
    // U+212A KELVIN SIGN lower-cases to "k".
    const auto s = assemble({.rows = {row("\u212AV Storage", 0, 1, "1", "1")}});
    EXPECT_EQ(s.usageDiagnostics()->size(), 1u);
}

// A stop requested during a refresh ends the assembly, and each of its long steps, with
// CancellationError.
TEST(SnapshotAssembly, StopRequestEndsTheAssembly) {
    std::stop_source source;
    source.request_stop();
    const std::vector<Usage> rows(10, row("Workers", 0, 1, "1", nullptr));
    const std::vector<SubscriptionEntry> entries(10, accountPlan("10"));
    // Rows and subscriptions are tried separately, so the stop has to be noticed on either path
    // and one cannot hide a missing check in the other.
    for (const bool withRows : {true, false}) {
        SCOPED_TRACE(withRows);
        // Since one branch is a temporary, the conditional yields a new vector, and binding it to
        // a const reference keeps it alive to the end of the loop body. The same holds for the
        // rows.
        const auto& someEntries = withRows ? std::vector<SubscriptionEntry>{} : entries;
        const auto& someRows = withRows ? rows : std::vector<Usage>{};
        EXPECT_THROW(assembleSnapshot(kAccount, {kCycle}, kCycle, at(5), someEntries, someRows, {},
                                      {}, std::nullopt, source.get_token()),
                     CancellationError);
    }

    const UsageCharge charge{"id", "USD", Decimal(1), Cycle{at(0), at(1)}, "Workers"};
    // The group holds pointers to `charge` and to the first row, so both must outlive the call
    // below.
    const std::vector<DimensionGroup> groups = {{GroupedCharge{&charge, &rows[0]}}};
    std::vector<std::string> issues;
    std::unordered_map<std::string, DimensionSource> sources;
    // Called directly because the assembly above may already have stopped in an earlier step. A
    // single group is enough for the stop to be noticed.
    EXPECT_THROW(dimensionCharges(
                     groups, [](const GroupedCharge&) { return true; }, kCycle, at(5), issues,
                     sources, source.get_token()),
                 CancellationError);
}

// Charge-building makes the start of a dimension's identities once per run of its rows and
// groups charges by the dimensions it found: the order of the rows must change nothing but
// the order of the charges.
TEST(SnapshotAssembly, RowsOfManyDimensionsGiveOneSnapshotInAnyOrder) {
    struct Dimension {
        const char* service;
        const char* unit;
        const char* currency;
    };
    // The two café spellings differ in bytes, one with a composed é and one with an e and a
    // combining accent, yet are equal under Unicode normalization. Comparing raw bytes would split
    // them into two dimensions.
    const std::vector<Dimension> dimensions = {
        {"Workers", "Requests", "USD"},
        {"Workers", "CPU ms", "USD"},
        {"Workers KV Storage", "GB-month", "USD"},
        {"Caf\u00e9 Requests", "Requests", "USD"},
        {"Cafe\u0301 Requests", "Requests", "USD"},  // the same dimension as the one above
        {"R2 Storage", "GB-month", "EUR"},
    };
    // Days 0 to 4 of each dimension; the decomposed spelling repeats no day of the composed.
    std::vector<Usage> grouped;
    for (std::size_t d = 0; d < dimensions.size(); ++d) {
        const Dimension& dim = dimensions[d];
        // The decomposed spelling gets days 5 to 9, continuing the composed one. Starting it at
        // day 0 would give the shared dimension two rows per day, and the expected absence of
        // issues would fail.
        const int first = d == 4 ? 5 : 0;
        for (int day = first; day < first + 5; ++day) {
            // The digit before the point tells the dimensions apart and the part after it comes
            // from the day: index 2 on day 3 gives "3.4".
            const std::string cumulative = std::to_string(d + 1) + "." + std::to_string(day + 1);
            grouped.push_back(
                row(dim.service, day, day + 1, "0.1", cumulative.c_str(), dim.unit, dim.currency));
        }
    }
    std::vector<Usage> interleaved;
    for (std::size_t k = 0; k < 5; ++k) {
        for (std::size_t d = 0; d < dimensions.size(); ++d) {
            // `grouped` holds five rows per dimension in a block, so row k of dimension d is at d
            // × 5 + k. A different number of days must be changed here too.
            interleaved.push_back(grouped[d * 5 + k]);
        }
    }
    const std::vector<Usage> reversed(grouped.rbegin(), grouped.rend());

    // Everything but the order of the charges, as text.
    const auto describe = [](const BillingSnapshot& s) {
        std::vector<std::string> charges;
        for (const UsageCharge& c : s.usage()) {
            charges.push_back(json::encode(c));
        }
        // The order of the charges may follow the order of the rows, so it is removed by sorting.
        // The other lists are encoded as they stand, which makes their order part of the
        // comparison.
        std::sort(charges.begin(), charges.end());
        return json::encode(s.totals()) + json::encode(s.issues()) + json::encode(s.sourceAsOf()) +
               json::encode(*s.usageProductTotals()) + json::encode(*s.usageTrends()) +
               json::encode(*s.usageTotalTrends()) + json::encode(*s.usageDiagnostics()) +
               json::encode(charges);
    };
    // The last row ends at day 10, so with now at day 12 every row is observed and none is left
    // out of the figures.
    const auto expected = assemble({.rows = grouped, .nowDays = 12});
    EXPECT_THAT(expected.issues(), IsEmpty());
    // Workers in two units are one product; so are the two spellings of the café.
    ASSERT_EQ(expected.usageProductTotals()->size(), 4u);
    ASSERT_EQ(expected.usageTrends()->size(), 4u);
    EXPECT_EQ(expected.usageDiagnostics()->size(), 1u);
    // Interleaving breaks up the runs of rows that share a dimension, while reversing keeps the
    // runs but turns the days around.
    for (const auto& order : {interleaved, reversed}) {
        EXPECT_EQ(describe(assemble({.rows = order, .nowDays = 12})), describe(expected));
    }
}

}  // namespace
}  // namespace spendlark
