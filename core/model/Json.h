#pragma once

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/model/Cancellation.h"
#include "core/model/Decimal.h"
#include "core/model/Instant.h"
#include "core/model/Memory.h"
#include "core/model/SharedText.h"

// JSON reading (simdjson on-demand) and writing for every stored and received record.
//
// A record supports JSON by specialising json::Coding<T> with
//   static T decode(json::Value& value);
//   static void encode(json::Writer& out, const T& record);
// Strings, Booleans, integers, Decimal, Instant, std::vector and std::optional are built in.
namespace spendlark::json {

class DecodeError : public std::exception {
public:
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

    DecodeError(Kind kind, std::vector<std::string> path);

    Kind kind() const { return kind_; }
    // The coding path: keys by name, array elements as "Index N". A missing key's
    // name is its last element.
    const std::vector<std::string>& codingPath() const { return path_; }
    // The path joined by "." (empty for an unreadable document).
    std::string pathText() const;
    const char* what() const noexcept override;

private:
    Kind kind_;
    std::vector<std::string> path_;
    std::string what_;
};

// Tracks where the reader is, so failures can name the path. Keys are the decoders'
// own literals, so they are kept as views; texts are made only when a failure is thrown.
class Path {
public:
    void push(std::string_view key) { elements_.push_back({key, 0}); }
    void pushIndex(std::size_t index) { elements_.push_back({{}, index + 1}); }
    void pop() { elements_.pop_back(); }
    std::vector<std::string> with(std::string_view key) const;
    std::vector<std::string> elements() const;

private:
    struct Element {
        std::string_view key;
        std::size_t indexPlusOne;  // 0 for a key
    };
    std::vector<Element> elements_;
};

class Value;

template <class T>
struct Coding;

// Reads the fields of one JSON object in any order; keys it is not asked for are skipped.
class Object {
public:
    Object(simdjson::ondemand::object object, Path& path) : object_(object), path_(&path) {}

    // The value under key, decoded as T, or none when the key is absent.
    // A JSON null fails for non-optional T (valueNotFound); for std::optional<U> it gives none.
    template <class T>
    std::optional<T> field(std::string_view key);

    // The field must be present (keyNotFound otherwise).
    template <class T>
    T required(std::string_view key);

    // The field may be absent or null.
    template <class U>
    std::optional<U> optional(std::string_view key) {
        auto v = field<std::optional<U>>(key);
        return v ? std::move(*v) : std::nullopt;
    }

    // Calls f(key, Value&) for every field in the order of the text, with the key on the
    // path; a value that f leaves unread is skipped. One forward pass, for records of many
    // fields (look-ups by key may wrap around the object). Keys are as written, which is
    // their text: documents with escaped keys are rewritten before they are read.
    template <class F>
    void forEachField(F&& f);

    [[noreturn]] void failMissing(std::string_view key) const;

private:
    simdjson::ondemand::object object_;
    Path* path_;
};

class Value {
public:
    Value(simdjson::ondemand::value value, Path& path) : value_(value), path_(&path) {}

    bool isNull();
    std::string string();
    std::string_view stringView();
    bool boolean();
    // Integral and within 64 bits (2.0 reads as 2; 2.5 and 2^63 fail as corrupted data).
    std::int64_t integer();
    // From the number's own digits: exact up to 38 significant digits, rounded half to even
    // past them, zero far below the smallest step; too large for the type fails as
    // corrupted data.
    Decimal decimal();
    // Seconds since 2001; finite and inside years 1 to 9999, else corrupted data.
    Instant instant();
    double number();
    Object object();

    // Calls f(Value&) for every element, with "Index N" on the path.
    template <class F>
    void forEachElement(F&& f) {
        forEachElement([](std::size_t) {}, std::forward<F>(f));
    }
    // The same, telling begin(n) first how many elements there are.
    template <class B, class F>
    void forEachElement(B&& begin, F&& f);

    template <class T>
    T get() {
        return Coding<T>::decode(*this);
    }

