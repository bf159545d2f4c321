// Adding, removing, discovering and importing accounts over the real services: the keyring of
// the private session, the snapshot cache on disk, a settings file, and the core's billing
// client and account discovery against a loopback model of the API.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include "AccountsFakes.h"
#include "Spendlark/base/Localization.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/model/DefaultsStore.h"
#include "Spendlark/model/Tasks.h"
#include "core/api/CurlTransport.h"
#include "core/discovery/AccountDiscovery.h"
#include "core/discovery/AccountDiscoveryTransport.h"
#include "core/fetch/BillingService.h"
#include "core/model/Calendar.h"
#include "core/model/Cancellation.h"
#include "core/sample/SampleBilling.h"
#include "core/store/KeychainTokenStore.h"
#include "core/store/SnapshotCache.h"
#include "support/ApiServer.h"
#include "support/BillingApiModel.h"

namespace spendlark {
namespace {

using test::ApiResponse;
using test::ApiServer;
using test::BillingApiModel;
using test::hexID;

// Each test builds an AppModel whose fetch and discovery callbacks lead to a BillingService and an
// AccountDiscovery pointed at the fixture's loopback server. Work is done on a thread pool and
// comes back through the Qt event loop, so a test starts an action and pumps events with waitUntil
// until its callback has run. The checks then go past the model and read the keyring, the cache
// folder and the settings directly. A second model made over the same settings file stands for a
// restart.
const Instant kFetchNow = calendar::instantOf({2025, 3, 20}, 10, 0);
const std::string kToken = "integration-token";

// Waits on the event loop until cond holds; false after the time-out.
bool waitUntil(const std::function<bool()>& cond, int timeoutMs = 30000) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds returns true without
    // running a single event, and one that comes true in the last pass still counts.
    while (!cond()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        // The model's callbacks run inside this call, on the test's own thread. That is why the
        // tests can set plain local variables from them without a lock. The limit of 50 ms keeps
        // one pass short, so the time-out is looked at again soon.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// One account of the loopback API, served: a cycle from the 15th, a usage row, a subscription,
// a zone.
BillingApiModel servedAccount(ApiServer& server, const std::string& id) {
    BillingApiModel model(server, id, kToken);
    // The dates have to agree with kFetchNow. 20 March 2025 lies in the cycle from 15 March to 15
    // April, the subscription covers the same span, and the usage row is for the first day of it.
    model.anchorsJson = {
        BillingApiModel::anchor("paygo-1", "2024-01-15T08:00:00Z", "2024-01-15T08:00:00.000Z")};
    model.usageRowsJson = {BillingApiModel::usageRow("Workers Standard", "Requests",
                                                     "2025-03-15T00:00:00Z", "2025-03-16T00:00:00Z",
                                                     "2025-03-15T00:00:00Z", "0.10", "0.10")};
    model.accountSubscriptionsJson = {BillingApiModel::subscription(
        "acct-sub", "5", "2025-03-15T00:00:00Z", "2025-04-15T00:00:00Z")};
    model.zones = {
        {"z1", "one.example", BillingApiModel::ModelZone::Plan::noActiveSubscription, ""}};
    // Some tests drop the returned model at once and still expect answers, so what is installed on
    // the server must work after this object is gone. Others keep it for its infoPath, to queue a
    // fault there.
    model.install();
    return model;
}

// An answer of the account list: page `page` of `total` accounts, 50 a page.
ApiResponse accountsPage(int page, int total) {
    std::string items;
    // Items are numbered from 0 across all pages, so account i carries hexID(i). Page 3 of 120
    // gives i from 100 to 119, which is 20 items, where the total ends the loop before the page
    // size does.
    for (int i = (page - 1) * 50; i < total && i < page * 50; ++i) {
        if (!items.empty()) {
            items += ',';
        }
        items += R"({"id":")" + hexID(i) + R"(","name":"Account )" + std::to_string(i) + "\"}";
    }
    // What is left after the earlier pages, capped at a full page: for page 3 of 120 it is min(120
    // - 100, 50) = 20. The page must not lie beyond the last one, or the count goes negative.
    const int count = std::min(total - (page - 1) * 50, 50);
    // Division rounded up: 120 accounts give 169 / 50 = 3 pages, 60 give 109 / 50 = 2, and 3 give
    // 52 / 50 = 1.
    const int pages = (total + 49) / 50;
    return ApiResponse::json(200, R"({"success":true,"errors":[],"messages":[],"result":[)" +
                                      items + R"(],"result_info":{"page":)" + std::to_string(page) +
                                      R"(,"per_page":50,"count":)" + std::to_string(count) +
                                      R"(,"total_count":)" + std::to_string(total) +
                                      R"(,"total_pages":)" + std::to_string(pages) + "}}");
}

// A request without a query, or with no page= in it, counts as page 1. std::stoi stops at the
// first character that is not a digit, so parameters after the number do not matter.
int pageOf(const test::ReceivedRequest& r) {
    const std::string query = r.query.value_or("");
    const auto at = query.find("page=");
    return at == std::string::npos ? 1 : std::stoi(query.substr(at + 5));
}

class AccountsIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests compare whole message texts, so the language must not depend on the machine.
        // TearDown takes the override back, because it is a global that other tests share.
        previewLanguageOverride = "en";
        ASSERT_TRUE(folder.isValid());
        // Only the path is set here and no folder is made. A test may still point it elsewhere, as
        // long as it does so before makeModel copies it into the options.
        cacheDirectory = folder.filePath("cache").toStdString();
    }
    void TearDown() override {
        // The order matters. A worker may still be blocked on an answer that is delayed by up to
        // 60 seconds, so the server lets go first, then the pool can become idle, and last the
        // results it posted are delivered.
        server.releaseWaits();
        executor->waitForIdle();
        QCoreApplication::processEvents();
        previewLanguageOverride.reset();
    }

