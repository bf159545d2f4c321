#include "Spendlark/model/IniReader.h"

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QStringDecoder>
#include <QStringList>
#include <QVariantList>

namespace spendlark {
namespace {

bool isLineSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int digitValue(char c, int base) {
    int value = -1;
    if (c >= '0' && c <= '9') {
        value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
    }
    return value < base ? value : -1;
}

struct Line {
    qsizetype start = 0;
    qsizetype length = 0;
    // Of the first "=" outside quotes, counted from the start of the data; -1 when none.
    qsizetype equals = -1;
};

// The next logical line from pos. A line break inside quotes or after a backslash does not
// end it; ";" at its start makes a comment line, and outside quotes ends it.
bool nextLine(QByteArrayView data, qsizetype& pos, Line& line) {
    const qsizetype size = data.size();
    bool quoted = false;
    line.equals = -1;
    qsizetype start = pos;
    while (start < size && isLineSpace(data[start])) {
        ++start;
    }
    qsizetype i = start;
    while (i < size) {
        const char c = data[i++];
        if (c == '=') {
            if (!quoted && line.equals == -1) {
                line.equals = i - 1;
            }
        } else if (c == '\n' || c == '\r') {
            if (!quoted) {
                --i;
                break;
            }
        } else if (c == '\\') {
            if (i < size) {
                const char escaped = data[i++];
                if (i < size) {
                    const char after = data[i];
                    if ((escaped == '\n' && after == '\r') || (escaped == '\r' && after == '\n')) {
                        ++i;
                    }
                }
            }
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ';') {
            if (i == start + 1) {
                while (i < size && data[i] != '\n' && data[i] != '\r') {
                    ++i;
                }
                while (i < size && isLineSpace(data[i])) {
                    ++i;
                }
                start = i;
            } else if (!quoted) {
                --i;
                break;
            }
        }
    }
    pos = i;
    line.start = start;
    line.length = i - start;
    return line.length > 0;
}

// "%XX" and "%UXXXX" stand for one character, a backslash for "/"; the rest is UTF-8.
QString unescapedKey(QByteArrayView key) {
    const QString decoded = QString::fromUtf8(key);
    const qsizetype size = decoded.size();
    QString result;
    result.reserve(size);
    qsizetype i = 0;
    while (i < size) {
        const QChar c = decoded[i];
        if (c == QLatin1Char('\\')) {
            result += QLatin1Char('/');
            ++i;
            continue;
        }
        if (c != QLatin1Char('%') || i == size - 1) {
            result += c;
            ++i;
            continue;
        }
        qsizetype first = i + 1;
        int digits = 2;
        if (decoded[first] == QLatin1Char('U')) {
            ++first;
            digits = 4;
        }
        bool ok = first + digits <= size;
        char16_t value = 0;
        for (qsizetype d = first; ok && d < first + digits; ++d) {
            const char16_t unit = decoded[d].unicode();
            const int digit = unit < 0x80 ? digitValue(static_cast<char>(unit), 16) : -1;
            ok = digit >= 0;
            value = static_cast<char16_t>(value * 16 + digit);
        }
        if (!ok) {
            result += QLatin1Char('%');
            ++i;
            continue;
        }
        result += QChar(value);
        i = first + digits;
    }
    return result;
}

void chopTrailingSpaces(QString& text, qsizetype limit) {
    qsizetype n = text.size();
    while (n > limit && (text[n - 1] == QLatin1Char(' ') || text[n - 1] == QLatin1Char('\t'))) {
        --n;
    }
    text.truncate(n);
}

char simpleEscape(char c) {
    switch (c) {
        case 'a':
            return '\a';
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        case 'v':
            return '\v';
        case '"':
        case '?':
        case '\'':
        case '\\':
            return c;
        default:
            return 0;
    }
}

// A value's text: quotes keep spaces and commas, backslash escapes (C's, "\x" hex and octal
// of any length), and an unquoted comma makes a list. True when it is a list.
bool unescapedValue(QByteArrayView text, QString& current, QStringList& list) {
    const qsizetype size = text.size();
    bool isList = false;
    bool inQuotes = false;
    bool quoted = false;
    // Trailing spaces are not the value's, except those a quote or an escape kept.
    bool chopAtEnd = true;
    QStringDecoder utf8(QStringDecoder::Utf8);
    qsizetype i = 0;
    auto skipSpaces = [&] {
        while (i < size && (text[i] == ' ' || text[i] == '\t')) {
            ++i;
        }
    };
    skipSpaces();
    qsizetype chopLimit = current.size();
    while (i < size) {
        const char c = text[i];
        if (c == '\\') {
            if (++i >= size) {
                chopAtEnd = false;
                break;
            }
            const char escaped = text[i++];
            const int base = escaped == 'x' ? 16 : digitValue(escaped, 8) >= 0 ? 8 : 0;
            if (const char plain = simpleEscape(escaped)) {
                current += QLatin1Char(plain);
            } else if (base == 16 && i >= size) {
                chopAtEnd = false;
                break;
            } else if (base == 8 || (base == 16 && digitValue(text[i], 16) >= 0)) {
                char16_t value = base == 8 ? static_cast<char16_t>(escaped - '0') : 0;
                while (i < size && digitValue(text[i], base) >= 0) {
                    value = static_cast<char16_t>(value * base + digitValue(text[i], base));
                    ++i;
                }
                current += QChar(value);
                if (i >= size) {
                    chopAtEnd = false;
                    break;
                }
            } else if (escaped == '\n' || escaped == '\r') {
                // A continued line: the break and its other half are dropped.
                if (i < size && (text[i] == '\n' || text[i] == '\r') && text[i] != escaped) {
                    ++i;
                }
            }
            chopLimit = current.size();
            continue;
        }
        if (c == '"') {
            ++i;
            quoted = true;
            inQuotes = !inQuotes;
            if (!inQuotes) {
                skipSpaces();
                chopLimit = current.size();
            }
            continue;
        }
        if (c == ',' && !inQuotes) {
            if (!quoted) {
                chopTrailingSpaces(current, chopLimit);
            }
            isList = true;
            list.append(current);
            current.clear();
            quoted = false;
            ++i;
            skipSpaces();
            chopLimit = 0;
            continue;
        }
        qsizetype j = i + 1;
        while (j < size && text[j] != '\\' && text[j] != '"' && text[j] != ',') {
            ++j;
        }
        current += utf8(text.sliced(i, j - i));
        i = j;
    }
    if (chopAtEnd && !quoted) {
        chopTrailingSpaces(current, chopLimit);
    }
    if (isList) {
        list.append(current);
    }
    return isList;
}

QStringList splitArguments(QStringView text, qsizetype open) {
    QStringList result;
    QString item;
    for (qsizetype i = open + 1; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char(')') || c == QLatin1Char(' ')) {
            result.append(item);
            item.clear();
        } else {
            item.append(c);
        }
    }
    return result;
}

// The "@" forms QSettings gives values of other types; "@@" stands for a leading "@".
QVariant variantFromText(const QString& text) {
    if (text.startsWith(QLatin1Char('@')) && text.endsWith(QLatin1Char(')'))) {
        if (text.startsWith(QLatin1String("@ByteArray("))) {
            return QVariant(QStringView(text).sliced(11).chopped(1).toLatin1());
        }
        if (text.startsWith(QLatin1String("@String("))) {
            return QVariant(QStringView(text).sliced(8).chopped(1).toString());
        }
        const bool dateTime = text.startsWith(QLatin1String("@DateTime("));
        if (dateTime || text.startsWith(QLatin1String("@Variant("))) {
            QByteArray bytes = QStringView(text).sliced(dateTime ? 10 : 9).toLatin1();
            QDataStream stream(&bytes, QIODevice::ReadOnly);
            stream.setVersion(dateTime ? QDataStream::Qt_5_6 : QDataStream::Qt_4_0);
            QVariant result;
            stream >> result;
            return result;
        }
        if (text.startsWith(QLatin1String("@Rect("))) {
            const QStringList args = splitArguments(text, 5);
            if (args.size() == 4) {
                return QVariant(
                    QRect(args[0].toInt(), args[1].toInt(), args[2].toInt(), args[3].toInt()));
            }
        } else if (text.startsWith(QLatin1String("@Size("))) {
            const QStringList args = splitArguments(text, 5);
            if (args.size() == 2) {
                return QVariant(QSize(args[0].toInt(), args[1].toInt()));
            }
        } else if (text.startsWith(QLatin1String("@Point("))) {
            const QStringList args = splitArguments(text, 6);
            if (args.size() == 2) {
                return QVariant(QPoint(args[0].toInt(), args[1].toInt()));
            }
        } else if (text == QLatin1String("@Invalid()")) {
            return QVariant();
        }
    }
    if (text.startsWith(QLatin1String("@@"))) {
        return QVariant(text.sliced(1));
    }
    return QVariant(text);
}

QVariant variantFromList(const QStringList& items) {
    QStringList strings = items;
    for (QString& item : strings) {
        if (!item.startsWith(QLatin1Char('@'))) {
            continue;
        }
        if (item.startsWith(QLatin1String("@@"))) {
            item.remove(0, 1);
            continue;
        }
        QVariantList variants;
        variants.reserve(items.size());
        for (const QString& each : items) {
            variants.append(variantFromText(each));
        }
        return QVariant(variants);
    }
    return QVariant(strings);
}

// A key QSettings could not address again: empty, or with an empty part between slashes.
bool hasEmptyPart(const QString& key) {
    return key.isEmpty() || key.startsWith(QLatin1Char('/')) || key.endsWith(QLatin1Char('/')) ||
           key.contains(QLatin1String("//"));
}

// One section's lines, after its header; keys are prefixed with the section's name.
bool readSection(const QString& section, QByteArrayView data, std::map<QString, QVariant>& out) {
    bool ok = true;
    qsizetype pos = 0;
    Line line;
    while (nextLine(data, pos, line)) {
        const QByteArrayView text = data.sliced(line.start, line.length);
        if (line.equals < 0) {
            ok = false;
            continue;
        }
        const qsizetype equals = line.equals - line.start;
        const QString key = section + unescapedKey(text.first(equals).trimmed());
        if (hasEmptyPart(key)) {
            ok = false;
            continue;
        }
        QString value;
        QStringList list;
        QVariant variant = unescapedValue(text.sliced(equals + 1), value, list)
                               ? variantFromList(list)
                               : variantFromText(value);
        out.insert_or_assign(key, std::move(variant));
    }
    return ok;
}

}  // namespace

