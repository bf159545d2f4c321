#include "core/api/FailureAnalysis.h"

#include <unicode/regex.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>

#include "core/model/Text.h"

namespace spendlark {

namespace {

constexpr std::array<std::string_view, 9> noSubscriptionPhrases = {
    "no subscription", "no active subscription", "not found",
    "does not exist",  "does not have",          "has no",
    "could not find",  "unable to find",         "doesn't have",
};

constexpr std::array<std::string_view, 6> noActiveSubscriptionPhrases = {
    "no active subscription",
    "does not have an active subscription",
    "has no active subscription",
    "doesn t have an active subscription",
    "does not have an active core subscription",
    "no active core subscription",
};

constexpr std::array<std::string_view, 42> allowedMessageWords = {
    "zone",      "subscription", "not",           "does",   "have",    "has",     "a",
    "an",        "active",       "find",          "could",  "unable",  "missing", "found",
    "no",        "available",    "for",           "to",     "the",     "is",      "this",
    "requested", "resource",     "exist",         "was",    "with",    "of",      "s",
    "t",         "paid",         "free",          "legacy", "billing", "plan",    "contract",
    "current",   "currently",    "subscriptions", "valid",  "any",     "such",    "been",
};

constexpr std::string_view redacted = "[redacted]";
constexpr std::size_t maxMessageWords = 40;
constexpr std::size_t maxSummaryLength = 240;

// The patterns backtrack quadratically on long dotted runs, so they only ever see a bounded
// text: the joined messages are read up to joinLimit bytes, and after folding white space at
// most patternLimit bytes reach the patterns. Each pattern also gets a match-time limit in
// ICU's engine steps (tens of milliseconds here): ordinary text never comes near it, while a
// hostile run of a few KiB can, and then the summary fails closed.
constexpr std::size_t joinLimit = 64 * 1024;
constexpr std::size_t patternLimit = 4 * 1024;
constexpr int32_t patternTimeLimit = 300;

// One step of UTF-8 decoding: the scalar, or none for a malformed byte (then length 1).
// A plain value rather than std::optional: this runs for every byte of every message.
struct Scalar {
    UChar32 value = -1;
    std::size_t length = 1;

    bool valid() const { return value >= 0; }
};

// A lead byte of 0x80 or above.
Scalar multiByteScalarAt(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    UChar32 value = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {};
    }
    if (text.size() - i < length) {
        return {};
    }
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char b = byte(i + k);
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) {
            return {};
        }
        value = (value << 6) | (b & 0x3F);
    }
    return {value, length};
}

// The ASCII step inline: it is nearly every step.
inline Scalar scalarAt(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    return lead < 0x80 ? Scalar{lead, 1} : multiByteScalarAt(text, i);
}

bool isAsciiLetter(UChar32 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAsciiDigit(UChar32 c) {
    return c >= '0' && c <= '9';
}

bool isWordByte(char c) {
    return isAsciiLetter(c) || isAsciiDigit(c) || c == '_';
}

// Cheap tests of whether a pattern can match a text at all, run before it. Each one is a
// condition that every match of its pattern meets, so a false answer proves there is no
// match. The patterns only ever see ASCII, where \d, \w (and so \b) and the
// case-insensitive letter classes stand for ASCII characters alone.

bool hasScheme(std::string_view text) {
    return text.find("://") != std::string_view::npos;
}

bool hasAt(std::string_view text) {
    return text.find('@') != std::string_view::npos;
}

bool hasHyphen(std::string_view text) {
    return text.find('-') != std::string_view::npos;
}

// A host name ends in a dot and two letters.
bool hasDotAndTwoLetters(std::string_view text) {
    for (std::size_t i = text.find('.'); i != std::string_view::npos && i + 2 < text.size();
         i = text.find('.', i + 1)) {
        if (isAsciiLetter(text[i + 1]) && isAsciiLetter(text[i + 2])) {
            return true;
        }
    }
    return false;
}

// Sixteen characters of [A-Za-z0-9_-] in a row; the hex runs are such runs too.
bool hasLongRun(std::string_view text) {
    std::size_t run = 0;
    for (const char c : text) {
        run = isWordByte(c) || c == '-' ? run + 1 : 0;
        if (run == 16) {
            return true;
        }
    }
    return false;
}

// A word character, a hyphen and one more character of [A-Za-z0-9_-].
bool hasHyphenAfterWord(std::string_view text) {
    for (std::size_t i = text.find('-'); i != std::string_view::npos && i + 1 < text.size();
         i = text.find('-', i + 1)) {
        if (i > 0 && isWordByte(text[i - 1]) && (isWordByte(text[i + 1]) || text[i + 1] == '-')) {
            return true;
        }
    }
    return false;
}

bool hasDigit(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return isAsciiDigit(c); });
}

