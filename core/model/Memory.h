#pragma once

#include <cstddef>
#include <utility>

namespace spendlark {

// Gives the memory the allocator holds free back to the system. A large answer or snapshot
// leaves tens of MB free behind it that the allocator would keep for reuse, below thresholds
// that freeing large buffers raises; nothing small that follows needs them.
void releaseFreedMemory();

// A member that gives freed memory back when its large owner is gone: when the owner is
// destroyed (`dropped`, declared as the owner's first member, so that it acts after the others
// are freed) or given other contents (`replaced`, declared last, so that it acts after the
// others were assigned). Copies are as large as the original; a moved-from owner is not.
enum class ReleaseWhen { dropped, replaced };

template <ReleaseWhen when>
class ReleaseWhenLarge {
public:
    ReleaseWhenLarge() = default;
    explicit ReleaseWhenLarge(bool large) : large_(large) {}
    ReleaseWhenLarge(const ReleaseWhenLarge& other) = default;
    ReleaseWhenLarge(ReleaseWhenLarge&& other) noexcept
        : large_(std::exchange(other.large_, false)) {}
    ReleaseWhenLarge& operator=(const ReleaseWhenLarge& other) {
        replace(other.large_);
        return *this;
    }
    ReleaseWhenLarge& operator=(ReleaseWhenLarge&& other) noexcept {
        replace(std::exchange(other.large_, false));
        return *this;
    }
    ~ReleaseWhenLarge() {
        if (when == ReleaseWhen::dropped && large_) {
            releaseFreedMemory();
        }
    }

private:
    void replace(bool large) {
        const bool was = std::exchange(large_, large);
        if (when == ReleaseWhen::replaced && was) {
            releaseFreedMemory();
        }
    }

    bool large_ = false;
};

}  // namespace spendlark
