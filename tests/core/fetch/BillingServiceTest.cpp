/*
 * Runs BillingService over the real curl transport against an ApiServer whose answers come from a
 * BillingApiModel, and checks the requests sent, the waits between retries, and the snapshot or
 * error that results. Tests change the model or queue special answers first, then call install(),
 * then fetch. The fixture's sleeper records each delay instead of waiting, so retries cost no
 * time. Failures fall into two groups: some end the fetch with an error, others leave an issue in
 * a snapshot that is then incomplete. Expected request counts follow from a fixed order:
 * information, usage, account subscriptions, then each zone page followed by its zones'
 * subscriptions.
 */
#include "core/fetch/BillingService.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/api/BillingError.h"
#include "core/api/CurlTransport.h"
#include "core/model/Calendar.h"
#include "core/model/Cancellation.h"
#include "support/ApiServer.h"
#include "support/BillingApiModel.h"

namespace spendlark {
namespace {

using namespace std::chrono_literals;
using test::ApiResponse;
using test::ApiServer;
using test::BillingApiModel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Plan = BillingApiModel::ModelZone::Plan;

const std::string kToken = "tok-123";

// Month and day count from 1, so utc(2025, 3, 20, 10) is ten o'clock on 20 March.
Instant utc(int y, int m, int d, int h = 0, int min = 0) {
    return calendar::instantOf({y, m, d}, h, min);
}

// The cycle that the model's anchor (day 15) gives at kNow.
const Instant kNow = utc(2025, 3, 20, 10);
// Both ends lie at midnight UTC although the model's anchor is at 08:00, because only the anchor's
// day shapes the cycle. One cycle's end equals the next one's start.
const Cycle kCycle{utc(2025, 3, 15), utc(2025, 4, 15)};

// What ended a fetch: a BillingError case, or the kind of other error.
std::string outcomeOf(const std::function<void()>& fetch) {
    // Turning the result into text lets a table state it in one column. An exception of a type not
    // caught here escapes and fails the test.
    try {
        fetch();
        return "snapshot";
    } catch (const BillingError& e) {
        switch (e.kind()) {
            case BillingError::Case::httpStatus:
                return "httpStatus " + std::to_string(e.status());
            case BillingError::Case::decoding:
                // The quotes make an empty path visible: an answer that is not JSON at all gives
                // "decoding ''".
                return "decoding '" + e.path() + "'";
            case BillingError::Case::invalidToken:
                return "invalidToken";
            case BillingError::Case::insufficientPermissions:
                return "insufficientPermissions";
            case BillingError::Case::unsupportedAccount:
                return "unsupportedAccount";
            case BillingError::Case::noBillingCycle:
                return "noBillingCycle";
            default:
                return "other BillingError";
        }
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (const TransportError&) {
        // Transport failures of the information or usage request are expected to reach the caller
        // as they are, not wrapped in a BillingError.
        return "transport";
    }
}

// The id of the model's zone number i. Appended rather than "z" + text, which trips a false
// -Wrestrict in GCC 12 release builds.
std::string zoneID(int i) {
    // The tests rely on this form when they name zones directly: zoneID(3) is "z3".
    std::string id = "z";
    id += std::to_string(i);
    return id;
}

// The model's account: an anchor on the 15th, a cycle of usage rows, one account
// subscription and zones (60 make two pages) of which the first has a subscription, the
// second a null one and the rest none.
void fillModel(BillingApiModel& model, int zoneCount = 60) {
    model.anchorsJson = {
        BillingApiModel::anchor("paygo-1", "2024-01-15T08:00:00Z", "2024-01-15T08:00:00.000Z")};
    const std::string start = "2025-03-15T00:00:00Z";
    // The last two arguments are a row's own cost and the running sum of its product. For Workers
    // Standard 0.10, 0.20 and 0.30 run up to 0.60, and R2 Data Storage adds 1.00, so this cycle's
    // usage comes to 1.60. The R2 row sits between the others so that a product's rows are not
    // adjacent.
    model.usageRowsJson = {
        BillingApiModel::usageRow("Workers Standard", "Requests", start, "2025-03-16T00:00:00Z",
                                  start, "0.10", "0.10"),
        BillingApiModel::usageRow("Workers Standard", "Requests", "2025-03-16T00:00:00Z",
                                  "2025-03-17T00:00:00Z", start, "0.20", "0.30"),
        BillingApiModel::usageRow("R2 Data Storage", "GB-month", start, "2025-03-18T00:00:00.000Z",
                                  start, "1.00", "1.00"),
        BillingApiModel::usageRow("Workers Standard", "Requests", "2025-03-17T00:00:00Z",
                                  "2025-03-18T00:00:00Z", start, "0.30", "0.60"),
        // The previous billing period's row is not this cycle's.
        BillingApiModel::usageRow("Workers Standard", "Requests", "2025-03-14T00:00:00Z",
                                  "2025-03-15T00:00:00Z", "2025-02-15T00:00:00Z", "9", "9"),
    };
    // The account's fixed cost of 5; with the first zone's 20 below, the expected fixed total is
    // 25.
    model.accountSubscriptionsJson = {BillingApiModel::subscription(
        "acct-sub", "5", "2025-03-15T00:00:00Z", "2025-04-15T00:00:00Z")};
    model.zones.clear();
    for (int i = 0; i < zoneCount; ++i) {
        model.zones.push_back(
            {zoneID(i), "zone" + std::to_string(i) + ".example", Plan::noActiveSubscription, ""});
    }
    // The plans of zones 0 and 1 are set by index, so zoneCount must be at least 2.
    model.zones[0].plan = Plan::subscription;
    model.zones[0].subscriptionJson = BillingApiModel::subscription(
        "zone-sub", "20", "2025-03-15T00:00:00Z", "2025-04-15T00:00:00Z");
    // A null result is a successful answer without a subscription: it must add neither a line nor
    // an issue.
    model.zones[1].plan = Plan::nullResult;
}

// The requests of a fetch of the model's account in which nothing fails.
std::vector<std::string> allRequests(const BillingApiModel& model) {
    // The current cycle is still running at kNow, so usage is asked for only up to that day, the
    // 20th, and not to the cycle's end.
    std::vector<std::string> out = {
        model.infoPath(), model.usagePath() + "?from=2025-03-15&to=2025-03-20",
        model.subscriptionsPath(), "/zones?account.id=acc-1&page=1&per_page=50"};
    // The subscriptions of the first page's 50 zones are read before the second page is requested.
    // In all that is 3 + 1 + 50 + 1 + 10 = 65 requests. The bounds are fixed, so this list fits
    // only a model of 60 zones.
    for (int i = 0; i < 50; ++i) {
        out.push_back(model.zoneSubscriptionPath(zoneID(i)));
    }
    out.push_back("/zones?account.id=acc-1&page=2&per_page=50");
    for (int i = 50; i < 60; ++i) {
        out.push_back(model.zoneSubscriptionPath(zoneID(i)));
    }
    return out;
}

class BillingServiceTest : public ::testing::Test {
protected:
    // The body runs after the members below are constructed, so the model already exists here.
    BillingServiceTest() { fillModel(model); }

    // Each service has its own connection cache, so that no connection outlives its server.
    BillingService service(const ApiServer& s) {
        // Records the delay and returns at once, but still throws when a stop was requested, as a
        // wait that can be interrupted would. The lambda holds the fixture's this pointer, so a
        // service must not outlive the fixture.
        auto sleeper = [this](std::chrono::nanoseconds delay, std::stop_token stop) {
            throwIfStopRequested(stop);
            std::lock_guard lock(mutex);
            sleeps.push_back(delay);
        };
        return BillingService(std::make_shared<CurlTransport>(CurlTransportOptions{},
                                                              std::make_shared<CurlSession>()),
                              std::nullopt, s.baseURL(), sleeper);
    }

    // The service is a temporary that lives until the end of the return statement, so each call
    // starts without open connections from an earlier one.
    BillingSnapshot fetch(const std::optional<Cycle>& cycle = std::nullopt, Instant now = kNow,
                          std::stop_token stop = {}) {
        return service(server).fetchSnapshot(AccountProfile{model.accountId, "Main"}, kToken, cycle,
                                             now, stop);
    }

    // Declared before the model, because members are initialised in order of declaration and the
    // model's initialiser uses the server.
    ApiServer server;
    BillingApiModel model{server, "acc-1", kToken};
    std::mutex mutex;
    std::vector<std::chrono::nanoseconds> sleeps;
};

TEST_F(BillingServiceTest, WholeFetchOfAnAccountWithZonesOverTwoPages) {
    model.install();
    const auto snapshot = fetch();

    // Compares order and number together: all 65 targets, with no repeats.
    EXPECT_EQ(BillingApiModel::targets(server), allRequests(model));
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.method, "GET");
        // Checked apart from the value, since a header sent twice could still show the right value
        // in the next check.
        EXPECT_EQ(r.headerCount("Authorization"), 1u);
        EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken);
    }
    // No request failed, so nothing may have asked for a wait.
    EXPECT_THAT(sleeps, IsEmpty());

