#include "core/model/Json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace spendlark::json {

using simdjson::ondemand::json_type;

DecodeError::DecodeError(Kind kind, std::vector<std::string> path)
    : kind_(kind), path_(std::move(path)) {
    static constexpr const char* kNames[] = {"type mismatch", "value not found", "key not found",
                                             "data corrupted"};
    what_ = std::string(kNames[static_cast<int>(kind_)]) + " at \"" + pathText() + "\"";
}

std::string DecodeError::pathText() const {
    std::string out;
    for (std::size_t i = 0; i < path_.size(); ++i) {
        if (i != 0) {
            out.push_back('.');
        }
        out += path_[i];
    }
    return out;
}

const char* DecodeError::what() const noexcept {
    return what_.c_str();
}

std::vector<std::string> Path::elements() const {
    std::vector<std::string> out;
    out.reserve(elements_.size() + 1);
    for (const auto& e : elements_) {
        if (e.indexPlusOne == 0) {
            out.emplace_back(e.key);
        } else {
            out.push_back("Index " + std::to_string(e.indexPlusOne - 1));
        }
    }
    return out;
}

std::vector<std::string> Path::with(std::string_view key) const {
    auto out = elements();
    out.emplace_back(key);
    return out;
}

namespace {
std::string_view numberToken(simdjson::ondemand::value& value) {
    std::string_view token = value.raw_json_token();
    while (!token.empty() && (token.back() == ' ' || token.back() == '\n' || token.back() == '\r' ||
                              token.back() == '\t')) {
        token.remove_suffix(1);
    }
    return token;
}
}  // namespace

namespace detail {

std::string_view rawKeyText(const char* raw) {
    const char* end = raw;
    for (;;) {
        const char c = *end;
        if (c == '"') {
            return {raw, static_cast<std::size_t>(end - raw)};
        }
        end += c == '\\' ? 2 : 1;
    }
}

void failDocument(simdjson::error_code error, const Path& path) {
    // Type errors belong to a value; anything else means the text is not valid JSON,
    // which the decoder reports at the document, with no path.
    if (error == simdjson::INCORRECT_TYPE) {
        throw DecodeError(DecodeError::Kind::typeMismatch, path.elements());
    }
    throw DecodeError(DecodeError::Kind::dataCorrupted, {});
}

simdjson::ondemand::parser& threadParser() {
    thread_local simdjson::ondemand::parser parser;
    return parser;
}

namespace {

// The number grammar of JSON: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isNumberText(std::string_view text) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
        }
        return i > from;
    };
    if (i < text.size() && text[i] == '-') {
        ++i;
    }
    if (i < text.size() && text[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digits()) {
            return false;
        }
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        if (!digits()) {
            return false;
        }
    }
    return i == text.size();
}

simdjson::error_code validateScalar(simdjson::ondemand::value value, json_type type) {
    switch (type) {
        case json_type::number:
            // By grammar rather than by value: numbers beyond 64 bits or a double are valid JSON.
            return isNumberText(numberToken(value)) ? simdjson::SUCCESS : simdjson::NUMBER_ERROR;
        case json_type::string: {
            // Without a backslash or a control byte there is nothing to unescape or refuse,
            // and the text is known to be UTF-8 already: no need to copy it out.
            std::string_view raw = value.raw_json_token();
            raw = raw.substr(0, raw.rfind('"'));  // white space may follow the closing quote
            if (std::none_of(raw.begin(), raw.end(), [](char c) {
                    return c == '\\' || static_cast<unsigned char>(c) < 0x20;
                })) {
                // Still consumed: skipping an unread string takes a following ':' for the
                // end of a key and passes over "a":"b" where a value should stand.
                return value.get_raw_json_string().error();
            }
            return value.get_string().error();
        }
        case json_type::boolean:
            return value.get_bool().error();
        case json_type::null: {
            auto isNull = value.is_null();
            if (isNull.error()) {
                return isNull.error();
            }
            return isNull.value_unsafe() ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
        }
        default:
            return simdjson::TAPE_ERROR;
    }
}

