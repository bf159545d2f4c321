#include "core/api/CurlTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/BillingError.h"
#include "core/model/Cancellation.h"
#include "core/model/Memory.h"
#include "core/model/Wipe.h"

namespace spendlark {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl caps single header lines but not their number.
constexpr std::size_t maxHeaderBytes = std::size_t{256} << 10;
// Request headers past this are refused before libcurl sees them (it would fail such a
// request as out of memory).
constexpr std::size_t maxRequestHeaderBytes = std::size_t{64} << 10;
// Idle caches kept for later requests; more concurrent transfers than this just close theirs.
constexpr std::size_t maxIdleCaches = 4;

const char* categoryText(TransportError::Category category) {
    switch (category) {
        case TransportError::Category::cannotResolveHost:
            return "could not resolve the host";
        case TransportError::Category::cannotConnect:
            return "could not connect";
        case TransportError::Category::timedOut:
            return "the request timed out";
        case TransportError::Category::tls:
            return "secure connection failed";
        case TransportError::Category::connectionLost:
            return "the connection was lost";
        case TransportError::Category::refusedURL:
            return "refused to send to that address";
        case TransportError::Category::tooManyRedirects:
            return "too many redirects";
        case TransportError::Category::other:
            return "network request failed";
    }
    return "network request failed";
}

void initialiseLibcurl() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw TransportError(TransportError::Category::other);
        }
    });
}

[[noreturn]] void throwFor(CURLcode code) {
    using C = TransportError::Category;
    switch (code) {
        // A declared length past the body cap.
        case CURLE_FILESIZE_EXCEEDED:
            throw BillingError::answerTooLarge();
        // libcurl's word for an answer past its own limits (a header line of 100 KiB or
        // more), far more often than for memory running out.
        case CURLE_OUT_OF_MEMORY:
        case CURLE_WEIRD_SERVER_REPLY:
        // Only http and https are ever asked for, so this is an HTTP/0.9 or similar answer.
        case CURLE_UNSUPPORTED_PROTOCOL:
            throw BillingError::invalidResponse();
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            throw TransportError(C::cannotResolveHost, code);
        case CURLE_COULDNT_CONNECT:
            throw TransportError(C::cannotConnect, code);
        case CURLE_OPERATION_TIMEDOUT:
            throw TransportError(C::timedOut, code);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            throw TransportError(C::tls, code);
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_BAD_CONTENT_ENCODING:
            throw TransportError(C::connectionLost, code);
        case CURLE_TOO_MANY_REDIRECTS:
            throw TransportError(C::tooManyRedirects, code);
        default:
            throw TransportError(C::other, code);
    }
}

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
void freeUrl(CURLU* u) {
    curl_url_cleanup(u);
}
void freeText(char* s) {
    curl_free(s);
}
// The list holds libcurl's copies of the header lines, the credential among them.
void freeList(curl_slist* l) {
    for (curl_slist* node = l; node != nullptr; node = node->next) {
        wipeBytes(node->data, std::strlen(node->data));
    }
    curl_slist_free_all(l);
}
using UrlHandle = std::unique_ptr<CURLU, Deleter<CURLU, freeUrl>>;
using CurlText = std::unique_ptr<char, Deleter<char, freeText>>;
using HeaderList = std::unique_ptr<curl_slist, Deleter<curl_slist, freeList>>;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
           });
}

// Where a URL points, as far as the redirect and credential rules care.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool loopback = false;

    bool sameAs(const Origin& other) const {
        return scheme == other.scheme && equalsIgnoringCase(host, other.host) && port == other.port;
    }
};

// A parsed URL and its origin. The transfer is made from this very parse, so the origin the
// rules check is the one the request goes to, and libcurl need not parse the URL again.
struct Target {
    Origin origin;
    UrlHandle url;
};

std::optional<Target> targetOf(const std::string& url) {
    UrlHandle handle(curl_url());
    if (!handle) {
        throw std::bad_alloc();
    }
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK || text == nullptr) {
            return std::nullopt;
        }
        CurlText owned(text);
        return std::string(text);
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) {
        return std::nullopt;
    }
    std::transform(scheme->begin(), scheme->end(), scheme->begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    const bool loopback = isLoopbackHost(*host);
    return Target{Origin{*scheme, *host, *port, loopback}, std::move(handle)};
}

// https anywhere; plain http only while both ends are this machine.
bool mayGo(const Origin& from, const Origin& to) {
    if (to.scheme == "https") {
        return true;
    }
    return to.scheme == "http" && from.loopback && to.loopback;
}

