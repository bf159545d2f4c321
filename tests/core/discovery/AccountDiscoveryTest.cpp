// Account discovery over the loopback API server, through the real discovery transport.
#include "core/discovery/AccountDiscovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <variant>
#include <vector>

#include "DiscoveryPages.h"
#include "core/discovery/AccountDiscoveryError.h"
#include "core/discovery/AccountDiscoveryTransport.h"
#include "core/model/Cancellation.h"
#include "support/ApiServer.h"

namespace spendlark {
namespace {

using test::accountID;
using test::ApiResponse;
using test::ApiServer;
using test::item;
using test::items;
using test::page;
using test::ReceivedRequest;
using Error = AccountDiscoveryError;

// Covers from up to, but not including, from + count: idsFrom(0, 3) gives the IDs of accounts 0, 1
// and 2.
std::vector<std::string> idsFrom(int from, int count) {
    std::vector<std::string> ids;
    for (int i = from; i < from + count; ++i) {
        ids.push_back(accountID(i));
    }
    return ids;
}

ApiResponse ok(std::string body) {
    return ApiResponse::json(200, std::move(body));
}

// What one discovery led to. After run returns, exactly one of accounts and error is set, and
// requests holds only what the server received during that run.
struct Outcome {
    std::optional<std::vector<AccountProfile>> accounts;
    std::optional<Error> error;
    std::vector<ReceivedRequest> requests;
};

// One server for the whole suite; each test plays its own answers to it.
class AccountDiscoveryOverHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Created once and shared by all tests of the suite, so its request log keeps growing from
        // test to test. The handler takes its answers from a queue that run refills, and both
        // sides hold mutex_ while they touch it.
        server_ = new ApiServer();
        server_->on("/accounts", [](const ReceivedRequest&) {
            std::lock_guard lock(mutex_);
            // A request beyond the planned answers gets an odd status at once, so a surplus page
            // request or a retry shows up as an error and in the request count.
            if (answers_.empty()) {
                return ApiResponse::json(599, "no answer left");
            }
            ApiResponse next = std::move(answers_.front());
            answers_.pop_front();
            // The discovery session is process-wide: a connection it kept open would hold
            // up the server's shutdown.
            next.withHeader("Connection", "close");
            return next;
        });
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // Plays the answers in order to one discovery.
    static Outcome run(std::vector<ApiResponse> answers, std::stop_token stop = {}) {
        {
            // Replaces the whole queue, since an earlier run may leave answers behind: the "500"
            // case plans a second answer that must never be fetched. The lock ends with this
            // block, before discovery starts; held any longer, it would block the handler that has
            // to answer.
            std::lock_guard lock(mutex_);
            answers_.assign(answers.begin(), answers.end());
        }
        // Marks where this run begins in the server's log, which still holds the requests of
        // earlier tests.
        const std::size_t before = server_->requestCount();
        Outcome outcome;
        AccountDiscovery discovery(std::make_shared<AccountDiscoveryTransport>(),
                                   server_->baseURL());
        try {
            outcome.accounts = discovery.discover("valid-token", stop);
        } catch (const Error& error) {
            // Only discovery errors are recorded. A cancellation is another type and passes
            // through to the caller, where the stop test expects it.
            outcome.error = error;
        }
        const auto all = server_->requests();
        // Copies the part of the log that was added after the mark taken above.
        outcome.requests.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        return outcome;
    }