// A key that can stand in a JSON string unescaped: no quote, backslash or control byte.
// Only such keys can equal the decoders' keys, so only such keys need rewriting.
bool isPlainKey(std::string_view key) {
    return std::none_of(key.begin(), key.end(), [](char c) {
        return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
}

// One open array or object of the walk below.
struct Open {
    bool isObject = false;
    bool started = false;
    simdjson::ondemand::object_iterator field;
    simdjson::ondemand::object_iterator fieldsEnd;
    simdjson::ondemand::array_iterator element;
    simdjson::ondemand::array_iterator elementsEnd;
};

// Walks the value with a stack of its own, so that the nesting of the text never becomes
// nesting of calls; a container deeper than maxNesting fails before it is entered.
simdjson::error_code validateValue(simdjson::ondemand::value root,
                                   std::vector<EscapedKey>& escapedKeys) {
    std::vector<Open> open;
    simdjson::ondemand::value current = root;
    bool pending = true;  // `current` is still to be checked
    for (;;) {
        if (pending) {
            pending = false;
            auto type = current.type();
            if (type.error()) {
                return type.error();
            }
            const json_type t = type.value_unsafe();
            if (t == json_type::object || t == json_type::array) {
                if (open.size() >= maxNesting) {
                    return simdjson::DEPTH_ERROR;
                }
                Open next;
                next.isObject = t == json_type::object;
                if (next.isObject) {
                    auto object = current.get_object();
                    if (object.error()) {
                        return object.error();
                    }
                    auto begin = object.value_unsafe().begin();
                    auto end = object.value_unsafe().end();
                    if (begin.error() || end.error()) {
                        return begin.error() ? begin.error() : end.error();
                    }
                    next.field = begin.value_unsafe();
                    next.fieldsEnd = end.value_unsafe();
                } else {
                    auto array = current.get_array();
                    if (array.error()) {
                        return array.error();
                    }
                    auto begin = array.value_unsafe().begin();
                    auto end = array.value_unsafe().end();
                    if (begin.error() || end.error()) {
                        return begin.error() ? begin.error() : end.error();
                    }
                    next.element = begin.value_unsafe();
                    next.elementsEnd = end.value_unsafe();
                }
                open.push_back(next);
            } else if (auto error = validateScalar(current, t); error) {
                return error;
            }
        }
        if (open.empty()) {
            return simdjson::SUCCESS;
        }
        // The same steps as a range-for over the innermost open container.
        Open& top = open.back();
        if (top.isObject) {
            if (top.started) {
                ++top.field;
            }
            top.started = true;
            if (!(top.field != top.fieldsEnd)) {
                open.pop_back();
                continue;
            }
            auto field = *top.field;
            if (field.error()) {
                return field.error();
            }
            // A key of plain bytes is valid as it stands; only one with an escape or a
            // control byte is unescaped, which checks it and tells what it reads as.
            const std::string_view written = rawKeyText(field.value_unsafe().key().raw());
            if (!isPlainKey(written)) {
                auto key = field.value_unsafe().unescaped_key();
                if (key.error()) {
                    return key.error();
                }
                if (isPlainKey(key.value_unsafe())) {
                    escapedKeys.push_back({written, std::string(key.value_unsafe())});
                }
            }
            current = field.value_unsafe().value();
        } else {
            if (top.started) {
                ++top.element;
            }
            top.started = true;
            if (!(top.element != top.elementsEnd)) {
                open.pop_back();
                continue;
            }
            auto element = *top.element;
            if (element.error()) {
                return element.error();
            }
            current = element.value_unsafe();
        }
        pending = true;
    }
}

}  // namespace

simdjson::error_code validate(simdjson::ondemand::document& document,
                              std::vector<EscapedKey>& escapedKeys) {
    auto root = document.get_value();
    if (root.error()) {
        return root.error();
    }
    if (auto error = validateValue(root.value_unsafe(), escapedKeys); error) {
        return error;
    }
    // Past the last token there is no location to report.
    return document.current_location().error() ? simdjson::SUCCESS : simdjson::TRAILING_CONTENT;
}

simdjson::ondemand::parser& parserFor(std::size_t size,
                                      std::optional<simdjson::ondemand::parser>& own) {
    return size <= sharedParserBytes ? threadParser() : own.emplace();
}

simdjson::ondemand::document checkedDocument(simdjson::ondemand::parser& parser,
                                             simdjson::padded_string_view text,
                                             std::optional<simdjson::padded_string>& rewritten) {
    auto doc = parser.iterate(text);
    if (doc.error()) {
        throw DecodeError(DecodeError::Kind::dataCorrupted, {});
    }
    std::vector<EscapedKey> escapedKeys;
    if (validate(doc.value_unsafe(), escapedKeys) != simdjson::SUCCESS) {
        throw DecodeError(DecodeError::Kind::dataCorrupted, {});
    }
    if (escapedKeys.empty()) {
        doc.value_unsafe().rewind();
        return std::move(doc.value_unsafe());
    }
    // Field look-ups compare keys as written. A key written with escapes ("\u0073ource") is
    // rare, so such documents are read from a copy in which those keys are written plainly.
    const std::string_view whole(text.data(), text.size());
    std::string copy;
    copy.reserve(whole.size());
    std::size_t from = 0;
    for (const auto& key : escapedKeys) {
        const auto at = static_cast<std::size_t>(key.escaped.data() - whole.data());
        copy.append(whole, from, at - from);
        copy += key.unescaped;
        from = at + key.escaped.size();
    }
    copy.append(whole, from);
    rewritten.emplace(copy);
    return checkedDocument(parser, *rewritten, rewritten);
}

}  // namespace detail