    Path& path() { return *path_; }
    [[noreturn]] void fail(DecodeError::Kind kind) const;
    // Maps a simdjson failure to the decoder's error at this value.
    [[noreturn]] void failWith(simdjson::error_code error) const;
    simdjson::ondemand::json_type type();

private:
    simdjson::ondemand::value value_;
    Path* path_;
};

// Bounds on the reading of one untrusted document (an API answer), so that no answer under
// the transport's cap costs more than a fixed share of memory or keeps a cancelled fetch busy.
struct ReadLimits {
    // Memory the records built from the document may take, each copy counted before it is
    // made: every list its array, every text copied out of the document its bytes.
    std::size_t recordBytes = std::numeric_limits<std::size_t>::max();
    // The largest document the checking reader takes, whose index of the text costs several
    // times the text; a larger one that the one pass declines is refused.
    std::size_t checkedBytes = std::numeric_limits<std::size_t>::max();
    // Asked every few thousand list elements and every MiB of a value passed over; a request
    // ends the reading with CancellationError.
    std::stop_token stop;
};

// Thrown when a document passes its ReadLimits: its records would take more than their
// share, or the checking reader would have to index a text past its size.
class LimitExceeded : public std::exception {
public:
    const char* what() const noexcept override { return "document past its reading limits"; }
};

// Puts limits on every reading on this thread while it lives. Limits nest: what a reading
// builds counts against every enclosing one too (one fetch's budget and each answer's own
// limits), while the stop token and the checking reader's size are the innermost one's. A
// scope left by an exception gives back to the enclosing ones what was charged in it: what
// the failed reading built is dropped on the way.
class ScopedReadLimits {
public:
    explicit ScopedReadLimits(const ReadLimits& limits);
    ~ScopedReadLimits();
    ScopedReadLimits(const ScopedReadLimits&) = delete;
    ScopedReadLimits& operator=(const ScopedReadLimits&) = delete;

    // What the current reading may still build, within every enclosing limit; the largest
    // size_t without limits.
    static std::size_t recordRoom();
    // Counts bytes of records against the current limits (LimitExceeded past them) and every
    // few thousand calls looks at the stop token (CancellationError). A copy is counted before
    // it is made.
    static void charge(std::size_t bytes) {
        if (current_ != nullptr) {
            current_->take(bytes);
        }
    }
    // The bytes counted in the current scope and not given back; 0 without limits.
    static std::size_t charged() { return current_ != nullptr ? current_->taken_ : 0; }
    // Gives bytes counted before back to the current scope and those around it, once what
    // they paid for is freed.
    static void giveBack(std::size_t bytes) {
        for (ScopedReadLimits* s = current_; s != nullptr; s = s->outer_) {
            s->left_ += bytes;
            s->taken_ -= std::min(bytes, s->taken_);
        }
    }
    static std::size_t checkedBytes();
    // Looks at the stop token now (CancellationError), for work that builds nothing: passing
    // over a value of hundreds of MB.
    static void checkStop() {
        if (current_ != nullptr) {
            throwIfStopRequested(current_->stop_);
        }
    }
    // The current reading's stop token; one never stopped without limits.
    static std::stop_token stopToken() {
        return current_ != nullptr ? current_->stop_ : std::stop_token();
    }

private:
    void take(std::size_t bytes);

    std::size_t left_;
    std::size_t taken_ = 0;
    std::size_t checked_;
    std::stop_token stop_;
    std::uint32_t untilStopCheck_ = 0;
    int exceptions_;
    ScopedReadLimits* outer_;
    static thread_local ScopedReadLimits* current_;
};

// Gives back, when it ends, what was charged to the current readings while it lived: for
// records that are dropped with it (a page of zones, a status body). hold() ends the window
// early, for what is made later and kept.
class ChargesDropped {
public:
    ChargesDropped() : from_(ScopedReadLimits::charged()) {}
    ~ChargesDropped() { ScopedReadLimits::giveBack(held_ ? bytes_ : sinceStart()); }
    ChargesDropped(const ChargesDropped&) = delete;
    ChargesDropped& operator=(const ChargesDropped&) = delete;
    void hold() {
        bytes_ = sinceStart();
        held_ = true;
    }
    // Keeps bytes of what it held counted: records moved out of what it drops live on.
    void keep(std::size_t bytes) { bytes_ -= std::min(bytes, bytes_); }

private:
    std::size_t sinceStart() const {
        const std::size_t now = ScopedReadLimits::charged();
        return now > from_ ? now - from_ : 0;
    }
    std::size_t from_;
    std::size_t bytes_ = 0;
    bool held_ = false;
};

// Arrays and objects nested deeper than this fail a document as corrupted data. Far more
// than any answer or cache file holds, far less than a thread's stack or the parser's own
// depth checks would meet.
inline constexpr std::size_t maxNesting = 256;

// Documents up to this size are read with the calling thread's parser, which keeps its
// buffers for the next one; a larger document gets a parser of its own, freed on return,
// so that no thread stays large after reading one large answer.
inline constexpr std::size_t sharedParserBytes = std::size_t{4} << 20;

// Reads a text in one forward pass that checks the grammar as it goes: no index of the text
// and no second pass, for the answers that run to hundreds of MB. It takes only what it is
// sure of; anything else (a lone surrogate, a record that would fail, nesting past
// maxNesting) makes it decline, and the text goes to the checking reader, which then decides.
// So a text it reads is one the checking reader reads to the same values. Keys written with
// escapes read as what they spell, as the checking reader reads them.
class Scanner {
public:
    // Thrown to hand the text to the checking reader.
    struct Declined {};
    // Thrown when a list would have to grow past what is left while both its arrays live: the
    // text is read again with every list counted first, so that none ever moves.
    struct Regrow {};
    // Reading looks at the stop token every this many bytes of one value (a text, a number,
    // a run of white space, a value passed over) and every this many members or elements.
    static constexpr std::size_t stopCheckBytes = std::size_t{1} << 20;
    static constexpr std::uint32_t stopCheckMembers = 4096;
    // Where a scan from p towards end next looks at the stop token: stopCheckBytes on, or end.
    static const char* stopBound(const char* p, const char* end) {
        return static_cast<std::size_t>(end - p) > stopCheckBytes ? p + stopCheckBytes : end;
    }
    // Where a value starts, to come back to it.
    struct Mark {
        const char* at;
        std::size_t depth;
    };

