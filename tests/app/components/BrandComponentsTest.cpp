/*
 * Checks the brand colours, widgets and fonts by putting the application in a known state, drawing
 * widgets into images and comparing pixels, palette roles and sizes with expected values. A test
 * first picks the appearance, and where it matters the language, then builds the widget, so that
 * the widget starts out with the wanted colours and texts. Three pieces of state are shared by the
 * whole process: the application palette, the application font and previewLanguageOverride. The
 * two fixtures restore the palette and font they saved and clear the override, so tests can run in
 * any order. Changes made while a widget is on screen arrive through the event loop, and those
 * tests poll for the result.
 */
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFontInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPalette>
#include <QTest>

#include "Spendlark/base/Localization.h"
#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/components/BrandPalette.h"

namespace spendlark {
namespace {

// Sets the application palette to a light or dark window colour, as a desktop theme would,
// and restores the palette afterwards.
class AppearanceTest : public ::testing::Test {
protected:
    // Taken before the test body runs, so the copy is the palette from before any useAppearance
    // call.
    void SetUp() override { saved_ = QApplication::palette(); }
    void TearDown() override {
        QApplication::setPalette(saved_);
        // Tests set the override and leave it set. Clearing it here also covers a test that an
        // ASSERT ended early, which would otherwise pass its language on to the next one.
        previewLanguageOverride.reset();
    }

    // Starts from the current palette and replaces two roles, so the others keep their values. The
    // grey levels 0x2A and 0xEF lie far on either side of the point where BrandPalette::isDark
    // changes its answer, which is between 0x7E and 0x80.
    static void useAppearance(bool dark) {
        QPalette palette = QApplication::palette();
        palette.setColor(QPalette::Window,
                         dark ? QColor(0x2A, 0x2A, 0x2A) : QColor(0xEF, 0xEF, 0xEF));
        palette.setColor(QPalette::WindowText, dark ? Qt::white : Qt::black);
        QApplication::setPalette(palette);
    }

    // Saves a render for a person to look at when SPENDLARK_RENDER_DIR is set.
    static void keep(const QImage& image, const QString& name) {
        // An unset variable reads as an empty string, so an ordinary run writes no files. The
        // result of saving is not checked: a render that cannot be written does not fail the test.
        const QString dir = qEnvironmentVariable("SPENDLARK_RENDER_DIR");
        if (!dir.isEmpty()) {
            QDir().mkpath(dir);
            image.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
        }
    }

    // Works on a widget that was never shown: adjustSize gives it the size its layout asks for,
    // and grab() lays it out and paints it into a pixmap. Callers index the image with widget
    // coordinates, which match its pixels at a device pixel ratio of 1.
    static QImage render(QWidget& widget) {
        widget.adjustSize();
        return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    }

    // Compares channel by channel, with the tolerance included and alpha ignored. With the default
    // of 6, a red of 0x20 matches 0x26 but not 0x27.
    static bool near(QColor a, QColor b, int tolerance = 6) {
        return std::abs(a.red() - b.red()) <= tolerance &&
               std::abs(a.green() - b.green()) <= tolerance &&
               std::abs(a.blue() - b.blue()) <= tolerance;
    }

    // One matching pixel is enough, and the scan stops there. The tolerance is wider than in
    // near() because antialiased text mixes with its background and may hold few pixels of the
    // pure colour. An empty image contains nothing.
    static bool contains(const QImage& image, QColor color, int tolerance = 24) {
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (near(image.pixelColor(x, y), color, tolerance)) {
                    return true;
                }
            }
        }
        return false;
    }

    // The colour `over` at some opacity drawn on `under`.
    static QColor blend(QColor under, QColor over, double opacity) {
        // The cast cuts off the fraction, so adding 0.5 first rounds to the nearest value. Going
        // from 255 toward 107 at 0.1 gives 240.2, then 240.7, and is cut to 240.
        auto mix = [&](int a, int b) { return static_cast<int>(a + (b - a) * opacity + 0.5); };
        return QColor(mix(under.red(), over.red()), mix(under.green(), over.green()),
                      mix(under.blue(), over.blue()));
    }