void Object::failMissing(std::string_view key) const {
    throw DecodeError(DecodeError::Kind::keyNotFound, path_->with(key));
}

void Value::fail(DecodeError::Kind kind) const {
    throw DecodeError(kind, path_->elements());
}

void Value::failWith(simdjson::error_code error) const {
    detail::failDocument(error, *path_);
}

json_type Value::type() {
    auto t = value_.type();
    if (t.error()) {
        failWith(t.error());
    }
    return t.value_unsafe();
}

bool Value::isNull() {
    return type() == json_type::null;
}

std::string_view Value::stringView() {
    if (type() != json_type::string) {
        fail(DecodeError::Kind::typeMismatch);
    }
    auto s = value_.get_string();
    if (s.error()) {
        failWith(s.error());
    }
    return s.value_unsafe();
}

std::string Value::string() {
    return std::string(stringView());
}

bool Value::boolean() {
    if (type() != json_type::boolean) {
        fail(DecodeError::Kind::typeMismatch);
    }
    auto b = value_.get_bool();
    if (b.error()) {
        failWith(b.error());
    }
    return b.value_unsafe();
}

Decimal Value::decimal() {
    if (type() != json_type::number) {
        fail(DecodeError::Kind::typeMismatch);
    }
    // Any valid number reads; only one too large for the type fails.
    const std::string_view token = numberToken(value_);
    auto parsed = Decimal::parseRounded(token, detail::stopFor(token));
    if (!parsed) {
        fail(DecodeError::Kind::dataCorrupted);
    }
    return *parsed;
}

std::optional<std::int64_t> detail::integerOf(std::string_view token) {
    std::int64_t result = 0;
    // A sign and 19 digits at most; a longer run of digits is not passed over here unstopped.
    if (token.size() <= 20) {
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), result);
        if (ec == std::errc{} && end == token.data() + token.size()) {
            return result;
        }
    }
    // "2.0" or "2e3": integral values written another way.
    auto parsed = Decimal::parse(token, detail::stopFor(token));
    if (!parsed) {
        return std::nullopt;
    }
    const Decimal whole = *parsed;
    const std::string text = whole.toString();
    const auto point = text.find('.');
    if (point != std::string::npos && text.find_first_not_of('0', point + 1) != std::string::npos) {
        return std::nullopt;
    }
    const std::string integral = text.substr(0, point);
    auto [end2, ec2] = std::from_chars(integral.data(), integral.data() + integral.size(), result);
    if (ec2 != std::errc{} || end2 != integral.data() + integral.size()) {
        return std::nullopt;
    }
    return result;
}

