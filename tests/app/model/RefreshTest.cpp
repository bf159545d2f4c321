// Refresh scheduling and account refresh over a fake clock, a fake token store, a scripted
// fetch and the manual executor: every interleaving is chosen here.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include "AccountsFakes.h"
#include "Spendlark/base/Localization.h"
#include "Spendlark/model/AppModel.h"
#include "core/api/BillingError.h"
#include "core/sample/SampleBilling.h"

namespace spendlark {
namespace {

// Six hours in seconds: the age at which a pass takes a snapshot for stale, and also the longest
// back-off delay the failure tests expect.
constexpr double hours6 = 21600;
// A fixed starting instant, so that expected deadlines can be written as offsets from it, such as
// t0 + 300, whatever the real date.
const Instant t0{800'000'000};

// These monitors add nothing to their bases, so their signals fire only when a test emits them and
// no pass starts uninvited.
class SilentWake final : public WakeMonitor {};
class SilentNetwork final : public NetworkMonitor {};

// A minimal snapshot for tests that care about its age, cycle or currencies. A selected cycle is
// also put into the list of cycles, so the two agree; without one the list is empty.
BillingSnapshot snapshotOf(const std::string& id, Instant checkedAt,
                           std::optional<Cycle> selected = std::nullopt,
                           std::vector<CurrencyTotals> totals = {}) {
    std::vector<Cycle> cycles;
    if (selected) {
        cycles.push_back(*selected);
    }
    return BillingSnapshot(id, cycles, std::move(totals), checkedAt, true, {}, {}, {}, std::nullopt,
                           false, selected, std::nullopt, false, std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt, std::nullopt);
}

// A snapshot with `charges` usage charges, so that a copy of it shows as a new charge list.
// With `products` products, each with its total and its trend, when given.
BillingSnapshot snapshotWithUsage(const std::string& id, Instant checkedAt, std::size_t charges,
                                  std::size_t products = 0) {
    const Cycle cycle{checkedAt - 86400, checkedAt};
    std::vector<UsageCharge> usage(charges, UsageCharge{"r2", "USD", Decimal(1), cycle, "R2"});
    // These stay unset when no products are asked for, which the snapshot can tell apart from a
    // list that is present but empty.
    std::optional<std::vector<UsageProductTotal>> totals;
    std::optional<std::vector<UsageTrend>> trends;
    if (products > 0) {
        totals.emplace(products,
                       UsageProductTotal{"R2", "USD", Decimal(1), "cumulative", true, {}});
        trends.emplace(products, UsageTrend{"USD", "R2", {}, true, "cumulative"});
    }
    return BillingSnapshot(id, {cycle}, {}, checkedAt, true, {}, std::move(usage), {}, std::nullopt,
                           false, cycle, std::nullopt, false, std::nullopt, std::nullopt,
                           std::move(totals), std::move(trends), std::nullopt);
}

CurrencyTotals totalsIn(const std::string& currency) {
    CurrencyTotals totals;
    totals.currency = currency;
    return totals;
}

// Copies of what one fetch was given, so a test can look at the arguments after the call has
// returned.
struct FetchCall {
    AccountProfile account;
    std::string token;
    OptionalCycle cycle;
};

// One model with Cloudflare accounts "a" (selected) and "b", tokens for both, a clock the test
// moves, and a fetch that answers with `answer` (a fresh snapshot unless told otherwise).
class RefreshTest : public ::testing::Test {
public:
    // The expected error texts are English, so the language is fixed before any model is built.
    // The destructor lifts the override so that it does not reach tests of other fixtures.
    RefreshTest() {
        previewLanguageOverride = "en";
        fresh();
    }
    ~RefreshTest() override { previewLanguageOverride.reset(); }

    // Empty storage, tokens for both accounts, the clock at t0: for each row of a table.
    void fresh() {
        // The old model goes first, because its clock and fetch callbacks read the fixture state
        // that is reset below. The executor is not replaced: a table row must run its jobs to the
        // end, or they would spill into the next row.
        model.reset();
        defaults = std::make_shared<MemoryDefaultsStore>();
        defaults->setData("accounts", R"([{"id":"a","name":"A","source":"cloudflare"},)"
                                      R"({"id":"b","name":"B","source":"cloudflare"}])");
        defaults->setText("selected", "a");
        // Both tokens contain "secret", the word the failure test searches for in stored data and
        // error texts.
        tokens->tokens = {{"a", "token-a-secret"}, {"b", "token-b-secret"}};
        tokens->failLoads = false;
        // Each call names a new folder, so a row cannot load a cache file left by the one before
        // it. The constructor takes "cache1", and the first row of a table takes "cache2".
        cacheDir = std::filesystem::path(dir.path().toStdString()) /
                   ("cache" + std::to_string(++cacheFolders));
        now = t0;
        calls.clear();
        work.clear();
        // The clock is read when the fetch runs, not when it is queued, so a test that moves `now`
        // in between gets the later time as checkedAt.
        answer = [this](const AccountProfile& account, const OptionalCycle& cycle) {
            return snapshotOf(account.id, now, cycle);
        };
    }

