#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include <QDebug>
#include <QMetaObject>
#include <QTimer>

#include "Spendlark/base/Localization.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/platform/PlatformServices.h"
#include "core/api/BillingError.h"
#include "core/model/Cancellation.h"
#include "core/model/Wipe.h"
#include "core/sample/SampleBilling.h"

namespace spendlark {

namespace {

constexpr int timerIntervalMs = 60'000;
constexpr double stalenessSeconds = 21600;
constexpr double backOffBaseSeconds = 300;
constexpr int failureCap = 8;
constexpr double backOffCapSeconds = 21600;

enum class FailureKind { invalidToken, insufficientPermissions, other };

FailureKind failureKind(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const BillingError& e) {
        if (e.kind() == BillingError::Case::invalidToken) {
            return FailureKind::invalidToken;
        }
        if (e.kind() == BillingError::Case::insufficientPermissions) {
            return FailureKind::insufficientPermissions;
        }
    } catch (...) {
    }
    return FailureKind::other;
}

std::string failureText(FailureKind kind) {
    switch (kind) {
        case FailureKind::invalidToken:
            return localized("API token is invalid.", "API 令牌无效。");
        case FailureKind::insufficientPermissions:
            return localized("Token lacks billing permissions.", "令牌缺少账单读取权限。");
        case FailureKind::other:
            break;
    }
    return localized("Refresh failed. Showing saved data if available.",
                     "刷新失败。如有缓存，将显示上次保存的数据。");
}

// A stored count comes from outside the program: saturate instead of trusting it.
int nextFailureCount(int previous) {
    return std::clamp(previous, 0, failureCap - 1) + 1;
}

double backOffDelay(int failures) {
    return std::min(std::ldexp(backOffBaseSeconds, failures - 1), backOffCapSeconds);
}

void logOnce(std::once_flag& flag, const char* message) {
    std::call_once(flag, [message] { qWarning().noquote() << message; });
}

}  // namespace

// One walk over a fixed list of accounts, one refresh at a time; `staleOnly` applies the fresh
// test and the retry gate of the automatic passes.
struct AppModel::RefreshPass {
    AccountList accounts;
    std::size_t next = 0;
    bool staleOnly = true;
    Instant now;
    std::function<void()> done;
};

void AppModel::refreshStaleAccounts(std::function<void()> done) {
    auto pass = std::make_shared<RefreshPass>();
    pass->now = clock_();
    pass->accounts = accounts_;
    pass->done = std::move(done);
    holdWork();
    continueRefreshPass(pass);
}

void AppModel::refreshAccounts(const AccountList& accounts, std::function<void()> done) {
    auto pass = std::make_shared<RefreshPass>();
    pass->accounts = accounts;
    pass->staleOnly = false;
    pass->done = std::move(done);
    holdWork();
    continueRefreshPass(pass);
}

void AppModel::continueRefreshPass(const std::shared_ptr<RefreshPass>& pass) {
    // A refresh that ends at once (skipped, sample, duplicate) continues the loop here rather
    // than from its completion, so a long list of such accounts does not nest calls.
    while (pass->next < pass->accounts.size()) {
        const AccountProfile account = pass->accounts[pass->next++];
        OptionalCycle requested;
        if (pass->staleOnly) {
            // Not judged before its cached snapshot has been read: it may well be fresh.
            if (cachePending_.contains(account.id)) {
                continue;
            }
            auto snapshot = snapshots_.find(account.id);
            if (snapshot != snapshots_.end() &&
                pass->now - snapshot->second->checkedAt() < stalenessSeconds) {
                continue;
            }
            if (auto retry = retries_.find(account.id); retry != retries_.end()) {
                if (retry->second.paused) {
                    continue;
                }
                if (retry->second.next && *retry->second.next > pass->now) {
                    continue;
                }
            }
            if (snapshot != snapshots_.end()) {
                const auto& cycle = snapshot->second->selectedCycle();
                if (cycle && cycle->end > pass->now) {
                    requested = cycle;
                }
            }
        }
        struct Step {
            bool returned = false;
            bool ended = false;
        };
        auto step = std::make_shared<Step>();
        refreshAccount(account, requested, [this, pass, step] {
            step->ended = true;
            if (step->returned) {
                continueRefreshPass(pass);
            }
        });
        step->returned = true;
        if (!step->ended) {
            return;
        }
    }
    // The pass's own hold ends before its caller hears of it, as everything it started has.
    auto done = std::exchange(pass->done, nullptr);
    endWork(false);
    if (done) {
        done();
    }
}

