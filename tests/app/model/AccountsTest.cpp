// Account management over fakes: the input rule, adding with its validation and generation
// guard, the three removal paths, the sample account, selection and launch at login.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <QDir>
#include <QFile>

#include "AccountsFakes.h"
#include "Spendlark/base/Localization.h"
#include "Spendlark/platform/AutostartLoginItem.h"
#include "core/api/BillingError.h"
#include "core/sample/SampleBilling.h"

namespace spendlark {
namespace {

using namespace spendlark::test;

// The tests run AppModel over the fakes of ModelHarness, whose executor keeps its jobs until
// runNext or runAll is called. A test can therefore look at the state between two steps without
// waiting or pumping events. Stored accounts, tokens, settings and cache files are put in place
// before the model is made, and the answers of the fetch are queued before the executor runs.
// Afterwards the checks compare the model's state with what the fakes recorded and with the files
// in the temporary folder.
const std::string kInputText = "Enter an account name, ID and API token.";
const std::string kGenericText =
    "Could not validate this account. Check the ID, token permissions and connection.";
// Unlike the two texts above, this one belongs to an add that succeeded: only its cache file could
// not be written.
const std::string kCacheText = "Refresh failed. Showing saved data if available.";

class AccountsTest : public ::testing::Test {
protected:
    // Messages are compared word for word in English. The override is global, so TearDown has to
    // reset it. A derived fixture with a SetUp of its own must call this one.
    void SetUp() override { previewLanguageOverride = "en"; }
    void TearDown() override { previewLanguageOverride.reset(); }

