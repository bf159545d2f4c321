#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "AccountsFakes.h"
#include "HostileSettings.h"
#include "Spendlark/model/AppModel.h"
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
        {"controls", std::string("a\x01\x7f\tb\r\n\0c", 9)},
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
    // What the store writes it reads back as sound, whatever the values hold.
    EXPECT_FALSE(fresh.failure());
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
    unwritable.flush();
    ASSERT_TRUE(unwritable.failure());
    EXPECT_NE(unwritable.failure()->find("could not be written"), std::string::npos);
}

// A file written by the store, as the damaged cases below start from.
std::string healthyFile() {
    return "[General]\naccounts=\"data:W3siaWQiOiJhIiwibmFtZSI6IkEifV0=\"\n"
           "sample.initialized=bool:true\nselected=text:a\n";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

std::string randomBytes(int count) {
    QRandomGenerator generator(20240611);
    std::string bytes;
    for (int i = 0; i < count; ++i) {
        bytes.push_back(static_cast<char>(generator.bounded(256)));
    }
    return bytes;
}

// Any line the INI reader cannot take: the exact bytes are copied aside once, the file itself
// is never written, changes live in memory, and nothing claims a write that did not happen.
TEST_F(SettingsDefaultsStoreTest, ADamagedFileIsKeptAsideAndNeverWrittenOver) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"a space for the equals sign", replaced(healthyFile(), "accounts=", "accounts ")},
        {"truncated inside a key", healthyFile() + "budget.a.US"},
        {"random bytes appended", healthyFile() + randomBytes(64)},
        {"nothing but random bytes", randomBytes(4096)},
        {"a NUL inside a value", replaced(healthyFile(), "text:a", std::string("text:\0a", 7))},
        // Text that is not UTF-8, anywhere in the file.
        {"a lone continuation byte", healthyFile() + "note=text:caf\x80\n"},
        {"ff fe", "\xff\xfe" + healthyFile()},
        {"Latin-1 at the end", healthyFile() + "note=caf\xe9 \xff\xfe"},
        {"an encoded surrogate", healthyFile() + "note=text:\xed\xa0\x80\n"},
        {"an overlong form", healthyFile() + "note=text:\xc0\x80\n"},
        {"an overlong three-byte form", healthyFile() + "note=text:\xe0\x9f\xbf\n"},
        {"an overlong four-byte form", healthyFile() + "note=text:\xf0\x8f\xbf\xbf\n"},
        {"past U+10FFFF", healthyFile() + "note=text:\xf4\x90\x80\x80\n"},
        {"a sequence cut at the end of the file", healthyFile() + "note=text:caf\xc3"},
        {"a sequence cut by a line end", healthyFile() + "note=text:\xe2\x82\nx=1\n"},
        {"a key that is not UTF-8", healthyFile() + "caf\xe9=text:a\n"},
    };
    QDir().mkpath(dir.filePath(QStringLiteral("config")));
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        QFile::remove(path + QStringLiteral(".unreadable"));
        writeFile(path, bytes);
        {
            SettingsDefaultsStore store(pathText);
            const auto failure = store.failureDetail();
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->kind, DefaultsFailure::Kind::damaged);
            EXPECT_EQ(failure->keptAside, pathText + ".unreadable");
            EXPECT_EQ(readFile(path + QStringLiteral(".unreadable")), bytes);
            store.setText("selected", "b");
            store.remove("sample.initialized");
            store.flush();
            EXPECT_EQ(store.text("selected"), "b");
            ASSERT_TRUE(store.failure());
            EXPECT_EQ(store.failure()->find("could not be written"), std::string::npos);
            EXPECT_NE(store.failure()->find(pathText + ".unreadable"), std::string::npos);
        }
        EXPECT_EQ(readFile(path), bytes);
        EXPECT_EQ(QFileInfo(path + QStringLiteral(".unreadable")).permissions() &
                      (QFile::ReadOther | QFile::ReadGroup),
                  0);
    }
}