IniContents readIni(QByteArrayView text) {
    IniContents contents;
    if (text.startsWith("\xEF\xBB\xBF")) {
        text = text.sliced(3);
    }
    // Each section's lines are gathered first (a section may appear more than once) and read
    // in the order of the sections' names, so a key named twice ends as QSettings leaves it.
    std::map<QString, QByteArray> sections;
    QString section;
    qsizetype sectionStart = 0;
    auto flush = [&](qsizetype end) {
        QByteArray& lines = sections[section];
        if (!lines.isEmpty()) {
            lines.append('\n');
        }
        lines += text.first(end).sliced(sectionStart);
    };
    qsizetype pos = 0;
    Line line;
    while (nextLine(text, pos, line)) {
        const QByteArrayView header = text.sliced(line.start, line.length);
        if (!header.startsWith('[')) {
            continue;
        }
        flush(line.start);
        qsizetype close = header.indexOf(']');
        if (close < 0) {
            contents.clean = false;
            close = header.size();
        }
        const QByteArrayView name = header.first(close).sliced(1).trimmed();
        if (name.compare("general", Qt::CaseInsensitive) == 0) {
            section.clear();
        } else {
            section = name.compare("%general", Qt::CaseInsensitive) == 0
                          ? QString::fromLatin1(name.sliced(1))
                          : unescapedKey(name);
            section += QLatin1Char('/');
        }
        sectionStart = pos;
    }
    flush(text.size());
    for (const auto& [name, lines] : sections) {
        if (!readSection(name, lines, contents.values)) {
            contents.clean = false;
        }
    }
    return contents;
}

}  // namespace spendlark
