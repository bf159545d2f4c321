/*
 * Finds the accounts an API token can list, then imports the ones the user ticked. Discovery runs
 * on the executor, and its completion fills the discovered list, the ticks, the generation
 * recorded for each id and the token. Import needs all four, so it can only follow a finished
 * discovery. It stores one token at a time in the keyring, and each completion adds its account to
 * the model and calls the loop again. The discovery epoch tells late completions that their state
 * has been replaced, and the per-account generation shows whether an account changed in the
 * meantime.
 */
#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include <QMetaObject>

#include "Spendlark/base/Localization.h"
#include "Spendlark/model/AppModel.h"
#include "core/discovery/AccountDiscoveryError.h"
#include "core/model/Text.h"

namespace spendlark {

namespace {

std::string noAccountsText() {
    return localized("No accessible accounts were found.", "没有找到可访问的账户。");
}

// The one message of a failed discovery; the error itself is never quoted.
std::string discoveryFailureText(const std::exception_ptr& error) {
    // Rethrowing is the way to reach the type held by an exception_ptr. Other exception types and
    // unlisted kinds fall through to the general text at the end.
    try {
        std::rethrow_exception(error);
    } catch (const AccountDiscoveryError& e) {
        switch (e.kind()) {
            case AccountDiscoveryError::Case::invalidToken:
                return localized("API token is invalid.", "API 令牌无效。");
            case AccountDiscoveryError::Case::insufficientPermissions:
                return localized(
                    "The token cannot list accounts. Check its Account Read permissions or use "
                    "advanced manual setup.",
                    "令牌无法列出账户，请检查账户读取权限或使用高级手动设置。");
            case AccountDiscoveryError::Case::noAccounts:
                return noAccountsText();
            default:
                break;
        }
    } catch (...) {
    }
    return localized(
        "Could not find accounts. Check your connection and try again, or use advanced manual "
        "setup.",
        "无法获取账户，请检查网络后重试，或使用高级手动设置。");
}

}  // namespace

void AppModel::resetDiscovery() {
    // Raising the epoch first disowns whatever is still running: a late discovery drops its
    // result, and an import stops touching the discovery state.
    ++discoveryEpoch_;
    setDiscoveringValue(false);
    setImportingValue(false);
    setDiscoveredAccountsValue({});
    setSelectedDiscoveredIDs({});
    discoveredGenerations_.clear();
    activeDiscoveryToken_.reset();
    setDiscoveryMessageValue(std::nullopt);
}

// A call that is turned away still calls done, at once and before this returns, so callers need no
// separate path for it.
void AppModel::discoverAccounts(const std::string& token, std::function<void()> done,
                                std::stop_token stop) {
    auto finish = [done] {
        if (done) {
            done();
        }
    };
    if (demo_ || discovering_ || importing_) {
        finish();
        return;
    }
    const std::string trimmedToken(trimmed(token));
    if (trimmedToken.empty()) {
        setDiscoveryMessageValue(localized("Enter an API token.", "请输入 API 令牌。"));
        finish();
        return;
    }
    // The completion compares this number with the current epoch. If a reset raises 4 to 5 while
    // discovery 4 runs, its result is dropped.
    const std::int64_t epoch = ++discoveryEpoch_;
    // Taken before the request goes out, so an account added, removed or refreshed while the
    // request runs has a different generation by import time and is skipped as changed.
    const auto generationsAtStart = generations_;
    setDiscoveringValue(true);
    setDiscoveryMessageValue(std::nullopt);
    setDiscoveredAccountsValue({});
    setSelectedDiscoveredIDs({});
    activeDiscoveryToken_.reset();

    runTask<std::vector<AccountProfile>>(
        *executor_, this,
        [discover = discover_, trimmedToken](std::stop_token stopToken) {
            return discover(trimmedToken, stopToken);
        },
        [this, epoch, generationsAtStart, trimmedToken,
         finish](Outcome<std::vector<AccountProfile>> outcome) {
            // A reset or a newer discovery owns the state now.
            if (discoveryEpoch_ != epoch) {
                // The discovering flag is left alone here, because it may already describe the
                // newer discovery.
                finish();
                return;
            }
            if (!outcome.ok()) {
                setDiscoveryMessageValue(discoveryFailureText(outcome.error()));
                setDiscoveringValue(false);
                finish();
                return;
            }
            AccountList found;
            std::set<std::string> seen;
            for (auto& account : outcome.value()) {
                // Drops entries without an id and repeats of one already seen; the first
                // occurrence wins and the order of the answer is kept.
                if (!account.id.empty() && seen.insert(account.id).second) {
                    found.push_back(std::move(account));
                }
            }
            discoveredGenerations_.clear();
            IDSet ticked;
            for (const auto& account : found) {
                auto generation = generationsAtStart.find(account.id);
                // An id with no generation yet counts as 0, the same default continueImport uses,
                // so a brand-new account matches there.
                discoveredGenerations_[account.id] =
                    generation == generationsAtStart.end() ? 0 : generation->second;
                bool listed = std::any_of(accounts_.begin(), accounts_.end(),
                                          [&account](const auto& a) { return a.id == account.id; });
                // Accounts already in the model are shown but start unticked; importing them would
                // only skip them.
                if (!listed) {
                    ticked.insert(account.id);
                }
            }
            const bool empty = found.empty();
            setDiscoveredAccountsValue(std::move(found));
            setSelectedDiscoveredIDs(std::move(ticked));
            // Kept in its trimmed form for the import, which refuses to start without it.
            activeDiscoveryToken_ = trimmedToken;
            if (empty) {
                setDiscoveryMessageValue(noAccountsText());
            }
            setDiscoveringValue(false);
            finish();
        },
        std::move(stop));
}

// One import from its guards to its result text.
struct AppModel::ImportRun {
    AccountList selected;
    // Index of the first account not yet begun. It advances before the account is handled, so a
    // skip or a failure cannot repeat it.
    std::size_t next = 0;
    // The run's own copy, so a reset that clears the active token does not affect a save under
    // way.
    std::string token;
    std::int64_t epoch = 0;
    int added = 0;
    int skipped = 0;
    int failed = 0;
    // These become the selection after a partial failure, so a second attempt covers just them.
    IDSet failedIDs;
    AccountList imported;
    std::function<void(bool)> done;
    bool abandoned = false;
};

void AppModel::abandonImport() {
    if (runningImport_) {
        // Only sets a flag. The run reads it when the pending save completes and each time the
        // loop resumes, so a save in progress is not interrupted.
        runningImport_->abandoned = true;
    }
}

void AppModel::forgetAbandonedToken(const std::string& accountID) {
    // Queued behind the save, and ahead of any later add or import of the id.
    writeKeyring([accountID](TokenStore& tokens) { tokens.remove(accountID); },
                 [](const std::exception_ptr& error) {
                     if (error) {
                         qWarning("Keyring refused to delete the token of a cancelled import");
                     }
                 });
}

// False means nothing started and done will not be called. True means the run began; if every
// account is skipped without a keyring write, done has already run by the time this returns.
bool AppModel::importDiscoveredAccounts(std::function<void(bool complete)> done) {
    if (demo_ || discovering_ || importing_) {
        return false;
    }
    AccountList selected;
    for (const auto& account : discoveredAccounts_) {
        if (selectedDiscoveredIDs_.contains(account.id)) {
            selected.push_back(account);
        }
    }
    if (selected.empty()) {
        setDiscoveryMessageValue(localized("Select at least one account.", "请至少选择一个账户。"));
        return false;
    }
    if (!activeDiscoveryToken_ || activeDiscoveryToken_->empty()) {
        return false;
    }
    // Shared because the run must outlive this call: each keyring completion holds it until the
    // loop ends.
    auto run = std::make_shared<ImportRun>();
    run->selected = std::move(selected);
    run->token = *activeDiscoveryToken_;
    run->epoch = discoveryEpoch_;
    run->done = std::move(done);
    // The tokens are stored off the main thread; until the last one is, the import runs.
    setImportingValue(true);
    // Must precede continueImport, which can finish the whole run before returning and clears this
    // pointer at its end.
    runningImport_ = run;
    continueImport(run);
    return true;
}

void AppModel::continueImport(const std::shared_ptr<ImportRun>& run) {
    // After a reset (the window closed) the accounts not yet begun are skipped and the
    // discovery state is left to whatever comes next; one whose token is being stored still
    // goes in, unless the user cancelled the import.
    const bool ownsDiscovery = run->epoch == discoveryEpoch_ && !run->abandoned;
    // Skipped accounts are passed within the loop. The first one that needs the keyring ends this
    // call, and its completion starts the next, so one save runs at a time.
    while (run->next < run->selected.size()) {
        const AccountProfile account = run->selected[run->next++];
        const std::string id = account.id;
        const auto current = generations_.find(id);
        const std::int64_t generation = current == generations_.end() ? 0 : current->second;
        const auto recorded = discoveredGenerations_.find(id);
        const bool listed = std::any_of(accounts_.begin(), accounts_.end(),
                                        [&id](const auto& a) { return a.id == id; });
        // An account is skipped if a save for it is under way, it is already listed, the run no
        // longer owns the discovery, or its generation moved since discovery. With 2 recorded and
        // 3 now, something touched it in between.
        if (savingIDs_.contains(id) || listed || !ownsDiscovery ||
            recorded == discoveredGenerations_.end() || recorded->second != generation) {
            ++run->skipped;
            continue;
        }
        const std::int64_t next = generation + 1;
        // Claimed before the save starts, so results of an older refresh no longer count as
        // current and the completion can tell whether something else claimed the id.
        generations_[id] = next;
        // The overtaken refresh will not clear its own loading mark, since finishRefresh ignores
        // an outdated generation; it has to be cleared here.
        abandonRefresh(id);
        writeKeyring([token = run->token, id](TokenStore& tokens) { tokens.save(token, id); },
                     [this, run, account, next](const std::exception_ptr& error) {
                         const std::string& id = account.id;
                         if (error) {
                             qWarning("Keyring refused to store an imported account's token");
                             ++run->failed;
                             run->failedIDs.insert(id);
                             if (run->epoch == discoveryEpoch_) {
                                 // Lets a retry pass the changed test. Discovered at 0, claimed as
                                 // 1, save failed: recording 1 makes the next attempt match and
                                 // claim 2.
                                 discoveredGenerations_[id] = next;
                             }
                         } else if (generations_[id] != next) {
                             // A removal or an add of the id started while its token was stored; it
                             // decides (a removal's deletion follows this save).
                             ++run->skipped;
                         } else if (run->abandoned) {
                             // Cancelled while the keyring was busy: the token it stored goes.
                             ++run->skipped;
                             forgetAbandonedToken(id);
                         } else {
                             AccountList list = accounts_;
                             list.push_back(account);
                             setAccountList(std::move(list));
                             // Removes any pause or back-off left under this id, in memory and in
                             // the settings, so it does not hold back the new account.
                             clearRetryState(id);
                             setError(id, std::nullopt);
                             setQueued(id, true);
                             if (selectedID_.empty()) {
                                 setSelectedIDValue(id);
                                 syncBudgetCurrency();
                             }
                             // Comes after the selection is set, because it writes the selected id
                             // along with the list.
                             persistAccounts();
                             ++run->added;
                             run->imported.push_back(account);
                         }
                         continueImport(run);
                     });
        return;
    }

    // A reset allows a second import while this one waits on the keyring; the pointer may then
    // belong to the newer run and must stay.
    if (runningImport_ == run) {
        runningImport_.reset();
    }
    if (!run->imported.empty()) {
        // Starts after the import has ended, like a task queued on the main thread.
        QMetaObject::invokeMethod(
            this, [this, imported = run->imported] { refreshAccounts(imported); },
            Qt::QueuedConnection);
    }
    // Only keyring failures make an import incomplete; skipped accounts do not.
    const bool complete = run->failed == 0;
    if (ownsDiscovery) {
        const std::string n = std::to_string(run->added);
        const std::string m = std::to_string(run->skipped);
        if (!complete) {
            const std::string k = std::to_string(run->failed);
            // The discovered list and the token stay in place here, so the user can retry the
            // failed accounts without a new discovery.
            setSelectedDiscoveredIDs(std::move(run->failedIDs));
            setDiscoveryMessageValue(localized("Added " + n + "; skipped " + m +
                                                   ". Could not save " + k +
                                                   " account(s) in the system keyring; try again.",
                                               "已添加 " + n + " 个，跳过 " + m + " 个；" + k +
                                                   " 个账户无法保存到系统密钥环，请重试。"));
        } else {
            setDiscoveredAccountsValue({});
            setSelectedDiscoveredIDs({});
            discoveredGenerations_.clear();
            activeDiscoveryToken_.reset();
            setDiscoveryMessageValue(localized(
                "Added " + n + " account(s); skipped " + m +
                    " existing or changed account(s). Billing data will be checked separately.",
                "已添加 " + n + " 个账户，跳过 " + m +
                    " 个已存在或已变更的账户。账单数据将单独检查。"));
        }
        setImportingValue(false);
    }
    if (run->done) {
        run->done(complete);
    }
}

}  // namespace spendlark
