// A stop requested at any point of a fetch of many subscriptions ends it soon, with
// CancellationError. The stop is requested from inside the fetch, at a given count of bytes
// allocated, so where it lands does not depend on timing: this executable replaces the
// global operator new so that a test can count its own thread's allocations.
#include <gtest/gtest.h>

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

// What this thread has allocated while counting, and the count at which it requests a stop.
struct Allocations {
    bool counting = false;
    std::size_t bytes = 0;
    std::size_t stopAt = 0;
    std::size_t bytesAtStop = 0;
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
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace spendlark {
namespace {

using test::BillingApiModel;

// The answers of an account with one anchor, no usage, no zones and many account
// subscriptions, each request answered at once.
class ManySubscriptions : public BillingTransport {
public:
    explicit ManySubscriptions(int count) {
        std::string list;
        for (int i = 0; i < count; ++i) {
            char id[33];
            std::snprintf(id, sizeof id, "%032x", i);
            list += i == 0 ? "[" : ",";
            list += BillingApiModel::subscription(id, "25", "2025-03-15T00:00:00Z",
                                                  "2025-04-15T00:00:00Z");
        }
        subscriptions_ = BillingApiModel::success(list + "]");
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
    std::string info_ = BillingApiModel::success(
        R"({"covered":true,"subscriptions":[)" +
        BillingApiModel::anchor("paygo-1", "2024-01-15T08:00:00Z", "2024-01-15T08:00:00Z") + "]}");
    std::string usage_ = BillingApiModel::success("[]");
    std::string subscriptions_;
    std::string zones_ = BillingApiModel::success("[]", R"({"page":1,"total_pages":1})");
};

// Work between a stop and the end of the call is measured in bytes allocated: every record
// of the long loops (reading, moving, making lines, adding up) allocates. Wherever the stop
// lands, the call must end as a stop within two looks at it (4,096 records apart) and never
// hand back a snapshot.
TEST(StopDuringFetch, AStopAnywhereEndsAFetchOfManySubscriptionsSoon) {
    constexpr int count = 32'768;
    const BillingService service(std::make_shared<ManySubscriptions>(count), std::nullopt,
                                 "https://api.example", [](std::chrono::nanoseconds, auto) {});
    const AccountProfile account{"acc-1", "Main"};
    const Instant now = calendar::instantOf({2025, 3, 20}, 10, 0);
    const auto fetch = [&](std::stop_token stop) {
        allocations.bytes = 0;
        allocations.counting = true;
        try {
            const auto snapshot = service.fetchSnapshot(account, "tok", std::nullopt, now, stop);
            allocations.counting = false;
            return snapshot.subscriptions().size();
        } catch (...) {
            allocations.counting = false;
            throw;
        }
    };

    ASSERT_EQ(fetch({}), std::size_t{count});
    const std::size_t whole = allocations.bytes;
    const std::size_t slack = 2 * 4096 * (whole / count);
    for (const int quarter : {1, 2, 3, 4}) {
        SCOPED_TRACE(quarter);
        std::stop_source source;
        allocations.source = &source;
        // The last point is the last allocation of the call.
        allocations.stopAt = quarter < 4 ? whole / 4 * quarter : whole;
        EXPECT_THROW(fetch(source.get_token()), CancellationError);
        allocations.source = nullptr;
        EXPECT_TRUE(source.stop_requested());
        EXPECT_LE(allocations.bytes - allocations.bytesAtStop, slack);
    }
}

}  // namespace
}  // namespace spendlark