struct RedactionPattern {
    // ICU syntax; every backslash belongs to the pattern.
    std::string_view source;
    bool (*mayMatch)(std::string_view text);
    // Up to this length a run that finds nothing stays far within the time limit, so not
    // running the pattern gives the same result. Patterns 2 and 3 backtrack quadratically
    // without a match (about 50 of the 300 time units at 1 KiB, 840 at 4 KiB); the others
    // grow linearly (at most 5 units at 16 KiB). Longer texts always go through ICU.
    std::size_t skipLimit;
};

constexpr std::size_t quadraticSkipLimit = 1024;
constexpr std::size_t linearSkipLimit = 16 * 1024;

constexpr std::array<RedactionPattern, 8> redactionPatternTable = {{
    {R"re((?i)\b(?:https?|ftp)://[^\s<>"']+)re", hasScheme, linearSkipLimit},
    {R"re((?i)\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b)re", hasAt, quadraticSkipLimit},
    {R"re((?i)\b(?:[A-Z0-9-]+\.)+[A-Z]{2,}\b)re", hasDotAndTwoLetters, quadraticSkipLimit},
    {R"re((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)re", hasHyphen,
     linearSkipLimit},
    {R"re((?i)\b[0-9a-f]{16,}\b)re", hasLongRun, linearSkipLimit},
    {R"re(\b[A-Za-z0-9_-]{16,}\b)re", hasLongRun, linearSkipLimit},
    {R"re(\b[A-Za-z0-9_]+-[A-Za-z0-9_-]+\b)re", hasHyphenAfterWord, linearSkipLimit},
    {"[$\u20AC\u00A3]?[-+]?\\d[\\d,.]*%?", hasDigit, linearSkipLimit},
}};

// Whether c joins the character before it into one user-perceived character. No ASCII
// character extends another or joins the next, which spares the property look-up for them.
bool extendsCharacter(UChar32 c) {
    if (c < 0x80) {
        return false;
    }
    const auto kind = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
    return kind == U_GCB_EXTEND || kind == U_GCB_ZWJ || kind == U_GCB_SPACING_MARK;
}

bool joinsNextCharacter(UChar32 c) {
    return c >= 0x80 && u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK) == U_GCB_PREPEND;
}

// ICU lengths are 32-bit; no answer body comes near that, but never let one wrap.
icu::StringPiece piece(std::string_view text) {
    return icu::StringPiece(text.data(), static_cast<int32_t>(std::min<std::size_t>(
                                             text.size(), std::numeric_limits<int32_t>::max())));
}

std::string joined(const std::vector<std::string>& words, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i != 0) {
            out += separator;
        }
        out += words[i];
    }
    return out;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// In ASCII these are exactly the characters of the White_Space property.
bool isFoldableSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The messages joined by " | " with every occurrence of the token replaced, read only as far
// as limit bytes of the joined text. The result is an exact prefix of the fully replaced text;
// complete is false when text was left out. A token occurrence that might run past the part
// read is cut off before it starts, so no piece of a token survives the cut.
struct JoinedPrefix {
    std::string text;
    bool complete = true;
};

