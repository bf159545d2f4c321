/*
 * Checks how a failed API answer is turned into findings and into text that can be shown without
 * giving away secrets. Small text functions split a message into words; makeRequestFailure uses
 * the status, codes, messages and path to set flags, masked words and sometimes a summary;
 * makeSafeSummary produces that redacted text, and unavailableNote turns an error into one line.
 * Nearly all tests are tables whose rows are named through SCOPED_TRACE. Where a quicker way to a
 * result exists, a test compares it with the full one, so both have to change together.
 */
#include "core/api/FailureAnalysis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/model/Cancellation.h"

namespace spendlark {
namespace {

using Words = std::vector<std::string>;

// ASCII passes unchanged, control characters and NUL included, and each other scalar becomes one
// space however many bytes it takes. Malformed input costs one space per byte: "a\xff\xfe b" gets
// two spaces beside the one it had. The NUL rows give their length because a plain literal would
// end at the NUL.
TEST(TextPiecesTest, AsciiOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain \t\x7f text", "plain \t\x7f text"},
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
        {"caf\u00e9!", "caf !"},    // precomposed: one space
        {"cafe\u0301!", "cafe !"},  // combining accent: the letter and a space
        {"a\U0001F600b", "a b"},    // four bytes, one scalar
        {"\u20ac5", " 5"},
        {"a\xff\xfe b", "a   b"},  // malformed bytes: a space each
        {"a\xe2\x82", "a  "},      // truncated sequence
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(asciiOnly(in), out);
    }
}

// Splits at Unicode white space too, such as the no-break space and the line separator, and runs
// of it yield no empty words. Punctuation and accented letters stay in their word.
TEST(TextPiecesTest, WhitespaceWords) {
    const std::vector<std::pair<std::string, Words>> cases = {
        {"", {}},
        {"   ", {}},
        {"one", {"one"}},
        {"  a\tb\n\nc\r\n d  ", {"a", "b", "c", "d"}},
        {"a\vb\fc", {"a", "b", "c"}},
        {"a\u00a0b\u2028c\u3000d\u0085e", {"a", "b", "c", "d", "e"}},
        {"caf\u00e9 x-y", {"caf\u00e9", "x-y"}},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(whitespaceWords(in), out);
    }
}

TEST(TextPiecesTest, LetterWords) {
    const std::vector<std::pair<std::string, Words>> cases = {
        {"", {}},
        {"zone doesn't have", {"zone", "doesn", "t", "have"}},
        {"zone doesn\u2019t have", {"zone", "doesn", "t", "have"}},
        {"abc123def 42", {"abc", "def"}},
        {"Zone_ID=x", {"Zone", "ID", "x"}},
        {"caf\u00e9 ok", {"caf", "ok"}},
        {"cafe\u0301 ok", {"caf", "ok"}},  // e with a combining mark is not a letter
        {"ab\u200dcd", {"a", "cd"}},       // joiner binds to the b
        {"a\u0600bc", {"a", "c"}},         // prepended mark binds to the b
        {"\u00e9\u00e8", {}},
        {"x\xffy", {"x", "y"}},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(letterWords(in), out);
    }
}

// What lies between the words does not matter, so hyphens, line breaks and both kinds of
// apostrophe match, and "core" may stand before "subscription". The words themselves must be
// separate: "activesubscription" does not count.
TEST(TextPiecesTest, NoActiveSubscriptionMessage) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"no active subscription", true},
        {"zone has no active subscription.", true},
        {"this zone does not have an active subscription", true},
        {"zone doesn't have an active subscription", true},
        {"zone doesn\u2019t have an active subscription", true},
        {"does not have an active core subscription", true},
        {"no   active\ncore subscription", true},
        {"no-active-subscription", true},
        {"No active subscription", false},  // callers lowercase first
        {"no subscription", false},
        {"no activesubscription", false},
        {"", false},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(isNoActiveSubscriptionMessage(in), out);
    }
}

