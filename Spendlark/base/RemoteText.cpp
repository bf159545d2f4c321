#include "Spendlark/base/RemoteText.h"

#include <algorithm>

namespace spendlark {

namespace {

constexpr char16_t firstIsolate = 0x2066;  // LRI; RLI and FSI follow
constexpr char16_t lastIsolate = 0x2068;
constexpr char16_t popIsolate = 0x2069;
constexpr char16_t ellipsis = 0x2026;
constexpr char16_t zeroWidthSpace = 0x200B;

bool breaksOrControls(QChar c) {
    return c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
           c == QChar::ParagraphSeparator;
}

// The first `length` characters, never half of a surrogate pair, with "…" when cut.
QString cut(const QString& text, qsizetype length) {
    if (text.size() <= length) {
        return text;
    }
    qsizetype end = length;
    if (text.at(end - 1).isHighSurrogate()) {
        --end;
    }
    return text.left(end) + QChar(ellipsis);
}

}  // namespace

QString isolatedText(const QString& text) {
    if (text.isEmpty()) {
        return text;
    }
    // FIRST STRONG ISOLATE ... POP DIRECTIONAL ISOLATE; unterminated embeddings inside end at
    // the closing isolate.
    QString out;
    out.reserve(text.size() + 2);
    out += QChar(0x2068);
    int open = 0;
    for (QChar c : text) {
        if (c.unicode() >= firstIsolate && c.unicode() <= lastIsolate) {
            ++open;
        } else if (c.unicode() == popIsolate) {
            if (open == 0) {
                continue;
            }
            --open;
        }
        out += c;
    }
    out += QString(open + 1, QChar(popIsolate));
    return out;
}

QString oneLineCurrencyCode(const QString& code) {
    QString line = code;
    for (QChar& c : line) {
        if (breaksOrControls(c)) {
            c = QLatin1Char(' ');
        }
    }
    return cut(line.simplified(), currencyCodeDisplayLength);
}

bool currencyCodeNeedsIsolate(const QString& shownCode) {
    // Latin letters alone (every ISO code) cannot reorder anything: shown as they are.
    return !std::all_of(shownCode.begin(), shownCode.end(), [](QChar c) {
        return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
               (c >= QLatin1Char('a') && c <= QLatin1Char('z'));
    });
}

QString currencyCodeText(const QString& code) {
    const QString shown = oneLineCurrencyCode(code);
    return currencyCodeNeedsIsolate(shown) ? isolatedText(shown) : shown;
}

std::string currencyCodeText(std::string_view code) {
    return currencyCodeText(QString::fromUtf8(code.data(), static_cast<qsizetype>(code.size())))
        .toStdString();
}

QString plainTextToolTip(const QString& text) {
    // A rich tooltip wraps at spaces only; a long run without one (a name of 20 KB of letters)
    // would make one line as wide as the screen, so such runs get a zero-width break every
    // few characters.
    constexpr qsizetype longestRun = 32;
    const QString shown = cut(text, toolTipTextLength);
    QString wrapped;
    wrapped.reserve(shown.size() + shown.size() / longestRun);
    qsizetype run = 0;
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const QChar c = shown.at(i);
        run = c.isSpace() ? 0 : run + 1;
        if (run > longestRun && !c.isLowSurrogate()) {
            wrapped += QChar(zeroWidthSpace);
            run = 1;
        }
        wrapped += c;
    }
    return QStringLiteral("<qt>") + wrapped.toHtmlEscaped() + QStringLiteral("</qt>");
}

}  // namespace spendlark
