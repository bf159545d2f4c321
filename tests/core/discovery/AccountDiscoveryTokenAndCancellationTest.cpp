// Token checks, cancellation and transport failures, over a scripted transport.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "DiscoveryPages.h"
#include "core/api/CurlTransport.h"
#include "core/discovery/AccountDiscovery.h"
#include "core/discovery/AccountDiscoveryError.h"
#include "core/model/Cancellation.h"

namespace spendlark {
namespace {

using test::accountID;
using test::items;
using test::page;
using Error = AccountDiscoveryError;

// Answers the nth request with handler(n) and logs every request.
class ScriptedTransport : public BillingTransport {
public:
    using Handler = std::function<HttpResponse(int page)>;
    explicit ScriptedTransport(Handler handler) : handler_(std::move(handler)) {}

    // The stop token goes unused, so a scripted answer comes back even after a stop, and the
    // discovery itself has to notice the stop. The request is logged before the handler runs, so
    // one whose handler throws still counts.
    HttpResponse data(const HttpRequest& request, std::stop_token) override {
        requests.push_back(request);
        // The size is read after the push, so numbering starts at 1: the first request calls
        // handler(1).
        return handler_(static_cast<int>(requests.size()));
    }

    // Tests read this after discover() returns or throws, through the shared_ptr they keep beside
    // the discovery's own.
    std::vector<HttpRequest> requests;

private:
    Handler handler_;
};

HttpResponse ok(std::string body) {
    HttpResponse response;
    response.status = 200;
    response.body = std::move(body);
    return response;
}

// Two pages of one account each.
HttpResponse twoPages(int number) {
    // Page 1 carries account 0 and page 2 account 1. A total of 2 at 1 per page makes page 2 the
    // last.
    return ok(page(number, 1, 2, items(number - 1, 1)));
}

TEST(AccountDiscoveryTokens, TokensThatCannotBeSentFailBeforeAnyRequest) {
    // The token with an embedded NUL is built with an explicit length of 6, since a plain literal
    // would end at the NUL and leave only "to". The token of maxTokenBytes + 1 bytes sits just
    // past the limit, while the one of 1 << 20 bytes is far beyond it.
    const std::vector<std::string> refused = {
        "",
        "token\n",
        "token\r\n",
        " token",
        "to ken",
        "to\tken",
        "to\u00a0ken",  // no-break space
        "to\u2028ken",  // line separator
        "to\u3000ken",  // ideographic space
        "token\u0085",  // next line
        std::string("to\0ken", 6),
        "to\x01ken",
        "to\xffken",  // not UTF-8
        "token\x7f",
        "t\u00f6ken",   // not ASCII
        "to\u200bken",  // zero-width space
        "\ufefftoken",  // byte order mark
        "to\u0301ken",  // combining accent
        std::string(maxTokenBytes + 1, 't'),
        std::string(1 << 20, 't'),
    };
    for (const auto& token : refused) {
        // Cutting at 40 bytes keeps the trace of the 1 MiB token readable, and PrintToString
        // escapes the control characters.
        SCOPED_TRACE(testing::PrintToString(token.substr(0, 40)));
        // A fresh transport for each token makes the empty log below speak for that token alone.
        auto transport = std::make_shared<ScriptedTransport>(twoPages);
        AccountDiscovery discovery(transport, "https://api.example.test/client/v4");
        try {
            discovery.discover(token, {});
            ADD_FAILURE() << "expected invalidToken";
        } catch (const Error& error) {
            EXPECT_EQ(error, Error::invalidToken());
        }
        // The transport would have answered with two good pages, so an empty log shows that the
        // token was refused before it was used.
        EXPECT_TRUE(transport->requests.empty());
    }
}

TEST(AccountDiscoveryTokens, TokenIsSentAsGivenWithTheRequestSettings) {
    auto transport = std::make_shared<ScriptedTransport>(twoPages);
    AccountDiscovery discovery(transport, "https://api.example.test/client/v4");
    // Quotes, a backslash and braces are printable ASCII and must reach the header without
    // escaping.
    const std::string token = "!tok_-.~42+/=\"\\`{|}~";
    const auto accounts = discovery.discover(token, {});
    EXPECT_EQ(accounts.size(), 2u);
    // An assertion that ends the test, because the next line indexes the second request.
    ASSERT_EQ(transport->requests.size(), 2u);
    // Looking at the second request shows that the settings hold for later pages too. The
    // discovery asks for 50 per page although the scripted answers report 1.
    const auto& second = transport->requests[1];
    EXPECT_EQ(second.url, "https://api.example.test/client/v4/accounts?page=2&per_page=50");
    // The whole list is compared, so an additional header would fail here as well.
    EXPECT_EQ(
        second.headers,
        (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + token}}));
    EXPECT_EQ(second.timeoutSeconds, 30);
}