void detail::adviseLarge(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Only buffers this large are mapped apart by the allocator (its largest threshold), so
    // the advice never reaches the heap that small allocations share.
    if (bytes < std::size_t{32} << 20) {
        return;
    }
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto from = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(huge - 1);
    if (to > from) {
        // Advice only: where the kernel has no huge page to give, pages come as before.
        madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
#else
    (void)data;
    (void)bytes;
#endif
}

std::int64_t Value::integer() {
    if (type() != json_type::number) {
        fail(DecodeError::Kind::typeMismatch);
    }
    const auto result = detail::integerOf(numberToken(value_));
    if (!result) {
        fail(DecodeError::Kind::dataCorrupted);
    }
    return *result;
}

double Value::number() {
    if (type() != json_type::number) {
        fail(DecodeError::Kind::typeMismatch);
    }
    auto d = value_.get_double();
    if (d.error()) {
        fail(DecodeError::Kind::dataCorrupted);
    }
    return d.value_unsafe();
}

Instant Value::instant() {
    const Instant instant{number()};
    if (!instant.isValid()) {
        fail(DecodeError::Kind::dataCorrupted);
    }
    return instant;
}

Object Value::object() {
    if (type() != json_type::object) {
        fail(DecodeError::Kind::typeMismatch);
    }
    auto o = value_.get_object();
    if (o.error()) {
        failWith(o.error());
    }
    return Object(o.value_unsafe(), *path_);
}

// --- limits ------------------------------------------------------------------

thread_local ScopedReadLimits* ScopedReadLimits::current_ = nullptr;

ScopedReadLimits::ScopedReadLimits(const ReadLimits& limits)
    : left_(limits.recordBytes),
      checked_(limits.checkedBytes),
      stop_(limits.stop),
      exceptions_(std::uncaught_exceptions()),
      outer_(current_) {
    current_ = this;
}

ScopedReadLimits::~ScopedReadLimits() {
    current_ = outer_;
    if (std::uncaught_exceptions() > exceptions_) {
        giveBack(taken_);
    }
}

std::size_t ScopedReadLimits::recordRoom() {
    std::size_t room = std::numeric_limits<std::size_t>::max();
    for (const ScopedReadLimits* s = current_; s != nullptr; s = s->outer_) {
        room = std::min(room, s->left_);
    }
    return room;
}

std::size_t ScopedReadLimits::checkedBytes() {
    return current_ != nullptr ? current_->checked_ : std::numeric_limits<std::size_t>::max();
}

void ScopedReadLimits::take(std::size_t bytes) {
    for (const ScopedReadLimits* s = this; s != nullptr; s = s->outer_) {
        if (bytes > s->left_) {
            throw LimitExceeded();
        }
    }
    for (ScopedReadLimits* s = this; s != nullptr; s = s->outer_) {
        s->left_ -= bytes;
        s->taken_ += bytes;
    }
    // A stop is looked at every 4,096 records: often enough to end within a moment, rarely
    // enough to cost nothing.
    if (untilStopCheck_-- == 0) {
        untilStopCheck_ = 4095;
        throwIfStopRequested(stop_);
    }
}

// --- one-pass reading --------------------------------------------------------

namespace {

// simdjson's own limit on a document; past it the checking reader refuses the text.
constexpr std::size_t largestDocument = 0xFFFFFFFFu - 0xFFFFu;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Four hex digits at p, when there are four before end.
bool hex4(const char* p, const char* end, unsigned& out) {
    if (end - p < 4) {
        return false;
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = hexDigit(p[i]);
        if (d < 0) {
            return false;
        }
        out = out << 4 | static_cast<unsigned>(d);
    }
    return true;
}

void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Appends a text a MiB at a time, looking at the stop between.
void appendLooking(std::string& out, const char* from, const char* to) {
    while (static_cast<std::size_t>(to - from) > Scanner::stopCheckBytes) {
        out.append(from, Scanner::stopCheckBytes);
        from += Scanner::stopCheckBytes;
        ScopedReadLimits::checkStop();
    }
    out.append(from, to);
}

// Checks the escapes of a string's text and, given out, appends what the text reads as.
// Takes only escapes that simdjson reads the same way; a lone surrogate declines.
void unescapeInto(std::string_view text, std::string* out) {
    const char* p = text.data();
    const char* const end = p + text.size();
    const char* run = p;
    // A text of hundreds of MB looks at the stop token every MiB of it.
    const char* checkAt = Scanner::stopBound(p, end);
    while (p < end) {
        if (p >= checkAt) {
            ScopedReadLimits::checkStop();
            checkAt = Scanner::stopBound(p, end);
        }
        if (*p != '\\') {
            ++p;
            continue;
        }
        if (out != nullptr) {
            appendLooking(*out, run, p);
        }
        if (end - p < 2) {
            Scanner::decline();
        }
        const char escape = p[1];
        p += 2;
        char plain = 0;
        switch (escape) {
            case '"':
            case '\\':
            case '/':
                plain = escape;
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u': {
                unsigned cp = 0;
                if (!hex4(p, end, cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) {
                    Scanner::decline();
                }
                p += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    unsigned low = 0;
                    if (end - p < 6 || p[0] != '\\' || p[1] != 'u' || !hex4(p + 2, end, low) ||
                        low < 0xDC00 || low > 0xDFFF) {
                        Scanner::decline();
                    }
                    p += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                if (out != nullptr) {
                    appendUtf8(*out, cp);
                }
                run = p;
                continue;
            }
            default:
                Scanner::decline();
        }
        if (out != nullptr) {
            out->push_back(plain);
        }
        run = p;
    }
    if (out != nullptr) {
        appendLooking(*out, run, end);
    }
}

}  // namespace

Scanner::Scanner(simdjson::padded_string_view text, bool countsLists)
    : begin_(text.data()),
      p_(text.data()),
      end_(text.data() + text.size()),
      nextStop_(stopBound(p_, end_)),
      countsLists_(countsLists),
      checksElements_(text.size() > ScopedReadLimits::checkedBytes()) {
    if (!takes(text)) {
        decline();
    }
}

bool Scanner::takes(simdjson::padded_string_view text) {
    // The string scan reads ahead into the padding; without it the checking reader refuses.
    return text.capacity() >= text.size() + simdjson::SIMDJSON_PADDING &&
           text.size() <= largestDocument;
}

Scanner::~Scanner() {
    ScopedReadLimits::giveBack(keyBytes_);
    // A stopped reading leaves its table of distinct texts (a million, say) to the freeing
    // thread, as it leaves the rows that share them.
    if (std::uncaught_exceptions() > exceptions_ &&
        ScopedReadLimits::stopToken().stop_requested()) {
        texts_.freeElsewhere();
    }
}

std::string_view Scanner::stringText(bool& escaped) {
    const char* const start = ++p_;
    const char* p = start;
    bool wide = false;  // bytes past ASCII, which must form UTF-8
    // Past bound the text has ended without its quote, or a MiB of it has been passed.
    const char* bound = boundFrom(p);
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    for (;;) {
        // Any position before the end leaves 16 bytes to read, padding included.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const auto special = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_cmpeq_epi8(_mm_max_epu8(v, control), control))));
        const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (special == 0) {
            wide |= high != 0;
            p += 16;
            if (p >= bound) {
                bound = pastBound(p);
            }
            continue;
        }
        const int at = __builtin_ctz(special);
        wide |= (high & ((1u << at) - 1)) != 0;
        p += at;
        if (p >= bound) {
            bound = pastBound(p);
        }
        if (*p == '"') {
            break;
        }
        if (*p != '\\') {
            decline();  // a control byte
        }
        // The escaped byte is checked when the text is unescaped.
        escaped = true;
        p += 2;
        if (p >= bound) {
            bound = pastBound(p);
        }
    }
#else
    for (;; ++p) {
        if (p >= bound) {
            bound = pastBound(p);
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            break;
        }
        if (c < 0x20) {
            decline();
        }
        wide |= c >= 0x80;
        if (c == '\\') {
            escaped = true;
            ++p;
            if (p >= bound) {
                bound = pastBound(p);
            }
        }
    }
#endif
    p_ = p + 1;
    const std::string_view text(start, static_cast<std::size_t>(p - start));
    if (wide && !simdjson::validate_utf8(text.data(), text.size())) {
        decline();
    }
    return text;
}

const char* Scanner::skipSpaceRun() {
    for (;;) {
        const char* const bound = boundFrom(p_);
        while (p_ < bound && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
            ++p_;
        }
        if (p_ != bound || p_ == end_) {
            return p_;
        }
    }
}

void Scanner::lookAtStop(const char* p) {
    checkStop();
    nextStop_ = stopBound(p, end_);
}

const char* Scanner::pastBound(const char* p) {
    if (p >= end_) {
        decline();
    }
    return boundFrom(p);
}

void Scanner::checkStop() {
    ScopedReadLimits::checkStop();
}

std::string_view Scanner::key() {
    if (skipSpace() == end_ || *p_ != '"') {
        decline();
    }
    bool escaped = false;
    std::string_view text = stringText(escaped);
    keyEscaped_ = escaped;
    if (escaped) {
        // Keys compare by what they spell, as in the checking reader. The buffer is kept for
        // the next key: only its growth is new memory.
        if (text.size() > keyText_.capacity()) {
            const std::size_t growth = text.size() - keyText_.capacity();
            ScopedReadLimits::charge(growth);
            keyBytes_ += growth;
            keyText_.reserve(text.size());
        }
        keyText_.clear();
        unescapeInto(text, &keyText_);
        text = keyText_;
    }
    if (skipSpace() == end_ || *p_ != ':') {
        decline();
    }
    ++p_;
    return text;
}

void Scanner::nullAtom() {
    if (end_ - p_ < 4 || std::memcmp(p_, "null", 4) != 0) {
        decline();
    }
    p_ += 4;
}

bool Scanner::boolean() {
    skipSpace();
    if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
        p_ += 4;
        return true;
    }
    if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
        p_ += 5;
        return false;
    }
    decline();
}

