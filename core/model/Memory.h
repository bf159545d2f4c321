#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <stop_token>
#include <tuple>
#include <type_traits>

namespace spendlark {

// Gives the memory the allocator holds free back to the system. A large answer or snapshot
// leaves tens of MB free behind it that the allocator keeps for reuse. Called once a piece of
// work is over (a pass of refreshes, a failed fetch), never at each drop: the next large
// reading would pay to fault all those pages in again. Nothing to do where the allocator gives
// pages back itself (jemalloc, the application's).
void releaseFreedMemory();

// A buffer this large goes to the freeing thread rather than be unmapped where a stop may be
// waiting: unmapping takes milliseconds, tens of them for hundreds of MB.
inline constexpr std::size_t largeBufferBytes = std::size_t{32} << 20;

namespace detail {
struct Dropped {
    virtual ~Dropped() = default;
};
template <class T>
struct DroppedValue final : Dropped {
    explicit DroppedValue(T&& v) : value(std::move(v)) {}
    T value;
};
// Queues dropped (none: nothing to free) for the freeing thread. Frees it here if it cannot.
void handOver(std::unique_ptr<Dropped> dropped) noexcept;
}  // namespace detail

// Takes the values (leaving them moved from) and frees them on a thread kept for that, which
// then gives freed memory back as releaseFreedMemory() does once nothing more is queued.
// A stopped fetch hands over what it built: freeing a million records, or unmapping an answer
// of hundreds of MB, takes longer than a stop may wait. Without values, only gives back.
template <class... T>
void freeElsewhere(T&... values) noexcept {
    static_assert((std::is_nothrow_move_constructible_v<T> && ...));
    if constexpr (sizeof...(T) == 0) {
        detail::handOver(nullptr);
    } else {
        try {
            detail::handOver(std::make_unique<detail::DroppedValue<std::tuple<T...>>>(
                std::tuple<T...>(std::move(values)...)));
        } catch (...) {
            // No room to queue them: they are freed here, with the tuple.
        }
    }
}

// Waits until what freeElsewhere() was given before the call is freed and given back.
void waitUntilFreedElsewhere();

// Hands the values to freeElsewhere() when its scope is left by an exception while a stop is
// requested: what a stopped piece of work built is freed without holding up its end.
template <class... T>
class FreedElsewhereOnStop {
public:
    explicit FreedElsewhereOnStop(std::stop_token stop, T&... values)
        : stop_(std::move(stop)), values_(values...), exceptions_(std::uncaught_exceptions()) {}
    ~FreedElsewhereOnStop() {
        if (std::uncaught_exceptions() > exceptions_ && stop_.stop_requested()) {
            std::apply([](T&... v) { freeElsewhere(v...); }, values_);
        }
    }
    FreedElsewhereOnStop(const FreedElsewhereOnStop&) = delete;
    FreedElsewhereOnStop& operator=(const FreedElsewhereOnStop&) = delete;

private:
    std::stop_token stop_;
    std::tuple<T&...> values_;
    int exceptions_;
};

}  // namespace spendlark