    // Builds the model from the fixture's present state, so stored accounts, retry data, a blocked
    // cache path or missing monitors must be arranged before the call. The lifecycle is off by
    // default: a test then starts every refresh itself.
    AppModel& make(bool startLifecycle = false) {
        AppModelOptions options;
        options.designPreview = false;
        options.defaults = defaults;
        options.tokenStore = tokens;
        options.cacheDirectory = cacheDir;
        options.seedSample = false;
        options.startLifecycle = startLifecycle;
        options.clock = [this] {
            ++clockReads;
            return now;
        };
        options.executor = executor;
        options.wakeMonitor = wake;
        options.networkMonitor = network;
        // The notice is reported as delivered before the call returns, so nothing waits on it.
        options.deliverNotice = [](const NotificationRequest&, std::function<void(bool)> done) {
            done(true);
        };
        options.requestNotificationAuthorization = [] {};
        options.fetch = [this](const AccountProfile& account, const std::string& token,
                               const OptionalCycle& cycle, std::stop_token) {
            // Recorded before the answer is asked for, so a fetch that throws still counts as a
            // call. The stop token is ignored: a superseded fetch runs to its end here, which lets
            // tests see how its late result is treated.
            calls.push_back({account, token, cycle});
            work.push_back("fetch " + account.id);
            return answer(account, cycle);
        };
        // Logged in the same list as the fetches, which is how tests check that memory is released
        // after them and how often.
        options.releaseFreedMemory = [this] { work.push_back("release"); };
        model = std::make_unique<AppModel>(std::move(options));
        return *model;
    }

    // Returns a copy of the entry the model lists at this moment. It throws for an unlisted id, so
    // a test that removes an account must take its copy beforehand.
    AccountProfile account(const std::string& id) const {
        for (const auto& entry : model->accounts()) {
            if (entry.id == id) {
                return entry;
            }
        }
        throw std::logic_error("not listed: " + id);
    }

    // Refreshes "a" once and runs it to its end.
    void refreshNow(const std::string& id = "a", OptionalCycle cycle = std::nullopt) {
        // The refresh goes straight to the account, without the staleness and back-off checks of a
        // pass. Running the executor until it is empty covers both steps, the fetch and the cache
        // write that the fetch queues, along with anything queued earlier.
        model->refreshAccount(account(id), cycle);
        executor->runAll();
    }

    std::optional<std::string> error(const std::string& id) const {
        return model->errorMessage(id);
    }

