// Usage answers are read in one checking pass; whatever that pass declines goes to the checking
// reader. Both must come to the same rows, or to the same failure at the same path.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdio>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "core/api/WireRecords.h"
#include "core/model/Cancellation.h"

namespace spendlark {
namespace {

using Kind = json::DecodeError::Kind;
using UsageAnswer = Envelope<std::vector<Usage>>;

void describe(std::string& out, const std::optional<SharedText>& text) {
    out += text ? "\"" + text->str() + "\"" : "-";
    out += ' ';
}

void describe(std::string& out, const std::optional<Decimal>& number) {
    // toString keeps the digits as written (1.50 stays 1.50), which == would not tell apart.
    out += number ? number->toString() : "-";
    out += ' ';
}

// Every decoded field as text, so two readings compare in one EXPECT.
std::string describe(const UsageAnswer& answer) {
    std::string out = answer.success ? "success " : "failure ";
    if (answer.result_info) {
        out += "page " +
               (answer.result_info->page ? std::to_string(*answer.result_info->page) : "-") +
               " of " +
               (answer.result_info->total_pages ? std::to_string(*answer.result_info->total_pages)
                                                : "-");
    }
    for (const Usage& u : answer.result) {
        out += "\n";
        for (const auto* text :
             {&u.BillingCurrency, &u.ChargePeriodStart, &u.ChargePeriodEnd, &u.ServiceName,
              &u.SubscriptionId, &u.ZoneId, &u.BillingPeriodStart, &u.PricingUnit, &u.ConsumedUnit,
              &u.ChargeDescription, &u.ServiceFamilyName}) {
            describe(out, *text);
        }
        describe(out, u.ContractedCost);
        describe(out, u.CumulatedContractedCost);
    }
    return out;
}

// The rows, or the failure's kind and path.
using Outcome = std::variant<std::string, std::pair<Kind, std::string>>;

template <class F>
Outcome outcomeOf(F&& read) {
    try {
        return describe(read());
    } catch (const json::DecodeError& e) {
        return std::pair{e.kind(), e.pathText()};
    }
}

Outcome decoded(const std::string& text) {
    return outcomeOf([&] { return json::decode<UsageAnswer>(text); });
}

Outcome checked(const std::string& text) {
    const simdjson::padded_string padded(text);
    return outcomeOf([&] { return json::detail::decodeChecked<UsageAnswer>(padded); });
}

// Whether the one-pass reader takes the text itself (a definite failure counts as taken).
bool takenInOnePass(const std::string& text) {
    const simdjson::padded_string padded(text);
    try {
        return json::detail::readInOnePass<UsageAnswer>(padded).has_value();
    } catch (const json::DecodeError&) {
        return true;
    }
}

std::string answerWithRows(const std::string& rows) {
    return R"({"success":true,"errors":[],"result":[)" + rows + "]}";
}

struct ReadCase {
    std::string name;
    std::string text;
};

// Texts the one pass reads by itself, to the very values the checking reader gives.
TEST(UsageAnswerReading, OnePassReadsWhatTheCheckingReaderReads) {
    const std::vector<ReadCase> cases = {
        {"every column",
         answerWithRows(
             R"({"BillingCurrency":"USD","ContractedCost":0.10,"CumulatedContractedCost":12.5,)"
             R"("ChargePeriodStart":"2026-11-01T00:00:00Z","ChargePeriodEnd":"2026-11-02T00:00:00Z",)"
             R"("ServiceName":"Workers","SubscriptionId":"","ZoneId":"z","BillingPeriodStart":"b",)"
             R"("PricingUnit":"p","ConsumedUnit":"u","ChargeDescription":"d","ServiceFamilyName":"f"})")},
        {"empty rows and nulls", answerWithRows(R"({},{"ZoneId":null,"ContractedCost":null},{})")},
        {"no rows", answerWithRows("")},
        {"white space everywhere",
         " \n{ \"success\" :\ttrue ,\r\n\"result\" : [ { \"ZoneId\" : \"z\" , \"ContractedCost\" : "
         "-0 } , { } ] }\n "},
        {"escapes in texts",
         answerWithRows(
             R"({"ServiceName":"a\"b\\c\/d\b\f\n\r\t","ZoneId":"\u00e9\u20AC\ud83d\ude00",)"
             R"("PricingUnit":"\u0000","ConsumedUnit":"\\"})")},
        {"texts past ASCII", answerWithRows(R"({"ServiceName":"é € 😀","ZoneId":"Zürich"})")},
        {"long texts", answerWithRows(R"({"ChargeDescription":")" + std::string(5000, 'x') +
                                      R"(","ZoneId":")" + std::string(17, 'y') + "\"}")},
        {"numbers of every form",
         answerWithRows(R"({"ContractedCost":-1.5e+10,"CumulatedContractedCost":1E-2,)"
                        R"("Q":123456789012345678901234567890,"R":0.0,"S":-0,"T":2e3})")},
        {"unread columns of every kind",
         answerWithRows(R"({"Tags":{"a":[1,2,{"b":null}],"c":true,"d":false,"e":"\u0041"},)"
                        R"("List":[[],{},[[]]],"ZoneId":"z","Empty":""})")},
        {"keys in another order from row to row",
         answerWithRows(R"({"ZoneId":"a","ServiceName":"s"},{"ServiceName":"t","ZoneId":"b"},)"
                        R"({"ZoneIdX":"c","ZoneId":"d"},{"Zone":"e","ZoneId":"f"})")},
        {"read columns, then keys of their length that differ in the last byte",
         answerWithRows(R"({"ZoneId":"a","ServiceName":"s"},{"ZoneIe":"b","ServiceNamf":"t"},)"
                        R"({"ZoneId":"c","ServiceName":"u"})")},
        {"keys of 31, 32 and 33 bytes, then keys that differ in the last byte",
         answerWithRows(
             R"({"KeyOfThirtyOneBytes----------31":1,"KeyOfThirtyTwoBytes-----------32":1,"KeyOfThirtyThreeBytes----------33":1,"ZoneId":"a"},)"
             R"({"KeyOfThirtyOneBytes----------31":2,"KeyOfThirtyTwoBytes-----------32":2,"KeyOfThirtyThreeBytes----------33":2,"ZoneId":"b"},)"
             R"({"KeyOfThirtyOneBytes----------3x":3,"KeyOfThirtyTwoBytes-----------3x":3,"KeyOfThirtyThreeBytes----------3x":3,"ZoneId":"c"})")},
        {"the first of a repeated column counts",
         answerWithRows(
             R"({"ZoneId":"first","ZoneId":7,"ContractedCost":1,"ContractedCost":"x"})")},
        {"result ahead of success", R"({"result":[{"ZoneId":"z"}],"success":false})"},
        {"page information",
         R"({"success":true,"result":[],"result_info":{"page":2.0,"total_pages":3,"count":1}})"},
        {"null page information", R"({"success":true,"result":[],"result_info":null})"},
        {"nesting up to the limit",
         answerWithRows(R"({"Deep":)" + std::string(253, '[') + std::string(253, ']') + "}")},
        // Values written as the row before's are passed over or shared without a second
        // look; values that only start alike must not be.
        {"values as the row before's, then values that start alike",
         answerWithRows(
             R"({"Q":0.5,"R":"abc","S":true,"L":")" + std::string(40, 'x') +
             R"(","ZoneId":"zone","ServiceName":"Workers"},)"
             R"({"Q":0.5,"R":"abc","S":true,"L":")" +
             std::string(40, 'x') +
             R"(","ZoneId":"zone","ServiceName":"Workers"},)"
             R"({"Q":0.55,"R":"abcd","S":true ,"L":")" +
             std::string(41, 'x') +
             R"(","ZoneId":"zone2","ServiceName":"Workers KV"},)"
             R"({"Q":0.5 ,"R":"ab","S":false,"L":")" +
             std::string(39, 'x') +
             R"(","ZoneId":"zon","ServiceName":"Work\u0065rs"},)"
             R"({"Q":[0.5],"R":{"a":"abc"},"S":null,"L":"","ZoneId":"","ServiceName":"Workers"},)"
             R"({"Q":0.5,"R":"abc","S":true,"L":"x","ZoneId":"zone","ServiceName":"Workers"})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(takenInOnePass(c.text));
        const Outcome outcome = decoded(c.text);
        EXPECT_TRUE(std::holds_alternative<std::string>(outcome));
        EXPECT_EQ(outcome, checked(c.text));
    }
}

