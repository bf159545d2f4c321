#pragma once

#include <QColor>

namespace spendlark {

// The brand colours; each one has a light and a dark form.
struct BrandPalette {
    static bool isDark();
};

}  // namespace spendlark
