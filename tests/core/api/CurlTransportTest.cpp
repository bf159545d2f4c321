/*
 * Drives CurlTransport, and BillingClient on top of it, over real loopback sockets against an
 * ApiServer that records what it receives. A test first scripts the answer for a path, then sends
 * through a transport built on the fixture's session, and last compares the answer or the
 * exception with the server's record. The session holds the open connections and outlives the
 * single transports, so connection counts show what was reused. Failures arrive as three families:
 * TransportError for the network and refused addresses, BillingError for unusable answers, and
 * CancellationError for a stop. Two tests replace the server with a bare socket to get behaviour
 * that a proper HTTP server would not give.
 */
#include "core/api/CurlTransport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "core/api/BillingError.h"
#include "core/api/Request.h"
#include "core/model/Cancellation.h"
#include "support/ApiServer.h"

namespace spendlark {
namespace {

using namespace std::chrono_literals;
using test::ApiResponse;
using test::ApiServer;

// BillingRequestArrivesAsBuilt decodes this as Info, so it must stay a valid answer of that type.
// The other tests treat it as plain bytes and compare it whole.
const std::string goodInfo = R"({"success":true,"result":{"covered":true,"subscriptions":[]}})";
// failure() searches error texts for this value, so it has to be a string that no ordinary message
// would contain.
const std::string token = "tok-123";

// The time-out limits silence, not the whole transfer; TimeOutIsForSilenceNotForAFlowingAnswer
// relies on that difference.
HttpRequest get(const std::string& url, double timeoutSeconds = 10) {
    HttpRequest r;
    r.url = url;
    r.headers = {{"Authorization", "Bearer " + token}};
    r.timeoutSeconds = timeoutSeconds;
    return r;
}

// The server is declared first so that it outlives the client's open connections.
struct Loopback : testing::Test {
    ApiServer server;
    // Shared by each transport a test makes, which is why several of them can end up on one
    // connection. A test may replace it to let go of the old connections.
    std::shared_ptr<CurlSession> session = std::make_shared<CurlSession>();

    // Options belong to the transport and connections to the session, so a call with other options
    // can still pick up a connection that is already open.
    std::shared_ptr<CurlTransport> transport(CurlTransportOptions options = {}) {
        return std::make_shared<CurlTransport>(options, session);
    }

    // Returns the category of the TransportError that the call throws. Nothing else is caught: a
    // BillingError or CancellationError leaves through here and fails the test, so tests that
    // expect those write their own try block.
    template <class F>
    TransportError::Category failure(F&& call) {
        try {
            call();
        } catch (const TransportError& e) {
            const std::string text = e.what();
            // The prefix matches both loopback addresses used in these tests. Error texts may
            // reach logs or the screen, so neither the server's address nor the token may appear
            // in them.
            EXPECT_EQ(text.find("127.0.0"), std::string::npos);
            EXPECT_EQ(text.find(token), std::string::npos);
            return e.category();
        }
        ADD_FAILURE() << "expected a transport error";
        // Reached when nothing was thrown. No test here expects this category, so the caller's
        // comparison fails too.
        return TransportError::Category::other;
    }
};

TEST_F(Loopback, BillingRequestArrivesAsBuilt) {
    server.enqueue("/client/v4/zones", ApiResponse::json(200, R"({"success":true,"result":[]})"));
    // The account name "a/b?c" must stay one path segment: unescaped, its slash would start a new
    // segment and its question mark would start the query.
    server.enqueue("/client/v4/accounts/a%2Fb%3Fc/billable-usage/info",
                   ApiResponse::json(200, goodInfo));
    BillingClient client(transport(), server.url("/client/v4"));
    client.request<std::vector<Zone>>(
        "/zones", token, {{"account.id", "abc"}, {"page", "1"}, {"per_page", "50"}}, false, {});
    client.request<Info>("/accounts/" + pathSegment("a/b?c") + "/billable-usage/info", token, {},
                         false, {});

    const auto received = server.requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].method, "GET");
    EXPECT_EQ(received[0].path, "/client/v4/zones");
    // The parameters keep the order in which they were given, and the dot in account.id is not
    // escaped.
    EXPECT_EQ(received[0].query, "account.id=abc&page=1&per_page=50");
    EXPECT_EQ(received[1].path, "/client/v4/accounts/a%2Fb%3Fc/billable-usage/info");
    EXPECT_EQ(received[1].query, std::nullopt);  // no "?" at all
    for (const auto& r : received) {
        EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
        EXPECT_EQ(r.headerCount("Authorization"), 1u);
        EXPECT_EQ(r.header("Cookie"), std::nullopt);
    }
}

