/*
 * Pins how JSON answers turn into the wire records, and how usage rows turn into comparable keys.
 * Literal bodies go through json::decode, and the tests then check either the decoded fields or
 * the kind and path of the DecodeError thrown. A second group renders results as text to compare
 * json::decode with the checking reader, and records whether the one-pass reader accepted the text
 * by itself. The last tests build UsageDimension from rows and check equality, hashing and use as
 * a set key. The tests share no mutable state, so they can run in any order.
 */
#include "core/api/WireRecords.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace spendlark {
namespace {

using Kind = json::DecodeError::Kind;

// The five answers the billing client decodes, plus the loose status reading.
enum class Answer { info, usage, subscriptions, zones, zoneSubscription, status };

// Maps a runtime value to the template argument json::decode needs, so that one table can mix
// bodies of different record types. The decoded record is dropped: callers learn only whether
// decoding threw. A new Answer value needs its own case here, since an unhandled one would fall
// through without decoding anything.
void decodeAs(Answer answer, std::string_view text) {
    switch (answer) {
        case Answer::info:
            json::decode<Envelope<Info>>(text);
            break;
        case Answer::usage:
            json::decode<Envelope<std::vector<Usage>>>(text);
            break;
        case Answer::subscriptions:
            json::decode<Envelope<std::vector<Subscription>>>(text);
            break;
        case Answer::zones:
            json::decode<Envelope<std::vector<Zone>>>(text);
            break;
        case Answer::zoneSubscription:
            json::decode<Envelope<std::optional<Subscription>>>(text);
            break;
        case Answer::status:
            json::decode<APIStatus>(text);
            break;
    }
}

// One body that has to fail. The path joins keys with dots and writes an array position as "Index
// n" counted from 0, so the second row's cost is "result.Index 1.ContractedCost". An empty path
// means the failure lies at the root of the text.
struct FailureCase {
    std::string name;
    Answer answer;
    std::string body;
    Kind kind;
    std::string path;
};

// The kinds separate causes that look alike: an absent required key is keyNotFound, a null where a
// value is required is valueNotFound, and a value of the wrong JSON type is typeMismatch. Text
// that isn't JSON, and a number that doesn't fit an integer field, are dataCorrupted. For an
// absent key the path still ends in that key, as in "result.Index 1.name".
TEST(WireRecordsDecoding, FailuresNameKindAndPath) {
    // Some rows are near neighbours on purpose. A zone subscription may have a null result, yet
    // leaving the result key out fails. An integer field given "1" is a typeMismatch, while 2.5 is
    // dataCorrupted because it is a number but not a whole one. 9223372036854775808 is one above
    // the largest signed 64-bit integer, so it checks the exact upper edge.
    const std::vector<FailureCase> cases = {
        {"not json", Answer::info, "<html>", Kind::dataCorrupted, ""},
        {"success missing", Answer::info, R"({"result":{"covered":true,"subscriptions":[]}})",
         Kind::keyNotFound, "success"},
        {"success is a number", Answer::zones, R"({"success":1,"result":[]})", Kind::typeMismatch,
         "success"},
        {"result key missing", Answer::zoneSubscription, R"({"success":true})", Kind::keyNotFound,
         "result"},
        {"null result of a list", Answer::usage, R"({"success":true,"result":null})",
         Kind::valueNotFound, "result"},
        {"null result of info", Answer::info, R"({"success":false,"result":null})",
         Kind::valueNotFound, "result"},
        {"result of the wrong type", Answer::zones, R"({"success":true,"result":{}})",
         Kind::typeMismatch, "result"},
        {"covered is a string", Answer::info,
         R"({"success":true,"result":{"covered":"true","subscriptions":[]}})", Kind::typeMismatch,
         "result.covered"},
        {"anchor without start", Answer::info,
         R"({"success":true,"result":{"covered":true,"subscriptions":[
             {"id":"a","billing_cycle_anchor_timestamp":"2025-01-15T00:00:00Z"}]}})",
         Kind::keyNotFound, "result.subscriptions.Index 0.start_timestamp"},
        {"cost as a string", Answer::usage,
         R"({"success":true,"result":[{},{"ContractedCost":"1.50"}]})", Kind::typeMismatch,
         "result.Index 1.ContractedCost"},
        {"optional text of the wrong type", Answer::usage,
         R"({"success":true,"result":[{"ZoneId":7}]})", Kind::typeMismatch,
         "result.Index 0.ZoneId"},
        {"zone without name", Answer::zones,
         R"({"success":true,"result":[{"id":"z1","name":"a.com"},{"id":"z2"}]})", Kind::keyNotFound,
         "result.Index 1.name"},
        {"zone with null name", Answer::zones,
         R"({"success":true,"result":[{"id":"z1","name":null}]})", Kind::valueNotFound,
         "result.Index 0.name"},
        {"price as a string", Answer::subscriptions, R"({"success":true,"result":[{"price":"5"}]})",
         Kind::typeMismatch, "result.Index 0.price"},
        {"externally_managed as a number", Answer::zoneSubscription,
         R"({"success":true,"result":{"rate_plan":{"externally_managed":0}}})", Kind::typeMismatch,
         "result.rate_plan.externally_managed"},
        {"fractional page count", Answer::zones,
         R"({"success":true,"result":[],"result_info":{"total_pages":2.5}})", Kind::dataCorrupted,
         "result_info.total_pages"},
        {"page count beyond 64 bits", Answer::zones,
         R"({"success":true,"result":[],"result_info":{"total_pages":9223372036854775808}})",
         Kind::dataCorrupted, "result_info.total_pages"},
        {"page count as a string", Answer::zones,
         R"({"success":true,"result":[],"result_info":{"page":"1"}})", Kind::typeMismatch,
         "result_info.page"},
        {"fractional error code", Answer::status, R"({"errors":[{"code":1207.5}]})",
         Kind::dataCorrupted, "errors.Index 0.code"},
        {"status body that is an array", Answer::status, R"([])", Kind::typeMismatch, ""},
    };
    // A mismatch is recorded without leaving the loop, so one run reports every failing row. An
    // exception other than DecodeError isn't caught here and would end the test at that row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            decodeAs(c.answer, c.body);
            // Reached only when decoding didn't throw; without it, a body that wrongly decodes
            // would pass unnoticed.
            ADD_FAILURE() << "decoded";
        } catch (const json::DecodeError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.pathText(), c.path);
        }
    }
}

