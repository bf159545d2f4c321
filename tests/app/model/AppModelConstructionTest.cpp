// Construction from prepared settings and cache files: what is restored, what is seeded, what
// is written, and what is left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtGlobal>

#include "Spendlark/base/BundleInfo.h"
#include "Spendlark/base/Localization.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/model/DefaultsStore.h"
#include "Spendlark/model/PreviewTokenStore.h"
#include "Spendlark/model/Tasks.h"
#include "core/model/Json.h"
#include "core/sample/SampleBilling.h"
#include "core/store/SnapshotCache.h"
#include "support/app/InertServices.h"

namespace spendlark {
namespace {

using test::NoNotifier;

// Both ids are 32 hexadecimal characters and serve as the key everywhere an account is stored: in
// the account list, as the suffix of its "retry." key, in the token map and for its cache file.
// The prepared lists put idA before idB, and several expectations depend on that order.
const std::string idA = "0123456789abcdef0123456789abcdef";
const std::string idB = "fedcba9876543210fedcba9876543210";
// Must equal the id of SampleBilling::account(). The first-start test compares the list with that
// account and the selection with this literal, so changing one without the other fails there.
const std::string sampleID = "local-sample-account";
// Compared character for character with the model's message, so it holds only while the language
// override is "en", which SetUp sets.
const std::string pausedText = "Automatic refresh paused. Update the token or refresh manually.";

// 2026-03-01 03:00:00 UTC: still February in the Americas, already March in Asia.
const Instant monthStart = Instant::fromUnix(1772323200);
// Three hours into the month, so a month taken from local time instead of UTC gives a different
// answer west of Greenwich.
const Instant testNow = monthStart + 3 * 3600;

// The fixture keeps a shared pointer to this store, so a test can fill or inspect the map directly
// while the model uses the same object through the TokenStore interface.
class MemoryTokens final : public TokenStore {
public:
    void save(const std::string& token, const std::string& id) override { tokens[id] = token; }
    std::optional<std::string> load(const std::string& id) override {
        auto it = tokens.find(id);
        return it == tokens.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void remove(const std::string& id) override { tokens.erase(id); }
    // Answers with no list at all, which differs from an empty list: the store does not claim that
    // no tokens exist.
    std::optional<std::vector<std::string>> storedAccountIDs() override { return std::nullopt; }
    std::map<std::string, std::string> tokens;
};

// The state is fixed at construction. Registering and unregistering do nothing, so isEnabled keeps
// answering with the value the test chose.
class StubLoginItem final : public LoginItem {
public:
    explicit StubLoginItem(bool enabled) : enabled_(enabled) {}
    bool isEnabled() const override { return enabled_; }
    void registerItem() override {}
    void unregisterItem() override {}

private:
    bool enabled_;
};

// Builds a snapshot of March 2026 with one USD total whose fixed cost is the given decimal text,
// for example "12.34". The cycle is passed twice, as the sole entry of the list and as the
// snapshot's own cycle. With the default check time the snapshot has no age at the test clock.
BillingSnapshot snapshotOf(const std::string& accountID, const std::string& usd,
                           Instant checkedAt = testNow) {
    const Cycle cycle{monthStart, monthStart + 31 * 86400};
    CurrencyTotals totals{"USD", Decimal::fromString(usd), Decimal(0), std::nullopt, true};
    return BillingSnapshot(accountID, {cycle}, {totals}, checkedAt, true, {}, {}, {}, std::nullopt,
                           false, cycle, std::nullopt, false, std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt, std::nullopt);
}

// Stored lists are compared with this text byte for byte, so the expectation goes through the JSON
// encoder rather than a handwritten string that would depend on field order and spacing.
std::string accountsJSON(const std::vector<AccountProfile>& accounts) {
    return json::encode(accounts);
}

// A missing or unreadable file gives the same empty string as an empty file, so comparing two
// results does not show that a file exists.
std::string fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// A model over a real settings file and a real cache folder in a fresh folder; nothing else
// real: no keyring, no network, no triggers.
class ConstructionTest : public ::testing::Test {
protected:
    // Declared first because the two paths below are built from it; members are initialised in
    // declaration order. The folder and its contents are removed when the fixture is destroyed.
    QTemporaryDir dir;
    std::string settingsPath = dir.filePath(QStringLiteral("config/app.conf")).toStdString();
    std::filesystem::path cacheFolder = dir.filePath(QStringLiteral("data/cache")).toStdString();
    std::shared_ptr<MemoryTokens> tokens = std::make_shared<MemoryTokens>();
    // Queued work stays queued until a test calls runAll, so what a test sees right after make()
    // was done during construction itself.
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    int fetches = 0;
    // The account ids in fetch order. They are recorded before the answer is chosen, so failed
    // fetches are listed and counted too.
    std::vector<std::string> fetched;
    // The fixed cost of what a fetch returns; none: every fetch fails.
    std::optional<std::string> fetchAnswer;

    // Language and bundle identifier are process-wide, so they are set before a test builds its
    // model and put back in TearDown, or one test's choice would leak into the next.
    void SetUp() override {
        previewLanguageOverride = "en";
        bundle::setIdentifier(std::nullopt);
    }
    void TearDown() override {
        previewLanguageOverride.reset();
        bundle::setIdentifier(std::nullopt);
    }

    // The stored state is prepared through a store of its own that is gone before the model
    // reads, so the model reads what the file holds.
    void prepare(const std::function<void(DefaultsStore&)>& fill) {
        SettingsDefaultsStore store(settingsPath);
        fill(store);
    }
    // Saving again for the same account replaces its file, which lets a test swap the cached
    // figures after a model has been built.
    void cacheSnapshot(const BillingSnapshot& snapshot) {
        SnapshotCache(cacheFolder).save(snapshot);
    }

