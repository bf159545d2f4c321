#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace spendlark {

// An immutable UTF-8 text whose copies share one buffer. Usage answers repeat a handful of
// texts (service, description, subscription, timestamps) over hundreds of thousands of rows;
// rows holding these share the answer's distinct texts instead of a heap string each.
// Copies may live on different threads; the count is atomic. A text's buffer may be read in
// whole 16-byte groups from data(): it is rounded up and zero-filled past the text.
class SharedText {
public:
    SharedText() = default;
    // Implicit, so that a text is given to a row as a string is.
    SharedText(std::string_view text);  // NOLINT(google-explicit-constructor)
    SharedText(const std::string& text) : SharedText(std::string_view(text)) {}  // NOLINT
    SharedText(const char* text) : SharedText(std::string_view(text)) {}         // NOLINT

    SharedText(const SharedText& other) noexcept : block_(other.block_) { retain(); }
    SharedText(SharedText&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    SharedText& operator=(const SharedText& other) noexcept {
        SharedText(other).swap(*this);
        return *this;
    }
    SharedText& operator=(SharedText&& other) noexcept {
        SharedText(std::move(other)).swap(*this);
        return *this;
    }
    ~SharedText() { release(); }

    void swap(SharedText& other) noexcept { std::swap(block_, other.block_); }

    std::string_view view() const {
        // The empty text's data is a real (empty) string, as std::string's is.
        return block_ ? std::string_view(block_->bytes, block_->size) : std::string_view("", 0);
    }
    operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
    std::string str() const { return std::string(view()); }
    const char* data() const { return view().data(); }
    std::size_t size() const { return block_ ? block_->size : 0; }
    bool empty() const { return size() == 0; }
    const char* begin() const { return data(); }
    const char* end() const { return data() + size(); }

    // Whether the size() bytes at text are this text's; text must be readable up to the next
    // 16-byte group past them (as in a padded document).
    bool isAt(const char* text) const;

    // Whether both hold the very same buffer: then they are equal without comparing bytes.
    bool sharesWith(const SharedText& other) const { return block_ == other.block_; }

    // Shared buffers are equal at once; others compare their rounded buffers 16 bytes at a time.
    friend bool operator==(const SharedText& a, const SharedText& b) {
        return a.block_ == b.block_ || (a.size() == b.size() && a.isAt(b.data()));
    }
    friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
    friend bool operator==(const SharedText& a, const char* b) {
        return a.view() == std::string_view(b);
    }
    friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) {
        return a.view() <=> b.view();
    }
    friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) {
        return a.view() <=> b;
    }

private:
    struct Block {
        std::atomic<std::uint32_t> references;
        std::uint32_t size;
        char bytes[1];  // size bytes and a NUL
    };

    void retain() const {
        if (block_) {
            block_->references.fetch_add(1, std::memory_order_relaxed);
        }
    }
    void release() {
        if (block_ && block_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            destroy(block_);
        }
    }
    static void destroy(Block* block);

    Block* block_ = nullptr;  // null for the empty text
};

std::ostream& operator<<(std::ostream& out, const SharedText& text);

// A random value drawn once per process, mixed into the hashes of the tables that answers
// fill, so that no answer can be written to make its texts collide in them.
std::uint64_t hashSeed();

// Counts memory before it is taken (and may refuse it by throwing) and gives it back once
// freed. Without functions nothing is counted.
struct MemoryCounter {
    void (*take)(std::size_t bytes) = nullptr;
    void (*giveBack)(std::size_t bytes) = nullptr;
};

// Gives equal texts read from one document one shared buffer. Lookups first try the last
// text given for the caller's slot (a column, say: rows mostly repeat their neighbour's),
// then the last text any slot was given anew, then a table of the distinct texts met so far,
// which grows with them: each distinct text of a document is copied once, in whatever order
// the rows bring them. Texts are hashed by every byte (with a seed drawn per process) and a
// look-up probes a bounded number of places, so that no choice of texts makes it slow.
class SharedTexts {
public:
    static constexpr std::size_t recentSlots = 16;

    // Every copy and every array of the table is counted before it is made, and an array is
    // given back once the table has moved off it.
    explicit SharedTexts(MemoryCounter counter = {});
    ~SharedTexts();
    SharedTexts(const SharedTexts&) = delete;
    SharedTexts& operator=(const SharedTexts&) = delete;

    // padded: the text's last 16-byte group may be read whole (it lies in a padded document).
    SharedText get(std::string_view text, std::size_t slot, bool padded = false);
    // The last text given for slot if it was given from padded bytes, none otherwise: a
    // reader may compare the next text with it where it stands.
    const SharedText* paddedRecent(std::size_t slot) const {
        return padded_[slot % recentSlots] ? &recent_[slot % recentSlots] : nullptr;
    }
    // Memory the texts copied so far (rather than shared) and the table hold now, about.
    std::size_t heldBytes() const { return held_; }
    // Forgets every text met so far, handing the table to the freeing thread (Memory.h).
    void freeElsewhere();

private:
    struct Table;
    void take(std::size_t bytes);
    void giveBack(std::size_t bytes);

    MemoryCounter counter_;
    std::array<SharedText, recentSlots> recent_;
    std::array<bool, recentSlots> padded_{};
    SharedText lastMissed_;
    std::unique_ptr<Table> table_;
    std::size_t held_ = 0;
};

}  // namespace spendlark

template <>
struct std::hash<spendlark::SharedText> {
    std::size_t operator()(const spendlark::SharedText& t) const noexcept {
        return std::hash<std::string_view>()(t.view());
    }
};