struct FailureCase {
    std::string name;
    std::string text;
    Kind kind;
    std::string path;
};

// Malformed texts and rows that fail: the one pass declines them and the failure is the
// checking reader's, kind and path.
TEST(UsageAnswerReading, FailuresAreTheCheckingReadersOwn) {
    const auto row = [](const std::string& columns) {
        return answerWithRows("{},{" + columns + "}");
    };
    const std::vector<FailureCase> cases = {
        {"missing comma between columns", row(R"("ZoneId":"z" "ServiceName":"s")"),
         Kind::dataCorrupted, ""},
        {"two numbers without a comma", row(R"("Q":[1 2])"), Kind::dataCorrupted, ""},
        {"extra colon", row(R"("ZoneId"::"z")"), Kind::dataCorrupted, ""},
        {"unread text swallowing a colon", row(R"("Q":"a":"b","ZoneId":"z")"), Kind::dataCorrupted,
         ""},
        {"missing colon", row(R"("ZoneId" "z")"), Kind::dataCorrupted, ""},
        {"leading zero, unread", row(R"("Q":01)"), Kind::dataCorrupted, ""},
        {"leading zero, read", row(R"("ContractedCost":01)"), Kind::dataCorrupted, ""},
        {"point without digits", row(R"("Q":1.)"), Kind::dataCorrupted, ""},
        {"bare minus", row(R"("Q":-)"), Kind::dataCorrupted, ""},
        {"exponent without digits", row(R"("ContractedCost":1e)"), Kind::dataCorrupted, ""},
        {"leading point", row(R"("Q":.5)"), Kind::dataCorrupted, ""},
        {"plus sign", row(R"("Q":+1)"), Kind::dataCorrupted, ""},
        {"unknown escape", row(R"("ZoneId":"\x")"), Kind::dataCorrupted, ""},
        {"short unicode escape", row(R"("Q":"\u12")"), Kind::dataCorrupted, ""},
        {"unicode escape that is not hex", row(R"("ZoneId":"\u12G4")"), Kind::dataCorrupted, ""},
        {"lone high surrogate", row(R"("ZoneId":"\ud800")"), Kind::dataCorrupted, ""},
        {"high surrogate before a letter", row(R"("Q":"\ud800\u0041")"), Kind::dataCorrupted, ""},
        {"control byte in a text", row("\"ZoneId\":\"a\tb\""), Kind::dataCorrupted, ""},
        {"control byte in an unread text", row("\"Q\":\"a\nb\""), Kind::dataCorrupted, ""},
        {"bytes that are not UTF-8", row("\"Q\":\"\xff\xfe\""), Kind::dataCorrupted, ""},
        {"truncated atom", row(R"("Q":tru)"), Kind::dataCorrupted, ""},
        {"atom run on", row(R"("ZoneId":nulll)"), Kind::dataCorrupted, ""},
        {"mismatched brackets", row(R"("Q":[1})"), Kind::dataCorrupted, ""},
        {"unquoted key", row(R"(ZoneId:"z")"), Kind::dataCorrupted, ""},
        {"comma before a brace", row(R"("ZoneId":"z",)"), Kind::dataCorrupted, ""},
        {"comma before a bracket", answerWithRows("{},"), Kind::dataCorrupted, ""},
        {"nesting past the limit in an unread column",
         row(R"("Q":)" + std::string(300, '[') + std::string(300, ']')), Kind::dataCorrupted, ""},
        {"trailing content", answerWithRows("{}") + " x", Kind::dataCorrupted, ""},
        {"a second document", answerWithRows("{}") + "{}", Kind::dataCorrupted, ""},
        {"unclosed text", R"({"success":true,"result":[{"ZoneId":"z)", Kind::dataCorrupted, ""},
        {"unclosed list", R"({"success":true,"result":[{})", Kind::dataCorrupted, ""},
        {"ending inside a key met before", R"({"success":true,"result":[{"ZoneId":"a"},{"ZoneId)",
         Kind::dataCorrupted, ""},
        {"ending after a key met before", R"({"success":true,"result":[{"ZoneId":"a"},{"ZoneId")",
         Kind::dataCorrupted, ""},
        {"empty text", "", Kind::dataCorrupted, ""},
        {"text of the wrong type", row(R"("ZoneId":7)"), Kind::typeMismatch,
         "result.Index 1.ZoneId"},
        {"cost as text", row(R"("CumulatedContractedCost":"1")"), Kind::typeMismatch,
         "result.Index 1.CumulatedContractedCost"},
        {"cost too large", row(R"("ContractedCost":1e200)"), Kind::dataCorrupted,
         "result.Index 1.ContractedCost"},
        {"row that is not an object", answerWithRows("{},[]"), Kind::typeMismatch,
         "result.Index 1"},
        {"null result", R"({"success":true,"result":null})", Kind::valueNotFound, "result"},
        {"no result", R"({"success":true})", Kind::keyNotFound, "result"},
        {"null success", R"({"success":null,"result":[]})", Kind::valueNotFound, "success"},
        {"answer that is a list", "[]", Kind::typeMismatch, ""},
        {"page given twice, the first wrong",
         R"({"success":true,"result":[],"result_info":{"page":"x","total_pages":1,"page":1}})",
         Kind::typeMismatch, "result_info.page"},
        // A failed "success" look-up comes before anything in the result.
        {"no success, bad row ahead", R"({"result":[{"ZoneId":7}]})", Kind::keyNotFound, "success"},
        {"no success, bad row, success in a text",
         R"({"result":[{"ZoneId":7}],"note":"\"success\""})", Kind::keyNotFound, "success"},
        {"no success, malformed later", R"({"result":[{"ZoneId":"z"}],"x":01})",
         Kind::dataCorrupted, ""},
        {"unread number as the row before's, then run on",
         answerWithRows(R"({"Q":0.5},{"Q":0.5.1})"), Kind::dataCorrupted, ""},
        {"unread text as the row before's, then more after its quote",
         answerWithRows(R"({"Q":"a"},{"Q":"a"b"})"), Kind::dataCorrupted, ""},
        {"unread atom as the row before's, then run on",
         answerWithRows(R"({"Q":true},{"Q":truex})"), Kind::dataCorrupted, ""},
        {"read text as the row before's, then more after its quote",
         answerWithRows(R"({"ZoneId":"z"},{"ZoneId":"z"x"})"), Kind::dataCorrupted, ""},
        {"read text as the row before's, then an unknown escape",
         answerWithRows(R"({"ZoneId":"z"},{"ZoneId":"z\q"})"), Kind::dataCorrupted, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = decoded(c.text);
        EXPECT_EQ(outcome, (Outcome{std::pair{c.kind, c.path}}));
        EXPECT_EQ(outcome, checked(c.text));
    }
}

