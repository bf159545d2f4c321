#include "Spendlark/model/AppModel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QPointer>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include "Spendlark/base/BundleInfo.h"
#include "Spendlark/model/PreviewTokenStore.h"
#include "Spendlark/platform/DeferredServices.h"
#include "Spendlark/platform/PlatformServices.h"
#include "core/discovery/AccountDiscovery.h"
#include "core/fetch/BillingService.h"
#include "core/model/Json.h"
#include "core/model/Memory.h"
#include "core/sample/SampleBilling.h"

namespace spendlark {

namespace {

Instant systemNow() {
    using namespace std::chrono;
    const auto since1970 = duration<double>(system_clock::now().time_since_epoch()).count();
    return Instant::fromUnix(since1970);
}

bool isDesignPreviewBuild(const std::optional<bool>& forced) {
    if (forced) {
        return *forced;
    }
    const auto id = bundle::identifier();
    return id && *id == bundle::designPreviewID;
}

bool hasArgument(const QStringList& arguments, const char* argument) {
    return arguments.contains(QString::fromLatin1(argument));
}

// The bundled product catalog; none when it is missing or unreadable.
std::optional<ProductCatalog> readCatalog() {
    QFile file(QStringLiteral(":/catalog.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray data = file.readAll();
    try {
        return ProductCatalog::fromData(std::string_view(data.constData(), data.size()));
    } catch (...) {
        return std::nullopt;
    }
}

// A temporary folder removed when its owner deletes this object.
class TemporaryFolder final : public QObject {
public:
    TemporaryFolder(const QString& pattern, QObject* owner) : QObject(owner), folder(pattern) {}
    QTemporaryDir folder;
};

// The folder under the user's data home ($XDG_DATA_HOME) that holds the application's files.
std::filesystem::path applicationFolder() {
    const auto base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return std::filesystem::path(QDir(base).filePath(QStringLiteral("Spendlark")).toStdString());
}

}  // namespace

AppModel::AppModel(AppModelOptions options, QObject* parent) : QObject(parent) {
    // Design preview or normal build, with its storage.
    isDesignPreview_ = isDesignPreviewBuild(options.designPreview);
    if (isDesignPreview_) {
        const QStringList arguments =
            QCoreApplication::instance() ? QCoreApplication::arguments() : QStringList{};
        isStoreScreenshot_ = hasArgument(arguments, "--export-previews") &&
                             hasArgument(arguments, "--store-screenshot");
        demo_ = true;
        defaults_ =
            options.previewDefaults
                ? options.previewDefaults
                : std::make_shared<SettingsDefaultsStore>(SettingsDefaultsStore::pathForName(
                      std::string(bundle::designPreviewID) + ".Fixtures"));
        tokens_ = std::make_shared<PreviewTokenStore>();
    } else {
        defaults_ =
            options.defaults
                ? options.defaults
                : std::make_shared<SettingsDefaultsStore>(
                      SettingsDefaultsStore::pathForName(std::string(bundle::applicationID)));
        tokens_ = options.tokenStore ? options.tokenStore : makeDeferredTokenStore();
    }
    if (auto failure = defaults_->failure()) {
        qWarning("Spendlark: %s", failure->c_str());
    }
    // Settings are written off the main thread; the last changes reach the disk before exit,
    // and a quit that leaves them unsaved says so.
    if (auto* app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            if (!finishSettingsWrites()) {
                std::fprintf(stderr,
                             "Spendlark: the last settings write did not end within %lld "
                             "seconds; quitting without waiting for it.\n",
                             static_cast<long long>(quitWriteBound.count()));
            }
            if (auto note = unsavedSettingsNote()) {
                std::fprintf(stderr, "Spendlark: %s\n", note->c_str());
            }
        });
    }
    // A write that fails (or works again) is told on the writer's thread.
    defaults_->setFailureObserver([this] {
        QMetaObject::invokeMethod(
            this, [this] { emit settingsFailureChanged(); }, Qt::QueuedConnection);
    });

    clock_ = options.clock ? std::move(options.clock) : std::function<Instant()>(systemNow);

    executor_ = options.executor ? options.executor : std::make_shared<ThreadPoolExecutor>();
    loginItem_ = options.loginItem ? options.loginItem : makeDefaultLoginItem();
    notifier_ = options.notifier ? options.notifier : makeDefaultNotifier();
    wakeObserver_ = options.wakeMonitor;
    monitor_ = options.networkMonitor;
    releaseFreedMemory_ = options.releaseFreedMemory ? std::move(options.releaseFreedMemory)
                                                     : std::function<void()>(releaseFreedMemory);

