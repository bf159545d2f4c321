/*
 * Drives the billing client against a scripted transport and a sleeper that records delays instead
 * of waiting, so status rules, retries and cancellation are checked without a network. A test
 * fills the script, sends through run or through the client itself, then compares the outcome with
 * the requests sent and the delays asked for. run folds the exceptions it knows into one
 * comparable value, which lets much of the behaviour be written as tables of rows. Other tests
 * call the decoder, the URL builders, the back-off arithmetic and the real sleeper directly.
 * Script and sent list belong to one Client, so a test that reuses it must refill the script
 * before the next request.
 */
#include "core/api/Request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>
#include <variant>

#include "core/model/Cancellation.h"

namespace spendlark {
namespace {

using namespace std::chrono_literals;
using Case = BillingError::Case;

// Stands in for the network: answers from a script, remembers what was sent.
class FakeTransport : public BillingTransport {
public:
    // Derives from runtime_error and not from BillingError, so run can tell by type alone that a
    // transport failure came through the client without being wrapped or translated.
    struct NetworkDown : std::runtime_error {
        NetworkDown() : std::runtime_error("network down") {}
    };
    // An answer, or a failure to throw.
    using Step = std::variant<HttpResponse, std::exception_ptr>;

    // Used up from the front, one step for each send. The number of steps is therefore also the
    // number of sends a test allows.
    std::deque<Step> script;
    // Kept in sending order, so retries can be compared with the first send.
    std::vector<HttpRequest> sent;

