/*
 * Checks that a missing amount reads "Unavailable" in English rather than as some zero sum.
 */
#include <gtest/gtest.h>

#include "Spendlark/model/Localization.h"

namespace spendlark {
namespace {

TEST(Localization, UnavailableAmountIsNeverZero) {
    previewLanguageOverride = "en";
    EXPECT_EQ(formattedAmount(std::nullopt, "USD"), "Unavailable");
    previewLanguageOverride.reset();
}

}  // namespace
}  // namespace spendlark