// Keys the records don't hold, such as "other", must be skipped without failing the answer. The
// second anchor lists its keys in a different order from the first, so fields have to be matched
// by name and not by position.
TEST(WireRecordsDecoding, InfoWithAnchorsAndExtraKeys) {
    const auto e = json::decode<Envelope<Info>>(R"({
        "errors": [], "messages": [], "success": true,
        "result": {"covered": true, "other": 1, "subscriptions": [
            {"id": "a", "billing_cycle_anchor_timestamp": "2025-01-15T00:00:00Z",
             "start_timestamp": "2024-01-01T00:00:00Z", "end_timestamp": null},
            {"start_timestamp": "s", "id": "b", "billing_cycle_anchor_timestamp": "t"}]}})");
    EXPECT_TRUE(e.success);
    EXPECT_FALSE(e.result_info);
    EXPECT_TRUE(e.result.covered);
    // Fatal on purpose: the lines below index the list, and reading past its end would be
    // undefined behaviour.
    ASSERT_EQ(e.result.subscriptions.size(), 2u);
    EXPECT_EQ(e.result.subscriptions[0].id, "a");
    EXPECT_EQ(e.result.subscriptions[0].billing_cycle_anchor_timestamp, "2025-01-15T00:00:00Z");
    EXPECT_EQ(e.result.subscriptions[0].start_timestamp, "2024-01-01T00:00:00Z");
    // Null and missing both leave the end absent.
    EXPECT_FALSE(e.result.subscriptions[0].end_timestamp);
    EXPECT_FALSE(e.result.subscriptions[1].end_timestamp);
    EXPECT_EQ(e.result.subscriptions[1].id, "b");
}