    EXPECT_THAT(snapshot.issues(), IsEmpty());
    EXPECT_TRUE(snapshot.isComplete());
    EXPECT_EQ(snapshot.accountID(), "acc-1");
    EXPECT_EQ(snapshot.checkedAt(), kNow);
    EXPECT_THAT(snapshot.cycles(), ElementsAre(kCycle));
    EXPECT_EQ(snapshot.selectedCycle(), kCycle);

    // Ends the test here if the count is wrong, since the next lines index both entries.
    ASSERT_EQ(snapshot.subscriptions().size(), 2u);
    EXPECT_EQ(snapshot.subscriptions()[0].name, "Account");
    EXPECT_EQ(snapshot.subscriptions()[0].price, Decimal(5));
    // A zone's line carries the zone's name, not the id "zone-sub" of its subscription.
    EXPECT_EQ(snapshot.subscriptions()[1].name, "zone0.example");
    EXPECT_EQ(snapshot.subscriptions()[1].price, Decimal(20));

    // Four rows of this cycle; the previous period's row gives nothing.
    EXPECT_EQ(snapshot.usage().size(), 4u);
    // The latest end among this cycle's rows, the 18th, and not the moment of the fetch on the
    // 20th.
    EXPECT_EQ(snapshot.sourceAsOf(), utc(2025, 3, 18));
    ASSERT_EQ(snapshot.totals().size(), 1u);
    const auto& usd = snapshot.totals()[0];
    EXPECT_EQ(usd.currency, "USD");
    // 5 for the account plus 20 for the first zone.
    EXPECT_EQ(usd.fixedCost, Decimal(25));
    // 1.00 for R2 plus 0.60 for Workers Standard. The previous period's row would add 9 if it were
    // counted.
    EXPECT_EQ(usd.usageCost, Decimal::fromString("1.6"));
    EXPECT_TRUE(usd.forecastCost.has_value());
    EXPECT_TRUE(usd.isComplete);
    std::vector<std::string> products;
    for (const auto& p : *snapshot.usageProductTotals()) {
        products.push_back(p.serviceName + " " + p.cost->toString() + " " + p.source);
    }
    EXPECT_THAT(products,
                ElementsAre("R2 Data Storage 1.00 cumulative", "Workers Standard 0.60 cumulative"));
    EXPECT_EQ(snapshot.usageTrends()->size(), 2u);
}