std::string Scanner::string(std::size_t maxBytes) {
    if (skipSpace() == end_ || *p_ != '"') {
        decline();
    }
    bool escaped = false;
    const std::string_view text = stringText(escaped);
    if (text.size() > maxBytes) {
        if (escaped || !checksElements_) {
            decline();
        }
        throw DecodeError(DecodeError::Kind::dataCorrupted, {});
    }
    // Unescaped, the text is no longer than as written.
    ScopedReadLimits::charge(detail::stringHeapBytes(text.size()));
    if (text.size() < stopCheckBytes) {
        if (!escaped) {
            return std::string(text);
        }
        std::string out;
        out.reserve(text.size());
        unescapeInto(text, &out);
        return out;
    }
    // A copy of hundreds of MB, its pages faulted in as it goes, looks at the stop every MiB;
    // what a stop leaves of it goes to the freeing thread.
    std::string out;
    const FreedElsewhereOnStop freeOnStop(ScopedReadLimits::stopToken(), out);
    out.reserve(text.size());
    if (escaped) {
        unescapeInto(text, &out);
    } else {
        appendLooking(out, text.data(), text.data() + text.size());
    }
    return out;
}

SharedText Scanner::sharedString(std::size_t slot) {
    if (skipSpace() == end_ || *p_ != '"') {
        decline();
    }
    // The slot's last text as it stood in the document, checked then: the same bytes up to
    // the closing quote are the same text.
    if (const SharedText* known = texts_.paddedRecent(slot)) {
        const std::size_t n = known->size();
        if (static_cast<std::size_t>(end_ - p_) > n + 1 && p_[n + 1] == '"' &&
            known->isAt(p_ + 1)) {
            p_ += n + 2;
            return *known;
        }
    }
    bool escaped = false;
    const std::string_view text = stringText(escaped);
    // The texts count their copies themselves, each before it is made: only texts copied
    // anew take memory, shared ones are counted once.
    if (!escaped) {
        // The document ends in simdjson's padding: every text in it is followed by 64 bytes.
        return texts_.get(text, slot, /*padded=*/true);
    }
    // The unescaped text is a copy of its own while it is looked up (and copied again when new).
    const std::size_t scratch = detail::stringHeapBytes(text.size());
    ScopedReadLimits::charge(scratch);
    SharedText shared;
    {
        std::string out;
        out.reserve(text.size());
        unescapeInto(text, &out);
        shared = texts_.get(out, slot);
    }
    ScopedReadLimits::giveBack(scratch);
    return shared;
}