// A success of false is data, not a decoding failure: the envelope comes back whole and the caller
// has to look at the flag. The page count 3.0 reads as the integer 3 because it has no fractional
// part, whereas 2.5 fails in the table of failures.
TEST(WireRecordsDecoding, FailedEnvelopeStillDecodes) {
    const auto e = json::decode<Envelope<std::vector<Zone>>>(
        R"({"success":false,"errors":[{"code":1000,"message":"x"}],"result":[],
            "result_info":{"page":2,"total_pages":3.0}})");
    EXPECT_FALSE(e.success);
    EXPECT_TRUE(e.result.empty());
    ASSERT_TRUE(e.result_info);
    EXPECT_EQ(e.result_info->page, 2);
    EXPECT_EQ(e.result_info->total_pages, 3);
}

// Keeps two answers apart: a null result gives an empty optional, while an object without any
// subscription fields gives a present Subscription whose fields are absent. The same holds one
// level down, where "rate_plan":{} gives a plan that is present but empty.
TEST(WireRecordsDecoding, ZoneSubscriptionNullIsNoSubscription) {
    const auto none =
        json::decode<Envelope<std::optional<Subscription>>>(R"({"success":true,"result":null})");
    EXPECT_FALSE(none.result);

    const auto empty = json::decode<Envelope<std::optional<Subscription>>>(
        R"({"success":true,"result":{"rate_plan":{}}})");
    ASSERT_TRUE(empty.result);
    const Subscription& s = *empty.result;
    EXPECT_FALSE(s.id || s.currency || s.price || s.current_period_start || s.current_period_end ||
                 s.state || s.frequency || s.initial_period_start);
    ASSERT_TRUE(s.rate_plan);
    EXPECT_FALSE(s.rate_plan->id || s.rate_plan->currency || s.rate_plan->externally_managed);
}

TEST(WireRecordsDecoding, SubscriptionFields) {
    const auto e = json::decode<Envelope<std::vector<Subscription>>>(R"({"success":true,"result":[{
        "id":"s1","currency":"USD","price":20.10,"current_period_start":"2025-01-01T00:00:00Z",
        "current_period_end":"2025-02-01T00:00:00Z","state":"Paid","frequency":"monthly",
        "initial_period_start":"2024-01-01T00:00:00Z",
        "rate_plan":{"id":"pro","currency":"USD","externally_managed":false}}]})");
    ASSERT_EQ(e.result.size(), 1u);
    const Subscription& s = e.result[0];
    EXPECT_EQ(s.id, "s1");
    EXPECT_EQ(s.currency, "USD");
    ASSERT_TRUE(s.price);
    // The trailing zero has to survive. Going through a double would lose the difference between
    // 20.10 and 20.1.
    EXPECT_EQ(s.price->toString(), "20.10");
    EXPECT_EQ(s.current_period_start, "2025-01-01T00:00:00Z");
    EXPECT_EQ(s.current_period_end, "2025-02-01T00:00:00Z");
    EXPECT_EQ(s.state, "Paid");
    EXPECT_EQ(s.frequency, "monthly");
    EXPECT_EQ(s.initial_period_start, "2024-01-01T00:00:00Z");
    ASSERT_TRUE(s.rate_plan);
    EXPECT_EQ(s.rate_plan->id, "pro");
    EXPECT_EQ(s.rate_plan->currency, "USD");
    // Compared with false instead of tested with EXPECT_FALSE, because the field is an optional:
    // EXPECT_FALSE would ask whether it is absent, and an absent one doesn't equal false.
    EXPECT_EQ(s.rate_plan->externally_managed, false);
}