// How each request's failure ends the fetch, or which issue it leaves.
TEST_F(BillingServiceTest, FailuresOfEachRequest) {
    // The path without a query, used to queue an answer for the zone list.
    const std::string zones = BillingApiModel::zonesPath();
    const std::string denied = BillingApiModel::failure(10000, "Authentication error");
    const std::string busy = BillingApiModel::failure(10001, "Service unavailable");
    // The note shows "_" for each of the two words of "Service unavailable", whereas a message
    // such as "Zone not found" keeps its words, as a case below shows. The flags tell whether the
    // message or the codes speak of a missing subscription.
    const std::string busyNote =
        " unavailable: HTTP 503, codes=10001, no_subscription_message=false, "
        "not_found_message=false, no_active_subscription=false, message_words=_,_";
    const std::string deniedNote =
        " unavailable: HTTP 403, codes=10000, no_subscription_message=false, "
        "not_found_message=false, no_active_subscription=false, message_words=_,_";
    using Script = std::function<void(BillingApiModel&, ApiServer&)>;
    // Makes a script that replaces one zone's subscription answer. With four zones, zone 3 is the
    // last and has no subscription of its own, so its failure leaves both lines in place. Zone 0
    // holds the only zone subscription, so its failure leaves one line.
    auto onZone = [](int zone, ApiResponse r) -> Script {
        // Captures by copy, because the script runs long after onZone has returned and its
        // parameters are gone.
        return [=](BillingApiModel& m, ApiServer& s) {
            s.enqueue(m.zoneSubscriptionPath(zoneID(zone)), r);
        };
    };

    struct Case {
        std::string name;
        Script script;
        std::string outcome;
        std::vector<std::string> issues{};
        // Three account requests, one zone page and four zone subscriptions make the default of 8.
        // Cases that stop early have fewer, and each retry or further page adds one: a claimed
        // total_pages of 3 asks for pages 2 and 3 as well, which makes 10.
        std::size_t requests = 8;
        // The exact waits in order; the empty default demands that nothing was retried.
        std::vector<std::chrono::nanoseconds> sleeps{};
        // The account's line and that of zone 0. A case whose failure hides one of them expects 1.
        std::size_t subscriptionLines = 2;
        // One page of four zones keeps most cases short; 60 make two pages.
        int zones = 4;
    };
    // Fields are given by position, so a case that changes a late one has to spell out those
    // before it. An error in the information or usage answer ends the fetch. Elsewhere a 401 does
    // so too, while other failures become issues. A zone's 404 passes without an issue only when
    // it plainly says that there is no active subscription: a second code beside 1207, or 1207
    // with another message, is still noted.
    const std::vector<Case> cases = {
        {"everything answers", [](auto&, auto&) {}, "snapshot"},
        {"everything answers, over two pages", [](auto&, auto&) {}, "snapshot", {}, 65, {}, 2, 60},
        {"information 403",
         [&](BillingApiModel& m, ApiServer& s) {
             // The information request comes first, so its failure leaves a count of 1.
             s.enqueue(m.infoPath(), ApiResponse::json(403, denied));
         },
         "insufficientPermissions",
         {},
         1},
        {"information 401",
         [&](BillingApiModel& m, ApiServer& s) {
             // The body is the same as in the 403 case, so the status alone turns the outcome into
             // invalidToken.
             s.enqueue(m.infoPath(), ApiResponse::json(401, denied));
         },
         "invalidToken",
         {},
         1},
        {"account not covered",
         [](BillingApiModel& m, auto&) { m.covered = false; },
         "unsupportedAccount",
         {},
         1},
        {"no anchor applies",
         [](BillingApiModel& m, auto&) {
             // This anchor takes effect only after kNow, so no cycle can be derived and usage is
             // never asked for.
             m.anchorsJson = {
                 BillingApiModel::anchor("later", "2025-04-01T00:00:00Z", "2025-04-01T00:00:00Z")};
         },
         "noBillingCycle",
         {},
         1},
        {"usage rate-limited twice, then answered",
         [&](BillingApiModel& m, ApiServer& s) {
             // The two queued answers are used up first, then the model's own answer follows: 8 +
             // 2 = 10 requests. A Retry-After of 0.5 gives a wait of 500 ms. The second answer
             // carries a date long past, and the wait is then the usual 2 s of a second retry.
             s.enqueue(m.usagePath(),
                       ApiResponse::json(429, busy).withHeader("Retry-After", "0.5"));
             s.enqueue(m.usagePath(), ApiResponse::json(429, busy).withHeader(
                                          "Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"));
         },
         "snapshot",
         {},
         10,
         {500ms, 2s}},
        {"usage fails three times",
         [&](BillingApiModel& m, ApiServer& s) {
             // Three attempts are the limit. With the information request that makes 4 requests,
             // and the waits of 1 s and 2 s fall between attempts, with none after the last.
             for (int i = 0; i < 3; ++i) {
                 s.enqueue(m.usagePath(), ApiResponse::json(503, busy));
             }
         },
         "httpStatus 503",
         {},
         4,
         {1s, 2s}},
        {"usage 401 after a 503",
         [&](BillingApiModel& m, ApiServer& s) {
             // The 503 is retried after 1 s, but the 401 that follows ends the fetch at once: one
             // information request and two for usage.
             s.enqueue(m.usagePath(), ApiResponse::json(503, busy));
             s.enqueue(m.usagePath(), ApiResponse::json(401, denied));
         },
         "invalidToken",
         {},
         3,
         {1s}},
        {"usage answer cut short",
         [&](BillingApiModel& m, ApiServer& s) {
             // A broken connection is not retried, unlike a 503, so the count stays at 2.
             s.enqueue(m.usagePath(), ApiResponse::dropped(BillingApiModel::success("[]")));
         },
         "transport",
         {},
         2},
        {"usage answer not JSON",
         [&](BillingApiModel& m, ApiServer& s) {
             // The text ends inside the array. No field can be blamed, so the path is empty.
             s.enqueue(m.usagePath(), ApiResponse::json(200, R"({"success":true,"result":[)"));
         },
         "decoding ''",
         {},
         2},
        {"usage row with a cost as text",
         [&](BillingApiModel& m, ApiServer& s) {
             // Row 0 is an empty object and does not fail, so the path names the second row,
             // counted from zero as Index 1.
             s.enqueue(m.usagePath(),
                       ApiResponse::json(
                           200, BillingApiModel::success(R"([{},{"ContractedCost":"1"}])")));
         },
         "decoding 'result.Index 1.ContractedCost'",
         {},
         2},
        {"account subscriptions 403",
         [&](BillingApiModel& m, ApiServer& s) {
             // Being denied this list costs only its line. The fetch goes on to the zones, so all
             // 8 requests are made and zone 0's subscription remains.
             s.enqueue(m.subscriptionsPath(), ApiResponse::json(403, denied));
         },
         "snapshot",
         {"account subscriptions" + deniedNote},
         8,
         {},
         1},
        {"account subscriptions 503 are not retried",
         [&](BillingApiModel& m, ApiServer& s) {
             // The usage request is retried after the same 503, but this one is not: the count
             // stays at 8 and no wait is recorded.
             s.enqueue(m.subscriptionsPath(), ApiResponse::json(503, busy));
         },
         "snapshot",
         {"account subscriptions" + busyNote},
         8,
         {},
         1},
        {"account subscriptions 401",
         [&](BillingApiModel& m, ApiServer& s) {
             // A 401 ends the fetch even where a 403 would only leave an issue. This is the third
             // request.
             s.enqueue(m.subscriptionsPath(), ApiResponse::json(401, denied));
         },
         "invalidToken",
         {},
         3},
        {"zones 403",
         [&](auto&, ApiServer& s) { s.enqueue(zones, ApiResponse::json(403, denied)); },
         "snapshot",
         {"zones unavailable: HTTP 403"},
         4,
         {},
         1},
        {"zones answer with a nameless zone",
         [&](auto&, ApiServer& s) {
             // One zone without a name makes the whole page unusable, so no zone subscription is
             // requested and only the account's line remains.
             s.enqueue(zones, ApiResponse::json(
                                  200, BillingApiModel::success(R"([{"id":"z0","name":null}])")));
         },
         "snapshot",
         {"zones unavailable: decoding path=result.Index 0.name"},
         4,
         {},
         1},
        {"zones page 2 fails three times",
         [&](BillingApiModel& m, auto&) {
             // The zone list is retried like usage: 3 + 1 + 50 requests up to the end of page 1,
             // then three attempts at page 2, make 57. What page 1 gave is kept, so both
             // subscription lines are still there.
             for (int i = 0; i < 3; ++i) {
                 m.failZonePage(2, ApiResponse::json(500, busy));
             }
         },
         "snapshot",
         {"zones unavailable: HTTP 500"},
         57,
         {1s, 2s},
         2,
         60},
        {"zones page 2 401",
         [&](BillingApiModel& m, auto&) { m.failZonePage(2, ApiResponse::json(401, denied)); },
         "invalidToken",
         {},
         55,
         {},
         2,
         60},
        {"zone subscription 401 on the last zone, after issues",
         [&](BillingApiModel& m, ApiServer& s) {
             // Two issues have been collected by the time the last zone answers 401. The error
             // still wins, and no snapshot with those issues is returned. The default count of 8
             // holds because z3 is the last request.
             s.enqueue(m.subscriptionsPath(), ApiResponse::json(503, busy));
             s.enqueue(m.zoneSubscriptionPath("z2"), ApiResponse::json(500, busy));
             s.enqueue(m.zoneSubscriptionPath("z3"), ApiResponse::json(401, denied));
         },
         "invalidToken"},
        {"no active subscription, but with a second code",
         onZone(3, ApiResponse::json(404, R"({"success":false,"errors":[{"code":1207,)"
                                          R"("message":"The zone does not have an active )"
                                          R"(subscription."},{"code":1000}],"result":null})")),
         "snapshot",
         {"zone subscription unavailable: HTTP 404, codes=1207,1000, "
          "no_subscription_message=true, not_found_message=false, no_active_subscription=true, "
          "message_words=the,zone,does,not,have,an,active,subscription"}},
        {"code 1207 without saying so",
         onZone(3, ApiResponse::json(404, BillingApiModel::failure(1207, "Zone not found"))),
         "snapshot",
         {"zone subscription unavailable: HTTP 404, codes=1207, no_subscription_message=false, "
          "not_found_message=true, no_active_subscription=false, message_words=zone,not,found, "
          "summary=Zone not found"}},
        {"zone subscription 403",
         onZone(3, ApiResponse::json(403, denied)),
         "snapshot",
         {"zone subscription" + deniedNote}},
        {"zone subscription 503 is not retried",
         onZone(0, ApiResponse::json(503, busy)),
         "snapshot",
         {"zone subscription" + busyNote},
         8,
         {},
         1},
        {"zone subscription cut short",
         onZone(3, ApiResponse::dropped(BillingApiModel::success("null"))),
         "snapshot",
         {"zone subscription unavailable: network or invalid response"}},
        {"zone subscription not JSON",
         onZone(3, ApiResponse::json(200, "<html>")),
         "snapshot",
         {"zone subscription unavailable: decoding path="}},
        {"slow zone subscription",
         [&](BillingApiModel& m, ApiServer& s) {
             ApiResponse slow = ApiResponse::json(200, BillingApiModel::success("null"));
             // The answer starts late and arrives in pieces of 16 bytes with pauses between them.
             // It is slow but complete, so it must leave no issue.
             slow.delay = 50ms;
             slow.chunkBytes = 16;
             slow.chunkPause = 10ms;
             s.enqueue(m.zoneSubscriptionPath("z3"), slow);
         },
         "snapshot"},
        {"zones without paging information",
         [](BillingApiModel& m, auto&) { m.omitResultInfo = true; },
         "snapshot",
         {"Zone pagination unavailable"}},
        {"an empty first page without paging information",
         [](BillingApiModel& m, auto&) {
             // Without zones only 3 + 1 = 4 requests are made. An empty page without paging
             // information is still noted, as it is not taken as proof that the list has ended.
             m.zones.clear();
             m.omitResultInfo = true;
         },
         "snapshot",
         {"Zone pagination unavailable"},
         4,
         {},
         1},
        {"total_pages 3",
         [](BillingApiModel& m, auto&) { m.totalPagesOverride = 3; },
         "snapshot",
         {},
         10},
        {"total_pages 0", [](BillingApiModel& m, auto&) { m.totalPagesOverride = 0; }, "snapshot"},
        {"failures keep request order",
         [&](BillingApiModel& m, ApiServer& s) {
             // Four failures of different kinds in one fetch. The pagination note comes last
             // although the page was read before its zones' subscriptions.
             s.enqueue(m.subscriptionsPath(), ApiResponse::json(503, busy));
             s.enqueue(m.zoneSubscriptionPath("z2"), ApiResponse::json(403, denied));
             s.enqueue(m.zoneSubscriptionPath("z3"), ApiResponse::dropped());
             m.omitResultInfo = true;
         },
         "snapshot",
         {"account subscriptions" + busyNote, "zone subscription" + deniedNote,
          "zone subscription unavailable: network or invalid response",
          "Zone pagination unavailable"},
         8,
         {},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A server and a model for each case, apart from the fixture's, so that unused queued
        // answers and request counts cannot reach the next case.
        ApiServer s;
        BillingApiModel m(s, "acc-1", kToken);
        fillModel(m, c.zones);
        // Runs before install(), since scripts change the model's fields as well as queue answers.
        c.script(m, s);
        m.install();
        // The recorded waits belong to the fixture and are shared by all cases, so they are
        // emptied before each.
        sleeps.clear();
        // Stays empty when the fetch throws, which lets the checks on the snapshot below be
        // skipped.
        std::optional<BillingSnapshot> snapshot;
        {
            // The inner block ends the service, and with it its connections, before the server's
            // requests are counted.
            const BillingService svc = service(s);
            EXPECT_EQ(outcomeOf([&] {
                          snapshot = svc.fetchSnapshot(AccountProfile{"acc-1", "Main"}, kToken,
                                                       std::nullopt, kNow);
                      }),
                      c.outcome);
        }
        // Checked for failed fetches as well, which shows that nothing is sent after the error
        // that ended them.
        EXPECT_EQ(s.requestCount(), c.requests);
        EXPECT_EQ(sleeps, c.sleeps);
        if (snapshot) {
            EXPECT_EQ(snapshot->issues(), c.issues);
            // Any issue at all makes the snapshot incomplete.
            EXPECT_EQ(snapshot->isComplete(), c.issues.empty());
            EXPECT_EQ(snapshot->subscriptions().size(), c.subscriptionLines);
        }
    }
}