TEST_F(Loopback, AnswerHeadersAndBodyComeBack) {
    // To the transport an error status is an ordinary answer, so 429 comes back as data and no
    // exception is thrown. Retrying is BillingClient's part.
    server.enqueue("/x", ApiResponse::json(429, "slow down")
                             .withHeader("Retry-After", "7")
                             .withHeader("X-Other", "a"));
    const HttpResponse r = transport()->data(get(server.url("/x")), {});
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, "slow down");
    // The spare capacity behind the text must be at least bodyPadding bytes. A body buffer trimmed
    // to its size would break the decoder's reading in place.
    EXPECT_GE(r.body.capacity() - r.body.size(), bodyPadding) << "read in place by the decoder";
    // Sent as "Retry-After" and asked for in lower case: the lookup ignores case.
    EXPECT_EQ(r.header("retry-after"), "7");
    EXPECT_EQ(r.header("x-other"), "a");
}

TEST_F(Loopback, RetriesWithTheServersRetryAfter) {
    // The header gives 0.25 seconds, so the first wait is 250 ms. The 429 that follows has no
    // header, and the client falls back on its own delay, 2 s at that point.
    server.enqueue("/v4/zones", ApiResponse::json(503, "").withHeader("Retry-After", "0.25"));
    server.enqueue("/v4/zones", ApiResponse::json(429, ""));
    server.enqueue("/v4/zones", ApiResponse::json(200, R"({"success":true,"result":[]})"));
    std::vector<std::chrono::nanoseconds> sleeps;
    // This sleeper notes the wait and returns at once, so the test checks the delays without
    // spending them.
    BillingClient client(transport(), server.url("/v4"),
                         [&](std::chrono::nanoseconds d, std::stop_token) { sleeps.push_back(d); });
    client.request<std::vector<Zone>>("/zones", token, {}, false, {});
    EXPECT_EQ(server.requestCount(), 3u);
    EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{250ms, 2s}));
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(Loopback, ConnectionsAreReusedAcrossRequests) {
    // A handler set with on() answers each request to the path, while enqueue() supplies one
    // answer per call.
    server.on("/info", [](const auto&) { return ApiResponse::json(200, goodInfo); });
    for (int i = 0; i < 3; ++i) {
        // A new transport on the same session still finds the open connection.
        EXPECT_EQ(transport()->data(get(server.url("/info")), {}).status, 200);
    }
    EXPECT_EQ(server.requestCount(), 3u);
    EXPECT_EQ(server.connectionCount(), 1u);
}