    // Declines a text it does not take.
    explicit Scanner(simdjson::padded_string_view text, bool countsLists = false);
    // Whether a text can be scanned at all: one without simdjson's padding after it, or past
    // simdjson's largest document, is refused by the checking reader too.
    static bool takes(simdjson::padded_string_view text);
    // Gives back what the reading held only while it read.
    ~Scanner();
    // Whether lists are counted before they are read.
    bool countsLists() const { return countsLists_; }
    // Whether the text is past the checking reader's size: then an element of the answer's
    // list that the one pass declines goes to the checking reader alone, not the whole text.
    bool checksElements() const { return checksElements_; }

    // '{' or '[', then whether a member or element follows (false for an empty one).
    bool objectBegin() { return open('{', '}'); }
    bool arrayBegin() { return open('[', ']'); }
    // After a value inside: true at ',' (another follows), false at the closing bracket.
    bool objectMore() { return more('}'); }
    bool arrayMore() { return more(']'); }
    // The next member's key and its ':'. A key written with escapes is given as what it
    // spells, valid until the next key is read.
    std::string_view key();
    // Whether the last key read was written with escapes.
    bool keyEscaped() const { return keyEscaped_; }

    // Rows of a list mostly repeat the same keys in the same order. A reader may note each
    // key it met at a member's position with a tag of its own (what the key means to it);
    // the next row's key at that position is then only compared with the noted one.
    struct NotedKey {
        std::string_view text;
        int tag;
        std::string_view value;  // the scalar last passed over at this position, as written
    };
    // When the next key is the one noted at index: consumes it and its ':' and returns the note.
    const NotedKey* notedKey(std::size_t index) {
        if (index >= noted_ || skipSpace() == end_ || *p_ != '"') {
            return nullptr;
        }
        const NotedKey& note = notes_[index];
        // A position whose key was spelled with escapes has no note.
        if (note.text.data() == nullptr) {
            return nullptr;
        }
        const std::size_t n = note.text.size();
        // The noted text is followed by its closing quote in the document: n + 1 bytes to match.
        if (static_cast<std::size_t>(end_ - p_) < n + 2 ||
            !sameBytes(p_ + 1, note.text.data(), n + 1, masks_[index])) {
            return nullptr;
        }
        p_ += n + 2;
        if (skipSpace() == end_ || *p_ != ':') {
            decline();
        }
        ++p_;
        return &note;
    }
    void noteKey(std::size_t index, std::string_view text, int tag) {
        if (index < maxNotes) {
            noted_ = std::max(noted_, index + 1);
            notes_[index] = {text, tag, notes_[index].value};
            masks_[index] = text.size() < 32 ? (std::uint32_t{2} << text.size()) - 1 : 0;
        }
    }