TEST(AccountDiscoveryCancellation, StopsBeforeTheFirstRequestAndBetweenPages) {
    struct Case {
        const char* name;
        // Requests are numbered from 1, so 0 never matches in the handler.
        int stopWhileServingPage;  // 0: before the discovery starts
        std::size_t requests;
    };
    // In the second case the stop arrives while page 1 is being answered. That answer is still
    // delivered, so the discovery must check the token before asking for page 2, which leaves one
    // request in the log.
    for (const Case c : {Case{"before the first request", 0, 0}, Case{"between pages", 1, 1}}) {
        SCOPED_TRACE(c.name);
        std::stop_source stop;
        if (c.stopWhileServingPage == 0) {
            stop.request_stop();
        }
        auto transport = std::make_shared<ScriptedTransport>([&](int number) {
            if (number == c.stopWhileServingPage) {
                stop.request_stop();
            }
            return twoPages(number);
        });
        AccountDiscovery discovery(transport, "https://api.example.test");
        EXPECT_THROW(discovery.discover("token", stop.get_token()), CancellationError);
        EXPECT_EQ(transport->requests.size(), c.requests);
    }
}

// The stop arrives inside the handler of page 2. Nothing is left to request by then, so the
// complete list of two accounts is worth more than a cancellation.
TEST(AccountDiscoveryCancellation, StopDuringTheLastPageStillReturnsTheList) {
    std::stop_source stop;
    auto transport = std::make_shared<ScriptedTransport>([&](int number) {
        if (number == 2) {
            stop.request_stop();
        }
        return twoPages(number);
    });
    AccountDiscovery discovery(transport, "https://api.example.test");
    const auto accounts = discovery.discover("token", stop.get_token());
    EXPECT_EQ(accounts.size(), 2u);
}

TEST(AccountDiscoveryCancellation, TransportFailuresAreCancellationsOnlyWhenStopped) {
    enum class Outcome { cancellation, networkError };
    struct Case {
        const char* name;
        // A callable rather than an exception object, so that each row can throw its own type,
        // even an int.
        std::function<void()> fail;
        bool stopped;
        Outcome expected;
    };
    const std::vector<Case> cases = {
        {"cancellation from the transport", [] { throw CancellationError(); }, false,
         Outcome::cancellation},
        {"time-out", [] { throw TransportError(TransportError::Category::timedOut); }, false,
         Outcome::networkError},
        {"time-out while stopped", [] { throw TransportError(TransportError::Category::timedOut); },
         true, Outcome::cancellation},
        {"answer that is not HTTP", [] { throw Error::invalidResponse(); }, false,
         Outcome::networkError},
        {"anything else", [] { throw std::runtime_error("boom"); }, false, Outcome::networkError},
        {"anything else while stopped", [] { throw 42; }, true, Outcome::cancellation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::stop_source stop;
        auto transport = std::make_shared<ScriptedTransport>([&](int number) {
            // Failing on page 2 means that one account has already been read, and the failure must
            // still discard it.
            if (number == 2) {
                // The stop is requested before the throw, so the token is already stopped when the
                // discovery handles the exception.
                if (c.stopped) {
                    stop.request_stop();
                }
                c.fail();
            }
            return twoPages(number);
        });
        AccountDiscovery discovery(transport, "https://api.example.test");
        try {
            discovery.discover("token", stop.get_token());
            ADD_FAILURE() << "expected a failure";
        } catch (const CancellationError&) {
            EXPECT_EQ(c.expected, Outcome::cancellation);
        } catch (const Error& error) {
            EXPECT_EQ(c.expected, Outcome::networkError);
            // Whatever was thrown, even invalidResponse, must come out as networkError.
            EXPECT_EQ(error, Error::networkError());
        }
        // Page 1 and the failing page 2 make two requests; a retry would make a third.
        EXPECT_EQ(transport->requests.size(), 2u) << "never retried";
    }
}

TEST(AccountDiscoveryErrorTest, EqualityComparesTheCaseAndTheStatus) {
    EXPECT_EQ(Error::httpStatus(404), Error::httpStatus(404));
    // Both have the same case, so only the status can tell them apart.
    EXPECT_NE(Error::httpStatus(404), Error::httpStatus(500));
    EXPECT_EQ(Error::noAccounts(), Error::noAccounts());
    EXPECT_NE(Error::invalidToken(), Error::insufficientPermissions());
    EXPECT_NE(Error::invalidResponse(), Error::networkError());
}

TEST(AccountDiscoverySetup, RefusesMissingTransportsAndUnsafeBaseAddresses) {
    auto transport = std::make_shared<ScriptedTransport>(twoPages);
    EXPECT_THROW(AccountDiscovery(nullptr), std::invalid_argument);
    EXPECT_THROW(AccountDiscovery(transport, "http://api.example.test"), std::invalid_argument);
    // Plain http is accepted for this loopback address, while the line above refuses it for
    // another host.
    EXPECT_NO_THROW(AccountDiscovery(transport, "http://127.0.0.1:8080"));
}

}  // namespace
}  // namespace spendlark