// Every field of the answers other than usage, as text, so that two readings compare whole.
std::string text(const std::optional<std::string>& s) {
    // The quotes keep absent and present texts apart: an absent value gives -, an empty one gives
    // "", and a value that is itself a dash gives "-" with its quotes.
    return s ? "\"" + *s + "\"" : "-";
}
// Writes the fields in a fixed order, with a dash for each absent one. A field left out here is
// invisible to the comparison of the two readers, so a new Subscription or RatePlan field has to
// be added as well.
std::string describe(const Subscription& s) {
    std::string out = text(s.id) + " " + text(s.currency) + " " +
                      (s.price ? s.price->toString() : "-") + " " + text(s.current_period_start) +
                      " " + text(s.current_period_end) + " " + text(s.state) + " " +
                      text(s.frequency) + " " + text(s.initial_period_start);
    // An absent plan adds nothing, while a present plan without values adds " plan - - -", so the
    // two don't compare equal.
    if (s.rate_plan) {
        const RatePlan& r = *s.rate_plan;
        // The flag has three states, and false must not be rendered like absent.
        out += " plan " + text(r.id) + " " + text(r.currency) + " " +
               (r.externally_managed ? (*r.externally_managed ? "true" : "false") : "-");
    }
    return out;
}
// One of the overloads that readings picks by the type of the result. They have to be declared
// above that template, since a describe placed in this unnamed namespace after it wouldn't be
// found when the template is instantiated.
std::string describe(const std::vector<Subscription>& list) {
    std::string out;
    for (const auto& s : list) {
        out += describe(s) + "\n";
    }
    return out;
}
// "none" can't be confused with a subscription that has no fields, which comes out as eight
// dashes.
std::string describe(const std::optional<Subscription>& s) {
    return s ? describe(*s) : "none";
}
// The id and the two timestamps are required strings and are written bare; only the end can be
// absent, so only it goes through text.
std::string describe(const Info& i) {
    std::string out = i.covered ? "covered\n" : "not covered\n";
    for (const auto& a : i.subscriptions) {
        out += a.id + " " + a.billing_cycle_anchor_timestamp + " " + a.start_timestamp + " " +
               text(a.end_timestamp) + "\n";
    }
    return out;
}
std::string describe(const std::vector<Zone>& zones) {
    std::string out;
    for (const auto& z : zones) {
        out += z.id + " " + z.name + "\n";
    }
    return out;
}

// What each reader makes of a text: the fields, or the failure; and whether the one pass
// took the text itself.
template <class T>
struct Readings {
    // Kept apart from the two rendered results because these agree even when the one pass gave up
    // and the checking reader did the work.
    bool onePass = false;
    std::string viaDecode;
    std::string checked;
};
template <class T>
Readings<T> readings(const std::string& body) {
    // Runs one reader and folds both endings into a string, so that a failure can be compared like
    // a result. A bad price gives "failed at 'result.Index 0.price'". Only the path of a failure
    // is kept, not its kind, and a success shows the flag and the result but not result_info, so
    // differences in those go unseen here.
    const auto outcome = [](auto&& read) -> std::string {
        try {
            const Envelope<T> e = read();
            return (e.success ? "success\n" : "failure\n") + describe(e.result);
        } catch (const json::DecodeError& e) {
            return "failed at '" + e.pathText() + "'";
        }
    };
    // simdjson reads a little beyond the end of its input, so the body is copied once into a
    // buffer with the extra bytes it needs. All three readers below work on this same copy.
    const simdjson::padded_string padded(body);
    Readings<T> r;
    // An empty return means the pass declined the text. This call stays outside outcome, so an
    // exception from it would leave the function instead of becoming part of a reading.
    r.onePass = json::detail::readInOnePass<Envelope<T>>(padded).has_value();
    r.viaDecode = outcome([&] { return json::decode<Envelope<T>>(padded); });
    r.checked = outcome([&] { return json::detail::decodeChecked<Envelope<T>>(padded); });
    return r;
}

