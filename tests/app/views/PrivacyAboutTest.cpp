// The privacy-policy sheet (line rules, section choice, language at opening, an unreadable
// policy, Done) and the About page (version line, links through the opener).
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "Spendlark/base/BundleInfo.h"
#include "Spendlark/base/Localization.h"
#include "Spendlark/platform/LinkOpener.h"
#include "Spendlark/views/AboutPage.h"
#include "Spendlark/views/PrivacyPolicySheet.h"
#include "app/views/PageTestSupport.h"

namespace spendlark {
namespace {

using pagetest::shownTexts;
using pagetest::utf8;
using Kind = PolicyLine::Kind;

// Holds the global previewLanguageOverride for one scope. The destructor empties it instead of
// putting an earlier value back, so two of these must not overlap: the inner one would end the
// outer one's language too. Declared before the views of a test, it is destroyed after them.
class LanguageOverride {
public:
    explicit LanguageOverride(std::optional<std::string> language) {
        previewLanguageOverride = std::move(language);
    }
    ~LanguageOverride() { previewLanguageOverride.reset(); }
};

// Trimming comes before the match, so "   \t## Indented" is still a sub-heading and a line of
// blanks gives the same spacer as an empty one. A marker needs its space: "#Title" and "###
// Deeper" start with neither "# " nor "## " and stay text, marks included.
TEST(PrivacyPolicyLines, FirstMatchingRuleAfterTrimmingSpacesAndTabs) {
    struct Case {
        const char* line;
        PolicyLine expected;
    };
    const std::vector<Case> cases = {
        {"## Where data stays", {Kind::subHeading, "Where data stays"}},
        {"   \t## Indented", {Kind::subHeading, "Indented"}},
        {"# Title", {Kind::heading, "Title"}},
        {"#Title", {Kind::text, "#Title"}},
        {"### Deeper", {Kind::text, "### Deeper"}},
        {" \t \t", {Kind::spacer, ""}},
        {"", {Kind::spacer, ""}},
        {"  - *kept* [as typed](x)  ", {Kind::text, "- *kept* [as typed](x)"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(policyLine(QString::fromUtf8(c.line)), c.expected) << c.line;
    }
}

// The separator is a line of exactly "---". Position decides the language, English first and
// Chinese second, and the line breaks around the separator belong to neither section.
TEST(PrivacyPolicyLines, ExactlyTwoSectionsChooseByLanguageAnyOtherCountShowsAll) {
    const QString two = "# English\n\nBody\n---\n# 中文\n\n正文";
    EXPECT_EQ(PrivacyPolicyDocument::chosenSection(two, false), "# English\n\nBody");
    EXPECT_EQ(PrivacyPolicyDocument::chosenSection(two, true), utf8("# 中文\n\n正文"));
    // These hold one, three and one sections: the space after the dashes in the last string keeps
    // that line from separating. The whole text then comes back, separators included, whatever the
    // flag.
    for (const QString& whole :
         {QString("no separator"), QString("a\n---\nb\n---\nc"), QString("a\n--- \nb")}) {
        EXPECT_EQ(PrivacyPolicyDocument::chosenSection(whole, true), whole);
        EXPECT_EQ(PrivacyPolicyDocument::chosenSection(whole, false), whole);
    }
}

TEST(PrivacyPolicySheetView, OpensOnTheInterfaceLanguageAndSwitchesWithoutReloading) {
    const QString policy = "# Policy\n\nEnglish body\n---\n# 政策\n\n中文正文";
    for (const char* language : {"en", "zh"}) {
        LanguageOverride override(std::string{language});
        PrivacyPolicySheet sheet(policy);
        const bool chinese = std::string(language) == "zh";
        EXPECT_EQ(sheet.chinese(), chinese) << language;
        EXPECT_EQ(sheet.languagePicker()->currentText(), chinese ? utf8("简体中文") : "English");
        // A heading, a blank line and a body give two texts; the spacer between them adds none.
        const QStringList english{"Policy", "English body"};
        const QStringList chineseTexts{utf8("政策"), utf8("中文正文")};
        EXPECT_EQ(shownTexts(*sheet.policyText()), chinese ? chineseTexts : english);
        // Index 0 is English and index 1 Chinese, so this moves to the language the sheet did not
        // open in.
        sheet.languagePicker()->setCurrentIndex(chinese ? 0 : 1);
        EXPECT_EQ(sheet.chinese(), !chinese);
        EXPECT_EQ(shownTexts(*sheet.policyText()), chinese ? english : chineseTexts);
        // The application's language stays as it was.
        EXPECT_EQ(prefersChinese(), chinese);
    }
}

TEST(PrivacyPolicySheetView, AnUnreadablePolicyShowsTheFailureAndKeepsTheHeader) {
    LanguageOverride override(std::string{"zh"});
    EXPECT_FALSE(PrivacyPolicyDocument::loadPolicyText(":/no-such-policy.md"));
    // The empty optional stands for the failed load above. The sheet is still built, with one
    // message in the interface language in place of the policy.
    PrivacyPolicySheet sheet(std::nullopt);
    EXPECT_EQ(shownTexts(*sheet.policyText()), QStringList{utf8("无法加载隐私政策。")});
    EXPECT_TRUE(sheet.languagePicker()->isEnabled());
    EXPECT_EQ(sheet.doneButton()->text(), utf8("完成"));
}

TEST(PrivacyPolicySheetView, TheBundledPolicyHasBothSectionsForLinux) {
    const auto text = PrivacyPolicyDocument::loadPolicyText();
    ASSERT_TRUE(text);
    const QStringList sections = PrivacyPolicyDocument::policySections(*text);
    // With another count chosenSection would show both languages at once, so the bundled text must
    // keep exactly one separator line. The ASSERT also guards the indexing below.
    ASSERT_EQ(sections.size(), 2);
    EXPECT_TRUE(sections[0].startsWith("# "));
    EXPECT_TRUE(sections[1].contains(utf8("隐私政策")));
    EXPECT_TRUE(sections[0].contains("system keyring"));
    EXPECT_FALSE(text->contains("macOS") || text->contains("Keychain") ||
                 text->contains("keychain"));
}

TEST(PrivacyPolicySheetView, DoneClosesTheSheetWindow) {
    QWidget parent;
    parent.show();
    // The QPointer turns null when the dialog is deleted, so it can still be asked after the
    // click.
    QPointer<QDialog> dialog = showPrivacyPolicySheet(&parent);
    ASSERT_TRUE(dialog);
    auto* sheet = dialog->findChild<PrivacyPolicySheet*>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
    EXPECT_FALSE(dialog && dialog->isVisible());
    // Without a running event loop a deleteLater() stays pending, so deferred deletions are sent
    // by hand before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull());
}

// An empty string counts as missing, for the version and the build separately.
TEST(AboutPageView, VersionLineShowsADashForMissingValues) {
    struct Case {
        const char* language;
        std::string version, build;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"en", "1.2.0", "42", utf8("Version 1.2.0 · Build 42")},
        {"en", "1.2.0", "", utf8("Version 1.2.0 · Build —")},
        {"zh", "", "7", utf8("版本 — · 构建 7")},
    };
    for (const auto& c : cases) {
        LanguageOverride override(std::string{c.language});
        EXPECT_EQ(versionLine(c.version, c.build), c.expected);
    }
}

TEST(AboutPageView, EveryLinkOpensItsHttpsAddressThroughTheOpener) {
    LanguageOverride override(std::string{"en"});
    std::vector<QUrl> opened;
    // The lambda records the address and reports success, so no browser starts during the test.
    setLinkOpener([&](const QUrl& url) {
        opened.push_back(url);
        return true;
    });
    pagetest::PageModel page;
    AppModel& model = page.make({});
    AboutPage about(model);
    about.resize(900, 1200);
    about.show();
    std::vector<QString> labels;
    // Both lists grow in the order in which findChildren returns the buttons, so labels[i] and
    // opened[i] belong to the same button: "Buy me a coffee" and the support address are both at
    // 4.
    for (QPushButton* button : about.findChildren<QPushButton*>()) {
        labels.push_back(button->accessibleName());
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // Replaced before the assertions: a failing ASSERT leaves the test at once, and the lambda
    // must not outlive the vector it refers to.
    setLinkOpener({});
    EXPECT_EQ(labels, (std::vector<QString>{"Source code", "Report an issue", "Website",
                                            "GitHub profile", "Buy me a coffee"}));
    ASSERT_EQ(opened.size(), 5u);
    EXPECT_EQ(opened[0], AboutLinks::sourceRepository());
    EXPECT_EQ(opened[1], AboutLinks::issueTracker());
    EXPECT_EQ(opened[4], *DistributionChannel::supportURL());
    for (const QUrl& url : opened) {
        EXPECT_EQ(url.scheme(), "https") << url.toString().toStdString();
    }
    const QStringList texts = shownTexts(about);
    EXPECT_TRUE(texts.contains(utf8("Spendlark for Cloudflare®")));
    EXPECT_TRUE(texts.contains(versionLine(bundle::shortVersion(), bundle::buildNumber())));
}

TEST(AboutPageView, DescriptionPlacesTheAppInTheSystemTray) {
    struct Case {
        const char* language;
        QString description;
    };
    const Case cases[] = {
        {"en", utf8("A native system tray companion for Cloudflare® billing: see fixed "
                    "subscriptions, usage charges, trends and budget alerts. A browser extension "
                    "is also available.")},
        {"zh", utf8("在系统托盘查看 Cloudflare® "
                    "账户的固定订阅、按量费用、趋势和预算提醒；同时提供浏览器扩展。 ")},
    };
    for (const auto& c : cases) {
        // The override comes first so that the page is built in this language. The page model is
        // declared before the page and so outlives it.
        LanguageOverride override(std::string{c.language});
        pagetest::PageModel page;
        AboutPage about(page.make({}));
        const QStringList texts = shownTexts(about);
        // On a string list contains() compares whole entries, so the description must match in
        // full, down to the space after the Chinese full stop. The loop below searches inside each
        // text instead.
        EXPECT_TRUE(texts.contains(c.description)) << c.language;
        for (const QString& text : texts) {
            EXPECT_FALSE(text.contains(QStringLiteral("menu bar")) || text.contains(utf8("菜单栏")))
                << text.toStdString();
        }
    }
}

// Nothing is clicked here, so no opener is set. The order is that of the English labels.
TEST(AboutPageView, LinkLabelsInChinese) {
    LanguageOverride override(std::string{"zh"});
    pagetest::PageModel page;
    AppModel& model = page.make({});
    AboutPage about(model);
    std::vector<QString> labels;
    for (QPushButton* button : about.findChildren<QPushButton*>()) {
        labels.push_back(button->accessibleName());
    }
    EXPECT_EQ(labels, (std::vector<QString>{utf8("项目源码"), utf8("问题反馈"), utf8("个人网站"),
                                            utf8("GitHub 主页"), utf8("请我喝杯咖啡")}));
}

}  // namespace
}  // namespace spendlark
