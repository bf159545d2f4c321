// The model as the application builds it, with no service replaced but the billing API's
// address: the settings file in the XDG config folder, the snapshot cache under the XDG data
// folder, the private keyring this executable runs under, and the billing core's fetch over
// libcurl against the loopback model of the API.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "Spendlark/base/BundleInfo.h"
#include "Spendlark/base/Localization.h"
#include "Spendlark/model/AppModel.h"
#include "core/sample/SampleBilling.h"
#include "core/store/KeychainTokenStore.h"
#include "support/ApiServer.h"
#include "support/BillingApiModel.h"

namespace spendlark {
namespace {

using test::ApiServer;
using test::BillingApiModel;

const std::string accountID = "5e3c9a7f1b2d4c6e8a0f5e3c9a7f1b2d";
const std::string token = "tok-integration-7Hq2Lx9Vb4Nc8Rw1";

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::filesystem::path location(QStandardPaths::StandardLocation which) {
    return QStandardPaths::writableLocation(which).toStdString();
}

Instant systemNow() {
    using namespace std::chrono;
    return Instant::fromUnix(duration<double>(system_clock::now().time_since_epoch()).count());
}

bool ownerOnly(const std::filesystem::path& path) {
    const auto perms = std::filesystem::status(path).permissions();
    using std::filesystem::perms;
    return (perms & (perms::group_all | perms::others_all)) == perms::none;
}

// Points the XDG folders at fresh folders while it lives, so that every run of a test starts
// with no settings and no cache, whatever an earlier run in this process left.
class FreshXdgFolders {
public:
    FreshXdgFolders() {
        if (!root_.isValid()) {
            throw std::runtime_error("no temporary folder");
        }
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            saved_.emplace_back(name, qgetenv(name));
            const QString folder = root_.filePath(QString::fromLatin1(name));
            QDir().mkpath(folder);
            qputenv(name, QFile::encodeName(folder));
        }
    }
    ~FreshXdgFolders() {
        for (const auto& [name, value] : saved_) {
            qputenv(name, value);
        }
    }

private:
    QTemporaryDir root_;
    std::vector<std::pair<const char*, QByteArray>> saved_;
};

class AppModelIntegrationTest : public ::testing::Test {
protected:
    AppModelIntegrationTest() {
        previewLanguageOverride = "en";
        api.anchorsJson = {
            BillingApiModel::anchor("paygo-1", "2024-01-15T08:00:00Z", "2024-01-15T08:00:00Z")};
        api.accountSubscriptionsJson = {BillingApiModel::subscription(
            "acct-sub", "5", "2024-01-15T00:00:00Z", "2099-01-15T00:00:00Z")};
        api.install();
    }
    ~AppModelIntegrationTest() override {
        model.reset();
        try {
            KeychainTokenStore().remove(accountID);
        } catch (...) {
        }
        previewLanguageOverride.reset();
    }

    // Every default but the API's address; a clock far in the past, which must not reach
    // the billing core.
    AppModel& start() {
        model.reset();
        AppModelOptions options;
        options.designPreview = false;
        options.startLifecycle = false;
        options.clock = [] { return Instant{0}; };
        options.apiBaseURL = server.baseURL();
        model = std::make_unique<AppModel>(std::move(options));
        return *model;
    }

    template <class Operation>
    void await(Operation&& operation) {
        bool finished = false;
        operation([&finished] { finished = true; });
        ASSERT_TRUE(QTest::qWaitFor([&finished] { return finished; }, 60'000));
    }

    FreshXdgFolders folders;
    ApiServer server;
    BillingApiModel api{server, accountID, token};
    std::unique_ptr<AppModel> model;
};

TEST_F(AppModelIntegrationTest, AddRefreshAndRestartOverTheRealServices) {
    AppModel& first = start();
    EXPECT_FALSE(first.settingsFailure());
    ASSERT_EQ(first.accounts(), (AccountList{SampleBilling::account()}));

    const Instant before = systemNow();
    await([&](auto done) { first.addAccount("Integration", accountID, token, done); });
    ASSERT_EQ(first.errorMessage(first.selectedID()), std::nullopt);
    ASSERT_EQ(first.accounts().size(), 2u);
    EXPECT_EQ(first.selectedID(), accountID);
    ASSERT_TRUE(first.currentSnapshot());

    const auto requestsAfterAdd = server.requestCount();
    await([&](auto done) { first.refreshAccount(first.accounts().back(), std::nullopt, done); });
    const Instant after = systemNow();
    EXPECT_GT(server.requestCount(), requestsAfterAdd);
    ASSERT_TRUE(first.currentSnapshot());
    const BillingSnapshot refreshed = *first.currentSnapshot();
    // The billing core is given the system's time, not the model's clock.
    EXPECT_GE(refreshed.checkedAt(), before);
    EXPECT_LE(refreshed.checkedAt(), after);
    EXPECT_EQ(refreshed.accountID(), accountID);

    // Where the defaults put things, and who may read them.
    const auto settings = std::filesystem::path(
        SettingsDefaultsStore::pathForName(std::string(bundle::applicationID)));
    const auto appFolder = location(QStandardPaths::GenericDataLocation) / "Spendlark";
    ASSERT_TRUE(std::filesystem::is_regular_file(settings));
    EXPECT_EQ(first.cache().directory(), appFolder / "cache");
    ASSERT_TRUE(std::filesystem::is_regular_file(first.cache().fileURL(accountID)));
    EXPECT_TRUE(ownerOnly(appFolder));
    EXPECT_TRUE(ownerOnly(appFolder / "cache"));
    EXPECT_TRUE(ownerOnly(settings));
    EXPECT_EQ(KeychainTokenStore().load(accountID), token);

    // The token is in the keyring and nowhere else on disk.
    for (const auto& root : {location(QStandardPaths::GenericConfigLocation),
                             location(QStandardPaths::GenericDataLocation),
                             location(QStandardPaths::GenericCacheLocation)}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(contents(entry.path()).find(token), std::string::npos) << entry.path();
            }
        }
    }

    // A restart over the same files restores the list, the selection and the cached figures
    // without a request.
    const auto requestsBeforeRestart = server.requestCount();
    const AccountList listed = first.accounts();
    AppModel& second = start();
    EXPECT_EQ(second.accounts(), listed);
    EXPECT_EQ(second.selectedID(), accountID);
    ASSERT_TRUE(second.currentSnapshot());
    EXPECT_EQ(second.currentSnapshot()->checkedAt(), refreshed.checkedAt());
    EXPECT_EQ(second.currentSnapshot()->totals(), refreshed.totals());
    EXPECT_TRUE(second.errors().empty());
    EXPECT_EQ(server.requestCount(), requestsBeforeRestart);
}

}  // namespace
}  // namespace spendlark
