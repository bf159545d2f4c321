#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spendlark {

struct HttpRequest {
    std::string url;
    // Sent as given; only "Authorization" in practice.
    std::vector<std::pair<std::string, std::string>> headers;
    double timeoutSeconds = 30;
};

// Room the JSON reader needs after a text to read it in place.
inline constexpr std::size_t bodyPadding = 64;

struct HttpResponse {
    long status = 0;
    // A sender should leave bodyPadding bytes of capacity after the text, so that the
    // answer is decoded without a copy (it is copied otherwise).
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

// The replaceable sender through which every request leaves the program.
// Implementations may throw anything (network failures, time-outs, CancellationError);
// callers pass such errors on unchanged.
class BillingTransport {
public:
    virtual ~BillingTransport() = default;
    virtual HttpResponse data(const HttpRequest& request, std::stop_token stop) = 0;
};

// True for a host that never leaves the machine: "localhost", an IPv4 address 127.x.y.z in
// plain dotted decimal, or the IPv6 address ::1 (with or without brackets). Only such hosts
// may be reached over plain http; everything else must be https.
bool isLoopbackHost(std::string_view host);

}  // namespace spendlark