// Either part may be missing, and a missing message is not the same as an empty one.
APIStatus::Item item(std::optional<std::int64_t> code, std::optional<std::string> message) {
    return APIStatus::Item{code, std::move(message)};
}

// The status, items and path are the input of makeRequestFailure; the fields after them are the
// findings expected from it.
struct FailureCase {
    std::string name;
    std::int64_t status;
    std::vector<APIStatus::Item> items;
    std::string path;
    std::vector<std::int64_t> codes;
    // Can differ from noActiveSubscription. With a typographic apostrophe in "doesn't" this flag
    // stays false while the other is set; for "SUBSCRIPTION NOT FOUND" it is the other way round.
    bool noSubscriptionMessage;
    bool notFoundMessage;
    bool noActiveSubscription;
    // Lowercased words of all messages in order. A word outside the known vocabulary appears as
    // "_", so free text from the server does not get through.
    Words words;
    // No value means that a summary is not given for this kind of failure; an empty string means
    // that it is given but the messages held nothing.
    std::optional<std::string> summary;
};

TEST(MakeRequestFailureTest, Findings) {
    // A summary needs all of these at once: status 404, 1207 as the only code, and this zone
    // subscription path. The rows below break one condition at a time.
    const std::string zonePath = "/zones/023e105f4ecef8ad9ca31a8372d0c353/subscription";
    const std::string accountPath = "/accounts/abc/subscriptions";
    const std::string doesnt = "The zone doesn't have an active subscription";
    Words many;
    std::string manyText;
    for (int i = 0; i < 45; ++i) {
        // Even steps add "word", which is not in the vocabulary and is expected as "_"; odd steps
        // add "zone", which is kept.
        manyText += i % 2 ? "zone " : "word ";
        many.push_back(i % 2 ? "zone" : "_");
    }
    // The text has 45 words but only the first 40 are reported, here 20 masked and 20 kept.
    many.resize(40);

    // Codes are collected from the items that have one, and words from the items that have a
    // message, so the two lists need not line up. In the last row "example.com" counts as two
    // words and gives two masks, while the summary replaces it with a single marker.
    const std::vector<FailureCase> cases = {
        {"no status body", 500, {}, accountPath, {}, false, false, false, {}, std::nullopt},
        {"1207 without message on a zone",
         404,
         {item(1207, std::nullopt)},
         zonePath,
         {1207},
         false,
         false,
         false,
         {},
         ""},
        {"two codes give no summary",
         404,
         {item(1207, "x"), item(1000, std::nullopt)},
         zonePath,
         {1207, 1000},
         false,
         false,
         false,
         {"_"},
         std::nullopt},
        {"account path gives no summary",
         404,
         {item(1207, "x")},
         accountPath,
         {1207},
         false,
         false,
         false,
         {"_"},
         std::nullopt},
        {"another status gives no summary",
         403,
         {item(1207, "x")},
         zonePath,
         {1207},
         false,
         false,
         false,
         {"_"},
         std::nullopt},
        {"items without codes",
         400,
         {item(std::nullopt, "a"), item(7, std::nullopt), item(8, "b")},
         accountPath,
         {7, 8},
         false,
         false,
         false,
         {"a", "_"},
         std::nullopt},
        {"ascii apostrophe",
         404,
         {item(1000, doesnt)},
         accountPath,
         {1000},
         true,
         false,
         true,
         {"the", "zone", "_", "t", "have", "an", "active", "subscription"},
         std::nullopt},
        {"typographic apostrophe",
         404,
         {item(1000, "The zone doesn\u2019t have an active subscription")},
         accountPath,
         {1000},
         false,
         false,
         true,
         {"the", "zone", "_", "t", "have", "an", "active", "subscription"},
         std::nullopt},
        {"upper case is lowered",
         404,
         {item(1000, "SUBSCRIPTION NOT FOUND")},
         accountPath,
         {1000},
         true,
         true,
         false,
         {"subscription", "not", "found"},
         std::nullopt},
        {"full lowercase mapping",
         404,
         {item(1000, "\u0130 NO SUBSCRIPTION")},
         accountPath,
         {1000},
         true,
         false,
         false,
         {"no", "subscription"},
         std::nullopt},
        {"not found without subscription",
         404,
         {item(1000, "Resource not found")},
         accountPath,
         {1000},
         false,
         true,
         false,
         {"resource", "not", "found"},
         std::nullopt},
        {"findings across messages",
         404,
         {item(1, "subscription missing"), item(2, "Has No active Subscription")},
         accountPath,
         {1, 2},
         true,
         false,
         true,
         {"subscription", "missing", "has", "no", "active", "subscription"},
         std::nullopt},
        {"digits split words",
         404,
         {item(1, "Plan42x was 1207 invalid")},
         accountPath,
         {1},
         false,
         false,
         false,
         {"plan", "_", "was", "_"},
         std::nullopt},
        {"at most forty words",
         404,
         {item(1, manyText)},
         accountPath,
         {1},
         false,
         false,
         false,
         many,
         std::nullopt},
        {"zone summary redacts",
         404,
         {item(1207, "Zone example.com has no subscription: see https://x.y/z")},
         zonePath,
         {1207},
         true,
         false,
         false,
         {"zone", "_", "_", "has", "no", "subscription", "_", "_", "_", "_", "_"},
         "Zone [redacted] has no subscription: see [redacted]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = makeRequestFailure(c.status, c.items, c.path, "tok");
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.codes, c.codes);
        EXPECT_EQ(f.noSubscriptionMessage, c.noSubscriptionMessage);
        EXPECT_EQ(f.notFoundMessage, c.notFoundMessage);
        EXPECT_EQ(f.noActiveSubscription, c.noActiveSubscription);
        EXPECT_EQ(f.messageWords, c.words);
        // Compared as optionals, so a missing summary and an empty one do not pass for each other.
        EXPECT_EQ(f.safeSummary, c.summary);
    }
}