    // Builds a fresh settings store on the same path for each call, while the tokens and the
    // executor are shared by all models of one test. The fetch callback captures the fixture, so a
    // model must not outlive it.
    AppModelOptions options(bool seedSample = true, bool loginEnabled = false) {
        AppModelOptions o;
        // Set explicitly so that the bundle identifier is not consulted; the test about
        // identifiers clears this value again.
        o.designPreview = false;
        o.defaults = std::make_shared<SettingsDefaultsStore>(settingsPath);
        o.tokenStore = tokens;
        o.cacheDirectory = cacheFolder;
        o.seedSample = seedSample;
        o.startLifecycle = false;
        // A fixed clock makes ages and check times exact: a snapshot taken at construction must
        // carry testNow itself.
        o.clock = [] { return testNow; };
        o.executor = executor;
        o.loginItem = std::make_shared<StubLoginItem>(loginEnabled);
        o.notifier = std::make_shared<NoNotifier>();
        // Counts the call first, then fails or answers with March figures for the requested
        // account. The token, the cycle and the stop token are ignored, so neither a wrong token
        // nor a cancelled request changes the result here.
        o.fetch = [this](const AccountProfile& account, const std::string&, const OptionalCycle&,
                         std::stop_token) -> BillingSnapshot {
            ++fetches;
            fetched.push_back(account.id);
            if (!fetchAnswer) {
                throw std::runtime_error("no fetch at construction");
            }
            return snapshotOf(account.id, *fetchAnswer);
        };
        o.discover = [](const std::string&, std::stop_token) -> std::vector<AccountProfile> {
            throw std::runtime_error("no discovery at construction");
        };
        return o;
    }

    std::unique_ptr<AppModel> make(bool seedSample = true, bool loginEnabled = false) {
        return std::make_unique<AppModel>(options(seedSample, loginEnabled));
    }

    // Reads through a store separate from the model's own and sorts the keys, so expectations do
    // not depend on the order in which the store lists them.
    std::vector<std::string> storedKeys() {
        SettingsDefaultsStore store(settingsPath);
        auto keys = store.keys();
        std::sort(keys.begin(), keys.end());
        return keys;
    }
};

// Nothing is prepared, so neither the settings file nor the cache folder exists when the model
// starts.
TEST_F(ConstructionTest, FirstStartSeedsTheSampleAccountAndWritesTheMark) {
    auto model = make();
    ASSERT_EQ(model->accounts(), (AccountList{SampleBilling::account()}));
    EXPECT_EQ(model->selectedID(), sampleID);
    ASSERT_TRUE(model->snapshots().contains(sampleID));
    EXPECT_EQ(model->snapshots().at(sampleID)->checkedAt(), testNow);
    EXPECT_TRUE(model->retries().empty());
    EXPECT_TRUE(model->errors().empty());
    EXPECT_FALSE(model->isDesignPreview());
    EXPECT_FALSE(model->demo());
    EXPECT_FALSE(model->settingsFailure());

    SettingsDefaultsStore stored(settingsPath);
    EXPECT_EQ(stored.data("accounts"), accountsJSON({SampleBilling::account()}));
    EXPECT_EQ(stored.text("selected"), sampleID);
    EXPECT_EQ(stored.boolean("sample.initialized"), true);
    // The whole key list is compared, so a further key written at first start fails the test even
    // if the three expected values are right.
    EXPECT_EQ(storedKeys(),
              (std::vector<std::string>{"accounts", "sample.initialized", "selected"}));
    // The sample account's figures are computed, never cached, and nothing is fetched.
    EXPECT_FALSE(std::filesystem::exists(cacheFolder));
    EXPECT_EQ(executor->pending(), 0u);
    EXPECT_EQ(fetches, 0);
}

// The mark "sample.initialized" is missing here, which is why seeding takes place although
// accounts are stored. The sample goes to the end of the list, and the stored choice of B stays.
TEST_F(ConstructionTest, SeedingAddsTheSampleBesideStoredAccountsWithoutTakingTheSelection) {
    const AccountList stored = {{idA, "Alpha", AccountSource::cloudflare},
                                {idB, "Beta", AccountSource::cloudflare}};
    prepare([&](DefaultsStore& d) {
        d.setData("accounts", accountsJSON(stored));
        d.setText("selected", idB);
    });
    auto model = make();
    AccountList expected = stored;
    expected.push_back(SampleBilling::account());
    EXPECT_EQ(model->accounts(), expected);
    EXPECT_EQ(model->selectedID(), idB);
    EXPECT_EQ(SettingsDefaultsStore(settingsPath).data("accounts"), accountsJSON(expected));
}

// The mark is stored as false on purpose: its presence prevents seeding, not its value.
TEST_F(ConstructionTest, TheMarkOrTheSwitchPreventsSeedingAndAnyWrite) {
    prepare([](DefaultsStore& d) { d.setBool("sample.initialized", false); });
    const auto before = fileBytes(QString::fromStdString(settingsPath));
    auto marked = make();
    EXPECT_TRUE(marked->accounts().empty());
    EXPECT_EQ(marked->selectedID(), "");
    EXPECT_EQ(fileBytes(QString::fromStdString(settingsPath)), before);
    // The first model goes before its settings file is removed, so the second start is judged
    // without another live model on the same path.
    marked.reset();

    QFile::remove(QString::fromStdString(settingsPath));
    // With neither a file nor the permission to seed, not even the mark is stored, so a later
    // start with seeding enabled would still count as a first one.
    auto unseeded = make(/*seedSample=*/false);
    EXPECT_TRUE(unseeded->accounts().empty());
    EXPECT_TRUE(storedKeys().empty());
}

TEST_F(ConstructionTest,
       AnAccountWithoutSourceIsCloudflareAndASelectionOfNoListedAccountFallsBack) {
    prepare([](DefaultsStore& d) {
        // Each raw literal ends at its own closing parenthesis and quote, so the first piece is
        // the text [{"id":" and the id follows directly. A lacks a source and B carries an unknown
        // field; neither may make the list unreadable.
        d.setData("accounts", R"([{"id":")" + idA + R"(","name":"Alpha"},{"id":")" + idB +
                                  R"(","name":"Beta","source":"cloudflare","extra":1}])");
        d.setText("selected", "removed-long-ago");
        d.setBool("sample.initialized", true);
    });
    auto model = make();
    EXPECT_EQ(model->accounts(), (AccountList{{idA, "Alpha", AccountSource::cloudflare},
                                              {idB, "Beta", AccountSource::cloudflare}}));
    EXPECT_EQ(model->selectedID(), idA);
}

TEST_F(ConstructionTest, UndecodableAccountsBlockSeedingUntilAListCanBeRead) {
    // Only B's source is unknown, yet the whole list counts as undecodable: A is not salvaged,
    // since a later save of a partial list would lose B.
    const std::string unreadable = R"([{"id":")" + idA +
                                   R"(","name":"Alpha","source":"cloudflare"},)" + R"({"id":")" +
                                   idB + R"(","name":"Beta","source":"mainframe"}])";
    prepare([&](DefaultsStore& d) {
        d.setData("accounts", unreadable);
        d.setText("selected", idA);
    });
    const auto before = fileBytes(QString::fromStdString(settingsPath));
    // The second round starts from what the first one left behind, so a mark or a changed list
    // written by the first start would show here.
    for (int start = 0; start < 2; ++start) {
        auto model = make();
        EXPECT_TRUE(model->accounts().empty());
        EXPECT_EQ(model->selectedID(), "");
        EXPECT_TRUE(model->snapshots().empty());
        // Nothing written: no sample, no mark; the next start tries again.
        EXPECT_EQ(fileBytes(QString::fromStdString(settingsPath)), before) << start;
    }
}