    // Runs the event loop until the condition holds or a generous bound passes.
    static bool eventually(const std::function<bool()>& condition) {
        // At most 200 waits of 10 ms, so about two seconds before giving up. The condition is
        // tested before the first wait, so one that already holds costs no time.
        for (int round = 0; round < 200; ++round) {
            if (condition()) {
                return true;
            }
            // Waiting this way keeps handling events; a plain sleep would hold back the palette
            // changes and repaints that the condition is waiting for.
            QTest::qWait(10);
        }
        // The condition may have come true during the last wait, after the loop's last look at it.
        return condition();
    }

private:
    // The palette to go back to; useAppearance overwrites the application's own.
    QPalette saved_;
};

// One colour seen from two sides: the pair of light and dark values, and the function that picks
// one of them for the current application palette.
struct ColourCase {
    const char* name;
    // A reference, so it must name an object that outlives the table, as the static members of
    // BrandPalette do.
    const BrandColor& colors;
    // A function rather than a colour, because it has to be called after the appearance has been
    // switched.
    QColor (*current)();
    QRgb light;
    QRgb dark;
};

TEST_F(AppearanceTest, EveryColourInLightAndDark) {
    const std::vector<ColourCase> cases{
        {"canvas", BrandPalette::canvasColors, &BrandPalette::canvas, 0xF6F1E9, 0x202225},
        {"sidebar", BrandPalette::sidebarColors, &BrandPalette::sidebar, 0xEFE9DF, 0x292B2E},
        {"surface", BrandPalette::surfaceColors, &BrandPalette::surface, 0xFAF7F1, 0x2B2D31},
        {"border", BrandPalette::borderColors, &BrandPalette::border, 0xD5CCC0, 0x414347},
        {"primaryTextColor", BrandPalette::primaryTextColors, &BrandPalette::primaryTextColor,
         0x34312D, 0xF3F1EB},
        {"secondaryTextColor", BrandPalette::secondaryTextColors, &BrandPalette::secondaryTextColor,
         0x68625C, 0xA2A5AA},
        {"brandOrange", BrandPalette::brandOrangeColors, &BrandPalette::brandOrange, 0xF6821F,
         0xF6821F},
        {"accent", BrandPalette::accentColors, &BrandPalette::accent, 0xA84400, 0xFFAD62},
        {"ink", BrandPalette::inkColors, &BrandPalette::ink, 0x202225, 0x202225},
        {"successColor", BrandPalette::successColors, &BrandPalette::successColor, 0x286B42,
         0x8BDDA2},
        {"warningColor", BrandPalette::warningColors, &BrandPalette::warningColor, 0x8A5100,
         0xFFD18A},
        {"dangerColor", BrandPalette::dangerColors, &BrandPalette::dangerColor, 0xA12F2F, 0xFFAAAA},
        {"accentSoft", BrandPalette::accentSoftColors, &BrandPalette::accentSoft, 0xF4DDC5,
         0x49382F},
    };
    for (bool dark : {false, true}) {
        useAppearance(dark);
        // If the switch did not take effect, every comparison below would fail for the same
        // reason, so the test ends here.
        ASSERT_EQ(BrandPalette::isDark(), dark);
        for (const ColourCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (dark ? " dark" : " light"));
            // The table's literals have no alpha byte. fromRgb ignores that byte and makes an
            // opaque colour, so the comparison also requires full opacity.
            const QColor expected = QColor::fromRgb(dark ? c.dark : c.light);
            EXPECT_EQ(c.current(), expected);
            EXPECT_EQ(c.colors.resolved(dark), expected);
            EXPECT_EQ(c.current().alpha(), 255);
        }
    }
}