// Which of two equal keys counts depends on where the look-up starts: "success" from the
// start, "result" after the "success" found, "result_info" after the "result" found, round to
// the start; "page" and "total_pages" the same way. The one pass resolves them as the checking
// reader does, so that a large answer with a repeated key is not indexed whole.
TEST(UsageAnswerReading, RepeatedKeysAreResolvedAsTheCheckingReaderDoes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"success":true,"result":[],"success":1})", "success "},
        {R"({"success":false,"result":[],"success":true})", "failure "},
        {R"({"success":true,"result":[{"ZoneId":"a"}],"result":[{"ZoneId":"b"}]})",
         "success \n- - - - - \"a\" - - - - - - - "},
        {R"({"result":[{"ZoneId":"a"}],"success":true,"result":[{"ZoneId":"b"}]})",
         "success \n- - - - - \"b\" - - - - - - - "},
        {R"({"result":[{"ZoneId":"a"}],"result":[{"ZoneId":"b"}],"success":true})",
         "success \n- - - - - \"a\" - - - - - - - "},
        {R"({"result_info":{"page":1},"success":true,"result":[],"result_info":{"page":2}})",
         "success page 2 of -"},
        {R"({"result_info":{"page":1},"success":true,"result":[]})", "success page 1 of -"},
        {R"({"result":[],"result_info":{"page":1},"success":true,"result":[],"result_info":{"page":2}})",
         "success page 2 of -"},
        {R"({"result":[],"result_info":{"page":1},"success":true,"result":[]})",
         "success page 1 of -"},
        {R"({"success":true,"result_info":{"page":3},"result":[],"result_info":{"page":4}})",
         "success page 4 of -"},
        {R"({"success":true,"result":[],"result_info":{"page":1,"page":"x"}})",
         "success page 1 of -"},
        {R"({"success":true,"result":[],"result_info":{"total_pages":5,"page":1,"total_pages":6}})",
         "success page 1 of 6"},
        {R"({"success":true,"result":[],"result_info":{"total_pages":5,"total_pages":6}})",
         "success page - of 5"},
    };
    for (const auto& [text, rows] : cases) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(takenInOnePass(text));
        EXPECT_EQ(decoded(text), Outcome{rows});
        EXPECT_EQ(decoded(text), checked(text));
    }
    // A result read ahead of "success" that fails, where a later one counts, is left to the
    // checking reader, which reads the later one.
    const std::string supersededBadRow = R"({"result":[{"ZoneId":7}],"success":true,"result":[]})";
    EXPECT_FALSE(takenInOnePass(supersededBadRow));
    EXPECT_EQ(decoded(supersededBadRow), Outcome{std::string("success ")});
    EXPECT_EQ(decoded(supersededBadRow), checked(supersededBadRow));
}