    ModelHarness h;
};

TEST_F(AccountsTest, InputRule) {
    struct Case {
        const char* what;
        std::string name;
        std::string id;
        std::string token;
        bool demo;
        // The id and token the validating fetch receives; none when the input is refused.
        std::optional<std::string> fetchedID;
        std::optional<std::string> fetchedToken;
    };
    // The other IDs are derived from this one: substr(1) leaves 31 digits, and adding a g brings
    // it back to 32 characters, so that in this case only the character is wrong and not the
    // length.
    const std::string hex32 = "0123456789abcdef0123456789abcdef";
    // In the first case the spaces and the line break around the ID are cut off and its letters
    // become lower case, so the fetch receives exactly hex32.
    const std::vector<Case> cases = {
        {"upper case with spaces", "Main", "  0123456789ABCDEF0123456789ABCDEF \n", "t", false,
         hex32, "t"},
        {"31 digits", "Main", hex32.substr(1), "t", false, std::nullopt, std::nullopt},
        {"33 digits", "Main", hex32 + "0", "t", false, std::nullopt, std::nullopt},
        {"not hexadecimal", "Main", hex32.substr(1) + "g", "t", false, std::nullopt, std::nullopt},
        {"empty name", "", hex32, "t", false, std::nullopt, std::nullopt},
        {"name of spaces", " \t ", hex32, "t", false, std::nullopt, std::nullopt},
        {"empty token", "Main", hex32, "", false, std::nullopt, std::nullopt},
        // Not trimmed here: the core refuses it as an invalid token without a request.
        {"token of spaces", "Main", hex32, "  ", false, hex32, "  "},
        {"demo mode", "Main", hex32, "t", true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ModelHarness harness;
        auto model = harness.make(c.demo);
        // In demo mode the model already has accounts, so a refused input is checked against a
        // copy of the list and not against an empty one.
        const auto accountsBefore = model->accounts();
        bool done = false;
        model->addAccount(c.name, c.id, c.token, [&] { done = true; });
        if (!c.fetchedID) {
            // A refusal is complete when addAccount returns: the callback has run and no job was
            // queued. That is why the executor is not run on this path.
            EXPECT_TRUE(done);
            EXPECT_EQ(harness.executor->pending(), 0u);
            // The message is looked up under the current selection, since demo mode has a selected
            // account and the other cases have none.
            EXPECT_EQ(model->errorMessage(model->selectedID()), kInputText);
            EXPECT_FALSE(model->saving());
            EXPECT_EQ(model->accounts(), accountsBefore);
            continue;
        }
        EXPECT_TRUE(model->saving());
        harness.executor->runAll();
        EXPECT_TRUE(done);
        ASSERT_EQ(harness.services->fetches.size(), 1u);
        EXPECT_EQ(harness.services->fetches[0].account.id, *c.fetchedID);
        EXPECT_EQ(harness.services->fetches[0].token, *c.fetchedToken);
        // The validating fetch names no cycle, as none is known for the account yet.
        EXPECT_FALSE(harness.services->fetches[0].cycle.has_value());
    }
}

TEST_F(AccountsTest, SuccessfulAddStoresEverythingAndSelectsTheAccount) {
    const std::string a = hexID(1);
    const std::string b = hexID(2);
    // An account that is already listed and selected makes the change of selection visible, which
    // an empty model would not show.
    h.storeAccounts({{a, "First", AccountSource::cloudflare}});
    h.defaults->setText("selected", a);
    // A retry state left from earlier, with fetching paused. The successful add has to clear it
    // both in the model and in the settings.
    h.defaults->setData("retry." + b, R"({"failures":2,"paused":true})");
    // The new account's stored budget must reach the form after the add.
    h.defaults->setBool("budget." + b + ".EUR.enabled", true);
    h.defaults->setText("budget." + b + ".EUR.amount", "50");
    auto model = h.make();
    ASSERT_EQ(model->selectedID(), a);
    // This cycle belongs to the account that is selected now. It must not carry over to the new
    // one, whose selection starts without a cycle.
    model->setSelectedCycle(Cycle{kNow, kNow + 10});

    model->addAccount(" Second ", b, "tok-b");
    EXPECT_TRUE(model->saving());
    h.executor->runAll();

    EXPECT_FALSE(model->saving());
    EXPECT_EQ(h.tokens->tokens.at(b), "tok-b");
    EXPECT_EQ(idsOf(model->accounts()), (std::vector<std::string>{a, b}));
    // The name is stored just as it was typed, spaces included. Only the check for an empty name
    // looks past them.
    EXPECT_EQ(model->accounts().back().name, " Second ");
    EXPECT_EQ(model->selectedID(), b);
    EXPECT_FALSE(model->selectedCycle().has_value());
    ASSERT_TRUE(model->snapshots().contains(b));
    EXPECT_TRUE(model->cache().load(b).has_value());
    EXPECT_FALSE(model->retries().contains(b));
    EXPECT_FALSE(h.defaults->contains("retry." + b));
    EXPECT_FALSE(model->errorMessage(b).has_value());
    EXPECT_EQ(h.defaults->text("selected"), b);
    EXPECT_NE(h.defaults->data("accounts")->find(b), std::string::npos);
    EXPECT_EQ(model->budgetCurrency(), "EUR");
    EXPECT_TRUE(model->budgetEnabled());
    EXPECT_EQ(model->budgetText(), "50");
    // The snapshot from the validation is used as the account's figures, so no further fetch may
    // be queued or running after the add.
    EXPECT_TRUE(model->queuedBillingIDs().empty());
    EXPECT_TRUE(model->loadingIDs().empty());
}

TEST_F(AccountsTest, AddingAListedIdReplacesItAtTheEnd) {
    const std::string a = hexID(1);
    const std::string b = hexID(2);
    h.storeAccounts(
        {{a, "Old name", AccountSource::cloudflare}, {b, "B", AccountSource::cloudflare}});
    h.tokens->tokens[a] = "old";
    auto model = h.make();

    model->addAccount("New name", a, "new");
    h.executor->runAll();

    // The old entry is taken out and the new one goes to the end, so {a, b} becomes {b, a}. The
    // list must not hold the same ID twice.
    ASSERT_EQ(idsOf(model->accounts()), (std::vector<std::string>{b, a}));
    EXPECT_EQ(model->accounts().back().name, "New name");
    EXPECT_EQ(h.tokens->tokens.at(a), "new");
}

TEST_F(AccountsTest, FailedAddStoresNothingAndReportsToTheSelectedAccount) {
    struct Case {
        const char* what;
        std::exception_ptr fetchError;  // none: the fetch succeeds and the token save fails
        std::string text;
    };
    const std::vector<Case> cases = {
        {"401", errorOf(BillingError::invalidToken()), "API token is invalid."},
        {"403", errorOf(BillingError::insufficientPermissions()),
         "Token lacks billing permissions."},
        {"other billing error", errorOf(BillingError::httpStatus(500)), kGenericText},
        {"network", errorOf(std::runtime_error("connection refused")), kGenericText},
        {"keyring refuses the token", nullptr, kGenericText},
    };
    // The message goes to whichever account is selected when the add fails. Each case therefore
    // runs with a selected account and with none, where the message is filed under the empty ID.
    for (const bool withSelection : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (withSelection ? ", selected" : ", none selected"));
            ModelHarness harness;
            const std::string a = hexID(1);
            const std::string b = hexID(2);
            if (withSelection) {
                harness.storeAccounts({{a, "A", AccountSource::cloudflare}});
            }
            if (c.fetchError) {
                harness.services->fetchAnswers.push_back(c.fetchError);
            } else {
                // With no fetch error queued, the validation passes and the keyring is the step
                // that fails. Nothing may be listed or cached then, so the token has to be saved
                // before the rest.
                harness.tokens->failSave.insert(b);
            }
            auto model = harness.make();
            const auto before = model->accounts();
            bool done = false;
            model->addAccount("B", b, "secret-token", [&] { done = true; });
            harness.executor->runAll();

            EXPECT_TRUE(done);
            EXPECT_FALSE(model->saving());
            EXPECT_EQ(model->errorMessage(withSelection ? a : ""), c.text);
            EXPECT_EQ(model->accounts(), before);
            EXPECT_FALSE(model->snapshots().contains(b));
            EXPECT_FALSE(harness.tokens->tokens.contains(b));
            EXPECT_FALSE(model->cache().load(b).has_value());
            // All messages are searched, not only the expected one, so that the token cannot turn
            // up under another ID either.
            for (const auto& [id, text] : model->errors()) {
                EXPECT_EQ(text.find("secret-token"), std::string::npos);
            }
        }
    }
}

TEST_F(AccountsTest, CacheWriteFailureKeepsTheValidatedAccountPersisted) {
    // A regular file where the cache folder's parent should be: no folder can be made there.
    std::ofstream(h.folder.filePath("blocker").toStdString()) << "x";
    // This has to come before make, which hands the path to the model.
    h.cacheDirectory = h.folder.filePath("blocker/cache").toStdString();
    const std::string b = hexID(2);
    auto model = h.make();

    model->addAccount("B", b, "tok");
    h.executor->runAll();

    EXPECT_FALSE(model->saving());
    EXPECT_EQ(h.tokens->tokens.at(b), "tok");
    EXPECT_EQ(idsOf(model->accounts()), std::vector<std::string>{b});
    EXPECT_EQ(model->selectedID(), b);
    EXPECT_TRUE(model->snapshots().contains(b));
    // The account was added and selected before the write failed, so the message belongs to it and
    // not to the selection from before.
    EXPECT_EQ(model->errorMessage(b), kCacheText);
    // Persisted: a restart still lists the account whose token is in the keyring.
    ASSERT_TRUE(h.defaults->data("accounts").has_value());
    EXPECT_NE(h.defaults->data("accounts")->find(b), std::string::npos);
    EXPECT_EQ(h.defaults->text("selected"), b);
}

// The validated snapshot is the fetch's own object in the model and the cache writer, and its
// file is written (with fsync) on the executor; the add ends, and memory is given back, after.
TEST_F(AccountsTest, AddedSnapshotIsSharedAndItsFileWrittenOffTheMainThread) {
    const std::string b = hexID(2);
    const Cycle cycle{kNow - 86400, kNow};
    // Three equal usage rows give the snapshot a heap buffer whose address can be followed through
    // the model.
    BillingSnapshot fetched(b, {cycle}, {}, kNow, true, {},
                            std::vector<UsageCharge>(3, {"r2", "USD", Decimal(1), cycle, "R2"}), {},
                            std::nullopt, false, cycle, std::nullopt, false, std::nullopt,
                            std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    // Taken before the move. Moving a vector passes on its buffer, while a copy would allocate a
    // new one, so the same address later proves that the rows were not copied on the way.
    const UsageCharge* produced = fetched.usage().data();
    h.services->fetchAnswers.push_back(std::move(fetched));
    auto model = h.make();
    bool done = false;
    model->addAccount("B", b, "tok", [&] { done = true; });
    h.executor->runNext();  // the fetch
    h.executor->runNext();  // the token: the account is listed and shown

    ASSERT_TRUE(model->snapshots().contains(b));
    const SharedSnapshot held = model->snapshots().at(b);
    EXPECT_EQ(held->usage().data(), produced);
    EXPECT_EQ(model->selectedID(), b);
    // One share is this test's own and one is the model's. A count above 2 means that the pending
    // write holds a third and has not made a copy.
    EXPECT_GT(held.use_count(), 2) << "the queued cache write shares it";
    // The account is already shown while its file does not exist yet. This is what proves that the
    // write did not happen in the step that listed the account.
    EXPECT_FALSE(std::filesystem::exists(model->cache().fileURL(b)));
    EXPECT_TRUE(model->saving());
    EXPECT_FALSE(done);
    EXPECT_EQ(h.services->releases, 0);

    h.executor->runAll();
    EXPECT_TRUE(done);
    EXPECT_FALSE(model->saving());
    // The writer has let go of its share, which leaves the model and this test.
    EXPECT_EQ(held.use_count(), 2);
    ASSERT_TRUE(model->cache().load(b).has_value());
    EXPECT_EQ(model->cache().load(b)->usage(), held->usage());
    // Memory is given back once for the whole add, and only after the write: at the check above,
    // with the write still queued, the count was 0.
    EXPECT_EQ(h.services->releases, 1);
}

TEST_F(AccountsTest, RemovalDuringValidationDiscardsASuccessButNotAFailure) {
    const std::string b = hexID(2);
    for (const bool fetchFails : {false, true}) {
        SCOPED_TRACE(fetchFails ? "failed fetch" : "successful fetch");
        ModelHarness harness;
        if (fetchFails) {
            harness.services->fetchAnswers.push_back(errorOf(BillingError::invalidToken()));
        }
        auto model = harness.make();
        model->addAccount("B", b, "tok");
        // The removal is made before any job has run, so the model already knows of it when the
        // fetch reports. The ID is not listed at this point and the removal still has to count.
        model->removeAccount({b, "B", AccountSource::cloudflare});
        harness.executor->runAll();

        EXPECT_FALSE(model->saving());
        EXPECT_TRUE(model->accounts().empty());
        EXPECT_FALSE(model->snapshots().contains(b));
        EXPECT_FALSE(harness.tokens->tokens.contains(b));
        // The key may be missing, or present without this ID. The first test guards the second,
        // which reads through the optional.
        EXPECT_FALSE(harness.defaults->contains("accounts") &&
                     harness.defaults->data("accounts")->find(b) != std::string::npos);
        // A success is dropped in silence, because storing it would bring back what was removed. A
        // failure stores nothing in any case, so its message is still shown.
        if (fetchFails) {
            EXPECT_EQ(model->errorMessage(""), "API token is invalid.");
        } else {
            EXPECT_TRUE(model->errors().empty());
        }
    }
}

TEST_F(AccountsTest, AddingOverAnUnreadableListKeepsItsBytes) {
    // The source is not one the model knows, so the list cannot be read as accounts and the model
    // starts with none.
    const std::string unreadable = R"([{"id":"x","name":"X","source":"elsewhere"}])";
    for (const bool byImport : {false, true}) {
        SCOPED_TRACE(byImport ? "import" : "manual add");
        ModelHarness harness;
        harness.defaults->setData("accounts", unreadable);
        auto model = harness.make();
        ASSERT_TRUE(model->accounts().empty());
        if (byImport) {
            harness.services->discoverAnswers.push_back(
                std::vector<AccountProfile>{{hexID(2), "B", AccountSource::cloudflare}});
            model->discoverAccounts("tok");
            // The import takes its accounts from the finished discovery, so the jobs of the
            // discovery have to run first.
            harness.executor->runAll();
            ASSERT_TRUE(model->importDiscoveredAccounts());
            harness.executor->runAll();
        } else {
            model->addAccount("B", hexID(2), "tok");
            harness.executor->runAll();
        }
        // The unread bytes are kept under a second key before the new list takes their place.
        // Without that, the first add after a failed read would wipe the user's old entries for
        // good.
        EXPECT_EQ(harness.defaults->data("accounts.unreadable"), unreadable);
        EXPECT_NE(harness.defaults->data("accounts")->find(hexID(2)), std::string::npos);
    }
}

// The keyring is never asked on the main thread: a removal and an add of the same id wait for
// it with the model busy and the account whole, then reach it in the order they were made.
TEST_F(AccountsTest, KeyringWritesWaitOffTheMainThreadAndKeepTheirOrder) {
    const std::string a = hexID(1);
    h.storeAccounts({{a, "A", AccountSource::cloudflare}});
    h.tokens->tokens[a] = "old";
    auto model = h.make();

    model->removeAccount(model->accounts().front());
    model->addAccount("A again", a, "new");
    // Both calls have returned, yet the keyring has seen nothing. Its work is in the executor's
    // queue, because a locked keyring could block whoever asks it.
    EXPECT_TRUE(h.tokens->writes.empty());
    EXPECT_TRUE(model->saving());
    EXPECT_EQ(idsOf(model->accounts()), std::vector<std::string>{a});

    h.executor->runAll();
    // The order decides the result. Were the save to come first, the removal would delete the new
    // token and leave a listed account without one.
    EXPECT_EQ(h.tokens->writes, (std::vector<std::string>{"remove " + a, "save " + a}));
    EXPECT_EQ(h.tokens->tokens.at(a), "new");
    ASSERT_EQ(model->accounts().size(), 1u);
    EXPECT_EQ(model->accounts().front().name, "A again");
    EXPECT_FALSE(model->saving());
}

// Two Cloudflare accounts with everything stored for them; the first is removed.
class RemoveTest : public AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        h.storeAccounts({{a, "A", AccountSource::cloudflare}, {b, "B", AccountSource::cloudflare}});
        h.defaults->setText("selected", a);
        // Both accounts get the same set of data: token, retry state, budget, notice mark and
        // cache file. What is missing for one after a removal can then be compared with what
        // remains for the other.
        for (const auto& id : {a, b}) {
            h.tokens->tokens[id] = "tok-" + id;
            h.defaults->setData("retry." + id, R"({"failures":1,"next":10,"paused":false})");
            h.defaults->setBool("budget." + id + ".USD.enabled", true);
            h.defaults->setText("budget." + id + ".USD.amount", "10");
            h.defaults->setBool("notice." + id + ".USD:1:80", true);
            SnapshotCache(h.cacheDirectory).save(snapshotFor(id));
        }
        h.defaults->setBool("budget." + a + "0.USD.enabled", true);  // another id's prefix
    }

