#include "Spendlark/base/RemoteText.h"

namespace spendlark {

QString isolatedText(const QString& text) {
    if (text.isEmpty()) {
        return text;
    }
    // FIRST STRONG ISOLATE ... POP DIRECTIONAL ISOLATE; unterminated embeddings inside end at
    // the closing isolate.
    return QChar(0x2068) + text + QChar(0x2069);
}

QString plainTextToolTip(const QString& text) {
    return QStringLiteral("<qt>") + text.toHtmlEscaped() + QStringLiteral("</qt>");
}

}  // namespace spendlark