// UTF-8 of every length, up to the edges of what is allowed, is text like any other.
TEST_F(SettingsDefaultsStoreTest, WellFormedUTF8OfEveryLengthIsRead) {
    QDir().mkpath(dir.filePath(QStringLiteral("config")));
    const std::string text =
        "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80"
        "\xf4\x8f\xbf\xbf\x7f";
    writeFile(path, healthyFile() + "note=text:" + text + "\n");
    SettingsDefaultsStore store(pathText);
    EXPECT_FALSE(store.failure());
    EXPECT_EQ(store.text("note"), text);
}

TEST_F(SettingsDefaultsStoreTest, CopiesAsideAreNumberedAndAnIdenticalOneIsReused) {
    QDir().mkpath(dir.filePath(QStringLiteral("config")));
    writeFile(path + QStringLiteral(".unreadable"), "an older copy");
    const std::vector<std::pair<std::string, std::string>> starts = {
        {"first damage", pathText + ".unreadable.2"},
        {"first damage", pathText + ".unreadable.2"},
        {"second damage", pathText + ".unreadable.3"},
    };
    for (const auto& [damage, copy] : starts) {
        writeFile(path, damage);
        const auto failure = SettingsDefaultsStore(pathText).failureDetail();
        ASSERT_TRUE(failure.has_value()) << damage;
        EXPECT_EQ(failure->keptAside, copy);
    }
    EXPECT_EQ(readFile(path + QStringLiteral(".unreadable")), "an older copy");
    EXPECT_EQ(readFile(path + QStringLiteral(".unreadable.2")), "first damage");
}

// Files of the same size opened one right after another, as within one clock tick: each open
// reads its own bytes and reaches its own verdict, whatever was read before in the process.
TEST_F(SettingsDefaultsStoreTest, EachOpenReadsItsOwnFileHoweverCloseTheyFollow) {
    QDir().mkpath(dir.filePath(QStringLiteral("config")));
    const std::vector<std::pair<QString, std::string>> files = {
        {QStringLiteral("config/one.conf"), "[General]\nselected=text:aaaa\n"},
        {QStringLiteral("config/two.conf"), "[General]\nselected=text:bbbb\n"},
        {QStringLiteral("config/bad.conf"), "[General]\nselected=text:c\nxy\n"},
    };
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files) {
        ASSERT_EQ(bytes.size(), files.front().second.size());
        writeFile(dir.filePath(name), bytes);
        names.push_back(dir.filePath(name).toStdString());
    }
    // Written before any is read: no slow write comes between two reads.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(SettingsDefaultsStore(names[0]).text("selected"), "aaaa");
        EXPECT_EQ(SettingsDefaultsStore(names[1]).text("selected"), "bbbb");
        for (int again = 0; again < 2; ++again) {
            const auto failure = SettingsDefaultsStore(names[2]).failureDetail();
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->kind, DefaultsFailure::Kind::damaged);
        }
    }
}

// A byte-order mark and CRLF line ends lose nothing: every key reads, and a write keeps them.
TEST_F(SettingsDefaultsStoreTest, AByteOrderMarkAndCRLFLineEndsAreReadWhole) {
    QDir().mkpath(dir.filePath(QStringLiteral("config")));
    for (const std::string header :
         {"[General]\r\n", "", "[Other]\r\nkept=text:k\r\n[General]\r\n"}) {
        SCOPED_TRACE(header);
        writeFile(path,
                  "\xEF\xBB\xBF" + header +
                      "accounts=data:W10=\r\nselected=text:a\r\nsample.initialized=bool:true\r\n");
        {
            SettingsDefaultsStore store(pathText);
            EXPECT_FALSE(store.failure());
            EXPECT_EQ(store.data("accounts"), "[]");
            EXPECT_EQ(store.text("selected"), "a");
            store.setText("selected", "b");
        }
        SettingsDefaultsStore fresh(pathText);
        EXPECT_FALSE(fresh.failure());
        EXPECT_EQ(fresh.data("accounts"), "[]");
        EXPECT_EQ(fresh.text("selected"), "b");
        EXPECT_EQ(fresh.boolean("sample.initialized"), true);
        EXPECT_EQ(fresh.keys().size(), header.find("Other") == std::string::npos ? 3u : 4u);
    }
}