// Passes a palette of its own to isDark, leaving the application palette alone. The greys 0x80
// (light) and 0x7E (dark) hold the threshold between them; the value 0x7F is left open.
TEST_F(AppearanceTest, DarkMeansADarkWindowColour) {
    const std::vector<std::pair<QColor, bool>> cases{
        {Qt::white, false},
        {Qt::black, true},
        {QColor(0x80, 0x80, 0x80), false},
        {QColor(0x7E, 0x7E, 0x7E), true},
        {QColor(0x20, 0x22, 0x25), true},
        {QColor(0xF6, 0xF1, 0xE9), false},
    };
    for (const auto& [window, dark] : cases) {
        QPalette palette;
        palette.setColor(QPalette::Window, window);
        EXPECT_EQ(BrandPalette::isDark(palette), dark) << window.name().toStdString();
    }
}

TEST_F(AppearanceTest, ShownComponentsRepaintInTheOtherAppearance) {
    useAppearance(false);
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* section =
        new BillingSection(QStringLiteral("Usage"), QStringLiteral("This cycle"),
                           new StatusPill(QStringLiteral("Ready"), StatusTone::success));
    auto* caption = secondaryTextStyle(plainLabel(QStringLiteral("Last checked")));
    // Adding the widgets to the layout makes them children of the host, which deletes them when it
    // goes out of scope.
    layout->addWidget(section);
    layout->addWidget(caption);
    host.resize(320, 240);
    host.show();
    // The system sends paint events to a window once it is exposed, so without this the repaint
    // expected below might never come.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

    int paints = 0;
    struct PaintCounter : QObject {
        int* count;
        explicit PaintCounter(int* c) : count(c) {}
        // Returns false so that the event still reaches the section; returning true would swallow
        // the paint and leave the card undrawn.
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) {
                ++*count;
            }
            return false;
        }
    } counter(&paints);
    // Lets the paints caused by showing the window happen before the counter is attached.
    QCoreApplication::processEvents();
    section->installEventFilter(&counter);
    // Six pixels from the right edge and halfway down: past the outline, clear of the rounded
    // corners and in the padding, where no text is drawn.
    const QPoint inside(section->width() - 6, section->height() / 2);
    EXPECT_EQ(section->grab().toImage().pixelColor(inside),
              BrandPalette::surfaceColors.resolved(false));

    // The grab above painted the section as well and went through the filter, so the count has to
    // start again from zero here.
    paints = 0;
    useAppearance(true);
    // The palette change reaches the widgets through the event loop.
    EXPECT_TRUE(eventually([&] { return paints > 0; }));
    EXPECT_EQ(section->grab().toImage().pixelColor(inside),
              BrandPalette::surfaceColors.resolved(true));
    // The caption got its colour from secondaryTextStyle and the title from the section itself, so
    // the two checks below cover two ways of colouring text.
    const QLabel* title = section->findChild<QLabel*>(QStringLiteral("sectionTitle"));
    EXPECT_TRUE(eventually([&] {
        return caption->palette().color(QPalette::WindowText) ==
               BrandPalette::secondaryTextColors.resolved(true);
    }));
    EXPECT_TRUE(eventually([&] {
        return title->palette().color(QPalette::WindowText) ==
               BrandPalette::primaryTextColors.resolved(true);
    }));

    // Going back shows that the text follows later switches too, not just the first one.
    useAppearance(false);
    EXPECT_TRUE(eventually([&] {
        return caption->palette().color(QPalette::WindowText) ==
               BrandPalette::secondaryTextColors.resolved(false);
    }));
}

TEST_F(AppearanceTest, SecondaryTextIsThirteenPointRegularInTheSecondaryColour) {
    useAppearance(false);
    QLabel* label = secondaryTextStyle(plainLabel(QStringLiteral("Caption")));
    // Sizes are pixels, the unit of the layout's lengths.
    EXPECT_EQ(label->font().pixelSize(), 13);
    EXPECT_EQ(label->font().weight(), QFont::Normal);
    EXPECT_EQ(label->palette().color(QPalette::WindowText),
              BrandPalette::secondaryTextColors.resolved(false));
    // The label was never added to a layout or given a parent here, so nothing else deletes it.
    delete label;
}