    // Consumes a null if one is next.
    bool null() {
        if (skipSpace() == end_ || *p_ != 'n') {
            return false;
        }
        nullAtom();
        return true;
    }
    bool boolean();
    // Counted against the current limits before it is made. A text past maxBytes, as written,
    // fails as corrupted data before it is copied: the checking reader decides (it fails such
    // a text too, as its own readers ask), and past that reader's size a plain text fails here
    // with the path left for the readers around it to fill in.
    std::string string(std::size_t maxBytes = std::numeric_limits<std::size_t>::max());
    // The same text, shared with equal texts read before under the same slot or elsewhere in
    // the document.
    SharedText sharedString(std::size_t slot);
    // The text of a number, checked against JSON's grammar.
    std::string_view number();
    // Passes over any value, checking all of it.
    void skipValue() {
        // Most values passed over are scalars.
        if (skipSpace() != end_ && *p_ != '{' && *p_ != '[') {
            skipScalar();
        } else {
            skipNested();
        }
    }
    // Passes over the value of the member at a noted position. Rows mostly repeat the values
    // of the columns a reader leaves unread: a scalar written exactly as the one passed over
    // last at this position (checked then) is passed over without checking it again.
    void skipNotedValue(std::size_t index) {
        if (index >= noted_ || skipSpace() == end_) {
            skipValue();
            return;
        }
        NotedKey& note = notes_[index];
        const std::size_t n = note.value.size();
        if (n != 0 && static_cast<std::size_t>(end_ - p_) > n &&
            sameBytes(p_, note.value.data(), n,
                      n < 32    ? (std::uint32_t{1} << n) - 1
                      : n == 32 ? ~std::uint32_t{0}
                                : 0) &&
            endsValue(p_[n])) {
            p_ += n;
            return;
        }
        const char* const start = p_;
        if (*p_ == '{' || *p_ == '[') {
            skipNested();
            note.value = {};
        } else {
            skipScalar();
            // A huge value is not compared again without looking at the stop.
            const auto n = static_cast<std::size_t>(p_ - start);
            note.value = n < stopCheckBytes ? std::string_view(start, n) : std::string_view();
        }
    }
    // Only white space may follow the value at the top.
    void finish();

    Mark mark() { return {skipSpace(), depth_}; }
    // The text from a mark to here.
    std::string_view since(Mark m) const { return {m.at, static_cast<std::size_t>(p_ - m.at)}; }
    void seek(Mark m) {
        p_ = m.at;
        depth_ = m.depth;
        // Read again, the text comes to its looks again.
        nextStop_ = std::min(nextStop_, stopBound(p_, end_));
    }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
    // Whether the text's last 64 KiB hold `word` at all: a cheap guess at keys that come late.
    bool tailMentions(std::string_view word) const;

    [[noreturn]] static void decline() { throw Declined{}; }

private:
    const char* skipSpace() {
        // Most tokens follow one another without white space. The byte at end_ is padding,
        // safe to read; callers compare the position with end_ before using it.
        if (static_cast<unsigned char>(*p_) > ' ') {
            return p_;
        }
        return skipSpaceRun();
    }
    // The white space from p_ on, looking at the stop token every MiB of it.
    const char* skipSpaceRun();
    // Where a scan from p next looks at the stop token. The looks are due every stopCheckBytes
    // of the text as a whole, not of each value: values each a little shorter pass no look of
    // their own.
    const char* boundFrom(const char* p) {
        if (p >= nextStop_) {
            lookAtStop(p);
        }
        return nextStop_;
    }
    void lookAtStop(const char* p);
    // A scan at p has passed its bound: declines at the end of the text, else looks at the
    // stop token and gives the next bound.
    const char* pastBound(const char* p);
    // Out of line, so that the loops that call it now and then stay small.
    static void checkStop();
    bool open(char bracket, char close) {
        if (skipSpace() == end_ || *p_ != bracket || depth_ >= maxNesting) {
            decline();
        }
        ++p_;
        ++depth_;
        if (skipSpace() != end_ && *p_ == close) {
            ++p_;
            --depth_;
            return false;
        }
        return true;
    }
    bool more(char close) {
        if (skipSpace() != end_) {
            if (*p_ == ',') {
                ++p_;
                // A long run of small members or elements passes no MiB of one value and,
                // passed over, builds no record that counts: it is counted here.
                if (--untilStopCheck_ == 0) {
                    untilStopCheck_ = stopCheckMembers;
                    checkStop();
                }
                return true;
            }
            if (*p_ == close) {
                ++p_;
                --depth_;
                return false;
            }
        }
        decline();
    }
    // From an opening quote: the text up to the closing one, and whether it holds escapes.
    std::string_view stringText(bool& escaped);
    void skipScalar();
    void nullAtom();
    void skipNested();

    static constexpr std::size_t maxNotes = 64;

    // Both texts lie in the document, whose padding leaves 32 bytes to read past either. The
    // mask has a bit for each of the n bytes when n <= 32, else it is 0.
    static bool sameBytes(const char* a, const char* b, std::size_t n, std::uint32_t mask) {
#if defined(__SSE2__)
        if (mask != 0) {
            const auto equal = [](const char* x, const char* y) {
                return static_cast<std::uint32_t>(_mm_movemask_epi8(
                    _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(y)))));
            };
            const std::uint32_t same = equal(a, b) | equal(a + 16, b + 16) << 16;
            return (same & mask) == mask;
        }
#endif
        (void)mask;
        return std::memcmp(a, b, n) == 0;
    }

    // What may follow a value inside an object or array.
    static bool endsValue(char c) {
        return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\n' || c == '\r' || c == '\t';
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    const char* nextStop_;  // where the next look at the stop token is due
    std::size_t depth_ = 0;
    std::size_t noted_ = 0;
    std::array<NotedKey, maxNotes> notes_{};
    std::array<std::uint32_t, maxNotes> masks_{};
    SharedTexts texts_{{&ScopedReadLimits::charge, &ScopedReadLimits::giveBack}};
    std::string keyText_;
    std::size_t keyBytes_ = 0;  // counted for keyText_'s growth
    bool keyEscaped_ = false;
    std::uint32_t untilStopCheck_ = stopCheckMembers;
    bool countsLists_ = false;
    bool checksElements_ = false;
    int exceptions_ = std::uncaught_exceptions();
};

