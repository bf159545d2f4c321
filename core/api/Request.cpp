/*
 * Checks, builds and sends the billing API's GET requests and turns their answers into a response,
 * an absence or a thrown error. The constructor checks the base address once, so that sendUnless
 * can append a path and query to it without parsing it again. sendUnless refuses an unsendable
 * token first, then builds one request and reuses it for every attempt; send is the same call
 * without an absence test. Between attempts, the Retry-After text goes through parseRetryAfter and
 * backOffDelay to the sleeper. Calls leave the client's own members unchanged.
 */
#include "core/api/Request.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "core/api/FailureAnalysis.h"
#include "core/model/Cancellation.h"
#include "core/model/Memory.h"
#include "core/model/Wipe.h"

namespace spendlark {

namespace {

bool isAlnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isUnreserved(unsigned char c) {
    return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isHex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// RFC 3986 pchar or "/", with escapes well formed.
bool isURLPath(std::string_view path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        if (c == '%') {
            // Both hex digits must lie inside the path: in "/a%4" the '%' is at 2 and the size is
            // 4, so 2 + 2 >= 4 refuses it before path[i + 2] is read.
            if (i + 2 >= path.size() || !isHex(static_cast<unsigned char>(path[i + 1])) ||
                !isHex(static_cast<unsigned char>(path[i + 2]))) {
                return false;
            }
            i += 2;
            continue;
        }
        if (!isUnreserved(c) && std::string_view("!$&'()*+,;=:@/").find(static_cast<char>(c)) ==
                                    std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes. The high four
// bits pick the first digit and the low four the second: '/' is 0x2F and gives "%2F".
std::string percentEncoded(std::string_view text, bool (*keep)(unsigned char)) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// isUnreserved without the dot, which pathSegment needs escaped.
bool isSegmentByte(unsigned char c) {
    return isAlnum(c) || c == '-' || c == '_' || c == '~';
}

// Only the text is folded to lower case, so the prefix must be given in lower case.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z') {
            c += 32;
        }
        if (c != static_cast<unsigned char>(prefix[i])) {
            return false;
        }
    }
    return true;
}

// Being noreturn, it lets checkedBaseURL go on after a refused check without an else. The message
// carries the fixed reason only, not the address.
[[noreturn]] void refuseBase(const char* why) {
    throw std::invalid_argument(std::string("API base address refused: ") + why);
}

}  // namespace

void sleepFor(std::chrono::nanoseconds delay, std::stop_token stop) {
    throwIfStopRequested(stop);
    // Keeps now() + delay far from overflow.
    delay = std::min<std::chrono::nanoseconds>(delay, std::chrono::hours(24));
    if (delay > std::chrono::nanoseconds::zero()) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // The predicate is never true, so a spurious wake-up cannot cut the delay short; only the
        // timeout or a stop ends the wait.
        wake.wait_for(lock, stop, delay, [] { return false; });
    }
    // The wait returns false after a timeout and after a stop alike, so the token is asked again
    // to tell them apart.
    throwIfStopRequested(stop);
}

bool isSendableToken(std::string_view token) {
    return !token.empty() && token.size() <= maxTokenBytes &&
           std::all_of(token.begin(), token.end(), [](char c) {
               return static_cast<unsigned char>(c) >= 0x21 &&
                      static_cast<unsigned char>(c) <= 0x7E;
           });
}

std::string bearerCredential(std::string_view token) {
    constexpr std::string_view scheme = "Bearer ";
    std::string value;
    value.reserve(scheme.size() + token.size());
    value.append(scheme).append(token);
    return value;
}

std::string pathSegment(std::string_view id) {
    if (id.empty()) {
        throw std::invalid_argument("empty path segment");
    }
    return percentEncoded(id, isSegmentByte);
}