TEST_F(AppearanceTest, ALaterForegroundReplacesTheEarlierOne) {
    useAppearance(false);
    QWidget box;
    auto* layout = new QVBoxLayout(&box);
    layout->addWidget(plainLabel(QStringLiteral("inside")));
    // Both colours are applied to the same widget before any check. The switch to dark further
    // down makes the colour resolve again: an earlier colour still attached could then come back
    // as 0xFFD18A instead of 0xFFAAAA.
    applyBrandForeground(&box, BrandPalette::warningColors);
    applyBrandForeground(&box, BrandPalette::dangerColors);
    EXPECT_EQ(box.palette().color(QPalette::WindowText),
              BrandPalette::dangerColors.resolved(false));

    box.show();
    useAppearance(true);
    EXPECT_TRUE(eventually([&] {
        return box.palette().color(QPalette::WindowText) ==
               BrandPalette::dangerColors.resolved(true);
    }));
}

TEST_F(AppearanceTest, BrandMarkFitsTheImageIntoItsSquare) {
    BrandMark mark;
    EXPECT_EQ(mark.size(), QSize(40, 40));
    // The number is the side of the square; without one the side is 40.
    EXPECT_EQ(BrandMark(30).size(), QSize(30, 30));
    // Decoration only: assistive technology skips it.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&mark);
    ASSERT_NE(accessible, nullptr);
    EXPECT_TRUE(accessible->state().invisible);

    struct Case {
        QSizeF image;
        QRectF expected;
    };
    const QRectF square(0, 0, 40, 40);
    // The scale is the smaller of 40 / width and 40 / height, and the leftover space is split
    // evenly. For 200 by 100 that is min(0.2, 0.4) = 0.2, giving 40 by 20 with 10 free above and
    // below. A 10 by 10 image is enlarged four times.
    for (const Case& c : std::vector<Case>{{{128, 128}, {0, 0, 40, 40}},
                                           {{200, 100}, {0, 10, 40, 20}},
                                           {{100, 200}, {10, 0, 20, 40}},
                                           {{10, 10}, {0, 0, 40, 40}}}) {
        EXPECT_EQ(BrandMark::fittedRect(c.image, square), c.expected);
    }

    useAppearance(false);
    const QImage image = render(mark);
    keep(image, QStringLiteral("brand-mark"));
    // The shipped image is drawn: the tile's orange fills the middle of the left edge region.
    EXPECT_TRUE(contains(image, BrandPalette::brandOrange(), 30));
}

TEST_F(AppearanceTest, HeaderShowsTheMarkAndBothTextsInEachLanguage) {
    for (const char* language : {"en", "zh"}) {
        for (bool dark : {false, true}) {
            // Set before the header is built, so the header is made with the texts of this
            // language.
            previewLanguageOverride = language;
            useAppearance(dark);
            BrandHeader header;
            const QImage image = render(header);
            keep(image, QStringLiteral("brand-header-%1-%2")
                            .arg(QLatin1String(language), dark ? "dark" : "light"));
            SCOPED_TRACE(std::string(language) + (dark ? " dark" : " light"));
            EXPECT_GE(image.height(), 44);
            // The mark is looked for in the first 44 columns and the texts from column 56 on. The
            // 12 columns between belong to neither, so the orange of the mark cannot pass for
            // text.
            const QImage mark = image.copy(0, 0, 44, image.height());
            const QImage texts = image.copy(56, 0, image.width() - 56, image.height());
            EXPECT_TRUE(contains(mark, BrandPalette::brandOrange(), 30));
            EXPECT_TRUE(contains(texts, BrandPalette::primaryTextColors.resolved(dark), 40));
            EXPECT_TRUE(contains(texts, BrandPalette::secondaryTextColors.resolved(dark), 40));
            // Nothing is cut off: the texts end before the right edge.
            const QLabel* subtitle = header.findChildren<QLabel*>().value(1);
            // value(1) gives null when the header has fewer than two labels, so this comes before
            // the label is used.
            ASSERT_NE(subtitle, nullptr);
            EXPECT_GE(subtitle->width(), subtitle->sizeHint().width());
        }
    }
}