// Records that can also be read by a Scanner give Coding<T> a static T read(Scanner&).
template <class T>
concept ReadsInOnePass = requires(Scanner& in) {
    { Coding<T>::read(in) } -> std::same_as<T>;
};

namespace detail {
// A number's text as a 64-bit integer when its value is one (2.0 reads as 2), else none. A
// text of many MiB looks at the current reading's stop token.
std::optional<std::int64_t> integerOf(std::string_view token);
// Asks for huge pages where a buffer of 32 MiB or more is about to be filled: a list of
// 100 MB would otherwise take one page fault per 4 KiB.
void adviseLarge(const void* data, std::size_t bytes);
}  // namespace detail

// Decodes a whole document (an object or array at the top). Throws DecodeError.
template <class T>
T decode(simdjson::padded_string_view document);
template <class T>
T decode(const simdjson::padded_string& document) {
    return decode<T>(simdjson::padded_string_view(document));
}
// Copies the text into a padded buffer first.
template <class T>
T decode(std::string_view document);
// Reads the string in place when its capacity leaves simdjson's padding after the text
// (the transport's bodies do), else copies it.
template <class T>
T decode(const std::string& document) {
    if (document.capacity() - document.size() >= simdjson::SIMDJSON_PADDING) {
        return decode<T>(
            simdjson::padded_string_view(document.data(), document.size(), document.capacity()));
    }
    return decode<T>(std::string_view(document));
}
template <class T>
T decode(const char* document) {
    return decode<T>(std::string_view(document));
}

// --- writing -------------------------------------------------------------

class Writer {
public:
    Writer& beginObject();
    Writer& endObject();
    Writer& beginArray();
    Writer& endArray();
    Writer& key(std::string_view key);
    Writer& string(std::string_view value);
    Writer& boolean(bool value);
    Writer& integer(std::int64_t value);
    Writer& decimal(const Decimal& value);
    Writer& instant(Instant value);
    Writer& null();

    template <class T>
    Writer& value(const T& v) {
        Coding<T>::encode(*this, v);
        return *this;
    }
    template <class T>
    Writer& field(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }
    // Writes nothing for none: optional values are never written as null.
    template <class T>
    Writer& field(std::string_view name, const std::optional<T>& v) {
        if (v) {
            key(name);
            value(*v);
        }
        return *this;
    }

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }
    void reserve(std::size_t n) { out_.reserve(n); }

private:
    void separate();
    std::string out_;
    bool needsComma_ = false;
};

template <class T>
std::string encode(const T& value) {
    Writer w;
    w.value(value);
    return w.take();
}

// Shortest text that reads back as the same double, with no fraction for whole numbers.
std::string formatDouble(double value);
void appendDouble(std::string& out, double value);

// --- built-in codings ------------------------------------------------------

namespace detail {
// What a string of n bytes takes beside its own record: nothing while it fits in place.
constexpr std::size_t stringHeapBytes(std::size_t n) {
    return n < 16 ? 0 : n + 1;
}
}  // namespace detail

template <>
struct Coding<std::string> {
    static std::string decode(Value& v) {
        const std::string_view text = v.stringView();
        ScopedReadLimits::charge(detail::stringHeapBytes(text.size()));
        return std::string(text);
    }
    // The scanner counts the copy.
    static std::string read(Scanner& in) { return in.string(); }
    static void encode(Writer& w, const std::string& s) { w.string(s); }
};
template <>
struct Coding<SharedText> {
    // In one pass, texts are shared through Scanner::sharedString under the reader's slots.
    static SharedText decode(Value& v) {
        const std::string_view text = v.stringView();
        ScopedReadLimits::charge(text.size());
        return SharedText(text);
    }
};
template <>
struct Coding<bool> {
    static bool decode(Value& v) { return v.boolean(); }
    static bool read(Scanner& in) { return in.boolean(); }
    static void encode(Writer& w, bool b) { w.boolean(b); }
};
template <>
struct Coding<std::int64_t> {
    static std::int64_t decode(Value& v) { return v.integer(); }
    static std::int64_t read(Scanner& in) {
        const auto i = detail::integerOf(in.number());
        if (!i) {
            Scanner::decline();
        }
        return *i;
    }
    static void encode(Writer& w, std::int64_t i) { w.integer(i); }
};
namespace detail {
// A number of many MiB looks at the stop as it is converted; a short one never needs to.
inline std::stop_token stopFor(std::string_view token) {
    return token.size() < Scanner::stopCheckBytes ? std::stop_token{}
                                                  : ScopedReadLimits::stopToken();
}
}  // namespace detail