    std::unique_ptr<AppModel> makeModel() {
        // Every call opens a new store over the same settings.conf, so a second model depends on
        // what the first one saved and not on the object the first one holds. The member then
        // refers to the newest store.
        defaults =
            std::make_shared<SettingsDefaultsStore>(folder.filePath("settings.conf").toStdString());
        AppModelOptions o;
        o.designPreview = false;
        o.defaults = defaults;
        o.tokenStore = keyring;
        o.cacheDirectory = cacheDirectory;
        // Without a seeded sample the account list starts empty, which lets the tests compare the
        // whole list and not just look for an entry.
        o.seedSample = false;
        o.startLifecycle = false;
        // The same fixed time is handed to the fetch below, so the checkedAt of a cached snapshot
        // can be compared exactly.
        o.clock = [] { return kFetchNow; };
        o.executor = executor;
        o.loginItem = std::make_shared<test::FakeLoginItem>();
        o.requestNotificationAuthorization = [] {};
        // Each notice is reported as delivered at once, so no test waits for the desktop.
        o.deliverNotice = [](const NotificationRequest&, std::function<void(bool)> done) {
            done(true);
        };
        // Back-off waits are skipped: a failing request is retried at once.
        auto service = std::make_shared<BillingService>(
            std::make_shared<CurlTransport>(CurlTransportOptions{},
                                            std::make_shared<CurlSession>()),
            std::nullopt, server.baseURL(),
            [](std::chrono::nanoseconds, std::stop_token stop) { throwIfStopRequested(stop); });
        // The lambda holds its own share of the service, so a fetch still running on a worker
        // keeps it alive after the model is gone. The stop token goes all the way through, and the
        // replaced back-off wait checks it too: a stopped fetch ends there and does not retry.
        o.fetch = [service](const AccountProfile& account, const std::string& token,
                            const std::optional<Cycle>& cycle, std::stop_token stop) {
            return service->fetchSnapshot(account, token, cycle, kFetchNow, stop);
        };
        auto discovery = std::make_shared<AccountDiscovery>(
            std::make_shared<AccountDiscoveryTransport>(), server.baseURL());
        o.discover = [discovery](const std::string& token, std::stop_token stop) {
            return discovery->discover(token, stop);
        };
        return std::make_unique<AppModel>(std::move(o));
    }

    // Adds an account by hand and waits for the add to end.
    void add(AppModel& model, const std::string& id, const std::string& token) {
        // The callback also comes when the add fails, so this helper only proves that the add has
        // ended. The caller has to check the outcome.
        bool done = false;
        model.addAccount("Account", id, token, [&] { done = true; });
        ASSERT_TRUE(waitUntil([&] { return done; }));
    }

    // Removes an account and waits until the keyring has answered.
    void remove(AppModel& model, const AccountProfile& account) {
        bool done = false;
        model.removeAccount(account, [&] { done = true; });
        ASSERT_TRUE(waitUntil([&] { return done; }));
    }

