#include "Spendlark/base/Localization.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/unistr.h>
#include <QLocale>
#include <QStringList>

#include "Spendlark/base/RemoteText.h"

namespace spendlark {

std::optional<std::string> previewLanguageOverride;

namespace {

thread_local const DisplayLanguage* pinnedLanguage = nullptr;

std::function<std::vector<std::string>()>& languagesProvider() {
    static std::function<std::vector<std::string>()> provider;
    return provider;
}

std::optional<std::string>& currentLocaleOverride() {
    static std::optional<std::string> identifier;
    return identifier;
}

// The first of the user's ordered preferred languages, or "en" when there are none.
std::string firstPreferredLanguage() {
    if (const auto& provider = languagesProvider()) {
        auto languages = provider();
        return languages.empty() ? std::string("en") : languages.front();
    }
    const QStringList languages = QLocale::system().uiLanguages();
    return languages.isEmpty() ? std::string("en") : languages.front().toStdString();
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string toUTF8(const icu::UnicodeString& text, int32_t start, int32_t limit) {
    return toUTF8(text.tempSubStringBetween(start, limit));
}

// The decimal in the locale's number format, for a code the currency style refuses: rounded
// as that style rounds a code it does not know, so every amount of the page has the same
// fraction digits.
AmountParts plainAmountParts(const icu::Locale& locale, const std::string& digits,
                             std::string_view currencyCode) {
    UErrorCode status = U_ZERO_ERROR;
    auto text = icu::number::NumberFormatter::withLocale(locale)
                    .precision(icu::number::Precision::fixedFraction(2))
                    .formatDecimal(icu::StringPiece(digits), status)
                    .toString(status);
    std::string number = U_SUCCESS(status) ? toUTF8(text) : digits;
    // The code is outside text: on one line, short and in a direction run of its own, so
    // the figure stays in view and in its own order whatever the code holds.
    const QString code = oneLineCurrencyCode(
        QString::fromUtf8(currencyCode.data(), static_cast<qsizetype>(currencyCode.size())));
    if (code.isEmpty()) {
        return {{}, {}, std::move(number), false};
    }
    return {{}, code.toStdString(), "\u00a0" + number, currencyCodeNeedsIsolate(code)};
}

}  // namespace

bool prefersChinese() {
    if (pinnedLanguage != nullptr) {
        return pinnedLanguage->chinese;
    }
    const std::string code =
        previewLanguageOverride ? *previewLanguageOverride : firstPreferredLanguage();
    return code.starts_with("zh");
}

std::string localized(std::string_view english, std::string_view chinese) {
    return std::string(prefersChinese() ? chinese : english);
}

QString localizedText(std::string_view english, std::string_view chinese) {
    const auto text = prefersChinese() ? chinese : english;
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string regionLocaleIdentifier(const std::function<const char*(const char*)>& environment) {
    std::string name;
    for (const char* variable : {"LC_ALL", "LC_MONETARY", "LC_NUMERIC", "LC_TIME", "LANG"}) {
        const char* value = environment(variable);
        if (value != nullptr && *value != '\0') {
            name = value;
            break;
        }
    }
    // "de_DE.UTF-8@euro" names the locale de_DE; ICU wants neither codeset nor modifier.
    name = name.substr(0, name.find_first_of(".@"));
    // LANG=C (common on fresh installs) names no region; ICU would format with its root
    // locale ("$ 1234.50"), so the application's own default language stands in.
    if (name.empty() || name == "C" || name == "POSIX") {
        return "en";
    }
    return name;
}

std::string formattingLocaleIdentifier() {
    if (pinnedLanguage != nullptr) {
        return pinnedLanguage->locale;
    }
    if (previewLanguageOverride) {
        return *previewLanguageOverride;
    }
    if (currentLocaleOverride()) {
        return regionLocaleIdentifier([](const char* variable) {
            return std::string_view(variable) == "LC_ALL" ? currentLocaleOverride()->c_str()
                                                          : nullptr;
        });
    }
    // Qt's system locale follows the message language on Linux; formats follow the region
    // categories, as the C library reads them.
    return regionLocaleIdentifier([](const char* variable) { return std::getenv(variable); });
}

DisplayLanguage currentDisplayLanguage() {
    return {prefersChinese(), formattingLocaleIdentifier()};
}

DisplayLanguageScope::DisplayLanguageScope(DisplayLanguage language)
    : language_(std::move(language)), previous_(pinnedLanguage) {
    pinnedLanguage = &language_;
}

DisplayLanguageScope::~DisplayLanguageScope() {
    pinnedLanguage = previous_;
}

bool isCurrencyCodeShaped(std::string_view currencyCode) {
    return currencyCode.size() == 3 &&
           std::all_of(currencyCode.begin(), currencyCode.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

std::string AmountParts::text() const {
    if (!isolateCode) {
        return before + code + after;
    }
    return before + isolatedText(QString::fromStdString(code)).toStdString() + after;
}

std::string formattedAmount(const std::optional<Decimal>& amount, std::string_view currencyCode) {
    return formattedAmountParts(amount, currencyCode).text();
}

AmountParts formattedAmountParts(const std::optional<Decimal>& amount,
                                 std::string_view currencyCode) {
    if (!amount) {
        return {{}, {}, localized("Unavailable", "暂不可用"), false};
    }
    // ICU takes the decimal's own digits, so no amount passes through a double.
    const std::string digits = amount->toString();
    const icu::Locale locale(formattingLocaleIdentifier().c_str());
    // ICU reads only the first three letters of a longer code, which would show another
    // currency; such codes get the plain number beside the code as given.
    if (!isCurrencyCodeShaped(currencyCode)) {
        return plainAmountParts(locale, digits, currencyCode);
    }
    UErrorCode status = U_ZERO_ERROR;
    // Building a formatter costs far more than formatting; lists format hundreds of amounts
    // in a few locale and currency pairs.
    thread_local std::map<std::string, icu::number::LocalizedNumberFormatter> formatters;
    std::string cacheKey = std::string(locale.getName()) + "|" + std::string(currencyCode);
    auto found = formatters.find(cacheKey);
    if (found == formatters.end()) {
        icu::CurrencyUnit unit(icu::StringPiece(currencyCode.data(), 3), status);
        if (U_FAILURE(status)) {
            return plainAmountParts(locale, digits, currencyCode);
        }
        found = formatters
                    .emplace(std::move(cacheKey),
                             icu::number::NumberFormatter::withLocale(locale).unit(unit))
                    .first;
    }
    const icu::number::FormattedNumber formatted =
        found->second.formatDecimal(icu::StringPiece(digits), status);
    const icu::UnicodeString text = formatted.toString(status);
    if (U_FAILURE(status)) {
        return plainAmountParts(locale, digits, currencyCode);
    }
    icu::ConstrainedFieldPosition field;
    field.constrainField(UFIELD_CATEGORY_NUMBER, UNUM_CURRENCY_FIELD);
    if (!formatted.nextPosition(field, status) || U_FAILURE(status)) {
        return {{}, {}, toUTF8(text), false};
    }
    return {toUTF8(text, 0, field.getStart()), toUTF8(text, field.getStart(), field.getLimit()),
            toUTF8(text, field.getLimit(), text.length()), false};
}

void setPreferredLanguagesForTesting(std::function<std::vector<std::string>()> provider) {
    languagesProvider() = std::move(provider);
}

void setCurrentLocaleForTesting(std::optional<std::string> identifier) {
    currentLocaleOverride() = std::move(identifier);
}

}  // namespace spendlark