// Only a regular file (or a link to one) of at most 16 MiB that its owner may write is ever
// replaced; anything else is opened not at all or only read, and keeps its bytes and mode.
TEST_F(SettingsDefaultsStoreTest, WhatIsNotAWritableRegularFileIsLeftAlone) {
    QDir().mkpath(dir.filePath(QStringLiteral("config")));

    // A pipe: opening it would wait for a writer that never comes.
    ASSERT_EQ(::mkfifo(path.toLocal8Bit().constData(), 0600), 0);
    {
        SettingsDefaultsStore store(pathText);
        ASSERT_TRUE(store.failureDetail());
        EXPECT_EQ(store.failureDetail()->kind, DefaultsFailure::Kind::unreadable);
        store.setText("selected", "a");
        store.flush();
        EXPECT_EQ(store.text("selected"), "a");
    }
    EXPECT_FALSE(QFileInfo(path).isFile());
    QFile::remove(path);

    // A link to a pipe is no better.
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(fifo, path));
    const auto throughLink = SettingsDefaultsStore(pathText).failureDetail();
    ASSERT_TRUE(throughLink.has_value());
    EXPECT_EQ(throughLink->kind, DefaultsFailure::Kind::unreadable);
    QFile::remove(path);

    // Over the size bound: refused unread (a sparse file, so the test writes nothing large).
    {
        QFile large(path);
        ASSERT_TRUE(large.open(QIODevice::WriteOnly));
        ASSERT_TRUE(large.resize(SettingsDefaultsStore::maximumFileSize + 1));
    }
    {
        SettingsDefaultsStore store(pathText);
        ASSERT_TRUE(store.failureDetail());
        EXPECT_EQ(store.failureDetail()->kind, DefaultsFailure::Kind::tooLarge);
        store.setText("selected", "a");
    }
    EXPECT_EQ(QFileInfo(path).size(), SettingsDefaultsStore::maximumFileSize + 1);
    QFile::remove(path);

    // Read-only: read whole, never replaced, its mode kept.
    writeFile(path, healthyFile());
    QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    {
        SettingsDefaultsStore store(pathText);
        ASSERT_TRUE(store.failureDetail());
        EXPECT_EQ(store.failureDetail()->kind, DefaultsFailure::Kind::readOnly);
        EXPECT_EQ(store.text("selected"), "a");
        store.setText("selected", "b");
        store.flush();
        EXPECT_EQ(store.text("selected"), "b");
    }
    EXPECT_EQ(readFile(path), healthyFile());
    // Owner, group and other bits; the "user" bits say what this process may do.
    EXPECT_EQ(QFileInfo(path).permissions() & 0x7077,
              QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
}

TEST_F(SettingsDefaultsStoreTest, ALinkToARegularFileIsReadAndWrittenThrough) {
    QDir().mkpath(dir.filePath(QStringLiteral("config")));
    const QString real = dir.filePath(QStringLiteral("real.conf"));
    writeFile(real, healthyFile());
    ASSERT_TRUE(QFile::link(real, path));
    {
        SettingsDefaultsStore store(pathText);
        EXPECT_FALSE(store.failure());
        EXPECT_EQ(store.text("selected"), "a");
        store.setText("selected", "b");
    }
    EXPECT_TRUE(QFileInfo(path).isSymLink());
    EXPECT_EQ(SettingsDefaultsStore(real.toStdString()).text("selected"), "b");
}

// Changes are written by the store's own thread; many close together still end as the last
// state, in order, and a store opened meanwhile sees what the live one has changed.
TEST_F(SettingsDefaultsStoreTest, ManyChangesEndAsTheLastStateAndAFreshReadSeesThem) {
    SettingsDefaultsStore store(pathText);
    for (int i = 0; i < 500; ++i) {
        store.setText("counter", std::to_string(i));
        store.setText("key." + std::to_string(i % 7), std::to_string(i));
    }
    store.remove("key.3");
    SettingsDefaultsStore fresh(pathText);
    EXPECT_EQ(fresh.text("counter"), "499");
    EXPECT_EQ(fresh.text("key.6"), "496");
    EXPECT_FALSE(fresh.contains("key.3"));
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);
    // No temporary file is left beside it.
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("config"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("app.conf")});
}

