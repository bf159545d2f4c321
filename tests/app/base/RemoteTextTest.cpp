#include <gtest/gtest.h>

#include <QTextDocument>

#include "Spendlark/base/RemoteText.h"

namespace spendlark {
namespace {

TEST(RemoteText, IsolatesNonEmptyTextAndLeavesEmptyTextAlone) {
    EXPECT_EQ(isolatedText(QString()), QString());
    const QString override = QStringLiteral("abc\u202Edef");
    const QString isolated = isolatedText(override);
    EXPECT_EQ(isolated.front(), QChar(0x2068));
    EXPECT_EQ(isolated.back(), QChar(0x2069));
    EXPECT_EQ(isolated.mid(1, override.size()), override);
}

// A tooltip is drawn as markup when its text looks like markup: an outside text must come out
// as it was written, whatever it holds.
TEST(RemoteText, ToolTipsShowOutsideTextAsWritten) {
    const QString cases[] = {
        QStringLiteral("<b>$0.00</b><!--"),
        QStringLiteral("<img src=\"/etc/hostname\">"),
        QStringLiteral("R&D &amp; more"),
        QStringLiteral("plain name"),
    };
    for (const QString& text : cases) {
        SCOPED_TRACE(text.toStdString());
        const QString tip = plainTextToolTip(text);
        ASSERT_TRUE(Qt::mightBeRichText(tip));
        QTextDocument shown;
        shown.setHtml(tip);
        EXPECT_EQ(shown.toPlainText(), text);
    }
}

}  // namespace
}  // namespace spendlark
