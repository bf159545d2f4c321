#include "core/model/Memory.h"

// Any C library header defines __GLIBC__ on glibc; without one the test below would fail.
#include <cstdlib>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>

// Present only where jemalloc is the allocator.
extern "C" int mallctl(const char*, void*, std::size_t*, void*, std::size_t) __attribute__((weak));
#endif

namespace spendlark {

void releaseFreedMemory() {
#if defined(__GLIBC__)
    // jemalloc (the application's allocator) gives freed pages back from threads of its own and
    // holds no lock of an allocating thread meanwhile; glibc's malloc_trim holds each arena's
    // lock while it walks the heap, so it stays only where glibc allocates (the sanitizer and
    // test builds).
    if (mallctl == nullptr) {
        malloc_trim(0);
    }
#endif
}

namespace {

// The freeing thread and its queue. Never destroyed: the thread may still be freeing when
// the process exits, and what it was given is then simply given up with the process.
class Freeing {
public:
    static Freeing& instance() {
        static Freeing* const freeing = new Freeing;
        return *freeing;
    }

    void queue(std::unique_ptr<detail::Dropped> dropped) {
        std::unique_lock lock(mutex_);
        if (!started_) {
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        queue_.push_back(std::move(dropped));
        ++queued_;
        lock.unlock();
        wake_.notify_one();
    }

    void wait() {
        std::unique_lock lock(mutex_);
        const std::uint64_t until = queued_;
        done_.wait(lock, [&] { return freed_ >= until; });
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            std::unique_ptr<detail::Dropped> next = std::move(queue_.front());
            queue_.pop_front();
            const bool last = queue_.empty();
            lock.unlock();
            next.reset();
            // Given back once a burst is freed, not after each of its parts.
            if (last) {
                releaseFreedMemory();
            }
            lock.lock();
            ++freed_;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::unique_ptr<detail::Dropped>> queue_;
    std::uint64_t queued_ = 0;
    std::uint64_t freed_ = 0;
    bool started_ = false;
};

}  // namespace

namespace detail {

void handOver(std::unique_ptr<Dropped> dropped) noexcept {
    try {
        Freeing::instance().queue(std::move(dropped));
    } catch (...) {
        // No thread or no room for the queue: freed here, and given back here too.
        dropped.reset();
        releaseFreedMemory();
    }
}

}  // namespace detail

void waitUntilFreedElsewhere() {
    Freeing::instance().wait();
}

}  // namespace spendlark