TEST_F(BillingServiceTest, RequestsGoStrictlyInOrderAfterRetries) {
    // One failure only, so the second attempt at page 2 succeeds.
    model.failZonePage(2, ApiResponse::json(502, BillingApiModel::failure(1, "Bad gateway")));
    server.enqueue(model.usagePath(), ApiResponse::json(429, "{}").withHeader("Retry-After", "3"));
    model.install();
    fetch();
    auto expected = allRequests(model);
    const std::string usage = expected[1];
    // The repeated usage request comes directly after the first, before the account subscriptions.
    expected.insert(expected.begin() + 1, usage);
    // Page 2 is at index 54 of the plain list, after 3 + 1 + 50 requests. The usage request
    // inserted above moves it to 55.
    const std::string page2 = expected[55];
    expected.insert(expected.begin() + 55, page2);
    EXPECT_EQ(BillingApiModel::targets(server), expected);
    // The usage wait follows its Retry-After of 3 s. Page 2 waits 1 s, the first step, because
    // retries are counted for each request and not across the fetch.
    EXPECT_THAT(sleeps, ElementsAre(3s, 1s));
}

// Paging ends after a bounded number of pages whatever the answers claim.
TEST_F(BillingServiceTest, ZonePagingIsBounded) {
    // Without zones each page costs exactly one request, which keeps the sum below simple.
    model.zones.clear();
    model.totalPagesOverride = 1'000'000'000;
    model.install();
    const auto snapshot = fetch();
    // Three account requests plus one for each permitted page, far fewer than the claimed billion.
    EXPECT_EQ(server.requestCount(), 3 + static_cast<std::size_t>(BillingService::maxZonePages));
    EXPECT_EQ(BillingApiModel::targets(server).back(),
              "/zones?account.id=acc-1&page=" + std::to_string(BillingService::maxZonePages) +
                  "&per_page=50");
    EXPECT_THAT(snapshot.issues(), ElementsAre("Zone pagination limit reached"));
    // Stopping at the limit may leave zones unread, so the snapshot must not pass as complete.
    EXPECT_FALSE(snapshot.isComplete());
}