    QTemporaryDir dir;
    std::filesystem::path cacheDir;
    std::shared_ptr<MemoryDefaultsStore> defaults = std::make_shared<MemoryDefaultsStore>();
    std::shared_ptr<test::FakeTokenStore> tokens = std::make_shared<test::FakeTokenStore>();
    // Nothing queued here runs until a test calls runNext or runAll, so the state between two
    // steps can be examined and pending() tells how many steps wait.
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    std::shared_ptr<SilentWake> wake = std::make_shared<SilentWake>();
    std::shared_ptr<SilentNetwork> network = std::make_shared<SilentNetwork>();
    Instant now = t0;
    int clockReads = 0;
    int cacheFolders = 0;
    std::vector<FetchCall> calls;
    // What ran on the executor's side, in order: "fetch <id>" and "release" (of freed memory).
    std::vector<std::string> work;
    std::function<BillingSnapshot(const AccountProfile&, const OptionalCycle&)> answer;
    // Declared last and so destroyed first, while the folder, the stores and the members its
    // callbacks use still exist.
    std::unique_ptr<AppModel> model;
};

// The text for failures without a message of their own: server errors, network faults, a missing
// token, a failing keyring and a failed cache write.
const std::string generic = "Refresh failed. Showing saved data if available.";

// --- The stale pass -----------------------------------------------------------------------

struct StaleCase {
    const char* name;
    // Seconds between the last successful check and the pass; none: never checked.
    std::optional<double> checkedAgo;
    // End of the snapshot's selected cycle, relative to the pass; none: no selected cycle.
    std::optional<double> cycleEndsIn;
    bool fetched;
    // Whether the fetch must ask for the snapshot's selected cycle; otherwise it is called with no
    // cycle.
    bool requestsCycle;
};

TEST_F(RefreshTest, PassRefreshesOnlyStaleAccountsWithTheRightCycle) {
    // The rows sit on both sides of each limit. An age of 21599 seconds is fresh and 21600 is
    // stale, while a negative age counts as fresh. The selected cycle is asked for again only if
    // it ends after the pass: an end at the very moment of the pass is already too late.
    const StaleCase cases[] = {
        {"never checked", std::nullopt, std::nullopt, true, false},
        {"one second short of six hours", hours6 - 1, std::nullopt, false, false},
        {"exactly six hours", hours6, std::nullopt, true, false},
        {"checked in the future", -100, std::nullopt, false, false},
        {"stale, cycle still running", hours6, 3600, true, true},
        {"stale, cycle ends exactly now", hours6, 0, true, false},
        {"stale, cycle ended", hours6, -1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // Well over six hours after the seeding refreshes, which run at t0. The row that is one
        // second short would be fetched if age were counted from when the refresh ran, so it shows
        // that the snapshot's own checkedAt decides.
        const Instant passAt = t0 + 100'000;
        make();
        if (c.checkedAgo) {
            std::optional<Cycle> selected;
            if (c.cycleEndsIn) {
                selected = Cycle{passAt - 86400 * 10, passAt + *c.cycleEndsIn};
            }
            // Both accounts are seeded with a snapshot dated relative to the coming pass, although
            // the clock still stands at t0.
            answer = [&](const AccountProfile& a, const OptionalCycle&) {
                return snapshotOf(a.id, passAt - *c.checkedAgo, selected);
            };
            refreshNow("a");
            refreshNow("b");
            // Put back before this block ends, because the seeding answer refers to `selected`,
            // which does not outlive it.
            answer = [this](const AccountProfile& a, const OptionalCycle& cycle) {
                return snapshotOf(a.id, now, cycle);
            };
        }
        // Drops the seeding fetches, so that only those of the pass are counted.
        calls.clear();
        now = passAt;
        bool passEnded = false;
        model->refreshStaleAccounts([&] { passEnded = true; });
        executor->runAll();
        // The callback must come even when no account was stale and nothing was fetched.
        EXPECT_TRUE(passEnded);
        if (!c.fetched) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].account.id, "a");
        EXPECT_EQ(calls[1].account.id, "b");
        EXPECT_EQ(calls[0].token, "token-a-secret");
        EXPECT_EQ(calls[0].cycle.has_value(), c.requestsCycle);
    }
}

TEST_F(RefreshTest, PassWalksAccountsOneAfterAnother) {
    make();
    std::vector<std::string> changed;
    QObject::connect(model.get(), &AppModel::snapshotChanged,
                     [&changed](const std::string& id) { changed.push_back(id); });
    model->refreshStaleAccounts();
    // Only a's fetch is queued. The fetch of "b" waits until "a" is entirely done, including its
    // cache file.
    ASSERT_EQ(executor->pending(), 1u);
    EXPECT_EQ(model->loadingIDs(), (IDSet{"a"}));
    executor->runNext();  // a's fetch
    // The fetch has answered, but the account stays marked as loading until its file is written.
    EXPECT_EQ(model->loadingIDs(), (IDSet{"a"}));
    executor->runNext();  // a's cache file
    ASSERT_EQ(executor->pending(), 1u);
    EXPECT_EQ(model->loadingIDs(), (IDSet{"b"}));
    executor->runAll();
    EXPECT_TRUE(model->loadingIDs().empty());
    EXPECT_EQ(model->snapshots().size(), 2u);
    // Each result names its own account, once.
    EXPECT_EQ(changed, (std::vector<std::string>{"a", "b"}));
}

TEST_F(RefreshTest, PassWithNoAccountsEndsAtOnce) {
    // Removed before the model is built, so it starts with an empty list.
    defaults->remove("accounts");
    make();
    bool ended = false;
    model->refreshStaleAccounts([&] { ended = true; });
    // No executor step has run yet: with nothing to walk, the callback comes before the call
    // returns.
    EXPECT_TRUE(ended);
    EXPECT_EQ(executor->pending(), 0u);
}

struct GateCase {
    const char* name;
    double passAfterFailure;
    bool fetched;
};

TEST_F(RefreshTest, BackOffGatesPassesUntilItsNextTime) {
    // The first failure at t0 sets the next attempt to t0 + 300. A pass at 299 seconds leaves "a"
    // out and fetches only "b"; from 300 on, the limit itself included, both are fetched.
    const GateCase cases[] = {
        {"one second before next", 299, false},
        {"exactly at next", 300, true},
        {"after next", 301, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        make();
        answer = [](const AccountProfile&, const OptionalCycle&) -> BillingSnapshot {
            throw BillingError::httpStatus(500);
        };
        refreshNow("a");
        ASSERT_EQ(model->retries().at("a").next, t0 + 300);
        calls.clear();
        now = t0 + c.passAfterFailure;
        model->refreshStaleAccounts();
        executor->runAll();
        // "b" has never been checked and has no back-off: always fetched.
        EXPECT_EQ(calls.size(), c.fetched ? 2u : 1u);
    }
}

// --- Failures and back-off ----------------------------------------------------------------

TEST_F(RefreshTest, ConsecutiveFailuresDoubleTheDelayUpToTheCaps) {
    make();
    answer = [](const AccountProfile&, const OptionalCycle&) -> BillingSnapshot {
        throw std::runtime_error("timed out");
    };
    // The delay is 300 seconds, doubled for each further failure. The seventh gives 300 * 64 =
    // 19200; the eighth would give 38400 and is held at 21600, where it stays.
    const double delays[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 21600, 21600, 21600};
    int expectedFailures = 0;
    for (double delay : delays) {
        // The clock moves by less than most of the delays, yet each refresh runs, since a direct
        // refresh does not wait for the back-off. Moving it also shows that a delay counts from
        // the latest failure and not from the first.
        now = now + 1000;
        refreshNow("a");
        // The count stops at 8, the point where the delay has reached its cap, so later failures
        // change neither.
        expectedFailures = std::min(expectedFailures + 1, 8);
        const RetryState& state = model->retries().at("a");
        EXPECT_EQ(state.failures, expectedFailures);
        EXPECT_FALSE(state.paused);
        ASSERT_TRUE(state.next);
        EXPECT_EQ(*state.next - now, delay);
        EXPECT_TRUE(defaults->data("retry.a"));
        EXPECT_EQ(error("a"), generic);
    }
}

TEST_F(RefreshTest, StoredFailureCountsSaturateAndCorruptOnesStartAfresh) {
    struct Case {
        const char* stored;
        int failuresAfter;
        double delay;
    };
    // A restored count goes up by one and stops at 8, so "7" and "8" both end at 8 with the
    // longest delay. The two extreme values are the limits of a signed 64-bit integer: they must
    // be turned down without any arithmetic that could overflow.
    const Case cases[] = {
        {"7", 8, 21600},
        {"8", 8, 21600},
        // Outside 1...8: not restored, so the failure is the first.
        {"9", 1, 300},
        {"9223372036854775807", 1, 300},
        {"0", 1, 300},
        {"-9223372036854775808", 1, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        fresh();
        // Written before the model is built, because the test is about what it restores at its
        // start.
        defaults->setData(
            "retry.a", std::string(R"({"failures":)") + c.stored + R"(,"next":0,"paused":false})");
        make();
        answer = [](const AccountProfile&, const OptionalCycle&) -> BillingSnapshot {
            throw BillingError::httpStatus(502);
        };
        refreshNow("a");
        EXPECT_EQ(model->retries().at("a").failures, c.failuresAfter);
        EXPECT_EQ(model->retries().at("a").next, now + c.delay);
        // Reads the state back from the store, to show that what was saved after the failure
        // equals what the model holds.
        auto stored = RetryState::fromJSON(defaults->data("retry.a").value_or(""));
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored, model->retries().at("a"));
    }
}

struct FailureCase {
    const char* name;
    // Runs after the model is built and before the refresh, to set up the failure through the
    // fixture.
    std::function<void(RefreshTest&)> arrange;
    std::string text;
    bool paused;
    bool fetched;
};

TEST_F(RefreshTest, EachFailureGetsItsTextAndBackOff) {
    // Makes an arrange function that holds a copy of the error. Being generic, it throws the error
    // with its own type, so a BillingError is not caught as a mere runtime_error and the other way
    // round.
    auto throwing = [](auto error) {
        return [error](RefreshTest& t) {
            t.answer = [error](const AccountProfile&, const OptionalCycle&) -> BillingSnapshot {
                throw error;
            };
        };
    };
    // Rejected credentials pause the account, since waiting would not help; the other failures get
    // a timed back-off. Without a usable token the refresh fails before the fetch, so no call is
    // recorded, but it still counts as a failure.
    const FailureCase cases[] = {
        {"401", throwing(BillingError::invalidToken()), "API token is invalid.", true, true},
        {"403", throwing(BillingError::insufficientPermissions()),
         "Token lacks billing permissions.", true, true},
        {"500", throwing(BillingError::httpStatus(500)), generic, false, true},
        // A fault text that quotes the token must not carry it anywhere.
        {"network", throwing(std::runtime_error("failed with token-a-secret")), generic, false,
         true},
        {"no token", [](RefreshTest& t) { t.tokens->tokens.erase("a"); }, generic, false, false},
        {"keyring fails", [](RefreshTest& t) { t.tokens->failLoads = true; }, generic, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        make();
        c.arrange(*this);
        refreshNow("a");
        EXPECT_EQ(calls.size(), c.fetched ? 1u : 0u);
        EXPECT_EQ(error("a"), c.text);
        const RetryState& state = model->retries().at("a");
        EXPECT_EQ(state.failures, 1);
        EXPECT_EQ(state.paused, c.paused);
        // A paused account has no next time at all, so no pass can become due by waiting.
        EXPECT_EQ(state.next.has_value(), !c.paused);
        EXPECT_TRUE(model->loadingIDs().empty());
        EXPECT_TRUE(model->inFlight().empty());
        // Looks through everything stored and, below, every error text for the word that both
        // tokens contain. A key that yields no data is passed over.
        for (const auto& key : defaults->keys()) {
            auto data = defaults->data(key);
            EXPECT_TRUE(!data || data->find("secret") == std::string::npos) << key;
        }
        for (const auto& [id, text] : model->errors()) {
            EXPECT_EQ(text.find("secret"), std::string::npos);
        }
    }
}

TEST_F(RefreshTest, PausedAccountIsSkippedButAManualRefreshStillRuns) {
    make();
    answer = [](const AccountProfile&, const OptionalCycle&) -> BillingSnapshot {
        throw BillingError::invalidToken();
    };
    refreshNow("a");
    ASSERT_TRUE(model->retries().at("a").paused);

    calls.clear();
    // Sixty hours later "a" would be long overdue, yet the pass fetches only "b": a pause does not
    // run out with time.
    now = t0 + 10 * hours6;
    model->refreshStaleAccounts();
    executor->runAll();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].account.id, "b");

    answer = [](const AccountProfile&, const OptionalCycle&) -> BillingSnapshot {
        throw std::runtime_error("timed out");
    };
    refreshNow("a");
    const RetryState& state = model->retries().at("a");
    // A failure of another kind lifts the pause but keeps the count. The rejected token was the
    // first failure, so this is the second and waits 600 seconds.
    EXPECT_FALSE(state.paused);
    EXPECT_EQ(state.failures, 2);
    EXPECT_EQ(state.next, now + 600);
    EXPECT_EQ(error("a"), generic);
}

TEST_F(RefreshTest, FailedFetchKeepsTheOldSnapshotAndSuccessClearsTheBackOff) {
    make();
    refreshNow("a");
    // Held for comparison: its checkedAt is t0, so a snapshot replaced by the failed refresh ten
    // seconds later would show.
    const SharedSnapshot first = model->snapshots().at("a");

    now = now + 10;
    answer = [](const AccountProfile&, const OptionalCycle&) -> BillingSnapshot {
        throw BillingError::httpStatus(503);
    };
    refreshNow("a");
    EXPECT_EQ(model->snapshots().at("a")->checkedAt(), first->checkedAt());
    ASSERT_TRUE(defaults->contains("retry.a"));

    now = now + 10;
    answer = [this](const AccountProfile& a, const OptionalCycle&) {
        return snapshotOf(a.id, now);
    };
    refreshNow("a");
    EXPECT_EQ(model->snapshots().at("a")->checkedAt(), now);
    // Success removes the back-off from the store as well as from the model; a stored one left
    // behind would be restored at the next start.
    EXPECT_FALSE(defaults->contains("retry.a"));
    EXPECT_FALSE(model->retries().contains("a"));
    EXPECT_FALSE(error("a"));
    EXPECT_TRUE(model->cache().load("a"));
}

TEST_F(RefreshTest, FailedCacheWriteKeepsTheNewSnapshotAndBacksOff) {
    // A file where the cache folder should be: every save fails.
    std::ofstream(cacheDir) << "not a folder";
    make();
    refreshNow("a");
    // The model takes the snapshot before the write is tried, so the new figures stay visible. The
    // failed write then counts like a failed fetch, with the first delay of 300 seconds.
    ASSERT_TRUE(model->snapshots().contains("a"));
    EXPECT_EQ(model->snapshots().at("a")->checkedAt(), now);
    EXPECT_EQ(error("a"), generic);
    EXPECT_EQ(model->retries().at("a").failures, 1);
    EXPECT_EQ(model->retries().at("a").next, now + 300);
    EXPECT_TRUE(model->loadingIDs().empty());
}

TEST_F(RefreshTest, SelectedAccountsBudgetCurrencyFollowsItsNewSnapshot) {
    make();
    ASSERT_EQ(model->selectedID(), "a");
    // A currency that none of the snapshots below contain. Refreshing "b", which is not selected,
    // leaves it alone. The new snapshot of "a" has EUR and USD, so the choice moves to EUR, the
    // first; a snapshot without totals brings it to USD.
    model->setBudgetCurrency("JPY");
    answer = [this](const AccountProfile& a, const OptionalCycle&) {
        return snapshotOf(a.id, now, std::nullopt, {totalsIn("EUR"), totalsIn("USD")});
    };
    refreshNow("b");
    EXPECT_EQ(model->budgetCurrency(), "JPY");
    refreshNow("a");
    EXPECT_EQ(model->budgetCurrency(), "EUR");
    answer = [this](const AccountProfile& a, const OptionalCycle&) {
        return snapshotOf(a.id, now);
    };
    refreshNow("a");
    EXPECT_EQ(model->budgetCurrency(), "USD");
}

// --- Snapshots shared, memory given back ---------------------------------------------------

TEST_F(RefreshTest, FetchedSnapshotReachesTheModelAndTheCacheWriterWithoutACopy) {
    make();
    const UsageCharge* produced = nullptr;
    answer = [&](const AccountProfile& a, const OptionalCycle&) {
        BillingSnapshot snapshot = snapshotWithUsage(a.id, now, 3);
        // Moving a vector keeps the address of its elements and copying it does not, so this
        // address shows later whether the charges were copied on the way to the model.
        produced = snapshot.usage().data();
        return snapshot;
    };
    model->refreshAccount(account("a"), std::nullopt);
    executor->runNext();  // the fetch; the cache write is queued
    ASSERT_EQ(executor->pending(), 1u);
    const SharedSnapshot held = model->snapshots().at("a");
    // The very charges the fetch built, not a copy of them.
    EXPECT_EQ(held->usage().data(), produced);
    EXPECT_EQ(model->sharedCurrentSnapshot(), held);
    EXPECT_EQ(model->currentSnapshot(), held.get());
    // The model, this test and the queued cache write hold the one object.
    EXPECT_GT(held.use_count(), 2);

    executor->runAll();
    EXPECT_EQ(model->snapshots().at("a"), held);
    // One owner is the model and the other is `held`. A higher count would mean that a finished
    // job still keeps the snapshot alive.
    EXPECT_EQ(held.use_count(), 2) << "nothing keeps it once the file is written";
    // Loaded from the file, so this is an object of its own and is compared by value, unlike the
    // pointer checks above.
    auto cached = model->cache().load("a");
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->usage(), held->usage());
}

