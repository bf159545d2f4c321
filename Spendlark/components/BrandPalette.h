#pragma once

#include <QColor>

class QPalette;
class QWidget;

namespace spendlark {

// One brand colour: a light and a dark form, sRGB bytes, opaque.
struct BrandColor {
    QRgb light;
    QRgb dark;

    // The form for the given appearance.
    QColor resolved(bool dark) const;
    // The form for the appearance the application draws in now; call at paint time.
    QColor current() const;
};

// The thirteen brand colours. Qt 6.4 has no colour-scheme query, so the appearance is read
// from the application palette (a dark window colour means the dark appearance) each time a
// colour is asked for; widgets that paint with these colours repaint on palette changes.
struct BrandPalette {
    static constexpr BrandColor canvasColors{0xFFF6F1E9, 0xFF202225};
    static constexpr BrandColor sidebarColors{0xFFEFE9DF, 0xFF292B2E};
    static constexpr BrandColor surfaceColors{0xFFFAF7F1, 0xFF2B2D31};
    static constexpr BrandColor borderColors{0xFFD5CCC0, 0xFF414347};
    static constexpr BrandColor primaryTextColors{0xFF34312D, 0xFFF3F1EB};
    static constexpr BrandColor secondaryTextColors{0xFF68625C, 0xFFA2A5AA};
    static constexpr BrandColor brandOrangeColors{0xFFF6821F, 0xFFF6821F};
    static constexpr BrandColor accentColors{0xFFA84400, 0xFFFFAD62};
    static constexpr BrandColor inkColors{0xFF202225, 0xFF202225};
    static constexpr BrandColor successColors{0xFF286B42, 0xFF8BDDA2};
    static constexpr BrandColor warningColors{0xFF8A5100, 0xFFFFD18A};
    static constexpr BrandColor dangerColors{0xFFA12F2F, 0xFFFFAAAA};
    static constexpr BrandColor accentSoftColors{0xFFF4DDC5, 0xFF49382F};

    static QColor canvas() { return canvasColors.current(); }
    static QColor sidebar() { return sidebarColors.current(); }
    static QColor surface() { return surfaceColors.current(); }
    static QColor border() { return borderColors.current(); }
    static QColor primaryTextColor() { return primaryTextColors.current(); }
    static QColor secondaryTextColor() { return secondaryTextColors.current(); }
    static QColor brandOrange() { return brandOrangeColors.current(); }
    static QColor accent() { return accentColors.current(); }
    static QColor ink() { return inkColors.current(); }
    static QColor successColor() { return successColors.current(); }
    static QColor warningColor() { return warningColors.current(); }
    static QColor dangerColor() { return dangerColors.current(); }
    static QColor accentSoft() { return accentSoftColors.current(); }

    // Whether a palette stands for the dark appearance: its window colour is dark.
    static bool isDark(const QPalette& palette);
    // The same for the application palette.
    static bool isDark();
    // Whether an event means the appearance may have changed (palette, application palette or
    // theme change); brand widgets repaint on these.
    static bool isAppearanceChange(int eventType);
};

}  // namespace spendlark