// Keys written with escapes read as what they spell, in the one pass as in the checking reader.
TEST(UsageAnswerReading, EscapedKeysAreReadAsWhatTheySpell) {
    const std::vector<std::string> texts = {
        R"({"\u0073uccess":true,"result":[{"Zone\u0049d":"z","ServiceName":"s"}]})",
        R"({"success":true,"result":[{"ZoneId":"z"},{"Zone\u0049d":"y","Z\"":1}]})",
        R"({"success":true,"result":[{"Zone\u0049d":"z","ZoneId":"x"},{"ZoneId":"y"},{"ZoneId":"w"}]})",
        R"({"success":true,"result":[{"ZoneId":"z","Zone\u0049d":"x"}],"result\u005finfo":{"p\u0061ge":2}})",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(takenInOnePass(text));
        const Outcome outcome = decoded(text);
        ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
        EXPECT_NE(std::get<std::string>(outcome).find("\"z\""), std::string::npos);
        EXPECT_EQ(outcome, checked(text));
    }
}

// A valid answer without "success" is refused by the one pass itself, its rows never built:
// a small compressed answer may decode to hundreds of MB of such rows.
TEST(UsageAnswerReading, AnswerWithoutSuccessIsRefusedInOnePass) {
    std::string text = R"({"result":[)";
    for (int i = 0; i < 1000; ++i) {
        text += R"({"ProductName":"Workers","Quantity":"1.00"},)";
    }
    text += "{}]}";
    EXPECT_TRUE(takenInOnePass(text));
    EXPECT_EQ(decoded(text), (Outcome{std::pair{Kind::keyNotFound, std::string("success")}}));
    EXPECT_EQ(decoded(text), checked(text));
}

}  // namespace
}  // namespace spendlark

