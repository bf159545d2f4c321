#include "core/fetch/BillingService.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "core/api/BillingError.h"
#include "core/api/FailureAnalysis.h"
#include "core/api/WireRecords.h"
#include "core/fetch/Cycles.h"
#include "core/fetch/SnapshotAssembly.h"
#include "core/fetch/SubscriptionCoverage.h"
#include "core/model/Calendar.h"
#include "core/model/Cancellation.h"
#include "core/model/Json.h"
#include "core/model/Memory.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace spendlark {

namespace {

// A UTC calendar date, as the usage query wants it.
std::string utcDate(Instant instant) {
    return calendar::isoDate(calendar::dateOf(instant));
}

// The derived cycles without repeats, ascending by start. Cycles that share a start (anchor
// days clamped to one short month's end) are ordered by end, so the longer one is selected.
// A cycle follows from its anchor's day of the month, so there are a few dozen at most; the
// anchors may be millions.
std::vector<Cycle> derivedCycles(const Info& info, Instant now, std::stop_token stop) {
    std::vector<Cycle> cycles;
    StopCheck checkStop(stop);
    for (const Anchor& anchor : info.subscriptions) {
        checkStop();
        if (auto cycle = cycleContaining(anchor, now);
            cycle && std::find(cycles.begin(), cycles.end(), *cycle) == cycles.end()) {
            cycles.push_back(*cycle);
        }
    }
    std::stable_sort(cycles.begin(), cycles.end(), [](const Cycle& a, const Cycle& b) {
        return a.start < b.start || (a.start == b.start && a.end < b.end);
    });
    return cycles;
}

// A failure after the first two requests: a rejected token and a cancellation end the
// fetch, anything else becomes an issue and the fetch goes on.
void noteLaterFailure(std::exception_ptr error, const char* label,
                      std::vector<std::string>& issues) {
    try {
        std::rethrow_exception(error);
    } catch (const BillingError& e) {
        if (e.kind() == BillingError::Case::invalidToken) {
            throw BillingError::invalidToken();
        }
    } catch (const CancellationError&) {
        throw CancellationError();
    } catch (...) {
    }
    issues.push_back(unavailableNote(label, error));
}

// Gives the whole pages of a dead array of bytes back 8 MiB at a time while no stop is
// requested, so that freeing it after costs little: unmapping hundreds of MB at once takes
// longer than a stop may wait. False when a stop came first.
bool pagesGivenBack(void* array, std::size_t bytes, const std::stop_token& stop) {
#if defined(__linux__)
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(array) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(array) + bytes) / page * page;
    constexpr std::uintptr_t step = std::uintptr_t{8} << 20;
    for (std::uintptr_t at = begin; at < end; at += step) {
        if (stop.stop_requested()) {
            return false;
        }
        madvise(reinterpret_cast<void*>(at), std::min(step, end - at), MADV_DONTNEED);
    }
#else
    (void)array;
    (void)bytes;
    (void)stop;
#endif
    return true;
}

// Frees the list's records from its end, 4,096 at a time, and then its array while no stop is
// requested; false when a stop left some.
template <class T>
bool freedHere(std::vector<T>& list, const std::stop_token& stop) {
    while (!list.empty()) {
        if (stop.stop_requested()) {
            return false;
        }
        list.erase(
            list.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(list.size(), 4096)),
            list.end());
    }
    if (list.capacity() * sizeof(T) >= (std::size_t{16} << 20) &&
        !pagesGivenBack(list.data(), list.capacity() * sizeof(T), stop)) {
        return false;
    }
    std::vector<T>().swap(list);
    return true;
}

// Room for the entries of a list of subscriptions at once, so that they never move as they
// are made: the list's records go on counting for them, as they hold its texts.
void reserveEntries(std::vector<SubscriptionEntry>& entries, std::size_t count) {
    entries.reserve(entries.size() + count);
}

}  // namespace

BillingService::BillingService(std::shared_ptr<BillingTransport> transport,
                               std::optional<ProductCatalog> catalog, std::string apiBaseURL,
                               Sleeper sleeper, std::size_t recordBudget)
    : client_(std::move(transport), std::move(apiBaseURL), std::move(sleeper)),
      catalog_(std::move(catalog)),
      recordBudget_(recordBudget) {}