// Collects what the model logs, to tell how often it reported.
class LogCapture {
public:
    LogCapture() {
        // The list is shared by all instances, so a new capture begins by emptying it. Two
        // captures alive together would mix their messages.
        messages().clear();
        previous_ =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
                messages().push_back(text.toStdString());
            });
    }
    // Puts back the handler that was active before, so messages logged after the scope go where
    // they went earlier.
    ~LogCapture() { qInstallMessageHandler(previous_); }
    static std::vector<std::string>& messages() {
        static std::vector<std::string> list;
        return list;
    }

private:
    QtMessageHandler previous_;
};

TEST_F(ConstructionTest, UnreadableAccountsAreKeptAsideByTheFirstSaveThatReplacesThem) {
    // The entry has no name, which makes the list undecodable, unlike a missing source.
    const std::string unreadable = R"([{"id":")" + idA + R"(","source":"cloudflare"}])";
    prepare([&](DefaultsStore& d) { d.setData("accounts", unreadable); });
    {
        LogCapture log;
        auto model = make();
        const AccountProfile added{idB, "Beta", AccountSource::cloudflare};
        model->setAccounts({added});
        // Saved twice on purpose. The first save moves the unreadable text to its backup key and
        // reports it; the second finds a readable list and must neither back it up nor report
        // again.
        model->persistAccounts();
        model->persistAccounts();
        SettingsDefaultsStore stored(settingsPath);
        EXPECT_EQ(stored.data("accounts.unreadable"), unreadable);
        EXPECT_EQ(stored.data("accounts"), accountsJSON({added}));
        int reports = 0;
        for (const auto& m : LogCapture::messages()) {
            reports += m.find("accounts.unreadable") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(reports, 1);
    }
    // Now the list reads: the next start seeds the sample account as any first start would.
    auto next = make();
    // The blocked start stored no mark, so this one still seeds: Beta from the saved list plus the
    // sample at the end makes two accounts.
    ASSERT_EQ(next->accounts().size(), 2u);
    EXPECT_EQ(next->accounts().back().id, sampleID);
    EXPECT_EQ(SettingsDefaultsStore(settingsPath).data("accounts.unreadable"), unreadable);
}

TEST_F(ConstructionTest, AnEarlierBackupIsNotWrittenOver) {
    prepare([&](DefaultsStore& d) {
        // The first backup name is already taken, so the new backup must go to the name with the
        // suffix ".2" and leave "older" as it is.
        d.setData("accounts.unreadable", "older");
        // Stored as text where the list is expected as data, so the value is unreadable by its
        // type alone. The backup keeps that type and is read back with text() below.
        d.setText("accounts", "not even data");
        d.setBool("sample.initialized", true);
    });
    auto model = make();
    model->persistAccounts();
    SettingsDefaultsStore stored(settingsPath);
    EXPECT_EQ(stored.data("accounts.unreadable"), "older");
    EXPECT_EQ(stored.text("accounts.unreadable.2"), "not even data");
    // Nothing could be read, so the model's list is empty and the save writes an empty JSON array
    // over the old value.
    EXPECT_EQ(stored.data("accounts"), "[]");
}

TEST_F(ConstructionTest, CachedSnapshotsAreRestoredOnlyForTheirOwnAccount) {
    const std::string idC = "00000000000000000000000000000000";
    prepare([&](DefaultsStore& d) {
        d.setData("accounts", accountsJSON({{idA, "Alpha", AccountSource::cloudflare},
                                            {idB, "Beta", AccountSource::cloudflare},
                                            {idC, "Gamma", AccountSource::cloudflare}}));
        d.setBool("sample.initialized", true);
    });
    cacheSnapshot(snapshotOf(idA, "12.34"));
    SnapshotCache cache(cacheFolder);
    // B's file holds A's snapshot; C's file is damaged.
    std::filesystem::copy_file(cache.fileURL(idA), cache.fileURL(idB));
    {
        QFile damaged(QString::fromStdString(cache.fileURL(idC).string()));
        ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
        // The JSON stops after the colon, as if a write had been cut off.
        damaged.write("{\"accountID\":");
    }
    auto model = make();
    // A is selected by falling back to the first account and is read during construction; B and C
    // are read here. Their rejected files raise no error and no longer count as pending.
    executor->runAll();
    ASSERT_EQ(model->snapshots().size(), 1u);
    EXPECT_EQ(model->snapshots().at(idA)->totals().front().fixedCost, Decimal::fromString("12.34"));
    EXPECT_EQ(model->currentSnapshot()->accountID(), idA);
    EXPECT_TRUE(model->errors().empty());
    EXPECT_FALSE(model->isCachePending(idB));
    EXPECT_FALSE(model->isCachePending(idC));
    EXPECT_EQ(fetches, 0);
}

// --- Cached snapshots of the accounts not selected, read after construction ----------------

// Runs pending work in the order a test names, and a work item's reading apart from its
// completion, as the thread pool does: a file read on a worker, handed over later.
class OrderedExecutor final : public Executor {
public:
    void run(std::function<void(std::stop_token)> work, std::function<void()> done,
             std::stop_token stop) override {
        items.push_back({std::move(work), std::move(done), std::move(stop)});
    }
    // Runs the work part once, without its completion. A failed ASSERT returns from this function
    // only, so the calling test goes on with the failure recorded; an index out of range throws.
    void work(std::size_t i) {
        Item& item = items.at(i);
        ASSERT_FALSE(item.worked);
        item.worked = true;
        item.work(item.stop);
    }
    // Runs the work first if the test has not done so, then the completion. The item is marked
    // finished before done() is called, so pending() no longer counts it while its completion
    // queues further work.
    void finish(std::size_t i) {
        Item& item = items.at(i);
        if (!item.worked) {
            work(i);
        }
        ASSERT_FALSE(item.finished);
        item.finished = true;
        item.done();
    }
    // The most recently queued item, finished or not. Something must have been queued before: with
    // no items the subtraction wraps to the largest size_t.
    std::size_t last() const { return items.size() - 1; }
    // An item whose work has run but whose completion has not still counts as pending.
    std::size_t pending() const {
        return std::count_if(items.begin(), items.end(), [](const Item& i) { return !i.finished; });
    }
    // Everything still pending, including what it starts, oldest first.
    void runAll() {
        // Goes by index and reads the size again on each round, because a completion may append
        // items; iterators into a deque do not survive that.
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!items[i].finished) {
                finish(i);
            }
        }
    }

