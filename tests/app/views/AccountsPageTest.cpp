// The Accounts page over a model of fakes (memory defaults, fake keyring, temporary cache,
// manual executor, scripted fetch and discovery), driven through its real widgets: row pills
// and menus, the guided discovery with its run handle, the manual form, the links, and the
// rule that typed tokens are let go exactly where the page lets them go.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QUrlQuery>

#include "Spendlark/base/Localization.h"
#include "Spendlark/base/RemoteText.h"
#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/components/DisclosureGroup.h"
#include "Spendlark/platform/LinkOpener.h"
#include "Spendlark/views/AccountConnection.h"
#include "Spendlark/views/AccountsPage.h"
#include "Spendlark/views/MainWindow.h"
#include "Spendlark/views/ViewHelpers.h"
#include "app/components/RenderProbe.h"
#include "app/model/AccountsFakes.h"
#include "core/api/BillingError.h"
#include "core/store/SnapshotCache.h"

namespace spendlark {
namespace {

using namespace spendlark::test;

// The id comes from hexID(n), so one number ties together an account's entries in the stored list,
// the token store, the snapshot cache and the discovery answers. hexID(1), for instance, is the id
// that shortens to "aaaa…aaa1".
AccountProfile cloudflare(int n, std::string name) {
    return {hexID(n), std::move(name), AccountSource::cloudflare};
}

// Builds a snapshot whose age and completeness are the two things a test varies; the amounts are
// fixed filler. The cycle runs from 5 days before kNow to 25 days after it, so kNow lies inside
// it. `complete` goes into both the totals and the snapshot, so the two cannot disagree.
BillingSnapshot snapshotAt(const std::string& id, Instant checkedAt, bool complete) {
    const Cycle cycle{kNow - 5 * 86400, kNow + 25 * 86400};
    CurrencyTotals totals{"USD", Decimal(5), Decimal(1), Decimal(7), complete};
    return BillingSnapshot(id, {cycle}, {totals}, checkedAt, complete, {}, {}, {}, checkedAt, false,
                           cycle, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt);
}

// Holds one model and one page over it, with the fakes in `h` underneath. A test that needs stored
// accounts, tokens or cached figures puts them into `h` first, then makes the model, then calls
// show(). Work handed to the executor waits there until runAll() or runNext(), which lets a test
// look at the state in between.
class AccountsPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests compare literal texts, so the language is fixed here and does not depend on the
        // machine's locale. The override is a global, which is why TearDown has to clear it.
        previewLanguageOverride = "en";
        // Links are recorded in `opened` and no browser starts. Returning true reports the link as
        // opened. The lambda captures the fixture, so it must be replaced before the fixture goes
        // away.
        previousOpener = setLinkOpener([this](const QUrl& url) {
            opened.push_back(url);
            return true;
        });
    }
    // The page was built over a reference to the model, so it goes first. The opener goes back
    // last among the objects, as a page being torn down could still reach the one that captured
    // this fixture.
    void TearDown() override {
        page.reset();
        model.reset();
        setLinkOpener(previousOpener);
        previewLanguageOverride.reset();
    }

    // Makes a new page over the present model, or over a fresh one when there is none.
    // `designPreview` therefore counts only if no model was made before the call. The new page is
    // built before the assignment drops an old one, so tests that want the old page gone first
    // call page.reset() themselves.
    AccountsPage& show(std::optional<bool> designPreview = false) {
        if (!model) {
            model = h.make(designPreview);
        }
        page = std::make_unique<AccountsPage>(*model, [this] { ++scrolls; });
        page->resize(760, 1400);
        page->show();
        return *page;
    }

