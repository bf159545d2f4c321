// A stop requested at any point of a fetch of many records ends it soon, with
// CancellationError. The stop is requested from inside the fetch, at a given count of bytes
// allocated, so where it lands does not depend on timing: this executable replaces the
// global operator new and delete so that a test can count its own thread's allocations and
// what it frees after the stop.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <stop_token>
#include <string>

#include "core/fetch/BillingService.h"
#include "core/model/Calendar.h"
#include "core/model/Cancellation.h"
#include "support/BillingApiModel.h"

namespace {

// What this thread has allocated and freed while counting, and the count of either at which
// it requests a stop.
struct Allocations {
    bool counting = false;
    std::size_t bytes = 0;
    std::size_t stopAt = std::size_t(-1);
    std::size_t bytesAtStop = 0;
    std::size_t freed = 0;
    std::size_t stopAtFreed = std::size_t(-1);
    std::size_t freedAfterStop = 0;
    std::stop_source* source = nullptr;
};
thread_local Allocations allocations;

void* allocate(std::size_t size) {
    Allocations& a = allocations;
    if (a.counting) {
        a.bytes += size;
        if (a.source != nullptr && a.bytes >= a.stopAt && !a.source->stop_requested()) {
            a.bytesAtStop = a.bytes;
            a.source->request_stop();
        }
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void release(void* p) {
    Allocations& a = allocations;
    if (p != nullptr && a.counting) {
        const std::size_t size = malloc_usable_size(p);
        a.freed += size;
        if (a.source != nullptr && a.source->stop_requested()) {
            a.freedAfterStop += size;
        } else if (a.source != nullptr && a.freed >= a.stopAtFreed) {
            a.bytesAtStop = a.bytes;
            a.source->request_stop();
        }
    }
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}

namespace spendlark {
namespace {

using test::BillingApiModel;

// The answers of an account with no zones, many account subscriptions (with an anchor each
// or only the usage's) and many usage rows, each request answered at once.
struct Account {
    int subscriptions = 0;
    bool anchorEach = false;
    int services = 0;
    int periods = 0;  // half-hour usage periods of each service from the cycle's start
};

// The cycle's start given by the usage's anchor, and the end of its k-th half hour.
std::string halfHour(int k) {
    const Instant at = calendar::instantOf({2025, 3, 15}) + k * 1800.0;
    const auto t = calendar::dateTimeOf(at);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:00Z", t.date.year, t.date.month,
                  t.date.day, t.hour, t.minute);
    return text;
}

class ManyRecords : public BillingTransport {
public:
    explicit ManyRecords(const Account& account) {
        std::string list = "[";
        std::string anchors =
            BillingApiModel::anchor("paygo-1", "2024-01-15T08:00:00Z", "2024-01-15T08:00:00Z");
        for (int i = 0; i < account.subscriptions; ++i) {
            char id[33];
            std::snprintf(id, sizeof id, "%032x", i);
            list += i == 0 ? "" : ",";
            list += BillingApiModel::subscription(id, "25", "2025-03-15T00:00:00Z",
                                                  "2025-04-15T00:00:00Z");
            if (account.anchorEach) {
                anchors += "," + BillingApiModel::anchor(id, "2024-01-15T00:00:00Z",
                                                         "2024-01-15T00:00:00Z");
            }
        }
        subscriptions_ = BillingApiModel::success(list + "]");
        info_ = BillingApiModel::success(R"({"covered":true,"subscriptions":[)" + anchors + "]}");
        std::string rows = "[";
        for (int service = 0; service < account.services; ++service) {
            for (int k = 0; k < account.periods; ++k) {
                rows += rows.size() == 1 ? "" : ",";
                rows += BillingApiModel::usageRow(
                    "Service " + std::to_string(service), "Requests", halfHour(k), halfHour(k + 1),
                    halfHour(0), "0.5", std::to_string(k + 1) + ".5");
            }
        }
        usage_ = BillingApiModel::success(rows + "]");
    }

    HttpResponse data(const HttpRequest& request, std::stop_token) override {
        HttpResponse response;
        response.status = 200;
        const auto has = [&](const char* path) {
            return request.url.find(path) != std::string::npos;
        };
        const std::string& body = has("/billable-usage/info") ? info_
                                  : has("/billable-usage")    ? usage_
                                  : has("/subscriptions")     ? subscriptions_
                                                              : zones_;
        response.body.reserve(body.size() + bodyPadding);
        response.body = body;
        return response;
    }

private:
    std::string info_;
    std::string usage_;
    std::string subscriptions_;
    std::string zones_ = BillingApiModel::success("[]", R"({"page":1,"total_pages":1})");
};

struct Case {
    const char* name;
    Account account;
};
const Case cases[] = {
    {"subscriptions", {32'768, false, 0, 0}},
    {"subscriptions with an anchor each", {32'768, true, 0, 0}},
    {"usage rows", {0, false, 256, 128}},
};
const AccountProfile account{"acc-1", "Main"};
const Instant now = calendar::instantOf({2025, 3, 20}, 10, 0);

BillingService serviceOf(const Account& account) {
    return BillingService(std::make_shared<ManyRecords>(account), std::nullopt,
                          "https://api.example", [](std::chrono::nanoseconds, auto) {});
}

// The fetch's records (subscription lines and usage charges), counting what this thread
// allocates and frees.
std::size_t countedFetch(const BillingService& service, std::stop_token stop) {
    allocations.bytes = 0;
    allocations.freed = 0;
    allocations.counting = true;
    try {
        const auto snapshot = service.fetchSnapshot(account, "tok", std::nullopt, now, stop);
        allocations.counting = false;
        return snapshot.subscriptions().size() + snapshot.usage().size();
    } catch (...) {
        allocations.counting = false;
        throw;
    }
}

// Work between a stop and the end of the call is measured in bytes allocated: every record
// of the long loops (reading, moving, making lines and charges, grouping, adding up, trends)
// allocates. Wherever the stop lands, the call must end as a stop within two looks at it
// (4,096 records apart) and never hand back a snapshot. Nor may it free on its own thread
// more than that much: freeing what it had built takes longer than a stop may wait.
TEST(StopDuringFetch, AStopAnywhereEndsAFetchOfManyRecordsSoon) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BillingService service = serviceOf(c.account);
        const auto fetch = [&](std::stop_token stop) { return countedFetch(service, stop); };

        const auto records = static_cast<std::size_t>(c.account.subscriptions +
                                                       c.account.services * c.account.periods);
        ASSERT_EQ(fetch({}), records);
        const std::size_t whole = allocations.bytes;
        const std::size_t slack = 2 * 4096 * (whole / records);
        // A quarter, half and three quarters into the call; near its end, where the snapshot
        // is assembled; and at its last allocation.
        for (const std::size_t at :
             {whole / 4, whole / 2, whole / 4 * 3, whole - whole / 64, whole}) {
            SCOPED_TRACE(at);
            std::stop_source source;
            allocations.source = &source;
            allocations.stopAt = at;
            allocations.freedAfterStop = 0;
            EXPECT_THROW(fetch(source.get_token()), CancellationError);
            allocations.source = nullptr;
            allocations.stopAt = std::size_t(-1);
            EXPECT_TRUE(source.stop_requested());
            EXPECT_LE(allocations.bytes - allocations.bytesAtStop, slack);
            EXPECT_LE(allocations.freedAfterStop, slack);
        }
    }
}

// After its last answer and the assembly's last look at the stop, a fetch still lets go of
// what it read (tens of thousands of anchors, subscriptions or rows here, millions in a large
// account). A stop that lands while it does, up to its last frees, ends the call as a
// stop, never with a snapshot; what is still to free goes to the freeing thread.
TEST(StopDuringFetch, AStopAfterTheLastAnswerReturnsNoSnapshot) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BillingService service = serviceOf(c.account);
        const auto records = static_cast<std::size_t>(c.account.subscriptions +
                                                      c.account.services * c.account.periods);
        ASSERT_EQ(countedFetch(service, {}), records);
        const std::size_t whole = allocations.freed;
        const std::size_t slack = 2 * 4096 * (allocations.bytes / records);
        // Up to its last frees: the allocator's chunks, and so what a free gives back, differ a
        // little from one run to the next.
        for (const std::size_t at : {whole - whole / 8, whole - whole / 64, whole - whole / 256}) {
            SCOPED_TRACE(at);
            std::stop_source source;
            allocations.source = &source;
            allocations.stopAtFreed = at;
            allocations.freedAfterStop = 0;
            EXPECT_THROW(countedFetch(service, source.get_token()), CancellationError);
            allocations.source = nullptr;
            allocations.stopAtFreed = std::size_t(-1);
            EXPECT_TRUE(source.stop_requested());
            EXPECT_LE(allocations.freedAfterStop, slack);
        }
    }
}

}  // namespace
}  // namespace spendlark
