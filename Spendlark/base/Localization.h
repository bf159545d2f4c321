#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

#include "core/model/Decimal.h"

// The one language rule, the formatting-locale rule and money formatting. Free functions;
// main thread only, or a thread whose language is pinned (DisplayLanguageScope).
namespace spendlark {

// Set only by the design-preview export ("en" or "zh"); read at every use.
extern std::optional<std::string> previewLanguageOverride;

// Chinese when the override, else the first preferred language, begins with "zh".
bool prefersChinese();
std::string localized(std::string_view english, std::string_view chinese);
// The same rule for texts that go straight into widgets.
QString localizedText(std::string_view english, std::string_view chinese);

// The override when set, else the identifier of the user's current (region) locale.
std::string formattingLocaleIdentifier();

// The language and formatting locale that the rules above give.
struct DisplayLanguage {
    bool chinese = false;
    std::string locale;
    friend bool operator==(const DisplayLanguage&, const DisplayLanguage&) = default;
};
DisplayLanguage currentDisplayLanguage();

// Pins the calling thread's language and formatting locale while it lives: a worker that
// prepares texts for the main thread uses the language they were asked in and reads no state
// that the main thread may change meanwhile.
class DisplayLanguageScope {
public:
    explicit DisplayLanguageScope(DisplayLanguage language);
    ~DisplayLanguageScope();
    DisplayLanguageScope(const DisplayLanguageScope&) = delete;
    DisplayLanguageScope& operator=(const DisplayLanguageScope&) = delete;

private:
    DisplayLanguage language_;
    const DisplayLanguage* previous_;
};

// The region locale as the C library picks it for formats: LC_ALL, else LC_MONETARY, else
// LC_NUMERIC, else LC_TIME, else LANG (the first that is set and not empty), without its
// codeset and modifier; "en" for C, POSIX or nothing. The message language (LANGUAGE,
// LC_MESSAGES) plays no part.
std::string regionLocaleIdentifier(const std::function<const char*(const char*)>& environment);

// Three ASCII letters: the only codes ICU's currency style is given. ICU reads just the first
// three characters of anything longer, which would show another currency.
bool isCurrencyCodeShaped(std::string_view currencyCode);

// ICU's currency format of the exact decimal in the formatting locale; "Unavailable" when absent.
// Any other code is shown as currencyCodeText() gives it, before the number rounded as the
// currency style rounds a code it does not know (two fraction digits).
std::string formattedAmount(const std::optional<Decimal>& amount, std::string_view currencyCode);

// formattedAmount in its parts, for a view that must keep the figure whole when room is short:
// the currency's symbol or code, and the figure (sign, digits, decimal mark, the spacing between)
// before and after it. The code is on one line and cut as oneLineCurrencyCode() cuts it, not
// isolated: `isolateCode` says whether it must be before it is shown. An absent amount is all
// figure ("Unavailable"), with no code.
struct AmountParts {
    std::string before;
    std::string code;
    std::string after;
    bool isolateCode = false;

    // The parts joined, the code isolated where it must be: formattedAmount's text.
    std::string text() const;
};
AmountParts formattedAmountParts(const std::optional<Decimal>& amount,
                                 std::string_view currencyCode);

// Test seam: replaces the user's ordered preferred languages (QLocale::uiLanguages) and the
// current locale's identifier (else read from the environment). Pass nullptr to restore the
// system's.
void setPreferredLanguagesForTesting(std::function<std::vector<std::string>()> provider);
void setCurrentLocaleForTesting(std::optional<std::string> identifier);

}  // namespace spendlark