    // Whether any settings key of the account remains.
    bool storedFor(const std::string& id) const {
        for (const auto& key : h.defaults->keys()) {
            // The dot after the ID matters here: SetUp stores a budget key for the first ID with a
            // 0 added, and it must not count as that account's own.
            if (key == "retry." + id || key.starts_with("budget." + id + ".") ||
                key.starts_with("notice." + id + ".")) {
                return true;
            }
        }
        return false;
    }

    // A removal whose token or cache step fails stops there, with its text for the selection.
    void expectStoppedRemoval(bool tokenFails) {
        if (tokenFails) {
            h.tokens->failRemove.insert(a);
        } else {
            // A folder with content where the cache file is: it cannot be deleted as a file.
            const auto file = SnapshotCache(h.cacheDirectory).fileURL(a);
            // The cache file is replaced by a folder of the same name. The folder inside keeps it
            // from being empty, and a plain delete fails on a folder with content.
            std::filesystem::remove(file);
            std::filesystem::create_directories(file / "inner");
        }
        auto model = h.make();
        // The account to be removed is not the selected one, which shows that the message goes to
        // the selection and not to the account that failed.
        model->selectAccount(b);
        model->removeAccount(model->accounts().front());
        h.executor->runAll();

        EXPECT_FALSE(model->saving());
        EXPECT_EQ(model->errorMessage(b),
                  tokenFails ? "Could not remove the token from the system keyring."
                             : "Could not remove cached billing data.");
        EXPECT_EQ(idsOf(model->accounts()), (std::vector<std::string>{a, b}));
        // The snapshot is only required when the token step failed. In the other case the cache
        // file was replaced before the model was made, so there may have been nothing to load.
        EXPECT_TRUE(model->snapshots().contains(a) || !tokenFails);
        EXPECT_TRUE(storedFor(a));
        // The token goes first and the cache second. If the token step fails the token is still
        // there, and if the cache step fails the token is already gone while the list entry and
        // settings remain.
        EXPECT_EQ(h.tokens->tokens.contains(a), tokenFails);
        EXPECT_NE(h.defaults->data("accounts")->find(a), std::string::npos);
    }