// A write that fails is reported (and the observer told) until one works; the store tries
// again by itself, and at the next change.
TEST_F(SettingsDefaultsStoreTest, AFailedWriteIsTriedAgainUntilItWorks) {
    // A plain file where the folder should be: no write can work, whoever runs the test.
    const QString folder = dir.filePath(QStringLiteral("config"));
    writeFile(folder, "x");
    for (const bool byTimer : {true, false}) {
        SCOPED_TRACE(byTimer ? "by the timer" : "at the next change");
        SettingsDefaultsStore store(
            pathText, byTimer ? std::chrono::milliseconds(20) : std::chrono::hours(1));
        std::atomic<int> told = 0;
        store.setFailureObserver([&] { ++told; });
        EXPECT_FALSE(store.hasUnsavedChanges());
        store.setText("selected", "a");
        store.flush();
        ASSERT_TRUE(store.failureDetail());
        EXPECT_EQ(store.failureDetail()->kind, DefaultsFailure::Kind::writeFailed);
        EXPECT_NE(store.failure()->find("not saved"), std::string::npos);
        EXPECT_TRUE(store.hasUnsavedChanges());
        EXPECT_EQ(told, 1);

        ASSERT_TRUE(QFile::remove(folder));
        ASSERT_TRUE(QDir().mkpath(folder));
        if (byTimer) {
            for (int i = 0; i < 500 && (store.failureDetail() || told < 2); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } else {
            store.setText("other", "b");
            store.flush();
        }
        EXPECT_FALSE(store.failureDetail());
        EXPECT_FALSE(store.hasUnsavedChanges());
        EXPECT_EQ(told, 2);
        EXPECT_EQ(SettingsDefaultsStore(pathText).text("selected"), "a");
        store.setFailureObserver(nullptr);
        ASSERT_TRUE(QDir(folder).removeRecursively());
        writeFile(folder, "x");
    }
}

// The settings are read from memory: a temporary folder that is full, or cannot be written at
// all, hides nothing.
TEST_F(SettingsDefaultsStoreTest, AFullOrUnwritableTemporaryFolderHidesNoSettings) {
    QDir().mkpath(dir.filePath(QStringLiteral("config")));
    writeFile(path, healthyFile());
    const QByteArray savedTemp = qgetenv("TMPDIR");
    struct Place {
        const char* name;
        QString folder;
    };
    std::vector<Place> places = {
        {"a file, not a folder", dir.filePath(QStringLiteral("config/app.conf"))},
    };
    // A full file system of its own, where one may be mounted (as root in a container).
    const QString full = dir.filePath(QStringLiteral("full"));
    QDir().mkpath(full);
    const bool mounted =
        ::mount("spendlark-test", QFile::encodeName(full).constData(), "tmpfs", 0, "size=4k") == 0;
    if (mounted) {
        QFile filler(full + QStringLiteral("/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        places.push_back({"a full file system", full});
    }
    for (const auto& place : places) {
        SCOPED_TRACE(place.name);
        qputenv("TMPDIR", QFile::encodeName(place.folder));
        SettingsDefaultsStore store(pathText);
        EXPECT_FALSE(store.failure()) << *store.failure();
        EXPECT_EQ(store.text("selected"), "a");
        EXPECT_EQ(store.boolean("sample.initialized"), true);
    }
    qputenv("TMPDIR", savedTemp);
    if (mounted) {
        ::umount(QFile::encodeName(full).constData());
    } else {
        std::printf("[ NOTE     ] no file system could be mounted; only an unwritable place\n");
    }
}

// A file damaged anew at every start: only the newest three different copies are kept.
TEST_F(SettingsDefaultsStoreTest, OnlyTheNewestThreeCopiesAsideAreKept) {
    QDir().mkpath(dir.filePath(QStringLiteral("config")));
    std::vector<std::string> kept;
    for (int start = 1; start <= 8; ++start) {
        const std::string damage = "damage " + std::to_string(start);
        writeFile(path, damage);
        const auto failure = SettingsDefaultsStore(pathText).failureDetail();
        ASSERT_TRUE(failure.has_value()) << damage;
        kept.push_back(failure->keptAside);
        EXPECT_EQ(readFile(QString::fromStdString(kept.back())), damage);
        // A damage seen before reuses its copy.
        writeFile(path, "damage 1");
        SettingsDefaultsStore again(pathText);
        (void)again;
    }
    const QStringList copies =
        QDir(dir.filePath(QStringLiteral("config")))
            .entryList({QStringLiteral("app.conf.unreadable*")}, QDir::Files);
    ASSERT_EQ(copies.size(), 3) << copies.join(' ').toStdString();
    std::vector<std::string> contents;
    for (const QString& copy : copies) {
        contents.push_back(readFile(dir.filePath(QStringLiteral("config/") + copy)));
    }
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"damage 1", "damage 7", "damage 8"}));
}

