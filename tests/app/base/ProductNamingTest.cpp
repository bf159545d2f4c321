/*
 * Checks how raw product names turn into families, labels and sorted usage rows. The naming tests
 * pass a small hand-written catalog or none, so the expected matches can be read off the fixture;
 * one test uses the bundled catalog instead. The display language is process-wide state, held by a
 * ScopedLanguage that must exist before the call whose text is checked. The row tests wrap product
 * totals in a billing snapshot for one March cycle, first checking when rows exist at all, then
 * their order, costs and source labels.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Spendlark/base/Localization.h"
#include "Spendlark/base/ProductNaming.h"

namespace spendlark {
namespace {

// Sets the display language for one scope, also when a failed ASSERT leaves the test early. The
// destructor clears the override instead of restoring an earlier one, so a nested instance would
// end the outer one's language too.
class ScopedLanguage {
public:
    explicit ScopedLanguage(const char* language) { previewLanguageOverride = language; }
    ~ScopedLanguage() { previewLanguageOverride.reset(); }
};

// A catalog written in the families and keys the naming rules know, plus the traps: an
// "images" family without the "images-" key prefix, a family in the wrong letter case, and a
// name that only repeats its family.
ProductCatalog fixtureCatalog() {
    // Arguments are in the order key, name, family, aliases. They are taken by value and moved on,
    // so the literals below need no further copies.
    auto product = [](std::string key, std::string name, std::string family,
                      std::vector<std::string> aliases) {
        return CatalogProduct{std::move(key), std::move(name), std::move(family),
                              std::move(aliases)};
    };
    return ProductCatalog({
        product("workers-standard-requests", "Workers Standard Requests", "workers",
                {"workers standard req"}),
        product("workers-cpu-ms", "Workers CPU", "workers", {"workers cpu"}),
        product("workers", "Workers", "workers", {"workers paid"}),
        product("kv-read-operations", "KV Reads", "kv", {"kv read"}),
        product("kv-namespaces", "workers kv", "kv", {"kv namespace"}),
        product("r2-class-a-operations", "R2 Class A", "r2", {"r2 class a"}),
        product("d1-rows-read", "D1 Rows Read", "d1", {"d1 read"}),
        product("do-compute-duration", "Durable Objects Duration", "do", {"do duration"}),
        product("images-transformed", "Images Transformed", "images", {"image transform"}),
        product("images-stored", "Images Stored", "images", {"image stor"}),
        product("stream-images", "Stream Images", "images", {"stream image"}),
        product("queues", "Queues", "Workers", {"queue"}),
    });
}

TEST(TrimmedServiceName, DropsOnlyTheLastFlatQualifier) {
    // Only a group at the very end counts, and only one is removed, so "R2 (Class A) (EU)" keeps
    // "(Class A)". "A (b (c))" stays whole because its last group contains another. Outer white
    // space goes too, including the ideographic space U+3000.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Workers Standard (requests)", "Workers Standard"},
        {"R2 (Class A) (EU)", "R2 (Class A)"},
        {"  KV (Storage)  ", "KV"},
        {"A (b (c))", "A (b (c))"},
        {"(x)", ""},
        {"(beta)", ""},
        {"D1\t(rows read)\n", "D1"},
        {"Images (transformed) extra", "Images (transformed) extra"},
        {"\u3000Stream\u3000", "Stream"},
        {"", ""},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(trimmedServiceName(name), expected) << name;
    }
}

TEST(ProductFamily, DirectNamesWithoutACatalogAndCatalogFamiliesWithOne) {
    const ProductCatalog catalog = fixtureCatalog();
    // A null catalog means the name is judged on its own.
    struct Case {
        const char* name;
        const ProductCatalog* catalog;
        const char* family;
    };
    // Without a catalog a few names are recognised directly, after trimming and in any letter
    // case, but "Workers" is not one of them. With one, aliases help: "D1 Read Rows" is not a
    // catalog name, but it begins with the alias "d1 read" and so lands in d1.
    const std::vector<Case> cases{
        {"R2", nullptr, "r2"},
        {" r2 ", nullptr, "r2"},
        {"R2 (Class A)", nullptr, "r2"},
        {"KV", nullptr, "kv"},
        {"images (stored)", nullptr, "images"},
        {"Workers", nullptr, "other"},
        {"Foo (bar)", nullptr, "other"},
        {"(beta)", &catalog, "other"},
        {"Workers Standard Requests", &catalog, "workers"},
        {"Workers Paid (requests)", &catalog, "workers"},
        {"KV Read Operations", &catalog, "kv"},
        {"R2 Class A Operations", &catalog, "r2"},
        {"D1 Read Rows", &catalog, "d1"},
        {"DO Duration", &catalog, "do"},
        {"Image Transformations", &catalog, "images"},
        {"Image Storage", &catalog, "images"},
        // Family "images" but no "images-" key: not recognised as Images.
        {"Stream Images", &catalog, "other"},
        // Families compare exactly: "Workers" is not "workers".
        {"Queues", &catalog, "other"},
        {"Something Else", &catalog, "other"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(productFamily(c.name, c.catalog), c.family) << c.name;
    }
}

TEST(ProductNames, DetailAndDisplayNamesInBothLanguages) {
    const ProductCatalog catalog = fixtureCatalog();
    struct Case {
        const char* name;
        const ProductCatalog* catalog;
        const char* englishDetail;
        const char* chineseDetail;
        const char* englishDisplay;
        const char* chineseDisplay;
    };
    // The detail name is the short label and the display name puts the family before it. For
    // "workers cpu (ms)" the qualifier is dropped, the alias leads to the key workers-cpu-ms, and
    // the label becomes "CPU time" instead of the catalog's "Workers CPU". "KV Namespace" has the
    // catalog name "workers kv", which equals its family's "Workers KV" but for case, so the
    // family is not written twice.
    const std::vector<Case> cases{
        {"Workers Standard Requests", &catalog, "Requests", "请求", "Workers · Requests",
         "Workers · 请求"},
        {"workers cpu (ms)", &catalog, "CPU time", "CPU 时间", "Workers · CPU time",
         "Workers · CPU 时间"},
        {"KV Read Operations", &catalog, "Reads", "读取", "Workers KV · Reads",
         "Workers KV · 读取"},
        {"R2 Class A Operations", &catalog, "Class A operations", "A 类操作",
         "R2 · Class A operations", "R2 · A 类操作"},
        {"D1 Read Rows", &catalog, "Rows read", "读取行数", "D1 · Rows read", "D1 · 读取行数"},
        {"DO Duration", &catalog, "Compute duration", "计算时长",
         "Durable Objects · Compute duration", "Durable Objects · 计算时长"},
        {"Image Transformations", &catalog, "Transformations", "转换", "Images · Transformations",
         "Images · 转换"},
        // Keys outside the table keep the catalog name in both languages; a name equal to its
        // family in another case shows the family alone.
        {"Image Storage", &catalog, "Images Stored", "Images Stored", "Images · Images Stored",
         "Images · Images Stored"},
        {"Workers Paid", &catalog, "Workers", "Workers", "Workers", "Workers"},
        {"KV Namespace", &catalog, "workers kv", "workers kv", "Workers KV", "Workers KV"},
        {"Queues", &catalog, "Queues", "Queues", "Other services · Queues", "其他服务 · Queues"},
        // Unknown products keep their qualifier; empty names become "Unknown service".
        {"Foo", &catalog, "Foo", "Foo", "Other services · Foo", "其他服务 · Foo"},
        {" Foo (bar) ", nullptr, "Foo (bar)", "Foo (bar)", "Other services · Foo (bar)",
         "其他服务 · Foo (bar)"},
        {"R2 (Class A)", nullptr, "R2 (Class A)", "R2 (Class A)", "R2 · R2 (Class A)",
         "R2 · R2 (Class A)"},
        {"kv", nullptr, "kv", "kv", "Workers KV · kv", "Workers KV · kv"},
        {"(beta)", &catalog, "Unknown service", "未知服务", "Other services · Unknown service",
         "其他服务 · 未知服务"},
    };
    for (const Case& c : cases) {
        {
            // The inner block ends the English scope before the Chinese one begins, because the
            // destructor clears whatever override is set at that moment.
            ScopedLanguage language("en");
            EXPECT_EQ(productDetailName(c.name, c.catalog), c.englishDetail) << c.name;
            EXPECT_EQ(productDisplayName(c.name, c.catalog), c.englishDisplay) << c.name;
        }
        ScopedLanguage language("zh");
        EXPECT_EQ(productDetailName(c.name, c.catalog), c.chineseDetail) << c.name;
        EXPECT_EQ(productDisplayName(c.name, c.catalog), c.chineseDisplay) << c.name;
    }
}

TEST(ProductNames, FamilyDisplayNames) {
    // Product family names stay the same in Chinese; only the fallback is translated. The match is
    // exact, so "Workers" with a capital falls back just as an unknown family does.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"workers", "Workers"},
        {"kv", "Workers KV"},
        {"r2", "R2"},
        {"d1", "D1"},
        {"do", "Durable Objects"},
        {"images", "Images"},
        {"Workers", "其他服务"},
        {"other", "其他服务"},
        {"", "其他服务"},
    };
    ScopedLanguage language("zh");
    for (const auto& [family, name] : cases) {
        EXPECT_EQ(familyDisplayName(family), name) << family;
    }
}

TEST(CatalogProducts, ReadsTheBundledCatalogOnceAndNamesFromIt) {
    const auto& products = catalogProducts();
    // Stops the test here, since the lines below dereference the optional.
    ASSERT_TRUE(products.has_value());
    EXPECT_FALSE(products->empty());
    // Compares addresses, not contents: a second call must return the very same object.
    EXPECT_EQ(&catalogProducts(), &products);
    ASSERT_NE(displayCatalog(), nullptr);
    // The display catalog must hold the same products, so the loop below may look each one up
    // through it.
    EXPECT_EQ(displayCatalog()->products(), *products);
    // Each product is found by its own name and named after it unless the table renames it.
    ScopedLanguage language("en");
    for (const CatalogProduct& product : *products) {
        const CatalogProduct* found = displayCatalog()->product(product.name);
        ASSERT_NE(found, nullptr) << product.name;
        // Only non-empty text is asked for, because the naming table may replace a catalog name
        // with its own label.
        EXPECT_FALSE(productDetailName(product.name, displayCatalog()).empty());
        EXPECT_FALSE(productDisplayName(product.name, displayCatalog()).empty());
    }
}

// One pair to compare in a given display language; the sign is -1 when a comes first, 0 when they
// tie and 1 when b comes first.
struct CollationCase {
    const char* language;
    const char* a;
    const char* b;
    int expectedSign;
};

TEST(LocalizedStandardCompare, DigitsByValueCaseIgnoredInTheDisplayLocale) {
    // Numbers compare by value, so 9 comes before 10 although the character '1' precedes '9'.
    // "apple" and "Apple" tie at 0, so a caller that needs a fixed order must break such ties
    // itself. Accents weigh less than letters: "éclair" sorts under e and thus before "Zebra".
    const std::vector<CollationCase> cases{
        {"en", "Workers 9", "Workers 10", -1},
        {"zh", "Workers 9", "Workers 10", -1},
        {"en", "r2 2", "R2 10", -1},
        {"en", "apple", "Apple", 0},
        {"en", "apple", "Banana", -1},
        {"en", "resume", "résumé", -1},
        {"en", "Zebra", "éclair", 1},
        // Pinyin in Chinese (bei before shang); the root order (by radical) in English.
        {"zh", "北京", "上海", -1},
        {"en", "北京", "上海", 1},
        // Chinese collation puts Han script before Latin; English the other way round.
        {"zh", "北京", "R2", -1},
        {"en", "北京", "R2", 1},
    };
    for (const CollationCase& c : cases) {
        ScopedLanguage language(c.language);
        const int result = localizedStandardCompare(c.a, c.b);
        // Reduces the result to -1, 0 or 1, so the test relies on its sign and not on its size.
        EXPECT_EQ((result > 0) - (result < 0), c.expectedSign)
            << c.language << ": " << c.a << " vs " << c.b;
        // The minus binds tighter than the comparison, so this asks that b sorts before a exactly
        // when the first call said a comes after b. For a tie both sides are false.
        EXPECT_EQ(-localizedStandardCompare(c.b, c.a) > 0, result > 0);
    }
}

// usageDisplayRows

constexpr Cycle march{Instant::fromUnix(1709251200), Instant::fromUnix(1711929600)};

// Totals that are absent and totals that are an empty list are different inputs, hence the
// optional. The selected cycle is March unless a test passes another or none. The snapshot's own
// time, 1710000000, falls on 9 March 2024, inside that cycle.
BillingSnapshot snapshotWith(std::optional<std::vector<UsageProductTotal>> totals,
                             std::optional<Cycle> selected = march) {
    return BillingSnapshot("account", {march}, {}, Instant::fromUnix(1710000000), true, {}, {}, {},
                           std::nullopt, false, selected, std::nullopt, false, std::nullopt,
                           std::nullopt, std::move(totals), std::nullopt, std::nullopt);
}

// The defaults describe a cost that is shown as it is: a cumulative source and complete data. A
// test names only what departs from that.
UsageProductTotal total(std::string name, std::string currency, std::optional<Decimal> cost,
                        std::string source = "cumulative", bool complete = true) {
    return UsageProductTotal{std::move(name), std::move(currency), cost, std::move(source),
                             complete,        std::nullopt};
}

TEST(UsageDisplayRows, AbsentUnlessTheSnapshotIsOfTheRequestedCycle) {
    // Starts at the instant March ends, so the two cycles touch without overlapping.
    const Cycle april{march.end, march.end + 30 * 86400.0};
    // Same start, but one second shorter: a match on the start alone would wrongly accept it.
    const Cycle marchEndingEarly{march.start, march.end - 1};
    // In turn: no totals, no requested cycle, no selected cycle in the snapshot, another month,
    // and a different end. Each one alone is enough to give no rows.
    EXPECT_FALSE(usageDisplayRows(snapshotWith(std::nullopt), march));
    EXPECT_FALSE(usageDisplayRows(snapshotWith(std::vector<UsageProductTotal>{}), std::nullopt));
    EXPECT_FALSE(
        usageDisplayRows(snapshotWith(std::vector<UsageProductTotal>{}, std::nullopt), march));
    EXPECT_FALSE(usageDisplayRows(snapshotWith(std::vector<UsageProductTotal>{}), april));
    EXPECT_FALSE(
        usageDisplayRows(snapshotWith(std::vector<UsageProductTotal>{}), marchEndingEarly));

    // With matching cycles an empty list is a real answer, so the result is present and holds no
    // rows.
    const auto empty = usageDisplayRows(snapshotWith(std::vector<UsageProductTotal>{}), march);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST(UsageDisplayRows, UntrustedCostsLeadThenHighestCostThenNamesThenCurrency) {
    // The input order is mixed on purpose of the rules: "Workers 10" stands before "Workers 2",
    // "kv" before "KV", and USD before EUR for "Same", so an unsorted result fails. "Incomplete"
    // and "Estimated" do carry costs, 9 and 7, but incomplete data or an unknown source means the
    // cost is not shown.
    const std::vector<UsageProductTotal> totals{
        total("Workers 10", "USD", Decimal(3)),
        total("Workers 2", "USD", Decimal(3)),
        total("Cheap", "USD", Decimal::fromString("0.5"), "period-sum"),
        total("Big", "USD", Decimal::fromString("5.00"), "mixed"),
        total("Incomplete", "USD", Decimal(9), "cumulative", false),
        total("Estimated", "USD", Decimal(7), "estimate", true),
        total("kv", "USD", Decimal(1)),
        total("KV", "USD", Decimal(1)),
        total("Same", "USD", Decimal(2), "mixed"),
        total("Same", "EUR", Decimal(2)),
        total("Twin", "USD", Decimal(4), "cumulative"),
        total("Twin", "USD", Decimal(4), "period-sum"),
        total("Unknown cost", "USD", std::nullopt),
    };
    // A missing cost here means the row must show none, even if its total had a figure. "KV" and
    // "kv" tie when case is ignored, so a plain text comparison decides and puts the capital
    // first. "Same" has equal names and costs, which leaves the currency: EUR before USD.
    struct Expected {
        const char* name;
        const char* currency;
        std::optional<Decimal> cost;
        const char* english;
        const char* chinese;
    };
    // Rows without a cost sort by name among themselves; the two "Twin" rows are equal in
    // every rule and keep their given order.
    const std::vector<Expected> expected{
        {"Estimated", "USD", std::nullopt, "Cost source unavailable", "费用来源不可用"},
        {"Incomplete", "USD", std::nullopt, "Cloudflare accumulated cost", "Cloudflare 累计费用"},
        {"Unknown cost", "USD", std::nullopt, "Cloudflare accumulated cost", "Cloudflare 累计费用"},
        {"Big", "USD", Decimal(5), "Mixed cost sources", "混合费用来源"},
        {"Twin", "USD", Decimal(4), "Cloudflare accumulated cost", "Cloudflare 累计费用"},
        {"Twin", "USD", Decimal(4), "Sum of period charges", "按时段费用合计"},
        {"Workers 2", "USD", Decimal(3), "Cloudflare accumulated cost", "Cloudflare 累计费用"},
        {"Workers 10", "USD", Decimal(3), "Cloudflare accumulated cost", "Cloudflare 累计费用"},
        {"Same", "EUR", Decimal(2), "Cloudflare accumulated cost", "Cloudflare 累计费用"},
        {"Same", "USD", Decimal(2), "Mixed cost sources", "混合费用来源"},
        {"KV", "USD", Decimal(1), "Cloudflare accumulated cost", "Cloudflare 累计费用"},
        {"kv", "USD", Decimal(1), "Cloudflare accumulated cost", "Cloudflare 累计费用"},
        {"Cheap", "USD", Decimal::fromString("0.5"), "Sum of period charges", "按时段费用合计"},
    };
    // The same order is expected in both languages; only the source label differs.
    for (const char* language : {"en", "zh"}) {
        ScopedLanguage scoped(language);
        const auto rows = usageDisplayRows(snapshotWith(totals), march);
        ASSERT_TRUE(rows.has_value());
        // The sizes must agree before the loop, which indexes both lists with the same counter.
        ASSERT_EQ(rows->size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(std::string(language) + " row " + std::to_string(i));
            const UsageDisplayRow& row = (*rows)[i];
            EXPECT_EQ(row.name, expected[i].name);
            EXPECT_EQ(row.currency, expected[i].currency);
            // Compares optionals, so a withheld cost equals only another missing one and never
            // zero. Decimals compare by value: the total given as "5.00" matches Decimal(5).
            EXPECT_EQ(row.cost, expected[i].cost);
            EXPECT_EQ(row.sourceLabel,
                      std::string(language) == "en" ? expected[i].english : expected[i].chinese);
        }
    }
}

}  // namespace
}  // namespace spendlark