bool isFollowedRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isCredentialHeader(std::string_view name) {
    return equalsIgnoringCase(name, "Authorization") ||
           equalsIgnoringCase(name, "Proxy-Authorization") || equalsIgnoringCase(name, "Cookie");
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// State of one transfer, touched only by the thread that runs it (the callbacks run
// inside curl_multi_perform on that thread).
struct Exchange {
    std::stop_token stop;
    std::size_t maxBody = 0;
    Clock::duration idleLimit{};
    Clock::time_point lastActivity = Clock::now();
    std::size_t headerBytes = 0;
    curl_off_t received = 0;
    HttpResponse response;
    bool cancelled = false;
    bool tooLarge = false;
    bool idleExpired = false;
    // An exception of a callback, kept until libcurl has returned: unwinding through its C
    // frames would leave the transfer attached and the connection cache refusing every call.
    std::exception_ptr failure;
};

// Runs a callback's work; an exception aborts the transfer and is kept for later.
template <class F>
size_t guarded(Exchange& x, F&& work) noexcept {
    try {
        return work();
    } catch (...) {
        x.failure = std::current_exception();
        return 0;  // anything but the byte count aborts the transfer
    }
}

size_t takeHeader(Exchange& x, const char* data, std::size_t bytes) {
    x.lastActivity = Clock::now();
    x.headerBytes += bytes;
    if (x.headerBytes > maxHeaderBytes) {
        x.tooLarge = true;
        return 0;
    }
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.remove_suffix(1);
    }
    auto& headers = x.response.headers;
    if (line.starts_with("HTTP/")) {
        headers.clear();  // a new status line: interim (1xx) headers do not count
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        if (!headers.empty()) {
            headers.back().second += ' ';
            headers.back().second += trimmed(line);
        }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trimmed(line.substr(colon + 1))));
    }
    return bytes;
}

// The body's growth copies this much between looks at the stop.
constexpr std::size_t growthCopyStep = std::size_t{1} << 20;

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const std::size_t bytes = size * count;
    x.lastActivity = Clock::now();
    // On loopback one perform call may pass many of these before the progress callback.
    if (x.stop.stop_requested()) {
        x.cancelled = true;
        return 0;
    }
    if (bytes > x.maxBody - x.response.body.size()) {
        x.tooLarge = true;
        return 0;
    }
    return guarded(x, [&]() -> std::size_t {
        // Room for the reader's padding, so the answer is decoded where it lies; growth by
        // doubling, but never past the cap. A step whose double would pass the cap goes to the
        // cap at once, so no step copies more than half the cap (peak: about the cap).
        // reserve() on a grown string would at least double it, so the new one is sized empty.
        std::string& body = x.response.body;
        const std::size_t needed = body.size() + bytes + bodyPadding;
        if (needed > body.capacity()) {
            const std::size_t full = x.maxBody + bodyPadding;
            std::size_t size = std::max(needed, 2 * body.capacity());
            if (size > full / 2) {
                size = full;
            }
            std::string grown;
            grown.reserve(size);
            // A step copies up to 256 MiB into pages faulted in as it goes, which takes
            // seconds on a busy machine: it looks at the stop every MiB, and what a stop leaves
            // of it goes to the freeing thread.
            for (std::size_t at = 0; at < body.size(); at += growthCopyStep) {
                if (at != 0 && x.stop.stop_requested()) {
                    freeElsewhere(grown);
                    x.cancelled = true;
                    return 0;
                }
                grown.append(body, at, growthCopyStep);
            }
            body.swap(grown);
            if (grown.capacity() >= largeBufferBytes) {
                freeElsewhere(grown);
            }
        }
        body.append(data, bytes);
        return bytes;
    });
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    return guarded(x, [&] { return takeHeader(x, data, size * count); });
}
int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto& x = *static_cast<Exchange*>(user);
    // Counts bytes off the wire, so a compressed answer still flowing is not idle.
    if (received != x.received) {
        x.received = received;
        x.lastActivity = Clock::now();
    }
    if (x.stop.stop_requested()) {
        x.cancelled = true;
        return 1;
    }
    if (Clock::now() - x.lastActivity >= x.idleLimit) {
        x.idleExpired = true;
        return 1;
    }
    return 0;
}

}  // namespace

TransportError::TransportError(Category category, int code)
    : std::runtime_error(categoryText(category)), category_(category), code_(code) {}

// --- session -----------------------------------------------------------------

namespace {

// A connection cache and the easy handle its transfers run on. The handle is kept between
// transfers: making a new one for every request costs more than its request on loopback.
struct Cache {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
};

void destroy(Cache cache) {
    // The handle is never left attached (see Attached), so the two go in either order.
    curl_easy_cleanup(cache.easy);
    curl_multi_cleanup(cache.multi);
}

}  // namespace