    const std::string apiBaseURL = options.apiBaseURL.value_or(std::string(defaultAPIBaseURL));
    if (options.requestNotificationAuthorization) {
        requestNotificationAuthorization_ = std::move(options.requestNotificationAuthorization);
    } else {
        requestNotificationAuthorization_ = [notifier = notifier_] {
            notifier->requestAuthorization();
        };
    }
    if (options.deliverNotice) {
        deliverNotice_ = std::move(options.deliverNotice);
    } else {
        deliverNotice_ = [notifier = notifier_](const NotificationRequest& request,
                                                std::function<void(bool)> done) {
            notifier->deliver(request, std::move(done));
        };
    }
    if (options.discover) {
        discover_ = std::move(options.discover);
    } else {
        auto discovery =
            std::make_shared<AccountDiscovery>(makeDeferredDiscoveryTransport(), apiBaseURL);
        discover_ = [discovery](const std::string& token, std::stop_token stop) {
            return discovery->discover(token, stop);
        };
    }

    // Read even when a fetch is given, as the default fetch would use it.
    catalog_ = readCatalog();
    if (options.fetch) {
        fetch_ = std::move(options.fetch);
    } else {
        auto service =
            std::make_shared<BillingService>(makeDeferredBillingTransport(), catalog_, apiBaseURL);
        // The billing core gets the system's time, not the model's clock.
        fetch_ = [service](const AccountProfile& account, const std::string& token,
                           const std::optional<Cycle>& cycle, std::stop_token stop) {
            return service->fetchSnapshot(account, token, cycle, systemNow(), stop);
        };
    }

    // The cache folder. Nothing is created for the normal build until the first save.
    std::filesystem::path cacheFolder;
    if (isDesignPreview_) {
        // Private to this process (0700, unpredictable name), never a shared name in /tmp.
        // The application object is destroyed on every way out of main, also by an export or
        // a refusal that never reaches the event loop; the shared model never is.
        auto* app = QCoreApplication::instance();
        auto* folder = new TemporaryFolder(
            QDir(QDir::tempPath()).filePath(QStringLiteral("Spendlark-DesignPreview-XXXXXX")),
            app != nullptr ? static_cast<QObject*>(app) : this);
        if (folder->folder.isValid()) {
            previewCacheFolder_ = folder;
            cacheFolder = folder->folder.path().toStdString();
        } else {
            delete folder;
            cacheFolder = applicationFolder() / "DesignPreview" / "cache";
        }
    } else {
        cacheFolder = options.cacheDirectory.value_or(applicationFolder() / "cache");
    }
    cache_ = std::make_unique<SnapshotCache>(cacheFolder);

    if (isDesignPreview_) {
        seedDesignPreview(false);
        return;
    }

    defaults_->remove("demoMode");

    // Accounts, in stored order.
    if (defaults_->contains("accounts")) {
        // Anything stored that does not decode is kept; persistAccounts saves it aside before
        // it writes a new list.
        accountsUndecodable_ = true;
        if (auto data = defaults_->data("accounts")) {
            try {
                setAccountList(json::decode<AccountList>(*data));
                accountsUndecodable_ = false;
            } catch (...) {
            }
        }
    }
    accountsUnreadAtStart_ = accountsUndecodable_;

    // Selection.
    std::string selected;
    if (auto stored = defaults_->text("selected")) {
        for (const auto& account : accounts_) {
            if (account.id == *stored) {
                selected = *stored;
                break;
            }
        }
    }
    if (selected.empty() && !accounts_.empty()) {
        selected = accounts_.front().id;
    }
    setSelectedIDValue(std::move(selected));

    // The sample account at the first start; undecodable stored accounts put it off, and so
    // does a settings file that could not be read whole (its accounts may be in what was not).
    const auto settingsFailure = defaults_->failureDetail();
    const bool settingsUnread = settingsFailure && settingsFailure->unread();
    if (options.seedSample && !defaults_->contains("sample.initialized") && !accountsUndecodable_ &&
        !settingsUnread) {
        if (!hasSampleAccount()) {
            auto list = accounts_;
            list.push_back(SampleBilling::account());
            setAccountList(std::move(list));
            if (selectedID_.empty()) {
                setSelectedIDValue(SampleBilling::account().id);
            }
        }
        persistAccounts();
        defaults_->setBool("sample.initialized", true);
    }