TEST_F(AppearanceTest, HeaderTextsFitTheSidebarWidthInEachLanguage) {
    useAppearance(false);
    for (const char* language : {"en", "zh"}) {
        previewLanguageOverride = language;
        SCOPED_TRACE(language);
        BrandHeader header;
        // The sidebar's 220 px less its 16 px margins on either side.
        const int width = 188;
        // The height of 10 is a placeholder. The width has to be settled first, because wrapped
        // text needs a height that depends on it.
        header.resize(width, 10);
        const int height =
            header.hasHeightForWidth() ? header.heightForWidth(width) : header.sizeHint().height();
        // The height for this width may be lower than the header's own minimum, so the larger of
        // the two is used.
        header.resize(width, std::max(height, header.minimumSizeHint().height()));
        // The header is never shown, so its layout is run by hand; the label positions read below
        // would otherwise be out of date.
        header.layout()->activate();
        keep(header.grab().toImage(),
             QStringLiteral("brand-header-sidebar-%1").arg(QLatin1String(language)));
        const QLabel* subtitle = header.findChildren<QLabel*>().value(1);
        ASSERT_NE(subtitle, nullptr);
        // right() is the last column inside the rectangle, so in a width of 188 the largest
        // allowed value is 187.
        EXPECT_LE(subtitle->geometry().right(), width - 1);
        const QFontMetrics metrics(subtitle->font());
        // A wrapped subtitle breaks between words, so it must be wide enough for the word measured
        // here and tall enough for all its lines. An unwrapped one needs room for its whole text
        // on one line.
        if (subtitle->wordWrap()) {
            EXPECT_GE(subtitle->contentsRect().width(),
                      metrics.horizontalAdvance(QStringLiteral("Cloudflare®")));
            EXPECT_GE(subtitle->height(), subtitle->heightForWidth(subtitle->width()));
        } else {
            EXPECT_GE(subtitle->contentsRect().width(),
                      metrics.horizontalAdvance(subtitle->text()));
        }
    }
}

TEST_F(AppearanceTest, SectionCardTitleSubtitleAndOutline) {
    useAppearance(false);
    // With Chinese selected, a title that was looked up in the string table could come out
    // different from the text passed in.
    previewLanguageOverride = "zh";
    // Titles are verbatim even when they are keys of the string table.
    BillingSection keyed(QStringLiteral("for Cloudflare®"));
    EXPECT_EQ(keyed.findChild<QLabel*>(QStringLiteral("sectionTitle"))->text(),
              QStringLiteral("for Cloudflare®"));
    // Without a subtitle argument no subtitle label is made at all, which is different from an
    // empty subtitle below.
    EXPECT_EQ(keyed.findChild<QLabel*>(QStringLiteral("sectionSubtitle")), nullptr);

    // The three cards separate a missing subtitle, an empty one and a filled one. Their content is
    // one line of text in each, so a difference in height comes from the subtitle.
    BillingSection absent(QStringLiteral("预算"), std::nullopt, plainLabel(QStringLiteral("a")));
    BillingSection empty(QStringLiteral("预算"), QString(), plainLabel(QStringLiteral("a")));
    // A Latin subtitle: a CJK fallback face may have a taller line than the empty one.
    BillingSection filled(QStringLiteral("预算"), QStringLiteral("Each & more"),
                          plainLabel(QStringLiteral("content")));
    // An empty subtitle still takes its line (and the spacing above it).
    EXPECT_GT(empty.sizeHint().height(), absent.sizeHint().height());
    EXPECT_EQ(empty.sizeHint().height(), filled.sizeHint().height());

    filled.resize(360, filled.sizeHint().height());
    const QImage image = filled.grab().toImage();
    keep(image, QStringLiteral("billing-section"));
    // Halfway down, the left and right outlines are straight, so the first and last columns show
    // the plain border colour.
    const int middle = image.height() / 2;
    EXPECT_TRUE(near(image.pixelColor(0, middle), BrandPalette::border(), 2));
    EXPECT_TRUE(near(image.pixelColor(image.width() - 1, middle), BrandPalette::border(), 2));
    // Eight pixels in is past the outline and still in the padding. The fill is flat there, so the
    // colour must match exactly.
    EXPECT_EQ(image.pixelColor(image.width() - 8, middle), BrandPalette::surface());
    // Rounded corners: the very corner pixel is not the card.
    EXPECT_FALSE(near(image.pixelColor(0, 0), BrandPalette::surface(), 2));
    // The title is drawn inside the 24-point padding.
    const QImage title = image.copy(24, 24, image.width() - 48, 20);
    EXPECT_TRUE(contains(title, BrandPalette::primaryTextColor(), 40));
    // The strip above the title stops two rows short of the padding. It includes the top outline,
    // but that cannot pass for text: its red is 0xD5 against 0x34, a distance of 161 where 40 is
    // allowed.
    EXPECT_FALSE(
        contains(image.copy(0, 0, image.width(), 22), BrandPalette::primaryTextColor(), 40));
}

