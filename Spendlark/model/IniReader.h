#pragma once

#include <map>
#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace spendlark {

// One key of INI text.
struct IniEntry {
    // The value, when it is a plain string, the one form the settings store writes. A list or
    // an "@" form (QSettings' encodings of other types) is never decoded: its line is kept.
    std::optional<QString> text;
    // Where the key's line stands in IniContents::text: from the key to the end of its last
    // line, a comment after it included. Empty for a value that was not read from text.
    // (Offsets of 32 bits keep a file of many keys small in memory.)
    qint32 lineStart = 0;
    qint32 lineLength = 0;
    // Where the name of its section stands there, as its header spells it; empty for
    // [General].
    qint32 headerStart = 0;
    qint32 headerLength = 0;

    bool fromText() const { return lineLength > 0; }
};

struct IniContents {
    // The bytes read; the entries' lines point into them.
    QByteArray text;
    // Full keys ("section/key"; keys of [General] have no section).
    std::map<QString, IniEntry> values;
    // False when a line could not be read (an unclosed section header, a line with no "=",
    // a key with an empty name or an empty part): what could be read is still there.
    bool clean = true;
};

// Reads INI text as QSettings writes it (UTF-8, its quoting, escapes and keys), from memory
// alone: no file name, so no cache of parsed files can hand back another file's keys, and no
// folder needs room for a copy. Only plain strings are decoded; nothing is handed to a general
// deserializer, whose work and memory the data would decide. Text of 2 GiB or more is not read.
IniContents readIni(const QByteArray& text);

// The value's text of an entry's line in `source` as it stands, without the spaces around it.
QByteArrayView iniValueText(const IniEntry& entry, const QByteArray& source);

// The entries as INI text laid out as QSettings lays it out: [General] first, then the other
// sections by name, each one's keys by name. A line read from `source` is written as it
// stands, byte for byte; a text of the store's own as QSettings writes a string. None when
// the text would be longer than `limit` bytes.
std::optional<QByteArray> writeIni(const std::map<QString, IniEntry>& entries,
                                   const QByteArray& source, qsizetype limit);

}  // namespace spendlark