template <>
struct Coding<Decimal> {
    static Decimal decode(Value& v) { return v.decimal(); }
    static Decimal read(Scanner& in) {
        const std::string_view token = in.number();
        const auto d = Decimal::parseRounded(token, detail::stopFor(token));
        if (!d) {
            Scanner::decline();
        }
        return *d;
    }
    static void encode(Writer& w, const Decimal& d) { w.decimal(d); }
};
template <>
struct Coding<Instant> {
    static Instant decode(Value& v) { return v.instant(); }
    static void encode(Writer& w, Instant i) { w.instant(i); }
};
namespace detail {
// One element of a list, as written, read by the checking reader alone. Its failure names its
// path from the list: "Index <index>" and on.
template <class T>
T decodeElement(std::string_view element, std::size_t index);

// A list's array counts whole from when it is made. Reserves room for count elements, or
// for as many as the room left can take.
template <class T>
void reserveCounted(std::vector<T>& list, std::size_t count) {
    count = std::min(count, ScopedReadLimits::recordRoom() / sizeof(T));
    if (count <= list.capacity()) {
        return;
    }
    const std::size_t old = list.capacity() * sizeof(T);
    // The new array is made while the old one lives.
    ScopedReadLimits::charge(count * sizeof(T));
    list.reserve(count);
    ScopedReadLimits::giveBack(old);
}

// Room for one more element of a list being read: a full list grows to at most twice its
// length, within what is left while both arrays live; false, the list as it was, when there is
// no room to grow into.
template <class T>
bool roomForOne(std::vector<T>& list) {
    if (list.size() < list.capacity()) {
        return true;
    }
    reserveCounted(list, std::max<std::size_t>(2 * list.size(), 4));
    return list.size() < list.capacity();
}
}  // namespace detail

