#pragma once

#include <map>

#include <QByteArrayView>
#include <QString>
#include <QVariant>

namespace spendlark {

struct IniContents {
    // Full keys ("section/key"; keys of [General] have no section), values as QSettings'
    // INI writer meant them: a string, a string list, bytes, or invalid for "@Invalid()".
    std::map<QString, QVariant> values;
    // False when a line could not be read (an unclosed section header, a line with no "=",
    // a key with an empty name or an empty part): what could be read is still there.
    bool clean = true;
};

// Reads INI text as QSettings writes it (UTF-8, its quoting, escapes, lists and "@" forms),
// from memory alone: no file name, so no cache of parsed files can hand back another file's
// keys, and no folder needs room for a copy.
IniContents readIni(QByteArrayView text);

}  // namespace spendlark