    try {
        setLaunchAtLoginValue(loginItem_->isEnabled());
    } catch (...) {
        setLaunchAtLoginValue(false);
    }

    // Snapshots and back-off. Only the selected account's cached snapshot is read here: the
    // tray item and the panel show it first. The others are read on the executor and published
    // as they arrive, so a start takes as long with two hundred cached accounts as with one.
    SnapshotMap restored;
    for (const auto& account : accounts_) {
        if (account.source == AccountSource::sample) {
            restored.insert_or_assign(account.id, share(SampleBilling::snapshot(clock_())));
            continue;
        }
        if (account.id == selectedID_) {
            try {
                if (auto snapshot = cache_->load(account.id)) {
                    restored.insert_or_assign(account.id, share(std::move(*snapshot)));
                }
            } catch (...) {
                // Unreadable or damaged: the first refresh pass fetches it anew.
            }
        } else if (std::error_code missing;
                   !cachePending_.contains(account.id) &&
                   std::filesystem::exists(cache_->fileURL(account.id), missing)) {
            // Only a file that is there is worth a trip to the executor.
            cachePending_.insert(account.id);
            cacheQueue_.push_back(account.id);
        }
        restoreRetryState(account.id);
    }
    if (!restored.empty()) {
        setSnapshotMap(std::move(restored));
        if (const auto selected = snapshots_.find(selectedID_);
            selected != snapshots_.end() && selected->second->usageProductTotals()) {
            prepareProductLines(selectedID_);
        }
    }
    startCacheReads();

    syncBudgetCurrency();