// Transfers of a session run on kept handles: nothing of one request goes out with the next.
TEST_F(Loopback, EachRequestSendsOnlyItsOwnHeaders) {
    server.on("/info", [](const auto&) { return ApiResponse::json(200, goodInfo); });
    HttpRequest first = get(server.url("/info"));
    first.headers.emplace_back("X-First", "1");
    // Built by hand and not with get(), so it has no headers at all. Whatever the server sees
    // beyond libcurl's own headers would be left over from the first request.
    HttpRequest second;
    second.url = server.url("/info?second");
    EXPECT_EQ(transport()->data(first, {}).status, 200);
    EXPECT_EQ(transport()->data(second, {}).status, 200);

    const auto received = server.requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].header("X-First"), "1");
    EXPECT_EQ(received[1].query, "second");
    EXPECT_EQ(received[1].header("X-First"), std::nullopt);
    EXPECT_EQ(received[1].header("Authorization"), std::nullopt);
    // One connection shows that the second request really followed the first on kept state; on a
    // fresh connection the header checks would prove less.
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(Loopback, ConcurrentRequestsEachGetAnAnswer) {
    server.on("/info", [](const auto&) { return ApiResponse::json(200, goodInfo); });
    // One transport object serves all four threads, so data() has to allow calls that overlap.
    auto shared = transport();
    std::vector<std::future<int>> runs;
    for (int t = 0; t < 4; ++t) {
        runs.push_back(std::async(std::launch::async, [&] {
            int ok = 0;
            for (int i = 0; i < 5; ++i) {
                ok += shared->data(get(server.url("/info")), {}).body == goodInfo ? 1 : 0;
            }
            return ok;
        }));
    }
    for (auto& run : runs) {
        // get() also rethrows whatever the thread's requests threw, so a failure inside a thread
        // is not lost.
        EXPECT_EQ(run.get(), 5);
    }
    EXPECT_EQ(server.requestCount(), 20u);
    // How many connections open depends on timing, so there is just an upper bound. Without reuse
    // the 20 requests would need 20.
    EXPECT_LE(server.connectionCount(), 8u);
}

TEST_F(Loopback, IdleTimeOutStopsASilentServer) {
    // The server stays silent for 20 s against a limit of 0.2 s, so the answer cannot arrive
    // first.
    server.enqueue("/slow", ApiResponse::json(200, goodInfo).withDelay(20s));
    EXPECT_EQ(failure([&] { transport()->data(get(server.url("/slow"), 0.2), {}); }),
              TransportError::Category::timedOut);
}

TEST_F(Loopback, TimeOutIsForSilenceNotForAFlowingAnswer) {
    // Eight one-byte chunks have seven pauses between them, 7 x 40 = 280 ms. That is longer than
    // the 250 ms limit, so a limit on the total time would fail here, while each single pause
    // stays far below it.
    ApiResponse trickle = ApiResponse::json(200, std::string(8, 'x'));
    trickle.contentType = "application/octet-stream";  // a compressor would hold it back
    trickle.chunkBytes = 1;
    trickle.chunkPause = 40ms;  // 280 ms in all, never 250 ms of silence
    server.enqueue("/trickle", trickle);
    EXPECT_EQ(transport()->data(get(server.url("/trickle"), 0.25), {}).body, std::string(8, 'x'));
}

