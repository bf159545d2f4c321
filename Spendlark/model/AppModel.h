#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "Spendlark/base/ProductLines.h"
#include "Spendlark/model/DefaultsStore.h"
#include "Spendlark/model/RetryState.h"
#include "Spendlark/model/Tasks.h"
#include "Spendlark/platform/LoginItem.h"
#include "Spendlark/platform/Notifier.h"
#include "Spendlark/platform/SystemEvents.h"
#include "core/catalog/ProductCatalog.h"
#include "core/model/BillingSnapshot.h"
#include "core/model/Records.h"
#include "core/store/SnapshotCache.h"
#include "core/store/TokenStore.h"

class QTimer;

namespace spendlark {

using AccountList = std::vector<AccountProfile>;
// Snapshots are built on a worker and never change after: the model, the cache writer and the
// views share one object, and the main thread never copies one.
using SharedSnapshot = std::shared_ptr<const BillingSnapshot>;
using SnapshotMap = std::map<std::string, SharedSnapshot>;
// A snapshot with the lines its products card lists, both made on a worker.
struct PreparedSnapshot {
    SharedSnapshot snapshot;
    SharedProductLines lines;
};
using TextMap = std::map<std::string, std::string>;
using IDSet = std::set<std::string>;
using OptionalCycle = std::optional<Cycle>;
using OptionalText = std::optional<std::string>;

// The model's own error: a Cloudflare account whose token store holds no token.
enum class AppError { missingToken };
struct AppErrorException : std::runtime_error {
    AppError error;
    explicit AppErrorException(AppError e) : std::runtime_error("missing token"), error(e) {}
};

// Blocking service functions; the model runs them on its executor, never on the main thread.
using FetchFunction =
    std::function<BillingSnapshot(const AccountProfile& account, const std::string& token,
                                  const std::optional<Cycle>& cycle, std::stop_token stop)>;
using DiscoverFunction =
    std::function<std::vector<AccountProfile>(const std::string& token, std::stop_token stop)>;
using DeliverFunction =
    std::function<void(const NotificationRequest& request, std::function<void(bool)> done)>;

// Everything the model's constructor can be given instead of its defaults.
struct AppModelOptions {
    // True forces the design preview, false forbids it; none: the bundle identifier decides.
    std::optional<bool> designPreview;
    // Defaults of the design preview; none: the fixtures suite.
    std::shared_ptr<DefaultsStore> previewDefaults;
    // Defaults outside the design preview; none: the application's settings file.
    std::shared_ptr<DefaultsStore> defaults;
    // Token store outside the design preview; none: the system keyring.
    std::shared_ptr<TokenStore> tokenStore;
    // Snapshot cache folder outside the design preview; none: the default folder.
    std::optional<std::filesystem::path> cacheDirectory;
    bool seedSample = true;
    bool startLifecycle = true;
    // The model's current time; none: the system clock.
    std::function<Instant()> clock;
    std::function<void()> requestNotificationAuthorization;
    DeliverFunction deliverNotice;
    DiscoverFunction discover;
    FetchFunction fetch;