template <class T>
struct Coding<std::vector<T>> {
    static std::vector<T> decode(Value& v) {
        std::vector<T> out;
        const FreedElsewhereOnStop freeOnStop(ScopedReadLimits::stopToken(), out);
        // The index knows the count: room for all at once, so the list never moves.
        v.forEachElement([&out](std::size_t count) { detail::reserveCounted(out, count); },
                         [&out](Value& element) {
                             // Counts the element towards the stop checks.
                             ScopedReadLimits::charge(0);
                             if (!detail::roomForOne(out)) {
                                 throw LimitExceeded();
                             }
                             out.push_back(element.get<T>());
                         });
        return out;
    }
    // checkElements: the list is the answer's own, in a text past the checking reader's size
    // (Scanner::checksElements).
    static std::vector<T> read(Scanner& in, bool checkElements = false) requires ReadsInOnePass<T> {
        std::vector<T> out;
        if (!in.arrayBegin()) {
            return out;
        }
        const FreedElsewhereOnStop freeOnStop(ScopedReadLimits::stopToken(), out);
        if (in.countsLists()) {
            detail::reserveCounted(out, countElements(in));
        }
        const std::size_t before = in.remaining();
        // Records of many fields are read in place rather than moved in.
        constexpr bool inPlace = requires {
            Coding<T>::readInto(in, out.emplace_back());
        };
        // The commas between the elements look at the stop.
        const auto readOne = [&] {
            if (!detail::roomForOne(out)) {
                if (in.countsLists()) {
                    throw LimitExceeded();
                }
                throw Scanner::Regrow();
            }
            const Scanner::Mark at = in.mark();
            const std::size_t index = out.size();
            try {
                if constexpr (inPlace) {
                    Coding<T>::readInto(in, out.emplace_back());
                } else {
                    out.push_back(Coding<T>::read(in));
                }
            } catch (const DecodeError& failure) {
                // Refused in the one pass, the element read to its end: the list's failure
                // once the rest of it is known to be well formed, as below.
                while (in.arrayMore()) {
                    in.skipValue();
                }
                std::vector<std::string> path = {"Index " + std::to_string(index)};
                path.insert(path.end(), failure.codingPath().begin(), failure.codingPath().end());
                throw DecodeError(failure.kind(), std::move(path));
            } catch (const Scanner::Declined&) {
                if (!checkElements) {
                    throw;
                }
                if constexpr (inPlace) {
                    out.pop_back();
                }
                // Passing over it checks its grammar (a decline here is the whole text's).
                in.seek(at);
                in.skipValue();
                const std::string_view element = in.since(at);
                if (element.size() + 2 > ScopedReadLimits::checkedBytes()) {
                    throw;
                }
                try {
                    out.push_back(detail::decodeElement<T>(element, out.size()));
                } catch (const DecodeError&) {
                    // The first element that fails is the list's failure, once the rest of
                    // the text is known to be well formed.
                    while (in.arrayMore()) {
                        in.skipValue();
                    }
                    throw;
                }
            }
        };
        readOne();
        bool more = in.arrayMore();
        if (more && !in.countsLists()) {
            // Long lists (usage rows) hold elements of much the same length: room for the
            // rest at once, guessed from the first with a quarter to spare, saves moving them
            // all as the list grows. Never more than twice the text still to read.
            const std::size_t first = before - in.remaining();
            const std::size_t guess = in.remaining() / first;
            const std::size_t room =
                1 + std::min(guess + guess / 4 + 1, 2 * in.remaining() / sizeof(T));
            // A list whose guess, the room to spare included, would take more than half of
            // what the records may is counted instead: the spare room counts as it is made,
            // and the elements' own texts need room too.
            detail::reserveCounted(out, room <= ScopedReadLimits::recordRoom() / 2 / sizeof(T)
                                            ? room
                                            : 1 + countElements(in));
            detail::adviseLarge(out.data(), out.capacity() * sizeof(T));
        }
        while (more) {
            readOne();
            more = in.arrayMore();
        }
        return out;
    }
    // The elements from here to the end of the list, checked as they are passed over (the
    // commas between them look at the stop); the reading is back where it was after.
    static std::size_t countElements(Scanner& in) {
        const Scanner::Mark start = in.mark();
        std::size_t count = 1;
        in.skipValue();
        while (in.arrayMore()) {
            in.skipValue();
            ++count;
        }
        in.seek(start);
        return count;
    }
    static void encode(Writer& w, const std::vector<T>& list) {
        w.beginArray();
        for (const auto& item : list) {
            w.value(item);
        }
        w.endArray();
    }
};
template <class T>
struct Coding<std::optional<T>> {
    static std::optional<T> decode(Value& v) {
        if (v.isNull()) {
            return std::nullopt;
        }
        return v.get<T>();
    }
    static std::optional<T> read(Scanner& in) requires ReadsInOnePass<T> {
        if (in.null()) {
            return std::nullopt;
        }
        return Coding<T>::read(in);
    }
    static void encode(Writer& w, const std::optional<T>& o) {
        if (o) {
            w.value(*o);
        } else {
            w.null();
        }
    }
};

// --- template definitions --------------------------------------------------

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
[[noreturn]] void failDocument(simdjson::error_code error, const Path& path);
simdjson::ondemand::parser& threadParser();
// The text of a key as written, from just after its opening quote to its closing one.
std::string_view rawKeyText(const char* raw);
// A key written with escapes, where it stands in the text, and what it reads as.
struct EscapedKey {
    std::string_view escaped;
    std::string unescaped;
};
// Reads every token of the document once, so that it is known to be exactly one
// well-formed JSON value, and notes the keys written with escapes that could match a
// decoder's key; leaves the document to be rewound.
simdjson::error_code validate(simdjson::ondemand::document& document,
                              std::vector<EscapedKey>& escapedKeys);
// The thread's parser, or for a document past sharedParserBytes a new one kept in `own`.
simdjson::ondemand::parser& parserFor(std::size_t size,
                                      std::optional<simdjson::ondemand::parser>& own);
// The text's document, validated and rewound. When keys are written with escapes, the
// document is that of a copy with those keys written plainly, kept in `rewritten`. Throws
// DecodeError.
simdjson::ondemand::document checkedDocument(simdjson::ondemand::parser& parser,
                                             simdjson::padded_string_view text,
                                             std::optional<simdjson::padded_string>& rewritten);
}  // namespace detail

template <class T>
std::optional<T> Object::field(std::string_view key) {
    auto found = object_.find_field_unordered(key);
    if (found.error() == simdjson::NO_SUCH_FIELD) {
        return std::nullopt;
    }
    if (found.error()) {
        detail::failDocument(found.error(), *path_);
    }
    path_->push(key);
    Value value(found.value_unsafe(), *path_);
    if constexpr (!detail::IsOptional<T>::value) {
        if (value.isNull()) {
            value.fail(DecodeError::Kind::valueNotFound);
        }
    }
    T result = value.get<T>();
    path_->pop();
    return result;
}