// What interrupted writes left in the private folder, under the names the writer gives (its
// temporary, QSettings' lock and temporary), goes at the next open. Everything else stays: any
// name beside the file (a user's own, or an older version's leftover that looks the same), a
// name in the folder the writer does not give, and the files of a writer still running.
TEST_F(SettingsDefaultsStoreTest, OnlyWhatTheWriterLeftIsRemovedAtOpen) {
    const QString config = dir.filePath(QStringLiteral("config"));
    const QString writes = config + QStringLiteral("/.app.conf.tmp");
    QDir().mkpath(writes);
    writeFile(path, healthyFile());
    const QString gone999 = writes + QStringLiteral("/spendlark-write-999999999-3-Zx81Kk");
    const std::vector<QString> gone = {
        gone999,
        gone999 + QStringLiteral(".lock"),
        gone999 + QStringLiteral(".Ab3dEf"),
    };
    std::vector<QString> stay;
    for (const char* suffix :
         {".bak001", ".Backup", ".OLD123", ".orig01", ".v2save", ".2024q1", ".Saved1.lock",
          ".read-mine01", ".backup", ".unreadable", ".Ab3dEf", ".Ab3dEf.lock", ".read-Qw12Er"}) {
        stay.push_back(path + QString::fromLatin1(suffix));
    }
    const QString running = writes + QStringLiteral("/spendlark-write-") +
                            QString::number(::getpid()) + QStringLiteral("-7-Zx81Kk");
    for (const QString& name : {
             config + QStringLiteral("/other.conf.Ab3dEf"),
             writes + QStringLiteral("/999999999-Zx81Kk"),
             writes + QStringLiteral("/notes.txt"),
             writes + QStringLiteral("/spendlark-write-999999999-3-Zx81Kk.keep"),
             writes + QStringLiteral("/spendlark-write-999999999-Zx81Kk"),
             running,
             running + QStringLiteral(".lock"),
         }) {
        stay.push_back(name);
    }
    for (const auto& name : gone) {
        writeFile(name, "");
    }
    for (const auto& name : stay) {
        writeFile(name, "mine");
    }
    {
        SettingsDefaultsStore store(pathText);
        EXPECT_FALSE(store.failure());
        for (const auto& name : gone) {
            EXPECT_FALSE(QFileInfo::exists(name)) << name.toStdString();
        }
        for (const auto& name : stay) {
            EXPECT_EQ(readFile(name), "mine") << name.toStdString();
        }
        // A write leaves nothing behind, and its private folder is closed to others.
        store.setText("selected", "b");
        store.flush();
        EXPECT_EQ(QFileInfo(writes).permissions() &
                      (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                       QFile::WriteOther | QFile::ExeOther),
                  QFile::Permissions());
    }
    QStringList inFolder;
    for (const auto& name : stay) {
        EXPECT_EQ(readFile(name), "mine") << name.toStdString();
        if (QFileInfo(name).absolutePath() == writes) {
            inFolder.append(QFileInfo(name).fileName());
        }
    }
    inFolder.sort();
    EXPECT_EQ(QDir(writes).entryList(QDir::Files | QDir::Hidden, QDir::Name), inFolder);
    EXPECT_EQ(SettingsDefaultsStore(pathText).text("selected"), "b");
}