    // The stop token is ignored, so a request whose stop was already asked for still gets its
    // scripted answer here; cancellation has to show up somewhere else, such as in the sleeper.
    // The request is recorded before the script is looked at, so a send too many is counted as
    // well as reported.
    HttpResponse data(const HttpRequest& request, std::stop_token) override {
        sent.push_back(request);
        if (script.empty()) {
            ADD_FAILURE() << "more sends than scripted";
            throw NetworkDown();
        }
        // The step is moved out before pop_front destroys its slot, and popped before a failure is
        // rethrown, so a scripted failure is used up just like an answer and the next send gets
        // the next step.
        Step step = std::move(script.front());
        script.pop_front();
        if (auto* failure = std::get_if<std::exception_ptr>(&step)) {
            std::rethrow_exception(*failure);
        }
        return std::get<HttpResponse>(std::move(step));
    }
};

// The defaults leave a bare status with no body and no headers, which is enough for rows decided
// by the status alone. Without a Retry-After header, the back-off falls back to its powers of two.
HttpResponse answer(long status, std::string body = {},
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

// The smallest answer these tests read as Info. failedInfo below carries the same valid result, so
// its failure can come only from "success": false and not from decoding, which runs first.
const std::string goodInfo = R"({"success":true,"result":{"covered":true,"subscriptions":[]}})";
const std::string failedInfo =
    R"({"success":false,"errors":[{"code":1000,"message":"nope"}],"result":{"covered":true,"subscriptions":[]}})";

// Member order matters: transport and sleeps must be built before client, which takes the one and
// is given a function that writes to the other. That function holds this, so a Client has to stay
// where it was made; a copy's sleeper would go on writing to the first object's list.
struct Client {
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::vector<std::chrono::nanoseconds> sleeps;
    BillingClient client{transport, "https://api.example.test/client/v4",
                         [this](std::chrono::nanoseconds d, std::stop_token stop) {
                             // The stop check comes before the delay is recorded, so a cancelled
                             // back-off throws CancellationError and leaves no entry in sleeps.
                             throwIfStopRequested(stop);
                             sleeps.push_back(d);
                         }};
};

// What a request ended with: the envelope, a BillingError case, or another exception.
struct Outcome {
    // Starts as ok and stays so unless run catches something, so a request that returns needs no
    // assignment.
    enum class Kind { ok, billingError, cancelled, network } kind = Kind::ok;
    // Set only for a BillingError. Otherwise it keeps the value-initialised case, which is what a
    // row's {} compares equal to.
    Case error{};
    std::int64_t status = 0;
    // Filled only for a decoding failure. It can be empty even then, when the answer fails as a
    // whole, as with text that is not JSON.
    std::string path;
};

// Sends one request with a fixed token and no query items, and drops the envelope it returns. An
// exception of a kind not listed here is let through, so it fails the test instead of passing for
// an outcome.
template <class T>
Outcome run(Client& c, std::string_view path, bool diagnose, std::stop_token stop = {}) {
    Outcome o;
    try {
        c.client.request<T>(path, "tok-123", {}, diagnose, stop);
    } catch (const BillingError& e) {
        o.kind = Outcome::Kind::billingError;
        o.error = e.kind();
        // Status, failure and path are each read only under the case they belong to; for the
        // remaining cases the kind is the whole result.
        if (e.kind() == Case::httpStatus) {
            o.status = e.status();
        } else if (e.kind() == Case::requestFailure) {
            o.status = e.failure().status;
        } else if (e.kind() == Case::decoding) {
            o.path = e.path();
        }
    } catch (const CancellationError&) {
        o.kind = Outcome::Kind::cancelled;
    } catch (const FakeTransport::NetworkDown&) {
        o.kind = Outcome::Kind::network;
    }
    return o;
}

// The fixed order of the status rules, send by send.
TEST(RequestClassification, FollowsTheFixedOrder) {
    using K = Outcome::Kind;
    // make_exception_ptr stores the exact NetworkDown type, so the rethrow in the transport still
    // matches run's handler for it.
    auto down = [] { return std::make_exception_ptr(FakeTransport::NetworkDown()); };
    // replies doubles as the expected number of sends, and sleeps lists the waits between them. A
    // row with one reply and no sleeps therefore states that its status is final.
    struct Row {
        const char* name;
        bool diagnose;
        std::vector<FakeTransport::Step> replies;
        K kind;
        Case error;
        std::int64_t status;
        std::vector<std::chrono::nanoseconds> sleeps;
    };
    // Statuses are judged anew at each send. For 503, 503, 401 the client waits 1s, waits 2s, then
    // ends with invalidToken, not with the earlier 503. Three 502 wait 1s and 2s and end with
    // httpStatus 502: the third send is the last, so no wait follows it. With diagnose set, 403,
    // 429 and 503 end at the first send as requestFailure carrying the status, while 401 remains
    // invalidToken.
    const std::vector<Row> rows = {
        {"200 decodes", false, {answer(200, goodInfo)}, K::ok, {}, 0, {}},
        {"299 is success", false, {answer(299, goodInfo)}, K::ok, {}, 0, {}},
        {"401 at once", false, {answer(401)}, K::billingError, Case::invalidToken, 0, {}},
        {"401 on the third send after two 503",
         false,
         {answer(503), answer(503), answer(401)},
         K::billingError,
         Case::invalidToken,
         0,
         {1s, 2s}},
        {"three 429 without Retry-After",
         false,
         {answer(429), answer(429), answer(429)},
         K::billingError,
         Case::httpStatus,
         429,
         {1s, 2s}},
        {"5xx then success",
         false,
         {answer(500), answer(599), answer(200, goodInfo)},
         K::ok,
         {},
         0,
         {1s, 2s}},
        {"three 502",
         false,
         {answer(502), answer(502), answer(502)},
         K::billingError,
         Case::httpStatus,
         502,
         {1s, 2s}},
        {"403 is permissions",
         false,
         {answer(403)},
         K::billingError,
         Case::insufficientPermissions,
         0,
         {}},
        {"403 after a retry",
         false,
         {answer(503), answer(403)},
         K::billingError,
         Case::insufficientPermissions,
         0,
         {1s}},
        {"404 is not retried", false, {answer(404)}, K::billingError, Case::httpStatus, 404, {}},
        {"428 is not retried", false, {answer(428)}, K::billingError, Case::httpStatus, 428, {}},
        {"600 is not retried", false, {answer(600)}, K::billingError, Case::httpStatus, 600, {}},
        {"304 is a status error", false, {answer(304)}, K::billingError, Case::httpStatus, 304, {}},
        {"199 is a status error", false, {answer(199)}, K::billingError, Case::httpStatus, 199, {}},
        {"success false is an API failure",
         false,
         {answer(200, failedInfo)},
         K::billingError,
         Case::apiFailure,
         0,
         {}},
        {"diagnose: 401 is still the token",
         true,
         {answer(401)},
         K::billingError,
         Case::invalidToken,
         0,
         {}},
        {"diagnose: 403 is a request failure",
         true,
         {answer(403)},
         K::billingError,
         Case::requestFailure,
         403,
         {}},
        {"diagnose: 503 is not retried",
         true,
         {answer(503)},
         K::billingError,
         Case::requestFailure,
         503,
         {}},
        {"diagnose: 429 is not retried",
         true,
         {answer(429)},
         K::billingError,
         Case::requestFailure,
         429,
         {}},
        {"diagnose: 200 with success false",
         true,
         {answer(200, failedInfo)},
         K::billingError,
         Case::requestFailure,
         200,
         {}},
        {"diagnose: 200 with an unreadable body goes on to decoding",
         true,
         {answer(200, "<html>")},
         K::billingError,
         Case::decoding,
         0,
         {}},
        {"diagnose: 200 whose status body lacks success goes on",
         true,
         {answer(200, R"({"result":{"covered":true,"subscriptions":[]}})")},
         K::billingError,
         Case::decoding,
         0,
         {}},
        {"diagnose: 200 success", true, {answer(200, goodInfo)}, K::ok, {}, 0, {}},
        {"transport failure passes unchanged", false, {down()}, K::network, {}, 0, {}},
        {"transport failure after a retry", false, {answer(503), down()}, K::network, {}, 0, {1s}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Client c;
        // The steps are copied, not moved, since the table is const; the fresh Client for each row
        // keeps sends and sleeps from adding up across rows.
        c.transport->script.assign(row.replies.begin(), row.replies.end());
        const Outcome o = run<Info>(c, "/accounts/abc/billable-usage/info", row.diagnose);
        EXPECT_EQ(o.kind, row.kind);
        if (row.kind == K::billingError) {
            EXPECT_EQ(o.error, row.error);
            // Only these two cases carry a status. The other rows hold 0 as a filler that says
            // nothing about the answer.
            if (row.error == Case::httpStatus || row.error == Case::requestFailure) {
                EXPECT_EQ(o.status, row.status);
            }
        }
        // Catches a request that gave up early and left replies unused; one that sends too often
        // is already reported by the transport.
        EXPECT_EQ(c.transport->sent.size(), row.replies.size());
        EXPECT_EQ(c.sleeps, row.sleeps);
    }
}

// The header is found in either letter case. "120" is cut to the 30s ceiling and "0.5" gives
// 500ms; without the headers the same two waits would be 1s and 2s, so the expected numbers prove
// that they were read.
TEST(RequestClassification, BackOffHonoursRetryAfterBetweenSends) {
    Client c;
    c.transport->script = {answer(429, {}, {{"retry-after", "120"}}),
                           answer(503, {}, {{"Retry-After", "0.5"}}), answer(200, goodInfo)};
    EXPECT_EQ(run<Info>(c, "/zones", false).kind, Outcome::Kind::ok);
    EXPECT_EQ(c.sleeps, (std::vector<std::chrono::nanoseconds>{30s, 500ms}));
}

// Stop is requested before the request begins, yet one send is expected: the fake transport does
// not look at the token, and the 503 then leads into the sleeper, which throws. A 503 is used
// because a final status would never reach the back-off.
TEST(RequestClassification, CancelledBackOffEndsTheRequestWithoutAnotherSend) {
    Client c;
    std::stop_source stop;
    stop.request_stop();
    c.transport->script = {answer(503)};
    EXPECT_EQ(run<Info>(c, "/zones", false, stop.get_token()).kind, Outcome::Kind::cancelled);
    EXPECT_EQ(c.transport->sent.size(), 1u);
}

// The message holds the very token the request is sent with, so the test can prove that the
// summary kept for display has had it removed. The code and the sign that there is no subscription
// are still taken from the same error item.
TEST(RequestClassification, DiagnoseCarriesCodesAndSummaryFromTheStatusBody) {
    Client c;
    c.transport->script = {answer(
        404,
        R"({"success":false,"errors":[{"code":1207,"message":"zone tok-123 has no subscription"}],"result":null})")};
    try {
        c.client.request<std::optional<Subscription>>("/zones/z1/subscription", "tok-123", {}, true,
                                                      {});
        FAIL() << "expected a request failure";
    } catch (const BillingError& e) {
        ASSERT_EQ(e.kind(), Case::requestFailure);
        EXPECT_EQ(e.failure().status, 404);
        EXPECT_EQ(e.failure().codes, std::vector<std::int64_t>{1207});
        EXPECT_TRUE(e.failure().noSubscriptionMessage);
        ASSERT_TRUE(e.failure().safeSummary.has_value());
        EXPECT_EQ(e.failure().safeSummary->find("tok-123"), std::string::npos);
    }
}

// The HTTP status must survive a body that is not JSON. Codes and words are then empty and the
// summary is absent rather than an empty text, so a caller can tell that nothing was readable.
TEST(RequestClassification, DiagnoseWithoutReadableStatusHasNoCodes) {
    Client c;
    c.transport->script = {answer(500, "upstream exploded")};
    try {
        c.client.request<std::vector<Subscription>>("/accounts/a/subscriptions", "tok-123", {},
                                                    true, {});
        FAIL() << "expected a request failure";
    } catch (const BillingError& e) {
        ASSERT_EQ(e.kind(), Case::requestFailure);
        EXPECT_EQ(e.failure().status, 500);
        EXPECT_TRUE(e.failure().codes.empty());
        EXPECT_TRUE(e.failure().messageWords.empty());
        EXPECT_FALSE(e.failure().safeSummary.has_value());
    }
}

// A diagnosed answer of status 2xx that reads as its envelope with "success": true is taken
// as it is; any other answer goes through the status rules first, as before.
TEST(RequestClassification, DiagnosedSuccessIsTheEnvelopeRead) {
    struct Row {
        const char* name;
        std::string body;
        Outcome::Kind kind;
        Case error;
        std::string path;
    };
    // "errors":"none" would not read as a list of status errors, but with "success": true it does
    // no harm. A price given as the text "5" fails under result.price. With "success": false the
    // status rules win and the result is not looked at for the outcome, while a null success or a
    // bare list has no usable status and goes on to decoding.
    const std::vector<Row> rows = {
        {"success",
         R"({"success":true,"errors":[],"result":{"id":"s1"}})",
         Outcome::Kind::ok,
         {},
         ""},
        {"success with errors that do not read as a status",
         R"({"success":true,"errors":"none","result":{"id":"s1"}})",
         Outcome::Kind::ok,
         {},
         ""},
        {"success with a result that fails", R"({"success":true,"result":{"id":"s1","price":"5"}})",
         Outcome::Kind::billingError, Case::decoding, "result.price"},
        {"success false", R"({"success":false,"errors":[{"code":1000}],"result":{"id":"s1"}})",
         Outcome::Kind::billingError, Case::requestFailure, ""},
        {"null success", R"({"success":null,"result":null})", Outcome::Kind::billingError,
         Case::decoding, "success"},
        {"a list", "[]", Outcome::Kind::billingError, Case::decoding, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Client c;
        c.transport->script = {answer(200, row.body)};
        const Outcome o = run<std::optional<Subscription>>(c, "/zones/z/subscription", true);
        EXPECT_EQ(o.kind, row.kind);
        // Compared for successful rows too, which works because both sides are then the
        // value-initialised case.
        EXPECT_EQ(o.error, row.error);
        EXPECT_EQ(o.path, row.path);
        EXPECT_EQ(c.transport->sent.size(), 1u);
        // The run above used up the script, so the answer is queued again. The function passed in
        // says true to whatever it is asked, and the envelope must still come back: its answer
        // cannot hold back a success.
        if (row.kind == Outcome::Kind::ok) {
            c.transport->script = {answer(200, row.body)};
            const auto envelope = c.client.requestUnless<std::optional<Subscription>>(
                "/zones/z/subscription", "tok-123", {},
                [](std::int64_t, const std::vector<APIStatus::Item>&) { return true; }, {});
            ASSERT_TRUE(envelope && envelope->result);
            EXPECT_EQ(envelope->result->id, "s1");
        }
    }
}

// Decoding failures name the coding path of the failing value.
TEST(RequestDecoding, ReportsTheCodingPath) {
    struct Row {
        const char* name;
        std::string body;
        std::string path;
    };
    // Paths join keys with dots and write a list position as "Index n", counted from zero: the
    // second subscription, whose id is the number 1, fails at result.subscriptions.Index 1.id.
    // Failures of the whole text, such as 70,000 nested brackets or an empty body, have an empty
    // path. A null result beside "success": false reports decoding, which shows that the envelope
    // is read before its success flag is judged.
    const std::vector<Row> rows = {
        {"not JSON", "<html>", ""},
        {"nested past the limit",
         R"({"success":true,"result":)" + std::string(70'000, '[') + std::string(70'000, ']') + "}",
         ""},
        {"empty body", "", ""},
        {"no success", R"({"result":{"covered":true,"subscriptions":[]}})", "success"},
        {"success of the wrong type", R"({"success":"yes","result":{}})", "success"},
        {"result of the wrong type", R"({"success":true,"result":[]})", "result"},
        {"result missing", R"({"success":true})", "result"},
        {"null result fails before success false", R"({"success":false,"result":null})", "result"},
        {"missing key inside", R"({"success":true,"result":{"covered":true}})",
         "result.subscriptions"},
        {"bad list element",
         R"({"success":true,"result":{"covered":true,"subscriptions":[{"id":"a","billing_cycle_anchor_timestamp":"x","start_timestamp":"y"},{"id":1}]}})",
         "result.subscriptions.Index 1.id"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Client c;
        c.transport->script = {answer(200, row.body)};
        const Outcome o = run<Info>(c, "/accounts/a/billable-usage/info", false);
        ASSERT_EQ(o.kind, Outcome::Kind::billingError);
        EXPECT_EQ(o.error, Case::decoding);
        EXPECT_EQ(o.path, row.path);
    }
}

// A valid result list of `count` elements, each the text `element`.
std::string listAnswer(std::size_t count, const std::string& element) {
    std::string body = R"({"success":true,"result":[)";
    // Counts a comma for every element plus the closing "]}", so appending in the loop does not
    // reallocate, which matters for the bodies of many megabytes below. Three elements "0" reserve
    // 3 * 2 + 2 = 8 characters beyond the opening and need 7.
    body.reserve(body.size() + count * (element.size() + 1) + 2);
    for (std::size_t i = 0; i < count; ++i) {
        // The comma goes before each element but the first, so a count of 0 still gives a valid
        // empty list.
        if (i != 0) {
            body += ',';
        }
        body += element;
    }
    return body + "]}";
}

// Each kind of answer is read within limits that fit what the API sends: an answer the
// checking reader would have to index past its kind's size is refused as too large, unread.
// In a list past that size only the elements the one pass declines go to the checking reader,
// so an answer that is only invalid names its path, however large.
TEST(RequestDecoding, AnswersPastTheLimitsOfTheirKindAreRefusedAsTooLarge) {
    // request hides the record type behind one signature, so answers of different kinds can share
    // the table.
    struct Row {
        const char* name;
        std::string body;
        std::function<Outcome(Client&)> request;
        Outcome::Kind kind;
        Case error;
        std::string path;
    };
    const auto info = [](Client& c) { return run<Info>(c, "/info", false); };
    const auto usage = [](Client& c) { return run<std::vector<Usage>>(c, "/usage", false); };
    const auto subscriptions = [](Client& c) {
        return run<std::vector<Subscription>>(c, "/subscriptions", true);
    };
    const auto zones = [](Client& c) { return run<std::vector<Zone>>(c, "/zones", false); };
    const auto zoneSubscription = [](Client& c) {
        return run<std::optional<Subscription>>(c, "/zones/z/subscription", true);
    };
    using K = Outcome::Kind;
    // An element "0" takes two bytes with its comma, so half the limit in elements lands just past
    // it: for 1 MiB, 524,288 elements give 1,048,575 bytes, and the 28 bytes around them make
    // 1,048,603. A list of that size still names result.Index 0, but an object expected where the
    // list stands is refused as too large. The last row is small as text; it is the room for one
    // Usage more than the record limit divides into that refuses it.
    const std::vector<Row> rows = {
        {"small info of the wrong shape", listAnswer(10, "0"), info, K::billingError,
         Case::decoding, "result"},
        // Texts the one pass declines go to the checking reader only up to its size.
        {"info past 1 MiB", listAnswer(maxInfoBytes / 2, "0"), info, K::billingError,
         Case::answerTooLarge, ""},
        {"zone subscription past 1 MiB", listAnswer(maxZoneSubscriptionBytes / 2, "0"),
         zoneSubscription, K::billingError, Case::answerTooLarge, ""},
        {"zones of the wrong type past 8 MiB", listAnswer(maxZonesBytes / 2, "0"), zones,
         K::billingError, Case::decoding, "result.Index 0"},
        // A zone given its id twice, which the checking reader alone reads, past its size.
        {"one zone past 8 MiB that the checking reader must read",
         R"({"success":true,"result":[{"id":"a","name":")" + std::string(maxZonesBytes, 'n') +
             R"(","id":"b"}]})",
         zones, K::billingError, Case::answerTooLarge, ""},
        {"subscriptions of the wrong type past 16 MiB", listAnswer(maxSubscriptionsBytes / 2, "0"),
         subscriptions, K::billingError, Case::decoding, "result.Index 0"},
        {"subscriptions under 16 MiB", listAnswer(1000, "{}"), subscriptions, K::ok, {}, ""},
        {"usage rows of the wrong type", listAnswer(10, "0"), usage, K::billingError,
         Case::decoding, "result.Index 0"},
        {"usage rows of the wrong type past 32 MiB", listAnswer(maxCheckedUsageBytes / 2, "0"),
         usage, K::billingError, Case::decoding, "result.Index 0"},
        {"usage rows past their share of memory",
         listAnswer(maxUsageRecordBytes / sizeof(Usage) + 1, "{}"), usage, K::billingError,
         Case::answerTooLarge, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Client c;
        c.transport->script = {answer(200, row.body)};
        const Outcome o = row.request(c);
        // An ASSERT, since error and path mean nothing once the kind is wrong; it ends the whole
        // test, so later rows are not run.
        ASSERT_EQ(o.kind, row.kind);
        if (o.kind == K::billingError) {
            EXPECT_EQ(o.error, row.error);
            EXPECT_EQ(o.path, row.path);
        }
    }
}

// Ids and timestamps are texts of a few dozen bytes: one past 1 KiB fails the answer as
// corrupted data under its path, the same whether the checking reader reads the answer or,
// past that reader's size, the one pass alone.
TEST(RequestDecoding, IdsAndTimestampsPastOneKibibyteFailUnderTheirPath) {
    // The two lengths sit on either side of the limit: 1024 bytes must read and 1025 must fail.
    const std::string longest(1024, '7');
    const std::string tooLong(1025, '7');
    // Begins and ends like a timestamp, with 3,145,728 digits of fraction between, so length is
    // what sets it apart from an ordinary one.
    const std::string megabytes = "2025-11-01T00:00:00." + std::string(3 << 20, '5') + "Z";
    const auto anchor = [](const std::string& id, const std::string& start) {
        return R"({"id":")" + id + R"(","billing_cycle_anchor_timestamp":"2025-11-01T00:00:00Z",)" +
               R"("start_timestamp":")" + start + R"("})";
    };
    const std::string fine = anchor("a", "2025-11-01T00:00:00Z");
    struct Row {
        const char* name;
        bool info;  // else a list of subscriptions
        std::string result;
        std::string path;  // empty: the answer reads
    };
    // The bad element stands beside a good one in several rows, so the index in the path is tested
    // too: fine followed by the long id must name Index 1, not Index 0. The last row shows that
    // the length rule is tied to certain fields, since currency and state of 3 MiB each still
    // read.
    const std::vector<Row> rows = {
        {"an anchor id of 1 KiB", true, anchor(longest, "2025-11-01T00:00:00Z"), ""},
        {"an anchor id past 1 KiB", true, fine + "," + anchor(tooLong, "2025-11-01T00:00:00Z"),
         "result.subscriptions.Index 1.id"},
        {"a start of megabytes", true, anchor("a", megabytes) + "," + fine,
         "result.subscriptions.Index 0.start_timestamp"},
        {"an end past 1 KiB under a key written with escapes", true,
         fine + R"(,{"id":"b","billing_cycle_anchor_timestamp":"2025-11-01T00:00:00Z",)" +
             R"("start_timestamp":"2025-11-01T00:00:00Z","end_timestamp":")" + tooLong + R"("})",
         "result.subscriptions.Index 1.end_timestamp"},
        {"a subscription id past 1 KiB", false, R"({"id":"s"},{"id":")" + tooLong + R"("})",
         "result.Index 1.id"},
        {"a period end of megabytes", false,
         R"({"id":"s","current_period_end":")" + megabytes + R"("})",
         "result.Index 0.current_period_end"},
        {"other texts of megabytes", false,
         R"({"id":"s","currency":")" + megabytes + R"(","state":")" + megabytes + R"("})", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Padding of 0 leaves the answer at its own size; the other value is one byte more than
        // the size limit of its kind. It goes into a "note" beside the result, so the total grows
        // while the records and their expected path stay the same.
        for (const std::size_t padding :
             {std::size_t{0}, (row.info ? maxInfoBytes : maxSubscriptionsBytes) + 1}) {
            SCOPED_TRACE(padding == 0 ? "read by the checking reader" : "read in one pass");
            const std::string body =
                R"({"success":true,"note":")" + std::string(padding, 'x') + R"(","result":)" +
                (row.info ? R"({"covered":true,"subscriptions":[)" + row.result + "]}"
                          : "[" + row.result + "]") +
                "}";
            try {
                if (row.info) {
                    decodeEnvelope<Info>(body);
                } else {
                    decodeEnvelope<std::vector<Subscription>>(body);
                }
                // Reached only when decoding did not throw, so a row that should have failed is
                // reported here, with the path it was meant to name.
                EXPECT_EQ(row.path, "");
            } catch (const BillingError& e) {
                EXPECT_EQ(e.kind(), Case::decoding);
                EXPECT_EQ(e.path(), row.path);
            }
        }
    }
}

// An answer that says "success": false is dropped, and what its records took goes back to
// the budget around it, whether it was read ahead of the status rules or after them.
TEST(RequestDecoding, AnAnswerThatSaysItFailedGivesBackWhatItsRecordsTook) {
    std::string failed = listAnswer(100, R"({"id":"subscription-with-a-long-id"})");
    // find returns the first "true", which is the success flag because listAnswer writes it at the
    // front. The hundred records remain valid, so they are really built before the answer is
    // dropped.
    failed.replace(failed.find("true"), 4, "false");
    for (const bool diagnose : {false, true}) {
        SCOPED_TRACE(diagnose ? "read ahead" : "read after the status rules");
        // Must be open before the request and still open at the charged() check: limits nest, so
        // whatever the failed reading did not give back would show up here as more than 0.
        const json::ScopedReadLimits budget(json::ReadLimits{});
        Client c;
        c.transport->script = {answer(200, failed)};
        EXPECT_THROW(c.client.request<std::vector<Subscription>>("/accounts/a/subscriptions",
                                                                 "tok-123", {}, diagnose, {}),
                     BillingError);
        EXPECT_EQ(json::ScopedReadLimits::charged(), 0u);
    }
}

// A stop request ends the reading of an answer, not only its sending.
TEST(RequestDecoding, StopRequestEndsTheReading) {
    // Stop is already requested before the decoder starts, so even a list of ten small elements
    // must end in CancellationError; a short answer does not get through before the token is
    // looked at.
    std::stop_source source;
    source.request_stop();
    EXPECT_THROW(decodeEnvelope<std::vector<Usage>>(listAnswer(10, "{}"), source.get_token()),
                 CancellationError);
}

// Paging depends on result_info, so the request must hand back the envelope and not just its list:
// here one zone arrives together with a total of 3 pages.
TEST(RequestDecoding, ReturnsTheWholeEnvelope) {
    Client c;
    c.transport->script = {answer(
        200,
        R"({"success":true,"errors":[],"result":[{"id":"z1","name":"example.com"}],"result_info":{"page":1,"total_pages":3}})")};
    const auto envelope = c.client.request<std::vector<Zone>>(
        "/zones", "tok-123", {{"account.id", "a"}, {"page", "1"}, {"per_page", "50"}}, false, {});
    ASSERT_EQ(envelope.result.size(), 1u);
    EXPECT_EQ(envelope.result[0].name, "example.com");
    ASSERT_TRUE(envelope.result_info.has_value());
    EXPECT_EQ(envelope.result_info->total_pages, 3);
}

// A null result and a missing one are different answers. With an optional record null reads as no
// subscription, but leaving the key out is still a decoding failure at "result", so a malformed
// answer is not mistaken for an empty one.
TEST(RequestDecoding, NullResultIsNoSubscriptionOnlyWhereOptional) {
    Client c;
    c.transport->script = {answer(200, R"({"success":true,"result":null})")};
    const auto envelope =
        c.client.request<std::optional<Subscription>>("/zones/z/subscription", "t", {}, true, {});
    EXPECT_FALSE(envelope.result.has_value());

    c.transport->script = {answer(200, R"({"success":true})")};
    const Outcome o = run<std::optional<Subscription>>(c, "/zones/z/subscription", true);
    EXPECT_EQ(o.error, Case::decoding);
    EXPECT_EQ(o.path, "result");
}

// The header list is compared as a whole, so adding any header to the request fails here.
TEST(RequestBuilding, SendsOneGetWithTheTokenAsTheOnlyHeader) {
    Client c;
    c.transport->script = {answer(200, goodInfo)};
    c.client.request<Info>("/accounts/" + pathSegment("abc") + "/billable-usage/info", "tok-123",
                           {}, false, {});
    ASSERT_EQ(c.transport->sent.size(), 1u);
    const HttpRequest& sent = c.transport->sent[0];
    EXPECT_EQ(sent.url, "https://api.example.test/client/v4/accounts/abc/billable-usage/info");
    EXPECT_EQ(
        sent.headers,
        (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer tok-123"}}));
    EXPECT_EQ(sent.timeoutSeconds, 30);
}

// The token and the query must be the same on the second send; a retry that lost "page=2" would
// fetch other data without a sign.
TEST(RequestBuilding, RetriesSendTheSameRequest) {
    Client c;
    c.transport->script = {answer(503), answer(200, goodInfo)};
    c.client.request<Info>("/zones", "tok", {{"page", "2"}}, false, {});
    ASSERT_EQ(c.transport->sent.size(), 2u);
    EXPECT_EQ(c.transport->sent[0].url, c.transport->sent[1].url);
    EXPECT_EQ(c.transport->sent[0].headers, c.transport->sent[1].headers);
}

TEST(RequestBuilding, QueryItemsKeepTheirOrderAndAreEncoded) {
    struct Row {
        std::vector<QueryItem> items;
        std::string url;
    };
    // Without items no "?" is added, and an empty value keeps its "=". A space becomes %20 and a
    // plus %2B, so neither can be read as the other; "&" and "=" inside a name are encoded so they
    // do not split it. The two UTF-8 bytes of an accented letter become %C3%A9, while ~._- stay as
    // they are.
    const std::vector<Row> rows = {
        {{}, "https://b.test/v4/zones"},
        {{{"account.id", "abc"}, {"page", "1"}, {"per_page", "50"}},
         "https://b.test/v4/zones?account.id=abc&page=1&per_page=50"},
        {{{"from", "2024-01-15T00:00:00Z"}, {"to", "2024-02-15T00:00:00Z"}},
         "https://b.test/v4/zones?from=2024-01-15T00%3A00%3A00Z&to=2024-02-15T00%3A00%3A00Z"},
        {{{"to", "b"}, {"from", "a"}}, "https://b.test/v4/zones?to=b&from=a"},
        {{{"a&b=c", "x y+z#?/%"}}, "https://b.test/v4/zones?a%26b%3Dc=x%20y%2Bz%23%3F%2F%25"},
        {{{"k", ""}}, "https://b.test/v4/zones?k="},
        {{{"k", "\xC3\xA9~._-"}}, "https://b.test/v4/zones?k=%C3%A9~._-"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(requestURL("https://b.test/v4", "/zones", row.items), row.url);
    }
}

// A path must start with a slash and be encoded already. A raw "?" or "#" would end it early, a
// line break does not belong in a URL, and "%" must be followed by two hex digits, so both "/a%2"
// and "/a%zz" throw.
TEST(RequestBuilding, RefusesPathsThatAreNotURLPaths) {
    for (const char* path : {"zones", "", "/zones?page=1", "/zones#x", "/a b", "/a%2", "/a%zz",
                             "/a\r\nX: y", "/\xC3\xA9"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(requestURL("https://b.test/v4", path, {}), std::invalid_argument);
    }
    // An encoded slash passes through unchanged. Encoding it again would give %252F, which names
    // another resource, so what pathSegment returns can be put straight into a path.
    EXPECT_EQ(requestURL("https://b.test/v4", "/zones/a%2Fb/subscription", {}),
              "https://b.test/v4/zones/a%2Fb/subscription");
}

// The check comes before sending: the script is empty, so any send would fail the test as well.
// The token holding a zero byte is built with its length, 6, because the plain constructor would
// stop at "tok", and the trace shows 40 characters so that the megabyte token does not flood the
// output.
TEST(RequestSafety, TokensOutsidePrintableASCIIAreNeverSent) {
    for (const std::string& token :
         {std::string(""), std::string("tok en"), std::string("tok\r\nX-Injected: 1"),
          std::string("tok\n"), std::string("\ttok"), std::string("tok\x7F"),
          std::string("t\xC3\xB6k"), std::string("tok\0en", 6), std::string(maxTokenBytes + 1, 't'),
          std::string(1 << 20, 't')}) {
        SCOPED_TRACE(testing::PrintToString(token.substr(0, 40)));
        Client c;
        const auto o = [&] {
            try {
                c.client.request<Info>("/zones", token, {}, false, {});
            } catch (const BillingError& e) {
                return e.kind();
            }
            // Returned when nothing was thrown. It is merely a case other than invalidToken, so an
            // accepted token fails the comparison below.
            return Case::noBillingCycle;
        }();
        EXPECT_EQ(o, Case::invalidToken);
        EXPECT_TRUE(c.transport->sent.empty());
    }
}

// The partner of the maxTokenBytes + 1 row above: together they fix the limit as inclusive.
TEST(RequestSafety, LongestAcceptedTokenIsSent) {
    Client c;
    c.transport->script = {answer(200, goodInfo)};
    const std::string token(maxTokenBytes, 't');
    c.client.request<Info>("/zones", token, {}, false, {});
    ASSERT_EQ(c.transport->sent.size(), 1u);
    EXPECT_EQ(c.transport->sent[0].headers[0].second, "Bearer " + token);
}

TEST(RequestSafety, PathSegmentKeepsIdsInOneSegment) {
    struct Row {
        std::string id;
        std::string segment;
    };
    // Dots are encoded although a URL allows them, because ".." left plain would be taken as a
    // step to the parent: "a/../b" becomes a%2F%2E%2E%2Fb and stays one segment. The id with a
    // zero byte is given its length, 3, so that the byte is part of the test.
    const std::vector<Row> rows = {
        {"023e105f4ecef8ad9ca31a8372d0c353", "023e105f4ecef8ad9ca31a8372d0c353"},
        {"A-b_c~", "A-b_c~"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"a/../b", "a%2F%2E%2E%2Fb"},
        {"a?b=c#d", "a%3Fb%3Dc%23d"},
        {"a b%", "a%20b%25"},
        {"\xC3\xA9", "%C3%A9"},
        {std::string("a\0b", 3), "a%00b"},
        {"\r\n", "%0D%0A"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.segment);
        EXPECT_EQ(pathSegment(row.id), row.segment);
    }
    // An empty id would leave two slashes side by side and change which resource the path names,
    // so it throws instead of returning an empty segment.
    EXPECT_THROW(pathSegment(""), std::invalid_argument);
}

TEST(RequestSafety, BaseAddressMustBeHttpsExceptOnLoopback) {
    struct Row {
        const char* base;
        bool accepted;
    };
    const std::vector<Row> rows = {
        {"https://api.cloudflare.com/client/v4", true},
        {"HTTPS://api.cloudflare.com/client/v4", true},
        {"https://api.example.test:8443", true},
        {"https://api.example.test", true},
        {"http://127.0.0.1:8080/client/v4", true},
        {"http://127.1.2.3:1", true},
        {"http://localhost:9/v4", true},
        {"http://LOCALHOST", true},
        {"http://[::1]:8080/v4", true},
        {"http://[0:0:0:0:0:0:0:1]:8080", true},
        {"http://api.cloudflare.com/client/v4", false},
        {"http://10.0.0.1/v4", false},
        {"http://128.0.0.1/v4", false},
        {"http://127.0.0.1.evil.test/v4", false},
        {"http://0177.0.0.1/v4", false},
        {"http://2130706433/v4", false},
        {"http://[::2]/v4", false},
        {"http://localhost.evil.test", false},
        {"ftp://127.0.0.1/v4", false},
        {"api.cloudflare.com/client/v4", false},
        {"https://user:pw@api.cloudflare.com/v4", false},
        {"http://evil.test@127.0.0.1/v4", false},
        {"https://api.cloudflare.com/client/v4/", false},
        {"https://api.cloudflare.com/client/v4?x=1", false},
        {"https://api.cloudflare.com/client/v4#x", false},
        {"https://api.cloudflare.com/client v4", false},
        {"https://", false},
        {"https://:443/v4", false},
        {"https://api.cloudflare.com:/v4", false},
        {"https://api.cloudflare.com:99999/v4", false},
        {"https://[::1/v4", false},
        {"https://api.cloudflare.com\r\n/v4", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.base);
        if (row.accepted) {
            // The accepted text comes back unchanged, with "HTTPS" not lowered, and the
            // constructor must agree with the function on every row.
            EXPECT_EQ(checkedBaseURL(row.base), row.base);
            EXPECT_NO_THROW(BillingClient(std::make_shared<FakeTransport>(), row.base));
        } else {
            EXPECT_THROW(checkedBaseURL(row.base), std::invalid_argument);
            EXPECT_THROW(BillingClient(std::make_shared<FakeTransport>(), row.base),
                         std::invalid_argument);
        }
    }
    EXPECT_EQ(BillingClient(std::make_shared<FakeTransport>()).apiBaseURL(),
              "https://api.cloudflare.com/client/v4");
}

TEST(RequestBackOff, DelayFromRetryAfterOrPowersOfTwo) {
    struct Row {
        std::optional<std::string> header;
        int attempt;
        std::chrono::nanoseconds delay;
    };
    // Attempts count from 0 and give 1s, then 2s, when the header is missing or is not wholly a
    // number, as with "5s" or an HTTP date. Otherwise the value is held between 0 and 30 seconds:
    // "-3" gives 0, "120" and "1e400" give 30s, and nan gives 0. Hexadecimal is read as well, so
    // "0x1p-1" is 0.5 and gives 500ms, and "0X1A" is 26. "2.9999999999" drops its last digit to
    // fit whole nanoseconds.
    const std::vector<Row> rows = {
        {std::nullopt, 0, 1s},
        {std::nullopt, 1, 2s},
        {"120", 0, 30s},
        {"0.5", 0, 500ms},
        {"-3", 1, 0ns},
        {"0", 0, 0ns},
        {"-0", 0, 0ns},
        {" 5", 0, 1s},  // leading white space is not a number here
        {" 5", 1, 2s},
        {"5 ", 0, 1s},
        {"5\n", 0, 1s},
        {"\t5", 1, 2s},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 1, 2s},
        {"", 0, 1s},
        {"1,5", 0, 1s},
        {"5s", 0, 1s},
        {std::string("5\0", 2), 0, 1s},
        {"+2", 0, 2s},
        {"2.", 1, 2s},
        {".25", 1, 250ms},
        {"1e1", 0, 10s},
        {"0x1p-1", 0, 500ms},
        {"0X1A", 0, 26s},
        {"inf", 0, 30s},
        {"INFINITY", 0, 30s},
        {"-inf", 0, 0ns},
        {"nan", 0, 0ns},
        {"NAN(123)", 1, 0ns},
        {"1e400", 0, 30s},
        {"1e-400", 0, 0ns},
        {"30", 0, 30s},
        {"30.000001", 0, 30s},
        {"0.0000000019", 0, 1ns},  // truncated, not rounded
        {"2.9999999999", 0, 2999999999ns},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.header) + " attempt " +
                     std::to_string(row.attempt));
        EXPECT_EQ(backOffDelay(row.header, row.attempt), row.delay);
    }
}

TEST(RequestBackOff, RetryAfterReadsInThePosixLocaleWhateverTheProcessLocale) {
    // A locale with a decimal comma must not change how "0.5" reads.
    const char* previous = setlocale(LC_NUMERIC, nullptr);
    // Copied at once, because the next setlocale call may overwrite the text that the returned
    // pointer refers to.
    const std::string saved = previous ? previous : "C";
    // A failed call leaves the locale as it was, so skipping here has nothing to restore.
    if (setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
        GTEST_SKIP() << "no German locale installed";
    }
    // Both checks are needed: a parser following the German locale would stop at the point in
    // "0.5" and accept "0,5". They are EXPECTs, so a failure still reaches the line that restores
    // the locale for the tests after this one.
    EXPECT_EQ(parseRetryAfter("0.5"), 0.5);
    EXPECT_EQ(parseRetryAfter("0,5"), std::nullopt);
    setlocale(LC_NUMERIC, saved.c_str());
}

TEST(RequestSleep, DefaultSleeperWakesAtOnceOnStop) {
    std::stop_source stop;
    // launch::async forces a thread of its own; a deferred task would not start until get, and
    // wait_for would report it as deferred instead of ready. The stop may arrive before the sleep
    // begins or during it, and both must end it.
    auto sleeping = std::async(
        std::launch::async, [token = stop.get_token()] { sleepFor(std::chrono::hours(1), token); });
    stop.request_stop();
    // Ten seconds is generous for a slow machine and still far below the hour asked for, so being
    // ready means that the stop woke the sleeper.
    ASSERT_EQ(sleeping.wait_for(10s), std::future_status::ready);
    // get rethrows in this thread what sleepFor threw in the other one.
    EXPECT_THROW(sleeping.get(), CancellationError);
}

// A stop asked for earlier wins even over a delay of zero, so a Retry-After of 0 does not let a
// cancelled request go on to another send. Without a stop, zero and negative delays return
// normally; the empty token {} can never be stopped.
TEST(RequestSleep, DefaultSleeperHonoursAnEarlierStopAndShortDelays) {
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(sleepFor(std::chrono::hours(1), stopped.get_token()), CancellationError);
    EXPECT_THROW(sleepFor(0ns, stopped.get_token()), CancellationError);
    EXPECT_NO_THROW(sleepFor(0ns, {}));
    EXPECT_NO_THROW(sleepFor(1ms, {}));
    EXPECT_NO_THROW(sleepFor(-5s, {}));
}

}  // namespace
}  // namespace spendlark
