// Shared view pieces: outside text on one line, the eliding label with its tooltip, isolated
// outside text among our own words as laid out on screen, our symbols tinted for either
// appearance, busy controls that keep the page where it was, and readable placeholders.
#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextLayout>
#include <QVBoxLayout>

#include "Spendlark/base/RemoteText.h"
#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/components/BrandPalette.h"
#include "Spendlark/views/ViewHelpers.h"
#include "app/views/PageTestSupport.h"

namespace spendlark {
namespace {

using pagetest::utf8;

TEST(SingleLineText, ControlCharactersBecomeSpacesAndEverythingElseStays) {
    struct Case {
        QString text;
        QString expected;
    };
    const Case cases[] = {
        {QStringLiteral("Team\nProduction"), QStringLiteral("Team Production")},
        {QStringLiteral("a\r\nb\tc"), QStringLiteral("a  b c")},
        {QStringLiteral("a\u0085b\u2028c\u2029d"), QStringLiteral("a b c d")},
        {QStringLiteral("nul\u0000bell\u0007"), QStringLiteral("nul bell ")},
        // Direction marks are no line breaks; isolation deals with them.
        {QStringLiteral("abc\u202Edef"), QStringLiteral("abc\u202Edef")},
        {utf8("生产 & <b>"), utf8("生产 & <b>")},
        {QString(), QString()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(singleLineText(c.text), c.expected) << c.text.toStdString();
    }
}

// setRemoteText flattens the text to one line and wraps it in isolate marks. text() keeps that
// whole string, while shownText() depends on the present width, and the tooltip is there when
// something was cut.
TEST(ElidedLabelView, OneLineCutWithAnEllipsisAndTheWholeTextInTheTooltip) {
    ElidedLabel oneLine;
    oneLine.setRemoteText(QStringLiteral("Short"));
    ElidedLabel label;
    label.setRemoteText(QStringLiteral("First line\nsecond <b>line</b> & a long tail to cut"));
    // A name with a line break takes the height of one line.
    EXPECT_EQ(label.sizeHint().height(), oneLine.sizeHint().height());
    EXPECT_EQ(label.text(),
              isolatedText(QStringLiteral("First line second <b>line</b> & a long tail to cut")));

    label.resize(label.sizeHint());
    label.show();
    EXPECT_EQ(label.shownText(), label.text());
    EXPECT_TRUE(label.toolTip().isEmpty());

    // Wide enough for "First line sec" and no more, so the cut leaves "First" standing with room
    // for the ellipsis.
    label.resize(label.fontMetrics().horizontalAdvance(QStringLiteral("First line sec")),
                 label.height());
    const QString shown = label.shownText();
    // U+2068 opens the isolate and U+2069 closes it. The closing mark must follow the ellipsis
    // U+2026: if the cut took it away, the isolate would run on to the end of the paragraph.
    EXPECT_TRUE(shown.startsWith(QChar(0x2068) + QStringLiteral("First")));
    EXPECT_TRUE(shown.endsWith(QString(QChar(0x2026)) + QChar(0x2069))) << shown.toStdString();
    // The tooltip is rich text, so the name's own markup shows as typed.
    EXPECT_EQ(label.toolTip(),
              QStringLiteral("<qt>First line second &lt;b&gt;line&lt;/b&gt; &amp; a long tail to "
                             "cut</qt>"));
    // A minimum no wider than one ellipsis lets a layout shrink the label however long the name
    // is.
    EXPECT_LE(label.minimumSizeHint().width(),
              label.fontMetrics().horizontalAdvance(QChar(0x2026)));
}

// The visual x of every character of the text, in logical order, as a label lays it out.
std::vector<qreal> visualPositions(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    std::vector<qreal> positions;
    // The index is the logical position and cursorToX the place on screen, so x rises with i in
    // left-to-right text and falls within a reversed run.
    for (int i = 0; i < text.size(); ++i) {
        positions.push_back(line.cursorToX(i));
    }
    return positions;
}

TEST(IsolatedOutsideText, AnOverrideInsideDoesNotReorderOurWordsAfterIt) {
    const QString id = QStringLiteral("abc\u202Edef");
    const QString suffix = QStringLiteral(" (already added)");
    QLabel label;
    const QFont font = label.font();
    // The bare id serves as a counter-check: if its suffix were not reordered, the isolated pass
    // would prove nothing.
    for (const bool isolated : {false, true}) {
        const QString shown = (isolated ? isolatedText(id) : id) + suffix;
        const std::vector<qreal> x = visualPositions(shown, font);
        // The id has 7 characters and the suffix 16. Bare, the string has 23 and the suffix starts
        // at 7; with the two isolate marks it has 25 and the suffix starts at 9.
        const std::size_t start = static_cast<std::size_t>(shown.size() - suffix.size());
        bool leftToRight = true;
        for (std::size_t i = start + 1; i < x.size(); ++i) {
            leftToRight = leftToRight && x[i] > x[i - 1];
        }
        // Bare, the override runs on to the end of the line; isolated, it ends with the id.
        EXPECT_EQ(leftToRight, isolated);
    }

    // On screen: the isolated id and our words look like the id's own visual order followed
    // by our words, typed plainly. Only the ink is compared: a font that covers the isolate
    // marks can make the line taller and move it down a pixel, which reorders nothing.
    auto picture = [](const QString& text) {
        QLabel shown(text);
        shown.setTextFormat(Qt::PlainText);
        shown.resize(shown.sizeHint() + QSize(20, 0));
        const QImage image = shown.grab().toImage();
        // The corner pixel stands for the background. The rectangle starts empty and grows to the
        // bounding box of all pixels that differ from it, so the crop drops the margins and any
        // shift.
        QRect ink;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (image.pixel(x, y) != image.pixel(0, 0)) {
                    ink |= QRect(x, y, 1, 1);
                }
            }
        }
        return image.copy(ink);
    };
    // U+202E makes the "def" after it run right to left, so "abcfed" typed plainly looks the same.
    // The second comparison shows that the pictures do differ without the isolate.
    EXPECT_EQ(picture(isolatedText(id) + suffix), picture(QStringLiteral("abcfed") + suffix));
    EXPECT_NE(picture(id + suffix), picture(QStringLiteral("abcfed") + suffix));
}

TEST(OwnSymbols, TintedWithTheTextColourOfEitherAppearance) {
    // The palette belongs to the whole application, so it is put back at the end. The checks in
    // between are EXPECTs, which carry on after a failure, so that line is still reached.
    const QPalette original = QApplication::palette();
    for (const bool dark : {false, true}) {
        // The pass with dark false keeps the starting palette and expects it to be a light one.
        // ownSymbolIcon is given no appearance flag, so the dark colours are set on the
        // application before the icon is made.
        QPalette palette = original;
        if (dark) {
            palette.setColor(QPalette::Window, QColor(0x2b, 0x2d, 0x31));
            palette.setColor(QPalette::WindowText, QColor(0xf3, 0xf1, 0xeb));
        }
        QApplication::setPalette(palette);
        for (const BrandColor& tint :
             {BrandPalette::primaryTextColors, BrandPalette::secondaryTextColors}) {
            const QImage image = ownSymbolIcon(Symbol::lock, tint).pixmap(QSize(32, 32)).toImage();
            const QColor expected = tint.resolved(dark);
            int opaque = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor pixel = image.pixelColor(x, y);
                    // Pixels on smoothed edges are partly transparent and their colour can be off
                    // by rounding, so just the fully opaque ones are compared.
                    if (pixel.alpha() == 255) {
                        ++opaque;
                        EXPECT_EQ(pixel.rgb(), expected.rgb()) << dark;
                    }
                }
            }
            // Makes sure there was something to compare: an empty pixmap would pass the loop
            // without a single check.
            EXPECT_GT(opaque, 20) << dark;
        }
        const QImage disabled = ownSymbolIcon(Symbol::lock, BrandPalette::primaryTextColors)
                                    .pixmap(QSize(32, 32), QIcon::Disabled)
                                    .toImage();
        // The highest alpha bounds all the others: below 128 of 255, even the strongest pixel is
        // under half opaque.
        int strongest = 0;
        for (int y = 0; y < disabled.height(); ++y) {
            for (int x = 0; x < disabled.width(); ++x) {
                strongest = std::max(strongest, disabled.pixelColor(x, y).alpha());
            }
        }
        EXPECT_LT(strongest, 128) << dark;
    }
    QApplication::setPalette(original);
}

