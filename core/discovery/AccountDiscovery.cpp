/*
 * Lists the accounts a token can reach by fetching the accounts endpoint page by page, and returns
 * them in the order first met. The loop in discover checks the token, sends one request at a time,
 * turns transport failures and HTTP statuses into typed errors, and decodes the body. Each page
 * must pass checkPage before takeItems adds it to the Listing, which carries the page number, the
 * expected total and the accounts found so far. A failure on a later page discards the earlier
 * ones, so no partial list is returned.
 */
#include "core/discovery/AccountDiscovery.h"

#include <algorithm>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/discovery/AccountDiscoveryError.h"
#include "core/model/Cancellation.h"
#include "core/model/Json.h"
#include "core/model/Text.h"
#include "core/model/Wipe.h"

namespace spendlark {

namespace {

struct DiscoveryPage {
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> perPage;
    std::optional<std::int64_t> totalCount;
    std::optional<std::int64_t> count;
    std::optional<std::int64_t> totalPages;
};

struct DiscoveryItem {
    std::string id;
    std::string name;
};

// The list and its paging block may be absent when decoding; checkPage then refuses the answer.
struct DiscoveryResponse {
    bool success = false;
    std::optional<std::vector<DiscoveryItem>> result;
    std::optional<DiscoveryPage> resultInfo;
};

}  // namespace

namespace json {

template <>
struct Coding<DiscoveryPage> {
    static DiscoveryPage decode(Value& value) {
        Object o = value.object();
        DiscoveryPage p;
        p.page = o.optional<std::int64_t>("page");
        p.perPage = o.optional<std::int64_t>("per_page");
        p.totalCount = o.optional<std::int64_t>("total_count");
        p.count = o.optional<std::int64_t>("count");
        p.totalPages = o.optional<std::int64_t>("total_pages");
        return p;
    }
};

template <>
struct Coding<DiscoveryItem> {
    static DiscoveryItem decode(Value& value) {
        Object o = value.object();
        DiscoveryItem item;
        item.id = o.required<std::string>("id");
        item.name = o.required<std::string>("name");
        return item;
    }
};

template <>
struct Coding<DiscoveryResponse> {
    static DiscoveryResponse decode(Value& value) {
        Object o = value.object();
        DiscoveryResponse r;
        r.success = o.required<bool>("success");
        r.result = o.optional<std::vector<DiscoveryItem>>("result");
        r.resultInfo = o.optional<DiscoveryPage>("result_info");
        return r;
    }
};

}  // namespace json

// Accepts exactly 32 ASCII letters or digits in either case, not just hexadecimal ones. The
// explicit ranges keep the result independent of the locale.
bool hasAccountIDForm(std::string_view id) {
    if (id.size() != 32) {
        return false;
    }
    for (char c : id) {
        const bool alphanumeric =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alphanumeric) {
            return false;
        }
    }
    return true;
}

namespace {

bool hasVisibleName(std::string_view name) {
    return !trimmed(name).empty();
}

[[noreturn]] void failInvalid() {
    throw AccountDiscoveryError::invalidResponse();
}

DiscoveryResponse decodeAnswer(const std::string& body) {
    try {
        // Running out of memory says nothing about the answer, so it passes through unchanged. Its
        // handler must come first, because std::bad_alloc is itself a std::exception.
        return json::decode<DiscoveryResponse>(std::string_view(body));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        failInvalid();
    }
}

struct Listing {
    std::int64_t page = 1;
    // Empty while the first page is checked; later pages must repeat the total stored here.
    std::optional<std::int64_t> firstTotalCount;
    // Items over all pages, duplicates included.
    std::int64_t received = 0;
    std::unordered_set<std::string> seen;
    std::vector<AccountProfile> accounts;
};

// Checks one page's paging; returns the page count N.
std::int64_t checkPage(const DiscoveryResponse& answer, const Listing& listing) {
    if (!answer.success || !answer.result || !answer.resultInfo) {
        failInvalid();
    }
    const DiscoveryPage& info = *answer.resultInfo;
    const auto items = static_cast<std::int64_t>(answer.result->size());
    // An absent page number compares unequal to a value, so it is refused here too.
    if (info.page != listing.page) {
        failInvalid();
    }
    if (!info.perPage || *info.perPage < 1 || *info.perPage > AccountDiscovery::perPage) {
        failInvalid();
    }
    if (!info.totalCount || *info.totalCount < 0) {
        failInvalid();
    }
    const std::int64_t perPage = *info.perPage;
    const std::int64_t total = *info.totalCount;
    if (items > perPage) {
        failInvalid();
    }
    if (info.count && *info.count != items) {
        failInvalid();
    }
    if (listing.firstTotalCount && total != *listing.firstTotalCount) {
        failInvalid();
    }
    // Afresh on every page, from that page's own per_page.
    std::int64_t pages = total / perPage + (total % perPage != 0 ? 1 : 0);
    // An empty listing still has one page; without this, page 1 of a total of 0 would be refused
    // as past the end.
    if (pages == 0) {
        pages = 1;
    }
    if (listing.page > pages) {
        failInvalid();
    }
    // The field is optional, but when present it must agree with the computed count. For an empty
    // listing, both 0 and 1 are accepted.
    if (info.totalPages && *info.totalPages != pages && !(*info.totalPages == 0 && total == 0)) {
        failInvalid();
    }
    // Only the last page may be short; a gap earlier would mean missing items.
    if (listing.page != pages && items != perPage) {
        failInvalid();
    }
    if (listing.page == pages) {
        // For a total of 45 at 20 a page there are 3 pages, and the last must hold 45 - 40 = 5
        // items.
        if (items != total - perPage * (pages - 1)) {
            failInvalid();
        }
        // per_page may change between pages, and each page can look right on its own (10
        // of 60, then the last 10 of 60 at 50 a page): the whole must still add up.
        if (listing.received + items != total) {
            failInvalid();
        }
    }
    // Applies from the first page on, so a listing that is too long fails at once instead of after
    // many requests.
    if (pages > AccountDiscovery::maxPages) {
        failInvalid();
    }
    return pages;
}

void takeItems(const std::vector<DiscoveryItem>& items, Listing& listing) {
    // The whole page is checked before anything is added, so a bad item leaves the listing
    // untouched.
    for (const auto& item : items) {
        if (!hasAccountIDForm(item.id) || !hasVisibleName(item.name)) {
            failInvalid();
        }
    }
    for (const auto& item : items) {
        // A repeated id keeps its first entry and name. It still counts as received below, because
        // checkPage compares that number with the reported total.
        if (listing.seen.insert(item.id).second) {
            listing.accounts.push_back({item.id, item.name, AccountSource::cloudflare});
        }
    }
    listing.received += static_cast<std::int64_t>(items.size());
}

}  // namespace

