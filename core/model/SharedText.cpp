#include "core/model/SharedText.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/model/Memory.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace spendlark {

namespace {

// Buffers are allocated in whole 16-byte groups, so that a comparison may read a text's last
// group whole.
constexpr std::size_t group = 16;

std::size_t roundedUp(std::size_t n) {
    return (n + group) / group * group;  // the NUL included
}

// Whether n bytes at a and b are equal, both readable up to the next 16-byte group boundary
// past n (a document's padding, a buffer's rounding). Inline, since most texts are short.
bool sameBytes(const char* a, const char* b, std::size_t n) {
#if defined(__SSE2__)
    std::size_t at = 0;
    for (; at + group <= n; at += group) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)) != 0xFFFF) {
            return false;
        }
    }
    if (at == n) {
        return true;
    }
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
    const unsigned mask = (1u << (n - at)) - 1;
    return (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) & mask) == mask;
#else
    return std::memcmp(a, b, n) == 0;
#endif
}

std::uint64_t load8(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// A hash of every byte, 8 at a time: texts that differ anywhere hash apart.
std::uint64_t hashOf(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    std::uint64_t h = n * 0x9E3779B97F4A7C15ull ^ hashSeed();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        h = std::rotl((h ^ load8(p + i)) * 0xBF58476D1CE4E5B9ull, 31);
    }
    if (i < n) {
        std::uint64_t v = 0;
        std::memcpy(&v, p + i, n - i);
        h = std::rotl((h ^ v) * 0x94D049BB133111EBull, 29);
    }
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    return h ^ (h >> 29);
}

}  // namespace

std::uint64_t hashSeed() {
    static const std::uint64_t seed = [] {
        std::random_device device;
        return std::uint64_t{device()} << 32 ^ device();
    }();
    return seed;
}

SharedText::SharedText(std::string_view text) {
    if (text.empty()) {
        return;
    }
    if (text.size() > UINT32_MAX) {
        throw std::length_error("text too long");
    }
    void* memory = std::malloc(offsetof(Block, bytes) + roundedUp(text.size()));
    if (!memory) {
        throw std::bad_alloc();
    }
    block_ = ::new (memory) Block{{1}, static_cast<std::uint32_t>(text.size()), {}};
    std::memcpy(block_->bytes, text.data(), text.size());
    std::memset(block_->bytes + text.size(), 0, roundedUp(text.size()) - text.size());
}

bool SharedText::isAt(const char* text) const {
    return sameBytes(data(), text, size());
}

void SharedText::destroy(Block* block) {
    block->~Block();
    std::free(block);
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) {
    return out << text.view();
}

// Open addressing over a power-of-two array; a slot holds a text or is empty (the empty text
// never enters: it has no buffer to share). A slot is the text alone, so that the array, the
// larger part of the table's memory, is as small as it can be: a look-up compares sizes and
// bytes, and a larger array hashes the texts again.
struct SharedTexts::Table {
    static constexpr std::size_t firstCapacity = 256;

    explicit Table(SharedTexts& owner) : owner(owner) {
        owner.take(firstCapacity * sizeof(SharedText));
        entries.resize(firstCapacity);
    }
    ~Table() { owner.giveBack(entries.size() * sizeof(SharedText)); }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    SharedTexts& owner;
    std::vector<SharedText> entries;
    std::size_t count = 0;

    // A text lies at most this many places past its home, or is not in the table: a look-up
    // costs a bounded number of comparisons whatever the texts met before.
    static constexpr std::size_t maxProbes = 32;