TEST_F(Loopback, BodyCapRefusesLargerAnswers) {
    struct Row {
        const char* name;
        std::size_t size;
        // With an announced length the size is known before the body arrives; with chunks it shows
        // only while the bytes are being counted. Both ways must lead to the same verdict.
        std::size_t chunk;  // 0: announced length
        bool accepted;
    };
    // The cap is inclusive: 1024 bytes pass and 1025 are refused, whether announced or streamed.
    const std::vector<Row> rows = {
        {"at the cap", 1024, 0, true},
        {"one byte over", 1025, 0, false},
        {"streamed at the cap", 1024, 100, true},
        {"streamed over", 4096, 100, false},
        // Many growth steps of the body, the last one to the cap.
        {"streamed a byte at a time to the cap", 1024, 1, true},
        {"streamed a byte at a time, one byte over", 1025, 1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ApiResponse big = ApiResponse::json(200, std::string(row.size, '7'));
        big.contentType = "application/octet-stream";  // kept uncompressed
        big.chunkBytes = row.chunk;
        server.enqueue("/big", big);
        CurlTransportOptions options;
        options.maxBodyBytes = 1024;
        if (row.accepted) {
            EXPECT_EQ(transport(options)->data(get(server.url("/big")), {}).body.size(), row.size);
        } else {
            try {
                transport(options)->data(get(server.url("/big")), {});
                ADD_FAILURE() << "expected answerTooLarge";
            } catch (const BillingError& e) {
                // A body over the cap is reported as a BillingError and not as a TransportError,
                // so failure() cannot be used here.
                EXPECT_EQ(e.kind(), BillingError::Case::answerTooLarge);
            }
        }
    }
}

// libcurl fails answers and requests past its own limits as out of memory; they are an
// invalid response and a refused request, and the session stays usable.
TEST_F(Loopback, OversizedHeadersAreRefusedWithoutRunningOutOfMemory) {
    // The value alone is 100 x 1024 = 102400 bytes, and the header's name comes on top of that.
    server.enqueue(
        "/long-header",
        ApiResponse::json(200, goodInfo).withHeader("X-Long", std::string(100 << 10, 'h')));
    try {
        transport()->data(get(server.url("/long-header")), {});
        ADD_FAILURE() << "expected invalidResponse";
    } catch (const BillingError& e) {
        EXPECT_EQ(e.kind(), BillingError::Case::invalidResponse);
    }

    HttpRequest huge = get(server.url("/huge-request"));
    // The list is replaced, not extended, so the request has a single Authorization header, of a
    // little over 1 MiB.
    huge.headers = {{"Authorization", "Bearer " + std::string(1 << 20, 't')}};
    // An oversized request is the caller's mistake and is reported as such, apart from the errors
    // for networks and answers.
    EXPECT_THROW(transport()->data(huge, {}), std::invalid_argument);

    server.enqueue("/after", ApiResponse::json(200, goodInfo));
    EXPECT_EQ(transport()->data(get(server.url("/after")), {}).body, goodInfo);
    // Two requests, for /long-header and /after: the huge one was refused before it reached the
    // server.
    EXPECT_EQ(server.requestCount(), 2u);
}

// Usage answers run to tens of MiB of JSON, so they travel compressed; a small compressed
// answer may still unpack past the cap.
TEST_F(Loopback, CompressedAnswersAreDecodedAndCappedByTheirDecodedSize) {
    // The text is 65536 letters plus 13 characters of JSON around them, 65549 bytes. A run of one
    // letter packs into a small fraction of that.
    const std::string json = R"({"result":")" + std::string(64 << 10, 'x') + R"("})";
    struct Row {
        const char* name;
        std::size_t cap;
        bool accepted;
    };
    // The first cap equals the decoded size exactly, so it also shows that the limit is inclusive
    // after decoding. In the second row the decoded text is about 64 times the cap.
    const std::vector<Row> rows = {
        {"under the cap", json.size(), true},
        {"over the cap once decoded", 1024, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ApiResponse reply = ApiResponse::json(200, json);
        reply.contentType = "application/json";  // a type the server compresses
        server.enqueue("/usage", reply);
        CurlTransportOptions options;
        options.maxBodyBytes = row.cap;
        if (row.accepted) {
            const HttpResponse r = transport(options)->data(get(server.url("/usage")), {});
            // Without this check the test would also pass on a plain answer and say nothing about
            // decoding.
            EXPECT_TRUE(r.header("Content-Encoding").has_value());  // it was compressed
            EXPECT_EQ(r.body, json);
        } else {
            try {
                transport(options)->data(get(server.url("/usage")), {});
                ADD_FAILURE() << "expected answerTooLarge";
            } catch (const BillingError& e) {
                EXPECT_EQ(e.kind(), BillingError::Case::answerTooLarge);
            }
        }
        EXPECT_TRUE(server.requests().back().header("Accept-Encoding").has_value());
    }
}

TEST_F(Loopback, DroppedConnectionIsATransportError) {
    // Here the connection is made and then lost, which has to be told apart from never getting
    // one, as in the next test.
    server.enqueue("/drop", ApiResponse::dropped());
    EXPECT_EQ(failure([&] { transport()->data(get(server.url("/drop")), {}); }),
              TransportError::Category::connectionLost);
}

TEST_F(Loopback, NothingListeningIsATransportError) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind() picks a free one and getsockname() reads back which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);  // bound but not listening: connections fail
    EXPECT_EQ(failure([&] {
                  transport()->data(get("http://127.0.0.1:" + std::to_string(port) + "/"), {});
              }),
              TransportError::Category::cannotConnect);
    // Closed only after the request: while the socket holds the port, no other program can take it
    // and start answering.
    close(fd);
}