AccountDiscovery::AccountDiscovery(std::shared_ptr<BillingTransport> transport,
                                   std::string apiBaseURL)
    : transport_(std::move(transport)), apiBaseURL_(checkedBaseURL(apiBaseURL)) {
    // Tests the member, since the parameter has already been moved from and is null by now.
    if (!transport_) {
        throw std::invalid_argument("account discovery needs a transport");
    }
}

std::vector<AccountProfile> AccountDiscovery::discover(const std::string& token,
                                                       std::stop_token stop) const {
    // As for the billing requests: this covers the empty token, surrounding white space and
    // every line break inside; also control characters (a NUL would cut the token short),
    // non-ASCII letters, invisible characters such as a pasted zero-width space, and texts
    // far longer than any token.
    if (!isSendableToken(token)) {
        throw AccountDiscoveryError::invalidToken();
    }
    throwIfStopRequested(stop);

    Listing listing;
    for (;;) {
        HttpRequest request;
        request.url = requestURL(
            apiBaseURL_, "/accounts",
            {{"page", std::to_string(listing.page)}, {"per_page", std::to_string(perPage)}});
        request.headers.emplace_back("Authorization", bearerCredential(token));
        // Declared after the request, so it is destroyed first, while the header text still
        // exists. This holds on every exit from the iteration, including the throws.
        const WipeOnExit wipeCredential(request.headers.back().second);
        request.timeoutSeconds = requestTimeoutSeconds;

        HttpResponse response;
        try {
            response = transport_->data(request, stop);
        } catch (const CancellationError&) {
            throw CancellationError();
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            // A failure caused by the stop request is a cancellation, not a network error.
            if (stop.stop_requested()) {
                throw CancellationError();
            }
            throw AccountDiscoveryError::networkError();
        }

        // 401 and 403 have their own errors and must be tested before the general range check,
        // which would otherwise report them as plain statuses.
        if (response.status == 401) {
            throw AccountDiscoveryError::invalidToken();
        }
        if (response.status == 403) {
            throw AccountDiscoveryError::insufficientPermissions();
        }
        if (response.status < 200 || response.status > 299) {
            throw AccountDiscoveryError::httpStatus(response.status);
        }

        const DiscoveryResponse answer = decodeAnswer(response.body);
        const std::int64_t pages = checkPage(answer, listing);
        takeItems(*answer.result, listing);

        if (listing.page == pages) {
            if (listing.accounts.empty()) {
                throw AccountDiscoveryError::noAccounts();
            }
            // A member of a local object is not moved implicitly on return; without the move the
            // list would be copied.
            return std::move(listing.accounts);
        }
        throwIfStopRequested(stop);
        if (!listing.firstTotalCount) {
            listing.firstTotalCount = answer.resultInfo->totalCount;
        }
        // The loop is bounded: checkPage refuses a page number above the page count and a page
        // count above maxPages, so at most maxPages requests are sent.
        ++listing.page;
    }
}

}  // namespace spendlark