JoinedPrefix joinReplacingToken(const std::vector<std::string>& messages, std::string_view token,
                                std::size_t limit) {
    const std::size_t want = limit + token.size();
    std::string source;
    bool complete = true;
    const auto add = [&](std::string_view part) {
        source.append(part.substr(0, want + 1 - source.size()));
        if (source.size() > want) {
            source.resize(want);
            complete = false;
        }
    };
    for (std::size_t i = 0; i < messages.size() && complete; ++i) {
        if (i != 0) {
            add(" | ");
        }
        if (complete) {
            add(messages[i]);
        }
    }

    // Past this point an occurrence could run on into the part not read.
    const std::size_t m = token.size();
    const std::size_t unsafeFrom =
        complete ? source.size() : (source.size() + 1 >= m ? source.size() + 1 - m : 0);
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t found = m == 0 ? std::string::npos : source.find(token, pos);
        if (found == std::string::npos || found >= unsafeFrom) {
            if (pos < unsafeFrom) {
                out.append(source, pos, std::min(unsafeFrom, source.size()) - pos);
            }
            break;
        }
        out.append(source, pos, found - pos);
        out += redacted;
        pos = found + m;
    }
    return {std::move(out), complete};
}

// A pattern that did not compile is null. Only the built-in patterns come with a test that
// may pass them over.
struct CompiledPattern {
    std::unique_ptr<const icu::RegexPattern> pattern;
    bool (*mayMatch)(std::string_view text) = nullptr;
    std::size_t skipLimit = 0;
};

// Patterns in the order they run.
using CompiledPatterns = std::vector<CompiledPattern>;

std::unique_ptr<const icu::RegexPattern> compile(std::string_view source) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<const icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(piece(source)), 0, status));
    return U_SUCCESS(status) ? std::move(pattern) : nullptr;
}

CompiledPatterns compile(std::span<const std::string_view> sources) {
    CompiledPatterns compiled;
    compiled.reserve(sources.size());
    for (const std::string_view source : sources) {
        compiled.push_back({compile(source)});
    }
    return compiled;
}

// Compiled on first use, once for the process (a static local is initialised exactly once,
// whichever thread comes first). A compiled ICU pattern is immutable and may be shared
// between threads; its matchers may not, so every call makes its own.
const CompiledPatterns& redactionPatterns() {
    static const CompiledPatterns compiled = [] {
        CompiledPatterns out;
        out.reserve(redactionPatternTable.size());
        for (const RedactionPattern& p : redactionPatternTable) {
            out.push_back({compile(p.source), p.mayMatch, p.skipLimit});
        }
        return out;
    }();
    return compiled;
}

// Whether running the pattern over the text provably leaves it as it is: no match is
// possible, and a run that finds nothing could not reach the time limit either. A pattern
// that did not compile always runs, to fail closed.
bool canPassOver(const CompiledPattern& p, std::string_view text) {
    return p.pattern && p.mayMatch && text.size() <= p.skipLimit && !p.mayMatch(text);
}

// Replaces every match of the pattern; none when the pattern is missing or cannot be run to
// the end.
std::optional<std::string> redact(const std::string& text, const icu::RegexPattern* pattern) {
    if (!pattern) {
        return std::nullopt;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(piece(text));
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
    if (U_FAILURE(status) || !matcher) {
        return std::nullopt;
    }
    matcher->setTimeLimit(patternTimeLimit, status);
    // replaceAll() would hide a time-out and hand back a half-redacted text; find(status)
    // reports it.
    const icu::UnicodeString replacement(redacted.data(), static_cast<int32_t>(redacted.size()),
                                         US_INV);
    icu::UnicodeString replaced;
    while (U_SUCCESS(status) && matcher->find(status)) {
        matcher->appendReplacement(replaced, replacement, status);
    }
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    matcher->appendTail(replaced);
    std::string out;
    replaced.toUTF8String(out);
    return out;
}

std::string safeSummary(const std::vector<std::string>& messages, std::string_view token,
                        const CompiledPatterns& patterns) {
    JoinedPrefix prefix = joinReplacingToken(messages, token, joinLimit);
    const std::string ascii = asciiOnly(prefix.text);

    // Runs of white space never take part in a match, so folding them changes no match.
    std::string text;
    text.reserve(ascii.size());
    for (const char c : ascii) {
        if (isFoldableSpace(c)) {
            if (!text.empty() && text.back() == ' ') {
                continue;
            }
            text.push_back(' ');
        } else {
            text.push_back(c);
        }
    }
    bool complete = prefix.complete;
    if (text.size() > patternLimit) {
        text.resize(patternLimit + 1);
        complete = false;
    }
    if (!complete) {
        // Cut at a space, so that every run the patterns see is whole.
        const std::size_t space = text.rfind(' ');
        if (space == std::string::npos) {
            return std::string(redacted);
        }
        text.resize(space + 1);
    }

    for (const auto& pattern : patterns) {
        if (canPassOver(pattern, text)) {
            continue;
        }
        auto replaced = redact(text, pattern.pattern.get());
        if (!replaced) {
            return std::string(redacted);
        }
        text = std::move(*replaced);
    }

    std::string summary = joined(whitespaceWords(text), " ");
    if (summary.size() > maxSummaryLength) {
        summary.resize(maxSummaryLength);
    }
    return summary;
}

std::string flag(bool value) {
    return value ? "true" : "false";
}

}  // namespace

