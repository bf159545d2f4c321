#pragma once

// What a rendered picture shows, asked without a reference picture: orange pixels, visible
// texts, glyphs that the fonts actually have.
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QTextLayout>
#include <QToolButton>
#include <QWidget>

#include "Spendlark/base/Localization.h"

namespace spendlark::test {

// Renders in English with US formats, whatever the machine's languages and locale.
class EnglishRenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        previewLanguageOverride = "en";
        setCurrentLocaleForTesting("en_US");
    }
    void TearDown() override {
        previewLanguageOverride.reset();
        setCurrentLocaleForTesting(std::nullopt);
    }
};

// The brand orange and its antialiased blends over the grey backgrounds of either palette.
inline bool isOrange(QColor color) {
    const int hue = color.hsvHue();
    return hue >= 15 && hue <= 40 && color.hsvSaturation() > 80 && color.value() > 90;
}

// Per pixel column of the image: whether any pixel in it is orange.
inline std::vector<bool> orangeColumns(const QImage& image) {
    std::vector<bool> columns(static_cast<std::size_t>(image.width()), false);
    for (int x = 0; x < image.width(); ++x) {
        for (int y = 0; y < image.height() && !columns[x]; ++y) {
            columns[x] = isOrange(image.pixelColor(x, y));
        }
    }
    return columns;
}

// Widths of the runs of orange columns, left to right.
inline std::vector<int> orangeRuns(const QImage& image) {
    std::vector<int> runs;
    int run = 0;
    for (bool orange : orangeColumns(image)) {
        if (orange) {
            ++run;
        } else if (run > 0) {
            runs.push_back(run);
            run = 0;
        }
    }
    if (run > 0) {
        runs.push_back(run);
    }
    return runs;
}

// Lays the widget out at a width and renders it at 1x.
inline QImage render(QWidget& widget, int width) {
    widget.resize(width, 10);
    widget.adjustSize();
    const int height =
        widget.hasHeightForWidth() ? widget.heightForWidth(width) : widget.sizeHint().height();
    widget.resize(width, std::max(height, widget.minimumSizeHint().height()));
    return widget.grab().toImage();
}

// The texts of the labels and disclosure buttons that are visible, in creation order.
inline QStringList visibleTexts(const QWidget& root) {
    QStringList texts;
    for (const QWidget* child : root.findChildren<QWidget*>()) {
        if (!child->isVisibleTo(&root)) {
            continue;
        }
        if (const auto* label = qobject_cast<const QLabel*>(child)) {
            texts.push_back(label->text());
        } else if (const auto* button = qobject_cast<const QToolButton*>(child)) {
            texts.push_back(button->text());
        }
    }
    return texts;
}

// Whether every glyph of the text, after font fallback, exists in the font that draws it
// (glyph 0 is the missing-glyph box).
inline bool hasAllGlyphs(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    for (const auto& run : layout.glyphRuns()) {
        for (quint32 index : run.glyphIndexes()) {
            if (index == 0) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace spendlark::test