    if (options.startLifecycle && !isDesignPreview_) {
        startLifecycle();
    }
}

AppModel::~AppModel() {
    defaults_->setFailureObserver(nullptr);
    defaults_->flush();
    delete previewCacheFolder_.data();
}

bool AppModel::finishSettingsWrites(std::chrono::milliseconds bound) const {
    // The store's flush waits as long as the write takes; on a thread of its own, the wait can
    // end. The thread keeps the store alive until its flush returns.
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    std::thread([defaults = defaults_, finished] {
        defaults->flush();
        finished->set_value();
    }).detach();
    return done.wait_for(bound) == std::future_status::ready;
}

AppModel& AppModel::shared() {
    // Created once, on first use, and never released.
    static AppModel* model = new AppModel();
    return *model;
}

void AppModel::startCacheReads() {
    // Two at a time: a start at login shares the machine with everything else that starts
    // then, and the first panel must not wait for a core.
    constexpr int concurrentReads = 2;
    while (cacheReading_ < concurrentReads && !cacheQueue_.empty()) {
        std::string id = std::move(cacheQueue_.front());
        cacheQueue_.pop_front();
        if (cachePending_.contains(id)) {  // else removed while it waited
            ++cacheReading_;
            restoreCachedSnapshot(id);
        }
    }
}

void AppModel::restoreCachedSnapshot(const std::string& accountID) {
    runTask<PreparedSnapshot>(
        *executor_, this,
        [cache = *cache_, accountID, executor = std::weak_ptr<Executor>(executor_),
         language = currentDisplayLanguage()](std::stop_token) -> PreparedSnapshot {
            try {
                if (auto snapshot = cache.load(accountID)) {
                    return prepare(std::move(*snapshot), executor, language);
                }
            } catch (...) {
                // Unreadable or damaged: the account is judged as having no snapshot.
            }
            return {};
        },
        [this, accountID](Outcome<PreparedSnapshot> outcome) {
            --cacheReading_;
            startCacheReads();
            // Gone from the waiting set: the account was removed meanwhile (and perhaps added
            // again, with figures of its own to come).
            if (!cachePending_.contains(accountID)) {
                return;
            }
            cacheArrived_.insert_or_assign(
                accountID, outcome.ok() ? std::move(outcome.value()) : PreparedSnapshot{});
            if (cacheArrived_.size() == cachePending_.size()) {
                publishCachedSnapshots();
                return;
            }
            // Those that arrive together are published together, so views that follow every
            // snapshot redraw once for them, not once each.
            if (!cachePublishQueued_) {
                cachePublishQueued_ = true;
                QMetaObject::invokeMethod(
                    this, [this] { publishCachedSnapshots(); }, Qt::QueuedConnection);
            }
        });
}

void AppModel::publishCachedSnapshots() {
    cachePublishQueued_ = false;
    std::vector<std::string> published;
    for (auto& [id, prepared] : cacheArrived_) {
        cachePending_.erase(id);
        // A refresh or an add that has already delivered figures is newer than the file.
        if (prepared.snapshot && !snapshots_.contains(id)) {
            if (prepared.lines) {
                productLines_.insert_or_assign(id, LinesEntry{prepared.snapshot, prepared.lines});
            }
            snapshots_.insert_or_assign(id, std::move(prepared.snapshot));
            published.push_back(id);
        }
    }
    cacheArrived_.clear();
    for (const auto& id : published) {
        emit snapshotChanged(id);
    }
    if (!published.empty()) {
        emit snapshotsChanged();
    }
    // Selected before its figures came: the budget form follows them now, as after a refresh.
    if (std::find(published.begin(), published.end(), selectedID_) != published.end()) {
        syncBudgetCurrency();
    }
    cacheRestoreSettled(false);
}

void AppModel::cacheRestoreSettled(bool queued) {
    if (!cachePending_.empty() || !startupPassWaiting_) {
        return;
    }
    startupPassWaiting_ = false;
    if (!queued) {
        runStartupPass();
        return;
    }
    // Never inside the change that settled the last entry.
    QMetaObject::invokeMethod(
        this, [this] { runStartupPass(); }, Qt::QueuedConnection);
}

void AppModel::setSelectedCycle(OptionalCycle cycle) {
    if (selectedCycle_ == cycle) {
        return;
    }
    selectedCycle_ = std::move(cycle);
    emit selectedCycleChanged();
}

void AppModel::setBudgetEnabled(bool enabled) {
    if (budgetEnabled_ == enabled) {
        return;
    }
    budgetEnabled_ = enabled;
    emit budgetEnabledChanged();
}

void AppModel::setBudgetText(std::string text) {
    if (budgetText_ == text) {
        return;
    }
    budgetText_ = std::move(text);
    emit budgetTextChanged();
}

void AppModel::setBudgetCurrency(std::string currency) {
    if (budgetCurrency_ == currency) {
        return;
    }
    budgetCurrency_ = std::move(currency);
    emit budgetCurrencyChanged();
}

void AppModel::setSelectedDiscoveredIDs(IDSet ids) {
    if (selectedDiscoveredIDs_ == ids) {
        return;
    }
    selectedDiscoveredIDs_ = std::move(ids);
    emit selectedDiscoveredIDsChanged();
}

void AppModel::setAccounts(AccountList accounts) {
    setAccountList(std::move(accounts));
}

void AppModel::setAccountList(AccountList accounts) {
    if (accounts_ == accounts) {
        return;
    }
    accounts_ = std::move(accounts);
    // A removed account's cached snapshot, still being read, must not come back with it.
    const bool waited = !cachePending_.empty();
    const auto unlisted = [this](const std::string& id) {
        return std::none_of(accounts_.begin(), accounts_.end(), [&id](const auto& account) {
            return account.id == id && account.source == AccountSource::cloudflare;
        });
    };
    std::erase_if(cachePending_, unlisted);
    std::erase_if(cacheArrived_, [&unlisted](const auto& entry) { return unlisted(entry.first); });
    emit accountsChanged();
    if (waited) {
        cacheRestoreSettled(true);
    }
}

void AppModel::setSelectedIDValue(std::string id) {
    if (selectedID_ == id) {
        return;
    }
    selectedID_ = std::move(id);
    emit selectedIDChanged();
}

void AppModel::setSnapshot(const std::string& accountID, SharedSnapshot snapshot,
                           SharedProductLines lines) {
    auto it = snapshots_.find(accountID);
    if (it == snapshots_.end() && !snapshot) {
        return;
    }
    if (snapshot && lines) {
        productLines_.insert_or_assign(accountID, LinesEntry{snapshot, std::move(lines)});
    } else {
        productLines_.erase(accountID);
    }
    // The snapshot it replaces is freed by whoever lets go of it last: a large one on the
    // executor (see share).
    if (it == snapshots_.end()) {
        snapshots_.emplace(accountID, std::move(snapshot));
    } else if (snapshot) {
        it->second = std::move(snapshot);
    } else {
        snapshots_.erase(it);
    }
    emit snapshotChanged(accountID);
    emit snapshotsChanged();
}

PreparedSnapshot AppModel::prepare(BillingSnapshot&& snapshot, std::weak_ptr<Executor> executor,
                                   const DisplayLanguage& language) {
    SharedSnapshot shared = share(std::move(snapshot), std::move(executor));
    SharedProductLines lines = makeProductLines(*shared, shownCycle(*shared), language);
    return {std::move(shared), std::move(lines)};
}

SharedProductLines AppModel::productLines(const std::string& accountID) const {
    const auto entry = productLines_.find(accountID);
    const auto snapshot = snapshots_.find(accountID);
    if (entry == productLines_.end() || snapshot == snapshots_.end() ||
        entry->second.snapshot.lock() != snapshot->second) {
        return nullptr;
    }
    return entry->second.lines;
}

void AppModel::keepProductLines(const std::string& accountID, const SharedSnapshot& snapshot,
                                SharedProductLines lines) {
    const auto current = snapshots_.find(accountID);
    if (current != snapshots_.end() && current->second == snapshot) {
        productLines_.insert_or_assign(accountID, LinesEntry{snapshot, std::move(lines)});
    }
}

void AppModel::prepareProductLines(const std::string& accountID) {
    const auto found = snapshots_.find(accountID);
    if (found == snapshots_.end()) {
        return;
    }
    // Not on the executor: its queue belongs to fetches and the files, in an order that the
    // model's work follows. The lines are only kept while their snapshot is the account's.
    std::weak_ptr<const BillingSnapshot> weak = found->second;
    QPointer<AppModel> model(this);
    QThreadPool::globalInstance()->start(
        [weak, model, accountID, language = currentDisplayLanguage()] {
            const SharedSnapshot snapshot = weak.lock();
            if (!snapshot) {
                return;
            }
            SharedProductLines lines = makeProductLines(*snapshot, shownCycle(*snapshot), language);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [model, accountID, weak, lines = std::move(lines)]() mutable {
                    if (model) {
                        model->keepProductLines(accountID, weak.lock(), std::move(lines));
                    }
                },
                Qt::QueuedConnection);
        });
}