TEST_F(AppearanceTest, PillsDrawInTheirTonesColour) {
    struct Case {
        std::optional<StatusTone> tone;
        const BrandColor& colors;
    };
    // A pill made without a tone must look like a neutral one, so the first two rows expect the
    // same colour.
    const std::vector<Case> cases{{std::nullopt, BrandPalette::secondaryTextColors},
                                  {StatusTone::neutral, BrandPalette::secondaryTextColors},
                                  {StatusTone::success, BrandPalette::successColors},
                                  {StatusTone::warning, BrandPalette::warningColors},
                                  {StatusTone::danger, BrandPalette::dangerColors}};
    for (bool dark : {false, true}) {
        useAppearance(dark);
        for (const Case& c : cases) {
            // The value -1 stands for the pill made without a tone, here and in the name of the
            // saved image.
            SCOPED_TRACE(std::to_string(c.tone ? static_cast<int>(*c.tone) : -1) +
                         (dark ? " dark" : " light"));
            QWidget host;
            // The pill's fill is translucent, so its visible colour depends on what lies below. An
            // opaque white host, the same in both appearances, makes that colour predictable.
            host.setAutoFillBackground(true);
            QPalette palette = host.palette();
            palette.setColor(QPalette::Window, Qt::white);
            host.setPalette(palette);
            auto* layout = new QHBoxLayout(&host);
            layout->setContentsMargins(4, 4, 4, 4);
            auto* pill = c.tone ? new StatusPill(QStringLiteral("Needs attention"), *c.tone)
                                : new StatusPill(QStringLiteral("Needs attention"));
            layout->addWidget(pill);
            const QImage image = render(host);
            keep(image, QStringLiteral("pill-%1-%2")
                            .arg(c.tone ? static_cast<int>(*c.tone) : -1)
                            .arg(dark ? "dark" : "light"));
            const QColor tone = c.colors.resolved(dark);
            // The pill is a direct child of the host, so its geometry is in the coordinates of the
            // rendered image.
            const QRect pillRect = pill->geometry();
            // Padding of 8 and 3 around an 11-point text.
            EXPECT_EQ(pillRect.width(),
                      QFontMetrics(StatusPill::font())
                              .horizontalAdvance(QStringLiteral("Needs attention")) +
                          16);
            // Fill at 10 % just inside the left end, the text at full strength.
            EXPECT_TRUE(near(image.pixelColor(pillRect.left() + 5, pillRect.center().y()),
                             blend(Qt::white, tone, 0.1), 3));
            // Cutting off the padding leaves the text area. The fill there is too pale to match by
            // itself: for the dark danger tone its green is about 246 against 170, well beyond the
            // tolerance of 30.
            EXPECT_TRUE(contains(image.copy(pillRect.adjusted(8, 3, -8, -3)), tone, 30));
        }
    }
}

}  // namespace
}  // namespace spendlark

namespace spendlark {
namespace {

// Sets the application's font families for the test and puts the old font back afterwards.
class ApplicationFonts : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before applyApplicationFonts, which replaces the font being saved.
        saved_ = QApplication::font();
        applyApplicationFonts();
    }
    void TearDown() override { QApplication::setFont(saved_); }