    static ApiServer* server_;
    static std::mutex mutex_;
    // Answers still to be played, front first; guarded by mutex_.
    static std::deque<ApiResponse> answers_;
};

ApiServer* AccountDiscoveryOverHttp::server_ = nullptr;
std::mutex AccountDiscoveryOverHttp::mutex_;
std::deque<ApiResponse> AccountDiscoveryOverHttp::answers_;

TEST_F(AccountDiscoveryOverHttp, PagesThroughTheWholeListOneRequestAPage) {
    // The helper's numbers are the page, the page size and the total count, and items takes a
    // first index and a count. At 50 a page, 120 accounts need three pages of 50, 50 and 20.
    const auto outcome =
        run({ok(page(1, 50, 120, items(0, 50))), ok(page(2, 50, 120, items(50, 50))),
             ok(page(3, 50, 120, items(100, 20)))});
    ASSERT_TRUE(outcome.accounts) << testing::PrintToString(outcome.error);
    ASSERT_EQ(outcome.accounts->size(), 120u);
    for (int i = 0; i < 120; ++i) {
        EXPECT_EQ((*outcome.accounts)[i],
                  (AccountProfile{accountID(i), "Account " + std::to_string(i),
                                  AccountSource::cloudflare}));
    }
    ASSERT_EQ(outcome.requests.size(), 3u);
    // Pages are numbered from 1, hence i + 1. Each request must ask for 50 accounts and carry the
    // token in exactly one Authorization header.
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& request = outcome.requests[i];
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, "/accounts");
        EXPECT_EQ(request.query, "page=" + std::to_string(i + 1) + "&per_page=50");
        EXPECT_EQ(request.headerCount("Authorization"), 1u);
        EXPECT_EQ(request.header("Authorization"), "Bearer valid-token");
    }
}