    const std::string a = hexID(1);
    const std::string b = hexID(2);
};

TEST_F(RemoveTest, CloudflareAccountLeavesNothingBehind) {
    auto model = h.make();
    // An account without an entry counts as generation 0. The number is read before the removal so
    // that the checks below can test for exactly one step up.
    const auto generation = model->generations().contains(a) ? model->generations().at(a) : 0;
    bool ended = false;
    model->removeAccount(model->accounts().front(), [&] { ended = true; });
    // The keyring is asked off the main thread; until it answers the account stays whole and
    // the model is busy.
    EXPECT_EQ(model->generations().at(a), generation + 1);
    EXPECT_TRUE(model->saving());
    EXPECT_EQ(idsOf(model->accounts()), (std::vector<std::string>{a, b}));
    EXPECT_TRUE(h.tokens->tokens.contains(a));
    EXPECT_FALSE(ended);
    h.executor->runAll();

    EXPECT_TRUE(ended);
    EXPECT_FALSE(model->saving());
    EXPECT_EQ(idsOf(model->accounts()), std::vector<std::string>{b});
    EXPECT_FALSE(h.tokens->tokens.contains(a));
    EXPECT_FALSE(SnapshotCache(h.cacheDirectory).load(a).has_value());
    EXPECT_FALSE(model->snapshots().contains(a));
    EXPECT_FALSE(model->retries().contains(a));
    EXPECT_FALSE(storedFor(a));
    // This key begins with the removed ID but belongs to a longer one. It would be lost if the
    // settings were cleared by the bare ID as a prefix.
    EXPECT_TRUE(h.defaults->contains("budget." + a + "0.USD.enabled"));
    // Still one step up: the later stages of the removal do not raise it again.
    EXPECT_EQ(model->generations().at(a), generation + 1);
    // The other account keeps everything.
    EXPECT_TRUE(h.tokens->tokens.contains(b));
    EXPECT_TRUE(SnapshotCache(h.cacheDirectory).load(b).has_value());
    EXPECT_TRUE(storedFor(b));
    // The selection moves on and is persisted.
    EXPECT_EQ(model->selectedID(), b);
    EXPECT_FALSE(model->selectedCycle().has_value());
    EXPECT_EQ(h.defaults->text("selected"), b);
    EXPECT_EQ(h.defaults->data("accounts")->find(a), std::string::npos);

    model->removeAccount(model->accounts().front());
    h.executor->runAll();
    EXPECT_TRUE(model->accounts().empty());
    EXPECT_EQ(model->selectedID(), "");
}