// Answers of any size are read in one pass, which builds no index of the text; only a text
// that pass is unsure of goes to the checking reader. Both come to the same fields.
TEST(WireRecordsDecoding, OtherAnswersAreReadInOnePassToTheCheckingReadersFields) {
    // The nested objects repeat names that matter at the top level: "zone" has its own id, and
    // "component_values" has its own price of 5. A reader that didn't skip whole values could take
    // these for the subscription's id s1 or price 20.10.
    const std::string subscription =
        R"({"id":"s1","currency":"USD","price":20.10,"current_period_start":"2025-01-01T00:00:00Z",
            "current_period_end":"2025-02-01T00:00:00Z","state":"Paid","frequency":"monthly",
            "initial_period_start":"2024-01-01T00:00:00Z","zone":{"id":"z","name":"a.com"},
            "component_values":[{"name":"page_rules","value":20,"default":5,"price":5}],
            "rate_plan":{"id":"pro","public_name":"Pro","currency":"USD","scope":"zone",
                         "sets":["a"],"externally_managed":false,"is_contract":false}})";
    const std::string anchors =
        R"({"covered":true,"other":{"a":[1]},"subscriptions":[
            {"id":"a","billing_cycle_anchor_timestamp":"2025-01-15T00:00:00Z",
             "start_timestamp":"2024-01-01T00:00:00Z","end_timestamp":null},
            {"start_timestamp":"s","id":"b","billing_cycle_anchor_timestamp":"t",
             "end_timestamp":"e"}]})";
    // Puts result_info after the result, so a reader has to finish the result at its exact end and
    // carry on with the envelope.
    const auto answer = [](const std::string& result) {
        return R"({"success":true,"errors":[],"messages":[],"result":)" + result +
               R"(,"result_info":{"page":1,"total_pages":1}})";
    };
    struct Case {
        std::string name;
        std::string body;
        bool onePass;
    };
    const std::vector<Case> subscriptions = {
        {"the API's fields and more", answer("[" + subscription + "," + subscription + "]"), true},
        {"nulls and no rate plan", answer(R"([{"id":null,"price":null,"rate_plan":null},{}])"),
         true},
        {"keys written with escapes", answer(R"([{"\u0069d":"s1","st\u0061te":"Paid"}])"), true},
        // Which of two equal keys counts is the checking reader's to say.
        {"a key given twice", answer(R"([{"state":"Paid","id":"s","state":"Expired"}])"), false},
        {"a price written as text", answer(R"([{"price":"5"}])"), false},
    };
    for (const auto& c : subscriptions) {
        SCOPED_TRACE(c.name);
        const auto r = readings<std::vector<Subscription>>(c.body);
        // Without this check, a pass that declined every text would go unnoticed, as the
        // comparison below would still hold.
        EXPECT_EQ(r.onePass, c.onePass);
        EXPECT_EQ(r.viaDecode, r.checked);
    }
    // A missing required key and a repeated one are both declined, though they end differently:
    // the first is a decoding failure, while the second is left to the checking reader to settle.
    const std::vector<Case> infos = {
        {"anchors", answer(anchors), true},
        {"an anchor without its start",
         answer(
             R"({"covered":true,"subscriptions":[{"id":"a","billing_cycle_anchor_timestamp":"t"}]})"),
         false},
        {"covered given twice", answer(R"({"covered":true,"subscriptions":[],"covered":false})"),
         false},
    };
    for (const auto& c : infos) {
        SCOPED_TRACE(c.name);
        const auto r = readings<Info>(c.body);
        EXPECT_EQ(r.onePass, c.onePass);
        EXPECT_EQ(r.viaDecode, r.checked);
    }
    // The nested plan has an id of its own, p, which must not replace z1. The null name is
    // declined by the pass and then has to fail at the same path in both readings.
    const std::vector<Case> zones = {
        {"zones",
         answer(R"([{"id":"z1","name":"a.com","plan":{"id":"p"}},{"name":"b","id":"z2"}])"), true},
        {"a zone with a null name", answer(R"([{"id":"z1","name":null}])"), false},
    };
    for (const auto& c : zones) {
        SCOPED_TRACE(c.name);
        const auto r = readings<std::vector<Zone>>(c.body);
        EXPECT_EQ(r.onePass, c.onePass);
        EXPECT_EQ(r.viaDecode, r.checked);
    }
    // Covers a result that is a single object held in an optional instead of a list.
    const auto zoneSubscription = readings<std::optional<Subscription>>(answer(subscription));
    EXPECT_TRUE(zoneSubscription.onePass);
    EXPECT_EQ(zoneSubscription.viaDecode, zoneSubscription.checked);
}

