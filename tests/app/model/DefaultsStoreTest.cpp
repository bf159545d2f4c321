#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "Spendlark/model/DefaultsStore.h"

namespace spendlark {
namespace {

using namespace std::string_literals;

std::string readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll().toStdString();
}

void writeFile(const QString& path, const std::string& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

class SettingsDefaultsStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("config/app.conf"));
    std::string pathText = path.toStdString();
};

TEST_F(SettingsDefaultsStoreTest, EveryKindAndEmptyVersusAbsentSurviveAFreshRead) {
    const std::vector<std::pair<std::string, DefaultsValue>> values = {
        {"accounts", DefaultsData{R"([{"id":"a","name":"A, B = C","source":"cloudflare"}])"}},
        {"empty.data", DefaultsData{""}},
        {"binary", DefaultsData{"\0\xff\n[x]=1"s}},
        {"selected", std::string("0123456789abcdef0123456789abcdef")},
        {"empty.text", std::string("")},
        {"number.text", std::string("42")},
        {"bool.text", std::string("true")},
        {"spaced", std::string("  leading, and trailing  ")},
        {"chinese", std::string("示例账户")},
        {"sample.initialized", true},
        {"budget.a.USD.enabled", false},
        {"demo.accountIDs", std::vector<std::string>{"x", "y,z", ""}},
        {"empty.list", std::vector<std::string>{}},
        {"odd/key\\with=chars", std::string("v")},
    };
    {
        SettingsDefaultsStore store(pathText);
        for (const auto& [key, value] : values) {
            store.set(key, value);
        }
        EXPECT_FALSE(store.failure());
    }
    SettingsDefaultsStore fresh(pathText);
    for (const auto& [key, value] : values) {
        EXPECT_EQ(fresh.value(key), value) << key;
    }
    EXPECT_FALSE(fresh.contains("absent"));
    EXPECT_EQ(fresh.textList("empty.list"), std::vector<std::string>{});
    EXPECT_EQ(fresh.text("empty.text"), "");
    EXPECT_EQ(fresh.data("empty.data"), "");
    // Each typed read refuses another kind.
    EXPECT_FALSE(fresh.boolean("bool.text"));
    EXPECT_FALSE(fresh.text("sample.initialized"));
    EXPECT_FALSE(fresh.data("selected"));
    auto keys = fresh.keys();
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> expected;
    for (const auto& [key, _] : values) {
        expected.push_back(key);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
    // Names and ids are the user's own: the file is not readable by others.
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);
}

TEST_F(SettingsDefaultsStoreTest, RemovalAndPrefixRemovalReachTheFile) {
    {
        SettingsDefaultsStore store(pathText);
        for (const char* key : {"budget.a.USD.enabled", "budget.a.EUR.amount",
                                "budget.ab.USD.amount", "notice.a.USD:1:80", "selected"}) {
            store.setText(key, "1");
        }
        store.removeKeysWithPrefix("budget.a.");
        store.remove("selected");
        store.remove("never.there");
    }
    SettingsDefaultsStore fresh(pathText);
    auto keys = fresh.keys();
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"budget.ab.USD.amount", "notice.a.USD:1:80"}));
}

TEST_F(SettingsDefaultsStoreTest, AValueInNoKnownFormIsPresentAsRawData) {
    QDir().mkpath(dir.filePath(QStringLiteral("config")));
    writeFile(path, "[General]\naccounts=plain text\nbroken=data:***\nflag=yes\n");
    SettingsDefaultsStore store(pathText);
    EXPECT_EQ(store.data("accounts"), "plain text");
    EXPECT_EQ(store.data("broken"), "data:***");
    EXPECT_TRUE(store.contains("flag"));
    EXPECT_FALSE(store.boolean("flag"));
    EXPECT_FALSE(store.failure());
}

TEST_F(SettingsDefaultsStoreTest, ADamagedFileIsNeverRewrittenAndItsFailureIsReported) {
    QDir().mkpath(dir.filePath(QStringLiteral("config")));
    const std::string damaged = "\0\x01\xff[[[\n=\naccounts=abc,def\n[sec\nx"s;
    writeFile(path, damaged);
    {
        SettingsDefaultsStore store(pathText);
        ASSERT_TRUE(store.failure());
        EXPECT_NE(store.failure()->find(pathText), std::string::npos);
        // It still shows what it could read, and keeps changes for this run.
        EXPECT_TRUE(store.contains("accounts"));
        store.setData("accounts", "[]");
        store.setBool("sample.initialized", true);
        store.remove("accounts");
        EXPECT_FALSE(store.contains("accounts"));
        EXPECT_EQ(store.boolean("sample.initialized"), true);
        auto keys = store.keys();
        EXPECT_EQ(std::count(keys.begin(), keys.end(), "sample.initialized"), 1);
        EXPECT_EQ(std::count(keys.begin(), keys.end(), "accounts"), 0);
    }
    EXPECT_EQ(readFile(path), damaged);
}

TEST_F(SettingsDefaultsStoreTest, UnreadableAndUnwritableFilesAreReported) {
    // A folder where the file should be cannot be read (a permission bit would not stop root).
    QDir().mkpath(path);
    SettingsDefaultsStore unreadable(pathText);
    EXPECT_TRUE(unreadable.failure());
    unreadable.setText("selected", "a");
    EXPECT_EQ(unreadable.text("selected"), "a");
    EXPECT_TRUE(QFileInfo(path).isDir());

    // Below a plain file no folder can be made.
    writeFile(dir.filePath(QStringLiteral("plain")), "x");
    const std::string blocked = dir.filePath(QStringLiteral("plain/app.conf")).toStdString();
    SettingsDefaultsStore unwritable(blocked);
    EXPECT_FALSE(unwritable.failure());
    unwritable.setText("selected", "a");
    ASSERT_TRUE(unwritable.failure());
    EXPECT_NE(unwritable.failure()->find("could not be written"), std::string::npos);
}

TEST(MemoryDefaultsStore, KeepsKindsAndTellsEmptyFromAbsent) {
    MemoryDefaultsStore store;
    store.setTextList("list", {});
    store.setText("text", "");
    store.setBool("flag", false);
    EXPECT_EQ(store.textList("list"), std::vector<std::string>{});
    EXPECT_EQ(store.text("text"), "");
    EXPECT_EQ(store.boolean("flag"), false);
    EXPECT_FALSE(store.contains("other"));
    store.removeKeysWithPrefix("l");
    EXPECT_FALSE(store.contains("list"));
    EXPECT_TRUE(store.contains("flag"));
}

}  // namespace
}  // namespace spendlark
