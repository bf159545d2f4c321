// Allocation failures inside libcurl's callbacks. This executable replaces the global
// operator new so that a test can make large allocations of its own thread fail, or watch
// what its thread holds (AllocationWatch.h); every allocation goes to malloc as usual.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "AllocationWatch.h"
#include "core/api/CurlTransport.h"
#include "support/ApiServer.h"

namespace {

// Allocations of at least this many bytes fail on this thread; 0 lets all through.
thread_local std::size_t failFrom = 0;

// Bytes this thread holds through operator new since a watch began (negative when it frees
// what it held before), and the most it held.
thread_local bool watching = false;
thread_local long long held = 0;
thread_local long long mostHeld = 0;

void* allocate(std::size_t size) {
    if (failFrom != 0 && size >= failFrom) {
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        if (watching) {
            held += static_cast<long long>(malloc_usable_size(p));
            mostHeld = std::max(mostHeld, held);
        }
        return p;
    }
    throw std::bad_alloc();
}

void release(void* p) {
    if (watching && p != nullptr) {
        held -= static_cast<long long>(malloc_usable_size(p));
    }
    std::free(p);
}

}  // namespace

namespace spendlark::test {

AllocationWatch::AllocationWatch() {
    watching = true;
    held = 0;
    mostHeld = 0;
}

AllocationWatch::~AllocationWatch() {
    watching = false;
}

std::size_t AllocationWatch::peakBytes() const {
    return static_cast<std::size_t>(mostHeld);
}

}  // namespace spendlark::test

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
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}

namespace spendlark {
namespace {

using test::ApiResponse;
using test::ApiServer;

HttpRequest get(const std::string& url) {
    HttpRequest r;
    r.url = url;
    r.headers = {{"Authorization", "Bearer tok"}};
    r.timeoutSeconds = 10;
    return r;
}

// The failure comes out of the request after libcurl has returned, and the session's
// pooled connection cache keeps serving the requests that follow, on the same connection.
TEST(CurlTransportAllocation, FailureWhileStoringTheBodyEndsOnlyThatRequest) {
    ApiServer server;
    auto session = std::make_shared<CurlSession>();
    CurlTransport transport({}, session);
    ApiResponse big = ApiResponse::json(200, std::string(4 << 20, '7'));
    big.contentType = "application/octet-stream";
    server.enqueue("/big", big);
    server.enqueue("/small", ApiResponse::json(200, "{}"));
    server.enqueue("/small", ApiResponse::json(200, "{}"));

    EXPECT_EQ(transport.data(get(server.url("/small")), {}).body, "{}");
    failFrom = std::size_t{1} << 20;
    EXPECT_THROW(transport.data(get(server.url("/big")), {}), std::bad_alloc);
    failFrom = 0;
    EXPECT_EQ(transport.data(get(server.url("/small")), {}).body, "{}");
    EXPECT_EQ(server.requestCount(), 3u);
}

}  // namespace
}  // namespace spendlark