    // Imports the ticked accounts and waits until every token is stored; whether all were.
    bool importAll(AppModel& model) {
        // An empty optional means that no answer has come yet, which a plain bool could not tell
        // from an answer of false.
        std::optional<bool> complete;
        // These are EXPECT and not ASSERT because the fatal form returns without a value, which
        // does not compile in a function that returns bool. After a time-out the result is false.
        EXPECT_TRUE(model.importDiscoveredAccounts([&](bool c) { complete = c; }));
        EXPECT_TRUE(waitUntil([&] { return complete.has_value(); }));
        return complete.value_or(false);
    }

    bool storedSettingFor(const std::string& id) const {
        for (const auto& key : defaults->keys()) {
            // The retry key is compared whole and the other two need a dot after the ID. A longer
            // ID that begins with this one is therefore not taken for it.
            if (key == "retry." + id || key.starts_with("budget." + id + ".") ||
                key.starts_with("notice." + id + ".")) {
                return true;
            }
        }
        return false;
    }

    ApiServer server;  // before the clients, which may hold connections to it
    QTemporaryDir folder;
    std::filesystem::path cacheDirectory;
    // What is stored here outlives the fixture, unlike the temporary folder. Each test that leaves
    // a token behind has to remove it at its end.
    std::shared_ptr<KeychainTokenStore> keyring = std::make_shared<KeychainTokenStore>();
    std::shared_ptr<ThreadPoolExecutor> executor = std::make_shared<ThreadPoolExecutor>(2);
    std::shared_ptr<SettingsDefaultsStore> defaults;
};

TEST_F(AccountsIntegrationTest, AddValidatesThenStoresTokenListAndCache) {
    const std::string id = hexID(1);
    servedAccount(server, id);
    auto model = makeModel();

    add(*model, id, kToken);

    // The streamed part is evaluated only when the expectation fails, which is just when there is
    // an error to read. On success the empty optional is not touched.
    EXPECT_FALSE(model->selectedError().has_value()) << *model->selectedError();
    EXPECT_EQ(keyring->load(id), kToken);
    EXPECT_EQ(test::idsOf(model->accounts()), std::vector<std::string>{id});
    EXPECT_EQ(model->selectedID(), id);
    ASSERT_TRUE(model->snapshots().contains(id));
    EXPECT_FALSE(model->snapshots().at(id)->totals().empty());
    // A separate cache object over the same folder shows that the snapshot reached the disk, since
    // the model's own memory plays no part in this read.
    const auto cached = SnapshotCache(cacheDirectory).load(id);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->checkedAt(), kFetchNow);
    EXPECT_EQ(defaults->text("selected"), id);
    // A model read back from the same settings lists the account.
    auto reread = makeModel();
    EXPECT_EQ(test::idsOf(reread->accounts()), std::vector<std::string>{id});
    keyring->remove(id);
}

TEST_F(AccountsIntegrationTest, FailedValidationStoresNothing) {
    // A null fault leaves the normal answers in place, so such a case fails through its token
    // alone. The text is the whole message expected, and sendsRequests tells a refusal by the
    // server from one made before anything is sent.
    struct Case {
        const char* what;
        std::string token;
        std::function<void(ApiServer&, const BillingApiModel&)> fault;
        std::string text;
        bool sendsRequests;
    };
    const std::string generic =
        "Could not validate this account. Check the ID, token permissions and connection.";
    const std::vector<Case> cases = {
        {"401", "wrong-token", nullptr, "API token is invalid.", true},
        {"403", kToken,
         [](ApiServer& s, const BillingApiModel& m) {
             // One queued answer is enough, because a 403 must end the validation. If it were
             // tried again, the second try would meet the normal answer and the add would succeed.
             s.enqueue(m.infoPath(),
                       ApiResponse::json(403, BillingApiModel::failure(9109, "Unauthorized")));
         },
         "Token lacks billing permissions.", true},
        {"connection dropped", kToken,
         [](ApiServer& s, const BillingApiModel& m) {
             // There must be at least as many dropped answers as the client makes tries. With
             // fewer, a later try would reach the normal answer and the account would be added.
             for (int i = 0; i < 5; ++i) {
                 s.enqueue(m.infoPath(), ApiResponse::dropped());
             }
         },
         generic, true},
        // Never sent: the client refuses a token that cannot go into a header.
        {"token with a space", "two words", nullptr, "API token is invalid.", false},
        {"token with a line break", "tok\nen", nullptr, "API token is invalid.", false},
    };
    int n = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The server, keyring and folder are shared by all cases, so each one gets an ID of its
        // own, from hexID(11) to hexID(15). Nothing left from one case can then decide another.
        const std::string id = hexID(++n);
        const BillingApiModel api = servedAccount(server, id);
        if (c.fault) {
            c.fault(server, api);
        }
        // The server counts over the whole test, so only the difference tells whether this case
        // sent anything.
        const auto requestsBefore = server.requestCount();
        auto model = makeModel();
        add(*model, id, c.token);

        // No account is listed and so none is selected, which is why the failure is filed under
        // the empty ID.
        EXPECT_EQ(model->errorMessage(""), c.text);
        EXPECT_EQ(model->errorMessage("").value_or("").find(c.token), std::string::npos);
        EXPECT_EQ(server.requestCount() > requestsBefore, c.sendsRequests);
        EXPECT_FALSE(keyring->load(id).has_value());
        EXPECT_TRUE(model->accounts().empty());
        EXPECT_FALSE(SnapshotCache(cacheDirectory).load(id).has_value());
        // The key must be missing altogether. A failed add may not even write an empty list.
        EXPECT_FALSE(defaults->data("accounts").has_value());
    }
}

