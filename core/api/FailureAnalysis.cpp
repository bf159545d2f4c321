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

// ICU syntax; every backslash belongs to the pattern.
constexpr std::array<std::string_view, 8> redactionPatternSources = {
    R"re((?i)\b(?:https?|ftp)://[^\s<>"']+)re",
    R"re((?i)\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b)re",
    R"re((?i)\b(?:[A-Z0-9-]+\.)+[A-Z]{2,}\b)re",
    R"re((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)re",
    R"re((?i)\b[0-9a-f]{16,}\b)re",
    R"re(\b[A-Za-z0-9_-]{16,}\b)re",
    R"re(\b[A-Za-z0-9_]+-[A-Za-z0-9_-]+\b)re",
    "[$\u20AC\u00A3]?[-+]?\\d[\\d,.]*%?",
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
struct Scalar {
    std::optional<UChar32> value;
    std::size_t length = 1;
};

Scalar scalarAt(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        return {lead, 1};
    }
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
        return {std::nullopt, 1};
    }
    if (text.size() - i < length) {
        return {std::nullopt, 1};
    }
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char b = byte(i + k);
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) {
            return {std::nullopt, 1};
        }
        value = (value << 6) | (b & 0x3F);
    }
    return {value, length};
}

bool isAsciiLetter(UChar32 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether c joins the character before it into one user-perceived character.
bool extendsCharacter(UChar32 c) {
    const auto kind = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
    return kind == U_GCB_EXTEND || kind == U_GCB_ZWJ || kind == U_GCB_SPACING_MARK;
}

bool joinsNextCharacter(UChar32 c) {
    return u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK) == U_GCB_PREPEND;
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

// Patterns in the order they run; a pattern that did not compile is null.
using CompiledPatterns = std::vector<std::unique_ptr<const icu::RegexPattern>>;

CompiledPatterns compile(std::span<const std::string_view> sources) {
    CompiledPatterns compiled;
    compiled.reserve(sources.size());
    for (const std::string_view source : sources) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<const icu::RegexPattern> pattern(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(piece(source)), 0, status));
        compiled.push_back(U_SUCCESS(status) ? std::move(pattern) : nullptr);
    }
    return compiled;
}

// Compiled on first use, once for the process (a static local is initialised exactly once,
// whichever thread comes first). A compiled ICU pattern is immutable and may be shared
// between threads; its matchers may not, so every call makes its own.
const CompiledPatterns& redactionPatterns() {
    static const CompiledPatterns compiled = compile(redactionPatternSources);
    return compiled;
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
        auto replaced = redact(text, pattern.get());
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
        const Scalar s = scalarAt(text, i);
        out.push_back(s.value && *s.value < 0x80 ? static_cast<char>(*s.value) : ' ');
        i += s.length;
    }
    return out;
}

std::vector<std::string> whitespaceWords(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Scalar s = scalarAt(text, i);
        if (s.value && u_isUWhiteSpace(*s.value)) {
            if (i > start) {
                words.emplace_back(text.substr(start, i - start));
            }
            start = i + s.length;
        }
        i += s.length;
    }
    if (text.size() > start) {
        words.emplace_back(text.substr(start));
    }
    return words;
}

std::vector<std::string> letterWords(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool afterPrepend = false;
    for (std::size_t i = 0; i < text.size();) {
        const Scalar s = scalarAt(text, i);
        i += s.length;
        const bool letter = s.value && isAsciiLetter(*s.value) && !afterPrepend;
        afterPrepend = s.value && joinsNextCharacter(*s.value);
        if (letter) {
            // A following combining mark (or joiner) makes it a different character.
            bool extended = false;
            if (i < text.size()) {
                const Scalar next = scalarAt(text, i);
                extended = next.value && extendsCharacter(*next.value);
            }
            if (!extended) {
                word.push_back(static_cast<char>(*s.value));
                continue;
            }
        }
        if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) {
        words.push_back(std::move(word));
    }
    return words;
}

bool isNoActiveSubscriptionMessage(std::string_view text) {
    const std::string words = joined(letterWords(text), " ");
    return std::any_of(noActiveSubscriptionPhrases.begin(), noActiveSubscriptionPhrases.end(),
                       [&](std::string_view phrase) { return contains(words, phrase); });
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

    const std::unordered_set<std::string_view> allowed(allowedMessageWords.begin(),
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