    // copied: set when the text was not in the table, so a copy was made.
    SharedText get(std::string_view text, bool padded, bool& copied) {
        const std::uint64_t hash = hashOf(text);
        const std::size_t mask = entries.size() - 1;
        std::size_t i = hash & mask;
        for (std::size_t probe = 0; probe < maxProbes; ++probe, i = (i + 1) & mask) {
            const SharedText& e = entries[i];
            if (e.empty()) {
                break;
            }
            if (e.size() == text.size() &&
                (padded ? sameBytes(e.data(), text.data(), text.size()) : e.view() == text)) {
                return e;
            }
        }
        owner.take(copyBytes(text.size()));
        SharedText made(text);
        copied = true;
        // The table grows with the answer's distinct texts, so that every one of them is
        // copied once however the rows order them; a text kept out by the probe bound is
        // copied again each time, as its colliding neighbours make it cost.
        if (2 * (count + 1) > entries.size()) {
            grow();
        }
        // Even at half load a run of maxProbes full places turns up among hundreds of
        // thousands of texts; a larger array breaks it up. Texts whose hashes collide whatever
        // the size stay out once the array is eight times the count.
        while (!place(made, hash) && entries.size() < 8 * (count + 1)) {
            grow();
        }
        return made;
    }

    // Puts the text within maxProbes of its home; false when there is no room there.
    bool place(const SharedText& text, std::uint64_t hash) {
        const std::size_t mask = entries.size() - 1;
        std::size_t i = hash & mask;
        for (std::size_t probe = 0; probe < maxProbes; ++probe, i = (i + 1) & mask) {
            if (entries[i].empty()) {
                entries[i] = text;
                ++count;
                return true;
            }
        }
        return false;
    }

    // Both arrays live while the texts move: the larger one is counted before it is made.
    void grow() {
        const std::size_t oldBytes = entries.size() * sizeof(SharedText);
        owner.take(2 * oldBytes);
        std::vector<SharedText> old(entries.size() * 2);
        old.swap(entries);
        count = 0;
        for (SharedText& e : old) {
            if (!e.empty()) {
                place(e, hashOf(e.view()));  // one with no room is copied again when met
            }
        }
        old = {};
        owner.giveBack(oldBytes);
    }

    // A copy's buffer header and rounding, and the allocator's own bytes.
    static std::size_t copyBytes(std::size_t size) { return size + 32; }
};

SharedTexts::SharedTexts(MemoryCounter counter) : counter_(counter) {}
SharedTexts::~SharedTexts() = default;

void SharedTexts::freeElsewhere() {
    recent_ = {};
    padded_ = {};
    lastMissed_ = {};
    if (table_) {
        // What the table's array took goes back here; the array goes with the texts.
        giveBack(table_->entries.size() * sizeof(SharedText));
        spendlark::freeElsewhere(table_->entries);
        table_.reset();
    }
}

void SharedTexts::take(std::size_t bytes) {
    if (counter_.take != nullptr) {
        counter_.take(bytes);
    }
    held_ += bytes;
}

void SharedTexts::giveBack(std::size_t bytes) {
    if (counter_.giveBack != nullptr) {
        counter_.giveBack(bytes);
    }
    held_ -= bytes;
}

SharedText SharedTexts::get(std::string_view text, std::size_t slot, bool padded) {
    const auto same = [&](const SharedText& known) {
        return known.size() == text.size() &&
               (padded ? sameBytes(known.data(), text.data(), text.size()) : known.view() == text);
    };
    SharedText& recent = recent_[slot % recentSlots];
    bool& recentPadded = padded_[slot % recentSlots];
    if (same(recent)) {
        recentPadded = recentPadded || padded;
        return recent;
    }
    if (text.empty()) {
        recentPadded = padded;
        return {};
    }
    // A text new to its slot is often the one another slot met last: a period that starts
    // where the row before's ended.
    SharedText found;
    if (same(lastMissed_)) {
        found = lastMissed_;
    } else {
        if (!table_) {
            table_ = std::make_unique<Table>(*this);
        }
        bool copied = false;
        found = table_->get(text, padded, copied);
    }
    // Set only once the text is had: a refused copy leaves the slot as it was.
    recent = found;
    recentPadded = padded;
    lastMissed_ = found;
    return found;
}

}  // namespace spendlark