// Splits the address into scheme, authority and path, then checks each part against a list of
// allowed characters. That is also what keeps out a user, query or fragment: '@' fits neither host
// nor port, and '?' and '#' fit no part.
std::string checkedBaseURL(std::string_view base) {
    bool secure = false;
    std::string_view rest;
    if (startsWithIgnoringCase(base, "https://")) {
        secure = true;
        rest = base.substr(8);
    } else if (startsWithIgnoringCase(base, "http://")) {
        rest = base.substr(7);
    } else {
        refuseBase("not an http address");
    }
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);

    std::string_view host = authority;
    std::string_view port;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) {
            refuseBase("malformed host");
        }
        const auto inside = host.substr(1, close - 1);
        if (inside.empty() || !std::all_of(inside.begin(), inside.end(), [](char c) {
                return isHex(static_cast<unsigned char>(c)) || c == ':' || c == '.';
            })) {
            refuseBase("malformed host");
        }
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') {
                refuseBase("malformed host");
            }
            // For "[::1]:8080" the bracket closes at 4, so the port starts at 6. With nothing
            // after the colon, substr starts at the very end and gives an empty port, refused
            // next.
            port = host.substr(close + 2);
            if (port.empty()) {
                refuseBase("malformed port");
            }
        }
        // The brackets stay on, so the loopback test below sees "[::1]".
        host = host.substr(0, close + 1);
    } else {
        // Splits at the first colon; a second one lands in the port and fails the digit check.
        if (const auto colon = host.find(':'); colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
            if (port.empty()) {
                refuseBase("malformed port");
            }
        }
        if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
                return isAlnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
            })) {
            refuseBase("malformed host");
        }
    }
    // The order matters: at most five digits, all decimal, reach std::stoi, so it can neither
    // throw nor overflow. "65536" passes the first two tests and fails the last.
    if (!port.empty() &&
        (port.size() > 5 ||
         !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
         std::stoi(std::string(port)) > 65535)) {
        refuseBase("malformed port");
    }
    // An empty path is fine. A trailing slash is not, since request paths begin with one and the
    // joined URL would have two.
    if (!isURLPath(path) || path.ends_with('/')) {
        refuseBase("malformed path");
    }
    if (!secure && !isLoopbackHost(host)) {
        refuseBase("plain http is only for loopback hosts");
    }
    return std::string(base);
}

// The base is taken as already checked. A space in an item becomes "%20", not '+': an item a with
// value "b c" gives "?a=b%20c".
std::string requestURL(std::string_view base, std::string_view path,
                       const std::vector<QueryItem>& queryItems) {
    if (!path.starts_with('/') || !isURLPath(path)) {
        throw std::invalid_argument("request path is not a URL path");
    }
    std::string url(base);
    url += path;
    char separator = '?';
    for (const auto& item : queryItems) {
        url += separator;
        url += percentEncoded(item.name, isUnreserved);
        url += '=';
        url += percentEncoded(item.value, isUnreserved);
        separator = '&';
    }
    return url;
}

std::optional<double> parseRetryAfter(std::string_view text) {
    // Made once and kept for the life of the process. Without it, a process locale with a decimal
    // comma would stop the reading of "1.5" at the dot.
    static const locale_t posix = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // Both text checks are needed: strtod skips leading white space, and for an empty text its end
    // pointer would equal the end of the text, passing as a valid 0.
    if (posix == static_cast<locale_t>(nullptr) || text.empty() ||
        isspace_l(static_cast<unsigned char>(text.front()), posix)) {
        return std::nullopt;
    }
    // A copy ends in NUL; a NUL inside the text then stops the reading short of the end.
    const std::string copy(text);
    char* end = nullptr;
    const double value = strtod_l(copy.c_str(), &end, posix);
    if (end != copy.c_str() + copy.size()) {
        return std::nullopt;
    }
    return value;
}

std::chrono::nanoseconds backOffDelay(const std::optional<std::string>& retryAfter, int attempt) {
    std::optional<double> seconds;
    if (retryAfter) {
        seconds = parseRetryAfter(*retryAfter);
    }
    // Without a readable header, attempt 0 waits 1 second and attempt 1 waits 2.
    double delay = seconds ? *seconds : std::ldexp(1.0, attempt);
    // NaN needs its own test because it fails both comparisons. After the clamp the product is at
    // most 3e10, which fits the integer; converting NaN or a huge value would be undefined.
    if (std::isnan(delay) || delay < 0) {
        delay = 0;
    } else if (delay > 30) {
        delay = 30;
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(delay * 1e9));
}