std::string_view Scanner::number() {
    const char* const start = skipSpace();
    const char* p = start;
    const char* bound = boundFrom(p);
    const auto digits = [&] {
        const char* from = p;
        while (p < bound && *p >= '0' && *p <= '9') {
            ++p;
        }
        // A MiB of digits: the rest of the run looks at the stop token every MiB.
        while (p >= bound && p < end_) {
            bound = boundFrom(p);
            while (p < bound && *p >= '0' && *p <= '9') {
                ++p;
            }
        }
        if (p == from) {
            decline();
        }
    };
    if (p < end_ && *p == '-') {
        ++p;
    }
    if (p < end_ && *p == '0') {
        ++p;
    } else {
        digits();
    }
    if (p < end_ && *p == '.') {
        ++p;
        digits();
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end_ && (*p == '+' || *p == '-')) {
            ++p;
        }
        digits();
    }
    // What follows is checked by the bracket or comma that must come next.
    p_ = p;
    return {start, static_cast<std::size_t>(p - start)};
}

void Scanner::skipScalar() {
    switch (*p_) {
        case '"': {
            bool escaped = false;
            const std::string_view text = stringText(escaped);
            if (escaped) {
                unescapeInto(text, nullptr);
            }
            break;
        }
        case 't':
        case 'f':
            boolean();
            break;
        case 'n':
            null();
            break;
        default:
            number();
    }
}