TEST_F(BillingServiceTest, CycleChoiceAndUsageDates) {
    // The first time gives the day of the month and the second does not: with the 15th and the
    // 1st, the cycles start on the 15th.
    const std::string anchor15 =
        BillingApiModel::anchor("a15", "2024-01-15T00:00:00Z", "2024-01-01T00:00:00Z");
    struct Case {
        std::string name;
        std::vector<std::string> anchors;
        // Without a value the service selects a cycle itself.
        std::optional<Cycle> requested;
        Instant now;
        std::string dates;
        // The cycles that the anchors give at now. A requested cycle is not added: when janFeb is
        // asked for in March, the list holds only febMar.
        std::vector<Cycle> cycles;
        // The requested cycle if there is one, even when no anchor gives it; otherwise the listed
        // cycle with the latest start.
        Cycle selected;
    };
    const Cycle febMar{utc(2025, 2, 15), utc(2025, 3, 15)};
    const Cycle janFeb{utc(2025, 1, 15), utc(2025, 2, 15)};
    // The end of the usage query is the earlier of today and the cycle's end. For janFeb fetched
    // in March it is the 15th of February; for a running cycle it is the current UTC day, so half
    // past four on 4 February asks up to the 4th although it is still the 3rd five hours behind.
    // The "ended" anchor is over before kNow and adds no cycle starting on the 18th.
    const std::vector<Case> cases = {
        {"current cycle: up to today",
         {anchor15},
         std::nullopt,
         kNow,
         "from=2025-03-15&to=2025-03-20",
         {kCycle},
         kCycle},
        {"late evening five hours behind UTC is the next UTC day",
         {anchor15},
         std::nullopt,
         utc(2025, 2, 4, 4, 30),
         "from=2025-01-15&to=2025-02-04",
         {janFeb},
         janFeb},
        {"an ended requested cycle: up to its end",
         {anchor15},
         janFeb,
         utc(2025, 3, 1, 10),
         "from=2025-01-15&to=2025-02-15",
         {febMar},
         janFeb},
        {"a requested cycle no anchor gives",
         {anchor15},
         Cycle{utc(2025, 3, 3), utc(2025, 3, 10)},
         kNow,
         "from=2025-03-03&to=2025-03-10",
         {kCycle},
         Cycle{utc(2025, 3, 3), utc(2025, 3, 10)}},
        {"a requested cycle while no anchor applies",
         {BillingApiModel::anchor("later", "2025-06-01T00:00:00Z", "2025-06-01T00:00:00Z")},
         kCycle,
         kNow,
         "from=2025-03-15&to=2025-03-20",
         {},
         kCycle},
        {"two anchors giving one cycle",
         {anchor15,
          BillingApiModel::anchor("b15", "2023-05-15T12:00:00+02:00", "2024-06-01T00:00:00Z")},
         std::nullopt,
         kNow,
         "from=2025-03-15&to=2025-03-20",
         {kCycle},
         kCycle},
        {"the cycle that starts latest is selected",
         {anchor15, BillingApiModel::anchor("a1", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"),
          BillingApiModel::anchor("ended", "2024-01-18T00:00:00Z", "2024-01-01T00:00:00Z",
                                  "2025-01-01T00:00:00Z")},
         std::nullopt,
         kNow,
         "from=2025-03-15&to=2025-03-20",
         {Cycle{utc(2025, 3, 1), utc(2025, 4, 1)}, kCycle},
         kCycle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApiServer s;
        BillingApiModel m(s, "acc-1", kToken);
        m.anchorsJson = c.anchors;
        // This model was not filled by fillModel, and the note that missing paging information
        // leaves does not matter here, as issues are not compared.
        m.omitResultInfo = true;
        m.install();
        const BillingService svc = service(s);
        const auto snapshot =
            svc.fetchSnapshot(AccountProfile{"acc-1", "Main"}, kToken, c.requested, c.now);
        const auto targets = BillingApiModel::targets(s);
        // The usage request is the second one, so the test ends here if it was never sent.
        ASSERT_GE(targets.size(), 2u);
        EXPECT_EQ(targets[1], m.usagePath() + "?" + c.dates);
        EXPECT_EQ(snapshot.cycles(), c.cycles);
        EXPECT_EQ(snapshot.selectedCycle(), c.selected);
    }
}

TEST_F(BillingServiceTest, IdsArePercentEncodedInPathsAndQuery) {
    ApiServer s;
    // The space and the slash would otherwise break the request or split the id into two path
    // segments.
    BillingApiModel m(s, "acc 1/x", kToken);
    fillModel(m);
    m.zones.resize(2);
    // Left unencoded, the dots would climb out of /zones and the question mark would start a
    // query. The dots are therefore expected as %2E, which is more than ordinary encoding does.
    m.zones[1].id = "../z?1";
    m.install();
    const BillingService svc = service(s);
    const auto snapshot =
        svc.fetchSnapshot(AccountProfile{"acc 1/x", "Main"}, kToken, std::nullopt, kNow);
    // The account id is encoded in the query of the zone list just as in the paths.
    EXPECT_THAT(BillingApiModel::targets(s),
                ElementsAre("/accounts/acc%201%2Fx/billable-usage/info",
                            "/accounts/acc%201%2Fx/billable-usage?from=2025-03-15&to=2025-03-20",
                            "/accounts/acc%201%2Fx/subscriptions",
                            "/zones?account.id=acc%201%2Fx&page=1&per_page=50",
                            "/zones/z0/subscription", "/zones/%2E%2E%2Fz%3F1/subscription"));
    EXPECT_THAT(snapshot.issues(), IsEmpty());
}

// An account without an id cannot be named in a request: one of the documented errors,
// before anything is sent. A zone without an id is one issue of the snapshot.
TEST_F(BillingServiceTest, MissingIdsFailAsDocumented) {
    // Zone 1 loses its id while zone 0 stays intact, so the one issue expected below can only come
    // from zone 1.
    model.zones.resize(2);
    model.zones[1].id = "";
    model.install();
    EXPECT_EQ(
        outcomeOf([&] {
            service(server).fetchSnapshot(AccountProfile{"", "Main"}, kToken, std::nullopt, kNow);
        }),
        "unsupportedAccount");
    // Read before the second fetch, which uses the same server and does send requests.
    EXPECT_EQ(server.requestCount(), 0u);

    // This time the account has an id, and the fetch completes with the nameless zone noted as a
    // failed request.
    EXPECT_THAT(fetch().issues(),
                ElementsAre("zone subscription unavailable: network or invalid response"));
}

TEST_F(BillingServiceTest, CancellationEndsTheFetchAtOnce) {
    ApiResponse stalled = ApiResponse::json(200, BillingApiModel::success("null"));
    // Much longer than the 10 s allowed below, so a fetch that merely waited for the answer would
    // fail the test.
    stalled.delay = 30s;
    server.enqueue(model.zoneSubscriptionPath("z3"), stalled);
    model.install();
    std::stop_source stop;
    std::thread canceller([&] {
        // Three account requests, one zone page and the subscriptions of z0 to z3. The stop is
        // requested only once the stalled request has reached the server, so it interrupts a
        // transfer under way and not a check between requests.
        server.waitForRequests(3 + 1 + 4);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcomeOf([&] { fetch(std::nullopt, kNow, stop.get_token()); }), "cancelled");
    // The thread uses the local stop source and the server, so it has to end before either goes
    // away.
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // The stalled request stays the last one: nothing is sent or retried after the stop.
    EXPECT_EQ(server.requestCount(), 3u + 1 + 4);
    server.releaseWaits();
}

// An account subscription with every field of the API's schema, about 540 bytes of JSON.
std::string fullAccountSubscription(int i) {
    // Room for 32 hexadecimal digits and the final NUL. Only the id differs between subscriptions;
    // each one costs 25.
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i);
    return R"({"id":")" + std::string(id) +
           R"(","currency":"USD","price":25,"current_period_start":"2025-03-15T00:00:00Z",)"
           R"("current_period_end":"2025-04-15T00:00:00Z","initial_period_start":)"
           R"("2024-01-15T08:00:00Z","state":"Paid","frequency":"monthly",)"
           R"("rate_plan":{"id":"business","public_name":"Business Plan","currency":"USD",)"
           R"("externally_managed":false,"is_contract":false,"scope":"account",)"
           R"("sets":["default"]},"component_values":[{"name":"page_rules","value":50,)"
           R"("default":50,"price":0},{"name":"dedicated_certificates","value":0,)"
           R"("default":0,"price":0}],"zone":{"id":"0123456789abcdef0123456789abcdef",)"
           R"("name":"subscribed.example"}})";
}

