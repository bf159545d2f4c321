#include "core/model/SharedText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/model/Memory.h"

namespace spendlark {
namespace {

TEST(SharedTextTest, HoldsItsBytesAndComparesAsText) {
    // Lengths around the 16-byte groups the comparisons read whole.
    for (const std::size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 1000}) {
        SCOPED_TRACE(length);
        std::string bytes(length, 'a');
        for (std::size_t i = 0; i < length; ++i) {
            bytes[i] = static_cast<char>('a' + i % 26);
        }
        const SharedText text(bytes);
        EXPECT_EQ(text.view(), bytes);
        EXPECT_EQ(text.str(), bytes);
        EXPECT_EQ(text.size(), length);
        EXPECT_EQ(text.empty(), length == 0);
        EXPECT_EQ(text, bytes);
        EXPECT_EQ(text, SharedText(bytes));
        if (length > 0) {
            std::string other = bytes;
            other.back() = '#';
            EXPECT_NE(text, other);
            EXPECT_NE(text, SharedText(other));
            EXPECT_LT(SharedText(other), text);
        }
    }
    // Text with a NUL inside is kept whole.
    const SharedText withNul(std::string_view("a\0b", 3));
    EXPECT_EQ(withNul.size(), 3u);
    EXPECT_NE(withNul, SharedText("a"));
}

TEST(SharedTextTest, CopiesShareOneBufferAndOutliveTheOriginal) {
    auto original = std::make_unique<SharedText>("Workers Standard Requests");
    const SharedText copy = *original;
    EXPECT_TRUE(copy.sharesWith(*original));
    SharedText assigned;
    assigned = copy;
    SharedText moved = std::move(*original);
    original.reset();
    EXPECT_EQ(copy, "Workers Standard Requests");
    EXPECT_EQ(assigned, "Workers Standard Requests");
    EXPECT_TRUE(moved.sharesWith(copy));
    assigned = SharedText("other");
    EXPECT_EQ(assigned, "other");
    EXPECT_EQ(copy, "Workers Standard Requests");
    assigned = assigned;  // NOLINT: self-assignment keeps the text
    EXPECT_EQ(assigned, "other");
}

TEST(SharedTextTest, CopiesMadeAndDroppedOnManyThreadsLeaveTheTextIntact) {
    const SharedText text("2026-11-01T00:00:00Z");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([text] {
            std::vector<SharedText> copies;
            for (int i = 0; i < 20'000; ++i) {
                copies.push_back(text);
                if (copies.size() > 64) {
                    copies.clear();
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(text, "2026-11-01T00:00:00Z");
}

TEST(SharedTextsTest, EqualTextsShareABufferWhicheverSlotMeetsThem) {
    // Texts as a padded document holds them: room to read past each one.
    std::string document = "USD|EUR|2026-11-01T00:00:00Z|2026-11-02T00:00:00Z|USD";
    document.append(64, '\0');
    const auto at = [&](std::size_t from, std::size_t length) {
        return std::string_view(document).substr(from, length);
    };
    SharedTexts texts;
    const SharedText usd = texts.get(at(0, 3), 0, true);
    const SharedText eur = texts.get(at(4, 3), 0, true);
    const SharedText start = texts.get(at(8, 20), 1, true);
    const SharedText end = texts.get(at(29, 20), 2, true);
    EXPECT_EQ(usd, "USD");
    EXPECT_EQ(eur, "EUR");
    EXPECT_FALSE(usd.sharesWith(eur));
    // Met again: in the same slot, in a slot that last had another text, in a new slot, and
    // from an unpadded copy.
    EXPECT_TRUE(texts.get(at(50, 3), 0, true).sharesWith(usd));
    EXPECT_TRUE(texts.get(at(29, 20), 1, true).sharesWith(end));
    EXPECT_TRUE(texts.get(at(8, 20), 1, true).sharesWith(start));
    EXPECT_TRUE(texts.get(at(8, 20), 9, true).sharesWith(start));
    EXPECT_TRUE(texts.get(std::string("EUR"), 3).sharesWith(eur));
    EXPECT_TRUE(texts.get("", 0).empty());
}

TEST(SharedTextsTest, TextsThatDifferLateInTheirLastGroupStayApart) {
    SharedTexts texts;
    for (const std::size_t length : {1, 15, 16, 17, 31, 32, 33}) {
        SCOPED_TRACE(length);
        std::string a(length, 'x');
        a.append(64, '\0');
        std::string b = a;
        b[length - 1] = 'y';
        const SharedText first = texts.get(std::string_view(a).substr(0, length), 0, true);
        const SharedText second = texts.get(std::string_view(b).substr(0, length), 0, true);
        EXPECT_EQ(first, std::string(length, 'x'));
        EXPECT_EQ(second.view().back(), 'y');
        EXPECT_FALSE(first.sharesWith(second));
        // A longer text that starts with the shorter one is another text.
        const SharedText longer = texts.get(std::string_view(a).substr(0, length + 1), 0, true);
        EXPECT_EQ(longer.size(), length + 1);
    }
}

// An answer's distinct texts run to hundreds of thousands (a subscription and a zone id per
// zone): however many, each is copied once and shared by every later row, in any order.
TEST(SharedTextsTest, EveryDistinctTextIsCopiedOnceHoweverManyThereAre) {
    SharedTexts texts;
    std::vector<SharedText> given;
    for (int i = 0; i < 40'000; ++i) {
        given.push_back(texts.get("zone-" + std::to_string(i), static_cast<std::size_t>(i % 3)));
    }
    const std::size_t copied = texts.heldBytes();
    for (int i = 40'000 - 1; i >= 0; i -= 7) {
        const SharedText again = texts.get("zone-" + std::to_string(i), 5);
        EXPECT_EQ(again, "zone-" + std::to_string(i));
        EXPECT_TRUE(again.sharesWith(given[static_cast<std::size_t>(i)])) << i;
    }
    EXPECT_EQ(texts.heldBytes(), copied);
}

// What the table counts is what it holds now: each array it moves off is given back, so a
// table that grew many times counts one array, not the sum of every size it took.
std::size_t countedNow = 0;
std::size_t givenBack = 0;
TEST(SharedTextsTest, ATableThatGrewCountsOnlyWhatItHoldsNow) {
    countedNow = 0;
    givenBack = 0;
    SharedTexts texts({[](std::size_t bytes) { countedNow += bytes; },
                       [](std::size_t bytes) {
                           countedNow -= bytes;
                           givenBack += bytes;
                       }});
    for (int i = 0; i < 40'000; ++i) {
        texts.get("zone-" + std::to_string(i), static_cast<std::size_t>(i % 3));
    }
    EXPECT_GT(givenBack, 0u) << "the arrays a growing table leaves are given back";
    EXPECT_EQ(countedNow, texts.heldBytes());
}

// A table handed to the freeing thread gives its array back to the count at once, and the
// texts given out before live on with the rows that hold them.
TEST(SharedTextsTest, ATableHandedOverGivesItsArrayBackAndLeavesTheTextsGiven) {
    countedNow = 0;
    SharedTexts texts({[](std::size_t bytes) { countedNow += bytes; },
                       [](std::size_t bytes) { countedNow -= bytes; }});
    std::vector<SharedText> given;
    for (int i = 0; i < 40'000; ++i) {
        given.push_back(texts.get("zone-" + std::to_string(i), static_cast<std::size_t>(i % 3)));
    }
    const std::size_t withTable = texts.heldBytes();
    texts.freeElsewhere();
    waitUntilFreedElsewhere();
    EXPECT_LT(texts.heldBytes(), withTable - 40'000 * sizeof(SharedText));
    EXPECT_EQ(countedNow, texts.heldBytes());
    for (int i = 0; i < 40'000; ++i) {
        EXPECT_EQ(given[static_cast<std::size_t>(i)], "zone-" + std::to_string(i));
    }
}

// Texts alike but for a few bytes anywhere (here bytes 8 to 15 of 40) are told apart, and
// each still comes back as itself and shared when met again.
TEST(SharedTextsTest, TextsThatDifferInTheirMiddleAreToldApart) {
    SharedTexts texts;
    const auto text = [](int i) {
        std::string t(40, 'a');
        std::snprintf(t.data() + 8, 9, "%08d", i);
        t[16] = 'a';
        return t;
    };
    std::vector<SharedText> given;
    for (int i = 0; i < 2000; ++i) {
        given.push_back(texts.get(text(i), static_cast<std::size_t>(i % 4)));
    }
    const std::size_t copied = texts.heldBytes();
    for (int i = 0; i < 2000; i += 7) {
        const SharedText again = texts.get(text(i), 9);
        EXPECT_EQ(again, text(i));
        EXPECT_TRUE(again.sharesWith(given[static_cast<std::size_t>(i)]));
    }
    EXPECT_EQ(texts.heldBytes(), copied);
}

}  // namespace
}  // namespace spendlark