TEST_F(RemoveTest, ARefreshWaitingForAWorkerNeverFetchesAfterTheRemoval) {
    auto model = h.make();
    // Clears whatever making the model has queued, so that only the two refreshes and the removal
    // are in play afterwards.
    h.executor->runAll();
    model->refreshAccount(model->accounts().at(0), std::nullopt);
    model->refreshAccount(model->accounts().at(1), std::nullopt);
    // Both refreshes are queued but neither has started. The removal is called after them, so the
    // first refresh can only learn of it when its job runs.
    model->removeAccount(model->accounts().front());
    h.executor->runAll();

    // Only the other account's fetch is made. The job of the removed account runs too, but it has
    // to find itself outdated and end before it asks for anything.
    ASSERT_EQ(h.services->fetches.size(), 1u);
    EXPECT_EQ(h.services->fetches[0].account.id, b);
    EXPECT_EQ(idsOf(model->accounts()), std::vector<std::string>{b});
    EXPECT_FALSE(model->snapshots().contains(a));
    // The skipped refresh must also take back its loading mark, or the model would show the
    // removed ID as loading for ever.
    EXPECT_TRUE(model->loadingIDs().empty());
    EXPECT_FALSE(model->errors().contains(a));
    EXPECT_FALSE(model->retries().contains(a));
}

