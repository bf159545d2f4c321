#include "Spendlark/components/BrandPalette.h"

#include <QGuiApplication>
#include <QPalette>

namespace spendlark {

bool BrandPalette::isDark() {
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

}  // namespace spendlark