TEST_F(AccountsIntegrationTest, UnwritableCacheStillKeepsTheValidatedAccount) {
    // A regular file in the place of a parent folder makes it impossible to create the cache
    // folder below it, whatever rights the test runs with.
    std::ofstream(folder.filePath("blocker").toStdString()) << "x";
    cacheDirectory = folder.filePath("blocker/cache").toStdString();
    const std::string id = hexID(30);
    servedAccount(server, id);
    auto model = makeModel();

    add(*model, id, kToken);

    // The message is filed under the new account and not under the empty ID, because the add
    // counts as done: token, list entry and snapshot are all kept.
    EXPECT_EQ(model->errorMessage(id), "Refresh failed. Showing saved data if available.");
    EXPECT_EQ(keyring->load(id), kToken);
    EXPECT_TRUE(model->snapshots().contains(id));
    // After a restart the account is still there, so its token can be removed from the app.
    auto reread = makeModel();
    ASSERT_EQ(test::idsOf(reread->accounts()), std::vector<std::string>{id});
    remove(*reread, reread->accounts().front());
    EXPECT_FALSE(keyring->load(id).has_value());
}

// Both calls are made back to back on this thread, so the model knows of the removal before the
// validation can report. The token is good and the fetch may well succeed, yet its result has to
// be dropped without an error.
TEST_F(AccountsIntegrationTest, AnAddOvertakenByARemovalLeavesNothing) {
    const std::string id = hexID(35);
    servedAccount(server, id);
    auto model = makeModel();

    bool done = false;
    model->addAccount("Account", id, kToken, [&] { done = true; });
    // The validation's result can only arrive once the event loop runs again.
    bool removed = false;
    model->removeAccount({id, "Account", AccountSource::cloudflare}, [&] { removed = true; });
    // Both callbacks are awaited together, as the test does not depend on which comes first.
    ASSERT_TRUE(waitUntil([&] { return done && removed; }));

    EXPECT_FALSE(model->saving());
    EXPECT_TRUE(model->accounts().empty());
    EXPECT_FALSE(model->snapshots().contains(id));
    EXPECT_TRUE(model->errors().empty());
    EXPECT_FALSE(keyring->load(id).has_value());
    EXPECT_FALSE(SnapshotCache(cacheDirectory).load(id).has_value());
}