TEST_F(RefreshTest, ProductLinesArriveMadeWithTheSnapshot) {
    make();
    const std::string longName(5000, 'n');
    answer = [&](const AccountProfile& a, const OptionalCycle&) {
        const Cycle cycle{now - 86400, now};
        // Listed with the cheaper product first, so the order checked below can only come from
        // sorting by amount.
        std::vector<UsageProductTotal> products{
            {"KV (Storage)", "USD", Decimal(1), "cumulative", true, std::nullopt},
            {longName, "USD", Decimal(2), "cumulative", true, std::nullopt}};
        return BillingSnapshot(a.id, {cycle}, {}, now, true, {}, {}, {}, std::nullopt, false, cycle,
                               std::nullopt, false, std::nullopt, std::nullopt, products,
                               std::vector<UsageTrend>{}, std::nullopt);
    };
    // What a view asking at the change finds.
    SharedProductLines atChange;
    // Asks from inside the signal, so the lines must be ready before the change is announced. A
    // view that asks in its own slot would otherwise find none or old ones.
    QObject::connect(model.get(), &AppModel::snapshotChanged, model.get(),
                     [&](const std::string& id) {
                         if (id == "a") {
                             atChange = model->productLines(id);
                         }
                     });
    refreshNow("a");
    ASSERT_NE(atChange, nullptr);
    // The same pointer again: asking later hands out the finished lines and does not build them
    // anew.
    EXPECT_EQ(model->currentProductLines(), atChange);
    EXPECT_EQ(atChange->cycle, model->currentCycle());
    EXPECT_EQ(atChange->language, currentDisplayLanguage());
    std::vector<QString> names;
    // Lines of other kinds are passed over, since only the products are compared here.
    for (const ProductLine& line : atChange->lines) {
        if (line.kind == ProductLineKind::product) {
            names.push_back(line.text);
        }
    }
    // Dearest first; the long name as shown, cut.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], displayCut(QString::fromStdString(longName)));
    EXPECT_EQ(names[0].size(), displayNameLength + 1);

    // Another account's figures leave them; a snapshot of its own without lines, or none, not.
    refreshNow("b");
    // Compared by pointer, so even rebuilding equal lines for "a" after the refresh of "b" would
    // fail the test.
    EXPECT_EQ(model->productLines("a"), atChange);
    EXPECT_NE(model->productLines("b"), nullptr);
    atChange = nullptr;
    model->removeAccount(account("a"));
    executor->runAll();
    EXPECT_EQ(model->productLines("a"), nullptr);
}