// A page in a short scroll area: a button near the top and, below the viewport's edge, more
// controls that Qt would hand the focus to.
struct ScrolledPage {
    // The area owns the content after setWidget, and the buttons are its descendants, so both
    // pointers hold as long as the page lives.
    QScrollArea area;
    QPushButton* busyButton = nullptr;
    QPushButton* next = nullptr;

    ScrolledPage() {
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        // Scrolled to 60, the 240-pixel area shows content down to 300 at most. "Refresh" starts a
        // little past 120 and is in view; "Details" lies beyond 520 and is not.
        layout->addSpacing(120);
        busyButton = new QPushButton(QStringLiteral("Refresh"));
        layout->addWidget(busyButton);
        layout->addSpacing(400);
        next = new QPushButton(QStringLiteral("Details"));
        layout->addWidget(next);
        layout->addSpacing(400);
        area.setWidget(content);
        area.setWidgetResizable(true);
        area.resize(300, 240);
        area.show();
        // Set after show(), since a scroll bar limits a value to its range, and the range is known
        // once the page has been laid out.
        area.verticalScrollBar()->setValue(60);
    }
};

TEST(EnabledKeepingPlace, TheClickedButtonKeepsThePageWhereItWasAndGetsTheFocusBack) {
    ScrolledPage page;
    QScrollBar* scroll = page.area.verticalScrollBar();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page.area));
    QTest::mouseClick(page.busyButton, Qt::LeftButton);
    ASSERT_EQ(page.area.focusWidget(), page.busyButton);

    // Disabling the focused button makes Qt pass the focus along the tab chain, and a scroll area
    // scrolls to where it lands. "Details" would get it and pull the page away from 60. Events are
    // processed first so that a late move would show in the checks too.
    setEnabledKeepingPlace(page.busyButton, false);
    QCoreApplication::processEvents();
    EXPECT_FALSE(page.busyButton->isEnabled());
    EXPECT_EQ(scroll->value(), 60);
    EXPECT_NE(page.area.focusWidget(), page.next);

    setEnabledKeepingPlace(page.busyButton, true);
    QCoreApplication::processEvents();
    EXPECT_EQ(scroll->value(), 60);
    EXPECT_EQ(page.area.focusWidget(), page.busyButton);

    // Focus the user moved elsewhere meanwhile stays there.
    setEnabledKeepingPlace(page.busyButton, false);
    page.next->setFocus();
    setEnabledKeepingPlace(page.busyButton, true);
    EXPECT_EQ(page.area.focusWidget(), page.next);

    // A button without the focus gives nothing back and takes nothing.
    setEnabledKeepingPlace(page.busyButton, false);
    setEnabledKeepingPlace(page.busyButton, true);
    EXPECT_EQ(page.area.focusWidget(), page.next);
}