// A fetch of the account waits on a slow answer when the account is removed: nothing more is
// sent with its token and its figures never land.
TEST_F(AccountsIntegrationTest, RemovalStopsTheAccountsRunningFetch) {
    const std::string id = hexID(41);
    const BillingApiModel api = servedAccount(server, id);
    auto model = makeModel();
    add(*model, id, kToken);

    // Left alone, the fetch would go on after this answer: a retry, then the rest.
    const std::size_t before = server.requestCount();
    // Queued only after the add has ended, so that the refresh meets it and not the validation.
    // The delay holds the fetch open long enough for the removal to fall inside it.
    server.enqueue(api.infoPath(), ApiResponse::json(503, BillingApiModel::failure(10000, "busy"))
                                       .withDelay(std::chrono::seconds(5)));
    bool refreshed = false;
    model->refreshAccount(model->accounts().front(), std::nullopt, [&] { refreshed = true; });
    // The removal must not start before the request has arrived. Otherwise the fetch might never
    // begin and the test would pass without stopping anything.
    ASSERT_TRUE(server.waitForRequests(before + 1));
    const std::size_t atRemoval = server.requestCount();

    remove(*model, model->accounts().front());
    ASSERT_TRUE(waitUntil([&] { return refreshed; }));
    // The held answer is let go only after the refresh has ended, and then the pool is drained. A
    // retry that was still to come would thus have been sent before the requests are counted.
    server.releaseWaits();
    executor->waitForIdle();
    QCoreApplication::processEvents();

    std::size_t after = 0;
    const auto requests = server.requests();
    for (std::size_t i = atRemoval; i < requests.size(); ++i) {
        // The comparison adds 1 for a request that carries the token and 0 for the rest. A request
        // without the header counts as 0 through the empty default.
        after += requests[i].header("Authorization").value_or("").find(kToken) != std::string::npos;
    }
    EXPECT_EQ(after, 0u) << "requests with the removed account's token";
    EXPECT_TRUE(model->accounts().empty());
    EXPECT_FALSE(model->snapshots().contains(id));
    EXPECT_FALSE(model->loadingIDs().contains(id));
    EXPECT_TRUE(model->errors().empty());
    EXPECT_FALSE(SnapshotCache(cacheDirectory).load(id).has_value());
}

TEST_F(AccountsIntegrationTest, RemovalLeavesNoTokenFiguresOrSettings) {
    const std::string id = hexID(40);
    servedAccount(server, id);
    auto model = makeModel();
    add(*model, id, kToken);
    model->addSampleAccount();
    defaults->setBool("budget." + id + ".USD.enabled", true);
    defaults->setText("budget." + id + ".USD.amount", "12");
    defaults->setBool("notice." + id + ".USD:1742000000:80", true);
    defaults->setBool("sample.budget.USD.enabled", true);
    defaults->setBool("sample.notice.USD:1:80", true);
    ASSERT_TRUE(SnapshotCache(cacheDirectory).load(id).has_value());

    // The real account was added before the sample, so it is at the front of the list.
    remove(*model, model->accounts().front());
    EXPECT_FALSE(keyring->load(id).has_value());
    EXPECT_FALSE(std::filesystem::exists(SnapshotCache(cacheDirectory).fileURL(id)));
    EXPECT_FALSE(storedSettingFor(id));
    // The stored list itself remains, since the sample is still in it. Only the removed ID may not
    // appear there.
    EXPECT_EQ(defaults->data("accounts")->find(id), std::string::npos);
    EXPECT_EQ(model->selectedID(), SampleBilling::account().id);

    // No callback and no wait here: removing the sample involves no keyring, and the list is
    // expected to be empty as soon as the call returns.
    model->removeAccount(SampleBilling::account());
    EXPECT_TRUE(model->accounts().empty());
    EXPECT_EQ(model->selectedID(), "");
    for (const auto& key : defaults->keys()) {
        EXPECT_FALSE(key.starts_with("sample.budget.") || key.starts_with("sample.notice.")) << key;
    }
    // This flag is the one sample setting that has to survive the removal, while its budget and
    // notice keys go.
    EXPECT_EQ(defaults->boolean("sample.initialized"), true);
    // Nothing of either account comes back with a new model.
    auto reread = makeModel();
    EXPECT_TRUE(reread->accounts().empty());
    EXPECT_TRUE(reread->snapshots().empty());
}

