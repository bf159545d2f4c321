// Account discovery and import over fakes: the trimmed token, the epoch that voids late
// results, the failure texts, and the import's skips, keyring failures and counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <QCoreApplication>

#include "AccountsFakes.h"
#include "Spendlark/base/Localization.h"
#include "core/discovery/AccountDiscoveryError.h"

namespace spendlark {
namespace {

using namespace spendlark::test;

// The id depends on n alone, so found(2) put in the store and found(2) in a discovery answer count
// as the same account.
AccountProfile found(int n) {
    return {hexID(n), "Account " + std::to_string(n), AccountSource::cloudflare};
}

class DiscoveryTest : public ::testing::Test {
protected:
    // The expected texts are English. The override is shared by the whole process, so TearDown has
    // to clear it or the next test would inherit the language.
    void SetUp() override { previewLanguageOverride = "en"; }
    void TearDown() override { previewLanguageOverride.reset(); }

    // Runs one discovery with the given answer to its end.
    void discover(AppModel& model, std::vector<AccountProfile> answer,
                  const std::string& token = "tok") {
        // The answer has to be queued before the executor runs, because the run takes it from
        // there. Once runAll returns, the list, the ticks and the message are final.
        h.services->discoverAnswers.push_back(std::move(answer));
        model.discoverAccounts(token);
        h.executor->runAll();
    }

    // Runs an import to its end: whether every token was stored, none when a guard refused.
    // The tokens are stored on the executor, with the import flag set until the last one is.
    std::optional<bool> importAll(AppModel& model) {
        std::optional<bool> complete;
        // A refused import returns false at once. That becomes nullopt, so callers can tell it
        // from an import that ran but could not store every token, which gives false.
        if (!model.importDiscoveredAccounts([&](bool c) { complete = c; })) {
            return std::nullopt;
        }
        EXPECT_TRUE(model.importing());
        EXPECT_FALSE(complete.has_value());
        h.executor->runAll();
        EXPECT_FALSE(model.importing());
        return complete;
    }