private:
    struct Item {
        std::function<void(std::stop_token)> work;
        std::function<void()> done;
        std::stop_token stop;
        bool worked = false;
        bool finished = false;
    };
    // A deque keeps references to its elements valid when more are appended at the end. work() and
    // finish() hold such a reference while the callback they run may queue new items; a vector
    // could move the element away under them.
    std::deque<Item> items;
};

// Neither class overrides anything. They are handed over so that a started lifecycle uses them,
// and a test that needs a wake calls onWake itself.
class SilentWake final : public WakeMonitor {};
class SilentNetwork final : public NetworkMonitor {};

class CachedSnapshotsTest : public ConstructionTest {
protected:
    std::shared_ptr<OrderedExecutor> ordered = std::make_shared<OrderedExecutor>();

    // A, B and C listed with cached snapshots of 1, 2 and 3 dollars; `selected` chosen.
    std::unique_ptr<AppModel> makeABC(const std::string& selected, bool lifecycle = false,
                                      Instant checkedC = testNow) {
        prepare([&](DefaultsStore& d) {
            d.setData("accounts", accountsJSON({{idA, "Alpha", AccountSource::cloudflare},
                                                {idB, "Beta", AccountSource::cloudflare},
                                                {idC, "Gamma", AccountSource::cloudflare}}));
            d.setText("selected", selected);
            d.setBool("sample.initialized", true);
        });
        cacheSnapshot(snapshotOf(idA, "1"));
        cacheSnapshot(snapshotOf(idB, "2"));
        cacheSnapshot(snapshotOf(idC, "3", checkedC));
        // Written straight into the map behind the model's token store, so each account can be
        // refreshed without being added first.
        tokens->tokens = {{idA, "ta"}, {idB, "tb"}, {idC, "tc"}};
        AppModelOptions o = options(false);
        o.executor = ordered;
        o.startLifecycle = lifecycle;
        o.wakeMonitor = std::make_shared<SilentWake>();
        o.networkMonitor = std::make_shared<SilentNetwork>();
        return std::make_unique<AppModel>(std::move(o));
    }

    // Gives the first total's fixed cost as text, or nothing when the account has no snapshot. It
    // suits only snapshots with at least one total that has a fixed cost, as snapshotOf makes
    // them.
    static std::optional<std::string> fixedCost(const AppModel& model, const std::string& id) {
        auto it = model.snapshots().find(id);
        if (it == model.snapshots().end()) {
            return std::nullopt;
        }
        return it->second->totals().front().fixedCost->toString();
    }

    const std::string idC = "00000000000000000000000000000000";
};

TEST_F(CachedSnapshotsTest, OnlyTheSelectedAccountIsReadDuringConstruction) {
    auto model = makeABC(idB);
    // What the tray item and the panel show first is there when construction returns.
    ASSERT_EQ(model->snapshots().size(), 1u);
    EXPECT_EQ(fixedCost(*model, idB), "2");
    EXPECT_EQ(model->currentTotals().size(), 1u);
    EXPECT_EQ(model->budgetCurrency(), "USD");
    EXPECT_TRUE(model->isCachePending(idA));
    EXPECT_FALSE(model->isCachePending(idB));
    EXPECT_TRUE(model->isCachePending(idC));
    EXPECT_EQ(ordered->pending(), 2u);

    // The others arrive one by one, each announced for its own account.
    std::vector<std::string> announced;
    int mapChanges = 0;
    QObject::connect(model.get(), &AppModel::snapshotChanged,
                     [&](const std::string& id) { announced.push_back(id); });
    QObject::connect(model.get(), &AppModel::snapshotsChanged, [&] { ++mapChanges; });
    // C's file, queued second, is completed first. A's read is still out, so C's snapshot is held
    // back for a turn of the event loop, which processEvents provides.
    ordered->finish(1);
    QCoreApplication::processEvents();  // published with whatever came with it
    EXPECT_EQ(fixedCost(*model, idC), "3");
    EXPECT_FALSE(model->snapshots().contains(idA));
    // A's is the last read outstanding, so its snapshot is published at once and needs no event
    // loop turn before the check.
    ordered->finish(0);
    EXPECT_EQ(fixedCost(*model, idA), "1");
    EXPECT_EQ(announced, (std::vector<std::string>{idC, idA}));
    EXPECT_EQ(mapChanges, 2);
    EXPECT_FALSE(model->isCachePending(idA));
    EXPECT_EQ(fetches, 0);
}