namespace spendlark {
namespace {

std::string emptyRows(std::size_t count) {
    std::string rows;
    for (std::size_t i = 0; i < count; ++i) {
        rows += i == 0 ? "{}" : ",{}";
    }
    return answerWithRows(rows);
}

// Whether reading the text within the limits ends in LimitExceeded, by each reader.
template <class Read>
bool refused(const json::ReadLimits& limits, Read&& read) {
    const json::ScopedReadLimits scoped(limits);
    try {
        read();
    } catch (const json::LimitExceeded&) {
        return true;
    } catch (const json::DecodeError&) {
    }
    return false;
}

// Rows count what they take before they are built, in both readers, so that an answer of
// three-byte rows cannot take hundreds of times its size.
TEST(UsageAnswerReading, RowsPastTheirShareOfMemoryAreRefusedByBothReaders) {
    json::ReadLimits limits;
    limits.recordBytes = 100 * sizeof(Usage);
    std::string distinctTexts;
    for (int i = 0; i < 20; ++i) {
        distinctTexts += (i == 0 ? "" : ",") +
                         (R"({"ZoneId":")" + std::to_string(i) + std::string(2000, 'z') + "\"}");
    }
    std::string lateWrongType;
    for (int i = 0; i < 99; ++i) {
        lateWrongType += "{},";
    }
    lateWrongType += "0";
    const struct {
        std::string name;
        std::string text;
        bool refused;
    } cases[] = {
        {"as many rows as fit", emptyRows(100), false},
        {"one row more", emptyRows(101), true},
        // The one pass builds the rows, then declines at the last: the checking reader has all
        // the room again.
        {"as many rows as fit, the last of the wrong type", answerWithRows(lateWrongType), false},
        {"few rows of long distinct texts", answerWithRows(distinctTexts), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const simdjson::padded_string padded(c.text);
        EXPECT_EQ(refused(limits, [&] { return json::decode<UsageAnswer>(padded); }), c.refused);
        EXPECT_EQ(refused(limits, [&] { return json::detail::decodeChecked<UsageAnswer>(padded); }),
                  c.refused);
    }
}

// Real answers of many zones, each with its own subscription, bring each zone's texts back
// once a day: rows count each distinct text once, however far apart its rows are, so such an
// answer takes its rows' size and little more (it once took half as much again in copies).
TEST(UsageAnswerReading, RowsOfManyZonesCountEachDistinctTextOnce) {
    constexpr int zones = 20'000;
    constexpr int days = 5;
    std::string rows;
    char row[256];
    for (int day = 0; day < days; ++day) {
        for (int zone = 0; zone < zones; ++zone) {
            std::snprintf(row, sizeof row,
                          R"(%s{"ChargePeriodStart":"2026-11-0%dT00:00:00Z",)"
                          R"("SubscriptionId":"sub-%032x","ZoneId":"%032x"})",
                          rows.empty() ? "" : ",", day + 1, zone, zone);
            rows += row;
        }
    }
    json::ReadLimits limits;
    limits.recordBytes = std::size_t{zones} * days * sizeof(Usage) + (std::size_t{8} << 20);
    const simdjson::padded_string padded(answerWithRows(rows));
    const json::ScopedReadLimits scoped(limits);
    const auto answer = json::decode<UsageAnswer>(padded);
    ASSERT_EQ(answer.result.size(), std::size_t{zones} * days);
    const Usage& first = answer.result.front();
    const Usage& again = answer.result[zones];
    EXPECT_TRUE(first.ZoneId->sharesWith(*again.ZoneId));
    EXPECT_TRUE(first.SubscriptionId->sharesWith(*again.SubscriptionId));
}

// Rows whose texts are all different are read within twice what they and their texts take
// (counting every size the sharing table took on the way once refused such answers at two
// thirds of what they take). What the table counts depends on the hash seed, so a limit
// here cannot tell whether it gives back the arrays it leaves: its own tests check that.
TEST(UsageAnswerReading, RowsOfDistinctTextsCountTheTableAsItIsNow) {
    constexpr int count = 2'000;
    std::string rows;
    char text[64];
    for (int i = 0; i < count; ++i) {
        rows += i == 0 ? "{" : ",{";
        int column = 0;
        for (const char* key :
             {"ServiceName", "SubscriptionId", "ZoneId", "ChargeDescription", "PricingUnit",
              "ConsumedUnit", "ServiceFamilyName", "BillingPeriodStart"}) {
            std::snprintf(text, sizeof text, "%d-%08d-text-of-forty-bytes-----------", column, i);
            rows += std::string(column++ == 0 ? "" : ",") + '"' + key + R"(":")" +
                    std::string(text, 40) + '"';
        }
        rows += '}';
    }
    json::ReadLimits limits;
    // The rows and their 16,000 texts take about 1.7 MB. The table holds 256 KB, but a run of
    // colliding places under the per-process hash seed may double it up to eight slots a text
    // (1 MB, and half that again while its texts move): the limit leaves room for that, so the
    // answer is read whatever the seed.
    limits.recordBytes = 3'400'000;
    const simdjson::padded_string padded(answerWithRows(rows));
    const json::ScopedReadLimits scoped(limits);
    const auto answer = json::decode<UsageAnswer>(padded);
    ASSERT_EQ(answer.result.size(), std::size_t{count});
    EXPECT_EQ(*answer.result.back().BillingPeriodStart, "7-00001999-text-of-forty-bytes----------");
}

// The checking reader indexes the whole text: past its size a text that the one pass declines
// is refused unread, unless it declines only elements of the answer's list, which the checking
// reader then reads one at a time; a text the one pass reads is read whatever its size. Too
// large only when it is: an answer that is only invalid names its failure.
TEST(UsageAnswerReading, CheckingReaderTakesTextsUpToItsSize) {
    json::ReadLimits limits;
    limits.checkedBytes = 1000;
    const auto listWith = [](const std::string& element) {
        std::string rows;
        for (int i = 0; i < 400; ++i) {
            rows += "{},";
        }
        return answerWithRows(rows + element + ",{}");
    };
    const struct {
        std::string name;
        std::string text;
        Outcome outcome;  // the rows' description, or the failure
    } cases[] = {
        {"small, of the wrong type", R"({"success":true,"result":[0]})",
         std::pair{Kind::typeMismatch, std::string("result.Index 0")}},
        {"rows of the wrong type", listWith("0"),
         std::pair{Kind::typeMismatch, std::string("result.Index 400")}},
        {"a cost written as a text", listWith(R"({"ContractedCost":"x"})"),
         std::pair{Kind::typeMismatch, std::string("result.Index 400.ContractedCost")}},
        {"a late lone surrogate", listWith(R"({"ServiceName":"\udc00"})"),
         std::pair{Kind::dataCorrupted, std::string()}},
        {"a late row that is not well formed", listWith(R"({"ServiceName":"a" "b"})"),
         std::pair{Kind::dataCorrupted, std::string()}},
        {"a failing row, then one not well formed",
         listWith(R"({"ContractedCost":"x"},{"ZoneId":1 2})"),
         std::pair{Kind::dataCorrupted, std::string()}},
        {"no success, and a failing row", R"({"result":[)" + std::string(1000, ' ') + "0]}",
         std::pair{Kind::keyNotFound, std::string("success")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const simdjson::padded_string padded(c.text);
        const json::ScopedReadLimits scoped(limits);
        EXPECT_EQ(outcomeOf([&] { return json::decode<UsageAnswer>(padded); }), c.outcome);
    }
    // The same for account subscriptions.
    {
        const json::ScopedReadLimits scoped(limits);
        std::string subscriptions = R"({"success":true,"result":[)";
        for (int i = 0; i < 400; ++i) {
            subscriptions += "{},";
        }
        subscriptions += R"({"price":"twenty"}]})";
        try {
            json::decode<Envelope<std::vector<Subscription>>>(subscriptions);
            ADD_FAILURE() << "read";
        } catch (const json::DecodeError& e) {
            EXPECT_EQ(e.kind(), Kind::typeMismatch);
            EXPECT_EQ(e.pathText(), "result.Index 400.price");
        }
    }
    // A row past the checking reader's size that the one pass declines.
    EXPECT_TRUE(refused(limits, [&] {
        return json::decode<UsageAnswer>(
            listWith(R"({"ZoneId":7,"Note":")" + std::string(1200, 'x') + "\"}"));
    }));
    EXPECT_FALSE(refused(limits, [&] { return json::decode<UsageAnswer>(emptyRows(600)); }));
}

// A stop request ends a reading, in either reader, with CancellationError.
TEST(UsageAnswerReading, StopRequestEndsTheReading) {
    std::stop_source source;
    source.request_stop();
    json::ReadLimits limits;
    limits.stop = source.get_token();
    const simdjson::padded_string padded(emptyRows(10));
    {
        const json::ScopedReadLimits scoped(limits);
        EXPECT_THROW(json::decode<UsageAnswer>(padded), CancellationError);
    }
    {
        const json::ScopedReadLimits scoped(limits);
        EXPECT_THROW(json::detail::decodeChecked<UsageAnswer>(padded), CancellationError);
    }
}

// Nothing is built while a value nobody reads is passed over, so no row count brings the stop
// token up: a stop that comes during a long such value must end the reading all the same,
// not let it return rows. The stop is requested just after the reading's last look at it.
TEST(UsageAnswerReading, StopRequestEndsThePassingOverOfALongValue) {
    const std::size_t length = 3 * json::Scanner::stopCheckBytes;
    std::string numbers = "0";
    while (numbers.size() < length) {
        numbers += ",0";
    }
    std::string objects = R"({"a":[1]})";
    while (objects.size() < length) {
        objects += R"(,{"a":[1]})";
    }
    const struct {
        std::string name;
        std::string row;
    } cases[] = {
        {"an array of numbers", R"({"ServiceName":"Workers","Tags":[)" + numbers + "]}"},
        {"an array of objects", R"({"Tags":[)" + objects + R"(],"ZoneId":"z"})"},
        {"a long text", R"({"Note":")" + std::string(length, 'x') + R"(","ZoneId":"z"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const simdjson::padded_string padded(answerWithRows(c.row));
        std::stop_source source;
        json::ReadLimits limits;
        limits.stop = source.get_token();
        const json::ScopedReadLimits scoped(limits);
        // The first count looks at the token; the next few thousand do not.
        json::ScopedReadLimits::charge(0);
        source.request_stop();
        EXPECT_THROW(json::decode<UsageAnswer>(padded), CancellationError);
    }
}

// A stop is noticed inside one long value or one long run of members, not only once it has
// ended, and within a run of values each a little shorter than the stretch between looks.
// Each such stretch ends in a fault, so a reading that went through all of it before looking
// at the stop would decline the answer (and then be refused, the checking reader being
// allowed only a few bytes) instead of ending with CancellationError.
TEST(UsageAnswerReading, StopRequestIsNoticedWithinOneLongValue) {
    const std::size_t length = 3 * json::Scanner::stopCheckBytes;
    const auto repeated = [length](const std::string& first, const std::string& next) {
        std::string out = first;
        while (out.size() < length) {
            out += next;
        }
        return out;
    };
    const std::string escapes = repeated(R"(\n)", R"(\n)");
    const std::string members = repeated(R"("a":0)", R"(,"a":0)");
    const auto usage = [](const simdjson::padded_string& answer) {
        return json::decode<UsageAnswer>(answer).result.size();
    };
    const auto subscriptions = [](const simdjson::padded_string& answer) {
        return json::decode<Envelope<std::vector<Subscription>>>(answer).result.size();
    };
    const struct {
        std::string name;
        std::string answer;
        std::size_t (*read)(const simdjson::padded_string&);
    } cases[] = {
        {"a text of escapes passed over", answerWithRows(R"({"Note":")" + escapes + R"(\q"})"),
         usage},
        {"a text of escapes read", answerWithRows(R"({"ServiceName":")" + escapes + R"(\q"})"),
         usage},
        {"a plain text", answerWithRows(R"({"Note":")" + std::string(length, 'x') + "\x01\"}"),
         usage},
        {"a number", answerWithRows(R"({"Note":)" + std::string(length, '7') + "x}"), usage},
        {"white space", answerWithRows(R"({"ZoneId":"z",)" + std::string(length, ' ') + "x}"),
         usage},
        {"an array", answerWithRows(R"({"Tags":[)" + repeated("0", ",0") + ",x]}"), usage},
        {"a row of unknown keys", answerWithRows("{" + members + R"(,"a":x})"), usage},
        {"a subscription of unknown keys",
         R"({"success":true,"result":[{)" + members + R"(,"a":x}]})", subscriptions},
        {"rows of texts just short of the stretch between looks",
         answerWithRows(repeated("", R"({"Note":")" +
                                         std::string(json::Scanner::stopCheckBytes - 16, 'x') +
                                         R"("},)") +
                        "{}"),
         usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const simdjson::padded_string padded(c.answer);
        std::stop_source source;
        json::ReadLimits limits;
        limits.stop = source.get_token();
        limits.checkedBytes = 1024;
        const json::ScopedReadLimits scoped(limits);
        // The first count looks at the token; the next few thousand do not.
        json::ScopedReadLimits::charge(0);
        source.request_stop();
        EXPECT_THROW(c.read(padded), CancellationError);
    }
}

}  // namespace
}  // namespace spendlark