    // Linux services; none: the real ones.
    std::shared_ptr<Executor> executor;
    std::shared_ptr<LoginItem> loginItem;
    std::shared_ptr<Notifier> notifier;
    // Trigger sources; none: logind and QNetworkInformation (only when the lifecycle starts).
    std::shared_ptr<WakeMonitor> wakeMonitor;
    std::shared_ptr<NetworkMonitor> networkMonitor;
    // The billing API's base address for the default fetch and discovery; none: Cloudflare's.
    std::optional<std::string> apiBaseURL;
    // Gives memory that fetches and dropped snapshots freed back to the system; the model runs
    // it on the executor once its fetches are over. None: the core's releaseFreedMemory.
    std::function<void()> releaseFreedMemory;
};

// The application's one observable state. Main thread only. Operations are defined in files by
// concern: AppModel.cpp (construction, persistence), AppModelRefresh.cpp, AppModelAccounts.cpp,
// AppModelDiscovery.cpp, AppModelBudgets.cpp, DesignPreviewFixtures.cpp.
class AppModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(spendlark::AccountList accounts READ accounts NOTIFY accountsChanged)
    Q_PROPERTY(std::string selectedID READ selectedID NOTIFY selectedIDChanged)
    Q_PROPERTY(spendlark::SnapshotMap snapshots READ snapshots NOTIFY snapshotsChanged)
    Q_PROPERTY(spendlark::OptionalCycle selectedCycle READ selectedCycle WRITE setSelectedCycle
                   NOTIFY selectedCycleChanged)
    Q_PROPERTY(spendlark::TextMap errors READ errors NOTIFY errorsChanged)
    Q_PROPERTY(spendlark::IDSet loadingIDs READ loadingIDs NOTIFY loadingIDsChanged)
    Q_PROPERTY(
        spendlark::IDSet queuedBillingIDs READ queuedBillingIDs NOTIFY queuedBillingIDsChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY savingChanged)
    Q_PROPERTY(
        bool budgetEnabled READ budgetEnabled WRITE setBudgetEnabled NOTIFY budgetEnabledChanged)
    Q_PROPERTY(std::string budgetText READ budgetText WRITE setBudgetText NOTIFY budgetTextChanged)
    Q_PROPERTY(std::string budgetCurrency READ budgetCurrency WRITE setBudgetCurrency NOTIFY
                   budgetCurrencyChanged)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(bool discovering READ discovering NOTIFY discoveringChanged)
    Q_PROPERTY(bool importing READ importing NOTIFY importingChanged)
    Q_PROPERTY(spendlark::AccountList discoveredAccounts READ discoveredAccounts NOTIFY
                   discoveredAccountsChanged)
    Q_PROPERTY(spendlark::IDSet selectedDiscoveredIDs READ selectedDiscoveredIDs WRITE
                   setSelectedDiscoveredIDs NOTIFY selectedDiscoveredIDsChanged)
    Q_PROPERTY(spendlark::OptionalText discoveryMessage READ discoveryMessage NOTIFY
                   discoveryMessageChanged)

public:
    explicit AppModel(AppModelOptions options = {}, QObject* parent = nullptr);
    ~AppModel() override;

    // The application's instance: created on first use with every default, never released.
    static AppModel& shared();

    // Published fields.
    const AccountList& accounts() const { return accounts_; }
    const std::string& selectedID() const { return selectedID_; }
    const SnapshotMap& snapshots() const { return snapshots_; }
    const OptionalCycle& selectedCycle() const { return selectedCycle_; }
    const TextMap& errors() const { return errors_; }
    const IDSet& loadingIDs() const { return loadingIDs_; }
    const IDSet& queuedBillingIDs() const { return queuedBillingIDs_; }
    bool saving() const { return saving_; }
    bool budgetEnabled() const { return budgetEnabled_; }
    const std::string& budgetText() const { return budgetText_; }
    const std::string& budgetCurrency() const { return budgetCurrency_; }
    bool launchAtLogin() const { return launchAtLogin_; }
    bool discovering() const { return discovering_; }
    bool importing() const { return importing_; }
    const AccountList& discoveredAccounts() const { return discoveredAccounts_; }
    const IDSet& selectedDiscoveredIDs() const { return selectedDiscoveredIDs_; }
    const OptionalText& discoveryMessage() const { return discoveryMessage_; }

    // Settable by views.
    void setSelectedCycle(OptionalCycle cycle);
    void setBudgetEnabled(bool enabled);
    void setBudgetText(std::string text);
    void setBudgetCurrency(std::string currency);
    void setSelectedDiscoveredIDs(IDSet ids);
    // Only the design-preview export renames accounts.
    void setAccounts(AccountList accounts);

