/*
 * Checks which language texts appear in and which locale shapes amounts. The preview override and
 * the two testing seams are process-wide state that the tested functions consult when called, so a
 * test sets them first, then calls, and the fixture clears them afterwards. The table tests
 * compare whole strings, no-break spaces included. The later tests pass currency codes that the
 * currency style refuses, or that carry control and direction marks, and check that the figure
 * stays readable beside them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <QString>
#include <QtGlobal>

#include "Spendlark/base/Localization.h"

namespace spendlark {
namespace {

// Every test starts and ends with the system's settings and no override.
class LocalizationTest : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so a test that stops early does not leave its language or
    // locale to the next one.
    void TearDown() override {
        previewLanguageOverride.reset();
        setPreferredLanguagesForTesting(nullptr);
        setCurrentLocaleForTesting(std::nullopt);
    }
    // The lambda keeps its own copy of the list, because it is called after this function has
    // returned and its parameter is gone.
    static void prefer(std::vector<std::string> languages) {
        setPreferredLanguagesForTesting([languages] { return languages; });
    }
};

TEST_F(LocalizationTest, OnlyTheFirstPreferredLanguageCountsAndOnlyAZhPrefixIsChinese) {
    struct Case {
        std::vector<std::string> languages;
        bool chinese;
    };
    // The row "en-CN", "zh-Hans" holds two traps: a Chinese region on an English language, and
    // Chinese in second place. Neither makes the texts Chinese.
    const Case cases[] = {
        {{"zh-Hant-HK", "en"}, true},
        {{"en-CN", "zh-Hans"}, false},
        {{"zh"}, true},
        {{"zh-Hans-CN"}, true},
        {{"zh-Hant-TW"}, true},
        {{"zh-HK"}, true},
        {{"ja-JP", "zh-Hans"}, false},
        {{"en-GB"}, false},
        {{"ZH-Hans"}, false},  // the prefix test is case-sensitive
        {{}, false},           // no preferred language: English
    };
    for (const auto& c : cases) {
        prefer(c.languages);
        // Calling front() on an empty vector is undefined, so the row without languages gets a
        // label of its own.
        const std::string first = c.languages.empty() ? "(none)" : c.languages.front();
        EXPECT_EQ(localized("Refresh", "刷新"), c.chinese ? "刷新" : "Refresh") << first;
        EXPECT_EQ(localizedText("Refresh", "刷新").toStdString(), c.chinese ? "刷新" : "Refresh")
            << first;
    }
}

TEST_F(LocalizationTest, OverrideWinsOverTheSystemUntilItIsCleared) {
    prefer({"en-US"});
    // The system side is English in both language and region here, so a Chinese result below can
    // come only from the override.
    setCurrentLocaleForTesting("en_US");
    previewLanguageOverride = "zh";
    EXPECT_EQ(localized("Refresh", "刷新"), "刷新");
    EXPECT_EQ(formattingLocaleIdentifier(), "zh");
    // The symbol tells the locales apart: "zh" writes US$ where en_US would write a plain $.
    EXPECT_EQ(formattedAmount(Decimal::fromString("1234.5"), "USD"), "US$1,234.50");

    previewLanguageOverride = "en";
    // Now the system prefers Chinese while the override says English, the reverse of the first
    // half.
    prefer({"zh-Hans"});
    EXPECT_EQ(localized("Refresh", "刷新"), "Refresh");
    EXPECT_EQ(formattingLocaleIdentifier(), "en");

    // Once cleared, the two settings underneath show through separately: the text follows zh-Hans,
    // the locale is still the en_US set at the start.
    previewLanguageOverride.reset();
    EXPECT_EQ(localized("Refresh", "刷新"), "刷新");
    EXPECT_EQ(formattingLocaleIdentifier(), "en_US");
}

TEST_F(LocalizationTest, FormattingFollowsTheRegionLocaleNotTheLanguage) {
    prefer({"zh-Hans-CN"});
    setCurrentLocaleForTesting("en_US");
    EXPECT_EQ(localized("Refresh", "刷新"), "刷新");
    EXPECT_EQ(formattedAmount(Decimal::fromString("1234.5"), "USD"), "$1,234.50");
    // The Chinese preference stays in place while the region changes, so the swapped separators
    // and the trailing symbol come from de_DE alone.
    setCurrentLocaleForTesting("de_DE");
    EXPECT_EQ(formattedAmount(Decimal::fromString("1234.5"), "EUR"), "1.234,50\u00a0€");
}

TEST_F(LocalizationTest, TheRegionLocaleComesFromTheFormatCategoriesNeverTheMessageLanguage) {
    using Environment = std::map<std::string, std::string>;
    // A base with the three format categories set and no LANG, so a row can add a language or
    // LC_ALL and show whether it changes the result.
    const Environment usFormats = {
        {"LC_MONETARY", "en_US.UTF-8"}, {"LC_NUMERIC", "en_US.UTF-8"}, {"LC_TIME", "en_US.UTF-8"}};
    struct Case {
        const char* name;
        Environment environment;
        const char* identifier;
        const char* amount;  // 1234.5 USD in that locale
    };
    // The base is taken by value, so usFormats stays unchanged between rows. A map's insert skips
    // keys that are already present: this helper can add variables but not replace one of the
    // base.
    auto with = [](Environment base, const Environment& more) {
        base.insert(more.begin(), more.end());
        return base;
    };
    // Together the rows fix the order LC_ALL, LC_MONETARY, LC_NUMERIC, LC_TIME, LANG, with the
    // first non-empty value taken. In "time before LANG", LC_TIME gives en_GB, which writes
    // US$1,234.50; had LANG won, the amount would read in the German form. The encoding and
    // modifier are cut off, so "de_DE.UTF-8@euro" becomes de_DE.
    const std::vector<Case> cases = {
        {"Chinese language, US formats", with(usFormats, {{"LANG", "zh_CN.UTF-8"}}), "en_US",
         "$1,234.50"},
        {"US language, German formats",
         {{"LANG", "en_US.UTF-8"},
          {"LC_MONETARY", "de_DE.UTF-8"},
          {"LC_NUMERIC", "de_DE.UTF-8"},
          {"LC_TIME", "de_DE.UTF-8"}},
         "de_DE",
         "1.234,50\u00a0$"},
        {"LANGUAGE names the texts only",
         {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "zh_TW:de"}},
         "de_DE",
         "1.234,50\u00a0$"},
        {"LC_MESSAGES names the texts only",
         {{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}},
         "de_DE",
         "1.234,50\u00a0$"},
        {"LC_ALL wins", with(usFormats, {{"LC_ALL", "de_DE.UTF-8"}, {"LANG", "zh_CN"}}), "de_DE",
         "1.234,50\u00a0$"},
        {"an empty LC_ALL is not set", with(usFormats, {{"LC_ALL", ""}}), "en_US", "$1,234.50"},
        {"monetary before numeric",
         {{"LC_MONETARY", "de_DE.UTF-8"}, {"LC_NUMERIC", "en_US.UTF-8"}},
         "de_DE",
         "1.234,50\u00a0$"},
        {"numeric, then time",
         {{"LC_TIME", "en_GB.UTF-8"}, {"LC_NUMERIC", "de_DE"}, {"LANG", "en_US.UTF-8"}},
         "de_DE",
         "1.234,50\u00a0$"},
        {"time before LANG",
         {{"LC_TIME", "en_GB.UTF-8"}, {"LANG", "de_DE.UTF-8"}},
         "en_GB",
         "US$1,234.50"},
        {"modifier dropped", {{"LANG", "de_DE.UTF-8@euro"}}, "de_DE", "1.234,50\u00a0$"},
        {"C", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "de"}}, "en", "$1,234.50"},
        {"POSIX", {{"LC_ALL", "POSIX"}}, "en", "$1,234.50"},
        {"nothing set", {}, "en", "$1,234.50"},
    };
    for (const auto& c : cases) {
        // Behaves like getenv: null for a variable that is not set, which differs from one set to
        // an empty text. The returned pointer belongs to the row's map and stays valid while the
        // row does.
        const auto environment = [&c](const char* name) -> const char* {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        };
        const std::string identifier = regionLocaleIdentifier(environment);
        EXPECT_EQ(identifier, c.identifier) << c.name;
        // Feeds the derived identifier back in, so each row also proves that the formatter accepts
        // it.
        setCurrentLocaleForTesting(identifier);
        EXPECT_EQ(formattedAmount(Decimal::fromString("1234.5"), "USD"), c.amount) << c.name;
    }
}

TEST_F(LocalizationTest, TheProcessEnvironmentDecidesWithoutTheTestSeam) {
    const char* names[] = {"LC_ALL", "LC_MONETARY", "LC_NUMERIC", "LC_TIME", "LANG", "LANGUAGE"};
    std::map<std::string, QByteArray> saved;
    // The environment belongs to the whole process. All six variables are saved and removed first,
    // so the machine's own settings cannot decide the result.
    for (const char* name : names) {
        saved[name] = qgetenv(name);
        qunsetenv(name);
    }
    qputenv("LANG", "zh_CN.UTF-8");
    qputenv("LANGUAGE", "zh_CN");
    qputenv("LC_NUMERIC", "de_DE.UTF-8");
    // LC_ALL and LC_MONETARY are unset, so LC_NUMERIC is the first one found and beats the Chinese
    // LANG. A failed EXPECT continues, so the restore below still runs.
    EXPECT_EQ(formattingLocaleIdentifier(), "de_DE");
    for (const char* name : names) {
        // qgetenv returns a null array for an unset variable and an empty one for a variable set
        // to nothing; isNull keeps the two apart when restoring.
        if (saved[name].isNull()) {
            qunsetenv(name);
        } else {
            qputenv(name, saved[name]);
        }
    }
}

TEST_F(LocalizationTest, TheCLocaleFormatsAsEnglishNotAsIcuRoot) {
    for (const char* name : {"C", "POSIX", "C.UTF-8"}) {
        setCurrentLocaleForTesting(name);
        EXPECT_EQ(formattedAmount(Decimal::fromString("1234.5"), "USD"), "$1,234.50") << name;
    }
}

TEST_F(LocalizationTest, AbsentAmountIsUnavailableInTheChosenLanguageAndZeroIsAnAmount) {
    setCurrentLocaleForTesting("en_US");
    prefer({"en-US"});
    EXPECT_EQ(formattedAmount(std::nullopt, "USD"), "Unavailable");
    EXPECT_EQ(formattedAmount(Decimal(0), "USD"), "$0.00");
    // Only the language changes. The word for a missing amount switches with it, while zero keeps
    // its en_US form.
    prefer({"zh-Hans"});
    EXPECT_EQ(formattedAmount(std::nullopt, "USD"), "暂不可用");
    EXPECT_EQ(formattedAmount(Decimal(0), "USD"), "$0.00");
}

TEST_F(LocalizationTest, AmountsInEnglishAndChinese) {
    struct Case {
        const char* amount;
        const char* code;
        const char* english;  // locale "en"
        const char* chinese;  // locale "zh"
    };
    // Fraction digits depend on the currency: none for JPY, three for KWD, so 1.2346 becomes
    // 1.235. The local symbol is short and the foreign one is marked: CNY is CN¥ in English but ¥
    // in Chinese.
    const Case cases[] = {
        {"1234.5", "USD", "$1,234.50", "US$1,234.50"},
        {"1234", "JPY", "¥1,234", "JP¥1,234"},                  // no fraction digits
        {"1.2346", "KWD", "KWD\u00a01.235", "KWD\u00a01.235"},  // three
        {"-42.1", "USD", "-$42.10", "-US$42.10"},
        {"88.8", "CNY", "CN¥88.80", "¥88.80"},
        // Half to even on the exact decimal: as a double 0.295 lies below the half.
        {"0.295", "USD", "$0.30", "US$0.30"},
        // Beyond a double's 17 digits.
        {"12345678901234567.89", "USD", "$12,345,678,901,234,567.89",
         "US$12,345,678,901,234,567.89"},
        // A code nobody issues is passed on as it is.
        {"1", "XYZ", "XYZ\u00a01.00", "XYZ\u00a01.00"},
    };
    for (const auto& c : cases) {
        // The override sets the formatting locale as well as the language, so the region seam is
        // not needed here.
        previewLanguageOverride = "en";
        EXPECT_EQ(formattedAmount(Decimal::fromString(c.amount), c.code), c.english)
            << c.amount << " " << c.code;
        previewLanguageOverride = "zh";
        EXPECT_EQ(formattedAmount(Decimal::fromString(c.amount), c.code), c.chinese)
            << c.amount << " " << c.code;
    }
}

TEST_F(LocalizationTest, ACodeTheCurrencyStyleRefusesStillShowsTheAmountAndTheCode) {
    previewLanguageOverride = "en";
    for (const char* code : {"US", "", "DOLLARS", "U$D"}) {
        const auto text = formattedAmount(Decimal::fromString("1234.5"), code);
        // The searched text leaves out the last digit, so it matches both 1,234.5 and 1,234.50.
        EXPECT_NE(text.find("1,234.5"), std::string::npos) << code << ": " << text;
        EXPECT_NE(text.find(code), std::string::npos) << code << ": " << text;
    }
}

// A forecast is an exact quotient with many digits; a code the currency style refuses still
// shows it rounded as the style rounds an unknown code, half to even.
TEST_F(LocalizationTest, ACodeTheCurrencyStyleRefusesIsRoundedLikeAnyAmount) {
    struct Case {
        const char* amount;
        const char* code;
        const char* language;
        const char* shown;
    };
    // 0.125 lies exactly between 0.12 and 0.13 and goes to the even 0.12; rounding halves up would
    // give 0.13. Plain letters stand bare before the no-break space, "U$D" is wrapped in isolate
    // marks, and an empty code leaves no space behind.
    const Case cases[] = {
        {"107.767142857142858576", "DOLLARS", "en", "DOLLARS\u00a0107.77"},
        {"107.767142857142858576", "DOLLARS", "zh", "DOLLARS\u00a0107.77"},
        {"1234.5", "US", "en", "US\u00a01,234.50"},
        {"0.125", "U$D", "en", "\u2068U$D\u2069\u00a00.12"},
        {"-3", "", "en", "-3.00"},
        {"1", "XYZ", "en", "XYZ\u00a01.00"},  // the style's own rounding, for comparison
    };
    for (const auto& c : cases) {
        previewLanguageOverride = c.language;
        EXPECT_EQ(formattedAmount(Decimal::fromString(c.amount), c.code), c.shown)
            << c.amount << " " << c.code << " " << c.language;
    }
}

// The parts a view lays out: the figure around the currency's symbol or code, joined back
// into formattedAmount's text.
TEST_F(LocalizationTest, AnAmountsPartsAreItsFigureAroundTheCode) {
    struct Case {
        std::optional<std::string> amount;
        std::string code;
        const char* language;
        AmountParts parts;
    };
    // A minus sign goes into the first part, and the no-break space belongs to the part after the
    // code. A code of 100 letters is cut to 10 plus an ellipsis and flagged for isolation. A
    // missing amount puts its whole text in the last part and leaves the code empty.
    const Case cases[] = {
        {"92.54", "USD", "en", {"", "$", "92.54", false}},
        {"-42.1", "USD", "zh", {"-", "US$", "42.10", false}},
        {"1.2346", "KWD", "en", {"", "KWD", "\u00a01.235", false}},
        {"92.54", "DOLLARS", "en", {"", "DOLLARS", "\u00a092.54", false}},
        {"92.54", "\u2E3B\u2E3B", "en", {"", "\u2E3B\u2E3B", "\u00a092.54", true}},
        {"92.54",
         std::string(100, 'W'),
         "en",
         {"", std::string(10, 'W') + "\u2026", "\u00a092.54", true}},
        {"92.54", "", "en", {"", "", "92.54", false}},
        {std::nullopt, "USD", "en", {"", "", "Unavailable", false}},
    };
    for (const auto& c : cases) {
        previewLanguageOverride = c.language;
        const std::optional<Decimal> amount =
            c.amount ? std::optional(Decimal::fromString(*c.amount)) : std::nullopt;
        const AmountParts parts = formattedAmountParts(amount, c.code);
        // Shortens the label, so the code of 100 letters does not flood a failure message.
        SCOPED_TRACE(c.code.substr(0, 12) + " " + c.language);
        EXPECT_EQ(parts.before, c.parts.before);
        EXPECT_EQ(parts.code, c.parts.code);
        EXPECT_EQ(parts.after, c.parts.after);
        EXPECT_EQ(parts.isolateCode, c.parts.isolateCode);
        // Ties the two functions together: joining the parts must give exactly the one-string
        // form.
        EXPECT_EQ(parts.text(), formattedAmount(amount, c.code));
    }
}

// Whether the text at `at` is outside every direction run the text opens: no isolate,
// embedding or override reaches it (the paragraph rules of the bidi algorithm, as far as the
// explicit marks go).
bool reachedByNoRun(const std::u16string& text, std::size_t at) {
    std::vector<char> open;  // 'i' for an isolate, 'e' for an embedding or override
    // Stops before `at`, so a mark at that position does not count; passing the text's length
    // examines all of it.
    for (std::size_t i = 0; i < at; ++i) {
        const char16_t c = text[i];
        if (c >= 0x2066 && c <= 0x2068) {
            open.push_back('i');
        } else if (c >= 0x202A && c <= 0x202E) {
            open.push_back('e');
        } else if (c == 0x202C) {
            if (!open.empty() && open.back() == 'e') {
                open.pop_back();
            }
        } else if (c == 0x2069) {
            // A closing mark ends the innermost open isolate and whatever was opened inside it:
            // with "i", "e" on the stack both go. Without an open isolate it is ignored.
            const auto isolate = std::find(open.rbegin(), open.rend(), 'i');
            if (isolate != open.rend()) {
                // A reverse iterator's base() points one element further on, so std::next is
                // needed to erase from the isolate itself.
                open.erase(std::next(isolate).base(), open.end());
            }
        }
    }
    return open.empty();
}

TEST_F(LocalizationTest, AHostileCurrencyCodeNeitherHidesNorReordersTheFigure) {
    previewLanguageOverride = "en";
    struct Case {
        const char* name;
        std::string code;
    };
    // The row with a NUL passes its length of 4, because a string built from a bare literal would
    // stop at "US". The last row is a single mark that takes three bytes in UTF-8, so a byte
    // length of three does not make it a normal code.
    const std::vector<Case> cases = {
        {"40 line breaks", "USD" + std::string(40, '\n')},
        {"line breaks first", std::string(40, '\n') + "USD"},
        {"carriage returns and tabs", "US\r\n\tD\v\f"},
        {"line and paragraph separators", "USD\u2028\u2029\u0085x"},
        {"right-to-left override", "\u202EUSD"},
        {"override after a stray closer", "\u2069\u202EUSD"},
        {"isolates left open", "\u2066\u2067\u2068USD"},
        {"every isolate mark", "\u2066U\u2069\u2067S\u2069\u2068D\u2069\u2069\u2069"},
        {"20 KB", std::string(20 * 1024, 'X')},
        {"20 KB of line breaks", std::string(20 * 1024, '\n')},
        {"NUL", std::string("US\0D", 4)},
        {"a code of three bytes", "\u202E"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = formattedAmount(Decimal::fromString("92.54"), c.code);
        // Positions and lengths below are in UTF-16 units, where each direction mark is one unit.
        // A cut code gives 10 characters, an ellipsis, two isolate marks, a no-break space and 5
        // for the figure: 19, within the limit of 20.
        const std::u16string shown = QString::fromStdString(text).toStdU16String();
        const auto figure = shown.find(u"92.54");
        // Must stop the test here: with npos as the position, the scan below would read past the
        // end of the text.
        ASSERT_NE(figure, std::u16string::npos) << text;
        EXPECT_TRUE(reachedByNoRun(shown, figure)) << text;
        // Also checked at the end, so that no run stays open and reaches text placed after the
        // amount.
        EXPECT_TRUE(reachedByNoRun(shown, shown.size())) << text;
        // One short line: the code is cut, and nothing in it breaks or hides the line.
        EXPECT_LE(shown.size(), 20u) << text;
        for (char16_t ch : shown) {
            // Covers the C0 controls, DEL and the C1 controls, among them U+0085, and the two
            // Unicode separators that break lines.
            EXPECT_FALSE(ch < 0x20 || (ch >= 0x7F && ch < 0xA0) || ch == 0x2028 || ch == 0x2029)
                << "U+" << std::hex << static_cast<int>(ch);
        }
    }
    // These are plain letters, yet they are isolated because the code was cut; the uncut DOLLARS
    // above stands bare.
    const std::string cut = formattedAmount(Decimal::fromString("1"), std::string(100, 'X'));
    EXPECT_EQ(cut, "\u2068" + std::string(10, 'X') + "\u2026\u2069\u00a01.00");
}

}  // namespace
}  // namespace spendlark