TEST_F(CachedSnapshotsTest, AnAccountSelectedBeforeItsFileArrivesTakesItsCurrencyThen) {
    auto model = makeABC(idA);
    // C's figures are in euros here.
    const Cycle cycle{monthStart, monthStart + 31 * 86400};
    // This replaces C's file after construction but in time: its read is only queued, and the
    // executor opens the file when runAll is called.
    cacheSnapshot(
        BillingSnapshot(idC, {cycle}, {{"EUR", Decimal(3), Decimal(0), std::nullopt, true}},
                        testNow, true, {}, {}, {}, std::nullopt, false, cycle, std::nullopt, false,
                        std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    model->selectAccount(idC);
    // Between selection and arrival there is no snapshot for C, so the budget currency stays the
    // one taken from A's figures.
    EXPECT_EQ(model->budgetCurrency(), "USD");
    EXPECT_EQ(model->currentSnapshot(), nullptr);
    ordered->runAll();
    QCoreApplication::processEvents();
    ASSERT_NE(model->currentSnapshot(), nullptr);
    EXPECT_EQ(model->budgetCurrency(), "EUR");
}

TEST_F(CachedSnapshotsTest, FilesAreReadTwoAtATimeInListOrder) {
    AccountList list;
    // Gives six accounts with ids of one repeated letter, for example 32 times "a". No selection
    // is stored, so the first one, a, is selected and read during construction.
    for (char c : std::string("abcdef")) {
        list.push_back({std::string(32, c), std::string(1, c), AccountSource::cloudflare});
    }
    prepare([&](DefaultsStore& d) {
        d.setData("accounts", accountsJSON(list));
        d.setBool("sample.initialized", true);
    });
    for (const auto& account : list) {
        cacheSnapshot(snapshotOf(account.id, "1"));
    }
    AppModelOptions o = options(false);
    o.executor = ordered;
    auto model = std::make_unique<AppModel>(std::move(o));
    EXPECT_EQ(ordered->pending(), 2u);
    // Removed while it waits its turn (its token deleted on a worker first): never read.
    model->removeAccount(list[3]);
    ASSERT_EQ(ordered->pending(), 3u);
    ordered->finish(2);
    // The end of b's read frees a place. The next in line would be d, but it is gone, so e is
    // queued as item 3 and two are pending again: c and e. Finishing c then queues f as item 4.
    ordered->finish(0);
    EXPECT_EQ(ordered->pending(), 2u);
    ordered->finish(1);
    ordered->runAll();
    QCoreApplication::processEvents();
    EXPECT_EQ(model->snapshots().size(), 5u);  // the selected one among them
    EXPECT_FALSE(model->snapshots().contains(list[3].id));
    EXPECT_EQ(ordered->pending(), 0u);
    EXPECT_EQ(ordered->last(), 4u);  // four reads (b, c, e, f) and the token's deletion
}

TEST_F(CachedSnapshotsTest, SnapshotsThatArriveTogetherArePublishedTogether) {
    auto model = makeABC(idB);
    std::vector<std::string> announced;
    int mapChanges = 0;
    QObject::connect(model.get(), &AppModel::snapshotChanged,
                     [&](const std::string& id) { announced.push_back(id); });
    QObject::connect(model.get(), &AppModel::snapshotsChanged, [&] { ++mapChanges; });
    // No event loop turn runs between the two completions, so A is still waiting to be published
    // when C arrives.
    ordered->finish(0);
    ordered->finish(1);  // the last one: published at once, with A
    // Only the set of announced accounts matters, not their order. idC sorts first because its
    // second character is 0 where idA has 1.
    std::sort(announced.begin(), announced.end());
    EXPECT_EQ(announced, (std::vector<std::string>{idC, idA}));
    // Two snapshots give one change of the map and two announcements for single accounts. The
    // event loop turn below shows that A's delayed publication does not happen a second time.
    EXPECT_EQ(mapChanges, 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(mapChanges, 1);
    EXPECT_EQ(model->snapshots().size(), 3u);
}

// B's file is read on a worker (step 0 of the executor) while something else happens to B; its
// snapshot then reaches the main thread. What B shows at the end:
TEST_F(CachedSnapshotsTest, ALaterResultWinsAndARemovedAccountsFileIsDropped) {
    // Each case names what fetches answer, what happens between the reading and the handing over
    // of B's file, and the state expected afterwards: the figure shown, whether an error is kept
    // and whether B is listed.
    struct Case {
        const char* name;
        std::optional<std::string> fetchAnswer;
        std::function<void(AppModel&, OrderedExecutor&)> meanwhile;
        std::optional<std::string> shown;  // B's fixed cost, none: no snapshot
        bool error;
        bool listed;
    };
    const AccountProfile b{idB, "Beta", AccountSource::cloudflare};
    // Queues a refresh and completes it at once. B's and C's reads are items 0 and 1, so the
    // refresh becomes item 2, and last() finds it.
    const auto refreshB = [b](AppModel& m, OrderedExecutor& e) {
        m.refreshAccount(b, std::nullopt);
        e.finish(e.last());
    };
    const Case cases[] = {
        {"a refresh delivers first", "9", refreshB, "9", false, true},
        {"a refresh fails first: the saved figures show with the error", std::nullopt, refreshB,
         "2", true, true},
        {"a refresh still running", "9",
         [b](AppModel& m, OrderedExecutor&) { m.refreshAccount(b, std::nullopt); }, "2", false,
         true},
        // A removal ends once the keyring has deleted the token; an add lists the account once
        // its token is saved after the validating fetch.
        {"removed", "9",
         [b](AppModel& m, OrderedExecutor& e) {
             m.removeAccount(b);
             e.finish(e.last());
         },
         std::nullopt, false, false},
        {"removed and added again", "9",
         [b](AppModel& m, OrderedExecutor& e) {
             m.removeAccount(b);
             e.finish(e.last());
             m.addAccount("Beta", idB, "tb");
             // Completing the validating fetch queues the saving of the token, so the same
             // expression names a different item on the next line: first item 3, then item 4.
             e.finish(e.last());
             e.finish(e.last());
         },
         "9", false, true},
        {"removed and added again, its validation still running", "9",
         [b](AppModel& m, OrderedExecutor& e) {
             m.removeAccount(b);
             e.finish(e.last());
             m.addAccount("Beta", idB, "tb");
         },
         std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new executor restarts the numbering at 0 for each case. It must be in place before
        // makeABC, which hands it to the model.
        ordered = std::make_shared<OrderedExecutor>();
        fetchAnswer = c.fetchAnswer;
        auto model = makeABC(idA);
        ASSERT_TRUE(model->isCachePending(idB));
        // From here the saved figure of 2 has been read but not delivered, so what follows in the
        // case overtakes it.
        ordered->work(0);  // B's file is read
        c.meanwhile(*model, *ordered);
        ordered->finish(0);  // and handed over
        QCoreApplication::processEvents();
        EXPECT_EQ(fixedCost(*model, idB), c.shown);
        EXPECT_EQ(model->errors().contains(idB), c.error);
        EXPECT_EQ(std::any_of(model->accounts().begin(), model->accounts().end(),
                              [](const auto& a) { return a.id == idB; }),
                  c.listed);
        // Holds in all cases, the removed ones included: a dropped result must still end the
        // waiting state.
        EXPECT_FALSE(model->isCachePending(idB));
        // Whatever was still running ends as it would have; the newest result stays.
        ordered->runAll();
        // In the case of the refresh still running, the saved 2 was shown above and the fetched 9
        // replaces it here. Cases without an answer or without a listed B have no such figure to
        // check.
        if (c.fetchAnswer && c.listed) {
            EXPECT_EQ(fixedCost(*model, idB), "9");
        }
        // No cache file is left for the next case, so makeABC starts it from newly written ones.
        std::filesystem::remove_all(cacheFolder);
    }
}

TEST_F(CachedSnapshotsTest, AutomaticPassesJudgeAnAccountOnlyOnceItsFileHasArrived) {
    // A (selected) and B are fresh; C's snapshot is seven hours old.
    auto model = makeABC(idA, true, testNow - 7 * 3600);
    QCoreApplication::processEvents();  // the start-up pass would begin here
    model->onTimerTick();
    model->onWake();
    EXPECT_TRUE(fetched.empty()) << "an account was fetched before its cached snapshot arrived";
    // A fetch is recorded only when the executor runs it, so an empty list alone would not prove
    // that none was queued. Two pending items, the reads of B and C, do.
    EXPECT_EQ(ordered->pending(), 2u);

    // Once both files are in, the start-up pass runs and fetches only the stale one.
    ordered->finish(0);
    EXPECT_TRUE(fetched.empty());
    ordered->finish(1);
    // The fetch queued by the pass runs here. It fails, since no answer is set, but its account id
    // has been recorded by then.
    ordered->runAll();
    EXPECT_EQ(fetched, std::vector<std::string>{idC});
}

TEST_F(CachedSnapshotsTest, TheStartUpPassWaitsNoLongerThanTheListedAccounts) {
    // B's read is still out when B is removed: C's arrival alone lets the pass start.
    auto model = makeABC(idA, true, testNow - 7 * 3600);
    QCoreApplication::processEvents();
    model->removeAccount({idB, "Beta", AccountSource::cloudflare});
    // Item 1 is C's read. B's read, item 0, and the deletion of B's token, item 2, are both still
    // outstanding when the pass gets its chance to start.
    ordered->finish(1);
    QCoreApplication::processEvents();
    // B's read also ends here, after the removal, and its snapshot must not appear in the map.
    ordered->runAll();
    EXPECT_EQ(fetched, std::vector<std::string>{idC});
    EXPECT_FALSE(model->snapshots().contains(idB));
}

TEST_F(ConstructionTest, StoredBackOffIsRestoredOnlyWhenWholeAndInRange) {
    struct Case {
        std::string stored;
        std::optional<RetryState> restored;
        bool pausedText;
    };
    // A record needs a failure count of at least 1 within range and a paused flag; the unpaused
    // one here also has a next time. The third lacks the flag, the fourth has the largest signed
    // 64-bit count, and the fifth counts no failures, so these three are ignored.
    const std::vector<Case> cases = {
        {R"({"failures":2,"next":800000000,"paused":false})",
         RetryState{2, Instant{800000000}, false}, false},
        {R"({"failures":8,"paused":true})", RetryState{8, std::nullopt, true}, true},
        {R"({"failures":3,"next":800000000})", std::nullopt, false},
        {R"({"failures":9223372036854775807,"paused":true})", std::nullopt, false},
        {R"({"failures":0,"paused":true})", std::nullopt, false},
    };
    for (const auto& c : cases) {
        prepare([&](DefaultsStore& d) {
            d.setData("accounts", accountsJSON({{idA, "Alpha", AccountSource::cloudflare}}));
            d.setBool("sample.initialized", true);
            d.setData("retry." + idA, c.stored);
        });
        auto model = make();
        auto it = model->retries().find(idA);
        EXPECT_EQ(it == model->retries().end() ? std::nullopt : std::optional(it->second),
                  c.restored)
            << c.stored;
        // The flag c.pausedText says whether a message is expected; the plain pausedText is the
        // sentence itself. A restored back-off that is not paused shows no message.
        EXPECT_EQ(model->errorMessage(idA), c.pausedText ? std::optional(pausedText) : std::nullopt)
            << c.stored;
        // An invalid record is ignored but left in place.
        EXPECT_EQ(SettingsDefaultsStore(settingsPath).data("retry." + idA), c.stored);
    }
}

TEST_F(ConstructionTest, PausedTextFollowsTheLanguageRule) {
    // Replaces the "en" from SetUp before the model is built, so the message is Chinese whether it
    // is chosen at construction or when asked for. TearDown clears the override.
    previewLanguageOverride = "zh";
    prepare([&](DefaultsStore& d) {
        d.setData("accounts", accountsJSON({{idA, "Alpha", AccountSource::cloudflare}}));
        d.setBool("sample.initialized", true);
        d.setData("retry." + idA, R"({"failures":1,"paused":true})");
    });
    auto model = make();
    EXPECT_EQ(model->errorMessage(idA), "自动刷新已暂停，请更新令牌或手动刷新。");
}

TEST_F(ConstructionTest, LaunchAtLoginAndTheOldDemoKey) {
    // Two things are checked together: the login state comes from the login item, not from the
    // settings, and the stored "demoMode" key is removed at construction.
    prepare([](DefaultsStore& d) {
        d.setBool("demoMode", true);
        d.setBool("sample.initialized", true);
    });
    auto model = make(true, /*loginEnabled=*/true);
    EXPECT_TRUE(model->launchAtLogin());
    EXPECT_FALSE(SettingsDefaultsStore(settingsPath).contains("demoMode"));
    model.reset();
    EXPECT_FALSE(make(true, false)->launchAtLogin());
}

TEST_F(ConstructionTest, PersistenceOperations) {
    prepare([&](DefaultsStore& d) {
        d.setData("accounts", accountsJSON({{idA, "Alpha", AccountSource::cloudflare},
                                            {idB, "Beta", AccountSource::cloudflare}}));
        d.setBool("sample.initialized", true);
        d.setData("retry." + idA, R"({"failures":1,"paused":true})");
        d.setData("retry." + idB, R"({"failures":1,"paused":false,"next":5})");
    });
    cacheSnapshot(snapshotOf(idA, "1"));
    cacheSnapshot(snapshotOf(idB, "2"));
    auto model = make();
    // Brings in B's snapshot, which is not read during construction because A is selected. Without
    // it, keepSnapshots would have nothing to keep.
    executor->runAll();

    // Must drop the record both from memory and from the settings, or the pause would return at
    // the next start. B's record stays.
    model->clearRetryState(idA);
    EXPECT_FALSE(model->retries().contains(idA));
    EXPECT_TRUE(model->retries().contains(idB));
    EXPECT_FALSE(SettingsDefaultsStore(settingsPath).contains("retry." + idA));

    // An id without an account or snapshot is simply passed over; it adds no entry. A is not
    // named, so its snapshot goes.
    model->keepSnapshots({idB, "not-listed"});
    EXPECT_EQ(model->snapshots().size(), 1u);
    EXPECT_TRUE(model->snapshots().contains(idB));

    EXPECT_EQ(model->billingStatusText(), std::nullopt);
}

TEST_F(ConstructionTest, CurrentCycleIsTheSnapshotsOwnElseItsFirstElseNone) {
    const Cycle march{monthStart, monthStart + 31 * 86400};
    const Cycle february{monthStart - 28 * 86400, monthStart};
    // Makes a snapshot without totals, in which the list of cycles and the snapshot's own cycle
    // can be set independently.
    auto withCycles = [&](const std::string& id, std::vector<Cycle> cycles,
                          std::optional<Cycle> selected) {
        return BillingSnapshot(id, std::move(cycles), {}, testNow, true, {}, {}, {}, std::nullopt,
                               false, selected, std::nullopt, false, std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt, std::nullopt);
    };
    const std::string idC = "00000000000000000000000000000000";
    prepare([&](DefaultsStore& d) {
        d.setData("accounts", accountsJSON({{idA, "Alpha", AccountSource::cloudflare},
                                            {idB, "Beta", AccountSource::cloudflare},
                                            {idC, "Gamma", AccountSource::cloudflare}}));
        d.setBool("sample.initialized", true);
    });
    cacheSnapshot(withCycles(idA, {february, march}, march));
    cacheSnapshot(withCycles(idB, {february, march}, std::nullopt));
    cacheSnapshot(withCycles(idC, {}, std::nullopt));
    // A names March as its own although February comes first in its list; B names none and gets
    // February, the first; C has no cycles and gets none.
    const std::vector<std::pair<std::string, std::optional<Cycle>>> expected = {
        {idA, march}, {idB, february}, {idC, std::nullopt}};
    for (const auto& [id, cycle] : expected) {
        // Changes the selection only. The selected account is read during construction, so each
        // new model has the wanted snapshot without the executor being run.
        prepare([&](DefaultsStore& d) { d.setText("selected", id); });
        auto model = make();
        EXPECT_EQ(model->currentCycle(), cycle) << id;
        EXPECT_TRUE(model->currentTotals().empty());
    }
}

// A file that cannot be read whole: the model starts on what it could read, says so, and
// never writes over the file, seeding included.
TEST_F(ConstructionTest, ADamagedSettingsFileIsShownAsFarAsReadableAndNeverRewritten) {
    prepare([&](DefaultsStore& d) {
        d.setData("accounts", accountsJSON({{idA, "Alpha", AccountSource::cloudflare}}));
    });
    const QString path = QString::fromStdString(settingsPath);
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::Append));
        // The damage is appended after intact content, so the accounts line before it can still be
        // read.
        file.write("[broken\n\x01\x02\n");
    }
    const auto damaged = fileBytes(path);
    auto model = make();
    ASSERT_TRUE(model->settingsFailure());
    ASSERT_FALSE(model->accounts().empty());
    // Only the first account is checked. No mark is stored, so the model may hold the sample too;
    // what matters is that A was read and the file stays as it is.
    EXPECT_EQ(model->accounts().front().id, idA);
    model->persistAccounts();
    EXPECT_EQ(fileBytes(path), damaged);
    model.reset();
    // Compared again after the model is gone, because its destruction is one more moment at which
    // pending settings could be written.
    EXPECT_EQ(fileBytes(path), damaged);
}

// One line the INI reader cannot parse may be the account list itself: nothing is seeded in
// its place, the exact bytes are kept aside, and no later change writes over the file.
TEST_F(ConstructionTest, AnUnparsableAccountsLineLeavesTheFileAndSeedsNothing) {
    prepare([&](DefaultsStore& d) {
        d.setData("accounts", accountsJSON({{idA, "Alpha", AccountSource::cloudflare},
                                            {idB, "Beta", AccountSource::cloudflare}}));
        d.setText("selected", idB);
    });
    const QString path = QString::fromStdString(settingsPath);
    auto bytes = fileBytes(path);
    const auto at = bytes.find("accounts=");
    ASSERT_NE(at, std::string::npos);
    // In "accounts=" the equals sign is at offset 8. A space in its place leaves a line without a
    // separator between key and value, and the length of the file does not change.
    bytes[at + 8] = ' ';
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    }
    auto model = make();
    EXPECT_TRUE(model->accounts().empty());
    EXPECT_EQ(model->selectedID(), "");
    const auto failure = model->settingsFailureDetail();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, DefaultsFailure::Kind::damaged);
    // The copy kept aside must match the damaged file byte for byte, since the account list may
    // still be recoverable from it.
    EXPECT_EQ(fileBytes(QString::fromStdString(failure->keptAside)), bytes);
    model->addSampleAccount();
    // Forces the moment at which the changed list would be written. The account is added in
    // memory, but the file must keep its damaged bytes.
    model->defaults().flush();
    EXPECT_EQ(model->accounts(), (AccountList{SampleBilling::account()}));
    EXPECT_EQ(fileBytes(path), bytes);
    model.reset();
    EXPECT_EQ(fileBytes(path), bytes);
}

