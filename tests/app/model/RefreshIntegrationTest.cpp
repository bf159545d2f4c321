// One Cloudflare account refreshed end to end: the token from the real keyring (the private
// one this executable runs under), the model's default fetch over libcurl against the
// loopback model of the billing API, the settings file and the snapshot cache on disk, and
// a restart over the same files.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <QTemporaryDir>
#include <QTest>

#include "Spendlark/base/Localization.h"
#include "Spendlark/model/AppModel.h"
#include "core/store/KeychainTokenStore.h"
#include "support/ApiServer.h"
#include "support/BillingApiModel.h"

namespace spendlark {
namespace {

using test::ApiResponse;
using test::ApiServer;
using test::BillingApiModel;

// Must equal the id in the account JSON the constructor writes, since the keyring entry, the retry
// record and the snapshot are all looked up by it.
const std::string accountID = "acc-live";
const std::string token = "tok-live-0123456789abcdef";

// Reads the raw bytes without newline translation. A file that cannot be opened gives an empty
// string.
std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RefreshIntegrationTest : public ::testing::Test {
protected:
    // Everything a model reads at its start is in place before start() is called: the API's
    // answers, the token in the keyring and the account list in the settings file.
    RefreshIntegrationTest() {
        previewLanguageOverride = "en";
        api.anchorsJson = {
            BillingApiModel::anchor("paygo-1", "2024-01-15T08:00:00Z", "2024-01-15T08:00:00.000Z")};
        api.accountSubscriptionsJson = {BillingApiModel::subscription(
            "acct-sub", "5", "2025-03-15T00:00:00Z", "2025-04-15T00:00:00Z")};
        api.install();
        KeychainTokenStore().save(token, accountID);
        settingsPath = dir.filePath("spendlark.conf").toStdString();
        SettingsDefaultsStore(settingsPath)
            .setData("accounts", R"([{"id":"acc-live","name":"Live","source":"cloudflare"}])");
    }
    // The model goes first, so none is alive while its keyring entry is removed. The keyring
    // outlasts the fixture, so the entry has to be deleted by hand.
    ~RefreshIntegrationTest() override {
        model.reset();
        KeychainTokenStore().remove(accountID);
        previewLanguageOverride.reset();
    }

    // A model as the application builds it, over the same files each time.
    AppModel& start() {
        // The old model is destroyed before the new one opens the same files, so whatever the new
        // one knows comes from disk or the keyring.
        model.reset();
        AppModelOptions options;
        options.designPreview = false;
        options.defaults = std::make_shared<SettingsDefaultsStore>(settingsPath);
        options.cacheDirectory = cacheDir();
        options.seedSample = false;
        options.startLifecycle = false;
        options.apiBaseURL = server.baseURL();
        // Answers each notice with false straight away, so no desktop notification is shown.
        options.deliverNotice = [](const NotificationRequest&, std::function<void(bool)> done) {
            done(false);
        };
        options.requestNotificationAuthorization = [] {};
        model = std::make_unique<AppModel>(std::move(options));
        return *model;
    }

    void refresh() {
        bool ended = false;
        model->refreshAccount(model->accounts().at(0), std::nullopt, [&] { ended = true; });
        // Waiting this way keeps the Qt event loop running. A timeout leaves only this helper, not
        // the test that called it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, 60'000));
        EXPECT_TRUE(model->loadingIDs().empty());
    }

    std::filesystem::path cacheDir() const {
        return std::filesystem::path(dir.path().toStdString()) / "cache";
    }

    // Looks through the settings file and each file directly in the cache directory. That
    // directory must exist or the iterator throws, so call this after a snapshot has been saved.
    void expectNoTokenOnDisk() {
        EXPECT_EQ(contents(settingsPath).find(token), std::string::npos);
        for (const auto& file : std::filesystem::directory_iterator(cacheDir())) {
            EXPECT_EQ(contents(file.path()).find(token), std::string::npos);
        }
    }

    // The server outlives every client connection (declared first).
    ApiServer server;
    BillingApiModel api{server, accountID, token};
    QTemporaryDir dir;
    std::string settingsPath;
    // Declared last and so destroyed before the server and the directory it works with.
    std::unique_ptr<AppModel> model;
};

TEST_F(RefreshIntegrationTest, BackOffPauseAndSnapshotSurviveRestarts) {
    // Three 500 answers: the client's own attempts are used up and the refresh fails.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The Retry-After of 0 lets the client's attempts follow each other without a wait. All
        // three answers are used up by the first refresh, so the later one reaches the normal API
        // model.
        server.enqueue(api.infoPath(), ApiResponse::json(500, BillingApiModel::failure(10000, "x"))
                                           .withHeader("Retry-After", "0"));
    }
    start();
    refresh();
    EXPECT_EQ(model->errorMessage(accountID), "Refresh failed. Showing saved data if available.");
    ASSERT_TRUE(model->retries().contains(accountID));
    // Three failed attempts within one refresh count as a single failure.
    EXPECT_EQ(model->retries().at(accountID).failures, 1);
    EXPECT_FALSE(model->snapshots().contains(accountID));

    start();
    ASSERT_TRUE(model->retries().contains(accountID)) << "the back-off is restored";
    EXPECT_EQ(model->retries().at(accountID).failures, 1);
    EXPECT_FALSE(model->retries().at(accountID).paused);
    EXPECT_TRUE(model->retries().at(accountID).next.has_value());

    refresh();
    ASSERT_TRUE(model->snapshots().contains(accountID));
    EXPECT_FALSE(model->errorMessage(accountID));
    // A success clears the back-off both in memory and in the settings file, so a restart would
    // not bring it back.
    EXPECT_FALSE(model->retries().contains(accountID));
    EXPECT_FALSE(SettingsDefaultsStore(settingsPath).contains("retry." + accountID));
    const auto cached = SnapshotCache(cacheDir()).load(accountID);
    ASSERT_TRUE(cached);
    // Copied, because the model it comes from is destroyed at the next start().
    const Instant checkedAt = model->snapshots().at(accountID)->checkedAt();
    EXPECT_EQ(cached->checkedAt(), checkedAt);

    // The keyring now holds a token the API refuses: 401 pauses.
    KeychainTokenStore().save("tok-revoked", accountID);
    refresh();
    EXPECT_EQ(model->errorMessage(accountID), "API token is invalid.");
    EXPECT_TRUE(model->retries().at(accountID).paused);
    // The refused refresh leaves the earlier snapshot in place, with its old check time.
    EXPECT_EQ(model->snapshots().at(accountID)->checkedAt(), checkedAt);

    start();
    ASSERT_TRUE(model->snapshots().contains(accountID)) << "the snapshot comes from the cache";
    EXPECT_EQ(model->snapshots().at(accountID)->checkedAt(), checkedAt);
    ASSERT_TRUE(model->retries().contains(accountID));
    EXPECT_TRUE(model->retries().at(accountID).paused);
    // A pause has no next time, unlike the back-off above, which had one and was not paused.
    EXPECT_FALSE(model->retries().at(accountID).next);
    // The text of the 401 is not kept over a restart; the new model words its message from the
    // restored pause.
    EXPECT_EQ(model->errorMessage(accountID),
              "Automatic refresh paused. Update the token or refresh manually.");
    expectNoTokenOnDisk();
}

}  // namespace
}  // namespace spendlark