    // Constants of construction.
    bool demo() const { return demo_; }
    bool isDesignPreview() const { return isDesignPreview_; }
    bool isStoreScreenshot() const { return isStoreScreenshot_; }
    DefaultsStore& defaults() const { return *defaults_; }
    // Why the settings file could not be read or written, if it could not; the model then runs
    // on what it could read and never writes over what it could not.
    OptionalText settingsFailure() const { return defaults_->failure(); }
    std::optional<DefaultsFailure> settingsFailureDetail() const {
        return defaults_->failureDetail();
    }
    // How long a quit waits for the last settings write: a file system that stopped answering
    // must not hold a logout until the session kills the process half-way through a write.
    static constexpr std::chrono::seconds quitWriteBound{5};
    // Waits, at most `bound`, until every settings change made so far is on disk or has failed
    // to get there; false when the bound passed first (the write goes on meanwhile).
    bool finishSettingsWrites(std::chrono::milliseconds bound = quitWriteBound) const;
    // What a quit would leave unsaved, for standard error: why the settings are not saved and
    // which listed accounts the file does not hold (their tokens stay in the keyring); none
    // when every change is on disk.
    OptionalText unsavedSettingsNote() const;
    // Listed accounts that the settings file on disk does not list.
    AccountList unsavedAccounts() const;
    // Accounts whose token the keyring holds but that the list does not name: added while the
    // settings could not be saved, then quit. Found by findStrayTokens().
    std::vector<std::string> strayTokenIDs() const;
    // Whether a stray token's account can be listed again: its id has the form of one the
    // application stores. Other tokens can only be forgotten.
    static bool canAddStrayAgain(const std::string& accountID);
    // Lists the account again (under its id: its name was only in the unsaved settings) and
    // checks it with its stored token; nothing for an id canAddStrayAgain() refuses.
    void addStrayAccountAgain(const std::string& accountID);
    // Removes the account's token from the keyring; `done` runs on the main thread after.
    void forgetStrayToken(const std::string& accountID, std::function<void()> done = {});
    // Asks the keyring, after its pending writes, which accounts it holds tokens for; part of
    // the start, public so tests can fire it. Nothing is asked where the stored list could not
    // be read: its accounts' tokens are not strays, and forgetting one would lose it.
    void findStrayTokens();
    // The stored account list was present at start but could not be decoded; it is kept under
    // "accounts.unreadable" before a new list replaces it.
    bool storedAccountsUnreadable() const { return accountsUnreadAtStart_; }
    TokenStore& tokens() const { return *tokens_; }
    const SnapshotCache& cache() const { return *cache_; }
    Instant now() const { return clock_(); }
    const std::map<std::string, RetryState>& retries() const { return retries_; }
    const std::map<std::string, std::int64_t>& generations() const { return generations_; }
    const std::map<std::string, OptionalCycle>& inFlight() const { return inFlight_; }
    Executor& executor() const { return *executor_; }
    // The account's cached snapshot is still being read, off the main thread, since start.
    bool isCachePending(const std::string& accountID) const {
        return cachePending_.contains(accountID);
    }

    // Derived properties.
    OptionalText selectedError() const;
    bool isBusy() const;
    OptionalText errorMessage(const std::string& accountID) const;
    bool isChecking(const std::string& accountID) const;
    OptionalText billingStatusText() const;
    const BillingSnapshot* currentSnapshot() const;
    // The selected account's snapshot as the shared object views keep while they show it.
    std::shared_ptr<const BillingSnapshot> sharedCurrentSnapshot() const;
    // The lines of the products card of the account's snapshot, in its shown cycle, made off
    // the main thread with the snapshot; none while they are being made or without one.
    SharedProductLines productLines(const std::string& accountID) const;
    SharedProductLines currentProductLines() const { return productLines(selectedID_); }
    std::optional<AccountProfile> selectedAccount() const;
    bool isSampleSelected() const;
    bool hasSampleAccount() const;
    OptionalCycle currentCycle() const;
    std::vector<CurrencyTotals> currentTotals() const;

    // Persistence.
    void persistAccounts();
    void restoreRetryState(const std::string& accountID);
    void clearRetryState(const std::string& accountID);
    void keepSnapshots(const std::vector<std::string>& accountIDs);

    // Refresh (AppModelRefresh.cpp). `done` runs on the main thread when the work has ended.
    void refreshStaleAccounts(std::function<void()> done = {});
    void refreshAccount(const AccountProfile& account, const OptionalCycle& cycle,
                        std::function<void()> done = {});
    void refreshAccounts(const AccountList& accounts, std::function<void()> done = {});
    void finishRefresh(const std::string& accountID, std::int64_t generation);