// What a quit with unsaved settings says: why, and which listed accounts the file does not
// hold, so their tokens in the keyring are not orphaned without a word.
TEST_F(SettingsDefaultsStoreTest, AQuitWithUnsavedSettingsNamesTheAccountsTheFileLacks) {
    const std::string hex = "0123456789abcdef0123456789abcdef";
    test::ModelHarness harness;
    auto options = harness.options();
    auto store = std::make_shared<SettingsDefaultsStore>(pathText, std::chrono::hours(1));
    options.defaults = store;
    AppModel model(options);
    model.addAccount("Saved", hex, "tok-a");
    harness.executor->runAll();
    store->flush();
    EXPECT_FALSE(model.unsavedSettingsNote());

    // Writes fail from here on: the private folder for writes is a plain file.
    const QString writes = dir.filePath(QStringLiteral("config/.app.conf.tmp"));
    ASSERT_TRUE(QDir(writes).removeRecursively());
    writeFile(writes, "x");
    model.addAccount("Unsaved <b>", "fedcba9876543210fedcba9876543210", "tok-b");
    harness.executor->runAll();
    store->flush();
    const auto note = model.unsavedSettingsNote();
    ASSERT_TRUE(note);
    EXPECT_NE(note->find("not saved"), std::string::npos) << *note;
    EXPECT_NE(note->find("could not be written"), std::string::npos) << *note;
    EXPECT_NE(note->find("Unsaved <b> (fedcba9876543210fedcba9876543210)"), std::string::npos)
        << *note;
    EXPECT_EQ(note->find("Saved ("), std::string::npos) << *note;
}

// Accounts added while the settings could not be written, then a quit: the next start finds
// their tokens in the keyring, and each can be listed again or its token forgotten.
TEST_F(SettingsDefaultsStoreTest, TokensOfAccountsNotSavedAreFoundAtTheNextStart) {
    const std::string kept = "0123456789abcdef0123456789abcdef";
    const std::string lost = "fedcba9876543210fedcba9876543210";
    const std::string other = "00112233445566778899aabbccddeeff";
    test::ModelHarness harness;
    {
        auto store = std::make_shared<SettingsDefaultsStore>(pathText, std::chrono::hours(1));
        auto options = harness.options();
        options.defaults = store;
        AppModel model(options);
        model.addAccount("Saved", kept, "tok-a");
        harness.executor->runAll();
        store->flush();
        // Writes fail from here on: the private folder for writes is a plain file.
        const QString writes = dir.filePath(QStringLiteral("config/.app.conf.tmp"));
        ASSERT_TRUE(QDir(writes).removeRecursively());
        writeFile(writes, "x");
        model.addAccount("Lost", lost, "tok-b");
        model.addAccount("Other", other, "tok-c");
        harness.executor->runAll();
        store->flush();
        ASSERT_TRUE(model.unsavedSettingsNote());
    }
    QFile::remove(dir.filePath(QStringLiteral("config/.app.conf.tmp")));

    auto options = harness.options();
    options.defaults = std::make_shared<SettingsDefaultsStore>(pathText);
    AppModel model(options);
    ASSERT_EQ(model.accounts().size(), 1u);
    int told = 0;
    QObject::connect(&model, &AppModel::strayTokensChanged, [&] { ++told; });
    model.findStrayTokens();
    harness.executor->runAll();
    EXPECT_EQ(told, 1);
    EXPECT_EQ(model.strayTokenIDs(), (std::vector<std::string>{other, lost}));

    model.forgetStrayToken(other);
    // A listed account's token is not a stray's to forget.
    model.forgetStrayToken(kept);
    harness.executor->runAll();
    EXPECT_FALSE(harness.tokens->tokens.contains(other));
    EXPECT_TRUE(harness.tokens->tokens.contains(kept));
    EXPECT_EQ(model.strayTokenIDs(), std::vector<std::string>{lost});

    model.addStrayAccountAgain(lost);
    harness.executor->runAll();
    EXPECT_TRUE(model.strayTokenIDs().empty());
    ASSERT_EQ(model.accounts().size(), 2u);
    EXPECT_EQ(model.accounts().back().id, lost);
    // Checked with the token the keyring kept.
    ASSERT_FALSE(harness.services->fetches.empty());
    EXPECT_EQ(harness.services->fetches.back().token, "tok-b");
    model.defaults().flush();
    EXPECT_FALSE(model.defaults().hasUnsavedChanges());
}