std::string asciiOnly(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            out.push_back(text[i++]);
            continue;
        }
        // Any other lead byte starts a scalar above U+007F, or is malformed: one space.
        out.push_back(' ');
        i += scalarAt(text, i).length;
    }
    return out;
}

std::vector<std::string> whitespaceWords(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        bool white = false;
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            white = isFoldableSpace(text[i]);
        } else {
            const Scalar s = multiByteScalarAt(text, i);
            length = s.length;
            white = s.valid() && u_isUWhiteSpace(s.value);
        }
        if (white) {
            if (i > start) {
                words.emplace_back(text.substr(start, i - start));
            }
            start = i + length;
        }
        i += length;
    }
    if (text.size() > start) {
        words.emplace_back(text.substr(start));
    }
    return words;
}

namespace {

// Hands each run of ASCII letters (not joined to marks around it) to take, in order.
template <class Take>
void forEachLetterWord(std::string_view text, Take&& take) {
    std::string word;
    bool afterPrepend = false;
    for (std::size_t i = 0; i < text.size();) {
        const Scalar s = scalarAt(text, i);
        i += s.length;
        const bool letter = s.valid() && isAsciiLetter(s.value) && !afterPrepend;
        afterPrepend = s.valid() && joinsNextCharacter(s.value);
        if (letter) {
            // A following combining mark (or joiner) makes it a different character.
            bool extended = false;
            if (i < text.size()) {
                const Scalar next = scalarAt(text, i);
                extended = next.valid() && extendsCharacter(next.value);
            }
            if (!extended) {
                word.push_back(static_cast<char>(s.value));
                continue;
            }
        }
        if (!word.empty()) {
            take(word);
            word.clear();
        }
    }
    if (!word.empty()) {
        take(word);
    }
}

}  // namespace

std::vector<std::string> letterWords(std::string_view text) {
    std::vector<std::string> words;
    forEachLetterWord(text, [&](std::string& word) { words.push_back(std::move(word)); });
    return words;
}

bool isNoActiveSubscriptionMessage(std::string_view text) {
    // Read for every zone without a plan, so joined as they come rather than through a list.
    std::string words;
    words.reserve(text.size());
    forEachLetterWord(text, [&](const std::string& word) {
        if (!words.empty()) {
            words += ' ';
        }
        words += word;
    });
    return std::any_of(noActiveSubscriptionPhrases.begin(), noActiveSubscriptionPhrases.end(),
                       [&](std::string_view phrase) { return contains(words, phrase); });
}

bool saysNoActiveSubscription(std::int64_t status, const std::vector<APIStatus::Item>& items) {
    if (status != 404) {
        return false;
    }
    bool only1207 = false;
    for (const auto& item : items) {
        if (item.code) {
            if (*item.code != 1207 || only1207) {
                return false;
            }
            only1207 = true;
        }
    }
    return only1207 && std::any_of(items.begin(), items.end(), [](const APIStatus::Item& item) {
               return item.message && isNoActiveSubscriptionMessage(lowercased(*item.message));
           });
}

