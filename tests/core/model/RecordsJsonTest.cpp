/*
 * Pins down how records are read from and written to JSON, and how they compare, hash and add up.
 * Most tests decode a small literal and check its fields, or pass it to expectFailure to check the
 * error's kind and its dotted path. Others encode a value and compare the text, or decode it again
 * to show that nothing was lost. The snapshot tests share kWorkedExample, which one of them
 * expects back unchanged apart from whitespace and another edits piece by piece, so its key order
 * and its spacing both matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/model/BillingSnapshot.h"
#include "core/model/Json.h"
#include "core/model/Records.h"

namespace spendlark {
namespace {

using json::DecodeError;

// Amounts are built from text because a double literal such as 0.1 has no exact binary value.
Decimal d(const char* text) {
    return Decimal::fromString(text);
}

// Decoding must fail with this kind at this path.
template <class T>
void expectFailure(const std::string& text, DecodeError::Kind kind, const std::string& path) {
    try {
        json::decode<T>(text);
        // Reached only when decode returned without throwing. An exception of another type is not
        // caught here and fails the test through GoogleTest instead.
        ADD_FAILURE() << "decoded: " << text;
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.kind(), kind) << text;
        EXPECT_EQ(e.pathText(), path) << text;
    }
}

// A missing source becomes cloudflare and is then written out explicitly. A null is not treated as
// missing but reported as valueNotFound, and the match is case-sensitive, so "Sample" is rejected.
TEST(RecordsJsonTest, AccountSourceDefaultsOnlyWhenAbsent) {
    const auto a = json::decode<AccountProfile>(R"({"id":"abc","name":"Main"})");
    EXPECT_EQ(a.source, AccountSource::cloudflare);
    EXPECT_EQ(json::encode(a), R"({"id":"abc","name":"Main","source":"cloudflare"})");
    EXPECT_EQ(json::decode<AccountProfile>(R"({"id":"x","name":"y","source":"sample"})").source,
              AccountSource::sample);
    expectFailure<AccountProfile>(R"({"id":"x","name":"y","source":"Sample"})",
                                  DecodeError::Kind::dataCorrupted, "source");
    expectFailure<AccountProfile>(R"({"id":"x","name":"y","source":null})",
                                  DecodeError::Kind::valueNotFound, "source");
    // One bad account fails the whole list, at its index.
    expectFailure<std::vector<AccountProfile>>(R"([{"id":"a","name":"A"},{"id":"b","name":1}])",
                                               DecodeError::Kind::typeMismatch, "Index 1.name");
}

TEST(RecordsJsonTest, DecodingFailuresNameThePath) {
    struct Case {
        std::string text;
        DecodeError::Kind kind;
        std::string path;
    };
    using K = DecodeError::Kind;
    // Errors about one value carry its path, while errors in the JSON syntax carry an empty one.
    // Syntax also wins over content: the text with "8 9" lacks the key "name" too, yet it must
    // fail as corrupted data and not as keyNotFound. As for the instants, 1e11 seconds are about
    // 3,170 years, so -1e11 falls before year 1.
    const std::vector<Case> cases = {
        {R"({"id":"s","currency":"USD","price":"5","period":{"start":0,"end":1},"name":"n"})",
         K::typeMismatch, "price"},
        {R"({"id":"s","currency":"USD","period":{"start":0},"name":"n"})", K::keyNotFound,
         "period.end"},
        {R"({"id":"s","currency":"USD","period":{"start":true,"end":1},"name":"n"})",
         K::typeMismatch, "period.start"},
        {R"({"id":null,"currency":"USD","period":{"start":0,"end":1},"name":"n"})",
         K::valueNotFound, "id"},
        // A number too large for the decimal type, and instants outside years 1 to 9999.
        {R"({"id":"s","currency":"USD","price":1e200,"period":{"start":0,"end":1},"name":"n"})",
         K::dataCorrupted, "price"},
        {R"({"id":"s","currency":"USD","period":{"start":1e300,"end":1},"name":"n"})",
         K::dataCorrupted, "period.start"},
        {R"({"id":"s","currency":"USD","period":{"start":0,"end":-1e11},"name":"n"})",
         K::dataCorrupted, "period.end"},
        {R"({"id":"s","currency":"USD","period":{"start":0,"end":1},"name":"n"} trailing)",
         K::dataCorrupted, ""},
        {R"({"id":"s",)", K::dataCorrupted, ""},
        // Malformed inside: two numbers without a comma, a bad literal, a bad number, also
        // under keys the record does not read.
        {R"({"id":"s","currency":"USD","period":{"start":0,"end":8 9},"nome":"n"})",
         K::dataCorrupted, ""},
        {R"({"id":"s","currency":"USD","period":{"start":0,"end":1},"name":"n","x":[1 2]})",
         K::dataCorrupted, ""},
        {R"({"id":"s","currency":"USD","period":{"start":0,"end":1},"name":"n","x":tru})",
         K::dataCorrupted, ""},
        {R"({"id":"s","currency":"USD","x":"a":"b","period":{"start":0,"end":1},"name":"n"})",
         K::dataCorrupted, ""},
        {R"({"id":"s","currency":"USD","period":{"start":0,"end":1},"name":"n","x":01})",
         K::dataCorrupted, ""},
        {R"({"id":"s","currency":"USD","period":{"start":0,"end":1},"name":"n","x":"\q"})",
         K::dataCorrupted, ""},
        {"{\"id\":\"s\",\"currency\":\"USD\",\"period\":{\"start\":0,\"end\":1},\"name\":\"n\","
         "\"x\":\"a\x01\"}",
         K::dataCorrupted, ""},
        {R"([])", K::typeMismatch, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        expectFailure<FixedSubscription>(c.text, c.kind, c.path);
    }
}

// Nesting is bounded without recursion on the input: a hostile text of tens of thousands
// of brackets fails as corrupted data instead of exhausting the stack.
TEST(RecordsJsonTest, NestingPastTheLimitFailsAsCorruptedData) {
    // `depth` containers, each opened by `open` and closed by `close`, around a 0.
    const auto nested = [](std::size_t depth, const std::string& open, const std::string& close) {
        // With depth 2 and square brackets this gives [[0]].
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) {
            text += open;
        }
        text += "0";
        for (std::size_t i = 0; i < depth; ++i) {
            text += close;
        }
        return text;
    };
    // The nested value sits under "x", a key the record does not read, so the limit must also hold
    // for content that is skipped.
    const auto account = [](const std::string& extra) {
        return R"({"id":"a","name":"n","x":)" + extra + "}";
    };
    // The account object itself is one level.
    const std::size_t inside = json::maxNesting - 1;
    // With maxNesting - 1 containers inside the account object the total is exactly maxNesting,
    // which still decodes. The first two entries of tooDeep add one more level and must fail, so
    // the limit is pinned from both sides.
    EXPECT_EQ(json::decode<AccountProfile>(account(nested(inside, "[", "]"))).id, "a");
    EXPECT_EQ(json::decode<AccountProfile>(account(nested(inside, R"({"k":)", "}"))).id, "a");

    // The bare arrays would be a typeMismatch for an account if they were shallow, so the depth
    // error has to come first. The last entry opens two levels per repeat, 140,000 in all, and
    // mixes arrays with objects.
    const std::vector<std::string> tooDeep = {
        account(nested(inside + 1, "[", "]")),
        account(nested(inside + 1, R"({"k":)", "}")),
        nested(100'000, "[", "]"),
        std::string(100'000, '['),
        account(nested(70'000, R"([{"k":)", "}]")),
    };
    for (const auto& text : tooDeep) {
        // The trace keeps only the start of the text, as the longest one has over half a million
        // characters.
        SCOPED_TRACE(text.substr(0, 60));
        expectFailure<AccountProfile>(text, DecodeError::Kind::dataCorrupted, "");
    }
}

// Keys compare by what they read as, not by how they are written.
TEST(RecordsJsonTest, EscapedKeysAreReadAsTheirText) {
    struct Case {
        const char* text;
        AccountSource source;
        const char* name;
    };
    const std::vector<Case> cases = {
        {R"({"id":"a","name":"n","\u0073ource":"sample"})", AccountSource::sample, "n"},
        {R"({"id":"a","n\u0061m\u0065":"\u0073","source":"sample"})", AccountSource::sample, "s"},
        {R"({"\u0069\u0064":"a","name":"n\"\\","\u0078\"":1,"source":"sample"})",
         AccountSource::sample, "n\"\\"},
        // Keys that read as something else stay unknown.
        {R"({"id":"a","name":"n","sou\"rce":"sample"})", AccountSource::cloudflare, "n"},
        {R"({"id":"a","name":"n","source\u0000":"sample"})", AccountSource::cloudflare, "n"},
        {R"({"id":"a","name":"n","\u0053ource":"sample"})", AccountSource::cloudflare, "n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto account = json::decode<AccountProfile>(c.text);
        EXPECT_EQ(account.id, "a");
        EXPECT_EQ(account.name, c.name);
        EXPECT_EQ(account.source, c.source);
    }
    // Inside nested records and lists, and still validated as a whole.
    const auto list = json::decode<std::vector<AccountProfile>>(
        R"([{"id":"a","name":"n"},{"id":"b","name":"m","\u0073ource":"sample"}])");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].source, AccountSource::sample);
    // A stray token after the value still fails the whole text when an escaped key comes before
    // it.
    expectFailure<AccountProfile>(R"({"id":"a","name":"n","\u0073ource":"sample" 1})",
                                  DecodeError::Kind::dataCorrupted, "");
    // The path names the key as it reads, not as it was escaped.
    expectFailure<AccountProfile>(R"({"id":"a","name":"n","\u0073ource":"other"})",
                                  DecodeError::Kind::dataCorrupted, "source");
    // A key is checked like any string: a bad escape or a raw control byte is corrupted data.
    expectFailure<AccountProfile>(R"({"id":"a","name":"n","\q":1})",
                                  DecodeError::Kind::dataCorrupted, "");
    expectFailure<AccountProfile>("{\"id\":\"a\",\"name\":\"n\",\"x\x01\":1}",
                                  DecodeError::Kind::dataCorrupted, "");
}

// Any valid JSON number reads as an amount: past 38 significant digits it is rounded half
// to even, and far below the smallest step it is zero.
TEST(RecordsJsonTest, AmountsOfAnyPrecisionRead) {
    // The second and third numbers have 39 digits and end exactly halfway: ...78|5 stays at the
    // even 8, and ...77|5 goes up to 8, so both give ...780. A tail of .0000001 puts the next one
    // past the half, giving ...790. The smallest step is 1e-128: 5e-129 is a tie that goes to the
    // even 0, 6e-129 rounds up to one step, and 1.5e-128 is a tie that goes to two steps.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1.2345678901234567890123456789012345678901", "1.2345678901234567890123456789012345679"},
        {"123456789012345678901234567890123456785", "123456789012345678901234567890123456780"},
        {"123456789012345678901234567890123456775", "123456789012345678901234567890123456780"},
        {"123456789012345678901234567890123456785.0000001",
         "123456789012345678901234567890123456790"},
        {"99999999999999999999999999999999999999.5", "100000000000000000000000000000000000000"},
        {"1e-200", "0"},
        {"-1e-200", "0"},
        {"5e-129", "0"},
        {"6e-129", "0." + std::string(127, '0') + "1"},
        {"1.5e-128", "0." + std::string(127, '0') + "2"},
    };
    for (const auto& [number, expected] : cases) {
        SCOPED_TRACE(number);
        // The number is spliced in without quotes, so the decoder meets its digits exactly as
        // written; a quoted price would be a typeMismatch.
        const auto fixed =
            json::decode<FixedSubscription>(R"({"id":"s","currency":"USD","price":)" + number +
                                            R"(,"period":{"start":0,"end":1},"name":"n"})");
        ASSERT_TRUE(fixed.price);
        EXPECT_EQ(fixed.price->toString(), expected);
    }
}

// Texts are written in runs; every byte that needs escaping is found wherever it stands in
// a run, and the text reads back unchanged.
TEST(RecordsJsonTest, WrittenTextsReadBackWhereverTheEscapesStand) {
    for (const char special : {'"', '\\', '\n', '\x01', '\x1f'}) {
        // Each special byte takes all 22 positions in turn, the last one directly before the two
        // bytes of the accented letter, which must pass through intact.
        for (std::size_t at = 0; at < 22; ++at) {
            std::string text = std::string(22, 'x') + "\xc3\xa9";
            text[at] = special;
            SCOPED_TRACE(testing::PrintToString(text));
            const std::string written = json::encode(text);
            // Without the cast, the bytes of the accented letter would be negative where char is
            // signed, and would count as control characters.
            EXPECT_TRUE(std::none_of(written.begin(), written.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
            EXPECT_EQ(json::decode<std::vector<std::string>>("[" + written + "]").at(0), text);
        }
    }
}

// For an optional field, a missing key and a null both read as no value, and writing leaves the
// key out. For a required field such as cost the two stay distinct errors, keyNotFound and
// valueNotFound. Key order does not matter, and an unknown key is skipped along with its nested
// value.
TEST(RecordsJsonTest, OptionalValuesAreLeftOutAndReadBackAsNone) {
    const FixedSubscription s{"id", "USD", std::nullopt, Cycle{Instant{0}, Instant{1}}, "Account"};
    const std::string text = json::encode(s);
    EXPECT_EQ(text.find("price"), std::string::npos);
    EXPECT_EQ(json::decode<FixedSubscription>(text), s);
    const auto withNull = json::decode<FixedSubscription>(
        R"({"price":null,"name":"Account","period":{"end":1,"start":0},"currency":"USD","id":"id","extra":[1,{"a":2}]})");
    EXPECT_EQ(withNull, s);

    UsageSourceDiagnostic diag{"kv-storage", true, std::nullopt, false, true};
    EXPECT_EQ(json::encode(diag).find("periodSumDiffersFromLatestCumulative"), std::string::npos);

    expectFailure<UsageTrendPoint>(R"({"at":1,"startsSegment":true})",
                                   DecodeError::Kind::keyNotFound, "cost");
    expectFailure<UsageTrendPoint>(R"({"at":1,"cost":null,"startsSegment":true})",
                                   DecodeError::Kind::valueNotFound, "cost");
}

TEST(RecordsJsonTest, ValuesSurviveExactly) {
    // 815184000.5 is exact in binary, so the instant can be compared for strict equality after the
    // round trip.
    const UsageTrendPoint p{Instant{815184000.5}, d("0.1"), true};
    const auto back = json::decode<UsageTrendPoint>(json::encode(p));
    EXPECT_EQ(back.at.seconds, 815184000.5);
    EXPECT_EQ(back.cost.toString(), "0.1");
    // Whole seconds are written without a decimal point or exponent, and negative fractions keep
    // their digits.
    EXPECT_EQ(json::encode(Cycle{Instant{815184000}, Instant{-1.25}}),
              R"({"start":815184000,"end":-1.25})");
    EXPECT_EQ(json::encode(std::string("q\"\\\n\x01é")), "\"q\\\"\\\\\\n\\u0001é\"");
    EXPECT_EQ(json::decode<std::vector<std::string>>(R"(["\u00e9\n"])"),
              std::vector<std::string>{"é\n"});
}

TEST(RecordsJsonTest, CurrencyTotalsTotal) {
    // The total is fixed plus usage cost, 5 + 1.25 = 6.25; the forecast of 8.75 takes no part. It
    // is unknown as soon as the record is incomplete or the usage cost is missing.
    CurrencyTotals t{"USD", d("5"), d("1.25"), d("8.75"), true};
    EXPECT_EQ(t.total(), d("6.25"));
    t.isComplete = false;
    EXPECT_EQ(t.total(), std::nullopt);
    EXPECT_EQ((CurrencyTotals{"USD", d("5"), std::nullopt, std::nullopt, true}.total()),
              std::nullopt);
    // A sum beyond the decimal range is unknown rather than a failure.
    EXPECT_EQ((CurrencyTotals{"USD", d("9e164"), d("9e164"), std::nullopt, true}.total()),
              std::nullopt);
    // The total is derived and never stored. Accordingly, the 99 in the text below is ignored and
    // the sum is worked out again from its parts.
    EXPECT_EQ(json::encode(t).find("total\""), std::string::npos);
    const auto decoded = json::decode<CurrencyTotals>(
        R"({"currency":"USD","fixedCost":5,"usageCost":1.25,"isComplete":true,"total":99})");
    EXPECT_EQ(decoded.total(), d("6.25"));
}

TEST(RecordsJsonTest, EqualityAndHashingFollowTheValues) {
    const Cycle a{Instant{1}, Instant{2}}, b{Instant{1}, Instant{2}};
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Cycle>{}(a), std::hash<Cycle>{}(b));
    // 1.5 and 1.50 are the same amount written differently. Their hashes must agree as well, or
    // the set below could keep both charges.
    const UsageCharge x{"id", "USD", d("1.5"), a, "Workers"};
    const UsageCharge y{"id", "USD", d("1.50"), a, "Workers"};
    EXPECT_EQ(x, y);
    EXPECT_EQ(std::hash<UsageCharge>{}(x), std::hash<UsageCharge>{}(y));
    std::unordered_set<UsageCharge> set{x, y};
    EXPECT_EQ(set.size(), 1u);
    EXPECT_NE(x, (UsageCharge{"id", "USD", std::nullopt, a, "Workers"}));
}

// Keys stand in the order in which the encoder writes them, because the round trip compares whole
// texts. RequiredKeysDecideWhichFilesLoad searches for pieces of this text with their exact spaces
// and line breaks, so a change to the layout has to be repeated there. The cycle lasts 2,592,000
// seconds, which is 30 days, and the usage covers its first 10 days, up to sourceAsOf.
constexpr const char* kWorkedExample = R"({
  "accountID": "5f0c2a9e7b3d4c18a6e2f9b0d1c7e4a3",
  "cycles": [{"start": 815184000, "end": 817776000}],
  "totals": [{"currency": "USD", "fixedCost": 5, "usageCost": 1.25, "forecastCost": 8.75, "isComplete": true}],
  "checkedAt": 816082200,
  "selectedCycle": {"start": 815184000, "end": 817776000},
  "sourceAsOf": 816048000,
  "fixedCostIsEstimate": false,
  "forecastIsEstimate": true,
  "isComplete": true,
  "subscriptions": [{"id": "9b2e7c4d1a8f4e6b9c3d5a7e1f2b4c6d", "currency": "USD", "price": 5,
     "period": {"start": 815184000, "end": 817776000}, "name": "Account"}],
  "usage": [{"id": "example-usage-id", "currency": "USD", "cost": 1.25,
     "period": {"start": 815184000, "end": 816048000}, "serviceName": "Workers"}],
  "issues": [],
  "usageDiagnostics": [],
  "usageProductTotals": [{"serviceName": "Workers", "currency": "USD", "cost": 1.25, "source": "cumulative",
     "isComplete": true, "rawServiceNames": ["Workers Standard Requests"]}],
  "usageTrends": [{"currency": "USD", "serviceName": "Workers",
     "points": [{"at": 816048000, "cost": 1.25, "startsSegment": true}],
     "isComplete": true, "source": "cumulative"}],
  "usageTotalTrends": [{"currency": "USD", "serviceName": "",
     "points": [{"at": 816048000, "cost": 1.25, "startsSegment": true}],
     "isComplete": true, "source": "cumulative"}]
})";

// Drops spaces and newlines outside strings, so {"a b": 1} becomes {"a b":1}. A quote toggles the
// state unless a backslash stands right before it, which suits documents whose strings do not end
// in a backslash. Tabs are kept, so the input must be indented with spaces.
std::string compact(std::string text) {
    std::string out;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' && (i == 0 || text[i - 1] != '\\')) {
            inString = !inString;
        }
        if (inString || (c != ' ' && c != '\n')) {
            out.push_back(c);
        }
    }
    return out;
}

TEST(BillingSnapshotJsonTest, WorkedExampleRoundTrips) {
    const auto s = json::decode<BillingSnapshot>(kWorkedExample);
    EXPECT_EQ(s.accountID(), "5f0c2a9e7b3d4c18a6e2f9b0d1c7e4a3");
    ASSERT_EQ(s.totals().size(), 1u);
    EXPECT_EQ(s.totals()[0].total(), d("6.25"));
    EXPECT_EQ(s.sourceAsOf(), Instant{816048000});
    EXPECT_FALSE(s.fixedEstimateNote().has_value());
    // An empty list in the text is a present value, unlike a missing key, which leaves the
    // optional unset.
    ASSERT_TRUE(s.usageDiagnostics().has_value());
    EXPECT_TRUE(s.usageDiagnostics()->empty());
    // Our writer keeps the declaration order, so the document comes back to the letter.
    EXPECT_EQ(json::encode(s), compact(kWorkedExample));
}

TEST(BillingSnapshotJsonTest, OptionalFieldsKeepTheirForm) {
    // The collections passed as {} are written as [], whereas the fields passed as nullopt do not
    // appear in the text at all.
    const BillingSnapshot bare("acct", {}, {}, Instant{1}, false, {}, {}, {}, std::nullopt, true,
                               std::nullopt, std::nullopt, false, std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt, std::nullopt);
    const std::string text = json::encode(bare);
    EXPECT_EQ(
        text,
        R"({"accountID":"acct","cycles":[],"totals":[],"checkedAt":1,"fixedCostIsEstimate":false,"forecastIsEstimate":true,"isComplete":false,"subscriptions":[],"usage":[],"issues":[]})");
    const auto back = json::decode<BillingSnapshot>(text);
    EXPECT_FALSE(back.usageTrends().has_value());
    EXPECT_EQ(json::encode(back), text);

    std::string withEmpty = text;
    // Inserting at size() - 1 puts the new keys just before the closing brace.
    withEmpty.insert(withEmpty.size() - 1, R"(,"usageTrends":[],"forecastNote":null,"version":2)");
    const auto empty = json::decode<BillingSnapshot>(withEmpty);
    // The empty list survives reading and rewriting as a list. The null note reads as none, and
    // the unknown key "version" is accepted but not written again.
    ASSERT_TRUE(empty.usageTrends().has_value());
    EXPECT_TRUE(empty.usageTrends()->empty());
    EXPECT_FALSE(empty.forecastNote().has_value());
    const std::string rewritten = json::encode(empty);
    EXPECT_NE(rewritten.find(R"("usageTrends":[])"), std::string::npos);
    EXPECT_EQ(rewritten.find("version"), std::string::npos);
}

TEST(BillingSnapshotJsonTest, RequiredKeysDecideWhichFilesLoad) {
    struct Case {
        std::string from, to;
        DecodeError::Kind kind;
        std::string path;
    };
    using K = DecodeError::Kind;
    // Each case swaps one piece of the worked example for another. The third pattern runs on to
    // the document's closing brace because the same points also appear earlier, under usageTrends;
    // without that tail, find() would stop there and the path would name the wrong list.
    const std::vector<Case> cases = {
        {R"("fixedCostIsEstimate": false,)", "", K::keyNotFound, "fixedCostIsEstimate"},
        {R"("issues": [],)", R"("issues": null,)", K::valueNotFound, "issues"},
        {R"("points": [{"at": 816048000, "cost": 1.25, "startsSegment": true}],
     "isComplete": true, "source": "cumulative"}]
})",
         R"("points": [{"at": 816048000, "cost": 1.25}],
     "isComplete": true, "source": "cumulative"}]
})",
         K::keyNotFound, "usageTotalTrends.Index 0.points.Index 0.startsSegment"},
        {R"("checkedAt": 816082200)", R"("checkedAt": "816082200")", K::typeMismatch, "checkedAt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string text = kWorkedExample;
        const auto at = text.find(c.from);
        // If the example changes and a pattern no longer matches, the test stops here instead of
        // decoding an unedited document.
        ASSERT_NE(at, std::string::npos);
        text.replace(at, c.from.size(), c.to);
        expectFailure<BillingSnapshot>(text, c.kind, c.path);
    }
}

}  // namespace
}  // namespace spendlark