struct CurlSession::State {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex poolMutex;
    std::vector<Cache> idle;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<State*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<State*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }

    Cache take() {
        {
            std::lock_guard guard(poolMutex);
            if (!idle.empty()) {
                Cache cache = idle.back();
                idle.pop_back();
                return cache;
            }
        }
        Cache cache{curl_multi_init(), curl_easy_init()};
        if (cache.multi == nullptr || cache.easy == nullptr) {
            destroy(cache);
            throw std::bad_alloc();
        }
        configure(cache.easy);
        return cache;
    }

    // What every transfer of the session asks for; runHop sets the rest each time.
    void configure(CURL* e) const {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are checked hop by hop
        curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_SHARE, share);
        // Usage answers are tens of MiB of JSON; "" offers every encoding libcurl decodes.
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
    }

    void give(Cache cache) {
        {
            std::lock_guard guard(poolMutex);
            if (idle.size() < maxIdleCaches) {
                idle.push_back(cache);
                return;
            }
        }
        destroy(cache);
    }
};

CurlSession::CurlSession() : state_(std::make_unique<State>()) {
    initialiseLibcurl();
    State& s = *state_;
    s.share = curl_share_init();
    if (s.share == nullptr) {
        throw std::bad_alloc();
    }
    curl_share_setopt(s.share, CURLSHOPT_LOCKFUNC, &State::lock);
    curl_share_setopt(s.share, CURLSHOPT_UNLOCKFUNC, &State::unlock);
    curl_share_setopt(s.share, CURLSHOPT_USERDATA, &s);
    curl_share_setopt(s.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CurlSession::~CurlSession() {
    // The caches' connections go first: they were opened with the share's TLS sessions.
    for (const Cache& cache : state_->idle) {
        destroy(cache);
    }
    curl_share_cleanup(state_->share);
}

std::shared_ptr<CurlSession> CurlSession::shared() {
    static const std::shared_ptr<CurlSession> session = std::make_shared<CurlSession>();
    return session;
}

// --- transport ---------------------------------------------------------------

namespace {

// One request and one answer, without following redirects.
struct Hop {
    HttpResponse response;
    std::string location;  // absolute target of a redirect answer, or empty
};

// Borrows a connection cache and its easy handle for one transfer; a cache left in an unknown
// state is dropped.
class Lease {
public:
    explicit Lease(CurlSession::State& state) : state_(state), cache_(state.take()) {}
    ~Lease() {
        if (broken_) {
            destroy(cache_);
        } else {
            state_.give(cache_);
        }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURLM* multi() const { return cache_.multi; }
    CURL* easy() const { return cache_.easy; }
    void breakIt() { broken_ = true; }

private:
    CurlSession::State& state_;
    Cache cache_;
    bool broken_ = false;
};

// The lease's easy handle attached to its multi handle for the life of the object.
class Attached {
public:
    explicit Attached(const Lease& lease) : multi_(lease.multi()), easy_(lease.easy()) {}
    ~Attached() {
        if (added_) {
            curl_multi_remove_handle(multi_, easy_);
        }
        // Nothing may point at the header list or the URL, which go before the handle is used
        // again.
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(easy_, CURLOPT_CURLU, nullptr);
    }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;
    CURL* get() const { return easy_; }
    bool add() {
        added_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
        return added_;
    }

private:
    CURLM* multi_;
    CURL* easy_;
    bool added_ = false;
};

Hop runHop(CurlSession::State& session, const Target& target,
           const std::vector<std::pair<std::string, std::string>>& headers,
           Clock::duration idleLimit, std::size_t maxBody, std::stop_token stop) {
    HeaderList list;
    std::size_t requestHeaderBytes = 0;
    for (const auto& [name, value] : headers) {
        requestHeaderBytes += name.size() + value.size();
        if (requestHeaderBytes > maxRequestHeaderBytes) {
            throw std::invalid_argument("request headers too large");
        }
        // A line break here would start a header of its own.
        auto unsafe = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
        if (std::any_of(name.begin(), name.end(), unsafe) ||
            std::any_of(value.begin(), value.end(), unsafe) || name.empty() ||
            name.find(':') != std::string::npos) {
            throw std::invalid_argument("request header is not a single header line");
        }
        // "Name;" is libcurl's spelling of a header with an empty value.
        std::string line;
        line.reserve(name.size() + 2 + value.size());
        line.append(name).append(value.empty() ? ";" : ": ").append(value);
        const WipeOnExit wipeLine(line);
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next == nullptr) {
            throw std::bad_alloc();
        }
        list.release();
        list.reset(next);
    }

    Exchange x;
    // Declared before the handle, so that the transfer is detached before it acts.
    const FreedElsewhereOnStop freeOnStop(stop, x.response.body);
    x.stop = stop;
    x.maxBody = maxBody;
    x.idleLimit = idleLimit;

    Lease lease(session);
    Attached easy(lease);
    CURL* e = easy.get();
    const long connectMs =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(idleLimit).count());
    // Every option that differs between transfers is set here, each time: the handle is reused.
    curl_easy_setopt(e, CURLOPT_CURLU, target.url.get());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, connectMs));
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody));
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
    // A proxy cannot reach our loopback; elsewhere the proxy settings apply as usual.
    curl_easy_setopt(e, CURLOPT_NOPROXY, target.origin.loopback ? "*" : nullptr);
    if (!easy.add()) {
        lease.breakIt();
        throw TransportError(TransportError::Category::other);
    }

    CURLcode result = CURLE_OK;
    bool done = false;
    {
        CURLM* multi = lease.multi();
        // Wakes the poll below at once when stop is requested from another thread.
        std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
        while (!done) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                lease.breakIt();
                throw TransportError(TransportError::Category::other);
            }
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == e) {
                    result = message->data.result;
                    done = true;
                }
            }
            if (done) {
                break;
            }
            if (stop.stop_requested()) {
                x.cancelled = true;
                break;
            }
            const auto idle = Clock::now() - x.lastActivity;
            if (idle >= x.idleLimit) {
                x.idleExpired = true;
                break;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(x.idleLimit - idle).count();
            const int waitMs = static_cast<int>(std::clamp<long long>(left + 1, 1, 1000));
            if (curl_multi_poll(multi, nullptr, 0, waitMs, nullptr) != CURLM_OK) {
                lease.breakIt();
                throw TransportError(TransportError::Category::other);
            }
        }
    }

    if (x.failure) {
        std::rethrow_exception(x.failure);
    }
    if (x.cancelled) {
        throw CancellationError();
    }
    if (x.tooLarge) {
        throw BillingError::answerTooLarge();
    }
    if (x.idleExpired) {
        throw TransportError(TransportError::Category::timedOut);
    }
    if (result != CURLE_OK) {
        throwFor(result);
    }

    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status < 100 || status > 999) {
        throw BillingError::invalidResponse();
    }
    x.response.status = status;
    Hop hop{std::move(x.response), {}};
    char* location = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
        hop.location = location;
    }
    return hop;
}