template <class T>
T Object::required(std::string_view key) {
    auto v = field<T>(key);
    if (!v) {
        failMissing(key);
    }
    return std::move(*v);
}

template <class F>
void Object::forEachField(F&& f) {
    for (auto field : object_) {
        if (field.error()) {
            detail::failDocument(field.error(), *path_);
        }
        const std::string_view key = detail::rawKeyText(field.value_unsafe().key().raw());
        path_->push(key);
        Value value(field.value_unsafe().value(), *path_);
        f(key, value);
        path_->pop();
    }
}

template <class B, class F>
void Value::forEachElement(B&& begin, F&& f) {
    if (type() != simdjson::ondemand::json_type::array) {
        fail(DecodeError::Kind::typeMismatch);
    }
    auto array = value_.get_array();
    if (array.error()) {
        failWith(array.error());
    }
    {
        auto count = array.value_unsafe().count_elements();
        if (count.error()) {
            failWith(count.error());
        }
        begin(count.value_unsafe());
    }
    std::size_t index = 0;
    for (auto element : array.value_unsafe()) {
        if (element.error()) {
            detail::failDocument(element.error(), *path_);
        }
        path_->pushIndex(index);
        Value v(element.value_unsafe(), *path_);
        f(v);
        path_->pop();
        ++index;
    }
}

namespace detail {

// The value read by a Scanner, or none when it declined the text.
template <class T>
std::optional<T> readInOnePass(simdjson::padded_string_view document, bool countsLists = false) {
    try {
        Scanner in(document, countsLists);
        T result = Coding<T>::read(in);
        in.finish();
        return result;
    } catch (const Scanner::Declined&) {
        return std::nullopt;
    }
}

// For a document past the checking reader's size that the one pass declined: one more pass,
// which builds nothing, tells a text that is not well formed (corrupted data, as the checking
// reader finds it) from one the checking reader would have to index (LimitExceeded).
[[noreturn]] void refuseUnchecked(simdjson::padded_string_view document);

// The checking reader alone.
template <class T>
T decodeChecked(simdjson::padded_string_view document) {
    // One validating pass first: a text that is not exactly one well-formed JSON value is
    // rejected as a whole before any field is looked at. Looking fields up out of order
    // trusts the structure of what has been passed over, and a malformed text (two numbers
    // without a comma between them) would otherwise lead the reader astray.
    if (document.size() > ScopedReadLimits::checkedBytes()) {
        throw LimitExceeded();
    }
    std::optional<simdjson::ondemand::parser> own;
    auto& parser = detail::parserFor(document.size(), own);
    std::optional<simdjson::padded_string> rewritten;
    auto checked = detail::checkedDocument(parser, document, rewritten);
    Path path;
    auto root = checked.get_value();
    if (root.error()) {
        detail::failDocument(root.error(), path);
    }
    Value value(root.value_unsafe(), path);
    T result = value.get<T>();
    return result;
}

template <class T>
T decodeElement(std::string_view element, std::size_t index) {
    // As the one element of a list, so that a scalar is a document too.
    simdjson::padded_string wrapped(element.size() + 2);
    wrapped.data()[0] = '[';
    std::memcpy(wrapped.data() + 1, element.data(), element.size());
    wrapped.data()[element.size() + 1] = ']';
    try {
        std::vector<T> one = decodeChecked<std::vector<T>>(wrapped);
        T result = std::move(one.front());
        one = {};
        ScopedReadLimits::giveBack(sizeof(T));
        return result;
    } catch (const DecodeError& e) {
        std::vector<std::string> path = e.codingPath();
        if (!path.empty()) {
            path.front() = "Index " + std::to_string(index);
        }
        throw DecodeError(e.kind(), std::move(path));
    }
}

}  // namespace detail

template <class T>
T decode(simdjson::padded_string_view document) {
    if constexpr (ReadsInOnePass<T>) {
        const std::size_t before = ScopedReadLimits::charged();
        std::optional<T> result;
        try {
            result = detail::readInOnePass<T>(document);
        } catch (const Scanner::Regrow&) {
            // Everything the first reading built is freed.
            ScopedReadLimits::giveBack(ScopedReadLimits::charged() - before);
            result = detail::readInOnePass<T>(document, /*countsLists=*/true);
        }
        if (result) {
            return std::move(*result);
        }
        // What the declined pass built is gone again.
        ScopedReadLimits::giveBack(ScopedReadLimits::charged() - before);
        if (document.size() > ScopedReadLimits::checkedBytes()) {
            detail::refuseUnchecked(document);
        }
    }
    return detail::decodeChecked<T>(document);
}

template <class T>
T decode(std::string_view document) {
    const simdjson::padded_string padded(document);
    return decode<T>(padded);
}

}  // namespace spendlark::json
