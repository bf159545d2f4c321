#pragma once

// Values a settings file may hold that the application never writes: QDataStream images that
// would make a general deserializer recurse, loop or reserve on the data's word, and forms
// that are cheap to write and were costly to read.

#include <functional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QRect>
#include <QRegion>
#include <QVariant>

namespace spendlark::test {

// Each byte as "\xHH", as an INI value writes a byte array's bytes; no escape runs into the next.
inline QByteArray iniBytes(const QByteArray& bytes) {
    QByteArray text;
    text.reserve(bytes.size() * 4);
    for (const char c : bytes) {
        text += "\\x";
        text += QByteArray::number(static_cast<unsigned char>(c), 16).rightJustified(2, '0');
    }
    return text;
}

// A QVariant's image as QSettings stores one: "@Variant(" + its Qt 4 stream + ")".
inline QByteArray variantValue(const std::function<void(QDataStream&)>& write) {
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_4_0);
    write(stream);
    return "@Variant(" + iniBytes(bytes) + ")";
}

// A region whose image announces 0x7fffffff rectangles (it holds one).
inline QByteArray regionValue() {
    QByteArray bytes;
    {
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        stream.setVersion(QDataStream::Qt_4_0);
        stream << QVariant(QRegion(QRect(1, 2, 3, 4)));
    }
    // The rectangles' tag (10) and their count.
    const QByteArray one("\x00\x00\x00\x0a\x00\x00\x00\x01", 8);
    const qsizetype at = bytes.indexOf(one);
    if (at >= 0) {
        bytes.replace(at + 4, 4, QByteArray("\x7f\xff\xff\xff", 4));
    }
    return "@Variant(" + iniBytes(bytes) + ")";
}

// Name and value text (what follows "key=").
inline std::vector<std::pair<const char*, QByteArray>> hostileValues() {
    constexpr quint32 list = QMetaType::QVariantList;
    return {
        {"30,000 nested lists", variantValue([](QDataStream& s) {
             for (int i = 0; i < 30'000; ++i) {
                 s << list << quint32(1);
             }
             s << list << quint32(0);
         })},
        {"a region announcing 0x7fffffff rectangles", regionValue()},
        {"a list announcing 0xffffffff entries",
         variantValue([](QDataStream& s) { s << list << quint32(0xffffffff); })},
        {"a string announcing 4 GiB", variantValue([](QDataStream& s) {
             s << quint32(QMetaType::QString) << quint32(0xfffffffe);
         })},
        {"an unknown type",
         variantValue([](QDataStream& s) { s << quint32(0x7fffffff) << QByteArray("\x01\x02"); })},
        {"a date and time of nothing", "@DateTime(\\xff\\xff\\xff)"},
        {"a variant quoted",
         "\"" + variantValue([](QDataStream& s) { s << list << quint32(0xffffffff); }) + "\""},
        {"a variant behind an escaped at sign",
         "\\x40Variant(\\x0\\x0\\x0\\x9\\x0\\xff\\xff\\xff\\xff)"},
        {"an unclosed variant", "@Variant(\\x0\\x0\\x0\\x9\\x0\\xff\\xff\\xff\\xff"},
        {"a list with a variant item", "a, @Variant(\\x0\\x0\\x0\\x9\\x0\\xff\\xff\\xff\\xff), b"},
        {"a list of 2,000,000 empty items", QByteArray(2'000'000, ',')},
        {"a byte array of 1 MB", "@ByteArray(" + QByteArray(1'000'000, 'a') + ")"},
        {"a rectangle past int", "@Rect(99999999999999 -1 x)"},
        {"an invalid value", "@Invalid()"},
        {"a doubled at sign", "@@text:a"},
    };
}

}  // namespace spendlark::test
