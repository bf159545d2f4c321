#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/api/BillingError.h"
#include "core/api/BillingTransport.h"
#include "core/api/WireRecords.h"
#include "core/model/Cancellation.h"
#include "core/model/Json.h"
#include "core/model/Memory.h"

namespace spendlark {

inline constexpr std::string_view defaultAPIBaseURL = "https://api.cloudflare.com/client/v4";

struct QueryItem {
    std::string name;
    std::string value;
};

// Waits out a back-off delay. Throws CancellationError when stop is requested before the
// delay has passed (or already was); any other exception ends the request unchanged.
using Sleeper = std::function<void(std::chrono::nanoseconds delay, std::stop_token stop)>;

// The default sleeper: waits on a condition variable that a stop request wakes at once.
void sleepFor(std::chrono::nanoseconds delay, std::stop_token stop);

// Real tokens are about 40 characters; anything past this is not one, and libcurl would
// refuse a header line of a MiB or so.
inline constexpr std::size_t maxTokenBytes = 4096;

// A token that may go into a header line as it stands: 1 to maxTokenBytes bytes of
// printable ASCII without spaces. Anything else is refused as an invalid token unsent.
bool isSendableToken(std::string_view token);

// The Authorization value "Bearer <token>", made in one allocation so that no other copy of it
// is left in freed memory. The caller wipes it once the request is done.
std::string bearerCredential(std::string_view token);

// An id from stored data or from the API, as one percent-encoded path segment: every byte
// but ASCII letters, digits, '-', '_' and '~' is escaped (dots too, so "." and ".." cannot
// walk the path). Throws std::invalid_argument for an empty id, which would merge two
// segments.
std::string pathSegment(std::string_view id);

// The base address as given, when it is https, or http to a loopback host (tests), and
// carries no user, query, fragment or trailing slash; std::invalid_argument otherwise.
std::string checkedBaseURL(std::string_view base);

// base + path, then "?" and the items in order, names and values percent-encoded; no "?"
// at all when there are no items. The path must begin with "/" and hold only URL path
// characters (ids go through pathSegment); std::invalid_argument otherwise.
std::string requestURL(std::string_view base, std::string_view path,
                       const std::vector<QueryItem>& queryItems);

// A "Retry-After" value read exactly as strtod reads it in the POSIX locale (decimal or
// hexadecimal, infinities and NaN), when that reading takes the whole text and the text
// does not start with white space; none otherwise (an HTTP date, for one).
std::optional<double> parseRetryAfter(std::string_view text);

// The wait before the send after `attempt` (0 for the first send): the header's number
// of seconds, else 2^attempt seconds; more than 30 (or infinite) is 30, negative or NaN is
// 0; then truncated to whole nanoseconds.
std::chrono::nanoseconds backOffDelay(const std::optional<std::string>& retryAfter, int attempt);

// The billing API's GET requests: builds, sends (at most three times), classifies and
// decodes. Holds no state between calls apart from its settings.
class BillingClient {
public:
    static constexpr double requestTimeoutSeconds = 30;
    static constexpr int maxSends = 3;

    // Throws std::invalid_argument for a missing transport or an unacceptable base address.
    explicit BillingClient(std::shared_ptr<BillingTransport> transport,
                           std::string apiBaseURL = std::string(defaultAPIBaseURL),
                           Sleeper sleeper = sleepFor);

    // GET apiBaseURL + path with the query items, "Authorization: Bearer <token>" as the one
    // header. Returns the decoded envelope; throws BillingError (httpStatus, requestFailure,
    // decoding, invalidToken, insufficientPermissions, invalidResponse, apiFailure), the
    // transport's and the sleeper's errors unchanged (CancellationError among them).
    template <class T>
    Envelope<T> request(std::string_view path, std::string_view token,
                        const std::vector<QueryItem>& queryItems, bool diagnose,
                        std::stop_token stop) const;

    // Whether an answer that would fail with requestFailure, given its status and status
    // body, is an expected "nothing here" instead.
    using Absence = bool (*)(std::int64_t status, const std::vector<APIStatus::Item>& items);

    // request<T> with diagnose, except that an answer for which absent(status, items) holds
    // gives none: decided before any failure is built, redacted or thrown, since for most
    // accounts such answers are the rule (zones without a subscription).
    template <class T>
    std::optional<Envelope<T>> requestUnless(std::string_view path, std::string_view token,
                                             const std::vector<QueryItem>& queryItems,
                                             Absence absent, std::stop_token stop) const;

