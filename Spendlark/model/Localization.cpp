/*
 * Chooses between the two wordings a caller passes in, by one global language override that is
 * read afresh at each call. Only the exact value "zh" selects Chinese; no override, or another tag
 * such as "zh-Hans", gives English.
 */
#include "Spendlark/model/Localization.h"

namespace spendlark {

std::optional<std::string> previewLanguageOverride;

bool prefersChinese() { return previewLanguageOverride == "zh"; }
std::string localized(std::string_view english, std::string_view chinese) { return std::string(prefersChinese() ? chinese : english); }
QString localizedText(std::string_view english, std::string_view chinese) { return QString::fromStdString(localized(english, chinese)); }
std::string formattingLocaleIdentifier() { return previewLanguageOverride.value_or("en_US"); }
// An absent amount gives the localized word alone, without the currency code.
std::string formattedAmount(const std::optional<Decimal>& amount, std::string_view currencyCode) { return amount ? amount->toString() + " " + std::string(currencyCode) : localized("Unavailable", "暂不可用"); }
void setPreferredLanguagesForTesting(std::function<std::vector<std::string>()>) {}
void setCurrentLocaleForTesting(std::optional<std::string>) {}

}  // namespace spendlark