void Scanner::skipNested() {
    // Which of the containers open inside this value are objects; no deeper than maxNesting.
    static_assert(maxNesting % 64 == 0);
    std::uint64_t objects[maxNesting / 64] = {};
    std::size_t level = 0;
    // Nothing is built while a value is passed over, so no record counts towards a stop check:
    // the text passed over does.
    for (;;) {
        boundFrom(p_);
        if (skipSpace() == end_) {
            decline();
        }
        const char c = *p_;
        if (c == '{' || c == '[') {
            const bool object = c == '{';
            if (open(c, object ? '}' : ']')) {
                const std::uint64_t bit = std::uint64_t{1} << (level % 64);
                objects[level / 64] =
                    object ? objects[level / 64] | bit : objects[level / 64] & ~bit;
                ++level;
                if (object) {
                    key();
                }
                continue;
            }
        } else {
            skipScalar();
        }
        // A value has ended: close what ends with it, then on to the next member or element.
        for (;;) {
            if (level == 0) {
                return;
            }
            const bool object = (objects[(level - 1) / 64] >> ((level - 1) % 64) & 1) != 0;
            if (more(object ? '}' : ']')) {
                if (object) {
                    key();
                }
                break;
            }
            --level;
        }
    }
}

void detail::refuseUnchecked(simdjson::padded_string_view document) {
    if (Scanner::takes(document)) {
        try {
            Scanner in(document);
            in.skipValue();
            in.finish();
        } catch (const Scanner::Declined&) {
            throw DecodeError(DecodeError::Kind::dataCorrupted, {});
        }
    }
    throw LimitExceeded();
}