TEST_F(ConstructionTest, AnUnreadableSettingsFileIsReportedAndLeftAlone) {
    // Creates a folder at the very path of the settings file, so it exists but cannot be opened as
    // a file.
    QDir().mkpath(QString::fromStdString(settingsPath));
    auto model = make();
    ASSERT_TRUE(model->settingsFailure());
    EXPECT_TRUE(QFileInfo(QString::fromStdString(settingsPath)).isDir());
    EXPECT_EQ(QDir(QString::fromStdString(settingsPath)).entryList(QDir::NoDotAndDotDot).size(), 0);
}

TEST_F(ConstructionTest, AnUnwritableSettingsFileIsReportedAndTheModelRunsOnWhatItHas) {
    {
        // An ordinary file takes the name of the settings folder, so config/app.conf cannot be
        // created below it.
        QFile blocker(dir.filePath(QStringLiteral("config")));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    auto model = make();
    // Has the seeded values written now, so the failure is known before it is checked rather than
    // at some later time.
    model->defaults().flush();
    ASSERT_TRUE(model->settingsFailure());
    EXPECT_NE(model->settingsFailure()->find("could not be written"), std::string::npos);
    EXPECT_EQ(model->accounts(), (AccountList{SampleBilling::account()}));
    EXPECT_TRUE(model->currentSnapshot());
}

// The sample cycle is a UTC month whatever the local time zone says.
class SeedingTimeZoneTest : public ConstructionTest,
                            public ::testing::WithParamInterface<const char*> {
protected:
    // Sets the zone after the common preparation, and TearDown undoes both in reverse order. tzset
    // makes the C library take up the changed variable.
    void SetUp() override {
        ConstructionTest::SetUp();
        if (const char* tz = std::getenv("TZ")) {
            savedTZ_ = tz;
        }
        setenv("TZ", GetParam(), 1);
        tzset();
    }
    void TearDown() override {
        if (savedTZ_) {
            setenv("TZ", savedTZ_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
        ConstructionTest::TearDown();
    }

private:
    // Empty when TZ was not set at all, so TearDown can tell that from a variable set to an empty
    // text and unset it again.
    std::optional<std::string> savedTZ_;
};

// At the test clock it is still the evening of 28 February in Los Angeles and already 17:00 on 1
// March in Kiritimati. The cycle must be 1 March to 1 April UTC in all three zones.
TEST_P(SeedingTimeZoneTest, SampleSnapshotCoversTheUTCMonthOfTheClock) {
    auto model = make();
    ASSERT_TRUE(model->currentSnapshot());
    const auto cycle = model->currentCycle();
    ASSERT_TRUE(cycle);
    EXPECT_EQ(cycle->start, monthStart);
    EXPECT_EQ(cycle->end, Instant::fromUnix(1775001600));  // 2026-04-01 00:00 UTC
    EXPECT_EQ(model->currentSnapshot()->checkedAt(), testNow);
}

INSTANTIATE_TEST_SUITE_P(Zones, SeedingTimeZoneTest,
                         ::testing::Values("UTC", "America/Los_Angeles", "Pacific/Kiritimati"));

// Values in memory; a flush ends only once the test lets it, as on a file system that stopped
// answering.
class HeldFlushStore final : public DefaultsStore {
public:
    std::optional<DefaultsValue> value(const std::string& key) const override {
        return values.value(key);
    }
    void set(const std::string& key, DefaultsValue value) override {
        values.set(key, std::move(value));
    }
    void remove(const std::string& key) override { values.remove(key); }
    std::vector<std::string> keys() const override { return values.keys(); }
    // Blocks until the test fulfils the promise; later flushes return at once, because a shared
    // future stays ready.
    void flush() override { released.wait(); }

    MemoryDefaultsStore values;
    std::promise<void> release;
    // Must be declared after the promise it is taken from. It is shared so that more than one
    // flush, also from different threads, can wait on it.
    std::shared_future<void> released = release.get_future().share();
};

// A quit waits for the last settings write, but a write that does not end holds it only so long.
TEST_F(ConstructionTest, AQuitWaitsForTheLastSettingsWriteWithinABound) {
    {
        auto model = make();
        model->defaults().setText("selected", "written before the quit");
        // True means the writes ended within the bound. The value is then read through a second
        // store while the model is still alive, so it does not owe its presence to the model's
        // destruction.
        ASSERT_TRUE(model->finishSettingsWrites());
        EXPECT_EQ(SettingsDefaultsStore(settingsPath).text("selected"), "written before the quit");
    }
    auto held = std::make_shared<HeldFlushStore>();
    auto o = options(false);
    o.defaults = held;
    auto model = std::make_unique<AppModel>(std::move(o));
    // The flush cannot end yet, so after 20 milliseconds the call must give up and say so. Once
    // the promise is fulfilled, the same call succeeds.
    EXPECT_FALSE(model->finishSettingsWrites(std::chrono::milliseconds(20)));
    held->release.set_value();
    EXPECT_TRUE(model->finishSettingsWrites());
}

// The design preview: its own settings and tokens, a private cache folder, no triggers.
TEST_F(ConstructionTest, DesignPreviewUsesItsOwnStorageAndAPrivateCacheFolder) {
    auto previewDefaults = std::make_shared<MemoryDefaultsStore>();
    auto o = options();
    o.designPreview = true;
    // The options still carry the normal settings store and token store. The checks below show
    // that the preview uses neither: the settings are this very object, and a saved token does not
    // reach the fixture's map.
    o.previewDefaults = previewDefaults;
    o.startLifecycle = true;
    QString folder;
    {
        AppModel model(std::move(o));
        EXPECT_TRUE(model.isDesignPreview());
        EXPECT_TRUE(model.demo());
        EXPECT_FALSE(model.isStoreScreenshot());
        EXPECT_EQ(&model.defaults(), previewDefaults.get());
        EXPECT_NE(dynamic_cast<PreviewTokenStore*>(&model.tokens()), nullptr);
        model.tokens().save("preview-token", idA);
        EXPECT_EQ(model.tokens().load(idA), "preview-token");
        EXPECT_TRUE(tokens->tokens.empty());

        folder = QString::fromStdString(model.cache().directory().string());
        const QFileInfo info(folder);
        EXPECT_TRUE(info.isDir());
        // Masks out the permissions of the owner and of the current user, which Qt reports
        // separately. Zero means that group and others have no access.
        EXPECT_EQ(info.permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                         QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                  0);
        EXPECT_TRUE(info.fileName().startsWith(QStringLiteral("Spendlark-DesignPreview-")));
        // The name must go on after the prefix, so that previews do not share one fixed folder.
        EXPECT_NE(info.fileName(), QStringLiteral("Spendlark-DesignPreview"));
        EXPECT_EQ(info.absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
    }
    EXPECT_FALSE(QFileInfo::exists(folder));
    // The normal settings file was never opened for writing.
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(settingsPath)));
    EXPECT_EQ(fetches, 0);
}

TEST_F(ConstructionTest, DesignPreviewIsTheExactPreviewIdentifierAndKeepsItsFixturesSuite) {
    struct Case {
        std::optional<std::string> identifier;
        bool preview;
    };
    // Only this exact identifier selects the preview. The same ending under another prefix does
    // not, nor does the identifier with ".Fixtures" added, although that longer name is the one
    // its settings are stored under.
    const std::string previewID(bundle::designPreviewID);
    const std::vector<Case> cases = {
        {std::nullopt, false},
        {std::string(bundle::applicationID), false},
        {previewID, true},
        {"org.example.Other.DesignPreview", false},
        {previewID + ".Fixtures", false},
    };
    for (const auto& c : cases) {
        bundle::setIdentifier(c.identifier);
        auto o = options();
        // Without an explicit choice, the model decides by the bundle identifier set just above.
        o.designPreview.reset();
        AppModel model(std::move(o));
        EXPECT_EQ(model.isDesignPreview(), c.preview) << c.identifier.value_or("(none)");
        if (c.preview) {
            // No preview settings are passed here, so the model opens its own store, whose path
            // must be the one for the ".Fixtures" name.
            auto* suite = dynamic_cast<SettingsDefaultsStore*>(&model.defaults());
            ASSERT_NE(suite, nullptr);
            EXPECT_EQ(suite->filePath(),
                      SettingsDefaultsStore::pathForName(previewID + ".Fixtures"));
        }
    }
}

TEST(BundledCatalog, IsAQtResource) {
    // The leading colon addresses Qt's resource system instead of the file system, so this fails
    // when the catalog is not linked into the test program.
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/catalog.json")));
}

}  // namespace
}  // namespace spendlark