TEST_F(RemoveTest, AnUnlistedAccountIsStillCleanedUp) {
    auto model = h.make();
    model->removeAccount(model->accounts().front());
    h.executor->runAll();
    // Stored again behind the model's back, then removed while not listed.
    h.tokens->tokens[a] = "tok";
    SnapshotCache(h.cacheDirectory).save(snapshotFor(a));
    h.defaults->setBool("notice." + a + ".USD:1:100", true);
    // The removal works from the given ID and not from the list, so stored remains are cleared
    // even though there is no entry to take out.
    model->removeAccount({a, "A", AccountSource::cloudflare});
    h.executor->runAll();
    EXPECT_FALSE(h.tokens->tokens.contains(a));
    EXPECT_FALSE(SnapshotCache(h.cacheDirectory).load(a).has_value());
    EXPECT_FALSE(storedFor(a));
}

TEST_F(RemoveTest, FailedTokenDeletionKeepsTheAccountWhole) {
    expectStoppedRemoval(true);
}

// The removal ends halfway here. The account stays in the list although its token is gone, so what
// is left of it does not drop out of sight.
TEST_F(RemoveTest, FailedCacheDeletionKeepsTheAccountListed) {
    expectStoppedRemoval(false);
}

TEST_F(AccountsTest, DemoRemovalOnlyTakesTheAccountOutOfMemory) {
    auto model = h.make(true);
    ASSERT_GE(model->accounts().size(), 2u);
    // A copy, because the removal changes the list that front() refers into.
    const AccountProfile first = model->accounts().front();
    model->selectAccount(first.id);
    const auto generations = model->generations();

    model->removeAccount(first);
    EXPECT_EQ(std::count(model->accounts().begin(), model->accounts().end(), first), 0);
    EXPECT_FALSE(model->snapshots().contains(first.id));
    EXPECT_EQ(model->selectedID(), model->accounts().front().id);
    // Demo accounts have no fetch that would have to be outdated, so the generations stay as they
    // were. The executor is not run either: the removal is complete on return.
    EXPECT_EQ(model->generations(), generations);
    // The demo selection is kept under a key of its own, apart from the selection of the real
    // accounts.
    EXPECT_EQ(model->defaults().text("demo.selected"), model->selectedID());
    EXPECT_EQ(h.tokens->saves, 0);
    // The cache folder is made on the first write, so its absence shows that nothing was written
    // at all.
    EXPECT_FALSE(std::filesystem::exists(h.cacheDirectory));
}