void Scanner::finish() {
    if (skipSpace() != end_) {
        decline();
    }
}

bool Scanner::tailMentions(std::string_view word) const {
    const std::size_t window =
        std::min<std::size_t>(std::size_t{64} << 10, static_cast<std::size_t>(end_ - begin_));
    return std::string_view(end_ - window, window).find(word) != std::string_view::npos;
}

// --- writing -------------------------------------------------------------

void Writer::separate() {
    if (needsComma_) {
        out_.push_back(',');
    }
    needsComma_ = true;
}

Writer& Writer::beginObject() {
    separate();
    out_.push_back('{');
    needsComma_ = false;
    return *this;
}

Writer& Writer::endObject() {
    out_.push_back('}');
    needsComma_ = true;
    return *this;
}

Writer& Writer::beginArray() {
    separate();
    out_.push_back('[');
    needsComma_ = false;
    return *this;
}

Writer& Writer::endArray() {
    out_.push_back(']');
    needsComma_ = true;
    return *this;
}

Writer& Writer::key(std::string_view name) {
    string(name);
    out_.push_back(':');
    needsComma_ = false;
    return *this;
}

namespace {

bool needsEscape(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == '"' || c == '\\';
}

// Where the first byte that needs escaping is, or text.size(); eight bytes at a time.
std::size_t firstToEscape(std::string_view text, std::size_t from) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto hasZeroByte = [](std::uint64_t w) { return (w - ones) & ~w & highs; };
    std::size_t i = from;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        // A flag may be false only above a true one, so the byte loop below settles it.
        const std::uint64_t control = (w - 0x20 * ones) & ~w & highs;
        if (control | hasZeroByte(w ^ ('"' * ones)) | hasZeroByte(w ^ ('\\' * ones))) {
            break;
        }
    }
    while (i < text.size() && !needsEscape(text[i])) {
        ++i;
    }
    return i;
}

}  // namespace

Writer& Writer::string(std::string_view value) {
    separate();
    out_.push_back('"');
    static constexpr char kHex[] = "0123456789abcdef";
    // Runs that need no escaping (nearly every text) are appended whole.
    std::size_t run = 0;
    for (std::size_t i = firstToEscape(value, 0); i < value.size();
         i = firstToEscape(value, i + 1)) {
        const char ch = value[i];
        out_.append(value, run, i - run);
        run = i + 1;
        switch (ch) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            default: {
                const auto c = static_cast<unsigned char>(ch);
                out_ += "\\u00";
                out_.push_back(kHex[c >> 4]);
                out_.push_back(kHex[c & 0xF]);
            }
        }
    }
    out_.append(value, run, value.size() - run);
    out_.push_back('"');
    return *this;
}

Writer& Writer::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    return *this;
}

Writer& Writer::integer(std::int64_t value) {
    separate();
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out_.append(buffer, end);
    return *this;
}

Writer& Writer::decimal(const Decimal& value) {
    separate();
    value.appendTo(out_);
    return *this;
}

Writer& Writer::instant(Instant value) {
    separate();
    appendDouble(out_, value.seconds);
    return *this;
}

Writer& Writer::null() {
    separate();
    out_ += "null";
    return *this;
}

std::string formatDouble(double value) {
    std::string out;
    appendDouble(out, value);
    return out;
}

void appendDouble(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out.push_back('0');  // not representable in JSON; decoding never produces one
        return;
    }
    char buffer[64];
    if (value == std::trunc(value) && std::fabs(value) < 1e15) {
        auto [end, ec] =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
        (void)ec;
        out.append(buffer, end);
        return;
    }
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out.append(buffer, end);
}

}  // namespace spendlark::json
