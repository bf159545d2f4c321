// The main window's sidebar and the pages' symbols on a desktop whose icon theme has none of
// them: every row, note and named button still shows a symbol, and the rows' titles line up.
#include <algorithm>
#include <memory>

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QPushButton>
#include <QTest>

#include "Spendlark/views/AboutPage.h"
#include "Spendlark/views/MainWindow.h"
#include "app/views/PageTestSupport.h"

namespace spendlark {
namespace {

using pagetest::EmptyIconTheme;
using pagetest::inkPixels;

// The first pixel column, from `from` on, that holds ink.
int firstInkColumn(const QImage& image, int from, QPoint backgroundAt) {
    // Tests one-pixel-wide strips from left to right, so the answer is exact to a single column.
    // Returns -1 if no column from `from` to the right edge holds ink.
    for (int x = from; x < image.width(); ++x) {
        if (inkPixels(image, QRect(x, 0, 1, image.height()), backgroundAt) > 0) {
            return x;
        }
    }
    return -1;
}

// The empty theme is declared before the models, and each test keeps its view as a local. So the
// theme is in place before a widget looks up an icon, and it goes last, after view and models.
class MainWindowSymbols : public ::testing::Test {
protected:
    void SetUp() override { previewLanguageOverride = "en"; }
    void TearDown() override { previewLanguageOverride.reset(); }

    EmptyIconTheme noTheme;
    pagetest::PageModel models;
};

TEST_F(MainWindowSymbols, EverySidebarRowHasASymbolAndTheTitlesLineUp) {
    AppModel& model = models.make({pagetest::cloudflare("a", "First")});
    SettingsView view(model);
    view.resize(1100, 780);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_EQ(view.page(), AppPage::overview);

    std::vector<int> titleStarts;
    for (AppPage page : allAppPages) {
        SidebarRow* row = view.row(page);
        EXPECT_FALSE(row->icon().isNull()) << rawValue(page);
        const QImage image = row->grab().toImage();
        // Right of the short titles, inside the selected row's rounded background.
        const QPoint background(image.width() - 20, image.height() / 2);
        const QRect title = row->titleRect();
        // The slot is title.left() - 1 wide, so for a title at 40 it covers columns 0 to 38. The
        // ink search below starts at 39, so ink of the title cannot pass for a symbol.
        const QRect symbolSlot(0, 0, title.left() - 1, image.height());
        EXPECT_GT(inkPixels(image, symbolSlot, background), 10) << rawValue(page);
        titleStarts.push_back(firstInkColumn(image, title.left() - 1, background));
        // The search starts one column before the title's box. The three pixels of slack leave
        // room for the blank edge that fonts put before a letter.
        EXPECT_LE(titleStarts.back(), title.left() + 3) << rawValue(page);
    }
    const auto [first, last] = std::minmax_element(titleStarts.begin(), titleStarts.end());
    // Rows begin with different letters, whose blank edges differ, so the starts may spread by
    // three pixels but no more.
    EXPECT_LE(*last - *first, 3);

    QWidget* lock = view.findChild<QWidget*>(QStringLiteral("storedLocallySymbol"));
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(lock->isVisible());
    EXPECT_GT(inkPixels(lock->grab().toImage()), 5);
}

TEST_F(MainWindowSymbols, NotesAndLinkButtonsOfThePagesHaveTheirSymbols) {
    AppModel& model = models.make({pagetest::cloudflare("a", "First")});
    SettingsView view(model);
    view.resize(1100, 780);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

    struct Case {
        AppPage page;
        const char* symbol;
    };
    for (const Case c : {Case{AppPage::accounts, "keyringNoteSymbol"},
                         Case{AppPage::settings, "privacyNoteSymbol"}}) {
        // The page must be switched first, because detailPage() is searched for the symbol of the
        // page on view.
        view.setPage(c.page);
        QWidget* symbol = view.detailPage()->findChild<QWidget*>(QString::fromLatin1(c.symbol));
        ASSERT_NE(symbol, nullptr) << c.symbol;
        // Asks whether the symbol would show once its page does, which does not depend on the
        // state of the window around it.
        EXPECT_TRUE(symbol->isVisibleTo(view.detailPage())) << c.symbol;
        EXPECT_GT(inkPixels(symbol->grab().toImage()), 5) << c.symbol;
    }

    view.setPage(AppPage::accounts);
    auto* create = view.detailPage()->findChild<QPushButton*>(QStringLiteral("createToken"));
    ASSERT_NE(create, nullptr);
    EXPECT_FALSE(create->icon().isNull());

    // Each About link draws its symbol after its text; the support button carries its own.
    view.setPage(AppPage::about);
    const auto links = view.detailPage()->findChildren<LinkButton*>();
    // Stops here on a wrong count, since the loop below would pass without checking anything if no
    // link were found.
    ASSERT_EQ(links.size(), 4);
    for (LinkButton* link : links) {
        const QImage image = link->grab().toImage();
        const int textWidth = link->fontMetrics().horizontalAdvance(link->text());
        // Cuts the text away so that only the symbol's ink counts. With a text 60 wide in an image
        // of 84, the rectangle starts at 64 and is 20 wide.
        const QRect afterText(textWidth + 4, 0, image.width() - textWidth - 4, image.height());
        EXPECT_GT(inkPixels(image, afterText), 5) << link->text().toStdString();
    }
    for (QPushButton* button : view.detailPage()->findChildren<QPushButton*>()) {
        // A link that this wider search finds as well is passed over; its symbol was measured as
        // drawn ink above, not as a button icon.
        if (qobject_cast<LinkButton*>(button) == nullptr) {
            EXPECT_FALSE(button->icon().isNull()) << button->text().toStdString();
        }
    }
}

}  // namespace
}  // namespace spendlark