TEST_F(RefreshTest, ReplacedLargeSnapshotIsFreedOnTheExecutorWhoeverLetsGoLast) {
    struct Case {
        const char* name;
        std::size_t charges;
        std::size_t products;
        bool viewHoldsIt;
        // Queued besides the cache write once the old snapshot is let go of: its freeing.
        std::size_t queuedByDrop;
    };
    // The size from which freeing a snapshot is worth handing to the executor. Products count
    // twice, once for the total and once for the trend, so half as many of them reach it even with
    // only three charges.
    const std::size_t large = BillingSnapshot::largeUsageCount;
    const Case cases[] = {
        {"large, the model lets go last", large, 0, false, 1},
        {"large, a view lets go last", large, 0, true, 1},
        {"small, freed where it is let go of", 3, 0, true, 0},
        // A product brings its total and its trend, whose names may be long.
        {"large in products, few charges", 3, large / 2, true, 1},
        {"few products, few charges", 3, 5, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        make();
        answer = [this, &c](const AccountProfile& a, const OptionalCycle&) {
            return snapshotWithUsage(a.id, now, c.charges, c.products);
        };
        refreshNow("a");
        SharedSnapshot shown = model->sharedCurrentSnapshot();
        ASSERT_TRUE(shown);
        // Without a view the model is the last owner and lets go when the new snapshot arrives.
        // With one, the old snapshot lives on until `shown` is reset below.
        if (!c.viewHoldsIt) {
            shown.reset();
        }
        now = now + 10;
        model->refreshAccount(account("a"), std::nullopt);
        executor->runNext();  // the fetch: the model takes the new snapshot
        ASSERT_NE(model->snapshots().at("a"), shown);
        // One job is the cache write of the new snapshot. The freeing is queued beside it only if
        // the model was the last owner; while a view holds the old snapshot there is nothing to
        // free yet.
        EXPECT_EQ(executor->pending(), c.viewHoldsIt ? 1u : 1u + c.queuedByDrop);
        shown.reset();
        // Now the view has let go too, and a large snapshot queues its freeing from here just as
        // it did from the model. A small one is freed on the spot and adds no job.
        EXPECT_EQ(executor->pending(), 1u + c.queuedByDrop);
        // Empties the executor, which the next row shares.
        executor->runAll();
    }
}

TEST_F(RefreshTest, MemoryIsGivenBackOnceAfterThePassesLastAccount) {
    struct Case {
        const char* name;
        std::function<void(RefreshTest&, std::function<void()>)> start;
        std::vector<std::string> work;
    };
    const auto both = std::vector<std::string>{"fetch a", "fetch b", "release"};
    const Case cases[] = {
        {"stale pass",
         [](RefreshTest& t, std::function<void()> done) {
             t.model->refreshStaleAccounts(std::move(done));
         },
         both},
        {"refresh of all",
         [](RefreshTest& t, std::function<void()> done) {
             t.model->refreshAccounts({t.account("a"), t.account("b")}, std::move(done));
         },
         both},
        {"a failing account among them",
         [](RefreshTest& t, std::function<void()> done) {
             // The failing answer is set for both accounts, so this also shows that one failure
             // does not end the walk before "b".
             t.answer = [](const AccountProfile&, const OptionalCycle&) -> BillingSnapshot {
                 throw BillingError::httpStatus(500);
             };
             t.model->refreshStaleAccounts(std::move(done));
         },
         both},
        {"nothing stale: nothing fetched, nothing to give back",
         [](RefreshTest& t, std::function<void()> done) {
             t.refreshNow("a");
             t.refreshNow("b");
             // The seeding refreshes log fetches and releases of their own, which must not count
             // as the pass's work. The clock has not moved since, so neither account is stale.
             t.work.clear();
             t.model->refreshStaleAccounts(std::move(done));
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        make();
        bool ended = false;
        std::size_t queuedAtEnd = 0;
        c.start(*this, [&] {
            ended = true;
            // Not given back on the main thread as the pass ends, but queued to the executor.
            EXPECT_EQ(std::count(work.begin(), work.end(), "release"), 0);
            // Taken inside the callback, where the one job still waiting is the release. When
            // nothing was fetched there is none.
            queuedAtEnd = executor->pending();
        });
        executor->runAll();
        EXPECT_TRUE(ended);
        EXPECT_EQ(work, c.work);
        EXPECT_EQ(queuedAtEnd, c.work.empty() ? 0u : 1u);
    }
}

TEST_F(RefreshTest, OverlappingRefreshesGiveMemoryBackOnceTheLastHasEnded) {
    make();
    model->refreshAccounts({account("a"), account("b")});
    // This asks for a cycle while the list refreshes "b" without one, so neither is taken for a
    // duplicate of the other and both fetch. The single release must wait for the last of the
    // three; one after each refresh would show up between the fetches.
    model->refreshAccount(account("b"), Cycle{t0, t0 + 86400});
    executor->runAll();
    EXPECT_EQ(work, (std::vector<std::string>{"fetch a", "fetch b", "fetch b", "release"}));
}

// --- Duplicates and generations -----------------------------------------------------------

TEST_F(RefreshTest, SameCycleTwiceIsDroppedWhileTheFirstRuns) {
    const Cycle march{t0, t0 + 86400 * 31};
    // Two requests without a cycle count as the same just as two for one cycle do.
    for (const OptionalCycle& cycle : {OptionalCycle{}, OptionalCycle{march}}) {
        fresh();
        make();
        model->refreshAccount(account("a"), cycle);
        bool secondEnded = false;
        model->refreshAccount(account("a"), cycle, [&] { secondEnded = true; });
        // The dropped request reports its end at once, before the first has run, so a caller that
        // waits for it is not left hanging.
        EXPECT_TRUE(secondEnded);
        EXPECT_EQ(executor->pending(), 1u);
        // The second request is dropped before it gets a generation of its own; a new number would
        // make the running fetch's result look outdated.
        EXPECT_EQ(model->generations().at("a"), 1);
        executor->runAll();
        EXPECT_TRUE(model->loadingIDs().empty());
    }
}

TEST_F(RefreshTest, NewerCycleSupersedesTheRunningOne) {
    const Cycle older{t0 - 86400 * 31, t0};
    const Cycle newer{t0, t0 + 86400 * 31};
    make();
    model->refreshAccount(account("a"), older);
    model->refreshAccount(account("a"), newer);
    // A request for another cycle is not a duplicate: it is queued although the older one has not
    // run, and from then on only its result counts.
    ASSERT_EQ(executor->pending(), 2u);

    executor->runNext();  // the older request's result comes back first and is dropped
    EXPECT_FALSE(model->snapshots().contains("a"));
    // The outdated result must not clear the marks, since they now belong to the newer request.
    EXPECT_TRUE(model->loadingIDs().contains("a"));
    EXPECT_EQ(model->inFlight().at("a"), newer);

    executor->runAll();
    EXPECT_EQ(model->snapshots().at("a")->selectedCycle(), newer);
    EXPECT_TRUE(model->loadingIDs().empty());
    EXPECT_TRUE(model->inFlight().empty());
}

TEST_F(RefreshTest, ResultOrFailureOfAnUnlistedAccountLeavesNoTrace) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failure" : "success");
        fresh();
        make();
        if (fails) {
            answer = [](const AccountProfile&, const OptionalCycle&) -> BillingSnapshot {
                throw BillingError::invalidToken();
            };
        }
        model->refreshAccount(account("a"), std::nullopt);
        // The fetch is already queued when "a" leaves the list, so its outcome arrives for an
        // account that no longer exists. Neither a snapshot nor a back-off or cache file may be
        // kept, or a later account with this id would inherit it.
        model->setAccounts({account("b")});
        executor->runAll();
        EXPECT_FALSE(model->snapshots().contains("a"));
        EXPECT_FALSE(error("a"));
        EXPECT_FALSE(model->retries().contains("a"));
        EXPECT_FALSE(defaults->contains("retry.a"));
        EXPECT_FALSE(std::filesystem::exists(model->cache().fileURL("a")));
    }
}

TEST_F(RefreshTest, RemovalDuringAFetchDropsItsResultAndARefreshAfterReAddRuns) {
    make();
    // Copied while it is still listed; after the removal account("a") would throw.
    const AccountProfile a = account("a");
    model->refreshAccount(a, std::nullopt);
    model->removeAccount(a);
    // The marks go with the removal itself, before the queued fetch has run. Left in place, they
    // would make the refresh after the re-listing look like a duplicate.
    EXPECT_FALSE(model->loadingIDs().contains("a"));
    EXPECT_FALSE(model->inFlight().contains("a"));
    executor->runAll();
    EXPECT_FALSE(model->snapshots().contains("a"));
    EXPECT_FALSE(error("a"));

    // Listed again: a refresh of the same (no) cycle is not taken for a duplicate.
    tokens->tokens["a"] = "token-a-secret";
    model->setAccounts({a, account("b")});
    calls.clear();
    refreshNow("a");
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_TRUE(model->snapshots().contains("a"));
}

TEST_F(RefreshTest, RemovalWhileTheCacheFileIsWrittenLeavesNoFile) {
    make();
    const AccountProfile a = account("a");
    model->refreshAccount(a, std::nullopt);
    executor->runNext();  // the fetch; the cache write is queued
    ASSERT_EQ(executor->pending(), 1u);
    // The fetch has been accepted and only its file is outstanding, so the write job has to end
    // without leaving a file for the removed account.
    model->removeAccount(a);
    executor->runAll();
    EXPECT_FALSE(std::filesystem::exists(model->cache().fileURL("a")));
    EXPECT_FALSE(model->snapshots().contains("a"));
    EXPECT_FALSE(error("a"));
}

TEST_F(RefreshTest, AnAccountNotListedOrOfAnotherSourceIsNotRefreshed) {
    make();
    bool ended = false;
    model->refreshAccount(AccountProfile{"zz", "Z"}, std::nullopt, [&] { ended = true; });
    // The id is listed, but as a Cloudflare account. The id alone is not enough: the source must
    // match as well.
    model->refreshAccount(AccountProfile{"a", "A", AccountSource::sample}, std::nullopt);
    EXPECT_TRUE(ended);
    EXPECT_EQ(executor->pending(), 0u);
    // Both requests were turned away before they were counted as refreshes.
    EXPECT_TRUE(model->generations().empty());
}

TEST_F(RefreshTest, RefreshAccountsRunsTheListInOrderWithoutGates) {
    make();
    // Both snapshots are brand new, so a pass would skip them. The list is fetched all the same
    // and in the order given, not in that of the accounts.
    refreshNow("a");
    refreshNow("b");
    calls.clear();
    bool ended = false;
    model->refreshAccounts({account("b"), account("a")}, [&] { ended = true; });
    executor->runAll();
    EXPECT_TRUE(ended);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].account.id, "b");
    EXPECT_EQ(calls[1].account.id, "a");
    EXPECT_FALSE(calls[0].cycle);
}

