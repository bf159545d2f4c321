#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QFile>
#include <QRandomGenerator>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

#include "HostileSettings.h"
#include "Spendlark/model/IniReader.h"

namespace spendlark {
namespace {

using namespace std::string_literals;

struct QtContents {
    std::map<QString, QVariant> values;
    bool clean = true;
};

// QSettings' own reading of the same bytes, each from a file name used once in this process,
// so its cache of parsed files cannot answer for another case.
class QtReading : public ::testing::Test {
protected:
    QTemporaryDir dir;
    int files = 0;

    QString freshName() { return dir.filePath(QStringLiteral("case-%1.ini").arg(++files)); }

    QtContents qtRead(const QByteArray& bytes) {
        const QString name = freshName();
        QFile file(name);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        QSettings settings(name, QSettings::IniFormat);
        QtContents contents;
        for (const QString& key : settings.allKeys()) {
            if (key.isEmpty() || key.startsWith('/') || key.endsWith('/') || key.contains("//")) {
                contents.clean = false;
                continue;
            }
            contents.values.insert_or_assign(key, settings.value(key));
        }
        contents.clean = contents.clean && settings.status() == QSettings::NoError;
        return contents;
    }

    QByteArray qtWrite(const std::vector<std::pair<QString, QVariant>>& values) {
        const QString name = freshName();
        {
            QSettings settings(name, QSettings::IniFormat);
            for (const auto& [key, value] : values) {
                settings.setValue(key, value);
            }
        }
        QFile file(name);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }
};

// The same keys; a string read as Qt reads it; every other form (a list, an "@" form) left
// unread.
void expectSame(const IniContents& ours, const QtContents& qt) {
    EXPECT_EQ(ours.clean, qt.clean);
    ASSERT_EQ(ours.values.size(), qt.values.size());
    for (const auto& [key, value] : qt.values) {
        const auto it = ours.values.find(key);
        ASSERT_NE(it, ours.values.end()) << key.toStdString();
        if (it->second.text) {
            EXPECT_EQ(value.typeId(), QMetaType::QString) << key.toStdString();
            EXPECT_EQ(*it->second.text, value.toString()) << key.toStdString();
        } else {
            // ("@@x" reads as the string "@x", a form the store never writes: left unread too.)
            EXPECT_TRUE(value.typeId() != QMetaType::QString ||
                        value.toString().startsWith(QLatin1Char('@')))
                << key.toStdString();
        }
    }
}

// The lines written back as they stand say to Qt what the file said.
void expectSameValues(const QtContents& written, const QtContents& read) {
    ASSERT_EQ(written.values.size(), read.values.size());
    for (const auto& [key, value] : read.values) {
        const auto it = written.values.find(key);
        ASSERT_NE(it, written.values.end()) << key.toStdString();
        EXPECT_EQ(it->second, value) << key.toStdString();
        EXPECT_EQ(it->second.typeId(), value.typeId()) << key.toStdString();
    }
}

QString randomText(QRandomGenerator& random) {
    static const QStringList pieces = {" ",    "\t",   "\n",   "\r",    QString(QChar(0)),
                                       "\x01", "\x1f", "\x7f", "\"",    "\\",
                                       ",",    ";",    "=",    "@",     "@@",
                                       "[",    "]",    "%",    "%41",   "x",
                                       "a",    "0",    "7",    "f",     "é",
                                       "ÿ",    "示例", "😀",    "\\x41", "text:",
                                       "ab",   ", ",   " ;",   "\\n",   "data:W10="};
    QString text;
    const int count = static_cast<int>(random.bounded(8));
    for (int i = 0; i < count; ++i) {
        text += pieces[static_cast<int>(random.bounded(static_cast<int>(pieces.size())))];
    }
    return text;
}

// Whatever QSettings writes, in every form the store uses and in the forms a hand edit or an
// older file may hold, reads back as QSettings itself reads it.
TEST_F(QtReading, WhatQtWritesReadsBackAsQtReadsIt) {
    QRandomGenerator random(20261218);
    QStringList keys = {"accounts",      "selected",    "budget.a.USD%3A1%3A80",
                        "odd key\\=é示", "Section/key", "%General/inner",
                        "a.b-c_d:e"};
    for (int i = 0; i < 20; ++i) {
        keys.append(QStringLiteral("value%1").arg(i));
    }
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::pair<QString, QVariant>> values;
        for (const QString& key : keys) {
            const QString text = randomText(random);
            switch (random.bounded(4)) {
                case 0:
                    values.emplace_back(key, text);
                    break;
                case 1:
                    values.emplace_back(key, QStringList{text, randomText(random)});
                    break;
                case 2:
                    values.emplace_back(key, QStringList{});
                    break;
                default:
                    values.emplace_back(key, text.toUtf8());
                    break;
            }
        }
        const QByteArray bytes = qtWrite(values);
        const IniContents ours = readIni(bytes);
        EXPECT_TRUE(ours.clean) << bytes.toStdString();
        const QtContents qt = qtRead(bytes);
        expectSame(ours, qt);
        // A string, the only kind the store writes, comes back exactly.
        for (const auto& [key, value] : values) {
            if (value.typeId() == QMetaType::QString &&
                (!value.toString().startsWith(QLatin1Char('@')) ||
                 value.toString().contains(QChar::Null))) {
                EXPECT_EQ(ours.values.at(key).text, value.toString()) << bytes.toStdString();
            }
        }
        const auto written = writeIni(ours.values, ours.text, 1 << 20);
        ASSERT_TRUE(written);
        expectSameValues(qtRead(*written), qt);
    }
}

TEST_F(QtReading, HandEditedTextReadsAsQtReadsIt) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"plain values", "[General]\naccounts=plain text\nflag=yes\nnumber=42\n"},
        {"no header", "a=1\nb = 2 \n"},
        {"spaces kept by quotes", "a=\"  x  \"\nb=  y  \nc=\"q\" tail \n"},
        {"lists", "a=x, y,z\nb=\"x,y\"\nc=, \nd=x,\"\"\ne=@@a,b\nf=@Invalid(),b\n"},
        {"escapes", R"(a=\a\b\f\n\r\t\v\"\?\'\\ b\q)"
                    "\n"
                    R"(b=\x41\x4a4\101\0\x)"
                    "\nc=\\\n"},
        {"escaped line breaks", "a=one\\\ntwo\nb=three\\\r\nfour\n"},
        {"a quote spanning lines", "a=\"one\ntwo\"\nb=3\n"},
        {"comments", "; top\n[General]\n;a=1\nb=2 ; note\nc=\"3;4\"\n"},
        {"sections", "[One]\nk=1\n[general]\nk=2\n[%General]\nk=3\n[One]\nk=4\nm=5\n"},
        {"escaped keys", "a%3Ab=1\nc\\d=2\n%U00E9=3\n%zz=4\n%=5\n%4=6\n"},
        // Qt reads the digits as a number: spaces around them, a "+" or "0x" before them.
        {"escaped keys with spaces and signs",
         "% data=1\n%U 0041=2\n%+4=3\n%1 x=4\n%U0x41=5\n%-1=6\n% \t=7\n%0x=8\n"
         "%\xE3\x80\x80"
         "1z=9\n%U+04 z=10\n%U 4 =11\n"},
        {"a key named twice", "k=1\nk=2\n[S]\nk=3\n[General]\nS\\k=4\n"},
        {"at forms",
         "a=@ByteArray(xy)\nb=@String(s)\nc=@@at\nd=@Invalid()\n"
         "e=@Rect(1 2 3 4)\nf=@Size(5 6)\ng=@Point(7 8)\nh=@Other(x)\n"},
        {"CRLF and a byte-order mark", "\xEF\xBB\xBF[General]\r\na=1\r\n\r\nb=2\r\n"},
        {"UTF-8", "名前=示例账户\nk=é, ü\n"},
        {"no line with an equals sign", "[General]\naccounts\n"},
        {"an unclosed header", "[General\na=1\n"},
        {"text after a header", "[General] junk\na=1\n"},
        {"an empty key", "=1\nb=2\n"},
        {"an empty section", "[]\nk=1\n"},
        {"a key ending in a separator", "a\\=1\n"},
        {"random bytes", "\0\x01\xff[[[\n=\naccounts=abc,def\n[sec\nx"s},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const QByteArray bytes = QByteArray::fromStdString(text);
        // A byte-order mark carries nothing; QSettings takes it for part of a header's name.
        const QtContents qt = qtRead(bytes.startsWith("\xEF\xBB\xBF") ? bytes.sliced(3) : bytes);
        const IniContents ours = readIni(bytes);
        expectSame(ours, qt);
        const auto written = writeIni(ours.values, ours.text, 1 << 20);
        ASSERT_TRUE(written);
        expectSameValues(qtRead(*written), qt);
    }
}

