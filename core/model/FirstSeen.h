#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <vector>

#include "core/model/Cancellation.h"

namespace spendlark {

// The first item of each kind among items kept elsewhere, which must outlive it and stay
// where they are. An open-addressed table of pointers: a million items are one array, not a
// million nodes to allocate and later free (freeing those alone would outlast a stop).
//
// Traits::hash(x) and Traits::same(stored, x) take an item, and any key find() is given.
template <class Item, class Traits>
class FirstSeen {
public:
    // The table of millions of items takes tens of ms to clear: it is cleared a MiB at a
    // time, with a look at stop (CancellationError) before each.
    explicit FirstSeen(std::size_t count, const std::stop_token& stop = {}) {
        if (count == 0) {
            return;
        }
        std::size_t size = 2;
        while (size < count * 2) {
            size *= 2;
            --shift_;
        }
        slots_.reserve(size);
        constexpr std::size_t step = (std::size_t{1} << 20) / sizeof(const Item*);
        while (slots_.size() < size) {
            throwIfStopRequested(stop);
            slots_.resize(std::min(size, slots_.size() + step), nullptr);
        }
    }

    // The earlier item of the same kind, or null when item is the first (and is now kept).
    // No more items than the count given at the start may be kept.
    const Item* insert(const Item& item) {
        const Item*& slot = slots_[slotOf(item)];
        if (slot) {
            return slot;
        }
        slot = &item;
        return nullptr;
    }

    template <class Key>
    const Item* find(const Key& key) const {
        return slots_.empty() ? nullptr : slots_[slotOf(key)];
    }

private:
    // The slot of key's kind, or the empty one where it would go.
    template <class Key>
    std::size_t slotOf(const Key& key) const {
        const std::size_t mask = slots_.size() - 1;
        // The top bits of a multiplicative hash: hashes that differ only high up spread too.
        const std::uint64_t hash = Traits::hash(key);
        for (std::size_t i = (hash * 0x9e3779b97f4a7c15ULL) >> shift_;; i = (i + 1) & mask) {
            if (!slots_[i] || Traits::same(*slots_[i], key)) {
                return i;
            }
        }
    }

    int shift_ = 63;  // 64 less the bits of the table's size
    std::vector<const Item*> slots_;
};

}  // namespace spendlark
