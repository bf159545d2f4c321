/*
 * Looks up response headers and decides from its spelling alone, without resolving names, whether
 * a host is this machine. Both fold only A to Z, so the locale has no influence.
 */
#include "core/api/BillingTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace spendlark {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    for (const auto& [key, value] : headers) {
        // Equal sizes must be checked first, because std::equal reads as many characters of name
        // as key has.
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [&](char a, char b) {
                return lower(static_cast<unsigned char>(a)) == lower(static_cast<unsigned char>(b));
            })) {
            return value;
        }
    }
    return std::nullopt;
}

bool isLoopbackHost(std::string_view host) {
    std::string lowered(host);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    if (lowered == "localhost") {
        return true;
    }
    if (lowered.size() >= 2 && lowered.front() == '[' && lowered.back() == ']') {
        lowered = lowered.substr(1, lowered.size() - 2);
    }
    // The parsed bytes are compared, so a longer spelling such as 0:0:0:0:0:0:0:1 matches too.
    if (lowered.find(':') != std::string::npos) {
        in6_addr address{};
        return inet_pton(AF_INET6, lowered.c_str(), &address) == 1 &&
               std::memcmp(&address, &in6addr_loopback, sizeof address) == 0;
    }
    // Only the plain form: resolvers read "0177.1" or "2130706433" differently from people.
    int parts = 0;
    std::size_t start = 0;
    int first = -1;
    // With <=, a trailing dot yields one more, empty part, so "127.0.0.1." is refused, as is an
    // empty host.
    while (start <= lowered.size()) {
        std::size_t end = lowered.find('.', start);
        if (end == std::string::npos) {
            end = lowered.size();
        }
        std::string_view part(lowered.data() + start, end - start);
        // Three digits at most keep std::stoi from overflowing; "0" passes but "01" does not.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0') ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        const int value = std::stoi(std::string(part));
        if (value > 255) {
            return false;
        }
        if (first < 0) {
            first = value;
        }
        ++parts;
        start = end + 1;
    }
    return parts == 4 && first == 127;
}

}  // namespace spendlark