void AppModel::refreshAccount(const AccountProfile& account, const OptionalCycle& cycle,
                              std::function<void()> done) {
    auto end = [&done] {
        if (done) {
            done();
        }
    };
    if (demo_) {
        return end();
    }
    const bool listed = std::any_of(accounts_.begin(), accounts_.end(), [&](const auto& entry) {
        return entry.id == account.id && entry.source == account.source;
    });
    if (!listed) {
        return end();
    }
    const std::string id = account.id;

    if (account.source == AccountSource::sample) {
        SharedSnapshot snapshot = share(SampleBilling::snapshot(clock_()));
        setSnapshot(id, snapshot);
        setError(id, std::nullopt);
        setQueued(id, false);
        evaluateBudgetAlerts(*snapshot);
        return end();
    }

    if (auto running = inFlight_.find(id); running != inFlight_.end() && running->second == cycle) {
        return end();
    }
    inFlight_.insert_or_assign(id, cycle);
    const std::int64_t generation = generations_[id] + 1;
    generations_[id] = generation;
    setQueued(id, false);
    setError(id, std::nullopt);
    setLoading(id, true);
    holdWork();
    done = [this, done = std::move(done)] {
        endWork(true);
        if (done) {
            done();
        }
    };

    // The keyring read may wait for an unlock prompt: it runs on the worker with the fetch.
    // The token stays inside this function and never reaches the main thread.
    runTask<PreparedSnapshot>(
        *executor_, this,
        [tokens = tokens_, fetch = fetch_, account, cycle,
         executor = std::weak_ptr<Executor>(executor_),
         language = currentDisplayLanguage()](std::stop_token stop) {
            // Removed before this worker got to it: its token is not even read.
            throwIfStopRequested(stop);
            std::optional<std::string> token = tokens->load(account.id);
            if (!token) {
                throw AppErrorException(AppError::missingToken);
            }
            const WipeOnExit wipeToken(*token);
            throwIfStopRequested(stop);
            return prepare(fetch(account, *token, cycle, stop), executor, language);
        },
        [this, id, generation, done = std::move(done)](Outcome<PreparedSnapshot> outcome) mutable {
            if (!outcome.ok()) {
                failRefresh(id, generation, outcome.error());
            } else if (!isCurrentRefresh(id, generation)) {
                finishRefresh(id, generation);
            } else {
                SharedSnapshot snapshot = outcome.value().snapshot;
                setSnapshot(id, snapshot, std::move(outcome.value().lines));
                saveRefreshedSnapshot(id, generation, std::move(snapshot), std::move(done));
                return;
            }
            done();
        },
        accountStopToken(id));
}

// The cache file is written durably (fsync), which takes milliseconds to tens of them: on the
// main thread that would stall the interface once per account, so the write runs on the
// executor and the rest of the success path follows when it has ended.
void AppModel::saveRefreshedSnapshot(const std::string& accountID, std::int64_t generation,
                                     SharedSnapshot snapshot, std::function<void()> done) {
    runTask<bool>(
        *executor_, this,
        [cache = *cache_, snapshot](std::stop_token) {
            cache.save(*snapshot);
            return true;
        },
        [this, id = accountID, generation, snapshot, done = std::move(done)](Outcome<bool> saved) {
            if (!saved.ok()) {
                // The new figures stay shown; the refresh still counts as failed.
                failRefresh(id, generation, saved.error());
            } else if (!isCurrentRefresh(id, generation)) {
                // Overtaken while the file was written. A removal may already have deleted
                // the file that this write then put back.
                const bool listed = std::any_of(accounts_.begin(), accounts_.end(),
                                                [&](const auto& entry) { return entry.id == id; });
                if (!listed) {
                    runTask<bool>(
                        *executor_, this,
                        [cache = *cache_, id](std::stop_token) {
                            cache.remove(id);
                            return true;
                        },
                        [](Outcome<bool>) {});
                }
                finishRefresh(id, generation);
            } else {
                retries_.erase(id);
                defaults_->remove("retry." + id);
                setError(id, std::nullopt);
                if (selectedID_ == id) {
                    const auto& totals = snapshot->totals();
                    setBudgetCurrency(totals.empty() ? "USD" : totals.front().currency);
                    loadBudgetSettings();
                }
                evaluateBudgetAlerts(*snapshot);
                finishRefresh(id, generation);
            }
            if (done) {
                done();
            }
        });
}

