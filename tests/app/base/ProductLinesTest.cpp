// The products card's lines as a worker makes them: in the language they were asked in, with
// outside names cut to what is shown and ordered by it.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Spendlark/base/Localization.h"
#include "Spendlark/base/ProductLines.h"

namespace spendlark {
namespace {

const Cycle cycle{Instant(1'000'000'000), Instant(1'002'592'000)};

BillingSnapshot snapshotWith(std::vector<UsageProductTotal> products) {
    return BillingSnapshot("account", {cycle}, {}, cycle.start, true, {}, {}, {}, std::nullopt,
                           false, cycle, std::nullopt, false, std::nullopt, std::nullopt,
                           std::move(products), std::nullopt, std::nullopt);
}

UsageProductTotal product(std::string name, const char* cost) {
    return {std::move(name), "USD", Decimal::fromString(cost), "cumulative", true, std::nullopt};
}

std::vector<QString> texts(const ProductListContent& content, ProductLineKind kind) {
    std::vector<QString> found;
    for (const ProductLine& line : content.lines) {
        if (line.kind == kind) {
            found.push_back(line.text);
        }
    }
    return found;
}

TEST(ProductLines, AWorkerMakesThemInTheLanguageAskedForWhateverTheMainThreadReads) {
    previewLanguageOverride = "en";
    const BillingSnapshot snapshot = snapshotWith({product("Foo", "1")});
    SharedProductLines made;
    std::thread worker([&] { made = makeProductLines(snapshot, cycle, {true, "zh"}); });
    worker.join();
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->language.chinese);
    EXPECT_EQ(texts(*made, ProductLineKind::family), std::vector<QString>{"其他服务"});
    EXPECT_EQ(texts(*made, ProductLineKind::captionNote),
              std::vector<QString>{"刷新后加载产品趋势。"});
    // The main thread's own rule is untouched.
    EXPECT_FALSE(prefersChinese());
    previewLanguageOverride.reset();
}

TEST(ProductLines, LongNamesAreCutAndOrderedByWhatTheyShow) {
    const std::string shared(displayNameLength, 'x');
    const struct {
        const char* name;
        std::vector<std::string> names;  // all of equal cost
        std::vector<std::string> order;
    } cases[] = {
        // Alike in all they show: code-point order of the whole names ('B' before 'a').
        {"alike as shown", {shared + "a", shared + "B"}, {shared + "B", shared + "a"}},
        // Shown parts differ: the display locale's order, digits by value.
        {"differ as shown",
         {"Item 10" + shared, "Item 9" + shared},
         {"Item 9" + shared, "Item 10" + shared}},
    };
    previewLanguageOverride = "en";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UsageProductTotal> products;
        for (const auto& name : c.names) {
            products.push_back(product(name, "1"));
        }
        const auto lines =
            makeProductLines(snapshotWith(products), cycle, currentDisplayLanguage());
        std::vector<QString> expected;
        for (const auto& name : c.order) {
            expected.push_back(displayCut(QString::fromStdString(name)));
        }
        EXPECT_EQ(texts(*lines, ProductLineKind::product), expected);
        for (const ProductLine& line : lines->lines) {
            if (line.kind == ProductLineKind::product) {
                EXPECT_TRUE(line.cut);
                EXPECT_EQ(line.text.size(), displayNameLength + 1);
            }
        }
    }
    previewLanguageOverride.reset();
}

}  // namespace
}  // namespace spendlark