TEST_F(AccountsTest, SampleAccountRemovedAndAddedAgain) {
    const std::string sample = SampleBilling::account().id;
    auto model = h.make();
    model->addSampleAccount();
    // Nothing else was selected, so the sample takes the selection. Further down it is added again
    // while another account is selected, and then the selection stays.
    EXPECT_EQ(model->selectedID(), sample);
    EXPECT_TRUE(model->snapshots().contains(sample));
    EXPECT_EQ(h.defaults->boolean("sample.initialized"), true);

    model->addAccount("B", hexID(2), "tok");
    h.executor->runAll();
    model->addSampleAccount();  // already listed: no second entry
    EXPECT_EQ(model->accounts().size(), 2u);

    h.defaults->setBool("sample.budget.USD.enabled", true);
    h.defaults->setBool("sample.notice.USD:1:80", true);
    model->selectAccount(sample);
    model->removeAccount(SampleBilling::account());
    EXPECT_EQ(idsOf(model->accounts()), std::vector<std::string>{hexID(2)});
    EXPECT_EQ(model->selectedID(), hexID(2));
    EXPECT_FALSE(model->snapshots().contains(sample));
    EXPECT_FALSE(h.defaults->contains("sample.budget.USD.enabled"));
    EXPECT_FALSE(h.defaults->contains("sample.notice.USD:1:80"));
    // The budget and notice keys of the sample are cleared, but the flag that it has once been set
    // up stays.
    EXPECT_EQ(h.defaults->boolean("sample.initialized"), true);
    // The one token left is that of the added account. The sample neither stores a token nor takes
    // another's away.
    EXPECT_EQ(h.tokens->tokens.size(), 1u);

    model->addSampleAccount();
    EXPECT_EQ(idsOf(model->accounts()), (std::vector<std::string>{hexID(2), sample}));
    // The sample is built anew when it is added again, with its time taken from the model's clock.
    EXPECT_EQ(model->snapshots().at(sample)->checkedAt(), kNow);
    EXPECT_EQ(model->selectedID(), hexID(2));
}

