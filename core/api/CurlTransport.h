#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <stop_token>

#include "core/api/BillingTransport.h"

namespace spendlark {

// A network failure of the transport. The text names only the category: never the URL,
// a header or the token.
class TransportError : public std::runtime_error {
public:
    enum class Category {
        cannotResolveHost,
        cannotConnect,
        timedOut,
        tls,
        connectionLost,
        // A redirect to a place the transport does not go (not https, or not http between
        // loopback hosts), or a URL of that kind to begin with.
        refusedURL,
        tooManyRedirects,
        other,
    };

    explicit TransportError(Category category, int code = 0);

    Category category() const { return category_; }
    // The libcurl result code behind the failure, 0 when the transport itself refused.
    int code() const { return code_; }

private:
    Category category_;
    int code_;
};

struct CurlTransportOptions {
    // Billing requests follow redirects; account discovery gets the redirect answer itself.
    bool followRedirects = true;
    int maxRedirects = 5;
    // Large accounts' usage answers run to tens of MiB; anything past this is refused. Counts
    // the decoded body, so a small compressed answer cannot unpack past it.
    std::size_t maxBodyBytes = std::size_t{512} << 20;
};

class CurlSession;

// The default sender, over libcurl.
//
// Requests go to https, or over http to a loopback host only (tests). Redirects, when
// followed, stay on https (or stay between loopback hosts), take at most maxRedirects hops,
// and credential headers go only to the origin (scheme, host and port) of the first request.
// Answers are asked for compressed, in any encoding libcurl decodes, and come back decoded.
// The request's time-out is an inactivity limit: the transfer fails when no byte arrives
// for that long, so a large answer that keeps flowing is not cut off.
//
// Failures: TransportError for the network, BillingError::invalidResponse for an answer
// that is not HTTP, answerTooLarge for one whose body passes maxBodyBytes or whose header
// block passes 256 KiB, CancellationError when stop is requested (the transfer is aborted at
// once), std::invalid_argument for request headers that are not single header lines or pass
// 64 KiB together (nothing is sent).
class CurlTransport : public BillingTransport {
public:
    // Uses the process-wide session of the billing requests.
    explicit CurlTransport(CurlTransportOptions options = {});
    // Uses the given session (account discovery keeps its own).
    CurlTransport(CurlTransportOptions options, std::shared_ptr<CurlSession> session);

    HttpResponse data(const HttpRequest& request, std::stop_token stop) override;

    const CurlTransportOptions& options() const { return options_; }

private:
    CurlTransportOptions options_;
    std::shared_ptr<CurlSession> session_;
};

// Keeps what libcurl may reuse between requests: one share of DNS answers and TLS
// sessions, and a pool of connection caches. libcurl 7.x does not support one connection
// cache used by concurrent threads, so each transfer borrows a cache from the pool for its
// duration; requests made one after another get the same cache back and reuse its open
// connection, so a fetch of many requests pays for one TLS handshake.
class CurlSession {
public:
    CurlSession();
    ~CurlSession();
    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;

    // The one session of the billing requests, created on first use.
    static std::shared_ptr<CurlSession> shared();

    struct State;
    State& state() { return *state_; }

private:
    std::unique_ptr<State> state_;
};

}  // namespace spendlark