    AccountConnection& connection() { return *page->connection(); }
    // Looks the widget up by object name at any depth and returns the first match, so names that
    // repeat in rows have to be searched from the row instead. A missing widget is recorded as a
    // failure, but null is still returned, because ASSERT cannot be used in a function with a
    // return value.
    template <class W>
    W* child(const char* name) {
        auto* widget = page->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QLineEdit* field(const char* name) { return child<QLineEdit>(name); }
    QPushButton* button(const char* name) { return child<QPushButton>(name); }
    // Asks whether the widget would be visible if the page were, so the answer does not depend on
    // whether the window itself is on screen.
    bool shown(QWidget* widget) { return widget->isVisibleTo(page.get()); }

    // Gives the visible account rows from top to bottom. It settles the layout first, since the
    // order is read from the rows' y positions, and those are out of date while a layout is
    // pending.
    std::vector<QWidget*> rows() {
        // Rows that moved take their places when the list's layout runs.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // Sending the posted layout requests alone leaves other posted work waiting, so a test can
        // still check what has not happened yet. activate() then lays out the page itself.
        page->layout()->activate();
        std::vector<QWidget*> visible;
        for (QWidget* row : page->findChildren<QWidget*>(QStringLiteral("accountRow"))) {
            // A hidden row that waits for its deferred deletion is still a child of the page and
            // must not be counted.
            if (shown(row)) {
                visible.push_back(row);
            }
        }
        // In the layout's order, top to bottom.
        std::sort(visible.begin(), visible.end(),
                  [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
        return visible;
    }
    // Finds a row by its accountID property and returns null when no visible row has that id,
    // which is how tests check that an account left the list. It searches afresh on each call; a
    // pointer kept across a list change may belong to a row that has been deleted.
    QWidget* row(const std::string& id) {
        for (QWidget* candidate : rows()) {
            if (candidate->property("accountID").toString().toStdString() == id) {
                return candidate;
            }
        }
        return nullptr;
    }
    // A row carries two pills, "statusPill" for its state and "currentPill" for the selected
    // account, so the name decides which one is meant. The row must not be null.
    static StatusPill* pill(QWidget* row, const char* name = "statusPill") {
        return row->findChild<StatusPill*>(QString::fromLatin1(name));
    }
    // Finds a menu item by its visible text, so the text has to be in the language the page shows
    // at that moment: "Remove" in English, "移除" in Chinese. Null means that the menu has no such
    // item.
    static QAction* action(QWidget* row, const QString& text) {
        for (QAction* candidate : row->findChild<QMenu*>()->actions()) {
            if (candidate->text() == text) {
                return candidate;
            }
        }
        return nullptr;
    }
    // Opens the row's menu with a click and chooses an item, as the user does.
    void choose(QWidget* row, const QString& text) {
        auto* actions = row->findChild<QToolButton*>(QStringLiteral("accountActions"));
        // The click returns with the menu open, so the test can go on to pick an item. A failing
        // ASSERT below leaves this helper only; the calling test continues.
        QTest::mouseClick(actions, Qt::LeftButton);
        QMenu* menu = row->findChild<QMenu*>();
        ASSERT_TRUE(menu->isVisible());
        QAction* item = action(row, text);
        ASSERT_NE(item, nullptr) << text.toStdString();
        item->trigger();
        // trigger() does not close the popup as a real click on the item would, so it is hidden by
        // hand. The menu still has to exist here: a removal that goes through the keyring takes
        // the row away later, when the executor runs.
        menu->hide();
    }
    // Typing adds to what the field already holds; it does not replace it. Two calls with "  " and
    // "tok" leave "  tok".
    void typeDiscoveryToken(const QString& text) {
        QTest::keyClicks(field("discoveryToken"), text);
    }
    void openManualSetup() {
        // The button toggles, so it is clicked only while the group is closed. A second call then
        // leaves the form open.
        DisclosureGroup* group = connection().manualSetup();
        if (!group->isExpanded()) {
            QTest::mouseClick(group->button(), Qt::LeftButton);
        }
    }

    // Declared before the model and the page, so it outlives both: members are destroyed in
    // reverse order. Its parts can be exchanged or filled up to the moment the model is made from
    // it.
    ModelHarness h;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<AccountsPage> page;
    std::vector<QUrl> opened;
    LinkOpenerFunction previousOpener;
    // Counts how often the page asked its owner to scroll, through the callback that show() passes
    // in.
    int scrolls = 0;
};

// Status rule and id line

TEST(AccountDisplayStatus, FirstRuleThatHoldsWins) {
    const BillingSnapshot complete = snapshotAt("a", kNow, true);
    const BillingSnapshot partial = snapshotAt("a", kNow, false);
    // 21600 seconds are six hours. The limit itself already counts as stale, while an age of 21599
    // seconds does not, so these two snapshots pin the comparison to the second.
    const BillingSnapshot sixHours = snapshotAt("a", kNow - 21600, true);
    const BillingSnapshot justUnder = snapshotAt("a", kNow - 21599, true);
    const BillingSnapshot justUnderPartial = snapshotAt("a", kNow - 21599, false);
    const std::optional<std::string> error = "failed";
    struct Case {
        const char* what;
        bool demo;
        bool busy;
        std::optional<std::string> error;
        const BillingSnapshot* snapshot;
        AccountDisplayStatus expected;
    };
    // The order under test is demo, busy, error, no snapshot, stale, partial, available. Rows
    // where two rules hold show which one wins: with an error and a complete fresh snapshot the
    // result is error, because the error is looked at before the figures.
    const Case cases[] = {
        {"demo wins over busy", true, true, error, &complete, AccountDisplayStatus::demo},
        {"busy wins over an error", false, true, error, nullptr, AccountDisplayStatus::checking},
        {"error without snapshot", false, false, error, nullptr, AccountDisplayStatus::error},
        {"error over fresh figures", false, false, error, &complete, AccountDisplayStatus::error},
        {"nothing yet", false, false, std::nullopt, nullptr, AccountDisplayStatus::unchecked},
        {"exactly six hours", false, false, std::nullopt, &sixHours, AccountDisplayStatus::stale},
        {"a second younger", false, false, std::nullopt, &justUnder,
         AccountDisplayStatus::available},
        {"a second younger, partial", false, false, std::nullopt, &justUnderPartial,
         AccountDisplayStatus::partial},
        {"fresh and partial", false, false, std::nullopt, &partial, AccountDisplayStatus::partial},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(accountDisplayStatus(c.demo, c.busy, c.error, c.snapshot, kNow), c.expected)
            << c.what;
    }
}

TEST(ShortAccountID, ShortensLongIDsByCharacters) {
    // This test runs without the fixture, so it sets the language override itself and has to clear
    // it at the end.
    previewLanguageOverride = "en";
    // The letter and the combining accent are two code points that a reader sees as one character.
    // A cut that counted code points could separate them.
    const QString e = QString::fromUtf8("e\xCC\x81");  // "é" as two code points
    struct Case {
        QString id;
        QString shown;
    };
    // Up to twelve characters stay whole; from thirteen on, the first four and the last four
    // remain around an ellipsis. "1234567890123" becomes "1234…0123". The last row has thirteen
    // visible characters in fifteen code points, and both accented letters survive the cut intact.
    const Case cases[] = {
        {QStringLiteral("123456789012"), QStringLiteral("123456789012")},
        {QStringLiteral("1234567890123"), QStringLiteral("1234…0123")},
        {QString::fromStdString(hexID(1)), QStringLiteral("aaaa…aaa1")},
        // Twelve user-perceived characters, fourteen code points: still whole.
        {e + e + QStringLiteral("3456789012"), e + e + QStringLiteral("3456789012")},
        {e + QStringLiteral("234567890ab") + e, e + QStringLiteral("234…0ab") + e},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shortAccountID({c.id.toStdString(), "n", AccountSource::cloudflare}), c.shown)
            << c.id.toStdString();
    }
    // For a sample account the source decides, not the id: "local-sample-account" has twenty
    // characters and yet is not shortened but replaced by a sentence.
    EXPECT_EQ(shortAccountID({"local-sample-account", "x", AccountSource::sample}),
              QStringLiteral("Local sample · No Cloudflare account ID"));
    // The language is read at the time of the call, so the same account gives the other text
    // without anything being rebuilt.
    previewLanguageOverride = "zh";
    EXPECT_EQ(shortAccountID({"local-sample-account", "x", AccountSource::sample}),
              QStringLiteral("本地示例，无 Cloudflare 账户 ID"));
    previewLanguageOverride.reset();
}

// Links

TEST(TokenTemplateURL, ReadOnlyTemplateEncodedAsQueryValues) {
    const QUrl url = tokenTemplateURL();
    EXPECT_EQ(url.scheme(), QStringLiteral("https"));
    EXPECT_EQ(url.path(), QStringLiteral("/profile/api-tokens"));
    const QUrlQuery query(url);
    const auto items = query.queryItems(QUrl::FullyDecoded);
    // The checks below index four items, so a different count has to end the test here.
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(items[0].first, QStringLiteral("permissionGroupKeys"));
    // The permission list is JSON inside a single query value. It is compared fully decoded, so
    // this check is about the content: three groups, each with type "read". The encoding is
    // checked separately below.
    EXPECT_EQ(items[0].second,
              QStringLiteral(R"([{"key":"billing","type":"read"},{"key":"account_settings",)"
                             R"("type":"read"},{"key":"zone","type":"read"}])"));
    EXPECT_EQ(items[1], qMakePair(QStringLiteral("accountId"), QStringLiteral("*")));
    EXPECT_EQ(items[2], qMakePair(QStringLiteral("zoneId"), QStringLiteral("all")));
    EXPECT_EQ(items[3],
              qMakePair(QStringLiteral("name"), QStringLiteral("Spendlark for Cloudflare")));
    // Brackets, braces, quotes and spaces are escapes; ":", "," and "*" stay.
    const QByteArray encoded = url.toEncoded();
    EXPECT_TRUE(encoded.contains("permissionGroupKeys=%5B%7B%22key%22:%22billing%22,"))
        << encoded.constData();
    EXPECT_TRUE(encoded.contains("accountId=*&zoneId=all&name=Spendlark%20for%20Cloudflare"));
    // Searches the whole encoded address, not just the permission list, so a raw space in the name
    // parameter would be found as well.
    for (char raw : {'[', ']', '{', '}', '"', ' '}) {
        EXPECT_FALSE(encoded.contains(raw)) << raw;
    }
    EXPECT_EQ(accountIDDocumentationURL().scheme(), QStringLiteral("https"));
    EXPECT_TRUE(accountIDDocumentationURL().path().endsWith(
        QStringLiteral("/fundamentals/account/find-account-and-zone-ids/")));
}

TEST_F(AccountsPageTest, LinksGoToTheOpenerAsHttps) {
    show();
    // The token template can be reached from two places, the guided card and the manual form, and
    // both have to lead to the same address. The manual links are inside the closed group, so that
    // is opened before they are clicked.
    QTest::mouseClick(button("createToken"), Qt::LeftButton);
    openManualSetup();
    QTest::mouseClick(button("createTokenLink"), Qt::LeftButton);
    QTest::mouseClick(button("findAccountIDLink"), Qt::LeftButton);
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[0], tokenTemplateURL());
    EXPECT_EQ(opened[1], tokenTemplateURL());
    EXPECT_EQ(opened[2], accountIDDocumentationURL());
    for (const QUrl& url : opened) {
        EXPECT_EQ(url.scheme(), QStringLiteral("https")) << url.toString().toStdString();
    }
    // The opener itself refuses anything but https.
    EXPECT_FALSE(openLink(QUrl(QStringLiteral("http://example.com/"))));
    EXPECT_FALSE(openLink(QUrl(QStringLiteral("file:///etc/passwd"))));
    // The count has not moved, so the refused addresses never got as far as the installed opener
    // function.
    EXPECT_EQ(opened.size(), 3u);
}

TEST_F(AccountsPageTest, DemoModeDisablesConnectingAndOpensNothing) {
    // Passing true makes a design preview model, because no model exists yet.
    show(true);
    EXPECT_FALSE(button("createToken")->isEnabled());
    EXPECT_FALSE(field("discoveryToken")->isEnabled());
    EXPECT_FALSE(connection().manualSetup()->isEnabled());
    // Calls the method directly, past the disabled button, so the method itself has to hold back
    // in demo mode. Relying on the button's state alone would fail here.
    connection().openTokenTemplate();
    EXPECT_TRUE(opened.empty());
}

// Account list

TEST_F(AccountsPageTest, PillsFollowEachAccountState) {
    h.storeAccounts({cloudflare(1, "Fresh"), cloudflare(2, "Partial"), cloudflare(3, "Stale"),
                     cloudflare(4, "Unchecked"), cloudflare(5, "Broken"), cloudflare(6, "Busy")});
    // The first three accounts get their state from cached figures alone, without a fetch. Their
    // ages sit on both sides of the six hour limit: 21599 seconds is still available, 21600 is out
    // of date.
    SnapshotCache cache(h.cacheDirectory);
    cache.save(snapshotAt(hexID(1), kNow - 21599, true));
    cache.save(snapshotAt(hexID(2), kNow, false));
    cache.save(snapshotAt(hexID(3), kNow - 21600, true));
    // Of the listed accounts just the sixth has a token, which is what lets its refresh wait as a
    // running fetch while the fifth one's refresh fails.
    h.tokens->tokens[hexID(6)] = "token-6";
    model = h.make();
    show();

    // The page follows the model as it changes: no token fails, a pending fetch is busy.
    model->addSampleAccount();
    // The executor is emptied before the sixth account's refresh begins. With the two the other
    // way round, that fetch would be finished too and "Checking" could not be seen.
    model->refreshAccount(cloudflare(5, "Broken"), std::nullopt);
    h.executor->runAll();
    model->refreshAccount(cloudflare(6, "Busy"), std::nullopt);

    struct Case {
        std::string id;
        const char* text;
        StatusTone tone;
    };
    const Case cases[] = {
        {hexID(1), "Available", StatusTone::success},
        {hexID(2), "Partial", StatusTone::warning},
        {hexID(3), "Out of date", StatusTone::warning},
        {hexID(4), "Not checked", StatusTone::neutral},
        {hexID(5), "Needs attention", StatusTone::danger},
        {hexID(6), "Checking", StatusTone::neutral},
        {"local-sample-account", "Local sample data", StatusTone::neutral},
    };
    for (const Case& c : cases) {
        QWidget* r = row(c.id);
        ASSERT_NE(r, nullptr) << c.id;
        EXPECT_EQ(pill(r)->text(), QString::fromUtf8(c.text)) << c.id;
        EXPECT_EQ(pill(r)->tone(), c.tone) << c.id;
    }

    // Now the waiting fetch runs. No answer was scripted for it, so the fake's default result
    // applies, and the row moves from Checking to Available.
    h.executor->runAll();
    EXPECT_EQ(pill(row(hexID(6)))->text(), QStringLiteral("Available"));

    previewLanguageOverride = "zh";
    // The model is kept and only the page is made anew. The error of the fifth account and the age
    // of the third have to come from the model's state, as no signal repeats them for the new
    // page.
    page.reset();
    show();
    EXPECT_EQ(pill(row(hexID(5)))->text(), QStringLiteral("需要处理"));
    EXPECT_EQ(pill(row(hexID(3)))->text(), QStringLiteral("需要刷新"));
}

TEST_F(AccountsPageTest, DesignPreviewRowsAreDemoWithoutEdit) {
    show(true);
    ASSERT_FALSE(rows().empty());
    for (QWidget* r : rows()) {
        EXPECT_EQ(pill(r)->text(), QStringLiteral("Demo"));
        EXPECT_FALSE(action(r, QStringLiteral("Edit"))->isEnabled());
    }
    // Removing every fixture account leaves the note and the restore button.
    const AccountList fixtures = model->accounts();
    for (const auto& account : fixtures) {
        model->removeAccount(account);
    }
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(child<QLabel>("emptyNote")->text(), QStringLiteral("No demo accounts remain."));
    EXPECT_TRUE(shown(child<QLabel>("emptyNote")));
    EXPECT_TRUE(shown(button("restoreDemo")));
    // With the fixture accounts gone, a preview offers to restore them; the offer of a sample
    // account belongs to the normal mode.
    EXPECT_FALSE(shown(button("addSample")));
    QTest::mouseClick(button("restoreDemo"), Qt::LeftButton);
    EXPECT_FALSE(rows().empty());
}

TEST_F(AccountsPageTest, RowsShowNamesIdsCurrentAccountAndDividers) {
    h.storeAccounts({cloudflare(1, "<b>x</b> & Co"), cloudflare(2, "Second")});
    model = h.make();
    // Selected before the page exists, so the page has to show the current account from its first
    // layout on, without a change signal.
    model->selectAccount(hexID(1));
    model->addSampleAccount();
    show();

    ASSERT_EQ(rows().size(), 3u);
    EXPECT_EQ(child<QLabel>("sectionSubtitle")->text(), QStringLiteral("3 account(s)"));
    QWidget* first = rows()[0];
    auto* name = first->findChild<QLabel*>(QStringLiteral("accountName"));
    // Outside text is shown as typed, never as markup.
    EXPECT_EQ(name->text(), isolatedText(QStringLiteral("<b>x</b> & Co")));
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    EXPECT_EQ(first->findChild<QToolButton*>(QStringLiteral("accountActions"))->accessibleName(),
              QStringLiteral("Actions for <b>x</b> & Co"));
    EXPECT_EQ(first->findChild<QLabel*>(QStringLiteral("accountIDLine"))->text(),
              isolatedText(QStringLiteral("aaaa…aaa1")));

    // The current account: orange badge, the Current pill, Make current unavailable.
    auto badgeIsOrange = [](QWidget* r) {
        // One pixel near the left edge at half height stands for the badge's fill colour.
        const QImage badge =
            r->findChild<QWidget*>(QStringLiteral("accountBadge"))->grab().toImage();
        return isOrange(badge.pixelColor(3, badge.height() / 2));
    };
    EXPECT_TRUE(badgeIsOrange(first));
    // The Current pill is found in rows that are not current as well; it is hidden there, not
    // absent. That is why the checks ask whether it is shown.
    EXPECT_TRUE(shown(pill(first, "currentPill")));
    EXPECT_FALSE(action(first, QStringLiteral("Make current"))->isEnabled());
    QWidget* second = row(hexID(2));
    EXPECT_FALSE(badgeIsOrange(second));
    EXPECT_FALSE(shown(pill(second, "currentPill")));
    EXPECT_TRUE(action(second, QStringLiteral("Make current"))->isEnabled());

    QWidget* sample = row("local-sample-account");
    EXPECT_EQ(sample->findChild<QLabel*>(QStringLiteral("accountName"))->text(),
              isolatedText(QStringLiteral("Sample account")));
    EXPECT_EQ(sample->findChild<QLabel*>(QStringLiteral("accountIDLine"))->text(),
              QStringLiteral("Local sample · No Cloudflare account ID"));
    EXPECT_FALSE(action(sample, QStringLiteral("Edit"))->isEnabled());
    // One sample account is enough: the button to add it goes once it is in the list.
    EXPECT_FALSE(shown(button("addSample")));

    // Dividers separate rows, so n rows show n - 1 of them: two for the three rows here, none when
    // one row is left. The last row has a divider too, but hidden.
    auto visibleDividers = [this] {
        int count = 0;
        for (QWidget* d : page->findChildren<QWidget*>(QStringLiteral("accountDivider"))) {
            count += shown(d) ? 1 : 0;
        }
        return count;
    };
    EXPECT_EQ(visibleDividers(), 2);
    EXPECT_TRUE(shown(rows().back()) &&
                !shown(rows().back()->findChild<QWidget*>(QStringLiteral("accountDivider"))));

    // The selection moves without the executor, so both badges can be compared straight away: one
    // has to gain the orange and the other to lose it.
    choose(second, QStringLiteral("Make current"));
    EXPECT_EQ(model->selectedID(), hexID(2));
    EXPECT_TRUE(badgeIsOrange(row(hexID(2))));
    EXPECT_FALSE(badgeIsOrange(row(hexID(1))));

    model->removeAccount(model->accounts()[0]);
    model->removeAccount(model->accounts()[1]);
    // An account's row goes when the removal is finished on the executor, so rows, dividers and
    // the subtitle are counted after it has run.
    h.executor->runAll();
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(visibleDividers(), 0);
    EXPECT_EQ(child<QLabel>("sectionSubtitle")->text(), QStringLiteral("1 account(s)"));
}

TEST_F(AccountsPageTest, RemoveTakesTheAccountAwayAtOnce) {
    h.storeAccounts({cloudflare(1, "One"), cloudflare(2, "Two")});
    h.tokens->tokens = {{hexID(1), "t1"}, {hexID(2), "t2"}};
    model = h.make();
    show();

    // The menu's Remove is the confirmation: no dialog stands between it and the removal.
    choose(row(hexID(1)), QStringLiteral("Remove"));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // The row goes once the keyring has let the token go (off the main thread).
    h.executor->runAll();
    EXPECT_EQ(idsOf(model->accounts()), std::vector<std::string>{hexID(2)});
    EXPECT_FALSE(h.tokens->tokens.contains(hexID(1)));
    EXPECT_EQ(row(hexID(1)), nullptr);
    // deleteLater() needs an event loop to take effect, and the test has none running. Sending the
    // deferred deletions by hand makes sure that the count holds with the old row really
    // destroyed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(rows().size(), 1u);

    // A removal the keyring refuses is told at the foot of the page.
    h.tokens->failRemove.insert(hexID(2));
    choose(row(hexID(2)), QStringLiteral("Remove"));
    h.executor->runAll();
    EXPECT_NE(row(hexID(2)), nullptr);
    EXPECT_TRUE(shown(child<QLabel>("selectedError")));
    EXPECT_FALSE(child<QLabel>("selectedError")->text().isEmpty());
}

TEST_F(AccountsPageTest, EmptyListOffersTheSampleAccount) {
    show();
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(child<QLabel>("emptyNote")->text(), QStringLiteral("No accounts connected yet."));
    EXPECT_FALSE(shown(button("restoreDemo")));
    // Adding the sample account involves no waiting work: its row is there without the executor
    // having run.
    QTest::mouseClick(button("addSample"), Qt::LeftButton);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_FALSE(shown(child<QLabel>("emptyNote")));
    EXPECT_FALSE(shown(button("addSample")));

    previewLanguageOverride = "zh";
    // Removing the sample account is immediate too. The page is then rebuilt, so the empty note is
    // read in the new language from the start.
    model->removeAccount(model->accounts()[0]);
    page.reset();
    show();
    // The comparison is exact, and the expected text ends in a space after the full stop.
    EXPECT_EQ(child<QLabel>("emptyNote")->text(), QStringLiteral("尚未连接账户。 "));
}

// Tokens the keyring holds for accounts the list does not name (added while the settings could
// not be saved) are shown, and each can be listed again or its token forgotten.
TEST_F(AccountsPageTest, StrayTokensCanBeAddedAgainOrForgotten) {
    // Three tokens stand against one listed account. The first token has its account, so the
    // second and third are the strays.
    h.storeAccounts({cloudflare(1, "One")});
    h.tokens->tokens = {{hexID(1), "t1"}, {hexID(2), "t2"}, {hexID(3), "t3"}};
    model = h.make();
    show();
    // Making the model and the page does not look for strays; they appear after findStrayTokens()
    // and the executor's run.
    EXPECT_FALSE(shown(child<QWidget>("strayTokens")));
    model->findStrayTokens();
    h.executor->runAll();
    ASSERT_TRUE(shown(child<QWidget>("strayTokens")));
    // Rows of strays already dealt with remain children of the page until they are deleted, and no
    // visibility filter is applied here. The deferred deletions are therefore sent before
    // counting.
    auto strayRows = [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return page->findChildren<QWidget*>(QStringLiteral("strayToken"));
    };
    auto press = [](QWidget* row, const char* name) {
        QTest::mouseClick(row->findChild<QPushButton*>(QLatin1String(name)), Qt::LeftButton);
    };
    ASSERT_EQ(strayRows().size(), 2);
    // Strays are listed with the second account's id before the third's, which the two presses
    // below depend on.
    EXPECT_TRUE(
        strayRows()[0]->findChild<QLabel*>()->text().contains(QString::fromStdString(hexID(2))));

    // The later row goes first, so index 0 still means the second account afterwards.
    press(strayRows()[1], "forgetStrayToken");
    h.executor->runAll();
    EXPECT_FALSE(h.tokens->tokens.contains(hexID(3)));
    ASSERT_EQ(strayRows().size(), 1);

    press(strayRows()[0], "addStrayAgain");
    h.executor->runAll();
    EXPECT_TRUE(strayRows().empty());
    EXPECT_FALSE(shown(child<QWidget>("strayTokens")));
    EXPECT_NE(row(hexID(2)), nullptr);
    // Adding an account again puts it back on the list and leaves its stored token unchanged;
    // nothing has to be typed.
    EXPECT_EQ(h.tokens->tokens.at(hexID(2)), "t2");
}

// The keyring may hold tokens under any id: each is shown as outside text is (isolated, on one
// line, cut with "…" and whole in the tooltip), and only an id the application could have
// stored itself is offered to be added again.
TEST_F(AccountsPageTest, StrayTokenIDsAreShownAsOutsideTextAndOnlyStorableOnesAddedAgain) {
    // `addAgain` is checked twice: as the presence of the button in the row, and as the model's
    // own answer when it is asked directly.
    struct Case {
        const char* name;
        std::string id;
        bool addAgain;
    };
    // Both accepted ids are exactly 32 letters or digits, one in hex and one in mixed letters. One
    // character more, or 31 characters and a dash, is turned down. The control character id is
    // built with its length of ten bytes.
    const std::vector<Case> cases = {
        {"typed", hexID(2), true},
        {"discovered", "AbCdEfGhIjKlMnOpQrStUvWxYz012345", true},
        {"reversing", "abc\u202Edef", false},
        {"line breaks", "one\ntwo\r\nthree\u2028four", false},
        {"control characters", std::string("a\x01\x07\tb\x1b[31m", 10), false},
        {"20 KB", std::string(20'000, '7'), false},
        {"empty", "", false},
        {"white space", " \n ", false},
        {"33 hex digits", hexID(3) + "0", false},
        {"32 with a dash", hexID(4).substr(0, 31) + "-", false},
    };
    h.storeAccounts({cloudflare(1, "One")});
    h.tokens->tokens = {{hexID(1), "t1"}};
    for (const Case& c : cases) {
        // The stray ids are the map's keys, among them the empty string and a 20,000 character
        // one, so every one of them has to be usable as a key.
        h.tokens->tokens[c.id] = std::string("token of ") + c.name;
    }
    model = h.make();
    show();
    model->findStrayTokens();
    h.executor->runAll();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Laid out as shown: the rows appear once the pending events have run.
    QCoreApplication::processEvents();
    // Rendering at 760 pixels gives the rows their real widths, without which the elided texts
    // could not be compared below.
    const QImage image = render(*page, 760);
    if (const QByteArray png = qgetenv("SPENDLARK_STRAY_ROWS_PNG"); !png.isEmpty()) {
        image.save(QString::fromLocal8Bit(png));
    }

    // This local list hides the fixture's rows() for the rest of the test, as `row` and `shown`
    // below hide the helpers of those names. Each entry here is a stray token, not an account.
    const auto rows = page->findChildren<QWidget*>(QStringLiteral("strayToken"));
    ASSERT_EQ(rows.size(), static_cast<qsizetype>(cases.size()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* row = nullptr;
        for (QWidget* candidate : rows) {
            // The property holds the raw id, unlike the label, so even ids with line breaks can be
            // matched to their case.
            if (candidate->property("accountID").toString() == QString::fromStdString(c.id)) {
                row = candidate;
            }
        }
        ASSERT_NE(row, nullptr);
        auto* label = row->findChild<ElidedLabel*>(QStringLiteral("strayTokenID"));
        ASSERT_NE(label, nullptr);
        // shownText() is what the label displays after cutting, so the checks below apply to what
        // a person would see.
        const QString shown = label->shownText();
        // Isolated: nothing inside can reorder the row around it.
        EXPECT_TRUE(shown.startsWith(QChar(0x2068)));
        // U+2068 opens an isolate and U+2069 closes it. The closing mark has to survive the cut,
        // or a right-to-left override in an id such as the "reversing" one would go on into the
        // buttons beside it.
        EXPECT_TRUE(shown.endsWith(QChar(0x2069)));
        // Line breaks, tabs and the escape character all fall under control characters; U+2028
        // does not and is named separately. The override U+202E is a format character and may
        // stay, since the isolate contains it.
        for (QChar ch : shown) {
            EXPECT_FALSE(ch.category() == QChar::Other_Control || ch == QChar::LineSeparator)
                << int(ch.unicode());
        }
        // One line, inside the row.
        EXPECT_LE(label->height(), label->fontMetrics().height() + 4);
        // A 20 KB id must not widen its row, nor the row the page; the text has to give way
        // instead.
        EXPECT_LE(label->geometry().right(), row->width());
        EXPECT_LE(row->width(), page->width());
        // The empty id and the one of white space both come out empty here, so the row shows a
        // placeholder. Otherwise the user would be offered to forget a token with no name at all.
        const QString line = singleLineText(QString::fromStdString(c.id)).trimmed();
        if (line.isEmpty()) {
            // Three outcomes are possible: a placeholder, the whole text without a tooltip, or a
            // cut text with one. Which of the last two applies depends on the font's width, so the
            // test decides by what is shown.
            EXPECT_EQ(shown, isolatedText(QStringLiteral("Token without an account ID")));
        } else if (shown == isolatedText(singleLineText(QString::fromStdString(c.id)))) {
            EXPECT_TRUE(label->toolTip().isEmpty());
        } else {
            EXPECT_TRUE(shown.endsWith(QString(QChar(0x2026)) + QChar(0x2069)));
            // Tooltips break long runs every 32 characters.
            EXPECT_TRUE(label->toolTip().contains(line.left(32)));
        }
        // A stray that cannot be listed has no add button at all, not a disabled one. Forgetting
        // is offered for every case, as it is the one way to be rid of such a token.
        EXPECT_EQ(row->findChild<QPushButton*>(QStringLiteral("addStrayAgain")) != nullptr,
                  c.addAgain);
        EXPECT_NE(row->findChild<QPushButton*>(QStringLiteral("forgetStrayToken")), nullptr);
    }

    // The model refuses the rest too, whoever asks.
    for (const Case& c : cases) {
        if (!c.addAgain) {
            model->addStrayAccountAgain(c.id);
        }
    }
    h.executor->runAll();
    // Eight refused ids have changed nothing, so the list still holds just the first account.
    EXPECT_EQ(model->accounts().size(), 1u);
    model->addStrayAccountAgain(cases[1].id);
    h.executor->runAll();
    ASSERT_EQ(model->accounts().size(), 2u);
    EXPECT_EQ(model->accounts().back().id, cases[1].id);
}

TEST_F(AccountsPageTest, EditFillsTheFormThenScrollsAndFocuses) {
    // The spaces around the name are deliberate: editing has to show the stored name as it is, not
    // a trimmed one.
    h.storeAccounts({cloudflare(1, " Billing team ")});
    model = h.make();
    show();
    openManualSetup();
    // A token typed earlier has to be gone once Edit fills the form. Kept, it could be saved under
    // an account it was not typed for. The group is closed again to show that Edit opens it.
    QTest::keyClicks(field("manualToken"), "typed-secret");
    QTest::mouseClick(connection().manualSetup()->button(), Qt::LeftButton);  // closed again
    ASSERT_FALSE(connection().manualExpanded());

    choose(row(hexID(1)), QStringLiteral("Edit"));
    EXPECT_EQ(field("manualName")->text(), QStringLiteral(" Billing team "));
    EXPECT_EQ(field("manualAccountID")->text(), QString::fromStdString(hexID(1)));
    EXPECT_TRUE(field("manualToken")->text().isEmpty());
    EXPECT_TRUE(connection().manualExpanded());
    // Scrolling and focus wait until the menu's event is handled.
    EXPECT_EQ(scrolls, 0);
    // Runs the event loop until the posted scroll has happened, for at most five seconds. A second
    // request would make the count 2 and fail the comparison.
    QTRY_COMPARE_WITH_TIMEOUT(scrolls, 1, 5000);
    // The window's focusWidget() is asked because it also holds in a window that is not active,
    // where hasFocus() would be false.
    EXPECT_EQ(page->window()->focusWidget(), field("manualName"));

    // Sample accounts and accounts in the design preview are not edited here.
    model->addSampleAccount();
    EXPECT_FALSE(action(row("local-sample-account"), QStringLiteral("Edit"))->isEnabled());
}

TEST_F(AccountsPageTest, LanguageChangeSetsEveryTextAgainAndKeepsTheTypedInput) {
    h.storeAccounts({cloudflare(1, "One")});
    model = h.make();
    model->selectAccount(hexID(1));
    show();
    openManualSetup();
    QTest::keyClicks(field("manualName"), "Typed");
    typeDiscoveryToken(QStringLiteral("secret"));
    // Taken before the change so that the number of visible texts can be compared at the end.
    const QStringList english = visibleTexts(*page);

    previewLanguageOverride = "zh";
    // The event is sent straight to the page and handled before sendEvent() returns. The same
    // widgets have to take the new texts; nothing is rebuilt by the test.
    QEvent change(QEvent::LanguageChange);
    QApplication::sendEvent(page.get(), &change);
    const QStringList chinese = visibleTexts(*page);
    for (const char* text :
         {"账户", "已连接账户", "1 个账户", "连接新账户", "创建令牌", "令牌仅存于系统密钥环。"}) {
        EXPECT_TRUE(chinese.contains(QString::fromUtf8(text))) << text;
    }
    EXPECT_FALSE(chinese.contains(QStringLiteral("Connected accounts")));
    EXPECT_EQ(button("findAccounts")->text(), QStringLiteral("读取账户"));
    EXPECT_EQ(connection().manualSetup()->button()->text(), QStringLiteral("高级手动配置"));
    // The pills and the menu belong to the rows, so these checks show that the change reaches them
    // and not just the page's own labels.
    EXPECT_EQ(pill(row(hexID(1)))->text(), QStringLiteral("未检查"));
    EXPECT_EQ(pill(row(hexID(1)), "currentPill")->text(), QStringLiteral("当前账户"));
    EXPECT_TRUE(shown(pill(row(hexID(1)), "currentPill")));
    EXPECT_NE(action(row(hexID(1)), QStringLiteral("编辑")), nullptr);
    EXPECT_EQ(field("manualName")->placeholderText(), QStringLiteral("账户名称"));
    // What the user typed is theirs, whatever the language.
    EXPECT_EQ(field("manualName")->text(), QStringLiteral("Typed"));
    EXPECT_EQ(field("discoveryToken")->text(), QStringLiteral("secret"));
    // The same number of texts is visible in both languages, so no label was lost, doubled or left
    // empty by the change.
    EXPECT_EQ(chinese.size(), english.size());
}

TEST_F(AccountsPageTest, EditInTheMainWindowScrollsTheManualSetupUp) {
    h.storeAccounts({cloudflare(1, "One"), cloudflare(2, "Two"), cloudflare(3, "Three")});
    model = h.make();
    // The window makes its own Accounts page and the fixture's `page` stays null. Helpers that go
    // through it, such as row(), shown() and field(), cannot be used here; choose() works, as it
    // looks inside the row it is given. Being local, the view is destroyed before the model.
    SettingsView view(*model);
    view.resize(900, 650);
    view.show();
    view.setPage(AppPage::accounts);
    QWidget* accounts = view.detailPage();
    auto* scroll = view.findChild<QScrollArea*>()->verticalScrollBar();
    // The pane has to start at the top, or a scrolled position later would prove nothing.
    ASSERT_EQ(scroll->value(), 0);

    QWidget* last = nullptr;
    for (QWidget* r : accounts->findChildren<QWidget*>(QStringLiteral("accountRow"))) {
        if (r->property("accountID").toString() == QString::fromStdString(hexID(3))) {
            last = r;
        }
    }
    ASSERT_NE(last, nullptr);
    choose(last, QStringLiteral("Edit"));

    auto* manual = accounts->findChild<QWidget*>(QStringLiteral("manual-setup"));
    auto* content = view.findChild<QScrollArea*>()->widget();
    // The scroll happens after the menu's event, so the test waits for the pane to move.
    QTRY_VERIFY_WITH_TIMEOUT(scroll->value() > 0, 5000);
    // The form's top comes to the pane's top unless the content ends too soon. With the form at
    // 900 and a maximum of 700, the pane stops at 700.
    EXPECT_EQ(scroll->value(),
              std::min(manual->mapTo(content, QPoint(0, 0)).y(), scroll->maximum()));
}

TEST_F(AccountsPageTest, FoundAccountsBringTheirButtonsIntoViewAtTheWindowsUsualSize) {
    h.storeAccounts({cloudflare(1, "One")});
    std::vector<AccountProfile> found;
    for (int n = 1; n <= 12; ++n) {
        // Twelve accounts make the list of found ones long enough to push its buttons out of the
        // window. The first is already connected, so the list also holds an entry that cannot be
        // chosen.
        found.push_back(cloudflare(n, "Account " + std::to_string(n)));
    }
    // Answers are used in the order they were added, one for each search, so this has to be in
    // place before the search runs.
    h.services->discoverAnswers.push_back(found);
    model = h.make();
    SettingsView view(*model);
    view.resize(1100, 780);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.setPage(AppPage::accounts);
    QTest::keyClicks(view.detailPage()->findChild<QLineEdit*>(QStringLiteral("discoveryToken")),
                     QStringLiteral("tok"));
    QTest::mouseClick(view.detailPage()->findChild<QPushButton*>(QStringLiteral("findAccounts")),
                      Qt::LeftButton);
    h.executor->runAll();
    // The layouts settle and the pane takes the grown page.
    QTest::qWait(100);

    auto* area = view.findChild<QScrollArea*>();
    auto* add = view.detailPage()->findChild<QPushButton*>(QStringLiteral("addSelected"));
    auto* cancel = view.detailPage()->findChild<QPushButton*>(QStringLiteral("cancelDiscovered"));
    // Translates the widget's rectangle into the viewport's coordinates and asks for all of it to
    // lie inside. A button cut at the lower edge does not count as in view.
    auto inView = [area](QWidget* w) {
        if (!w->isVisible()) {
            return false;
        }
        const QRect shown(w->mapTo(area->viewport(), QPoint(0, 0)), w->size());
        return area->viewport()->rect().contains(shown);
    };
    EXPECT_TRUE(inView(add));
    EXPECT_TRUE(inView(cancel));
    // Without any scrolling the buttons could have been in view by chance of size; the moved pane
    // shows that the page brought them there.
    EXPECT_GT(area->verticalScrollBar()->value(), 0);
}

TEST_F(AccountsPageTest, NamesShowOnOneLineAndLongFoundNamesEndInAnEllipsis) {
    // The run of 200 letters has no place to break, so it can only be cut.
    const std::string longName = "Production " + std::string(200, 'x');
    // Stored as JSON text, where the line breaks are escapes.
    h.storeAccounts({cloudflare(9, "Current"), cloudflare(1, R"(Team\nProduction\r\nEU)"),
                     cloudflare(2, "Plain"), cloudflare(8, "Last")});
    h.services->discoverAnswers.push_back(std::vector<AccountProfile>{
        cloudflare(3, longName), cloudflare(4, "Short"), cloudflare(5, "Two\nlines")});
    model = h.make();
    show();
    // 615 pixels is the narrow width that the glyph test uses as well; names have the least room
    // here.
    page->resize(615, 1400);

    // A line break in a name neither opens a gap in the list nor changes what is stored.
    QWidget* broken = row(hexID(1));
    QWidget* plain = row(hexID(2));
    // A label that kept the line breaks would be three lines high, so equal heights show that the
    // name stays on one line.
    EXPECT_EQ(broken->height(), plain->height());
    auto* name =
        static_cast<ElidedLabel*>(broken->findChild<QLabel*>(QStringLiteral("accountName")));
    // A break character becomes one space: "\n" gives one, "\r\n" gives two, hence the double
    // space before EU.
    EXPECT_EQ(name->shownText(), isolatedText(QStringLiteral("Team Production  EU")));
    // The index is 1 because the account numbered 9 is stored first. The single line is a matter
    // of display; the model keeps the breaks.
    EXPECT_EQ(model->accounts()[1].name, "Team\nProduction\r\nEU");

    typeDiscoveryToken(QStringLiteral("tok"));
    QTest::mouseClick(button("findAccounts"), Qt::LeftButton);
    h.executor->runAll();
    QCoreApplication::processEvents();
    QWidget* list = child<QWidget>("discoveredAccounts");
    const auto checks = list->findChildren<QCheckBox*>();
    ASSERT_EQ(checks.size(), 3);
    auto shownName = [](QCheckBox* check) {
        // The cast is unchecked, so the list has to consist of ElidedCheckBox widgets. text()
        // would give the full name and not what is left after the cut.
        return static_cast<ElidedCheckBox*>(check)->shownText();
    };
    // Cut at the card's edge: within the list, ending in "…", the whole name in the tooltip.
    EXPECT_LE(checks[0]->geometry().right(), list->width());
    // The ellipsis stands before the closing isolate mark, so a cut name cannot affect the
    // direction of its surroundings either.
    EXPECT_TRUE(shownName(checks[0]).endsWith(QString(QChar(0x2026)) + QChar(0x2069)))
        << shownName(checks[0]).toStdString();
    // (Breaks of no width let the long run wrap.)
    EXPECT_EQ(checks[0]->toolTip().remove(QChar(0x200B)),
              QStringLiteral("<qt>") + QString::fromStdString(longName) + QStringLiteral("</qt>"));
    EXPECT_EQ(shownName(checks[1]), isolatedText(QStringLiteral("Short")));
    // A name shown whole needs no tooltip; one would just repeat it.
    EXPECT_TRUE(checks[1]->toolTip().isEmpty());
    EXPECT_EQ(shownName(checks[2]), isolatedText(QStringLiteral("Two lines")));
    EXPECT_EQ(checks[2]->height(), checks[1]->height());
}

// Token fields

TEST_F(AccountsPageTest, TokenFieldsAreMaskedAndCannotBeCopied) {
    show();
    openManualSetup();
    for (const char* name : {"discoveryToken", "manualToken"}) {
        QLineEdit* token = field(name);
        EXPECT_EQ(token->echoMode(), QLineEdit::Password) << name;
        // The clipboard is filled afresh for each field, so a leak from the first could not be
        // mistaken for the second's.
        QApplication::clipboard()->setText(QStringLiteral("before"));
        QTest::keyClicks(token, "secret-value");
        // With nothing selected, copy would do nothing in an ordinary field too. Selecting the
        // whole token makes the refusal mean something.
        token->selectAll();
        QTest::keySequence(token, QKeySequence::Copy);
        EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before")) << name;
        QTest::keySequence(token, QKeySequence::Cut);
        EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before")) << name;
    }
}

TEST_F(AccountsPageTest, FindAccountsNeedsATokenBeyondWhiteSpace) {
    show();
    QPushButton* find = button("findAccounts");
    EXPECT_FALSE(find->isEnabled());
    typeDiscoveryToken(QStringLiteral("   \t"));
    EXPECT_FALSE(find->isEnabled());
    // The letter is added behind the white space already typed, so the button reacts to the
    // trimmed content and not to the length.
    typeDiscoveryToken(QStringLiteral("x"));
    EXPECT_TRUE(find->isEnabled());
}

TEST_F(AccountsPageTest, CancelledDiscoveryEmptiesTheTokenAndIgnoresItsLateResult) {
    h.services->discoverAnswers.push_back(std::vector<AccountProfile>{cloudflare(1, "Late")});
    show();
    typeDiscoveryToken(QStringLiteral("  tok-1 "));
    QTest::mouseClick(button("findAccounts"), Qt::LeftButton);
    // The click has started the search, but its work is still in the executor. This is the state
    // in which the field and the button are locked and a cancel is possible.
    EXPECT_TRUE(connection().hasDiscoveryTask());
    EXPECT_TRUE(shown(child<QWidget>("discoveryProgress")));
    EXPECT_FALSE(field("discoveryToken")->isEnabled());
    EXPECT_FALSE(button("findAccounts")->isEnabled());

    QTest::mouseClick(button("cancelDiscovery"), Qt::LeftButton);
    EXPECT_FALSE(shown(child<QWidget>("discoveryProgress")));
    EXPECT_TRUE(field("discoveryToken")->text().isEmpty());
    // The page's run handle and the model's own flag are separate, and both have to be cleared, or
    // one side would still wait for the search.
    EXPECT_FALSE(connection().hasDiscoveryTask());
    EXPECT_FALSE(model->discovering());

    // Undo brings back nothing of the token that was cleared.
    QTest::keySequence(field("discoveryToken"), QKeySequence::Undo);
    EXPECT_TRUE(field("discoveryToken")->text().isEmpty());

    h.executor->runAll();
    // Cancelling does not take the work out of the executor: the fake was still asked, as its
    // recorded token below shows. What the cancel does is make the answer be dropped, so neither
    // accounts nor a message appear.
    EXPECT_TRUE(model->discoveredAccounts().empty());
    EXPECT_FALSE(shown(child<QWidget>("discoveredAccounts")));
    EXPECT_FALSE(shown(child<QLabel>("discoveryMessage")));
    // The model was asked with the token as typed and trimmed it itself.
    EXPECT_EQ(h.services->discoverTokens, std::vector<std::string>{"tok-1"});
}

TEST_F(AccountsPageTest, ALateRunLeavesTheNewerRunsHandle) {
    h.services->discoverAnswers.push_back(std::vector<AccountProfile>{cloudflare(1, "First")});
    h.services->discoverAnswers.push_back(std::vector<AccountProfile>{cloudflare(2, "Second")});
    show();
    typeDiscoveryToken(QStringLiteral("first"));
    QTest::mouseClick(button("findAccounts"), Qt::LeftButton);
    // The id tells the runs apart. A run that ends may clear the handle only if the id is still
    // its own.
    const QUuid firstRun = connection().discoveryTaskID();
    QTest::mouseClick(button("cancelDiscovery"), Qt::LeftButton);
    // The cancel already changes the id, not just the next search, so the first run cannot be
    // taken for the current one at any moment in between.
    EXPECT_NE(connection().discoveryTaskID(), firstRun);

    typeDiscoveryToken(QStringLiteral("second"));
    QTest::mouseClick(button("findAccounts"), Qt::LeftButton);
    const QUuid secondRun = connection().discoveryTaskID();
    // Both searches are waiting, the cancelled one in front. runNext() can therefore end them one
    // at a time, in the order they began.
    ASSERT_EQ(h.executor->pending(), 2u);

    h.executor->runNext();  // the first run ends late
    EXPECT_TRUE(connection().hasDiscoveryTask());
    // If the first run cleared the handle without comparing ids, the second could no longer be
    // cancelled, though it is still going on.
    EXPECT_EQ(connection().discoveryTaskID(), secondRun);
    EXPECT_TRUE(model->discoveredAccounts().empty());

    h.executor->runNext();
    EXPECT_FALSE(connection().hasDiscoveryTask());
    // The answers were handed out in order, so "First" went to the cancelled run and was dropped;
    // the account shown is the second run's.
    EXPECT_EQ(idsOf(model->discoveredAccounts()), std::vector<std::string>{hexID(2)});
}

TEST_F(AccountsPageTest, LeavingThePageCancelsDiscoveryAndLetsBothTokensGo) {
    h.services->discoverAnswers.push_back(std::vector<AccountProfile>{cloudflare(1, "Late")});
    show();
    openManualSetup();
    QTest::keyClicks(field("manualName"), "Kept");
    QTest::keyClicks(field("manualAccountID"), "abc");
    QTest::keyClicks(field("manualToken"), "manual-secret");
    typeDiscoveryToken(QStringLiteral("discovery-secret"));
    QTest::mouseClick(button("findAccounts"), Qt::LeftButton);
    ASSERT_TRUE(model->discovering());

    // hide() has its effect before it returns, so the checks need no event loop.
    page->hide();
    EXPECT_FALSE(model->discovering());
    EXPECT_FALSE(connection().hasDiscoveryTask());
    EXPECT_TRUE(field("discoveryToken")->text().isEmpty());
    EXPECT_TRUE(field("manualToken")->text().isEmpty());
    // The tokens are secrets and go; a name and an id are not, so a user who comes back finds them
    // still typed.
    EXPECT_EQ(field("manualName")->text(), QStringLiteral("Kept"));
    EXPECT_EQ(field("manualAccountID")->text(), QStringLiteral("abc"));

    // The run ends after the page left: nothing of it reaches the model or the page.
    h.executor->runAll();
    EXPECT_TRUE(model->discoveredAccounts().empty());
    EXPECT_FALSE(model->discoveryMessage().has_value());

    // A page destroyed while on screen lets go the same way, and its late run finds no page.
    h.services->discoverAnswers.push_back(std::vector<AccountProfile>{cloudflare(2, "Late")});
    // The same page is shown again after having been left, so it also has to be able to start a
    // new search.
    page->show();
    typeDiscoveryToken(QStringLiteral("again"));
    QTest::mouseClick(button("findAccounts"), Qt::LeftButton);
    // The page goes while its search waits in the executor. When that work runs it may not touch
    // the page's widgets, and the model has already been told to stop.
    page.reset();
    EXPECT_FALSE(model->discovering());
    h.executor->runAll();
    EXPECT_TRUE(model->discoveredAccounts().empty());
}

TEST_F(AccountsPageTest, ImportEmptiesTheTokenOnlyWhenItSucceeds) {
    h.storeAccounts({cloudflare(1, "Listed")});
    // Three kinds of entry: one that is listed already, one with markup and an ampersand in its
    // name, and one plain.
    h.services->discoverAnswers.push_back(std::vector<AccountProfile>{
        cloudflare(1, "Listed"), cloudflare(2, "<i>New</i> & Co"), cloudflare(3, "Other")});
    model = h.make();
    show();
    typeDiscoveryToken(QStringLiteral("tok"));
    QTest::mouseClick(button("findAccounts"), Qt::LeftButton);
    h.executor->runAll();

    ASSERT_TRUE(shown(child<QWidget>("discoveredAccounts")));
    // While results are on show the find button is gone and the token field locked, so the
    // accounts listed stay those of the token that will be stored with them.
    EXPECT_FALSE(shown(button("findAccounts")));
    EXPECT_FALSE(field("discoveryToken")->isEnabled());
    auto checks = child<QWidget>("discoveredAccounts")->findChildren<QCheckBox*>();
    ASSERT_EQ(checks.size(), 3);
    // Already listed: marked and not selectable. Names are plain, "&" no mnemonic.
    EXPECT_FALSE(checks[0]->isEnabled());
    EXPECT_FALSE(checks[0]->isChecked());
    // Button texts read a single "&" as a shortcut mark, so it is doubled to show as one. The tags
    // stay as text.
    EXPECT_EQ(checks[1]->text(), isolatedText(QStringLiteral("<i>New</i> && Co")));
    const QStringList texts = visibleTexts(*child<QWidget>("discoveredAccounts"));
    EXPECT_TRUE(texts.contains(isolatedText(QString::fromStdString(hexID(1))) +
                               QStringLiteral(" (already added)")));
    EXPECT_TRUE(texts.contains(isolatedText(QString::fromStdString(hexID(2)))));

    // Unticking every account disables the import.
    auto click = [](QCheckBox* check) {
        // Clicks near the left edge, on the indicator, because the widget can be wider than the
        // part that reacts to a click.
        QTest::mouseClick(check, Qt::LeftButton, {}, QPoint(8, check->height() / 2));
    };
    // Found accounts that can be added start out ticked, so these clicks untick them. The disabled
    // first entry was never part of the selection.
    click(checks[1]);
    click(checks[2]);
    EXPECT_TRUE(model->selectedDiscoveredIDs().empty());
    EXPECT_FALSE(button("addSelected")->isEnabled());
    // With just the second account ticked, the refusal set up for it below fails the whole import.
    click(checks[1]);
    EXPECT_EQ(model->selectedDiscoveredIDs(), IDSet{hexID(2)});
    EXPECT_TRUE(button("addSelected")->isEnabled());

    // A keyring that refuses keeps the typed token for another try.
    h.tokens->failSave.insert(hexID(2));
    QTest::mouseClick(button("addSelected"), Qt::LeftButton);
    // While the keyring stores the tokens the import cannot be started again.
    EXPECT_FALSE(button("addSelected")->isEnabled());
    h.executor->runAll();
    // Had the token been let go on failure, the user would need to fetch it once more for a second
    // try.
    EXPECT_EQ(field("discoveryToken")->text(), QStringLiteral("tok"));
    EXPECT_TRUE(shown(child<QLabel>("discoveryMessage")));

    h.tokens->failSave.clear();
    QTest::mouseClick(button("addSelected"), Qt::LeftButton);
    // The token is still there while the keyring works; it goes when the success is known and not
    // when the button is pressed.
    EXPECT_EQ(field("discoveryToken")->text(), QStringLiteral("tok"));
    h.executor->runAll();
    EXPECT_TRUE(field("discoveryToken")->text().isEmpty());
    EXPECT_FALSE(shown(child<QWidget>("discoveredAccounts")));
    EXPECT_TRUE(shown(child<QLabel>("discoveryMessage")));
    EXPECT_NE(row(hexID(2)), nullptr);
}

TEST_F(AccountsPageTest, ManualSaveEmptiesTheFormOnlyWhenItSucceeds) {
    show();
    openManualSetup();
    QPushButton* save = button("validateAndSave");
    // Clears before typing, since typing adds to what is there and a refused save leaves the form
    // filled.
    auto fill = [this](const char* token) {
        for (const char* name : {"manualName", "manualAccountID", "manualToken"}) {
            field(name)->clear();
        }
        QTest::keyClicks(field("manualName"), "Team");
        QTest::keyClicks(field("manualAccountID"), QString::fromStdString(hexID(7)));
        QTest::keyClicks(field("manualToken"), token);
    };

    fill("bad-token");
    // Saving first tries the token with a fetch. This answer makes that try fail, so nothing is
    // stored and the form stays as typed.
    h.services->fetchAnswers.push_back(errorOf(BillingError::invalidToken()));
    QTest::mouseClick(save, Qt::LeftButton);
    EXPECT_FALSE(save->isEnabled());  // validating
    h.executor->runAll();
    EXPECT_TRUE(save->isEnabled());
    EXPECT_EQ(field("manualName")->text(), QStringLiteral("Team"));
    EXPECT_EQ(field("manualToken")->text(), QStringLiteral("bad-token"));
    EXPECT_TRUE(connection().manualExpanded());
    EXPECT_EQ(child<QLabel>("selectedError")->text(), QStringLiteral("API token is invalid."));
    EXPECT_TRUE(shown(child<QLabel>("selectedError")));

    fill("good-token");
    // No answer is scripted this time, so the fake's default success applies to the check.
    QTest::mouseClick(save, Qt::LeftButton);
    h.executor->runAll();
    // The token is stored under the id that was typed, which is also the id the new row is found
    // by.
    EXPECT_EQ(h.tokens->tokens.at(hexID(7)), "good-token");
    for (const char* name : {"manualName", "manualAccountID", "manualToken"}) {
        EXPECT_TRUE(field(name)->text().isEmpty()) << name;
    }
    // A successful save also closes the form and takes away the error of the earlier attempt.
    EXPECT_FALSE(connection().manualExpanded());
    EXPECT_FALSE(shown(child<QLabel>("selectedError")));
    EXPECT_NE(row(hexID(7)), nullptr);
}

// Looks

struct Look {
    // One combination to render: the language override and whether the dark palette is set.
    const char* language;
    bool dark;
};

QPalette darkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x2b, 0x2d, 0x31));
    p.setColor(QPalette::WindowText, QColor(0xf3, 0xf1, 0xeb));
    p.setColor(QPalette::Base, QColor(0x20, 0x22, 0x25));
    p.setColor(QPalette::AlternateBase, QColor(0x2b, 0x2d, 0x31));
    p.setColor(QPalette::Text, QColor(0xf3, 0xf1, 0xeb));
    p.setColor(QPalette::Button, QColor(0x3a, 0x3c, 0x40));
    p.setColor(QPalette::ButtonText, QColor(0xf3, 0xf1, 0xeb));
    p.setColor(QPalette::PlaceholderText, QColor(0xa2, 0xa5, 0xaa));
    p.setColor(QPalette::Highlight, QColor(0xff, 0xad, 0x62));
    p.setColor(QPalette::Link, QColor(0xff, 0xad, 0x62));
    // setColor() without a group writes the role for all groups, so the disabled colours have to
    // be set after the general ones. Placed earlier, they would be overwritten.
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x80));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
    return p;
}