// All columns are optional, so {} is a valid row. The second row fills all thirteen, which shows
// each one landing in its own field and then in the matching part of the dimension.
TEST(WireRecordsDecoding, UsageRows) {
    const auto e = json::decode<Envelope<std::vector<Usage>>>(R"({"success":true,"result":[{},{
        "BillingCurrency":"USD","ContractedCost":0.1,"CumulatedContractedCost":12345678901234567.89,
        "ChargePeriodStart":"a","ChargePeriodEnd":"b","ServiceName":"Workers","SubscriptionId":"",
        "ZoneId":"z","BillingPeriodStart":"c","PricingUnit":"p","ConsumedUnit":"u",
        "ChargeDescription":"d","ServiceFamilyName":"f"}]})");
    ASSERT_EQ(e.result.size(), 2u);
    const Usage& empty = e.result[0];
    EXPECT_FALSE(empty.BillingCurrency || empty.ContractedCost || empty.CumulatedContractedCost ||
                 empty.ChargePeriodStart || empty.ChargePeriodEnd || empty.ServiceName ||
                 empty.SubscriptionId || empty.ZoneId || empty.BillingPeriodStart ||
                 empty.PricingUnit || empty.ConsumedUnit || empty.ChargeDescription ||
                 empty.ServiceFamilyName);
    // A row without columns and a default-built key must be the same key.
    EXPECT_EQ(UsageDimension(empty), UsageDimension());

    const Usage& row = e.result[1];
    EXPECT_EQ(row.BillingCurrency, "USD");
    EXPECT_EQ(row.ContractedCost, Decimal::fromString("0.1"));
    // Exact from the digits, beyond what a double holds.
    EXPECT_EQ(row.CumulatedContractedCost->toString(), "12345678901234567.89");
    // An empty text is a value: comparing an absent column with "" would fail here. The dimension
    // below must keep that difference too.
    EXPECT_EQ(row.SubscriptionId, "");

    // Nine of the thirteen columns make up the key. The two costs and the start and end of the
    // charge period stay out of it, so rows that differ only in those can be grouped.
    const UsageDimension d(row);
    EXPECT_EQ(d.subscription, "");
    EXPECT_EQ(d.zone, "z");
    EXPECT_EQ(d.currency, "USD");
    EXPECT_EQ(d.service, "Workers");
    EXPECT_EQ(d.family, "f");
    EXPECT_EQ(d.description, "d");
    EXPECT_EQ(d.pricingUnit, "p");
    EXPECT_EQ(d.consumedUnit, "u");
    EXPECT_EQ(d.billingStart, "c");
}

// Rows are read in one pass in the answer's order: any order of columns reads the same,
// the first of a repeated column counts, and failures still name their path.
TEST(WireRecordsDecoding, UsageRowsInAnyColumnOrder) {
    // The result comes before success, the ZoneId inside Extra belongs to another object, and the
    // second ZoneId comes too late to count. The expected zone is therefore "z", not "nested" or
    // "later". A null cost is the same as no cost.
    const auto rows = json::decode<Envelope<std::vector<Usage>>>(
        R"({"result":[{"ZoneId":"z","Extra":{"ZoneId":"nested"},"ServiceName":"S",)"
        R"("ZoneId":"later","ContractedCost":null,"BillingCurrency":"USD"}],"success":true})");
    // The bounds-checked at throws on an empty list, which fails the test instead of reading past
    // the end.
    const Usage& row = rows.result.at(0);
    EXPECT_EQ(row.ZoneId, "z");
    EXPECT_EQ(row.ServiceName, "S");
    EXPECT_EQ(row.BillingCurrency, "USD");
    EXPECT_FALSE(row.ContractedCost);
    try {
        json::decode<Envelope<std::vector<Usage>>>(
            R"({"success":true,"result":[{},{"ZoneId":"z","ServiceName":7}]})");
        ADD_FAILURE() << "expected a decoding error";
    } catch (const json::DecodeError& error) {
        EXPECT_EQ(error.kind(), json::DecodeError::Kind::typeMismatch);
        EXPECT_EQ(error.pathText(), "result.Index 1.ServiceName");
    }
}