// The order of the arguments does not matter. The ratio runs from 1 for equal colours to 21 for
// black and white, which is (1 + 0.05) / (0 + 0.05).
TEST(PlaceholderColour, ContrastRatioOfKnownPairs) {
    EXPECT_NEAR(contrastRatio(Qt::white, Qt::black), 21.0, 1e-6);
    EXPECT_NEAR(contrastRatio(Qt::black, Qt::white), 21.0, 1e-6);
    EXPECT_NEAR(contrastRatio(QColor(27, 30, 32), QColor(27, 30, 32)), 1.0, 1e-9);
    // The dark scheme's placeholder that could not be read.
    EXPECT_LT(contrastRatio(QColor(13, 15, 16), QColor(27, 30, 32)), 1.2);
}

// Gives all three colour groups the same colours, so a lookup agrees whether the field is active,
// inactive or disabled. The other roles come from the application's palette at the time of the
// call.
QPalette fieldPalette(QColor base, QColor text, QColor placeholder) {
    QPalette palette = QApplication::palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Base, base);
        palette.setColor(group, QPalette::Window, base);
        palette.setColor(group, QPalette::Text, text);
        palette.setColor(group, QPalette::PlaceholderText, placeholder);
    }
    return palette;
}

// A derived colour must land between two bounds: at least minimumPlaceholderContrast against the
// base, yet below the text's own contrast. Dim text, 120 on a base near 30, narrows that gap. The
// placeholder {252, 252, 252, 20} is the text colour at an alpha of 20 out of 255, so its
// transparency has to count, or it would pass as readable.
TEST(PlaceholderColour, TooFaintIsDerivedFromTheTextAndReadableIsKept) {
    struct Case {
        const char* name;
        QPalette palette;
        bool kept;
    };
    const Case cases[] = {
        {"dark, faint", fieldPalette({27, 30, 32}, {252, 252, 252}, {13, 15, 16}), false},
        {"dark, translucent text", fieldPalette({27, 30, 32}, {252, 252, 252}, {252, 252, 252, 20}),
         false},
        {"dark, dim text", fieldPalette({27, 30, 32}, {120, 120, 120}, {40, 40, 40}), false},
        {"light, readable", fieldPalette({255, 255, 255}, {0, 0, 0}, {110, 110, 110}), true},
        {"light, faint", fieldPalette({255, 255, 255}, {0, 0, 0}, {235, 235, 235}), false},
    };
    for (const Case& c : cases) {
        const QColor base = c.palette.color(QPalette::Active, QPalette::Base);
        const QColor text = c.palette.color(QPalette::Active, QPalette::Text);
        const QColor chosen = readablePlaceholderColor(c.palette, QPalette::Active);
        if (c.kept) {
            EXPECT_EQ(chosen, c.palette.color(QPalette::Active, QPalette::PlaceholderText))
                << c.name;
            continue;
        }
        EXPECT_GE(contrastRatio(chosen, base), minimumPlaceholderContrast) << c.name;
        // Still a placeholder: fainter than typed text.
        EXPECT_LT(contrastRatio(chosen, base), contrastRatio(text, base)) << c.name;
    }
}