// Account subscriptions are read whatever their count (once refused past 16 MiB, and every
// one of them lost, under a note that blamed the network); an answer refused for its size
// says so in its note.
TEST_F(BillingServiceTest, AccountSubscriptionsOfAnySizeAreReadAndOnlyThoseTooLargeAreNoted) {
    // At about 540 bytes each this makes roughly 16.8 million bytes, just over 16 MiB
    // (16,777,216).
    constexpr int count = 31'100;
    model.accountSubscriptionsJson.clear();
    for (int i = 0; i < count; ++i) {
        model.accountSubscriptionsJson.push_back(fullAccountSubscription(i));
    }
    // Keeps zone 0, whose own subscription of 20 provides the extra line and the extra amount
    // below.
    model.zones.resize(1);
    model.install();

    const auto snapshot = fetch();
    EXPECT_THAT(snapshot.issues(), IsEmpty());
    ASSERT_EQ(snapshot.subscriptions().size(), count + 1u);
    // 25 * 31,100 + 20 = 777,520, so a single lost subscription would show.
    EXPECT_EQ(snapshot.totals().at(0).fixedCost, Decimal(25 * count + 20));

    // The same answer past a transport's cap of 8 MiB.
    CurlTransportOptions options;
    // About half the size of the subscriptions answer, while the other answers stay well below it.
    options.maxBodyBytes = std::size_t{8} << 20;
    const BillingService capped(
        std::make_shared<CurlTransport>(options, std::make_shared<CurlSession>()), std::nullopt,
        server.baseURL(), [](std::chrono::nanoseconds, std::stop_token) {});
    const auto refused =
        capped.fetchSnapshot(AccountProfile{model.accountId, "Main"}, kToken, std::nullopt, kNow);
    EXPECT_THAT(refused.issues(),
                ElementsAre("account subscriptions unavailable: answer too large"));
    // Only the zone's line is left: the refused answer gives no partial list, and the fetch went
    // on after it.
    EXPECT_EQ(refused.subscriptions().size(), 1u);
}

}  // namespace
}  // namespace spendlark