    // Accounts (AppModelAccounts.cpp).
    void selectAccount(const std::string& accountID);
    // Keyring writes run on the executor, one after another in the order asked; `saving` is set
    // while an add validates and stores its token and while a removal deletes one.
    void addAccount(const std::string& name, const std::string& id, const std::string& token,
                    std::function<void()> done = {});
    // A Cloudflare account's removal ends when its token is gone from the keyring; `done` runs
    // then on the main thread (at once for the other kinds).
    void removeAccount(const AccountProfile& account, std::function<void()> done = {});
    void addSampleAccount();
    void setLaunchAtLogin(bool enabled);

    // Discovery and import (AppModelDiscovery.cpp).
    void resetDiscovery();
    // `stop` lets the view that started the discovery cancel it.
    void discoverAccounts(const std::string& token, std::function<void()> done = {},
                          std::stop_token stop = {});
    // False, with nothing started, when a guard refuses. Otherwise the import runs with
    // `importing` set while the tokens are stored on the executor, and `done` gets, on the main
    // thread, whether every token was stored.
    bool importDiscoveredAccounts(std::function<void(bool complete)> done = {});
    // The user's Cancel of a running import: no account of it is added from now on, and a token
    // that it is storing meanwhile is deleted again once stored. Those already added stay.
    void abandonImport();

    // Budgets (AppModelBudgets.cpp).
    std::string budgetKeyPrefix() const;
    void loadBudgetSettings();
    void saveBudgetSettings();
    void syncBudgetCurrency();
    void evaluateBudgetAlerts(const BillingSnapshot& snapshot);
    void deliverBudgetNotice(const NotificationRequest& request, const std::string& key,
                             const std::string& accountID, std::optional<std::int64_t> generation);

    // Design-preview fixtures (DesignPreviewFixtures.cpp).
    void seedDesignPreview(bool reset);
    static UsageTrend makePreviewTrend(const std::string& serviceName,
                                       const std::vector<std::string>& values, Instant start);
    void seedStoreScreenshot();
    void seedProductFallbackPreview();
    void persistDemoSelection();
    void resetDesignPreview();

    // The triggers' entry points (AppModelRefresh.cpp); public so tests can fire them.
    void onTimerTick();
    void onWake();
    void onNetworkPath(bool satisfied);

signals:
    void accountsChanged();
    void selectedIDChanged();
    void snapshotsChanged();
    // Emitted before snapshotsChanged for each account whose snapshot was set or removed, so a
    // view showing one account can let the others' refreshes pass.
    void snapshotChanged(const std::string& accountID);
    void selectedCycleChanged();
    void errorsChanged();
    void loadingIDsChanged();
    void queuedBillingIDsChanged();
    // Emitted before errorsChanged, loadingIDsChanged and queuedBillingIDsChanged with the
    // account whose error text, loading or queued mark changed, so a list of accounts can
    // update that one row.
    void accountStatusChanged(const std::string& accountID);
    void savingChanged();
    // settingsFailureDetail() may have changed: a write failed, or succeeded again.
    void settingsFailureChanged();
    void budgetEnabledChanged();
    void budgetTextChanged();
    void budgetCurrencyChanged();
    void launchAtLoginChanged();
    void discoveringChanged();
    void importingChanged();
    void discoveredAccountsChanged();
    void selectedDiscoveredIDsChanged();
    void discoveryMessageChanged();
    void strayTokensChanged();

private:
    // Mutators that announce each change; every operation changes published state through these.
    void setAccountList(AccountList accounts);
    void setSelectedIDValue(std::string id);
    // None removes the account's snapshot. Without lines, a view that shows it makes its own.
    void setSnapshot(const std::string& accountID, SharedSnapshot snapshot,
                     SharedProductLines lines = nullptr);
    void setSnapshotMap(SnapshotMap snapshots);
    void setError(const std::string& accountID, OptionalText text);
    void setLoading(const std::string& accountID, bool loading);
    void setQueued(const std::string& accountID, bool queued);
    void setSavingValue(bool saving);
    void setLaunchAtLoginValue(bool enabled);
    void setDiscoveringValue(bool discovering);
    void setImportingValue(bool importing);
    void setDiscoveredAccountsValue(AccountList accounts);
    void setDiscoveryMessageValue(OptionalText message);