TEST(PlaceholderColour, AFieldFollowsTheApplicationsPalette) {
    const QPalette original = QApplication::palette();
    QApplication::setPalette(fieldPalette({255, 255, 255}, {0, 0, 0}, {110, 110, 110}));
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit;
    field->setPlaceholderText(QStringLiteral("Cloudflare API token"));
    // Called once, under the readable palette, so grey 110 must stay as it is. The later palette
    // change has to be picked up without another call.
    keepPlaceholderReadable(field);
    layout->addWidget(field);
    window.resize(320, 60);
    window.show();
    EXPECT_EQ(field->palette().color(QPalette::PlaceholderText), QColor(110, 110, 110));

    // The dark scheme's colours: the placeholder is drawn so that it can be read.
    const QColor base(27, 30, 32);
    QApplication::setPalette(fieldPalette(base, {252, 252, 252}, {13, 15, 16}));
    QCoreApplication::processEvents();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        EXPECT_GE(contrastRatio(field->palette().color(group, QPalette::PlaceholderText), base),
                  minimumPlaceholderContrast)
            << group;
    }
    const QImage shown = field->grab().toImage();
    // Leaves out the frame, 6 pixels at the sides and 4 above and below. The point passed to
    // inkPixels lies near the right end of this area, past the short placeholder.
    const QRect inside = field->rect().adjusted(6, 4, -6, -4);
    EXPECT_GT(
        pagetest::inkPixels(shown, inside, inside.center() + QPoint(inside.width() / 2 - 4, 0)),
        20);

    QApplication::setPalette(original);
}

// The contrast bound holds for all four cases. A kept case must also return the field's own base,
// such as grey 140 on the dark card; the others are not required to differ from theirs.
TEST(IndicatorColour, StandsOutFromTheCardAndAReadableBaseIsKept) {
    struct Case {
        const char* name;
        QPalette palette;
        QColor card;
        bool kept;
    };
    const QColor darkCard = BrandPalette::surfaceColors.resolved(true);
    const QColor lightCard = BrandPalette::surfaceColors.resolved(false);
    const Case cases[] = {
        {"dark desktop", fieldPalette({27, 30, 32}, {252, 252, 252}, {}), darkCard, false},
        {"dark, dim text", fieldPalette({27, 30, 32}, {150, 150, 150}, {}), darkCard, false},
        {"light desktop", fieldPalette({255, 255, 255}, {0, 0, 0}, {}), lightCard, false},
        {"dark, grey field", fieldPalette({140, 140, 140}, {0, 0, 0}, {}), darkCard, true},
    };
    for (const Case& c : cases) {
        const QColor chosen = readableIndicatorColor(c.palette, QPalette::Active, c.card);
        EXPECT_GE(contrastRatio(chosen, c.card), minimumIndicatorContrast) << c.name;
        if (c.kept) {
            EXPECT_EQ(chosen, c.palette.color(QPalette::Active, QPalette::Base)) << c.name;
        }
    }
    // The found accounts' check boxes keep theirs readable as the scheme changes.
    const QPalette original = QApplication::palette();
    BillingSection card(QStringLiteral("Found"));
    auto* box = new ElidedCheckBox(QStringLiteral("Acme Production"));
    card.setContent(box);
    card.resize(320, 120);
    card.show();
    // Dark, light and dark again: the box has to follow changes in both directions, including a
    // return to a scheme it has already adapted to.
    for (const bool dark : {true, false, true}) {
        QApplication::setPalette(dark ? pagetest::darkDesktopPalette() : original);
        QCoreApplication::processEvents();
        EXPECT_GE(contrastRatio(pagetest::indicatorFill(*box),
                                BrandPalette::surfaceColors.resolved(dark)),
                  minimumIndicatorContrast)
            << (dark ? "dark" : "light");
    }
    QApplication::setPalette(original);
}

}  // namespace
}  // namespace spendlark
