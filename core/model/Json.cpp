#include "core/model/Json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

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
    auto parsed = Decimal::parseRounded(numberToken(value_));
    if (!parsed) {
        fail(DecodeError::Kind::dataCorrupted);
    }
    return *parsed;
}

std::int64_t Value::integer() {
    if (type() != json_type::number) {
        fail(DecodeError::Kind::typeMismatch);
    }
    const std::string_view token = numberToken(value_);
    std::int64_t result = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), result);
    if (ec == std::errc{} && end == token.data() + token.size()) {
        return result;
    }
    // "2.0" or "2e3": integral values written another way.
    auto parsed = Decimal::parse(token);
    if (!parsed) {
        fail(DecodeError::Kind::dataCorrupted);
    }
    const Decimal whole = *parsed;
    const std::string text = whole.toString();
    const auto point = text.find('.');
    if (point != std::string::npos && text.find_first_not_of('0', point + 1) != std::string::npos) {
        fail(DecodeError::Kind::dataCorrupted);
    }
    const std::string integral = text.substr(0, point);
    auto [end2, ec2] = std::from_chars(integral.data(), integral.data() + integral.size(), result);
    if (ec2 != std::errc{} || end2 != integral.data() + integral.size()) {
        fail(DecodeError::Kind::dataCorrupted);
    }
    return result;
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