    // How much ink the text leaves, black on white: the sum of the pixels' darkness.
    static double ink(const QString& text, const QFont& font) {
        const QFontMetrics metrics(font);
        // Four pixels of white on each side, so that strokes reaching past the measured box are
        // still counted.
        QImage image(metrics.horizontalAdvance(text) + 8, metrics.height() + 8,
                     QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.setFont(font);
        painter.setPen(Qt::black);
        // Drawing at a point places the baseline there, not the top of the text, so the ascent is
        // added to the margin.
        painter.drawText(QPoint(4, 4 + metrics.ascent()), text);
        // Finishes the drawing before the pixels are read.
        painter.end();
        double sum = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                // White adds 0 and black adds 255; the grey edges of the strokes count in
                // proportion.
                sum += 255 - qGray(image.pixel(x, y));
            }
        }
        return sum;
    }

private:
    QFont saved_;
};

// The panel is 320 wide with 16 of padding: its summary rows have 288 for a label, the
// spacing and an amount, in the sizes the panel gives them.
TEST_F(ApplicationFonts, PanelSummaryRowsFitOnOneLineAtThePanelsWidth) {
    // One line of the panel: a label in the regular weight, and an amount with its own size and
    // weight.
    struct Row {
        const char* label;
        qreal labelSize;
        const char* amount;
        qreal amountSize;
        QFont::Weight amountWeight;
    };
    const std::vector<Row> rows = {
        {"Current estimated cost", 13, "Unavailable", 15, QFont::DemiBold},
        {"Current estimated cost", 13, "$1,234.56", 15, QFont::DemiBold},
        {"Estimated end-of-cycle total", 13, "$8.41", 13, QFont::Normal},
        {"Estimated end-of-cycle total", 13, "Unavailable", 13, QFont::Normal},
    };
    const int available = 320 - 2 * 16;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const int label =
            QFontMetrics(systemFont(row.labelSize)).horizontalAdvance(QString::fromUtf8(row.label));
        const int amount = QFontMetrics(systemFont(row.amountSize, row.amountWeight))
                               .horizontalAdvance(QString::fromUtf8(row.amount));
        // The 8 is the gap between label and amount. Together the three must stay within 288, or
        // the row would need a second line or lose part of its text.
        EXPECT_LE(label + 8 + amount, available) << label << " + " << amount;
    }
    // One unit for text and layout: a 13 high font is 13 pixels whatever the screen's dots.
    EXPECT_EQ(QFontInfo(systemFont(13)).pixelSize(), 13);
}

TEST_F(ApplicationFonts, SemiboldChineseIsDarkerThanRegular) {
    const QString text = QString::fromUtf8("当前估算费用账期结束预计总费用");
    for (qreal size : {13.0, 17.0}) {
        SCOPED_TRACE(size);
        const double regular = ink(text, systemFont(size));
        const double semibold = ink(text, systemFont(size, QFont::DemiBold));
        // Text and size are the same for both, so the extra ink comes from thicker strokes. If the
        // semibold request ended in the regular face, the ratio would be about 1 and miss the
        // required 1.15.
        EXPECT_GT(semibold, regular * 1.15) << semibold << " against " << regular;
    }
}

// Uses neither fixture, since roles and names do not depend on colours or fonts.
TEST(SectionTitle, IsAHeadingForAssistiveTechnology) {
    BillingSection section(QStringLiteral("Products"), QStringLiteral("Bars"),
                           plainLabel(QStringLiteral("content")));
    auto* title = section.findChild<QLabel*>(QStringLiteral("sectionTitle"));
    ASSERT_NE(title, nullptr);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(title);
    ASSERT_NE(accessible, nullptr);
    // A label normally reports itself as static text, so the heading role has to be added by the
    // section.
    EXPECT_EQ(accessible->role(), QAccessible::Heading);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Products"));
    // The subtitle stays plain text.
    auto* subtitle = section.findChild<QLabel*>(QStringLiteral("sectionSubtitle"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(subtitle)->role(), QAccessible::StaticText);
}

}  // namespace
}  // namespace spendlark