// The messages are given in the order in which they are joined. An empty token means that there is
// none to hide.
struct SummaryCase {
    std::string name;
    Words messages;
    std::string token;
    std::string expected;
};

// The quick finding agrees with the failure that would otherwise be built.
TEST(MakeRequestFailureTest, NoActiveSubscriptionWithoutBuildingTheFailure) {
    const std::string doesnt = "The zone doesn't have an active subscription";
    struct Case {
        const char* name;
        std::int64_t status;
        std::vector<APIStatus::Item> items;
        bool says;
    };
    // The code has to occur exactly once among the items, so a repeated 1207 is as wrong as a
    // second, different code. An item without a code does not disturb this, and its message still
    // counts.
    const std::vector<Case> cases = {
        {"the usual answer", 404, {item(1207, doesnt)}, true},
        {"said by an item without a code",
         404,
         {item(std::nullopt, doesnt), item(1207, "x")},
         true},
        {"no message", 404, {item(1207, std::nullopt)}, false},
        {"another message", 404, {item(1207, "Zone not found")}, false},
        {"two codes", 404, {item(1207, doesnt), item(1000, std::nullopt)}, false},
        {"the code twice", 404, {item(1207, doesnt), item(1207, doesnt)}, false},
        {"another status", 403, {item(1207, doesnt)}, false},
        {"no items", 404, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failure = makeRequestFailure(c.status, c.items, "/zones/z/subscription", "t");
        EXPECT_EQ(saysNoActiveSubscription(c.status, c.items), c.says);
        // Derives the same answer from the full failure. Both are held to the expected value, so a
        // change to just one of the two ways shows up here.
        EXPECT_EQ(failure.status == 404 && failure.codes == std::vector<std::int64_t>{1207} &&
                      failure.noActiveSubscription,
                  c.says);
    }
}

TEST(MakeSafeSummaryTest, Redacts) {
    // Messages are joined with " | " after white space is folded. The token goes before the
    // patterns run: "tok.example.com" first becomes "[redacted].example.com", and then the rest is
    // taken for a host name, which gives two markers. A run of fifteen letters is the longest
    // shown here to stay, and signs, currency and percent marks go together with their number.
    const std::vector<SummaryCase> cases = {
        {"nothing to redact", {"Zone has no subscription"}, "", "Zone has no subscription"},
        {"no messages", {}, "tok", ""},
        {"messages are joined", {"first", "second"}, "", "first | second"},
        {"token",
         {"bad token Abc!Def here", "Abc!Def"},
         "Abc!Def",
         "bad token [redacted] here | [redacted]"},
        {"empty token leaves the text", {"keep Abc!Def"}, "", "keep Abc!Def"},
        {"web addresses",
         {"see http://a.b/c?d=1 and FTP://host/x\"q"},
         "",
         "see [redacted] and [redacted]\"q"},
        {"mail addresses",
         {"write to Ops.Team+x@Mail.Example.org now"},
         "",
         "write to [redacted] now"},
        {"host names", {"zone shop.example.co.uk is paused"}, "", "zone [redacted] is paused"},
        {"uuids", {"id 123e4567-e89b-12d3-a456-426614174000."}, "", "id [redacted]."},
        {"hex runs", {"zone 023E105F4ECEF8AD9CA31A8372D0C353 gone"}, "", "zone [redacted] gone"},
        {"long word runs", {"key aB_cD-eF_gH-iJ_kL_ end"}, "", "key [redacted] end"},
        {"hyphenated words", {"a pay-as-you-go plan"}, "", "a [redacted] plan"},
        {"numbers and amounts",
         {"pay $1,234.50 or 12% of -3 by 2025"},
         "",
         "pay [redacted] or [redacted] of [redacted] by [redacted]"},
        {"non-ascii becomes space", {"caf\u00e9\u00a0cr\u00e8me"}, "", "caf cr me"},
        {"white space folds", {"  a \t\n b  ", " c"}, "", "a b | c"},
        {"fifteen letters stay", {"abcdefghijklmno"}, "", "abcdefghijklmno"},
        {"token inside a host name", {"at tok.example.com"}, "tok", "at [redacted].[redacted]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(makeSafeSummary(c.messages, c.token), c.expected);
    }
}

TEST(MakeSafeSummaryTest, KeepsTheFirst240Characters) {
    std::string text;
    // Five characters a hundred times make 500, well over the limit.
    for (int i = 0; i < 100; ++i) {
        text += "word ";
    }
    const std::string summary = makeSafeSummary({text}, "");
    EXPECT_EQ(summary.size(), 240u);
    // 240 characters are 48 whole words with their spaces, so the result ends in a space: it is
    // not trimmed again after the cut.
    EXPECT_EQ(summary, text.substr(0, 240));
}

// Hostile texts must neither hang the patterns nor let a piece of a secret through.
TEST(MakeSafeSummaryTest, BoundedOnHostileText) {
    std::string dotted;
    for (int i = 0; i < 80000; ++i) {
        dotted += "a.";
    }
    // The run has 160000 characters and no white space, so reading stops inside it and the whole
    // run is dropped. With nothing else in the text only the marker is left.
    EXPECT_EQ(makeSafeSummary({dotted}, ""), "[redacted]");
    EXPECT_EQ(makeSafeSummary({"Zone missing " + dotted}, ""), "Zone missing");
    // The second message is dropped but the separator before it stays, without its trailing space.
    EXPECT_EQ(makeSafeSummary({"Zone missing", dotted}, ""), "Zone missing |");
    // Short enough to reach the patterns, long enough to hit their time limit: never a
    // half-redacted text.
    EXPECT_EQ(makeSafeSummary({"Zone " + dotted.substr(0, 4080) + " 12 end"}, ""), "[redacted]");

    // A secret that straddles where reading stops is dropped whole, not cut.
    const std::string token = "tok en";
    // The token starts two characters after the padding, around 65536. With 65520 it ends before
    // that point, with 65530 and 65533 it lies across it, and with the last two it starts beyond
    // it. As it contains a space, cutting at white space alone could leave "tok" behind.
    for (std::size_t pad : {65520u, 65530u, 65533u, 65536u, 65540u}) {
        SCOPED_TRACE(pad);
        const std::string message = std::string(pad, ' ') + "x " + token + " y" + dotted;
        const std::string summary = makeSafeSummary({message}, token);
        // Neither the marker nor the rest of the message contains "tok" or "en", so a hit can only
        // be a piece of the token.
        EXPECT_EQ(summary.find("tok"), std::string::npos);
        EXPECT_EQ(summary.find("en"), std::string::npos);
    }
}

// The patterns are compiled once and shared; one that does not compile must still fail
// closed rather than let its kind of secret through.
TEST(MakeSafeSummaryTest, PatternThatDoesNotCompileFailsClosed) {
    const std::vector<std::string> messages = {"zone 12 gone"};
    struct Case {
        std::string name;
        std::vector<std::string> messages;
        std::vector<std::string_view> patterns;
        std::string expected;
    };
    // One bad pattern turns the whole text into the marker, wherever it stands in the list. The
    // last row shows that this holds even when the message has nothing to hide.
    const std::vector<Case> cases = {
        {"all compile", messages, {R"(\d+)"}, "zone [redacted] gone"},
        {"last does not compile", messages, {R"(\d+)", "(unclosed"}, "[redacted]"},
        {"first does not compile", messages, {"(unclosed", R"(\d+)"}, "[redacted]"},
        {"nothing it could match", {"zone gone"}, {"[z-a]"}, "[redacted]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the patterns as an argument, which lets the test supply broken ones;
        // makeSafeSummary() has no such parameter.
        EXPECT_EQ(detail::makeSafeSummaryWith(c.messages, "", c.patterns), c.expected);
    }
}

// makeSafeSummary() passes over a pattern that cannot match; running every pattern over every
// text must give the same summary, time-outs included.
TEST(MakeSafeSummaryTest, ShortcutsGiveTheSameSummaryAsRunningEveryPattern) {
    // Repeats the unit and cuts to the exact size, perhaps inside a unit: "a-." at 1000 is 333
    // units and one "a". The unit must not be empty, or the loop would not end.
    const auto repeated = [](std::string_view unit, std::size_t size) {
        std::string text;
        while (text.size() < size) {
            text += unit;
        }
        text.resize(size);
        return text;
    };
    struct Case {
        std::string name;
        Words messages;
        std::string token;
    };
    // Rows that match a pattern stand beside near misses that hold only its telling character,
    // such as an "@" with spaces around it or a dot at the end. A shortcut that passes over a
    // pattern too readily fails on the first kind.
    std::vector<Case> cases = {
        {"plain sentence", {"The zone does not have an active subscription."}, ""},
        {"empty", {}, ""},
        {"empty message", {""}, "tok"},
        {"web address", {"see https://dash.example.com/x?id=1 now"}, ""},
        {"scheme without slashes", {"see https:dash and ftp:/x"}, ""},
        {"slashes without scheme", {"a :// b"}, ""},
        {"mail address", {"mail ops@example.com"}, ""},
        {"at sign alone", {"meet @ noon, a@b, x@y.z"}, ""},
        {"host name", {"zone shop.example.co.uk paused"}, ""},
        {"dot before one letter", {"a.b c.d1 e.f-g"}, ""},
        {"dot at the end", {"paused."}, ""},
        {"uuid", {"id 123e4567-e89b-12d3-a456-426614174000"}, ""},
        {"uuid in upper case", {"id 123E4567-E89B-12D3-A456-426614174000"}, ""},
        {"hex run", {"zone 023e105f4ecef8ad9ca31a8372d0c353"}, ""},
        {"fifteen hex digits", {"zone 023e105f4ecef8a"}, ""},
        {"sixteen word characters", {"key abcdefghijklmnop"}, ""},
        {"fifteen with a hyphen", {"key abcdefg-hijklmn end"}, ""},
        {"hyphenated word", {"a pay-as-you-go plan"}, ""},
        {"hyphens without a word before", {"a - b -c --d"}, ""},
        {"word before double hyphen", {"a--b and x-- y"}, ""},
        {"underscores", {"snake_case_name _-_"}, ""},
        {"amounts", {"pay $1,234.50 or 12% of -3"}, ""},
        {"digit alone", {"7"}, ""},
        {"no digits", {"pay $ or % of - +"}, ""},
        {"non-ascii", {"caf\u00e9\u00a0cr\u00e8me \u20ac5 \u00a3"}, ""},
        {"malformed bytes", {"zone \xff\xfe-\xc3 name"}, ""},
        {"control characters", {std::string("a\0b.c\x01-d", 8)}, ""},
        {"token", {"bad token Abc.Def-12 here", "Abc.Def-12"}, "Abc.Def-12"},
        {"token that completes a match", {"x@example.com"}, "@"},
        {"several messages", {"zone gone", "see shop.example.com", "code 1207"}, ""},
        {"everything",
         {"Zone 023E105F4ECEF8AD9CA31A8372D0C353 on shop.example.com: mail "
          "a-b@c.io, pay $5 at http://x.y/z, id 123e4567-e89b-12d3-a456-"
          "426614174000, key aB_cD-eF_gH-iJ_kL_"},
         ""},
    };
    // Around the length up to which the backtracking patterns are passed over, with texts
    // that make them backtrack the most, and the hostile dotted run that times out.
    for (const std::string_view unit : {"a.", "a-", "a-.", "1.", "a.1.", "ab-", "a.a@"}) {
        // The sizes lie close around 1024, one below and one above included, and then go up to
        // 4096. Seven units in seven sizes add 49 rows.
        for (const std::size_t size : {1000u, 1023u, 1024u, 1025u, 1100u, 2048u, 4096u}) {
            cases.push_back(
                {std::string(unit) + " x" + std::to_string(size), {repeated(unit, size)}, ""});
        }
    }
    // The text that BoundedOnHostileText expects to run into the time limit: both ways must give
    // up with the same result.
    cases.push_back({"dotted run with a number", {"Zone " + repeated("a.", 4080) + " 12 end"}, ""});
    // Harmless prose, but at 5000 characters longer than the sizes above and far longer than a
    // summary may be.
    cases.push_back({"long sentence", {repeated("The zone has no subscription. ", 5000)}, ""});

    const std::vector<std::string_view> everyPattern = detail::redactionPatternSources();
    // Pins the list that the comparison runs on: a pattern added or removed stops the test here,
    // and this number has to follow.
    ASSERT_EQ(everyPattern.size(), 8u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Checks agreement only, not whether the summary is right; the Redacts table does that.
        EXPECT_EQ(makeSafeSummary(c.messages, c.token),
                  detail::makeSafeSummaryWith(c.messages, c.token, everyPattern));
    }
}

// Every call makes its own matchers over the shared patterns.
TEST(MakeSafeSummaryTest, SameSummariesFromManyThreads) {
    // The rows need different patterns, for hex runs, host names, amounts and mail addresses, and
    // the last one needs none. Threads therefore use the shared patterns in different ways at the
    // same time.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Zone 023E105F4ECEF8AD9CA31A8372D0C353 on shop.example.com gone",
         "Zone [redacted] on [redacted] gone"},
        {"pay $1,234.50 to ops@example.com", "pay [redacted] to [redacted]"},
        {"No active subscription", "No active subscription"},
    };
    // The threads only count; the total is checked once at the end. Eight threads with 50 rounds
    // of three rows make 1200 summaries.
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                for (const auto& [message, expected] : cases) {
                    if (makeSafeSummary({message}, "") != expected) {
                        ++wrong;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        // The threads refer to `cases` and `wrong` on this stack frame, so all of them must end
        // before the count is read and the frame goes.
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

struct NoteCase {
    std::string name;
    // A pointer to the exception can hold any thrown value, so the table can include an int and no
    // error at all.
    std::exception_ptr error;
    std::string expected;
};

TEST(UnavailableNoteTest, Texts) {
    // Has no safeSummary, so its note ends after the message words.
    BillingError::RequestFailure failure;
    failure.status = 404;
    failure.codes = {1207, 1000};
    failure.noSubscriptionMessage = true;
    failure.messageWords = {"zone", "_", "t"};
    failure.noActiveSubscription = true;
    BillingError::RequestFailure withSummary;
    withSummary.status = 404;
    withSummary.codes = {1207};
    // Set but empty: the note then still ends in "summary=", unlike a failure that has no summary.
    withSummary.safeSummary = "";
    BillingError::RequestFailure summarised = withSummary;
    summarised.safeSummary = "Zone [redacted] gone";
    summarised.notFoundMessage = true;

    // The parameter has the error's own type, so the exception keeps that type and can be told
    // apart when it is caught.
    const auto e = [](auto error) { return std::make_exception_ptr(error); };
    // The fallback for errors that get no text of their own. The wording of a foreign exception is
    // not passed on: "Could not resolve host" does not appear in its note.
    const std::string other = "zones unavailable: network or invalid response";
    // Among the BillingErrors here, a status, a request failure, a decoding path, missing
    // permissions and an oversized answer have their own text. Lists are joined with commas, and
    // an empty list leaves nothing after the equals sign.
    const std::vector<NoteCase> cases = {
        {"http status", e(BillingError::httpStatus(500)), "zones unavailable: HTTP 500"},
        {"request failure", e(BillingError::requestFailure(failure)),
         "zones unavailable: HTTP 404, codes=1207,1000, no_subscription_message=true, "
         "not_found_message=false, no_active_subscription=true, message_words=zone,_,t"},
        {"empty summary", e(BillingError::requestFailure(withSummary)),
         "zones unavailable: HTTP 404, codes=1207, no_subscription_message=false, "
         "not_found_message=false, no_active_subscription=false, message_words=, summary="},
        {"summary", e(BillingError::requestFailure(summarised)),
         "zones unavailable: HTTP 404, codes=1207, no_subscription_message=false, "
         "not_found_message=true, no_active_subscription=false, message_words=, "
         "summary=Zone [redacted] gone"},
        {"empty lists", e(BillingError::requestFailure({})),
         "zones unavailable: HTTP 0, codes=, no_subscription_message=false, "
         "not_found_message=false, no_active_subscription=false, message_words="},
        {"decoding", e(BillingError::decoding("result.Index 3.name")),
         "zones unavailable: decoding path=result.Index 3.name"},
        {"decoding at the document", e(BillingError::decoding("")),
         "zones unavailable: decoding path="},
        {"insufficient permissions", e(BillingError::insufficientPermissions()),
         "zones unavailable: HTTP 403"},
        {"invalid token", e(BillingError::invalidToken()), other},
        {"api failure", e(BillingError::apiFailure()), other},
        {"invalid response", e(BillingError::invalidResponse()), other},
        {"answer too large", e(BillingError::answerTooLarge()),
         "zones unavailable: answer too large"},
        {"unsupported account", e(BillingError::unsupportedAccount()), other},
        {"no billing cycle", e(BillingError::noBillingCycle()), other},
        {"cancellation", e(CancellationError()), other},
        {"network error", e(std::runtime_error("Could not resolve host")), other},
        {"not an exception", e(42), other},
        {"no error", nullptr, other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unavailableNote("zones", c.error), c.expected);
    }
    // The note can also be made from a BillingError directly, without an exception pointer. The
    // label is used as given, spaces included.
    EXPECT_EQ(unavailableNote("zone subscription", BillingError::httpStatus(429)),
              "zone subscription unavailable: HTTP 429");
}

}  // namespace
}  // namespace spendlark
