#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTextDocument>
#include <QToolTip>
#include <QWidget>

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

// Marks inside the text can neither close the isolate early nor keep it open past its end.
TEST(RemoteText, MarksInsideTheTextStayInsideTheIsolate) {
    struct Case {
        const char16_t* text;
        const char16_t* isolated;
    };
    const Case cases[] = {
        {u"\u2069\u202Eabc", u"\u2068\u202Eabc\u2069"},
        {u"a\u2066b", u"\u2068a\u2066b\u2069\u2069"},
        {u"\u2067x\u2069\u2069y", u"\u2068\u2067x\u2069y\u2069"},
        {u"\u2069", u"\u2068\u2069"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isolatedText(QString::fromUtf16(c.text)), QString::fromUtf16(c.isolated));
    }
}

TEST(RemoteText, CurrencyCodesShowOnOneShortLine) {
    struct Case {
        QString code;
        QString shown;
    };
    const Case cases[] = {
        {QStringLiteral("EUR"), QStringLiteral("EUR")},
        {QStringLiteral("USD") + QString(40, QLatin1Char('\n')), QStringLiteral("USD")},
        {QStringLiteral("\u202EUSD"), QStringLiteral("\u2068\u202EUSD\u2069")},
        {QStringLiteral("US$"), QStringLiteral("\u2068US$\u2069")},
        {QStringLiteral("U\u2028S\u2029D"), QStringLiteral("\u2068U S D\u2069")},
        {QString(20 * 1024, QLatin1Char('X')),
         QStringLiteral("\u2068") + QString(10, QLatin1Char('X')) + QStringLiteral("\u2026\u2069")},
        // A pair is never cut in half.
        {QString(9, QLatin1Char('X')) + QStringLiteral("\U0001F4B5\U0001F4B5"),
         QStringLiteral("\u2068") + QString(9, QLatin1Char('X')) + QStringLiteral("\u2026\u2069")},
        {QString(40, QLatin1Char('\n')), QString()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(currencyCodeText(c.code), c.shown) << c.code.toStdString();
    }
}

// Texts of 20 to 64 KB, with and without spaces or line breaks: the tooltip stays well inside
// the screen, and a short text's tooltip stays short.
TEST(RemoteText, LongToolTipsWrapAndAreCut) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QString words = QStringLiteral("estimate ").repeated(64 * 1024 / 9);
    const QString cases[] = {
        QString(20 * 1024, QLatin1Char('W')),
        QString(64 * 1024, QChar(0x6F22)),
        words,
        QStringLiteral("line\n").repeated(20 * 1024 / 5),
        QStringLiteral("Production"),
    };
    for (const QString& text : cases) {
        SCOPED_TRACE(text.left(12).toStdString());
        QToolTip::showText(screen.center(), plainTextToolTip(text));
        QWidget* tip = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == QLatin1String("qtooltip_label") && widget->isVisible()) {
                tip = widget;
            }
        }
        ASSERT_NE(tip, nullptr);
        // The offscreen screen is 800 by 600; a real one is larger.
        EXPECT_LE(tip->width(), screen.width() * 3 / 4);
        EXPECT_LE(tip->height(), screen.height() * 3 / 4);
        if (text.size() < 20) {
            EXPECT_LE(tip->height(), 3 * tip->fontMetrics().height());
        }
        QToolTip::hideText();
    }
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