TEST_F(AccountsPageTest, TextsHaveTheirGlyphsInBothLanguagesAndAppearances) {
    // The application deletes the old style when a new one is set, so its name is kept and not the
    // object. Style and palette belong to the whole process and have to be put back for the tests
    // that follow.
    const QString originalStyle = QApplication::style()->name();
    const QPalette original = QApplication::palette();
    // A fixed style keeps the sizes measured below from depending on the desktop the test runs on.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    h.storeAccounts({cloudflare(1, "Production & Billing with a rather long name to elide"),
                     cloudflare(2, "<b>x</b>")});
    h.tokens->tokens[hexID(1)] = "t";
    model = h.make();
    model->addSampleAccount();
    model->selectAccount(hexID(1));
    // Saved pictures for a person to look at, when asked for.
    const QString folder = qEnvironmentVariable("SPENDLARK_RENDER_DIR");
    for (const Look look :
         {Look{"en", false}, Look{"zh", false}, Look{"en", true}, Look{"zh", true}}) {
        previewLanguageOverride = look.language;
        QApplication::setPalette(look.dark ? darkPalette() : original);
        // The old page goes before the new one is made, so the new one is built with the language
        // and palette of this pass.
        page.reset();
        show();
        // The model outlives the pages, and accounts found in the previous pass would still be in
        // it. The token field would then be locked and the find button hidden.
        model->resetDiscovery();
        h.services->discoverAnswers.push_back(
            std::vector<AccountProfile>{cloudflare(1, "Production"), cloudflare(3, "Staging")});
        typeDiscoveryToken(QStringLiteral("tok"));
        QTest::mouseClick(button("findAccounts"), Qt::LeftButton);
        h.executor->runAll();
        openManualSetup();
        // The narrowest and widest content column of the main window.
        QImage image;
        // The narrow width comes last, so it is also the one in the saved picture.
        for (int width : {980, 615}) {
            image = render(*page, width);
            for (QLabel* label : page->findChildren<QLabel*>()) {
                if (!label->isVisibleTo(page.get()) || label->text().isEmpty()) {
                    continue;
                }
                EXPECT_TRUE(hasAllGlyphs(label->text(), label->font()))
                    << look.language << ": " << label->text().toStdString();
                // A wrapped label's height depends on its width, so it is asked for the height at
                // the width it was given. A label on one line is measured by its size hint. Less
                // height than that would cut the text.
                const int needed = label->wordWrap() ? label->heightForWidth(label->width())
                                                     : label->sizeHint().height();
                EXPECT_GE(label->height(), needed)
                    << width << " " << look.language << ": " << label->text().toStdString();
            }
            for (QAbstractButton* b : page->findChildren<QAbstractButton*>()) {
                if (!b->isVisibleTo(page.get()) || b->text().isEmpty()) {
                    continue;
                }
                EXPECT_TRUE(hasAllGlyphs(b->text(), b->font()))
                    << look.language << ": " << b->text().toStdString();
                // A button smaller than its size hint would cut its text or crowd its frame.
                EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
                EXPECT_GE(b->height(), b->sizeHint().height()) << b->text().toStdString();
            }
        }
        if (!folder.isEmpty()) {
            QDir().mkpath(folder);
            image.save(QDir(folder).filePath(
                QStringLiteral("accounts-%1-%2.png")
                    .arg(QString::fromLatin1(look.language),
                         look.dark ? QStringLiteral("dark") : QStringLiteral("light"))));
        }
    }
    // The page is removed while its style and palette are still set, then both are put back.
    // EXPECT does not leave the function, so a failed check above does not skip this.
    page.reset();
    QApplication::setPalette(original);
    QApplication::setStyle(QStyleFactory::create(originalStyle));
}