Clock::duration idleLimitOf(double seconds) {
    // A nonsensical time-out falls back to the usual one rather than to none.
    if (!std::isfinite(seconds) || seconds <= 0) {
        seconds = 30;
    }
    seconds = std::clamp(seconds, 0.001, 86400.0);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

CurlTransport::CurlTransport(CurlTransportOptions options)
    : CurlTransport(options, CurlSession::shared()) {}

CurlTransport::CurlTransport(CurlTransportOptions options, std::shared_ptr<CurlSession> session)
    : options_(options), session_(std::move(session)) {
    if (!session_) {
        throw std::invalid_argument("transport needs a session");
    }
}

HttpResponse CurlTransport::data(const HttpRequest& request, std::stop_token stop) {
    throwIfStopRequested(stop);
    auto first = targetOf(request.url);
    if (!first || !mayGo(first->origin, first->origin)) {
        throw TransportError(TransportError::Category::refusedURL);
    }
    const Clock::duration idleLimit = idleLimitOf(request.timeoutSeconds);
    auto headers = request.headers;
    // This copy of the credentials is wiped however the transfer ends.
    struct WipeCredentials {
        std::vector<std::pair<std::string, std::string>>& headers;
        ~WipeCredentials() {
            for (auto& [name, value] : headers) {
                if (isCredentialHeader(name)) {
                    wipe(value);
                }
            }
        }
    } wipeCredentials{headers};
    const Origin firstOrigin = first->origin;
    Target current = std::move(*first);
    for (int hops = 0;; ++hops) {
        Hop hop =
            runHop(session_->state(), current, headers, idleLimit, options_.maxBodyBytes, stop);
        if (!options_.followRedirects || !isFollowedRedirect(hop.response.status) ||
            hop.location.empty()) {
            return std::move(hop.response);
        }
        if (hops >= options_.maxRedirects) {
            throw TransportError(TransportError::Category::tooManyRedirects);
        }
        auto next = targetOf(hop.location);
        if (!next || !mayGo(current.origin, next->origin)) {
            throw TransportError(TransportError::Category::refusedURL);
        }
        if (!next->origin.sameAs(firstOrigin)) {
            std::erase_if(headers, [](auto& h) {
                if (!isCredentialHeader(h.first)) {
                    return false;
                }
                wipe(h.second);
                return true;
            });
        }
        current = std::move(*next);
    }
}

}  // namespace spendlark