// Values another program may leave, in forms the store never writes: the store opens at once
// and whole, an unknown key's line survives a write byte for byte, and a key the application
// reads holds them as raw data, which no typed read accepts (the account list's own path for
// undecodable data then takes over).
TEST_F(SettingsDefaultsStoreTest, ValuesInOtherFormsNeverStopTheStoreAndSurviveAWrite) {
    QDir().mkpath(dir.filePath(QStringLiteral("config")));
    for (const auto& [name, value] : test::hostileValues()) {
        SCOPED_TRACE(name);
        const std::string line = "x=" + value.toStdString();
        writeFile(path, healthyFile() + line + "\n");
        {
            SettingsDefaultsStore store(pathText);
            EXPECT_FALSE(store.failure());
            EXPECT_EQ(store.data("x"), value.toStdString());
            EXPECT_EQ(store.text("selected"), "a");
            store.setText("selected", "b");
        }
        const std::string written = readFile(path);
        EXPECT_NE(written.find("\n" + line + "\n"), std::string::npos);
        EXPECT_EQ(SettingsDefaultsStore(pathText).text("selected"), "b");

        writeFile(path, "[General]\naccounts=" + value.toStdString() + "\nselected=text:a\n");
        auto store = std::make_shared<SettingsDefaultsStore>(pathText);
        EXPECT_FALSE(store->failure());
        EXPECT_EQ(store->data("accounts"), value.toStdString());
        test::ModelHarness harness;
        auto options = harness.options();
        options.defaults = store;
        AppModel model(options);
        EXPECT_TRUE(model.accounts().empty());
    }
}

// The reader takes at most 16 MiB, so the writer never leaves more: such a write fails like
// any other, the file stays the last good one, and the changes are reported as not saved. A
// state of exactly 16 MiB is written and read back whole.
TEST_F(SettingsDefaultsStoreTest, AStateLargerThanAStartReadsIsNeverWritten) {
    QDir().mkpath(dir.filePath(QStringLiteral("config")));
    writeFile(path, healthyFile());
    // "[General]\n" + "accounts=…\n" + "sample.initialized=…\n" + "selected=text:" + n + "\n"
    const std::int64_t others =
        static_cast<std::int64_t>(healthyFile().size() - std::string("text:a\n").size());
    const std::size_t fits =
        static_cast<std::size_t>(SettingsDefaultsStore::maximumFileSize - others) -
        std::string("text:\n").size();
    SettingsDefaultsStore store(pathText, std::chrono::hours(1));
    std::atomic<int> told = 0;
    store.setFailureObserver([&] { ++told; });

    store.setText("selected", std::string(fits + 1, 'b'));
    store.flush();
    ASSERT_TRUE(store.failureDetail());
    EXPECT_EQ(store.failureDetail()->kind, DefaultsFailure::Kind::writeFailed);
    EXPECT_NE(store.failure()->find("16 MiB"), std::string::npos) << *store.failure();
    EXPECT_NE(store.failure()->find("not saved"), std::string::npos) << *store.failure();
    EXPECT_TRUE(store.hasUnsavedChanges());
    EXPECT_EQ(told, 1);
    EXPECT_EQ(readFile(path), healthyFile());
    EXPECT_EQ(store.savedValue("selected"), DefaultsValue(std::string("a")));

    store.setText("selected", std::string(fits, 'c'));
    store.flush();
    EXPECT_FALSE(store.failureDetail());
    EXPECT_FALSE(store.hasUnsavedChanges());
    EXPECT_EQ(told, 2);
    EXPECT_EQ(QFileInfo(path).size(), SettingsDefaultsStore::maximumFileSize);
    SettingsDefaultsStore fresh(pathText);
    EXPECT_FALSE(fresh.failure());
    EXPECT_EQ(fresh.text("selected"), std::string(fits, 'c'));
    EXPECT_EQ(fresh.data("accounts"), R"([{"id":"a","name":"A"}])");
    store.setFailureObserver(nullptr);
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