TEST_F(AccountsTest, SampleIdHeldByAnotherSourceBlocksTheSample) {
    h.storeAccounts({{SampleBilling::account().id, "Odd", AccountSource::cloudflare}});
    auto model = h.make();
    model->addSampleAccount();
    // The ID is taken by an entry of another source, so the sample is neither added beside it nor
    // put in its place.
    EXPECT_EQ(model->accounts().size(), 1u);
    // A sample removal does not take a Cloudflare entry of the same id.
    model->removeAccount(SampleBilling::account());
    // Checked without running the executor, because the removal of the sample takes effect during
    // the call. The entry stays since its source differs, although the ID is the same.
    EXPECT_EQ(model->accounts().size(), 1u);
}

TEST_F(AccountsTest, SelectionRemembersCyclesAndFollowsTheBudgetCurrency) {
    const std::string a = hexID(1);
    const std::string b = hexID(2);
    h.storeAccounts({{a, "A", AccountSource::cloudflare}, {b, "B", AccountSource::cloudflare}});
    // Only the first account has cached figures, in CHF. The currency of the budget form follows
    // the snapshot, and without one it is USD.
    SnapshotCache(h.cacheDirectory).save(snapshotFor(a, "CHF"));
    auto model = h.make();
    const Cycle older{kNow - 100, kNow};

    model->selectAccount(a);
    EXPECT_EQ(model->budgetCurrency(), "CHF");
    model->setSelectedCycle(older);
    model->selectAccount(b);
    EXPECT_EQ(model->budgetCurrency(), "USD");  // no snapshot
    EXPECT_FALSE(model->selectedCycle().has_value());
    EXPECT_EQ(h.defaults->text("selected"), b);
    model->selectAccount(a);
    // The cycle is remembered for each account when the selection leaves it, and comes back when
    // the account is selected again.
    EXPECT_EQ(model->selectedCycle(), older);
    // Leaving without a cycle keeps the remembered one.
    model->setSelectedCycle(std::nullopt);
    model->selectAccount(b);
    model->selectAccount(a);
    EXPECT_EQ(model->selectedCycle(), older);
}

TEST_F(AccountsTest, LaunchAtLogin) {
    auto model = h.make();
    model->setLaunchAtLogin(true);
    EXPECT_TRUE(model->launchAtLogin());
    EXPECT_TRUE(h.loginItem->enabled);
    model->setLaunchAtLogin(false);
    EXPECT_FALSE(model->launchAtLogin());

    // A refusal leaves the toggle on the real status and tells the selected account.
    h.loginItem->enabled = true;
    h.loginItem->fail = true;
    model->setLaunchAtLogin(false);
    // After a refusal the model shows the state of the login item and not the wish. Otherwise the
    // toggle would read off while the program still starts at login.
    EXPECT_TRUE(model->launchAtLogin());
    EXPECT_EQ(model->errorMessage(""), "Could not update login item.");
}

TEST_F(AccountsTest, LaunchAtLoginOverTheAutostartEntry) {
    const QString config = h.folder.filePath("config");
    // The harness builds its models with a fake login item, so the test takes the options and puts
    // the real one in before it makes the model itself. The folder below config stands in for the
    // user's own.
    auto options = h.options();
    options.loginItem =
        std::make_shared<XdgAutostartLoginItem>(config, QStringLiteral("/opt/spendlark/spendlark"));
    AppModel model(options);
    const QString entry = config + "/autostart/app.spendlark.Spendlark.desktop";

    model.setLaunchAtLogin(true);
    EXPECT_TRUE(model.launchAtLogin());
    EXPECT_TRUE(QFile::exists(entry));
    model.setLaunchAtLogin(false);
    EXPECT_FALSE(model.launchAtLogin());
    EXPECT_FALSE(QFile::exists(entry));

    // A file where the autostart folder belongs: the switch stays off and says why.
    ASSERT_TRUE(QDir(config + "/autostart").removeRecursively());
    QFile blocker(config + "/autostart");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    model.setLaunchAtLogin(true);
    EXPECT_FALSE(model.launchAtLogin());
    EXPECT_EQ(model.errorMessage(""), "Could not update login item.");
}

TEST_F(AccountsTest, DemoModeNeverTouchesTheLoginItem) {
    auto model = h.make(true);
    model->setLaunchAtLogin(true);
    EXPECT_FALSE(model->launchAtLogin());
    // Not a single call is allowed, so demo mode may not even ask the login item for its state.
    EXPECT_EQ(h.loginItem->calls, 0);
}

}  // namespace
}  // namespace spendlark