    // The sends and the status rules, up to the answer whose body is to be decoded.
    HttpResponse send(std::string_view path, std::string_view token,
                      const std::vector<QueryItem>& queryItems, bool diagnose,
                      std::stop_token stop) const;
    // A successful answer that the caller has read whole and found to say "success": true.
    using Accepted = std::function<bool(const HttpResponse& response)>;

    // The same, with none for an answer for which absent holds (when diagnosing). When
    // diagnosing, an answer of status 2xx for which accepted holds is returned at once: its
    // status body could not fail it, so it is not read a second time for that.
    std::optional<HttpResponse> sendUnless(std::string_view path, std::string_view token,
                                           const std::vector<QueryItem>& queryItems, bool diagnose,
                                           Absence absent, std::stop_token stop,
                                           const Accepted& accepted = {}) const;

    const std::string& apiBaseURL() const { return apiBaseURL_; }
    const std::shared_ptr<BillingTransport>& transport() const { return transport_; }

private:
    std::shared_ptr<BillingTransport> transport_;
    std::string apiBaseURL_;
    Sleeper sleeper_;
};

// What reading an answer may cost, against the transport's cap on a body (512 MiB). Every
// answer is read in one pass that builds no index of the text; only a text that pass declines
// (an odd escape, a value of the wrong type) goes to the checking reader, whose index costs
// several times the text and which takes only the sizes below (in a larger answer, only the
// declined elements of its list, one at a time). The records built count their memory before
// it is taken (lists their arrays, texts their copies):
// - usage rows up to 192 MiB, about 740,000 rows: the API's rows of about 900 bytes take
//   160 MiB at the cap, while rows of a few bytes, each of which the assembly turns into a
//   charge and issues, stay within one and a half times the cap;
// - the other answers up to what the fetch's budget has left, whatever the count of
//   subscriptions, anchors or zones, since the API's records of those take about as much as
//   their text (an account subscription 528 bytes for about 550).
inline constexpr std::size_t maxAnswerBodyBytes = std::size_t{512} << 20;
// The records of all the answers of one fetch together, those it holds and the one being read:
// with one body at a time, a fetch holds at most twice the cap whatever its answers hold.
inline constexpr std::size_t maxFetchRecordBytes = maxAnswerBodyBytes;
inline constexpr std::size_t maxUsageRecordBytes = std::size_t{192} << 20;
inline constexpr std::size_t maxAnswerRecordBytes = maxAnswerBodyBytes;
inline constexpr std::size_t maxCheckedUsageBytes = std::size_t{32} << 20;
inline constexpr std::size_t maxInfoBytes = std::size_t{1} << 20;
inline constexpr std::size_t maxSubscriptionsBytes = std::size_t{16} << 20;
inline constexpr std::size_t maxZonesBytes = std::size_t{8} << 20;
inline constexpr std::size_t maxZoneSubscriptionBytes = std::size_t{1} << 20;
// A status body (of a request that diagnoses failures) is read within these.
inline constexpr std::size_t maxSmallAnswerRecordBytes = std::size_t{64} << 20;
inline constexpr std::size_t maxStatusBodyBytes = std::size_t{16} << 20;

// The limits of an answer whose result is T.
template <class T>
json::ReadLimits answerLimits(std::stop_token stop) {
    json::ReadLimits limits;
    limits.stop = std::move(stop);
    limits.recordBytes = maxAnswerRecordBytes;
    if constexpr (std::is_same_v<T, std::vector<Usage>>) {
        limits.recordBytes = maxUsageRecordBytes;
        limits.checkedBytes = maxCheckedUsageBytes;
    } else if constexpr (std::is_same_v<T, Info>) {
        limits.checkedBytes = maxInfoBytes;
    } else if constexpr (std::is_same_v<T, std::vector<Subscription>>) {
        limits.checkedBytes = maxSubscriptionsBytes;
    } else if constexpr (std::is_same_v<T, std::vector<Zone>>) {
        limits.checkedBytes = maxZonesBytes;
    } else {
        limits.checkedBytes = maxZoneSubscriptionBytes;
    }
    return limits;
}

// Decodes an answer body as Envelope<T> within the limits of its kind: a failure of the JSON
// reader is BillingError::decoding with its coding path, a stop CancellationError, an answer
// past its limits BillingError::answerTooLarge, anything else invalidResponse.
static_assert(bodyPadding >= simdjson::SIMDJSON_PADDING);

// The transport's bodies are read in place (it leaves room for the parser's padding).
template <class T>
Envelope<T> decodeEnvelope(const std::string& body, std::stop_token stop = {}) {
    const json::ScopedReadLimits limits(answerLimits<T>(std::move(stop)));
    try {
        return json::decode<Envelope<T>>(body);
    } catch (const json::DecodeError& error) {
        throw BillingError::decoding(error.pathText());
    } catch (const json::LimitExceeded&) {
        throw BillingError::answerTooLarge();
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        throw BillingError::invalidResponse();
    }
}

namespace detail {
// Hands a large answer's body to the freeing thread however the request ends.
class LargeBodyFreedElsewhere {
public:
    explicit LargeBodyFreedElsewhere(std::string& body) : body_(body) {}
    ~LargeBodyFreedElsewhere() {
        if (body_.capacity() >= largeBufferBytes) {
            freeElsewhere(body_);
        }
    }
    LargeBodyFreedElsewhere(const LargeBodyFreedElsewhere&) = delete;
    LargeBodyFreedElsewhere& operator=(const LargeBodyFreedElsewhere&) = delete;

private:
    std::string& body_;
};

// The answer's envelope, or none when it says "success": false: such an envelope is dropped
// and what its records took goes back.
template <class T>
std::optional<Envelope<T>> successfulEnvelope(const std::string& body, std::stop_token stop) {
    const std::size_t before = json::ScopedReadLimits::charged();
    std::optional<Envelope<T>> envelope = decodeEnvelope<T>(body, std::move(stop));
    if (!envelope->success) {
        envelope.reset();
        json::ScopedReadLimits::giveBack(json::ScopedReadLimits::charged() - before);
    }
    return envelope;
}

// Reads a successful answer's envelope ahead of the status rules, for sendUnless: kept when
// it reads and says "success": true; anything else goes through the rules as before and is
// read again after them.
template <class T>
BillingClient::Accepted readAhead(std::optional<Envelope<T>>& envelope, std::stop_token stop) {
    return [&envelope, stop](const HttpResponse& response) {
        try {
            envelope = successfulEnvelope<T>(response.body, stop);
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            envelope.reset();
        }
        return envelope.has_value();
    };
}

// A successful answer's envelope; one that says "success": false fails the request.
template <class T>
Envelope<T> successful(const std::string& body, std::stop_token stop) {
    std::optional<Envelope<T>> envelope = successfulEnvelope<T>(body, std::move(stop));
    if (!envelope) {
        throw BillingError::apiFailure();
    }
    return std::move(*envelope);
}
}  // namespace detail

template <class T>
Envelope<T> BillingClient::request(std::string_view path, std::string_view token,
                                   const std::vector<QueryItem>& queryItems, bool diagnose,
                                   std::stop_token stop) const {
    std::optional<Envelope<T>> early;
    HttpResponse response = *sendUnless(path, token, queryItems, diagnose, nullptr, stop,
                                        detail::readAhead<T>(early, stop));
    const FreedElsewhereOnStop freeOnStop(stop, response.body);
    const detail::LargeBodyFreedElsewhere freeLarge(response.body);
    if (early) {
        return std::move(*early);
    }
    return detail::successful<T>(response.body, stop);
}

template <class T>
std::optional<Envelope<T>> BillingClient::requestUnless(std::string_view path,
                                                        std::string_view token,
                                                        const std::vector<QueryItem>& queryItems,
                                                        Absence absent,
                                                        std::stop_token stop) const {
    std::optional<Envelope<T>> early;
    std::optional<HttpResponse> response =
        sendUnless(path, token, queryItems, true, absent, stop, detail::readAhead<T>(early, stop));
    if (!response) {
        return std::nullopt;
    }
    const FreedElsewhereOnStop freeOnStop(stop, response->body);
    const detail::LargeBodyFreedElsewhere freeLarge(response->body);
    if (early) {
        return early;
    }
    return detail::successful<T>(response->body, stop);
}

}  // namespace spendlark