namespace spendlark {
namespace {

// The records of one fetch's answers share one budget: usage rows and account subscriptions
// that each fit it alone do not fit it together, and the later answer is noted as too large
// while the fetch goes on.
TEST_F(BillingServiceTest, AnswersOfOneFetchShareOneBudget) {
    // Copied now, because the loop below replaces the model's rows.
    const std::string row = model.usageRowsJson.front();
    // One product's rows of three minutes each, so that what the assembly makes of them is
    // little beside what they take themselves.
    std::vector<std::string> rows;
    // Counts minutes from midnight on the 15th. The last row ends at minute 3 * 1999 + 3 = 6000,
    // which is day 15 + 4 = 19, hour 100 % 24 = 4, minute 0. All rows thus lie within the cycle
    // and before kNow.
    const auto minute = [](int m) {
        char text[32];
        std::snprintf(text, sizeof text, "2025-03-%02dT%02d:%02d:00Z", 15 + m / 1440, m / 60 % 24,
                      m % 60);
        return std::string(text);
    };
    for (int i = 0; i < 2'000; ++i) {
        rows.push_back(BillingApiModel::usageRow("Service", "Requests", minute(3 * i),
                                                 minute(3 * i + 3), "2025-03-15T00:00:00Z", "0.10",
                                                 "0.10"));
    }
    std::vector<std::string> subscriptions;
    for (int i = 0; i < 3'000; ++i) {
        subscriptions.push_back(fullAccountSubscription(i));
    }
    // Differs from the fixture's service in the budget given last and in a sleeper that records
    // nothing.
    const auto fetchWithin = [&](std::size_t budget) {
        const BillingService within(
            std::make_shared<CurlTransport>(CurlTransportOptions{},
                                            std::make_shared<CurlSession>()),
            std::nullopt, server.baseURL(), [](std::chrono::nanoseconds, std::stop_token) {},
            budget);
        return within.fetchSnapshot(AccountProfile{model.accountId, "Main"}, kToken, std::nullopt,
                                    kNow);
    };
    // Chosen between the two cases: 2 MiB holds the 3,000 subscriptions next to a single row, but
    // not next to 2,000 rows.
    constexpr std::size_t budget = std::size_t{2} << 20;
    model.zones.resize(1);
    const struct {
        std::string name;
        std::vector<std::string> rows;
        std::vector<std::string> issues;
    } cases[] = {
        {"subscriptions alone", {row}, {}},
        {"rows and subscriptions together",
         rows,
         {"account subscriptions unavailable: answer too large"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both lists are set again for each case, and install() follows so that the server answers
        // with them.
        model.usageRowsJson = c.rows;
        model.accountSubscriptionsJson = subscriptions;
        model.install();
        // The same data under the default budget must leave no issue. This shows that the refusal
        // below comes from the smaller budget and not from the answers themselves.
        EXPECT_THAT(fetch().issues(), IsEmpty());
        const auto snapshot = fetchWithin(budget);
        EXPECT_EQ(snapshot.issues(), c.issues);
        // The zone's subscription is read after the refused answer.
        EXPECT_EQ(snapshot.subscriptions().size(), (c.issues.empty() ? 3000u : 0u) + 1u);
    }
}

}  // namespace
}  // namespace spendlark
