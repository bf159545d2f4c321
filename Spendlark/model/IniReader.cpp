#include "Spendlark/model/IniReader.h"

#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <QByteArrayView>
#include <QLatin1StringView>
#include <QStringDecoder>
#include <QStringView>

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

// "%XX" and "%UXXXX" stand for one character, a backslash for "/"; the rest is UTF-8. The
// digits are read as QSettings reads them, spaces and a "+" or "0x" before them included.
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
        const char16_t value =
            ok ? QStringView(decoded).sliced(first, digits).toUShort(&ok, 16) : char16_t(0);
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

bool isAscii(QByteArrayView text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// A value's text: quotes keep spaces and commas, backslash escapes (C's, "\x" hex and octal
// of any length). None when an unquoted comma makes it a list: the reading stops there, so a
// list of millions of items costs no more than its bytes.
std::optional<QString> unescapedValue(QByteArrayView text) {
    const qsizetype size = text.size();
    QString current;
    // No byte makes more than one character: one allocation, however large the value.
    current.reserve(size);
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
    qsizetype chopLimit = 0;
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
            return std::nullopt;
        }
        qsizetype j = i + 1;
        while (j < size && text[j] != '\\' && text[j] != '"' && text[j] != ',') {
            ++j;
        }
        const QByteArrayView piece = text.sliced(i, j - i);
        // Most pieces are ASCII (base64, JSON between its quotes): no decoder call for those.
        if (isAscii(piece)) {
            current += QLatin1StringView(piece);
        } else {
            current += utf8(piece);
        }
        i = j;
    }
    if (chopAtEnd && !quoted) {
        chopTrailingSpaces(current, chopLimit);
    }
    return current;
}

// A value the store can have written: a string, which QSettings wraps in "@String(…)" when it
// holds a NUL. A list or another "@" form (a byte array, a rectangle, a QDataStream image of
// any QVariant) is left as text.
std::optional<QString> plainValue(QByteArrayView text) {
    auto value = unescapedValue(text);
    if (!value || !value->startsWith(QLatin1Char('@'))) {
        return value;
    }
    if (value->startsWith(QLatin1String("@String(")) && value->endsWith(QLatin1Char(')'))) {
        return value->sliced(8).chopped(1);
    }
    return std::nullopt;
}

// A key QSettings could not address again: empty, or with an empty part between slashes.
bool hasEmptyPart(const QString& key) {
    return key.isEmpty() || key.startsWith(QLatin1Char('/')) || key.endsWith(QLatin1Char('/')) ||
           key.contains(QLatin1String("//"));
}

qsizetype lineBreakFrom(QByteArrayView data, qsizetype pos) {
    while (pos < data.size() && data[pos] != '\n' && data[pos] != '\r') {
        ++pos;
    }
    return pos;
}

// One stretch of a section's lines, from `pos` to the end of `data`; keys are prefixed with
// the section's name.
bool readLines(const QString& section, QByteArrayView header, QByteArrayView data, qsizetype pos,
               std::map<QString, IniEntry>& out) {
    bool ok = true;
    Line line;
    while (nextLine(data, pos, line)) {
        if (line.equals < 0) {
            ok = false;
            continue;
        }
        const QString key =
            section + unescapedKey(data.sliced(line.start, line.equals - line.start).trimmed());
        if (hasEmptyPart(key)) {
            ok = false;
            continue;
        }
        IniEntry entry;
        const qsizetype end = line.start + line.length;
        entry.lineStart = static_cast<qint32>(line.start);
        // A comment after the value stays with its line.
        entry.lineLength = static_cast<qint32>(
            (end < data.size() && data[end] == ';' ? lineBreakFrom(data, end) : end) - line.start);
        entry.text = plainValue(data.sliced(line.equals + 1, end - line.equals - 1));
        entry.headerStart = header.isEmpty() ? 0 : static_cast<qint32>(header.data() - data.data());
        entry.headerLength = static_cast<qint32>(header.size());
        out.insert_or_assign(key, std::move(entry));
    }
    return ok;
}

const char hexDigits[] = "0123456789ABCDEF";

// QSettings' form of a key: "/" as a backslash, letters, digits, "_", "-" and "." as they are,
// anything else as "%XX" or "%UXXXX".
void appendEscapedKey(QStringView key, QByteArray& out) {
    for (const QChar c : key) {
        const char16_t ch = c.unicode();
        if (ch == '/') {
            out += '\\';
        } else if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                   (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' || ch == '.') {
            out += static_cast<char>(ch);
        } else if (ch <= 0xFF) {
            out += '%';
            out += hexDigits[ch / 16];
            out += hexDigits[ch % 16];
        } else {
            out += "%U";
            for (int shift = 12; shift >= 0; shift -= 4) {
                out += hexDigits[(ch >> shift) & 0xF];
            }
        }
    }
}

bool isHexDigit(char16_t ch) {
    return ch < 0x80 && digitValue(static_cast<char>(ch), 16) >= 0;
}