// --- The sample account and the design preview --------------------------------------------

TEST_F(RefreshTest, SampleAccountRefreshesLocallyWithoutBusyMarks) {
    // The id must be the one that SampleBilling::account() returns, because the snapshot is looked
    // up under it below.
    defaults->setData("accounts", R"([{"id":"local-sample-account","name":"Example account",)"
                                  R"("source":"sample"}])");
    make();
    const AccountProfile sample = SampleBilling::account();
    QSignalSpy loading(model.get(), &AppModel::loadingIDsChanged);
    now = now + hours6 * 2;
    model->refreshStaleAccounts();
    // Nothing is queued: the sample snapshot is made during the call itself. That is why it needs
    // no loading mark, generation or back-off.
    EXPECT_EQ(executor->pending(), 0u);
    EXPECT_EQ(model->snapshots().at(sample.id)->checkedAt(),
              SampleBilling::snapshot(now).checkedAt());
    EXPECT_EQ(loading.count(), 0);
    EXPECT_FALSE(model->generations().contains(sample.id));
    EXPECT_FALSE(model->retries().contains(sample.id));
}

TEST(RefreshDesignPreview, RefreshDoesNothingAndNoTriggerExists) {
    AppModelOptions options;
    options.designPreview = true;
    options.previewDefaults = std::make_shared<MemoryDefaultsStore>();
    // Asked for on purpose: the design preview must win over it, so no timer may exist.
    options.startLifecycle = true;
    options.executor = std::make_shared<ManualExecutor>();
    auto executor = options.executor;
    AppModel model(std::move(options));
    EXPECT_EQ(model.findChild<QTimer*>(), nullptr);
    const auto before = model.snapshots();
    for (const auto& account : model.accounts()) {
        model.refreshAccount(account, std::nullopt);
    }
    model.refreshStaleAccounts();
    EXPECT_EQ(model.snapshots().size(), before.size());
    EXPECT_TRUE(model.loadingIDs().empty());
    EXPECT_TRUE(model.generations().empty());
}