SharedSnapshot AppModel::share(BillingSnapshot&& snapshot, std::weak_ptr<Executor> executor) {
    // Products count as charges do: each brings its total and its trend, whose names may be
    // thousands of characters long.
    const auto size = [](const auto& list) { return list ? list->size() : std::size_t(0); };
    if (snapshot.usage().size() + size(snapshot.usageProductTotals()) +
            size(snapshot.usageTrends()) <
        BillingSnapshot::largeUsageCount) {
        return std::make_shared<const BillingSnapshot>(std::move(snapshot));
    }
    // Freeing a hundred thousand charges takes tens of milliseconds: when the last holder is
    // on the main thread (the model replacing it, a view moving on), it is freed on a worker.
    // Elsewhere, or with the executor gone (shutdown), it is freed where it is let go of.
    auto drop = [executor = std::move(executor)](const BillingSnapshot* dropped) {
        auto* app = QCoreApplication::instance();
        auto worker = executor.lock();
        if (worker && app != nullptr && QThread::currentThread() == app->thread()) {
            try {
                // Held by the task itself, so an executor that never runs it still frees it
                // (as does a failure to queue it).
                std::shared_ptr<const BillingSnapshot> owned(std::exchange(dropped, nullptr));
                worker->run([owned = std::move(owned)](std::stop_token) mutable { owned.reset(); },
                            [] {}, {});
            } catch (...) {
            }
            return;
        }
        delete dropped;
    };
    return SharedSnapshot(new BillingSnapshot(std::move(snapshot)), std::move(drop));
}

void AppModel::endWork(bool fetched) {
    fetchedSinceRelease_ = fetchedSinceRelease_ || fetched;
    if (--workHolds_ > 0 || !fetchedSinceRelease_) {
        return;
    }
    // Once, when everything that fetched has ended, rather than at each snapshot dropped: the
    // next large read would fault the given-back pages in again.
    fetchedSinceRelease_ = false;
    executor_->run([release = releaseFreedMemory_](std::stop_token) { release(); }, [] {}, {});
}

void AppModel::setSnapshotMap(SnapshotMap snapshots) {
    std::vector<std::string> touched;
    for (const auto& [id, _] : snapshots_) {
        touched.push_back(id);
    }
    for (const auto& [id, _] : snapshots) {
        if (!snapshots_.contains(id)) {
            touched.push_back(id);
        }
    }
    snapshots_ = std::move(snapshots);
    std::erase_if(productLines_, [this](const auto& entry) {
        const auto snapshot = snapshots_.find(entry.first);
        return snapshot == snapshots_.end() || entry.second.snapshot.lock() != snapshot->second;
    });
    for (const auto& id : touched) {
        emit snapshotChanged(id);
    }
    emit snapshotsChanged();
}