// Rows read in one pass share their equal texts, whatever column holds them and however the
// text is written.
TEST(WireRecordsDecoding, UsageRowsShareTheirEqualTexts) {
    std::string body =
        R"({"success":true,"result":[)"
        R"({"ServiceName":"Workers Standard Requests","ChargePeriodStart":"2026-11-01T00:00:00Z",)"
        R"("ChargePeriodEnd":"2026-11-02T00:00:00Z","ChargeDescription":"Workers \u0052equests"},)"
        R"({"ServiceName":"Workers Standard Requests","ChargePeriodStart":"2026-11-02T00:00:00Z",)"
        R"("ChargePeriodEnd":"2026-11-03T00:00:00Z","ChargeDescription":"Workers Requests"},)"
        R"({"ServiceName":"R2","ChargePeriodStart":"2026-11-01T00:00:00Z","ZoneId":null,)"
        R"("ChargePeriodEnd":"2026-11-02T00:00:00Z","ChargeDescription":""}]})";
    // Only the capacity grows; the size and the text stay as they were.
    body.reserve(body.size() + 64);  // the padding a transport's body has
    const auto rows = json::decode<Envelope<std::vector<Usage>>>(body).result;
    ASSERT_EQ(rows.size(), 3u);
    // Equal contents alone wouldn't satisfy sharesWith the way they satisfy ==, so these checks
    // are what shows that a text is held once and not copied per row.
    EXPECT_TRUE(rows[0].ServiceName->sharesWith(*rows[1].ServiceName));
    EXPECT_EQ(rows[2].ServiceName, "R2");
    EXPECT_TRUE(rows[0].ChargePeriodEnd->sharesWith(*rows[1].ChargePeriodStart));
    EXPECT_TRUE(rows[0].ChargePeriodStart->sharesWith(*rows[2].ChargePeriodStart));
    EXPECT_TRUE(rows[0].ChargePeriodEnd->sharesWith(*rows[2].ChargePeriodEnd));
    EXPECT_EQ(rows[1].ChargePeriodEnd, "2026-11-03T00:00:00Z");
    EXPECT_EQ(rows[0].ChargeDescription, "Workers Requests");
    EXPECT_TRUE(rows[0].ChargeDescription->sharesWith(*rows[1].ChargeDescription));
    EXPECT_EQ(rows[2].ChargeDescription, "");
    EXPECT_FALSE(rows[2].ZoneId.has_value());
}

// One over-precise cost must not fail the whole answer; only a cost too large fails, at
// its coding path.
TEST(WireRecordsDecoding, UsageCostsOfAnyPrecisionRead) {
    // Puts the cost under test in the second row, behind an ordinary one, so that a failure has to
    // name Index 1.
    const auto answer = [](const std::string& cost) {
        return R"({"success":true,"result":[{"ContractedCost":1},{"ContractedCost":)" + cost +
               "}]}";
    };
    const auto e = json::decode<Envelope<std::vector<Usage>>>(
        answer("0.123456789012345678901234567890123456789"));
    // The input has 39 decimals and 38 are kept: the last two digits, 89, round up to a single 9.
    EXPECT_EQ(e.result[1].ContractedCost->toString(), "0.12345678901234567890123456789012345679");
    // A cost too small to represent becomes zero instead of failing, unlike 1e200 below, which has
    // no near value to fall back on.
    EXPECT_TRUE(json::decode<Envelope<std::vector<Usage>>>(answer("1e-200"))
                    .result[1]
                    .ContractedCost->isZero());
    try {
        json::decode<Envelope<std::vector<Usage>>>(answer("1e200"));
        ADD_FAILURE() << "expected a decoding error";
    } catch (const json::DecodeError& error) {
        EXPECT_EQ(error.pathText(), "result.Index 1.ContractedCost");
    }
}

// A status body has no required keys, neither at the top nor inside an error entry, and the keys
// of an entry may come in any order. The flag is compared with false in the first body to show it
// is present; in {} it is absent.
TEST(WireRecordsDecoding, StatusBody) {
    const auto s = json::decode<APIStatus>(
        R"({"success":false,"errors":[{"code":1207,"message":"m"},{},{"message":null,"code":7}]})");
    EXPECT_EQ(s.success, false);
    ASSERT_TRUE(s.errors);
    ASSERT_EQ(s.errors->size(), 3u);
    EXPECT_EQ((*s.errors)[0].code, 1207);
    EXPECT_EQ((*s.errors)[0].message, "m");
    EXPECT_FALSE((*s.errors)[1].code || (*s.errors)[1].message);
    EXPECT_EQ((*s.errors)[2].code, 7);
    EXPECT_FALSE((*s.errors)[2].message);

    const auto bare = json::decode<APIStatus>("{}");
    EXPECT_FALSE(bare.success || bare.errors);
}

// Two rows and whether the dimensions built from them must be equal.
struct DimensionCase {
    std::string name;
    Usage a;
    Usage b;
    bool equal;
};