// --- Triggers -----------------------------------------------------------------------------

TEST_F(RefreshTest, LifecycleStartsATimerAPassAtStartAndPassesOnWake) {
    answer = [](const AccountProfile& a, const OptionalCycle&) {
        // Some 800 million seconds before t0, so a finished refresh never makes an account fresh
        // and every pass fetches both.
        return snapshotOf(a.id, Instant{0});  // always stale
    };
    // A token of an account that the list does not name, as a quit with unsaved settings leaves.
    tokens->tokens["c"] = "token-c-secret";
    make(true);
    auto* timer = model->findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), 60'000);
    EXPECT_FALSE(timer->isSingleShot());
    EXPECT_TRUE(timer->isActive());

    EXPECT_TRUE(calls.empty());  // the start-up pass begins after construction returns
    // Lets the event loop deliver the start-up pass, which then puts its fetches on the executor.
    // Both are needed, in this order.
    QCoreApplication::processEvents();
    executor->runAll();
    EXPECT_EQ(calls.size(), 2u);
    // Once the pass is over, the start has asked the keyring.
    QCoreApplication::processEvents();
    executor->runAll();
    EXPECT_EQ(model->strayTokenIDs(), std::vector<std::string>{"c"});

    emit wake->woke();
    executor->runAll();
    // The calls are not cleared in between: two from the start-up pass and two from waking.
    EXPECT_EQ(calls.size(), 4u);
}