    // Wraps a snapshot for sharing without copying it; callable on any thread. A large one is
    // freed on the executor when its last holder lets go of it on the main thread.
    static SharedSnapshot share(BillingSnapshot&& snapshot, std::weak_ptr<Executor> executor);
    SharedSnapshot share(BillingSnapshot&& snapshot) const {
        return share(std::move(snapshot), executor_);
    }
    // Shares the snapshot and makes its lines in the given language; on the worker that made it.
    static PreparedSnapshot prepare(BillingSnapshot&& snapshot, std::weak_ptr<Executor> executor,
                                    const DisplayLanguage& language);
    // Keeps lines made for the account's snapshot; lines of a snapshot since replaced are
    // dropped.
    void keepProductLines(const std::string& accountID, const SharedSnapshot& snapshot,
                          SharedProductLines lines);
    // Makes the lines of a snapshot that came without them (read at construction) on a thread
    // of the pool; a view that needs them sooner makes them itself.
    void prepareProductLines(const std::string& accountID);
    // Fetches and passes hold the model's work open; when the last one ends after a fetch, the
    // memory they freed goes back to the system, once, on the executor.
    void holdWork() { ++workHolds_; }
    void endWork(bool fetched);

    void startLifecycle();
    void startDefaultMonitors();
    // The first pass of a start: stale accounts refreshed, then the keyring asked for tokens
    // the list does not name.
    void runStartupPass();
    // Reads the waiting accounts' cached snapshots on the executor, a few at a time.
    void startCacheReads();
    // Reads one account's cached snapshot on the executor and publishes it when it arrives.
    void restoreCachedSnapshot(const std::string& accountID);
    void publishCachedSnapshots();
    // Starts the waiting start-up pass once no cached snapshot is still being read; `queued`
    // from inside another change of state.
    void cacheRestoreSettled(bool queued);

    // Refresh internals (AppModelRefresh.cpp).
    struct RefreshPass;
    void continueRefreshPass(const std::shared_ptr<RefreshPass>& pass);
    bool isCurrentRefresh(const std::string& accountID, std::int64_t generation) const;
    void failRefresh(const std::string& accountID, std::int64_t generation,
                     const std::exception_ptr& error);
    void saveRefreshedSnapshot(const std::string& accountID, std::int64_t generation,
                               SharedSnapshot snapshot, std::function<void()> done);
    // Keyring writes (AppModelAccounts.cpp): on the executor, strictly one after another, so a
    // removal's deletion and a later add's save of the same id reach the keyring in that order.
    void writeKeyring(std::function<void(TokenStore&)> work,
                      std::function<void(std::exception_ptr)> done);
    void startNextKeyringWrite();
    // An add's last steps, once its token is stored: list, select, persist, then the cache file
    // on the executor; `done` runs on the main thread once that is written.
    void storeAddedAccount(const AccountProfile& profile, PreparedSnapshot snapshot,
                           std::function<void()> done);
    void endRemoval();
    // The rest of an import, one account at a time (AppModelDiscovery.cpp).
    struct ImportRun;
    void continueImport(const std::shared_ptr<ImportRun>& run);
    // The keyring holds a token for the account and the list does not name it.
    bool isStrayToken(const std::string& accountID) const;
    // Deletes the token that an import stored after the user cancelled it.
    void forgetAbandonedToken(const std::string& accountID);
    // The import that runs now, which a Cancel abandons.
    std::shared_ptr<ImportRun> runningImport_;

    // Where an add, import or removal takes a new generation: the overtaken refresh can no
    // longer clear its own in-flight and loading marks, so they are cleared here.
    void abandonRefresh(const std::string& accountID);
    // The stop signal of an account's fetches: a removal sets it, so nothing more is sent with
    // the removed account's token; the next work of that id gets a fresh one.
    std::stop_token accountStopToken(const std::string& accountID);
    void stopAccountWork(const std::string& accountID);