    ModelHarness h;
};

TEST_F(DiscoveryTest, FindsAccountsWithTheTrimmedTokenAndTicksTheNewOnes) {
    h.storeAccounts({found(2)});
    auto model = h.make();
    // The answer holds an account with an empty id, one that is already stored and one named
    // twice. Of 1, "", 2, 1, 3 the list keeps 1, 2, 3 in order of first appearance, and the ticks
    // leave out 2 because it is stored.
    h.services->discoverAnswers.push_back(std::vector<AccountProfile>{
        found(1), {"", "No id", AccountSource::cloudflare}, found(2), found(1), found(3)});
    bool done = false;
    model->discoverAccounts("  tok-123\n", [&] { done = true; });
    // The flag is set within the call itself, before the executor has run anything.
    EXPECT_TRUE(model->discovering());
    h.executor->runAll();

    EXPECT_TRUE(done);
    EXPECT_FALSE(model->discovering());
    EXPECT_EQ(h.services->discoverTokens, std::vector<std::string>{"tok-123"});
    EXPECT_EQ(idsOf(model->discoveredAccounts()),
              (std::vector<std::string>{hexID(1), hexID(2), hexID(3)}));
    EXPECT_EQ(model->selectedDiscoveredIDs(), (IDSet{hexID(1), hexID(3)}));
    EXPECT_FALSE(model->discoveryMessage().has_value());

    // The import takes no token of its own. It stores the one kept from the discovery, already
    // trimmed, for each account it adds.
    EXPECT_EQ(importAll(*model), true);
    EXPECT_EQ(h.tokens->tokens.at(hexID(1)), "tok-123");
    EXPECT_EQ(h.tokens->tokens.at(hexID(3)), "tok-123");
    EXPECT_EQ(model->discoveryMessage(),
              "Added 2 account(s); skipped 0 existing or changed account(s). Billing data will be "
              "checked separately.");
    EXPECT_TRUE(model->discoveredAccounts().empty());
    EXPECT_TRUE(model->selectedDiscoveredIDs().empty());
    // The discovery token is spent: a second import has none.
    model->setSelectedDiscoveredIDs({hexID(1)});
    EXPECT_FALSE(model->importDiscoveredAccounts());
}

TEST_F(DiscoveryTest, FailureTexts) {
    const std::string generic =
        "Could not find accounts. Check your connection and try again, or use advanced manual "
        "setup.";
    const std::string none = "No accessible accounts were found.";
    struct Case {
        const char* what;
        // Either the accounts the discovery finds or the exception it ends with.
        std::variant<std::vector<AccountProfile>, std::exception_ptr> answer;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"invalid token", errorOf(AccountDiscoveryError::invalidToken()), "API token is invalid."},
        {"403", errorOf(AccountDiscoveryError::insufficientPermissions()),
         "The token cannot list accounts. Check its Account Read permissions or use advanced "
         "manual setup."},
        {"no accounts", errorOf(AccountDiscoveryError::noAccounts()), none},
        {"empty answer", std::vector<AccountProfile>{}, none},
        {"only empty ids", std::vector<AccountProfile>{{"", "x", AccountSource::cloudflare}}, none},
        {"http status", errorOf(AccountDiscoveryError::httpStatus(500)), generic},
        {"network", errorOf(AccountDiscoveryError::networkError()), generic},
        {"something else", errorOf(std::runtime_error("boom")), generic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets its own harness and model, so no message, answer or pending task carries
        // over from the row before.
        ModelHarness harness;
        auto model = harness.make();
        harness.services->discoverAnswers.push_back(c.answer);
        model->discoverAccounts("tok");
        harness.executor->runAll();
        EXPECT_EQ(model->discoveryMessage(), c.text);
        EXPECT_FALSE(model->discovering());
        EXPECT_TRUE(model->discoveredAccounts().empty());
        EXPECT_TRUE(model->selectedDiscoveredIDs().empty());
    }
}

TEST_F(DiscoveryTest, BlankTokenAndBusyStatesStartNothing) {
    auto model = h.make();
    // Trimming leaves nothing of this token, so the model sets the message and queues no work.
    model->discoverAccounts(" \n\t");
    EXPECT_EQ(model->discoveryMessage(), "Enter an API token.");
    EXPECT_EQ(h.executor->pending(), 0u);

    model->discoverAccounts("tok");
    bool secondDone = false;
    // A call made during a run is turned away, yet its callback still runs at once, so a caller
    // waiting for it is not left hanging. The pending count stays at 1, the first run's task.
    model->discoverAccounts("tok", [&] { secondDone = true; });
    EXPECT_TRUE(secondDone);
    EXPECT_EQ(h.executor->pending(), 1u);
    EXPECT_FALSE(model->importDiscoveredAccounts());

    // The token is not blank and this model has no run of its own, so the refusals below come from
    // the way the model was made, not from the busy state above.
    auto demo = h.make(true);
    demo->discoverAccounts("tok");
    EXPECT_FALSE(demo->discovering());
    EXPECT_FALSE(demo->importDiscoveredAccounts());
}

TEST_F(DiscoveryTest, ALateResultAfterAResetOrANewerRunChangesNothing) {
    auto model = h.make();
    // The answers are queued in the order of the runs: found(1) for tok-1 and found(2) for tok-2.
    // If hexID(1) showed up in the list, the abandoned result would have got in.
    h.services->discoverAnswers.push_back(std::vector<AccountProfile>{found(1)});
    h.services->discoverAnswers.push_back(std::vector<AccountProfile>{found(2)});
    std::stop_source first;
    int firstDone = 0;
    int secondDone = 0;
    model->discoverAccounts(
        "tok-1", [&] { ++firstDone; }, first.get_token());
    // The page abandons the run: it stops it and resets the state.
    first.request_stop();
    // The reset clears the busy flag while the old task is still queued. Without that, the tok-2
    // call below would be turned away as a second run.
    model->resetDiscovery();
    EXPECT_FALSE(model->discovering());
    model->discoverAccounts("tok-2", [&] { ++secondDone; });

    h.executor->runNext();  // the abandoned run ends first
    // The abandoned run still calls back exactly once, but its result is dropped. The busy flag
    // stays set because it now belongs to the newer run.
    EXPECT_EQ(firstDone, 1);
    EXPECT_TRUE(model->discovering());
    EXPECT_TRUE(model->discoveredAccounts().empty());
    EXPECT_FALSE(model->discoveryMessage().has_value());

    h.executor->runNext();
    EXPECT_EQ(secondDone, 1);
    EXPECT_EQ(idsOf(model->discoveredAccounts()), std::vector<std::string>{hexID(2)});
    // The import must use the token of the run whose accounts are listed. The assertion stops the
    // test here on failure, before the lookup below could throw on a missing id.
    ASSERT_EQ(importAll(*model), true);
    EXPECT_EQ(h.tokens->tokens.at(hexID(2)), "tok-2");

    // A reset while the only run is pending leaves nothing behind when it ends.
    model->discoverAccounts("tok-3");
    model->resetDiscovery();
    h.executor->runAll();
    EXPECT_FALSE(model->discovering());
    EXPECT_FALSE(model->discoveryMessage().has_value());
}

TEST_F(DiscoveryTest, ImportSkipsListedValidatingAndChangedAccounts) {
    h.storeAccounts({found(1), found(4)});
    auto model = h.make();
    discover(*model, {found(1), found(2), found(3), found(4), found(5)});
    // 1 is listed; 4 was listed at discovery and is removed since; 2 is being added by hand.
    model->removeAccount(found(4));
    // This only starts the add: the executor runs nothing before the import is called, so account
    // 2 is still being added when the import decides what to skip.
    model->addAccount("By hand", hexID(2), "other");
    // All five are ticked by hand, even the listed one, so the import has to check each account
    // itself. It skips 1, 2 and 4 and adds 3 and 5, hence the counts 2 and 3.
    model->setSelectedDiscoveredIDs({hexID(1), hexID(2), hexID(3), hexID(4), hexID(5)});

    EXPECT_EQ(importAll(*model), true);
    EXPECT_EQ(model->discoveryMessage(),
              "Added 2 account(s); skipped 3 existing or changed account(s). Billing data will be "
              "checked separately.");
    // The removal and the add by hand end too; neither is undone by the import.
    auto ids = idsOf(model->accounts());
    // Sorted because the add by hand and the import both append accounts, and their relative order
    // is not what is tested.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{hexID(1), hexID(2), hexID(3), hexID(5)}));
    EXPECT_FALSE(h.tokens->tokens.contains(hexID(4)));
    // The token typed by hand stays; the import has not replaced it with its own "tok".
    EXPECT_EQ(h.tokens->tokens.at(hexID(2)), "other");
    EXPECT_EQ(h.tokens->tokens.at(hexID(3)), "tok");
}

TEST_F(DiscoveryTest, AKeyringFailureKeepsThatAccountTickedForAnotherTry) {
    auto model = h.make();
    discover(*model, {found(1), found(2), found(3)}, "tok\n");
    // Only the save for account 2 fails. The other two go through, so the import reports 2 added
    // and 1 not saved, and completes with false.
    h.tokens->failSave.insert(hexID(2));
    // A retry record left under this id from before. The import has to remove it, or the new
    // account would start out with an old pause.
    h.defaults->setData("retry." + hexID(1), R"({"failures":3,"paused":true})");

    EXPECT_EQ(importAll(*model), false);
    EXPECT_EQ(model->discoveryMessage(),
              "Added 2; skipped 0. Could not save 1 account(s) in the system keyring; try again.");
    EXPECT_EQ(idsOf(model->accounts()), (std::vector<std::string>{hexID(1), hexID(3)}));
    EXPECT_EQ(model->selectedID(), hexID(1));  // only the first added becomes current
    EXPECT_EQ(model->queuedBillingIDs(), (IDSet{hexID(1), hexID(3)}));
    EXPECT_FALSE(h.defaults->contains("retry." + hexID(1)));
    EXPECT_EQ(model->selectedDiscoveredIDs(), IDSet{hexID(2)});
    // While one account is still to be imported the whole list stays, including the two already
    // added; only the ticks shrink to the failed one.
    EXPECT_EQ(model->discoveredAccounts().size(), 3u);
    // The account list is written to the settings even though the import was incomplete.
    const auto stored = h.defaults->data("accounts");
    ASSERT_TRUE(stored.has_value());
    EXPECT_NE(stored->find(hexID(3)), std::string::npos);

    // The imported accounts are refreshed after the import returns, in import order, each with
    // no cycle and the discovery token.
    EXPECT_TRUE(h.services->fetches.empty());
    // Both steps are needed, in this order: the event loop starts the refreshes the import posted,
    // then the executor runs their fetches. The runAll inside importAll came too early for them.
    QCoreApplication::processEvents();
    h.executor->runAll();
    ASSERT_EQ(h.services->fetches.size(), 2u);
    EXPECT_EQ(h.services->fetches[0].account.id, hexID(1));
    EXPECT_EQ(h.services->fetches[1].account.id, hexID(3));
    EXPECT_EQ(h.services->fetches[0].token, "tok");
    EXPECT_FALSE(h.services->fetches[0].cycle.has_value());

    // The second try needs no new discovery, since the token is kept while a ticked account
    // remains. Only account 2 is ticked, so the two added earlier do not count as skipped.
    h.tokens->failSave.clear();
    previewLanguageOverride = "zh";
    EXPECT_EQ(importAll(*model), true);
    EXPECT_EQ(model->discoveryMessage(),
              "已添加 1 个账户，跳过 0 个已存在或已变更的账户。账单数据将单独检查。");
    EXPECT_EQ(h.tokens->tokens.at(hexID(2)), "tok");
    EXPECT_EQ(model->accounts().size(), 3u);
    EXPECT_TRUE(model->discoveredAccounts().empty());
}

TEST_F(DiscoveryTest, ImportNeedsATick) {
    h.storeAccounts({found(1)});
    auto model = h.make();
    // The only account found is already listed, so nothing is ticked. That is no discovery failure
    // and leaves no message; the text appears only once an import is asked for.
    discover(*model, {found(1)});
    EXPECT_TRUE(model->selectedDiscoveredIDs().empty());
    EXPECT_FALSE(model->discoveryMessage().has_value());
    EXPECT_FALSE(model->importDiscoveredAccounts());
    EXPECT_EQ(model->discoveryMessage(), "Select at least one account.");
}

}  // namespace
}  // namespace spendlark