void AppModel::setError(const std::string& accountID, OptionalText text) {
    auto it = errors_.find(accountID);
    if (text) {
        if (it != errors_.end() && it->second == *text) {
            return;
        }
        errors_.insert_or_assign(accountID, std::move(*text));
    } else {
        if (it == errors_.end()) {
            return;
        }
        errors_.erase(it);
    }
    emit accountStatusChanged(accountID);
    emit errorsChanged();
}

void AppModel::setLoading(const std::string& accountID, bool loading) {
    bool changed =
        loading ? loadingIDs_.insert(accountID).second : loadingIDs_.erase(accountID) > 0;
    if (changed) {
        emit accountStatusChanged(accountID);
        emit loadingIDsChanged();
    }
}

void AppModel::setQueued(const std::string& accountID, bool queued) {
    bool changed = queued ? queuedBillingIDs_.insert(accountID).second
                          : queuedBillingIDs_.erase(accountID) > 0;
    if (changed) {
        emit accountStatusChanged(accountID);
        emit queuedBillingIDsChanged();
    }
}

void AppModel::setSavingValue(bool saving) {
    if (saving_ != saving) {
        saving_ = saving;
        emit savingChanged();
    }
}

void AppModel::setLaunchAtLoginValue(bool enabled) {
    if (launchAtLogin_ != enabled) {
        launchAtLogin_ = enabled;
        emit launchAtLoginChanged();
    }
}

void AppModel::setDiscoveringValue(bool discovering) {
    if (discovering_ != discovering) {
        discovering_ = discovering;
        emit discoveringChanged();
    }
}

void AppModel::setImportingValue(bool importing) {
    if (importing_ != importing) {
        importing_ = importing;
        emit importingChanged();
    }
}

void AppModel::setDiscoveredAccountsValue(AccountList accounts) {
    if (discoveredAccounts_ != accounts) {
        discoveredAccounts_ = std::move(accounts);
        emit discoveredAccountsChanged();
    }
}

void AppModel::setDiscoveryMessageValue(OptionalText message) {
    if (discoveryMessage_ != message) {
        discoveryMessage_ = std::move(message);
        emit discoveryMessageChanged();
    }
}

// Derived properties.

OptionalText AppModel::selectedError() const {
    return errorMessage(selectedID_);
}

bool AppModel::isBusy() const {
    return saving_ || loadingIDs_.contains(selectedID_);
}

OptionalText AppModel::errorMessage(const std::string& accountID) const {
    auto it = errors_.find(accountID);
    if (it == errors_.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool AppModel::isChecking(const std::string& accountID) const {
    return loadingIDs_.contains(accountID) || queuedBillingIDs_.contains(accountID);
}

const BillingSnapshot* AppModel::currentSnapshot() const {
    auto it = snapshots_.find(selectedID_);
    return it == snapshots_.end() ? nullptr : it->second.get();
}

std::shared_ptr<const BillingSnapshot> AppModel::sharedCurrentSnapshot() const {
    auto it = snapshots_.find(selectedID_);
    return it == snapshots_.end() ? nullptr : it->second;
}

std::optional<AccountProfile> AppModel::selectedAccount() const {
    for (const auto& account : accounts_) {
        if (account.id == selectedID_) {
            return account;
        }
    }
    return std::nullopt;
}

bool AppModel::isSampleSelected() const {
    auto account = selectedAccount();
    return account && account->source == AccountSource::sample;
}

bool AppModel::hasSampleAccount() const {
    for (const auto& account : accounts_) {
        if (account.source == AccountSource::sample) {
            return true;
        }
    }
    return false;
}

OptionalCycle AppModel::currentCycle() const {
    const auto* snapshot = currentSnapshot();
    if (snapshot == nullptr) {
        return std::nullopt;
    }
    if (snapshot->selectedCycle()) {
        return snapshot->selectedCycle();
    }
    if (!snapshot->cycles().empty()) {
        return snapshot->cycles().front();
    }
    return std::nullopt;
}

std::vector<CurrencyTotals> AppModel::currentTotals() const {
    const auto* snapshot = currentSnapshot();
    return snapshot ? snapshot->totals() : std::vector<CurrencyTotals>{};
}

}  // namespace spendlark
