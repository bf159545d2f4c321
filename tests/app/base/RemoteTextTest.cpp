#include <gtest/gtest.h>

#include <QTextBoundaryFinder>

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

}  // namespace
}  // namespace spendlark