BillingSnapshot BillingService::fetch(const AccountProfile& account, const std::string& token,
                                      const std::optional<Cycle>& cycle, Instant now,
                                      std::stop_token stop) const {
    // No request can name an account without an id.
    if (account.id.empty()) {
        throw BillingError::unsupportedAccount();
    }
    const std::string accountPath = "/accounts/" + pathSegment(account.id);
    // One budget for the records of every answer the fetch reads and holds.
    json::ReadLimits budget;
    budget.recordBytes = recordBudget_;
    budget.stop = stop;
    const json::ScopedReadLimits fetchBudget(budget);

    Info info =
        client_.request<Info>(accountPath + "/billable-usage/info", token, {}, false, stop).result;
    const FreedElsewhereOnStop freeInfoOnStop(stop, info.subscriptions);
    if (!info.covered) {
        throw BillingError::unsupportedAccount();
    }

    std::vector<Cycle> cycles = derivedCycles(info, now, stop);
    if (!cycle && cycles.empty()) {
        throw BillingError::noBillingCycle();
    }
    // A requested cycle is used as it is, whether or not the anchors give it.
    const Cycle selected = cycle ? *cycle : cycles.back();

    const std::vector<QueryItem> dates = {
        {"from", utcDate(selected.start)},
        {"to", utcDate(now < selected.end ? now : selected.end)},
    };
    std::vector<Usage> usage =
        client_
            .request<std::vector<Usage>>(accountPath + "/billable-usage", token, dates, false, stop)
            .result;

    std::vector<SubscriptionEntry> entries;
    std::vector<std::string> issues;
    const FreedElsewhereOnStop freeOnStop(stop, usage, entries, issues);

    try {
        auto subscriptions = client_
                                 .request<std::vector<Subscription>>(accountPath + "/subscriptions",
                                                                     token, {}, true, stop)
                                 .result;
        const FreedElsewhereOnStop freeSubscriptionsOnStop(stop, subscriptions);
        reserveEntries(entries, subscriptions.size());
        StopCheck checkStop(stop);
        for (auto& subscription : subscriptions) {
            checkStop();
            entries.push_back(SubscriptionEntry{std::move(subscription), "Account", "account"});
        }
    } catch (...) {
        noteLaterFailure(std::current_exception(), "account subscriptions", issues);
    }

    for (std::int64_t page = 1;; ++page) {
        // A page's zones are dropped at the end of its turn, and their room with them; the
        // zones' subscriptions and the names of their zones are kept.
        json::ChargesDropped pageRecords;
        std::optional<Envelope<std::vector<Zone>>> zones;
        try {
            zones = client_.request<std::vector<Zone>>("/zones", token,
                                                       {{"account.id", account.id},
                                                        {"page", std::to_string(page)},
                                                        {"per_page", zonesPerPage}},
                                                       false, stop);
            pageRecords.hold();
        } catch (...) {
            noteLaterFailure(std::current_exception(), "zones", issues);
            break;
        }

        for (Zone& zone : zones->result) {
            try {
                // Most zones have no subscription: that answer is passed over quietly.
                auto answer = client_.requestUnless<std::optional<Subscription>>(
                    "/zones/" + pathSegment(zone.id) + "/subscription", token, {},
                    saysNoActiveSubscription, stop);
                if (answer && answer->result) {
                    // The entry takes the zone's name, which stays counted as the page goes.
                    pageRecords.keep(json::detail::stringHeapBytes(zone.name.size()));
                    entries.push_back(SubscriptionEntry{std::move(*answer->result),
                                                        std::move(zone.name), "zone"});
                }
            } catch (...) {
                noteLaterFailure(std::current_exception(), "zone subscription", issues);
            }
        }

        const auto& pageInfo = zones->result_info;
        if (!pageInfo || !pageInfo->total_pages) {
            issues.emplace_back("Zone pagination unavailable");
            break;
        }
        if (page >= *pageInfo->total_pages) {
            break;
        }
        // A faulty or hostile answer must not keep the fetch paging for ever.
        if (page >= maxZonePages) {
            issues.emplace_back("Zone pagination limit reached");
            break;
        }
    }

    std::optional<BillingSnapshot> snapshot;
    try {
        // What the assembly makes counts against the fetch's budget too.
        snapshot.emplace(assembleSnapshot(account, std::move(cycles), selected, now,
                                          std::move(entries), usage, std::move(issues),
                                          info.subscriptions, catalog_, stop));
    } catch (const json::LimitExceeded&) {
        throw BillingError::answerTooLarge();
    }
    // What was read is let go of here, a few thousand records at a time with a look at the stop
    // before each: freeing millions of anchors or rows would keep a stop that lands meanwhile
    // waiting, so a stop hands the rest to the freeing thread. (That thread gives memory back
    // once it is done, which the next fetch of a pass would have to take again.) The stop is
    // looked at once more after they are gone.
    if (!freedHere(info.subscriptions, stop) || !freedHere(usage, stop) ||
        !freedHere(entries, stop)) {
        freeElsewhere(info.subscriptions, usage, entries);
    }
    return std::move(*snapshot);
}

BillingSnapshot BillingService::fetchSnapshot(const AccountProfile& account,
                                              const std::string& token,
                                              const std::optional<Cycle>& cycle, Instant now,
                                              std::stop_token stop) const {
    try {
        BillingSnapshot snapshot = fetch(account, token, cycle, now, stop);
        // Looked at last, once everything else the fetch held is freed or handed over: a stop
        // that came after the assembly's last look returns no snapshot either.
        if (stop.stop_requested()) {
            freeElsewhere(snapshot);
            throw CancellationError();
        }
        return snapshot;
    } catch (...) {
        // A stopped or refused reading leaves what it built (tens of MB of rows) freed but
        // held by the allocator, and no pass-end release may follow a failed refresh soon.
        // A fetch that succeeds keeps it for the next one: the caller releases at the end.
        // The freeing thread gives it back, after what a stopped fetch handed it: giving back
        // takes tens of ms on a busy machine, which a stop that comes meanwhile would wait.
        freeElsewhere();
        throw;
    }
}

}  // namespace spendlark