BillingClient::BillingClient(std::shared_ptr<BillingTransport> transport, std::string apiBaseURL,
                             Sleeper sleeper)
    : transport_(std::move(transport)),
      apiBaseURL_(checkedBaseURL(apiBaseURL)),
      sleeper_(std::move(sleeper)) {
    if (!transport_ || !sleeper_) {
        throw std::invalid_argument("billing client needs a transport and a sleeper");
    }
}

HttpResponse BillingClient::send(std::string_view path, std::string_view token,
                                 const std::vector<QueryItem>& queryItems, bool diagnose,
                                 std::stop_token stop) const {
    // The dereference holds because sendUnless returns none only when an absence test is given.
    return *sendUnless(path, token, queryItems, diagnose, nullptr, stop);
}

std::optional<HttpResponse> BillingClient::sendUnless(std::string_view path, std::string_view token,
                                                      const std::vector<QueryItem>& queryItems,
                                                      bool diagnose, Absence absent,
                                                      std::stop_token stop,
                                                      const Accepted& accepted) const {
    // Never sent: libcurl would put a pasted line break straight into the header block.
    if (!isSendableToken(token)) {
        throw BillingError::invalidToken();
    }
    HttpRequest request;
    request.url = requestURL(apiBaseURL_, path, queryItems);
    request.headers.emplace_back("Authorization", bearerCredential(token));
    // Declared after the request, so it is destroyed before it, while the header string still
    // exists, on return and on throw alike. Adding a header after this line could move that
    // string.
    const WipeOnExit wipeCredential(request.headers.back().second);
    request.timeoutSeconds = requestTimeoutSeconds;

    // Has no end condition: each pass returns, throws or continues, and it continues only while
    // another send is left.
    for (int attempt = 0;; ++attempt) {
        HttpResponse response = transport_->data(request, stop);
        const FreedElsewhereOnStop freeOnStop(stop, response.body);
        const long status = response.status;
        const bool success = status >= 200 && status <= 299;
        // Decided before the body is looked at, so a 401 gives the same error whether or not the
        // request diagnoses.
        if (status == 401) {
            throw BillingError::invalidToken();
        }
        if (diagnose && success && accepted && accepted(response)) {
            return response;
        }
        if (diagnose) {
            // The status is read and dropped here: what it took goes back to the fetch.
            const json::ChargesDropped statusRecords;
            std::optional<APIStatus> body;
            try {
                json::ReadLimits limits;
                limits.recordBytes = maxSmallAnswerRecordBytes;
                limits.checkedBytes = maxStatusBodyBytes;
                const json::ScopedReadLimits scoped(limits);
                body = json::decode<APIStatus>(response.body);
            } catch (const std::exception&) {
                // An unreadable body carries no status; it never fails the request by itself.
            }
            // When diagnosing, every status outside 2xx ends here, so the 403 rule, the retries
            // and httpStatus below apply only to requests that do not diagnose. A 2xx answer whose
            // body says false fails here too, while one with an unreadable body goes on and is
            // returned.
            if (!success || (body && body->success == false)) {
                const std::vector<APIStatus::Item> items =
                    body && body->errors ? *body->errors : std::vector<APIStatus::Item>{};
                if (absent != nullptr && absent(status, items)) {
                    return std::nullopt;
                }
                throw BillingError::requestFailure(makeRequestFailure(status, items, path, token));
            }
        }
        if (status == 403) {
            throw BillingError::insufficientPermissions();
        }
        const bool retryable = status == 429 || (status >= 500 && status <= 599);
        // With maxSends at 3, attempts 0 and 1 may be followed by another send; a 503 on attempt 2
        // falls through and is thrown as httpStatus.
        if (retryable && attempt + 1 < maxSends) {
            sleeper_(backOffDelay(response.header("Retry-After"), attempt), stop);
            continue;
        }
        if (!success) {
            throw BillingError::httpStatus(status);
        }
        return response;
    }
}

}  // namespace spendlark