// QSettings' form of a string: C escapes, "\x" for other control characters (and for a hex
// digit right after a "\0" or "\x" escape, which would otherwise join it), the rest as UTF-8;
// quoted when it holds ";", "," or "=", or begins or ends with a space.
void appendEscapedString(QStringView text, QByteArray& out) {
    const qsizetype start = out.size();
    bool needsQuotes = false;
    bool escapeNextIfDigit = false;
    qsizetype run = 0;  // start of the characters not yet written
    auto flushRun = [&](qsizetype end) {
        if (end > run) {
            out += text.sliced(run, end - run).toUtf8();
        }
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t ch = text[i].unicode();
        if (ch == ';' || ch == ',' || ch == '=') {
            needsQuotes = true;
        }
        if (escapeNextIfDigit && isHexDigit(ch)) {
            flushRun(i);
            run = i + 1;
            out += "\\x" + QByteArray::number(ch, 16);
            continue;
        }
        escapeNextIfDigit = false;
        const char* escape = nullptr;
        switch (ch) {
            case '\0':
                escape = "\\0";
                escapeNextIfDigit = true;
                break;
            case '\a':
                escape = "\\a";
                break;
            case '\b':
                escape = "\\b";
                break;
            case '\f':
                escape = "\\f";
                break;
            case '\n':
                escape = "\\n";
                break;
            case '\r':
                escape = "\\r";
                break;
            case '\t':
                escape = "\\t";
                break;
            case '\v':
                escape = "\\v";
                break;
            case '"':
                escape = "\\\"";
                break;
            case '\\':
                escape = "\\\\";
                break;
            default:
                if (ch <= 0x1F) {
                    flushRun(i);
                    run = i + 1;
                    out += "\\x" + QByteArray::number(ch, 16);
                    escapeNextIfDigit = true;
                }
                continue;
        }
        flushRun(i);
        run = i + 1;
        out += escape;
    }
    flushRun(text.size());
    if (needsQuotes || (start < out.size() && (out[start] == ' ' || out.back() == ' '))) {
        out.insert(start, '"');
        out += '"';
    }
}

}  // namespace

IniContents readIni(const QByteArray& bytes) {
    IniContents contents;
    if (bytes.size() >= std::numeric_limits<qint32>::max()) {
        contents.clean = false;
        return contents;
    }
    contents.text = bytes;
    const QByteArrayView text(bytes);
    // Each section's stretches of lines are gathered first (a section may appear more than
    // once) and read in the order of the sections' names, so a key named twice ends as
    // QSettings leaves it.
    struct Section {
        QByteArrayView header;
        std::vector<std::pair<qsizetype, qsizetype>> stretches;
    };
    std::map<QString, Section> sections;
    QString section;
    QByteArrayView header;
    qsizetype sectionStart = text.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    auto flush = [&](qsizetype end) {
        Section& gathered = sections[section];
        if (gathered.stretches.empty()) {
            gathered.header = header;
        }
        gathered.stretches.emplace_back(sectionStart, end);
    };
    qsizetype pos = sectionStart;
    Line line;
    while (nextLine(text, pos, line)) {
        const QByteArrayView headerLine = text.sliced(line.start, line.length);
        if (!headerLine.startsWith('[')) {
            continue;
        }
        flush(line.start);
        qsizetype close = headerLine.indexOf(']');
        if (close < 0) {
            contents.clean = false;
            close = headerLine.size();
        }
        const QByteArrayView name = headerLine.first(close).sliced(1).trimmed();
        header = name;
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
    for (const auto& [name, gathered] : sections) {
        for (const auto& [start, end] : gathered.stretches) {
            if (!readLines(name, name.isEmpty() ? QByteArrayView() : gathered.header,
                           text.first(end), start, contents.values)) {
                contents.clean = false;
            }
        }
    }
    return contents;
}

QByteArrayView iniValueText(const IniEntry& entry, const QByteArray& source) {
    // Read again from its line: an offset more in every entry costs more than this.
    const QByteArrayView text = QByteArrayView(source).sliced(entry.lineStart, entry.lineLength);
    qsizetype pos = 0;
    Line line;
    if (!nextLine(text, pos, line) || line.equals < 0) {
        return {};
    }
    return text.sliced(line.equals + 1, line.start + line.length - line.equals - 1).trimmed();
}

std::optional<QByteArray> writeIni(const std::map<QString, IniEntry>& entries,
                                   const QByteArray& source, qsizetype limit) {
    // By the headers' spelling: sections spelled two ways read as one again.
    std::map<std::string_view, std::vector<std::pair<const QString*, const IniEntry*>>> sections;
    for (const auto& [key, entry] : entries) {
        const std::string_view header =
            entry.fromText() ? std::string_view(source.constData() + entry.headerStart,
                                                static_cast<std::size_t>(entry.headerLength))
                             : std::string_view();
        sections[header].emplace_back(&key, &entry);
    }
    QByteArray out;
    for (const auto& [name, lines] : sections) {
        if (!out.isEmpty()) {
            out += '\n';
        }
        out += '[';
        out += name.empty() ? QByteArrayView("General") : QByteArrayView(name);
        out += "]\n";
        for (const auto& [key, entry] : lines) {
            if (entry->fromText()) {
                out += QByteArrayView(source).sliced(entry->lineStart, entry->lineLength);
            } else {
                appendEscapedKey(*key, out);
                out += '=';
                const QString& value = entry->text ? *entry->text : QString();
                // What QSettings makes of a string before escaping it.
                if (value.contains(QChar::Null)) {
                    appendEscapedString(QStringLiteral("@String(") + value + QLatin1Char(')'), out);
                } else if (value.startsWith(QLatin1Char('@'))) {
                    appendEscapedString(QLatin1Char('@') + value, out);
                } else {
                    appendEscapedString(value, out);
                }
            }
            out += '\n';
            if (out.size() > limit) {
                return std::nullopt;
            }
        }
    }
    return out;
}

}  // namespace spendlark