// Items are counted before repeats are dropped: a page of three accounts with one ID twice
// satisfies a total of 3 and yields two accounts. Repeats keep their first position, so accounts
// 0, 1 and then 2, 0 give 0, 1, 2. A name made only of white space, Unicode kinds included, is
// refused, while a zero-width space counts as visible.
TEST_F(AccountDiscoveryOverHttp, PageAndItemRules) {
    using Expected = std::variant<std::vector<std::string>, Error>;
    struct Case {
        const char* name;
        std::vector<ApiResponse> answers;
        // A list of IDs means success with those accounts in that order; an Error means discovery
        // must fail with exactly that error.
        Expected expected;
        // How many requests must reach the server. This shows that discovery stops at the first
        // bad page, does not retry a failed status, and does not follow a redirect, which would
        // come back as a second request.
        std::size_t requests;
    };
    const auto invalid = Error::invalidResponse();
    const std::string id31 = accountID(7).substr(1);
    const std::string id33 = accountID(7) + "1";
    // Still 32 characters long, so the length is right and only the hyphen can cause the refusal.
    const std::string hyphenated = "0123456789abcdef-123456789abcdef";
    // The page count is the total divided by the page size, rounded up: 3 accounts at 2 a page
    // make two pages, the last holding one. Each page must hold exactly its share. The server may
    // choose a smaller page size than the 50 asked for, but not 0 or 51, and must keep it: 60
    // accounts at 10 a page make six pages, yet a switch to 50 on page 2 would make it look like
    // the last. With 5000 pages announced, discovery gives up after the first.
    const std::vector<Case> cases = {
        // Empty listings.
        {"no accounts, total_pages 0",
         {ok(page(1, 50, 0, "[]", R"(,"total_pages":0)"))},
         Error::noAccounts(),
         1},
        {"no accounts, total_pages 1",
         {ok(page(1, 50, 0, "[]", R"(,"total_pages":1)"))},
         Error::noAccounts(),
         1},
        {"no accounts, no total_pages", {ok(page(1, 50, 0, "[]"))}, Error::noAccounts(), 1},
        {"no accounts, total_pages 2",
         {ok(page(1, 50, 0, "[]", R"(,"total_pages":2)"))},
         invalid,
         1},

        // Page sizes.
        {"count and total_pages that agree",
         {ok(page(1, 50, 2, items(0, 2), R"(,"count":2,"total_pages":1)"))},
         idsFrom(0, 2),
         1},
        {"small pages",
         {ok(page(1, 2, 3, items(0, 2))), ok(page(2, 2, 3, items(2, 1)))},
         idsFrom(0, 3),
         2},
        {"second page one short",
         {ok(page(1, 50, 120, items(0, 50))), ok(page(2, 50, 120, items(50, 49)))},
         invalid,
         2},
        {"last page one over",
         {ok(page(1, 50, 120, items(0, 50))), ok(page(2, 50, 120, items(50, 50))),
          ok(page(3, 50, 120, items(100, 21)))},
         invalid,
         3},
        {"more items than per_page", {ok(page(1, 2, 3, items(0, 3)))}, invalid, 1},
        {"count disagrees", {ok(page(1, 50, 2, items(0, 2), R"(,"count":3)"))}, invalid, 1},
        {"total_pages disagrees",
         {ok(page(1, 50, 2, items(0, 2), R"(,"total_pages":2)"))},
         invalid,
         1},
        {"per_page 0", {ok(page(1, 0, 2, items(0, 2)))}, invalid, 1},
        {"per_page 51", {ok(page(1, 51, 2, items(0, 2)))}, invalid, 1},
        {"negative total_count", {ok(page(1, 50, -1, "[]"))}, invalid, 1},

        // Consistency across pages.
        {"page number not the one asked for",
         {ok(page(1, 2, 4, items(0, 2))), ok(page(1, 2, 4, items(2, 2)))},
         invalid,
         2},
        {"total_count changes",
         {ok(page(1, 2, 4, items(0, 2))), ok(page(2, 2, 5, items(2, 2)))},
         invalid,
         2},
        // Each page passes on its own; together they hold 20 of 60 accounts.
        {"per_page grows on the last page",
         {ok(page(1, 10, 60, items(0, 10))), ok(page(2, 50, 60, items(10, 10)))},
         invalid,
         2},
        {"per_page grows past the page count",
         {ok(page(1, 25, 50, items(0, 25))), ok(page(2, 50, 50, items(25, 25)))},
         invalid,
         2},
        {"more pages than are ever followed", {ok(page(1, 1, 5000, items(0, 1)))}, invalid, 1},

        // Envelope.
        {"success false",
         {ok(R"({"success":false,"result":[],"result_info":{"page":1,"per_page":50,"total_count":0}})")},
         invalid,
         1},
        {"no result",
         {ok(R"({"success":true,"result_info":{"page":1,"per_page":50,"total_count":0}})")},
         invalid,
         1},
        {"no result_info", {ok(R"({"success":true,"result":[]})")}, invalid, 1},
        {"null result_info",
         {ok(R"({"success":true,"result":[],"result_info":null})")},
         invalid,
         1},
        {"no page",
         {ok(R"({"success":true,"result":[],"result_info":{"per_page":50,"total_count":0}})")},
         invalid,
         1},
        {"page as text",
         {ok(R"({"success":true,"result":[],"result_info":{"page":"1","per_page":50,"total_count":0}})")},
         invalid,
         1},
        {"no total_count",
         {ok(R"({"success":true,"result":[],"result_info":{"page":1,"per_page":50}})")},
         invalid,
         1},
        {"not JSON", {ok("<html>busy</html>")}, invalid, 1},
        {"item without name",
         {ok(page(1, 50, 1, R"([{"id":")" + accountID(1) + R"("}])"))},
         invalid,
         1},

        // Items.
        {"id of 31 characters", {ok(page(1, 50, 1, "[" + item(id31, "A") + "]"))}, invalid, 1},
        {"id of 33 characters", {ok(page(1, 50, 1, "[" + item(id33, "A") + "]"))}, invalid, 1},
        {"id with a hyphen", {ok(page(1, 50, 1, "[" + item(hyphenated, "A") + "]"))}, invalid, 1},
        {"name of spaces", {ok(page(1, 50, 1, "[" + item(accountID(1), "   ") + "]"))}, invalid, 1},
        {"name of separators and line breaks",
         {ok(page(1, 50, 1, "[" + item(accountID(1), "\u3000\\n\\u2029\\t") + "]"))},
         invalid,
         1},
        {"name of no-break and next-line spaces",
         {ok(page(1, 50, 1, "[" + item(accountID(1), "\u00a0\\u0085\u202f") + "]"))},
         invalid,
         1},
        {"empty name", {ok(page(1, 50, 1, "[" + item(accountID(1), "") + "]"))}, invalid, 1},
        {"name of a zero-width space is visible",
         {ok(page(1, 50, 1, "[" + item(accountID(1), "\u200b") + "]"))},
         std::vector<std::string>{accountID(1)},
         1},
        {"bad item on a later page drops the earlier ones",
         {ok(page(1, 1, 2, items(0, 1))), ok(page(2, 1, 2, "[" + item(id31, "A") + "]"))},
         invalid,
         2},
        {"duplicate on one page",
         {ok(page(1, 50, 3,
                  "[" + item(accountID(1), "First") + "," + item(accountID(2), "B") + "," +
                      item(accountID(1), "Again") + "]"))},
         std::vector<std::string>{accountID(1), accountID(2)},
         1},
        {"duplicate across pages",
         {ok(page(1, 2, 4, items(0, 2))),
          ok(page(2, 2, 4, "[" + item(accountID(2), "C") + "," + item(accountID(0), "X") + "]"))},
         idsFrom(0, 3),
         2},

        // Statuses: never retried, redirects never followed.
        {"401", {ApiResponse::json(401, "{}")}, Error::invalidToken(), 1},
        {"403", {ApiResponse::json(403, "{}")}, Error::insufficientPermissions(), 1},
        {"302",
         {ApiResponse::redirect(302, "/accounts?page=1&per_page=50")},
         Error::httpStatus(302),
         1},
        {"500",
         {ApiResponse::json(500, "{}"), ok(page(1, 50, 1, items(0, 1)))},
         Error::httpStatus(500),
         1},
        {"429", {ApiResponse::json(429, "{}")}, Error::httpStatus(429), 1},
        {"401 on a later page",
         {ok(page(1, 1, 2, items(0, 1))), ApiResponse::json(401, "{}")},
         Error::invalidToken(),
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = run(c.answers);
        if (const auto* ids = std::get_if<std::vector<std::string>>(&c.expected)) {
            // Ends the whole test if a case that should succeed fails, since the accounts read
            // below would not exist; later cases then do not run.
            ASSERT_TRUE(outcome.accounts) << testing::PrintToString(outcome.error);
            std::vector<std::string> got;
            for (const auto& account : *outcome.accounts) {
                got.push_back(account.id);
            }
            // Compares IDs and their order only. Names have tests of their own further down.
            EXPECT_EQ(got, *ids);
        } else {
            // An unset error equals no Error, so a case that succeeds by mistake fails here as
            // well.
            EXPECT_EQ(outcome.error, std::get<Error>(c.expected));
        }
        EXPECT_EQ(outcome.requests.size(), c.requests);
    }
}

TEST_F(AccountDiscoveryOverHttp, IdsAndNamesAreKeptExactlyAsReturned) {
    // The two IDs differ only in letter case and must remain two accounts; folding the case would
    // drop the second as a repeat. Outer spaces in a name are kept too, although a name of nothing
    // but spaces is refused.
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    const std::string lower = "0123456789abcdef0123456789abcdef";
    const auto outcome = run({ok(page(1, 50, 3,
                                      "[" + item(upper, "  Spaced  ") + "," + item(lower, "Lower") +
                                          "," + item(accountID(1), "\u5de5\u4f5c") + "]"))});
    ASSERT_TRUE(outcome.accounts) << testing::PrintToString(outcome.error);
    const std::vector<AccountProfile> expected = {
        {upper, "  Spaced  ", AccountSource::cloudflare},
        {lower, "Lower", AccountSource::cloudflare},
        {accountID(1), "\u5de5\u4f5c", AccountSource::cloudflare},
    };
    EXPECT_EQ(*outcome.accounts, expected);
}

TEST_F(AccountDiscoveryOverHttp, FirstOccurrenceOfAnIdWins) {
    // Both items count towards the total of 2, but the later name must not replace the first one.
    const auto outcome = run({ok(page(
        1, 50, 2, "[" + item(accountID(1), "First") + "," + item(accountID(1), "Later") + "]"))});
    ASSERT_TRUE(outcome.accounts) << testing::PrintToString(outcome.error);
    EXPECT_EQ(*outcome.accounts,
              (std::vector<AccountProfile>{{accountID(1), "First", AccountSource::cloudflare}}));
}

TEST_F(AccountDiscoveryOverHttp, KeepsNoCookiesBetweenRequests) {
    auto first = ok(page(1, 1, 2, items(0, 1)));
    // The path "/" covers the request for the second page, so a client that stores cookies would
    // send this one back.
    first.withHeader("Set-Cookie", "session=abc; Path=/");
    const auto outcome = run({first, ok(page(2, 1, 2, items(1, 1)))});
    ASSERT_TRUE(outcome.accounts) << testing::PrintToString(outcome.error);
    ASSERT_EQ(outcome.requests.size(), 2u);
    EXPECT_EQ(outcome.requests[1].header("Cookie"), std::nullopt);
}

TEST_F(AccountDiscoveryOverHttp, BrokenConnectionIsANetworkError) {
    const auto outcome = run({ApiResponse::dropped()});
    EXPECT_EQ(outcome.error, Error::networkError());
}

TEST_F(AccountDiscoveryOverHttp, StopDuringASlowRequestCancels) {
    std::stop_source stop;
    // The log spans the whole suite, so the request to wait for is the one after all those already
    // received.
    const std::size_t arrived = server_->requestCount() + 1;
    std::thread canceller([&] {
        // Waiting for the request to arrive makes the stop fall in the middle of the transfer; a
        // stop before sending would test something else.
        if (server_->waitForRequests(arrived)) {
            stop.request_stop();
        }
    });
    // The answer is held back for 20 seconds, leaving ample time for the stop to come first. The
    // exception passes through run, which catches only discovery errors.
    EXPECT_THROW(run({ok(page(1, 50, 1, items(0, 1))).withDelay(std::chrono::seconds(20))},
                     stop.get_token()),
                 CancellationError);
    // The thread uses stop and arrived by reference, so it must finish before they go out of
    // scope. Destroying a thread that was not joined would also end the program.
    canceller.join();
    server_->releaseWaits();
}

// A one-shot TCP server on loopback that answers anything with the given bytes.
class RawServer {
public:
    explicit RawServer(std::string reply) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroing the address leaves the port at 0, which lets the system pick a free one;
        // getsockname then reads back the port it chose.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // The socket is already listening when the thread starts, so a client that connects right
        // after construction waits in the queue and is not refused.
        thread_ = std::thread([this, reply = std::move(reply)] {
            const int client = ::accept(listener_, nullptr, nullptr);
            // Also the way out when no client ever came and the destructor shut the listener down.
            if (client < 0) {
                return;
            }
            char buffer[4096];
            // Takes in the request before replying. Closing a socket with unread data can reset
            // the connection, and the client might then lose the reply.
            [[maybe_unused]] auto got = ::recv(client, buffer, sizeof buffer, 0);
            // MSG_NOSIGNAL keeps a client that has already hung up from ending the test process
            // with SIGPIPE.
            [[maybe_unused]] auto sent = ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(client);
        });
    }
    ~RawServer() {
        ::shutdown(listener_, SHUT_RDWR);
        // The shutdown above wakes a thread still blocked in accept, so this join cannot hang
        // there. The listener is closed only afterwards, because its number could be reused while
        // the thread still holds it.
        thread_.join();
        ::close(listener_);
    }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int listener_ = -1;
    int port_ = 0;
    // Runs with a pointer to this object, so the server must stay where it was built; the thread
    // member and the destructor leave it neither copyable nor movable.
    std::thread thread_;
};

TEST(AccountDiscoveryTransportTest, AnswerThatIsNotHttpIsAnInvalidResponse) {
    RawServer server("SSH-2.0-OpenSSH_9.6\r\n\r\n");
    AccountDiscoveryTransport transport;
    HttpRequest request;
    request.url = server.baseURL() + "/accounts?page=1&per_page=50";
    try {
        // Calls the transport directly, so the error seen is its own, before discovery has a
        // chance to translate it.
        transport.data(request, {});
        ADD_FAILURE() << "expected an error";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::invalidResponse());
    }
}

TEST(AccountDiscoveryTransportTest, DiscoveryTurnsTheTransportsInvalidResponseIntoANetworkError) {
    RawServer server("SSH-2.0-OpenSSH_9.6\r\n\r\n");
    // The server sends the same bytes as in the test above, but here the error passes through
    // discovery, which reports a network error. An HTTP answer whose body is not JSON, as in the
    // page rules, remains an invalid response.
    AccountDiscovery discovery(std::make_shared<AccountDiscoveryTransport>(), server.baseURL());
    try {
        discovery.discover("valid-token", {});
        ADD_FAILURE() << "expected an error";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::networkError());
    }
}

}  // namespace
}  // namespace spendlark