TEST_F(Loopback, AnswerThatIsNotHTTPIsAnInvalidResponse) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening starts before the thread does, so the client can connect even if accept() has not
    // been reached yet.
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // The peer reads the request before it replies. Closing a socket with unread input can reset
    // the connection, and the client might then lose the reply and report a different error.
    std::thread peer([fd] {
        const int client = accept(fd, nullptr, nullptr);
        char buffer[1024];
        (void)!read(client, buffer, sizeof buffer);
        // The bytes are sent without the terminating NUL, hence the size less one.
        const char reply[] = "SSH-2.0-nothing-like-http\r\n\r\n";
        (void)!write(client, reply, sizeof reply - 1);
        close(client);
    });
    try {
        transport()->data(get("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/"),
                          {});
        ADD_FAILURE() << "expected invalidResponse";
    } catch (const BillingError& e) {
        EXPECT_EQ(e.kind(), BillingError::Case::invalidResponse);
    }
    // The thread still uses fd in accept(), so it has to end before the socket is closed.
    peer.join();
    close(fd);
}

// --- redirects -------------------------------------------------------------

TEST_F(Loopback, SameOriginRedirectKeepsTheToken) {
    // The location is a bare path, resolved against the address that was asked, so the origin
    // stays the same.
    server.enqueue("/old", ApiResponse::redirect(301, "/new"));
    server.enqueue("/new", ApiResponse::json(200, goodInfo));
    const HttpResponse r = transport()->data(get(server.url("/old")), {});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, goodInfo);
    const auto received = server.requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].path, "/new");
    EXPECT_EQ(received[1].header("Authorization"), "Bearer " + token);
}

TEST_F(Loopback, RedirectToAnotherOriginDropsTheToken) {
    struct Row {
        const char* name;
        const char* host;
        int status;
    };
    // In the first row only the port differs, which already makes another origin. The statuses
    // cover temporary and permanent redirects, and the token must go in each case.
    const std::vector<Row> rows = {
        {"other port", "127.0.0.1", 302},
        {"other host", "127.0.0.2", 307},
        {"other host, permanent", "127.0.0.2", 308},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<ApiServer> other;
        try {
            other = std::make_unique<ApiServer>(row.host);
        } catch (const std::exception&) {
            // Some systems give the loopback interface just one address. The skip ends the whole
            // test, not only this row.
            GTEST_SKIP() << row.host << " cannot be bound here";
        }
        other->enqueue("/landing", ApiResponse::json(200, goodInfo));
        server.enqueue("/away", ApiResponse::redirect(row.status, other->url("/landing")));
        {
            // The inner block releases this transport, and with it its share of the session.
            // Otherwise the old session would survive its replacement below and keep its
            // connections to `other`.
            auto t = transport();
            EXPECT_EQ(t->data(get(server.url("/away")), {}).body, goodInfo);
        }
        const auto landed = other->requests();
        ASSERT_EQ(landed.size(), 1u);
        EXPECT_EQ(landed[0].header("Authorization"), std::nullopt);
        session = std::make_shared<CurlSession>();  // closes connections before `other` goes
    }
}

TEST_F(Loopback, RedirectsOnlyGoToHttpsOrStayOnLoopback) {
    // The first two targets use plain http beyond loopback; the others use schemes that are
    // refused even for a loopback host.
    for (const char* target : {"http://203.0.113.7/v4/zones", "http://api.cloudflare.com/v4",
                               "ftp://127.0.0.1/v4", "file:///etc/passwd", "gopher://127.0.0.1/"}) {
        SCOPED_TRACE(target);
        server.enqueue("/away", ApiResponse::redirect(302, target));
        EXPECT_EQ(failure([&] { transport()->data(get(server.url("/away")), {}); }),
                  TransportError::Category::refusedURL);
    }
}