    // The products card's lines by account, with the snapshot they were made for.
    struct LinesEntry {
        std::weak_ptr<const BillingSnapshot> snapshot;
        SharedProductLines lines;
    };
    std::map<std::string, LinesEntry> productLines_;

    // Published (in declaration order of the model's fields).
    AccountList accounts_;
    std::string selectedID_;
    SnapshotMap snapshots_;
    OptionalCycle selectedCycle_;
    TextMap errors_;
    IDSet loadingIDs_;
    IDSet queuedBillingIDs_;
    bool saving_ = false;
    IDSet savingIDs_;
    bool budgetEnabled_ = false;
    std::string budgetText_;
    std::string budgetCurrency_ = "USD";
    bool launchAtLogin_ = false;
    bool discovering_ = false;
    bool importing_ = false;
    AccountList discoveredAccounts_;
    IDSet selectedDiscoveredIDs_;
    OptionalText discoveryMessage_;
    std::int64_t discoveryEpoch_ = 0;
    std::map<std::string, std::int64_t> discoveredGenerations_;
    OptionalText activeDiscoveryToken_;

    // Constants of construction.
    DiscoverFunction discover_;
    bool demo_ = false;
    bool isDesignPreview_ = false;
    bool isStoreScreenshot_ = false;
    std::shared_ptr<DefaultsStore> defaults_;
    std::shared_ptr<TokenStore> tokens_;
    std::unique_ptr<SnapshotCache> cache_;
    FetchFunction fetch_;
    DeliverFunction deliverNotice_;
    std::function<void()> requestNotificationAuthorization_;
    std::function<Instant()> clock_;
    std::shared_ptr<Executor> executor_;
    std::shared_ptr<LoginItem> loginItem_;
    std::shared_ptr<Notifier> notifier_;
    std::function<void()> releaseFreedMemory_;
    std::optional<ProductCatalog> catalog_;

    // Refresh state.
    std::map<std::string, RetryState> retries_;
    std::map<std::string, std::int64_t> generations_;
    std::shared_ptr<NetworkMonitor> monitor_;
    std::shared_ptr<WakeMonitor> wakeObserver_;
    QTimer* timer_ = nullptr;
    bool priorNetwork_ = false;
    std::map<std::string, OptionalCycle> inFlight_;
    std::map<std::string, std::stop_source> accountStops_;
    std::map<std::string, Cycle> accountCycles_;
    std::set<std::string> pendingNotices_;

    struct KeyringWrite {
        std::function<void(TokenStore&)> work;
        std::function<void(std::exception_ptr)> done;
    };
    std::deque<KeyringWrite> keyringWrites_;
    // Account ids the keyring held tokens for when last asked, less those forgotten since.
    std::vector<std::string> keyringIDs_;
    bool keyringWriting_ = false;
    // Removals waiting for their token deletion.
    int removing_ = 0;
    // Running passes and fetches, and whether one of them fetched since memory was last
    // given back.
    int workHolds_ = 0;
    bool fetchedSinceRelease_ = false;

    // Accounts whose cached snapshot is still being read since construction. An automatic
    // pass leaves them alone until it arrives; the start-up pass waits for all of them.
    std::set<std::string> cachePending_;
    // Those not yet handed to the executor, in list order, and how many are being read.
    std::deque<std::string> cacheQueue_;
    int cacheReading_ = 0;
    // Read and handed back, waiting to be published with the others that came with them.
    // None where the file could not be read.
    std::map<std::string, PreparedSnapshot> cacheArrived_;
    bool cachePublishQueued_ = false;
    bool startupPassWaiting_ = false;

    // Stored account data that could not be decoded at start: never written over unread.
    bool accountsUndecodable_ = false;
    bool accountsUnreadAtStart_ = false;
    // The design preview's cache folder: private to this process. Owned by the application
    // object where there is one, so it goes on every way out of main; else by the model.
    QPointer<QObject> previewCacheFolder_;
};

}  // namespace spendlark
