// The token store the program really uses: the keyring store of the services module, loaded on
// first use, against the test's private keyring.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Spendlark/platform/DeferredServices.h"

namespace spendlark {
namespace {

bool lists(const std::optional<std::vector<std::string>>& ids, const std::string& id) {
    return ids && std::find(ids->begin(), ids->end(), id) != ids->end();
}

// A wrapper that drops one operation leaves the program without it while every test of the
// store itself passes: each one must reach the keyring through it.
TEST(DeferredTokenStore, EveryOperationReachesTheKeyring) {
    const auto store = makeDeferredTokenStore();
    const std::string first = "0123456789abcdef0123456789abcd01";
    const std::string second = "0123456789abcdef0123456789abcd02";
    store->save("token-one", first);
    store->save("token-two", second);
    EXPECT_EQ(store->load(first), "token-one");
    EXPECT_EQ(store->load(second), "token-two");

    const auto listed = store->storedAccountIDs();
    ASSERT_TRUE(listed.has_value()) << "the keyring can list its tokens";
    EXPECT_TRUE(lists(listed, first));
    EXPECT_TRUE(lists(listed, second));

    store->remove(first);
    EXPECT_EQ(store->load(first), std::nullopt);
    const auto after = store->storedAccountIDs();
    EXPECT_FALSE(lists(after, first));
    EXPECT_TRUE(lists(after, second));
    store->remove(second);
}

}  // namespace
}  // namespace spendlark