// Settings or stored accounts that could not be read are named on the page, with where they
// were kept, so an empty list is not taken for lost accounts.
TEST_F(AccountsPageTest, StoredDataThatCouldNotBeReadIsNamedWithWhereItIs) {
    using Kind = DefaultsFailure::Kind;
    // `failure` describes trouble with the settings as a whole, `accountsUnreadable` with the
    // stored account list alone. Every English part has to occur in the notice, and one Chinese
    // part after the language change.
    struct Case {
        const char* name;
        std::optional<DefaultsFailure> failure;
        bool accountsUnreadable;
        std::vector<std::string> english;
        std::string chinese;
    };
    const std::string file = "/home/u/.config/app.conf";
    // The notice differs by what became of the file. A damaged one was copied aside, so that path
    // is named; one that is unreadable was left alone, so its own path is. The settings cases say
    // that changes last for this session; the undecodable accounts name the key they were kept
    // under.
    const std::vector<Case> cases = {
        {"damaged, kept aside",
         DefaultsFailure{Kind::damaged, file, file + ".unreadable", {}},
         false,
         {"The settings could not be read", "kept aside at ", file + ".unreadable",
          "only for this session"},
         "副本已另存到"},
        {"not a regular file",
         DefaultsFailure{Kind::unreadable, file, {}, "not a regular file"},
         false,
         {"The settings could not be read", "The file ", "was left as it is",
          "only for this session"},
         "保持原样"},
        {"too large",
         DefaultsFailure{Kind::tooLarge, file, {}, {}},
         false,
         {"could not be read", "only for this session"},
         "更改仅在本次运行期间保留"},
        {"read-only",
         DefaultsFailure{Kind::readOnly, file, {}, {}},
         false,
         {"is read-only", file, "only for this session"},
         "只读"},
        {"stored accounts undecodable",
         std::nullopt,
         true,
         {"The stored accounts could not be read", "accounts.unreadable"},
         "无法读取已保存的账户"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        page.reset();
        model.reset();
        // The other fakes come from the harness as they are; just the settings store is exchanged,
        // which is what the notice depends on.
        auto options = h.options();
        auto defaults = std::make_shared<ReportingDefaultsStore>(c.failure);
        if (c.accountsUnreadable) {
            // Has to be stored before the model is made, since the model meets the undecodable
            // list as it starts.
            defaults->setData("accounts", "not a list");
        }
        options.defaults = defaults;
        model = std::make_unique<AppModel>(options);
        show();
        auto* notice = child<QLabel>("storageNotice");
        ASSERT_TRUE(shown(notice));
        for (const auto& part : c.english) {
            EXPECT_TRUE(notice->text().contains(QString::fromStdString(part)))
                << notice->text().toStdString() << " lacks " << part;
        }
        // The list itself still says what it holds.
        EXPECT_TRUE(shown(child<QLabel>("emptyNote")));
        previewLanguageOverride = "zh";
        // The notice already on screen has to change its language; `notice` still points to the
        // same label afterwards.
        QEvent change(QEvent::LanguageChange);
        QApplication::sendEvent(page.get(), &change);
        EXPECT_TRUE(notice->text().contains(QString::fromStdString(c.chinese)))
            << notice->text().toStdString();
        // Back to English for the next case, whose page is built and first checked in English.
        previewLanguageOverride = "en";
    }

    // Nothing to say: no notice.
    page.reset();
    model.reset();
    auto options = h.options();
    options.defaults = std::make_shared<ReportingDefaultsStore>(std::nullopt);
    model = std::make_unique<AppModel>(options);
    show();
    // The notice label exists here too, hidden. Its absence would already fail in child().
    EXPECT_FALSE(shown(child<QLabel>("storageNotice")));
}

// Settings that cannot be written: the page says that changes are not saved, and why, until a
// write works again; the store tries again by itself, without another change.
TEST_F(AccountsPageTest, ChangesThatCannotBeSavedAreShownUntilAWriteWorks) {
    QTemporaryDir home;
    // A plain file where the settings folder should be: no write can succeed (also as root).
    const QString folder = home.filePath(QStringLiteral("config"));
    {
        // The inner block closes the file, so it stands as an ordinary file when the store tries
        // to use its path as a folder.
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    const std::string file = (folder + QStringLiteral("/app.conf")).toStdString();
    auto options = h.options();
    // The short delay between attempts keeps the wait for a retry well under the limits used
    // below.
    auto store = std::make_shared<SettingsDefaultsStore>(file, std::chrono::milliseconds(50));
    options.defaults = store;
    model = std::make_unique<AppModel>(options);
    show();
    auto* notice = child<QLabel>("storageNotice");
    // A store that has not had to write yet has nothing to report, even though writing is
    // impossible.
    EXPECT_FALSE(shown(notice));

    model->addSampleAccount();
    // The failed write and the retries run on real time and not on the manual executor, so the
    // test has to wait with the event loop running.
    QTRY_VERIFY_WITH_TIMEOUT(shown(notice), 10000);
    for (const char* part : {"Changes are not saved", "could not be written", "app.conf"}) {
        EXPECT_TRUE(notice->text().contains(QString::fromLatin1(part)))
            << notice->text().toStdString();
    }
    EXPECT_TRUE(store->hasUnsavedChanges());

    // Room again: the next retry writes the whole state and the notice goes.
    ASSERT_TRUE(QFile::remove(folder));
    // The folder takes the place of the removed file. No setting is changed after this, so what
    // clears the notice is the store's own retry.
    ASSERT_TRUE(QDir().mkpath(folder));
    QTRY_VERIFY_WITH_TIMEOUT(!shown(notice), 10000);
    EXPECT_FALSE(store->hasUnsavedChanges());
    // A second store reads the file from disk, so the check is about what was written and not
    // about what the first store holds in memory. The sample account was added while writing
    // failed and has to be in it.
    SettingsDefaultsStore reread(file);
    ASSERT_TRUE(reread.data("accounts"));
    EXPECT_NE(reread.data("accounts")->find("local-sample-account"), std::string::npos);
}

// Rows updated in place

void settle() {
    // processEvents() does not deliver deferred deletions when no event loop is running, so they
    // are sent separately. They come second, to include objects that the first step let go.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Counts the events sent to a widget and everything inside it while it is watched, except the
// painting that any change of the window may bring.
class Touches : public QObject {
public:
    // Watches the widgets that exist now; a child added later is not counted. The filters end with
    // this object, as Qt drops a destroyed filter by itself.
    explicit Touches(QWidget* root) {
        root->installEventFilter(this);
        for (QWidget* child : root->findChildren<QWidget*>()) {
            child->installEventFilter(this);
        }
    }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // Timers and queued calls are left out along with painting, since they can arrive without
        // a change to the row. What counts includes layout requests, resizes, and changes of
        // enabled state, font or visibility.
        switch (event->type()) {
            case QEvent::Paint:
            case QEvent::UpdateRequest:
            case QEvent::UpdateLater:
            case QEvent::Timer:
            case QEvent::MetaCall:
                break;
            default:
                ++count;
        }
        // False lets the event through, so watching does not alter how the row behaves.
        return false;
    }
};

TEST_F(AccountsPageTest, ASignalAboutOneAccountLeavesTheOtherRowsAsTheyWere) {
    h.storeAccounts({cloudflare(1, "One"), cloudflare(2, "Two"), cloudflare(3, "Three")});
    SnapshotCache cache(h.cacheDirectory);
    for (int n = 1; n <= 3; ++n) {
        cache.save(snapshotAt(hexID(n), kNow - 60, true));
        h.tokens->tokens[hexID(n)] = "t";
    }
    model = h.make();
    // Work that came with making the model is finished before the page appears, so it cannot send
    // a signal during a watched step.
    h.executor->runAll();
    show();
    // The first layout and display events are dealt with here, or they would be counted as touches
    // in the first step.
    settle();

    // Compares widgets by address. If a row or one of its parts were rebuilt with the same look,
    // the pointers would differ at the end.
    struct Parts {
        QWidget* row;
        StatusPill* pill;
        StatusPill* current;
        QWidget* name;
        QWidget* badge;
        QMenu* menu;
        bool operator==(const Parts&) const = default;
    };
    auto partsOf = [this](int n) {
        QWidget* r = row(hexID(n));
        return Parts{r,
                     pill(r),
                     pill(r, "currentPill"),
                     r->findChild<QWidget*>(QStringLiteral("accountName")),
                     r->findChild<QWidget*>(QStringLiteral("accountBadge")),
                     r->findChild<QMenu*>()};
    };
    const Parts one = partsOf(1);
    const Parts three = partsOf(3);
    ASSERT_EQ(pill(one.row)->text(), QStringLiteral("Available"));

    // A refresh of the second account, a failed one, then its selection: each goes to the
    // rows it is about.
    struct Step {
        const char* name;
        std::function<void()> run;
        const char* second;
        std::vector<int> untouched;
    };
    // The steps build on each other: the failure in the third still shows in the fourth. In the
    // selection step just row 3 is watched, since row 2 becomes current and row 1 is checked
    // afterwards for a hidden Current pill.
    const Step steps[] = {
        {"refresh starts",
         [this] { model->refreshAccount(cloudflare(2, "Two"), std::nullopt); },
         "Checking",
         {1, 3}},
        {"refresh ends", [this] { h.executor->runAll(); }, "Available", {1, 3}},
        {"refresh fails",
         [this] {
             h.services->fetchAnswers.push_back(errorOf(std::runtime_error("reset")));
             model->refreshAccount(cloudflare(2, "Two"), std::nullopt);
             h.executor->runAll();
         },
         "Needs attention",
         {1, 3}},
        {"selected", [this] { model->selectAccount(hexID(2)); }, "Needs attention", {3}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Made anew in each pass, so the counts start at 0 and the filters of the last step are
        // gone.
        std::map<int, std::unique_ptr<Touches>> watched;
        for (int n : step.untouched) {
            watched[n] = std::make_unique<Touches>(row(hexID(n)));
        }
        step.run();
        for (const auto& [n, touches] : watched) {
            // Read before row() is called again below, because that call activates the page's
            // layout and could send events to the rows being watched.
            EXPECT_EQ(touches->count, 0) << "row " << n;
        }
        EXPECT_EQ(pill(row(hexID(2)))->text(), QString::fromUtf8(step.second));
        // Leftover events of this step run now, so they do not count against the next one.
        settle();
    }
    EXPECT_EQ(partsOf(1), one);
    EXPECT_EQ(partsOf(3), three);
    EXPECT_FALSE(shown(pill(row(hexID(1)), "currentPill")));
    EXPECT_TRUE(shown(pill(row(hexID(2)), "currentPill")));
}

TEST_F(AccountsPageTest, ListChangesPlaceAddAndDropRows) {
    // `shown` is the expected order of rows and differs from `after` just where an id occurs
    // twice: a list of 1, 2, 1 gives the rows 1, 2.
    struct Case {
        const char* name;
        std::vector<int> before;
        std::vector<int> after;
        std::vector<int> shown;
    };
    const Case cases[] = {
        {"appended", {1, 2, 3}, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"inserted", {1, 2, 3}, {1, 4, 2, 3}, {1, 4, 2, 3}},
        {"first removed", {1, 2, 3}, {2, 3}, {2, 3}},
        {"middle removed", {1, 2, 3}, {1, 3}, {1, 3}},
        {"last removed", {1, 2, 3}, {1, 2}, {1, 2}},
        {"reversed", {1, 2, 3, 4}, {4, 3, 2, 1}, {4, 3, 2, 1}},
        {"first moved last", {1, 2, 3, 4}, {2, 3, 4, 1}, {2, 3, 4, 1}},
        {"all replaced", {1, 2}, {3, 4}, {3, 4}},
        {"emptied", {1, 2}, {}, {}},
        {"filled", {}, {1, 2}, {1, 2}},
        {"an id twice", {1, 2}, {1, 2, 1}, {1, 2}},
    };
    auto profiles = [](const std::vector<int>& ns) {
        AccountList list;
        for (int n : ns) {
            list.push_back(cloudflare(n, "Account " + std::to_string(n)));
        }
        return list;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new model and page, so the rows remembered as `before` belong to
        // this case alone.
        page.reset();
        model.reset();
        h.storeAccounts(profiles(c.before));
        model = h.make();
        show();
        std::map<std::string, QWidget*> before;
        for (QWidget* r : rows()) {
            before[r->property("accountID").toString().toStdString()] = r;
        }
        ASSERT_EQ(before.size(), c.before.size());

        // The page takes the new list before this call returns, so the rows can be compared
        // without running the executor.
        model->setAccounts(profiles(c.after));
        std::vector<std::string> expected;
        for (int n : c.shown) {
            expected.push_back(hexID(n));
        }
        std::vector<std::string> ids;
        QStringList names;
        std::vector<bool> dividers;
        for (QWidget* r : rows()) {
            const std::string id = r->property("accountID").toString().toStdString();
            ids.push_back(id);
            names.push_back(r->findChild<QLabel*>(QStringLiteral("accountName"))->text());
            dividers.push_back(shown(r->findChild<QWidget*>(QStringLiteral("accountDivider"))));
            // A row that stays is the same row.
            if (auto kept = before.find(id); kept != before.end()) {
                // Keeping the widget preserves its focus and an open menu. A row rebuilt for an id
                // that stayed would have another address.
                EXPECT_EQ(kept->second, r) << id;
            }
        }
        EXPECT_EQ(ids, expected);
        QStringList expectedNames;
        std::vector<bool> expectedDividers;
        for (std::size_t i = 0; i < c.shown.size(); ++i) {
            expectedNames.push_back(isolatedText(QStringLiteral("Account %1").arg(c.shown[i])));
            // True for every row but the last: four rows give true, true, true, false.
            expectedDividers.push_back(i + 1 < c.shown.size());
        }
        EXPECT_EQ(names, expectedNames);
        EXPECT_EQ(dividers, expectedDividers);
        // The subtitle counts the model's entries and not the rows. For the list 1, 2, 1 it says 3
        // while two rows are shown.
        EXPECT_EQ(child<QLabel>("sectionSubtitle")->text(),
                  QStringLiteral("%1 account(s)").arg(c.after.size()));
        EXPECT_EQ(shown(child<QLabel>("emptyNote")), c.shown.empty());
    }

    // A renamed account keeps its row and shows the new name.
    QWidget* first = row(hexID(1));
    // The list is still that of the last case, 1, 2, 1. Renaming the first entry leaves the third
    // with the old name, and the row has to show the first one's.
    AccountList renamed = model->accounts();
    renamed[0].name = "Renamed";
    model->setAccounts(renamed);
    EXPECT_EQ(row(hexID(1)), first);
    EXPECT_EQ(first->findChild<QLabel*>(QStringLiteral("accountName"))->text(),
              isolatedText(QStringLiteral("Renamed")));
}

TEST_F(AccountsPageTest, TheFocusOfARemovedRowGoesToTheRowInItsPlace) {
    h.storeAccounts({cloudflare(1, "One"), cloudflare(2, "Two"), cloudflare(3, "Three")});
    model = h.make();
    show();
    // Finds the row's menu button, which takes the keyboard focus. The row has to be in the list
    // at the time of the call.
    auto actionsOf = [this](int n) {
        return row(hexID(n))->findChild<QToolButton*>(QStringLiteral("accountActions"));
    };
    // Left to Qt the focus would go on down the chain, to the connection section.
    actionsOf(2)->setFocus();
    model->setAccounts({cloudflare(1, "One"), cloudflare(3, "Three")});
    // The third account moved up into the removed row's place, so it gets the focus.
    EXPECT_EQ(page->window()->focusWidget(), actionsOf(3));
    model->setAccounts({cloudflare(1, "One")});
    // Nothing follows the removed last row now, so the focus goes back to the row before it.
    EXPECT_EQ(page->window()->focusWidget(), actionsOf(1));
    model->setAccounts({});
    // With no row left the focus is dropped altogether and does not jump to another part of the
    // page.
    EXPECT_EQ(page->window()->focusWidget(), nullptr);
}

TEST_F(AccountsPageTest, ARowTurnsOutOfDateWhenAnotherAccountsSignalComesLater) {
    h.storeAccounts({cloudflare(1, "One"), cloudflare(2, "Two")});
    // 21000 seconds old is 600 short of six hours, so the row starts as available.
    SnapshotCache(h.cacheDirectory).save(snapshotAt(hexID(1), kNow - 21000, true));
    // The first account has no token and is not refreshed in this test, so its status can change
    // through the passing of time alone.
    h.tokens->tokens[hexID(2)] = "t";
    AppModelOptions options = h.options();
    // The model reads the time through this shared value, which lets the test move the clock after
    // the model was made.
    auto clock = std::make_shared<Instant>(kNow);
    options.clock = [clock] { return *clock; };
    model = std::make_unique<AppModel>(options);
    h.executor->runAll();
    show();
    ASSERT_EQ(pill(row(hexID(1)))->text(), QStringLiteral("Available"));

    // Six hours after its check the first row reads as out of date at the next signal, as it
    // did when every signal applied every row.
    *clock = kNow + 600;
    // The clock now stands 600 seconds later and the first check is exactly 21600 seconds old. The
    // signal is about the second account, yet the first row has to be looked at again too.
    model->refreshAccount(cloudflare(2, "Two"), std::nullopt);
    EXPECT_EQ(pill(row(hexID(1)))->text(), QStringLiteral("Out of date"));
}

// Busy states

TEST_F(AccountsPageTest, ARemovalWaitingForTheKeyringShowsOnItsRow) {
    h.storeAccounts({cloudflare(1, "One"), cloudflare(2, "Two"), cloudflare(3, "Three")});
    h.tokens->tokens = {{hexID(1), "t1"}, {hexID(2), "t2"}, {hexID(3), "t3"}};
    model = h.make();
    show();

    // Kept to show that the removal of one account neither rebuilds nor changes another account's
    // row.
    StatusPill* other = pill(row(hexID(2)));
    choose(row(hexID(1)), QStringLiteral("Remove"));
    // The removal waits in the executor, and until it has run the row says so in place of its
    // usual status.
    EXPECT_EQ(pill(row(hexID(1)))->text(), QStringLiteral("Removing"));
    EXPECT_EQ(pill(row(hexID(1)))->tone(), StatusTone::neutral);
    EXPECT_EQ(pill(row(hexID(2))), other);
    EXPECT_EQ(other->text(), QStringLiteral("Not checked"));
    h.executor->runAll();
    EXPECT_EQ(row(hexID(1)), nullptr);

    // A refused removal leaves the row with its status again (the error goes to the selected
    // account, the second).
    h.tokens->failRemove.insert(hexID(3));
    choose(row(hexID(3)), QStringLiteral("Remove"));
    EXPECT_EQ(pill(row(hexID(3)))->text(), QStringLiteral("Removing"));
    h.executor->runAll();
    ASSERT_NE(row(hexID(3)), nullptr);
    // A refusal has to end the Removing state, or the row would look busy for good.
    EXPECT_EQ(pill(row(hexID(3)))->text(), QStringLiteral("Not checked"));

    previewLanguageOverride = "zh";
    page.reset();
    show();
    // The menu texts are Chinese now, so the item has to be named in Chinese to be found.
    choose(row(hexID(3)), QStringLiteral("移除"));
    EXPECT_EQ(pill(row(hexID(3)))->text(), QStringLiteral("移除中"));
    h.executor->runAll();
}

TEST_F(AccountsPageTest, OneCancelShowsWhileAnImportWaitsForTheKeyring) {
    h.services->discoverAnswers.push_back(
        std::vector<AccountProfile>{cloudflare(1, "First"), cloudflare(2, "Second")});
    show();
    // The page has two buttons with this text, one beside the progress indicator and one below the
    // found accounts. Counting the visible ones shows whether both are offered at once.
    auto cancels = [this] {
        int count = 0;
        for (QPushButton* b : page->findChildren<QPushButton*>()) {
            count += shown(b) && b->text() == QStringLiteral("Cancel") ? 1 : 0;
        }
        return count;
    };
    typeDiscoveryToken(QStringLiteral("tok"));
    QTest::mouseClick(button("findAccounts"), Qt::LeftButton);
    EXPECT_EQ(cancels(), 1);  // beside the progress indicator
    h.executor->runAll();
    EXPECT_EQ(cancels(), 1);  // beside Add selected accounts

    // One account is enough, as the import has to wait for just one answer from the keyring.
    model->setSelectedDiscoveredIDs({hexID(1)});
    QTest::mouseClick(button("addSelected"), Qt::LeftButton);
    ASSERT_TRUE(model->importing());
    // The progress indicator appears for an import as for a search, but without its own Cancel
    // here: the one beside the found accounts stays and ends the import.
    EXPECT_TRUE(shown(child<QWidget>("discoveryProgress")));
    EXPECT_EQ(cancels(), 1);
    EXPECT_TRUE(shown(button("cancelDiscovered")));
    h.executor->runAll();
    EXPECT_EQ(cancels(), 0);
}

// Cancel while the keyring stores an import's tokens: what the import had not added by then is
// never added, and a token that the keyring stores after the Cancel is deleted again. Leaving
// the page is no Cancel: the account being stored still goes in.
TEST_F(AccountsPageTest, CancelWhileAnImportWaitsForTheKeyringAddsNothingMore) {
    const std::string first = hexID(1);
    const std::string second = hexID(2);
    struct Case {
        const char* name;
        int answeredBeforeCancel;  // keyring answers before the Cancel
        bool refused;              // the keyring refuses the save that is waiting
        bool leavesPage;           // the page disappears instead
        std::vector<std::string> listed;
        std::map<std::string, std::string> kept;
    };
    // Tokens are stored one account after another. In the second case one answer lets the first
    // account in, and the cancel comes while the second is waiting, so the list ends with the
    // first alone.
    const std::vector<Case> cases = {
        {"cancelled before the keyring answers", 0, false, false, {}, {}},
        {"cancelled once the first account is in", 1, false, false, {first}, {{first, "tok"}}},
        {"the keyring refuses after the Cancel", 0, true, false, {}, {}},
        {"the page left instead", 0, false, true, {first}, {{first, "tok"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        page.reset();
        model.reset();
        // Settings and tokens start empty in each case, or an account stored by one would be
        // listed already in the next. The model is made from them in show().
        h.defaults = std::make_shared<MemoryDefaultsStore>();
        h.tokens = std::make_shared<FakeTokenStore>();
        h.services->discoverAnswers.push_back(
            std::vector<AccountProfile>{cloudflare(1, "First"), cloudflare(2, "Second")});
        show();
        typeDiscoveryToken(QStringLiteral("tok"));
        QTest::mouseClick(button("findAccounts"), Qt::LeftButton);
        h.executor->runAll();
        ASSERT_EQ(model->selectedDiscoveredIDs(), (IDSet{first, second}));

        QTest::mouseClick(button("addSelected"), Qt::LeftButton);
        for (int i = 0; i < c.answeredBeforeCancel; ++i) {
            // Exactly the given number of keyring answers is let through, which places the cancel
            // at a known point of the import.
            ASSERT_TRUE(h.executor->runNext());
        }
        ASSERT_TRUE(model->importing());
        if (c.refused) {
            // Set after the import has begun: the fake looks at it when the waiting save runs, so
            // this save is the one refused.
            h.tokens->failSave = {first, second};
        }
        if (c.leavesPage) {
            // Called directly and without hiding the page, so its widgets can still be checked
            // below.
            connection().pageDisappeared();
        } else {
            QTest::mouseClick(button("cancelDiscovered"), Qt::LeftButton);
        }
        EXPECT_FALSE(shown(child<QWidget>("discoveredAccounts")));
        EXPECT_TRUE(field("discoveryToken")->text().isEmpty());
        h.executor->runAll();

        EXPECT_EQ(idsOf(model->accounts()), c.listed);
        // In the first case the save still runs after the cancel, so "tok" is stored and then
        // deleted again; the store ends empty.
        EXPECT_EQ(h.tokens->tokens, c.kept);
        EXPECT_FALSE(model->importing());
        // A cancelled import ends silently, even when the keyring refused: the user asked for it
        // to stop and needs no error about it.
        EXPECT_FALSE(model->discoveryMessage().has_value());
        EXPECT_EQ(row(second), nullptr);
        EXPECT_EQ(row(first) != nullptr, !c.listed.empty());
    }
}

// Keyboard and layout of the guided path

TEST_F(AccountsPageTest, ReturnInTheTokenFieldFindsAccountsWhenTheButtonWould) {
    h.services->discoverAnswers.push_back(errorOf(std::runtime_error("offline")));
    h.services->discoverAnswers.push_back(std::vector<AccountProfile>{cloudflare(1, "First")});
    show();
    QLineEdit* token = field("discoveryToken");
    token->setFocus();

    // Nothing to look for: Return does what the disabled button does, nothing.
    QTest::keyClick(token, Qt::Key_Return);
    typeDiscoveryToken(QStringLiteral("  "));
    QTest::keyClick(token, Qt::Key_Return);
    // Return must not go round the button's condition: with an empty field and with white space
    // alone no search starts.
    EXPECT_FALSE(model->discovering());
    EXPECT_FALSE(connection().hasDiscoveryTask());

    // The field now holds "  tok". The fake receives "tok", as the record below shows.
    typeDiscoveryToken(QStringLiteral("tok"));
    QTest::keyClick(token, Qt::Key_Return);
    EXPECT_TRUE(model->discovering());
    EXPECT_TRUE(connection().hasDiscoveryTask());
    // While it runs the field is disabled; its focus comes back when the search has failed.
    QTest::keyClick(token, Qt::Key_Return);
    h.executor->runAll();
    // One entry, so the second Return during the search started nothing.
    EXPECT_EQ(h.services->discoverTokens, std::vector<std::string>{"tok"});
    EXPECT_TRUE(shown(child<QLabel>("discoveryMessage")));
    EXPECT_TRUE(token->isEnabled());
    // Disabling a focused field takes its focus away. It has to return by itself, so that a user
    // can correct the token and press Return again.
    EXPECT_EQ(page->window()->focusWidget(), token);

    // Enter on the number pad is a separate key from Return and has to do the same. The token was
    // kept after the failure, so it need not be typed again.
    QTest::keyClick(token, Qt::Key_Enter);
    h.executor->runAll();
    EXPECT_EQ(idsOf(model->discoveredAccounts()), std::vector<std::string>{hexID(1)});
}

// The leftmost column inside `area` with a pixel clearly off the background at `backgroundAt`.
int leftmostInk(const QImage& image, const QRect& area, QPoint backgroundAt) {
    // Goes through the columns from left to right and stops at the first one with a clear pixel;
    // -1 means that there was none or that the area is empty. Area and background point are in
    // pixels of the image.
    const QColor background = image.pixelColor(backgroundAt);
    for (int x = area.left(); x <= area.right(); ++x) {
        for (int y = area.top(); y <= area.bottom(); ++y) {
            const QColor c = image.pixelColor(x, y);
            // Adds up the differences of the three colour channels. On white, a grey of 200
            // differs by 165 and counts, while one of 230 differs by 75 and is passed over as a
            // faint edge of a letter.
            if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                    std::abs(c.blue() - background.blue()) >
                120) {
                return x;
            }
        }
    }
    return -1;
}

TEST_F(AccountsPageTest, AFoundAccountsIdStartsUnderItsNamesText) {
    const QString originalStyle = QApplication::style()->name();
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Both ids begin with the same letter and have 32 characters, so the two id lines start alike
    // and the comparison depends on the names alone, one in Latin letters and one in Chinese.
    const std::string latinID = "B" + std::string(30, '0') + "1";
    const std::string chineseID = "B" + std::string(30, '0') + "2";
    h.services->discoverAnswers.push_back(
        std::vector<AccountProfile>{{latinID, "Billing team", AccountSource::cloudflare},
                                    {chineseID, "\xe8\xb4\xa6\xe5\x8d\x95\xe5\x9b\xa2\xe9\x98\x9f",
                                     AccountSource::cloudflare}});
    show();
    typeDiscoveryToken(QStringLiteral("tok"));
    QTest::mouseClick(button("findAccounts"), Qt::LeftButton);
    h.executor->runAll();
    QCoreApplication::processEvents();

    const auto checks = child<QWidget>("discoveredAccounts")->findChildren<QCheckBox*>();
    ASSERT_EQ(checks.size(), 2);
    for (QCheckBox* check : checks) {
        QWidget* entry = check->parentWidget();
        SCOPED_TRACE(entry->property("accountID").toString().toStdString());
        // value(0) gives null for an empty list, where indexing would be out of range, so a
        // missing label fails the check below instead of crashing.
        auto* idLine = entry->findChildren<QLabel*>().value(0);
        ASSERT_NE(idLine, nullptr);
        const QImage image = entry->grab().toImage();
        // A point in the upper right corner, two pixels in, away from the name and the id, gives
        // the background colour.
        const QPoint background(entry->width() - 2, 1);
        // The name's text begins after the indicator; the id's text under it.
        QStyleOptionButton option;
        option.initFrom(check);
        // The style is asked where it draws the indicator, so the test holds no fixed width of its
        // own.
        const QRect indicator =
            check->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, check);
        // Starts two pixels after the indicator, as its frame would otherwise be found as the
        // leftmost ink in place of the name.
        const QRect nameArea(check->x() + indicator.right() + 2, check->y(),
                             check->width() - indicator.right() - 2, check->height());
        const QRect idArea = idLine->geometry();
        const int nameX = leftmostInk(image, nameArea, background);
        const int idX = leftmostInk(image, idArea, background);
        // -1 would mean that no text was found. Two such results would be equal and pass the
        // comparison below.
        ASSERT_GE(nameX, 0);
        ASSERT_GE(idX, 0);
        // One pixel of difference is allowed, because letters do not begin at exactly the same
        // distance from their origin.
        EXPECT_LE(std::abs(nameX - idX), 1) << nameX << " " << idX;
    }
    QApplication::setStyle(QStyleFactory::create(originalStyle));
}

}  // namespace
}  // namespace spendlark
