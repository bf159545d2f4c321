/*
 * Picks the light or dark form of a brand colour from the lightness of the application's window
 * colour, read anew at each call, so that no stored choice can go stale.
 */
#include "Spendlark/components/BrandPalette.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace spendlark {

QColor BrandColor::resolved(bool isDarkAppearance) const {
    return QColor::fromRgb(isDarkAppearance ? dark : light);
}

QColor BrandColor::current() const {
    return resolved(BrandPalette::isDark());
}

bool BrandPalette::isDark(const QPalette& palette) {
    // Lightness runs from 0 to 255, so 128 splits it in half.
    return palette.color(QPalette::Active, QPalette::Window).lightness() < 128;
}

bool BrandPalette::isDark() {
    return isDark(QGuiApplication::palette());
}

bool BrandPalette::isAppearanceChange(int eventType) {
    return eventType == QEvent::PaletteChange || eventType == QEvent::ApplicationPaletteChange ||
           eventType == QEvent::ThemeChange || eventType == QEvent::StyleChange;
}

}  // namespace spendlark