TEST_F(AccountsIntegrationTest, DiscoveryOverSeveralPagesThenImportAndRefresh) {
    const int total = 120;  // three pages
    server.on("/accounts", [total](const test::ReceivedRequest& r) {
        if (r.header("Authorization") != "Bearer " + kToken) {
            return ApiResponse::json(401, BillingApiModel::failure(10000, "Authentication error"));
        }
        return accountsPage(pageOf(r), total);
    });
    // Only two of the 120 accounts have billing answers: number 7 from the first page and number
    // 101 from the third, which holds 100 to 119.
    servedAccount(server, hexID(7));
    servedAccount(server, hexID(101));
    auto model = makeModel();

    bool done = false;
    // The server accepts only the exact token, so the listing succeeds only if the line break is
    // cut off before sending. The keyring checks below show that the trimmed form is also what
    // gets stored.
    model->discoverAccounts(kToken + "\n", [&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    ASSERT_EQ(model->discoveredAccounts().size(), static_cast<std::size_t>(total));
    // The results keep the order of the pages: index 100 is the first account of the third page.
    EXPECT_EQ(model->discoveredAccounts()[100].id, hexID(100));
    EXPECT_EQ(model->selectedDiscoveredIDs().size(), static_cast<std::size_t>(total));

    model->setSelectedDiscoveredIDs({hexID(7), hexID(101)});
    ASSERT_TRUE(importAll(*model));
    EXPECT_EQ(keyring->load(hexID(7)), kToken);
    EXPECT_EQ(keyring->load(hexID(101)), kToken);
    EXPECT_EQ(test::idsOf(model->accounts()), (std::vector<std::string>{hexID(7), hexID(101)}));

    // The import ends once the tokens are stored, while the billing fetches go on behind it. The
    // test waits for both snapshots and for empty queues before it looks at the cache file.
    ASSERT_TRUE(waitUntil([&] {
        return model->snapshots().contains(hexID(7)) && model->snapshots().contains(hexID(101)) &&
               model->queuedBillingIDs().empty() && model->loadingIDs().empty();
    }));
    EXPECT_TRUE(SnapshotCache(cacheDirectory).load(hexID(101)).has_value());
    keyring->remove(hexID(7));
    keyring->remove(hexID(101));
}

TEST_F(AccountsIntegrationTest, ARefusedDiscoveryTokenIsNeverSent) {
    auto model = makeModel();
    // A space, a control character and a letter outside ASCII, which is two bytes in UTF-8. Each
    // must be refused with the same message, and the request count after the loop covers all
    // three.
    for (const std::string token : {"two words", "tok\x01en", "t\xc3\xa9"}) {
        bool done = false;
        model->discoverAccounts(token, [&] { done = true; });
        ASSERT_TRUE(waitUntil([&] { return done; }));
        EXPECT_EQ(model->discoveryMessage(), "API token is invalid.");
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(AccountsIntegrationTest, AbandonedDiscoveryChangesNothingAndANewerRunKeepsItsResult) {
    // Page 2 of the first token's listing hangs until the run is stopped or released.
    server.on("/accounts", [](const test::ReceivedRequest& r) {
        if (r.header("Authorization") == "Bearer slow-token") {
            // 60 accounts make two pages, of 50 and 10, so the run has to ask for the second page,
            // which is the one held back.
            ApiResponse page = accountsPage(pageOf(r), 60);
            if (pageOf(r) == 2) {
                page.withDelay(std::chrono::seconds(60));
            }
            return page;
        }
        return accountsPage(pageOf(r), 3);
    });
    auto model = makeModel();

    // Stopped and reset while its second page is pending.
    std::stop_source stop;
    bool stoppedDone = false;
    model->discoverAccounts(
        "slow-token", [&] { stoppedDone = true; }, stop.get_token());
    // Two requests mean that page 1 has been answered and page 2 is pending, so the stop falls in
    // the middle of the listing.
    ASSERT_TRUE(server.waitForRequests(2));
    stop.request_stop();
    model->resetDiscovery();
    ASSERT_TRUE(waitUntil([&] { return stoppedDone; }));
    EXPECT_FALSE(model->discovering());
    EXPECT_TRUE(model->discoveredAccounts().empty());
    EXPECT_FALSE(model->discoveryMessage().has_value());

    // Reset without stopping, a newer run finishes first, then the old one ends late.
    bool lateDone = false;
    model->discoverAccounts("slow-token", [&] { lateDone = true; });
    // The count goes on from the first part: two requests of the stopped run and two of this one.
    ASSERT_TRUE(server.waitForRequests(4));
    model->resetDiscovery();
    bool newerDone = false;
    model->discoverAccounts("fast-token", [&] { newerDone = true; });
    ASSERT_TRUE(waitUntil([&] { return newerDone; }));
    EXPECT_EQ(model->discoveredAccounts().size(), 3u);
    // Now the old run gets its second page and could report 60 accounts. The size must stay 3,
    // because the reset has made that run outdated even though nobody stopped it.
    server.releaseWaits();
    ASSERT_TRUE(waitUntil([&] { return lateDone; }));
    EXPECT_EQ(model->discoveredAccounts().size(), 3u);
    EXPECT_FALSE(model->discovering());
    EXPECT_FALSE(model->discoveryMessage().has_value());
    ASSERT_TRUE(importAll(*model));
    // The import must use the token of the run whose accounts are shown. These accounts have no
    // billing answers, but importAll judges the stored tokens alone.
    EXPECT_EQ(keyring->load(hexID(0)), "fast-token");
    for (int i = 0; i < 3; ++i) {
        keyring->remove(hexID(i));
    }
}

}  // namespace
}  // namespace spendlark