TEST_F(Loopback, PlainHttpIsRefusedBeyondLoopback) {
    // The address of the first request is held to the same rule as the target of a redirect.
    EXPECT_EQ(failure([&] { transport()->data(get("http://203.0.113.7/v4"), {}); }),
              TransportError::Category::refusedURL);
    EXPECT_EQ(failure([&] { transport()->data(get("file:///etc/passwd"), {}); }),
              TransportError::Category::refusedURL);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(Loopback, RedirectChainsAreCut) {
    // The path redirects to itself without end, so nothing but the limit on hops can stop the
    // request.
    server.on("/loop", [](const auto&) { return ApiResponse::redirect(302, "/loop"); });
    EXPECT_EQ(failure([&] { transport()->data(get(server.url("/loop")), {}); }),
              TransportError::Category::tooManyRedirects);
    EXPECT_EQ(server.requestCount(), 6u);  // the request and five hops
}

TEST_F(Loopback, WithoutFollowingTheRedirectAnswerComesBack) {
    // The .test domain is reserved and does not resolve, so following this redirect would end in
    // an error and not in a 302.
    server.enqueue("/accounts", ApiResponse::redirect(302, "https://elsewhere.test/accounts"));
    CurlTransportOptions options;
    options.followRedirects = false;
    const HttpResponse r = transport(options)->data(get(server.url("/accounts")), {});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("Location"), "https://elsewhere.test/accounts");
    EXPECT_EQ(server.requestCount(), 1u);
}

// --- cancellation ----------------------------------------------------------

TEST_F(Loopback, StopAbortsATransferAtOnce) {
    // Both answers stall for 60 s and the request allows 120 s of silence, so within the 10 s
    // waited below only the stop can end the call.
    ApiResponse silent = ApiResponse::json(200, goodInfo).withDelay(60s);
    ApiResponse stalled = ApiResponse::json(200, std::string(64, 'x'));
    stalled.chunkBytes = 8;
    stalled.chunkPause = 60s;
    const std::vector<std::pair<const char*, ApiResponse>> rows = {
        {"waiting for the answer", silent}, {"in the middle of the body", stalled}};
    for (const auto& [name, reply] : rows) {
        SCOPED_TRACE(name);
        server.enqueue("/slow", reply);
        // The server keeps counting from row to row, so the wait below is relative to this number.
        const auto before = server.requestCount();
        std::stop_source stop;
        auto t = transport();
        // The token is taken here, on the test's thread, and inside the lambda its name hides the
        // constant `token`.
        auto call = std::async(std::launch::async, [&, token = stop.get_token()] {
            t->data(get(server.url("/slow"), 120), token);
        });
        // The stop must hit a transfer under way. Requested earlier, it would only repeat
        // StopBeforeSendingSendsNothing.
        ASSERT_TRUE(server.waitForRequests(before + 1));
        stop.request_stop();
        ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
        EXPECT_THROW(call.get(), CancellationError);
    }
}

TEST_F(Loopback, StopBeforeSendingSendsNothing) {
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(transport()->data(get(server.url("/x")), stop.get_token()), CancellationError);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(Loopback, StopDuringBackOffEndsTheRequestWithoutAnotherSend) {
    server.on("/v4/zones", [](const auto&) {
        return ApiResponse::json(503, "").withHeader("Retry-After", "30");
    });
    // Tells the test that the client has entered its back-off, and for how long. It can be set
    // once only; a second back-off would throw.
    std::promise<std::chrono::nanoseconds> sleeping;
    BillingClient client(transport(), server.url("/v4"),
                         [&](std::chrono::nanoseconds d, std::stop_token stop) {
                             sleeping.set_value(d);
                             sleepFor(d, stop);  // the real sleeper
                         });
    std::stop_source stop;
    auto call = std::async(std::launch::async, [&, token = stop.get_token()] {
        // The bearer text is written out because `token` is the stop token inside this lambda.
        client.request<std::vector<Zone>>("/zones", "tok", {}, false, token);
    });
    EXPECT_EQ(sleeping.get_future().get(), 30s);
    stop.request_stop();
    // The back-off would last 30 s, so an end within 10 s means that the stop woke the sleeper.
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(call.get(), CancellationError);
    EXPECT_EQ(server.requestCount(), 1u);
}

}  // namespace
}  // namespace spendlark