bool AppModel::isCurrentRefresh(const std::string& accountID, std::int64_t generation) const {
    auto current = generations_.find(accountID);
    if (current == generations_.end() || current->second != generation) {
        return false;
    }
    return std::any_of(accounts_.begin(), accounts_.end(),
                       [&](const auto& entry) { return entry.id == accountID; });
}

void AppModel::failRefresh(const std::string& accountID, std::int64_t generation,
                           const std::exception_ptr& error) {
    if (!isCurrentRefresh(accountID, generation)) {
        finishRefresh(accountID, generation);
        return;
    }
    const FailureKind kind = failureKind(error);
    RetryState state;
    auto previous = retries_.find(accountID);
    state.failures = nextFailureCount(previous == retries_.end() ? 0 : previous->second.failures);
    if (kind == FailureKind::other) {
        state.next = clock_() + backOffDelay(state.failures);
        state.paused = false;
    } else {
        state.next = std::nullopt;
        state.paused = true;
    }
    retries_.insert_or_assign(accountID, state);
    try {
        defaults_->setData("retry." + accountID, state.toJSON());
    } catch (...) {
        // The stored state stays as it was; the one in memory still gates this run.
    }
    setError(accountID, failureText(kind));
    finishRefresh(accountID, generation);
}

void AppModel::finishRefresh(const std::string& accountID, std::int64_t generation) {
    auto current = generations_.find(accountID);
    if (current == generations_.end() || current->second != generation) {
        return;
    }
    inFlight_.erase(accountID);
    setLoading(accountID, false);
}

void AppModel::abandonRefresh(const std::string& accountID) {
    inFlight_.erase(accountID);
    setLoading(accountID, false);
}

std::stop_token AppModel::accountStopToken(const std::string& accountID) {
    return accountStops_[accountID].get_token();
}

void AppModel::stopAccountWork(const std::string& accountID) {
    auto source = accountStops_.find(accountID);
    if (source == accountStops_.end()) {
        return;
    }
    source->second.request_stop();
    accountStops_.erase(source);
}

void AppModel::startLifecycle() {
    if (isDesignPreview_) {
        return;
    }
    timer_ = new QTimer(this);
    timer_->setInterval(timerIntervalMs);
    connect(timer_, &QTimer::timeout, this, &AppModel::onTimerTick);
    timer_->start();

    // Given monitors are heard from at once; the default ones (the system bus, a network
    // backend plugin and what it loads) are made with the start-up pass, once construction
    // has returned and the application has shown itself.
    if (wakeObserver_) {
        connect(wakeObserver_.get(), &WakeMonitor::woke, this, &AppModel::onWake);
    }
    if (monitor_) {
        // The monitor may report from another thread; the model handles it on its own.
        connect(monitor_.get(), &NetworkMonitor::pathUpdated, this, &AppModel::onNetworkPath);
    }
    QMetaObject::invokeMethod(
        this,
        [this] {
            startDefaultMonitors();
            // The first pass judges every account by its cached snapshot, so it waits until
            // the ones still being read have arrived.
            if (cachePending_.empty()) {
                runStartupPass();
            } else {
                startupPassWaiting_ = true;
            }
        },
        Qt::QueuedConnection);
}

void AppModel::runStartupPass() {
    refreshStaleAccounts([this] { findStrayTokens(); });
}

void AppModel::startDefaultMonitors() {
    static std::once_flag wakeMissing;
    static std::once_flag networkMissing;
    if (!wakeObserver_) {
        wakeObserver_ = makeDefaultWakeMonitor();
        if (wakeObserver_) {
            connect(wakeObserver_.get(), &WakeMonitor::woke, this, &AppModel::onWake);
        } else {
            logOnce(wakeMissing,
                    "Spendlark: no wake signal (no system bus or logind); refreshing without it.");
        }
    }
    if (!monitor_) {
        monitor_ = makeDefaultNetworkMonitor();
        if (monitor_) {
            connect(monitor_.get(), &NetworkMonitor::pathUpdated, this, &AppModel::onNetworkPath);
        } else {
            logOnce(networkMissing,
                    "Spendlark: no network reachability backend; refreshing without network "
                    "return.");
        }
    }
}

void AppModel::onTimerTick() {
    refreshStaleAccounts();
}

void AppModel::onWake() {
    refreshStaleAccounts();
}

void AppModel::onNetworkPath(bool satisfied) {
    if (satisfied && !priorNetwork_) {
        refreshStaleAccounts([this] { priorNetwork_ = true; });
        return;
    }
    priorNetwork_ = satisfied;
}

}  // namespace spendlark