// Builds a row with only the zone, service and currency set, so a case differs in just what it
// changes. Passing std::nullopt leaves the zone absent, while "" makes it present and empty.
Usage row(std::optional<std::string> zone, std::optional<std::string> service = "Workers") {
    Usage u;
    u.ZoneId = std::move(zone);
    u.ServiceName = std::move(service);
    u.BillingCurrency = "USD";
    return u;
}

// Starts from the same base row and changes one aspect per case. Texts compare by Unicode
// canonical equivalence: é as one code point equals e followed by the combining accent U+0301, and
// U+AC00 equals the jamo U+1100 and U+1161. The ligature U+FB01 is only compatibility-equivalent
// to "fi", so it stays different, as do letters that differ in case.
TEST(UsageDimensionTest, EqualityAndHashing) {
    // Sets exactly the four columns that the key ignores, so it must still equal the plain row.
    Usage costly = row("z");
    costly.ContractedCost = Decimal(5);
    costly.CumulatedContractedCost = Decimal(9);
    costly.ChargePeriodStart = "2025-01-01T00:00:00Z";
    costly.ChargePeriodEnd = "2025-01-02T00:00:00Z";
    Usage otherFamily = row("z");
    otherFamily.ServiceFamilyName = "Compute";
    Usage otherStart = row("z");
    otherStart.BillingPeriodStart = "2025-01-01";

    const std::vector<DimensionCase> cases = {
        {"same columns", row("z"), row("z"), true},
        {"costs and charge period do not count", row("z"), costly, true},
        {"absent zone differs from empty zone", row(std::nullopt), row(""), false},
        {"different zone", row("z1"), row("z2"), false},
        {"case matters", row("z", "workers"), row("z", "Workers"), false},
        {"family counts", row("z"), otherFamily, false},
        {"billing period start counts", row("z"), otherStart, false},
        {"composed and decomposed accents are equal", row("z", "Caf\u00e9"), row("z", "Cafe\u0301"),
         true},
        {"Hangul syllable and its jamo are equal", row("\uAC00"), row("\u1100\u1161"), true},
        {"compatibility forms are not folded", row("z", "\uFB01"), row("z", "fi"), false},
        {"different accents differ", row("z", "Caf\u00e9"), row("z", "Caf\u00e8"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UsageDimension a(c.a);
        const UsageDimension b(c.b);
        EXPECT_EQ(a == b, c.equal);
        // Checked in both directions because equality must be symmetric.
        EXPECT_EQ(b == a, c.equal);
        if (c.equal) {
            // Unordered containers depend on this: equal keys with different hashes could end up
            // in different buckets and never meet.
            EXPECT_EQ(std::hash<UsageDimension>{}(a), std::hash<UsageDimension>{}(b));
        } else {
            // A hash may in general collide for unequal values, so this holds for the listed pairs
            // and isn't a promise about all keys. It shows that each changed column feeds the
            // hash.
            EXPECT_NE(std::hash<UsageDimension>{}(a), std::hash<UsageDimension>{}(b));
        }
    }
}

// Five insertions leave four keys: the two spellings of Café merge, Cafe without its accent stays
// separate, and an absent zone and an empty one count as two.
TEST(UsageDimensionTest, KeysASetByCanonicalText) {
    std::unordered_set<UsageDimension> set;
    set.insert(UsageDimension(row("z", "Caf\u00e9")));
    set.insert(UsageDimension(row("z", "Cafe\u0301")));
    set.insert(UsageDimension(row("z", "Cafe")));
    set.insert(UsageDimension(row(std::nullopt)));
    set.insert(UsageDimension(row("")));
    EXPECT_EQ(set.size(), 4u);
}

// The bytes 0xff and 0xfe never occur in valid UTF-8, so canonical comparison has no code points
// to work with and the bytes themselves must decide.
TEST(UsageDimensionTest, MalformedTextsStayDistinct) {
    // Never collapse two different invalid byte runs into one replacement character.
    EXPECT_FALSE(UsageDimension(row("\xff")) == UsageDimension(row("\xfe")));
    // Malformed text must still equal itself, or a row holding it could never be found again under
    // its own key.
    EXPECT_TRUE(UsageDimension(row("\xff")) == UsageDimension(row("\xff")));
}

}  // namespace
}  // namespace spendlark