BillingError::RequestFailure makeRequestFailure(std::int64_t status,
                                                const std::vector<APIStatus::Item>& items,
                                                std::string_view path, std::string_view token) {
    BillingError::RequestFailure failure;
    failure.status = status;
    std::vector<std::string> messages;
    for (const auto& item : items) {
        if (item.code) {
            failure.codes.push_back(*item.code);
        }
        if (item.message) {
            messages.push_back(*item.message);
        }
    }

    // Built once for the process, whichever thread comes first.
    static const std::unordered_set<std::string_view> allowed(allowedMessageWords.begin(),
                                                              allowedMessageWords.end());
    for (const auto& message : messages) {
        const std::string lowered = lowercased(message);
        if (contains(lowered, "subscription") &&
            std::any_of(noSubscriptionPhrases.begin(), noSubscriptionPhrases.end(),
                        [&](std::string_view phrase) { return contains(lowered, phrase); })) {
            failure.noSubscriptionMessage = true;
        }
        if (contains(lowered, "not found")) {
            failure.notFoundMessage = true;
        }
        if (isNoActiveSubscriptionMessage(lowered)) {
            failure.noActiveSubscription = true;
        }
        for (auto& word : letterWords(lowered)) {
            if (failure.messageWords.size() == maxMessageWords) {
                break;
            }
            failure.messageWords.push_back(allowed.contains(word) ? std::move(word) : "_");
        }
    }

    if (status == 404 && failure.codes == std::vector<std::int64_t>{1207} &&
        path.starts_with("/zones/") && path.ends_with("/subscription")) {
        failure.safeSummary = makeSafeSummary(messages, token);
    }
    return failure;
}

std::string makeSafeSummary(const std::vector<std::string>& messages, std::string_view token) {
    return safeSummary(messages, token, redactionPatterns());
}

namespace detail {

std::string makeSafeSummaryWith(const std::vector<std::string>& messages, std::string_view token,
                                const std::vector<std::string_view>& patterns) {
    return safeSummary(messages, token, compile(patterns));
}

std::vector<std::string_view> redactionPatternSources() {
    std::vector<std::string_view> sources;
    for (const RedactionPattern& p : redactionPatternTable) {
        sources.push_back(p.source);
    }
    return sources;
}

}  // namespace detail

std::string unavailableNote(std::string_view label, const std::exception& error) {
    std::string note(label);
    const auto* billing = dynamic_cast<const BillingError*>(&error);
    if (!billing) {
        return note + " unavailable: network or invalid response";
    }
    switch (billing->kind()) {
        case BillingError::Case::httpStatus:
            return note + " unavailable: HTTP " + std::to_string(billing->status());
        case BillingError::Case::requestFailure: {
            const auto& f = billing->failure();
            std::vector<std::string> codes;
            for (const auto code : f.codes) {
                codes.push_back(std::to_string(code));
            }
            note += " unavailable: HTTP " + std::to_string(f.status);
            note += ", codes=" + joined(codes, ",");
            note += ", no_subscription_message=" + flag(f.noSubscriptionMessage);
            note += ", not_found_message=" + flag(f.notFoundMessage);
            note += ", no_active_subscription=" + flag(f.noActiveSubscription);
            note += ", message_words=" + joined(f.messageWords, ",");
            if (f.safeSummary) {
                note += ", summary=" + *f.safeSummary;
            }
            return note;
        }
        case BillingError::Case::decoding:
            return note + " unavailable: decoding path=" + billing->path();
        case BillingError::Case::insufficientPermissions:
            return note + " unavailable: HTTP 403";
        case BillingError::Case::answerTooLarge:
            return note + " unavailable: answer too large";
        default:
            return note + " unavailable: network or invalid response";
    }
}

std::string unavailableNote(std::string_view label, std::exception_ptr error) {
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return unavailableNote(label, e);
        } catch (...) {
        }
    }
    return std::string(label) + " unavailable: network or invalid response";
}

}  // namespace spendlark
