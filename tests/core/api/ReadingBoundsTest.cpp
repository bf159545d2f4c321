// Hostile shapes of answers read within a small limit: each is read or refused, and the bytes
// held through the reading never pass the limit by more than the reader's own few KiB.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <functional>
#include <string>
#include <vector>

#include "AllocationWatch.h"
#include "core/api/WireRecords.h"

namespace spendlark {
namespace {

// What the reader itself holds beside the records: its table of texts, the envelope, a path.
constexpr std::size_t readerBytes = 8 << 10;

std::string answer(const std::string& first, const std::string& element, std::size_t count) {
    std::string out = R"({"success":true,"result":[)" + first;
    for (std::size_t i = 0; i < count; ++i) {
        out += ',';
        out += element;
    }
    return out + "]}";
}

template <class T>
std::function<void(const simdjson::padded_string&)> reader() {
    return [](const simdjson::padded_string& text) { json::decode<Envelope<T>>(text); };
}

template <class T>
std::function<void(const simdjson::padded_string&)> checkingReader() {
    return
        [](const simdjson::padded_string& text) { json::detail::decodeChecked<Envelope<T>>(text); };
}

TEST(ReadingBounds, HostileShapesStayWithinTheirLimit) {
    const auto usage = reader<std::vector<Usage>>();
    const auto subscriptions = reader<std::vector<Subscription>>();
    const std::string escapedText = R"("\u0041)" + std::string(40'000, 'A') + '"';
    const std::string plainText = '"' + std::string(40'000, 'A') + '"';
    const std::string padding200 = R"({"Tag":")" + std::string(200, 'y') + R"("})";
    const struct {
        std::string name;
        std::function<void(const simdjson::padded_string&)> read;
        std::string text;
        std::size_t limit;
        bool refused;
    } cases[] = {
        // The unescaped text and its shared copy live at once.
        {"a usage text that starts with an escape, past half the limit", usage,
         answer(R"({"ServiceName":)" + escapedText + "}", "{}", 0), 64'000, true},
        {"the same text written plainly", usage,
         answer(R"({"ServiceName":)" + plainText + "}", "{}", 0), 64'000, false},
        {"an unread key written with escapes, past the limit", usage,
         answer(R"({"\u0041)" + std::string(80'000, 'k') + R"(":1})", "{}", 0), 64'000, true},
        // The first element makes room for most of what the limit allows; the list must grow
        // past it while the room it took still lives.
        {"subscriptions whose first element sizes the list near the limit, the rest empty",
         subscriptions, answer(R"({"note":")" + std::string(2'000, 'x') + R"("})", "{}", 100'000),
         200 * sizeof(Subscription), true},
        {"usage rows that fit only when the list does not move", usage,
         answer(R"({"Tag":")" + std::string(600, 'y') + R"("})", padding200, 399),
         400 * sizeof(Usage) + readerBytes, false},
        {"usage rows past the limit", usage, answer("{}", "{}", 500),
         400 * sizeof(Usage) + readerBytes, true},
        {"usage rows that fit, by the checking reader", checkingReader<std::vector<Usage>>(),
         answer("{}", "{}", 399), 400 * sizeof(Usage), false},
    };
    // The checking reader's parser keeps its buffers: made once, before any watch.
    checkingReader<std::vector<Usage>>()(simdjson::padded_string(answer("{}", "{}", 200'000)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const simdjson::padded_string text(c.text);
        json::ReadLimits limits;
        limits.recordBytes = c.limit;
        bool refused = false;
        std::size_t peak = 0;
        {
            const json::ScopedReadLimits scoped(limits);
            const test::AllocationWatch watch;
            try {
                c.read(text);
            } catch (const json::LimitExceeded&) {
                refused = true;
            }
            peak = watch.peakBytes();
        }
        EXPECT_EQ(refused, c.refused);
        EXPECT_LE(peak, c.limit + readerBytes);
    }
}

// Limits nest: what one reading builds counts against the limits around it too, so two
// answers read under one budget share it; what a failed reading built is given back.
TEST(ReadingBounds, ReadingsUnderOneBudgetShareIt) {
    const simdjson::padded_string rows(answer("{}", "{}", 99));
    const simdjson::padded_string wrongType(answer("{}", "0", 99));
    json::ReadLimits budget;
    budget.recordBytes = 150 * sizeof(Usage);
    json::ReadLimits answerLimit;
    answerLimit.recordBytes = 120 * sizeof(Usage);
    const json::ScopedReadLimits fetch(budget);
    const auto read = [&](const simdjson::padded_string& text) {
        const json::ScopedReadLimits scoped(answerLimit);
        return json::decode<Envelope<std::vector<Usage>>>(text);
    };
    EXPECT_THROW(read(wrongType), json::DecodeError);
    EXPECT_EQ(json::ScopedReadLimits::charged(), 0u);
    const auto first = read(rows);
    EXPECT_EQ(first.result.size(), 100u);
    EXPECT_THROW(read(rows), json::LimitExceeded);
    {
        const json::ChargesDropped dropped;
        EXPECT_EQ(read(simdjson::padded_string(answer("{}", "{}", 9))).result.size(), 10u);
    }
    EXPECT_GE(json::ScopedReadLimits::charged(), 100 * sizeof(Usage));
    EXPECT_LE(json::ScopedReadLimits::charged(), 120 * sizeof(Usage));
}

// What a reading holds only while it reads (here the spelled-out text of a long key written
// with escapes) goes back when it ends: what stays counted is what the records hold.
TEST(ReadingBounds, WhatOnlyTheReadingHeldGoesBackWhenItEnds) {
    const auto chargedAfter = [](const std::string& key) {
        const json::ScopedReadLimits fetch(json::ReadLimits{});
        const simdjson::padded_string text(answer("{" + key + ":1}", "{}", 2));
        const auto read = json::decode<Envelope<std::vector<Usage>>>(text);
        EXPECT_EQ(read.result.size(), 3u);
        return json::ScopedReadLimits::charged();
    };
    const std::string name(80'000, 'k');
    EXPECT_EQ(chargedAfter(R"("\u0041)" + name + '"'), chargedAfter("\"A" + name + '"'));
}

}  // namespace
}  // namespace spendlark