// The store's own values are written byte for byte as QSettings writes strings, so a file
// stays the same whichever of the two wrote it.
TEST_F(QtReading, TheStoresTextIsWrittenAsQtWritesIt) {
    QRandomGenerator random(20261219);
    QStringList keys = {
        "accounts", "selected", "budget.a.USD%3A1%3A80", "odd key\\=é示", "a.b-c_d:e",
        "%U00E9",   "😀"};
    for (int i = 0; i < 20; ++i) {
        keys.append(QStringLiteral("value%1").arg(i));
    }
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::pair<QString, QVariant>> values;
        std::map<QString, IniEntry> entries;
        for (const QString& key : keys) {
            const QString text = randomText(random) + randomText(random);
            values.emplace_back(key, text);
            entries[key].text = text;
        }
        const auto ours = writeIni(entries, {}, 1 << 20);
        ASSERT_TRUE(ours);
        EXPECT_EQ(ours->toStdString(), qtWrite(values).toStdString());
    }
    EXPECT_EQ(writeIni({}, {}, 0), QByteArray());
}

// Values in forms the store never writes are never decoded, whatever they announce: reading
// them costs what their bytes cost, and each line is written back exactly as it stood.
TEST(IniReader, ValuesInOtherFormsAreKeptAsTheyStand) {
    for (const auto& [name, value] : test::hostileValues()) {
        SCOPED_TRACE(name);
        const QByteArray line = "x = " + value + " ; a note";
        const QByteArray bytes = "[General]\na=text:1\n" + line + "\r\nz=text:2\n";
        const IniContents contents = readIni(bytes);
        EXPECT_TRUE(contents.clean);
        ASSERT_EQ(contents.values.size(), 3u);
        const IniEntry& entry = contents.values.at(QStringLiteral("x"));
        EXPECT_FALSE(entry.text);
        EXPECT_EQ(bytes.mid(entry.lineStart, entry.lineLength), line);
        EXPECT_EQ(iniValueText(entry, contents.text), value);
        EXPECT_EQ(contents.values.at(QStringLiteral("z")).text, QStringLiteral("text:2"));

        std::map<QString, IniEntry> changed = contents.values;
        changed[QStringLiteral("a")] = IniEntry();
        changed[QStringLiteral("a")].text = QStringLiteral("text:3");
        const auto written = writeIni(changed, contents.text, bytes.size() + 16);
        ASSERT_TRUE(written);
        EXPECT_EQ(*written, "[General]\na=text:3\n" + line + "\nz=text:2\n");
        // One byte short of what it needs: nothing.
        EXPECT_FALSE(writeIni(changed, contents.text, written->size() - 1));
    }
}

}  // namespace
}  // namespace spendlark