TEST_F(RefreshTest, LifecycleRunsOnWhateverSystemServicesExist) {
    // The machine's own logind and network backend, or none of either: the model still starts.
    wake.reset();
    network.reset();
    make(true);
    EXPECT_NE(model->findChild<QTimer*>(), nullptr);
    QCoreApplication::processEvents();
    executor->runAll();
    // Counts snapshots and not fetches, because the number stays at two however many passes the
    // machine's own services set off.
    EXPECT_EQ(model->snapshots().size(), 2u);
}

TEST_F(RefreshTest, OnlyTheNetworkComingBackStartsAPass) {
    answer = [](const AccountProfile& a, const OptionalCycle&) {
        return snapshotOf(a.id, Instant{0});  // always stale
    };
    make(true);
    QCoreApplication::processEvents();
    executor->runAll();  // the start-up pass
    struct Step {
        bool satisfied;
        std::size_t passes;
    };
    // The first update counts as a return when it is satisfied.
    const Step steps[] = {{true, 1}, {true, 0}, {false, 0}, {false, 0}, {true, 1}, {true, 0}};
    for (const auto& step : steps) {
        calls.clear();
        emit network->pathUpdated(step.satisfied);
        executor->runAll();
        // Each pass fetches both accounts, as their snapshots are always stale.
        EXPECT_EQ(calls.size(), step.passes * 2);
    }
}

}  // namespace
}  // namespace spendlark
