/*
 * Manages the account list: selecting, adding and removing accounts, plus the login item switch.
 * An add runs from the input check to a validation fetch, a token save, the listing and last a
 * cache write; a removal deletes the token, then the cached snapshot, then the list entry and its
 * settings. Both pass their keyring work through one first-in, first-out queue. Outside demo mode
 * they also raise a counter kept per account id, and an add whose number is no longer current
 * stops before it changes the list. Demo mode touches neither keyring nor cache.
 */
#include <algorithm>
#include <exception>
#include <utility>

#include <QDebug>

#include "Spendlark/base/Localization.h"
#include "Spendlark/model/AppModel.h"
#include "core/api/BillingError.h"
#include "core/model/Cancellation.h"
#include "core/model/Text.h"
#include "core/sample/SampleBilling.h"

namespace spendlark {

namespace {

// Expects input that is already lower case, which is why addAccount lowercases first. The length
// test also refuses an empty string, for which all_of alone would return true.
bool isAccountID(const std::string& id) {
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string inputText() {
    return localized("Enter an account name, ID and API token.",
                     "请输入账户名称、ID 和 API 令牌。");
}

// The text of a failed validation. Only the two token cases are told apart; everything else
// (other billing errors, the keyring, the network) reads alike and never quotes the error.
std::string validationText(const std::exception_ptr& error) {
    // An exception_ptr can't be inspected directly, so it is rethrown to recover its type. A
    // BillingError of another kind leaves its handler and reaches the shared text below, as does
    // the catch-all.
    try {
        std::rethrow_exception(error);
    } catch (const BillingError& e) {
        if (e.kind() == BillingError::Case::invalidToken) {
            return localized("API token is invalid.", "API 令牌无效。");
        }
        if (e.kind() == BillingError::Case::insufficientPermissions) {
            return localized("Token lacks billing permissions.", "令牌缺少账单读取权限。");
        }
    } catch (...) {
    }
    return localized(
        "Could not validate this account. Check the ID, token permissions and connection.",
        "无法验证账户，请检查 ID、令牌权限和网络连接。");
}

// The pointer must not be null, since rethrowing a null exception_ptr is undefined. addAccount
// calls this after it has seen that the outcome failed.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
    }
    return false;
}

// Logs the failure being handled; its text never holds a token.
void logFailure(const char* what) {
    try {
        // A bare throw picks up the exception in flight, so callers must be inside a catch block.
        // With none active, the program would terminate.
        throw;
    } catch (const std::exception& e) {
        qWarning("%s: %s", what, e.what());
    } catch (...) {
        qWarning("%s", what);
    }
}

}  // namespace

void AppModel::selectAccount(const std::string& accountID) {
    // The cycle is filed under the old id, so this has to happen before the selection changes.
    // Otherwise the old account's cycle would be remembered for the new one.
    if (selectedCycle_) {
        accountCycles_.insert_or_assign(selectedID_, *selectedCycle_);
    }
    setSelectedIDValue(accountID);
    auto remembered = accountCycles_.find(accountID);
    setSelectedCycle(remembered == accountCycles_.end() ? OptionalCycle{}
                                                        : OptionalCycle{remembered->second});
    auto snapshot = snapshots_.find(accountID);
    // The form takes the currency of the first total. With no snapshot, or one without totals, it
    // falls back to USD.
    if (snapshot != snapshots_.end() && !snapshot->second->totals().empty()) {
        setBudgetCurrency(snapshot->second->totals().front().currency);
    } else {
        setBudgetCurrency("USD");
    }
    if (demo_) {
        persistDemoSelection();
        return;
    }
    // The budget settings are loaded last because their key is built from both the selected id and
    // the budget currency set above.
    persistAccounts();
    loadBudgetSettings();
}

// Validates the credentials with a real fetch before anything is stored. Refused input calls done
// at once; after the checks pass, the paths below end through finish, which releases the held work
// and then calls done. An empty done is allowed.
void AppModel::addAccount(const std::string& name, const std::string& id, const std::string& token,
                          std::function<void()> done) {
    const std::string normalizedID = lowercased(trimmed(id));
    if (demo_ || trimmed(name).empty() || !isAccountID(normalizedID) || token.empty()) {
        setError(selectedID_, inputText());
        if (done) {
            done();
        }
        return;
    }
    AccountProfile profile{normalizedID, name, AccountSource::cloudflare};
    // The number identifies this attempt. If an add takes number 1 and a removal of the same id
    // raises the counter to 2, the add's later callbacks compare 1 with 2 and give up.
    const std::int64_t generation = ++generations_[normalizedID];
    abandonRefresh(normalizedID);
    setSavingValue(true);
    savingIDs_.insert(normalizedID);
    // Balanced by the endWork call in finish, so a new exit path must go through finish or the
    // work stays held.
    holdWork();

    auto finish = [this, normalizedID, done] {
        endWork(true);
        savingIDs_.erase(normalizedID);
        // One flag for all adds, but a removal still deleting its token keeps it set.
        setSavingValue(removing_ > 0);
        if (done) {
            done();
        }
    };
    auto fail = [this, finish](const std::exception_ptr& error) {
        setError(selectedID_, validationText(error));
        finish();
    };

    // The first callback does the fetch and preparation from copies, without touching the model;
    // the second handles the outcome. The display language is read here, before the task starts,
    // and the weak pointer doesn't keep the executor alive.
    runTask<PreparedSnapshot>(
        *executor_, this,
        [fetch = fetch_, profile, token, executor = std::weak_ptr<Executor>(executor_),
         language = currentDisplayLanguage()](std::stop_token stop) {
            return prepare(fetch(profile, token, std::nullopt, stop), executor, language);
        },
        [this, profile, token, generation, finish, fail](Outcome<PreparedSnapshot> outcome) {
            const std::string& accountID = profile.id;
            // An id without a counter counts as outdated too. The lambda is copied into the
            // keyring callback, so the same test can be repeated after the save.
            auto isCurrent = [this, accountID, generation] {
                auto current = generations_.find(accountID);
                return current != generations_.end() && current->second == generation;
            };
            if (!outcome.ok()) {
                // Not compared with the counter: a failed validation always reports, unless
                // a removal of the id stopped it.
                if (!isCurrent() && isCancellation(outcome.error())) {
                    finish();
                    return;
                }
                fail(outcome.error());
                return;
            }
            // A successful fetch that has been overtaken is dropped before its token reaches the
            // keyring.
            if (!isCurrent()) {
                finish();
                return;
            }
            // The token is stored before the account is listed.
            PreparedSnapshot fetched = std::move(outcome.value());
            writeKeyring(
                [token, accountID](TokenStore& tokens) { tokens.save(token, accountID); },
                [this, profile, fetched, isCurrent, finish, fail](const std::exception_ptr& error) {
                    if (error) {
                        fail(error);
                        return;
                    }
                    // A removal or add of the id that started meanwhile owns it now
                    // (a removal's deletion follows this save).
                    if (!isCurrent()) {
                        finish();
                        return;
                    }
                    storeAddedAccount(profile, fetched, finish);
                });
        },
        accountStopToken(normalizedID));
}

// Runs after validation and the token save, with the attempt still current. The done callback must
// not be empty, because it is called without a check; addAccount passes finish.
void AppModel::storeAddedAccount(const AccountProfile& profile, PreparedSnapshot prepared,
                                 std::function<void()> done) {
    // This shared pointer serves both the model and the cache task, so the figures shown and the
    // figures written are the same object.
    SharedSnapshot snapshot = prepared.snapshot;
    const std::string& accountID = profile.id;
    const std::int64_t generation = generations_[accountID];
    AccountList list;
    // Adding a listed id again replaces its entry and moves it to the end: with A, B, C listed,
    // adding B gives A, C, B.
    for (const auto& account : accounts_) {
        if (account.id != accountID) {
            list.push_back(account);
        }
    }
    list.push_back(profile);
    setAccountList(std::move(list));
    setSelectedIDValue(accountID);
    setSelectedCycle(std::nullopt);
    setSnapshot(accountID, snapshot, std::move(prepared.lines));

    // The account is validated and its token stored: it is listed and persisted even
    // when its figures cannot be cached, or a restart would orphan the token.
    clearRetryState(accountID);
    persistAccounts();
    setError(selectedID_, std::nullopt);
    // The budget form follows the new selection, as a change of selection does.
    syncBudgetCurrency();

    // Written durably (fsync) on the executor, as after a refresh; the add ends when it is.
    runTask<bool>(
        *executor_, this,
        [cache = *cache_, snapshot = std::move(snapshot)](std::stop_token) {
            cache.save(*snapshot);
            return true;
        },
        [this, accountID, generation, done = std::move(done)](Outcome<bool> saved) {
            // The write took time, so both facts are looked up again. The counter tells whether a
            // later add or removal took over the id, and the list tells whether the account is
            // still there.
            const auto current = generations_.find(accountID);
            const bool owned = current != generations_.end() && current->second == generation;
            const bool listed = std::any_of(accounts_.begin(), accounts_.end(),
                                            [&](const auto& a) { return a.id == accountID; });
            if (!saved.ok()) {
                if (owned && listed) {
                    try {
                        std::rethrow_exception(saved.error());
                    } catch (...) {
                        logFailure("Snapshot cache write failed after adding an account");
                    }
                    // Filed under the added account instead of the current selection, which may
                    // have changed during the write.
                    setError(accountID,
                             localized("Refresh failed. Showing saved data if available.",
                                       "刷新失败。如有缓存，将显示上次保存的数据。"));
                }
            } else if (!listed) {
                // Removed while the file was written: the removal's deletion came first.
                runTask<bool>(
                    *executor_, this,
                    [cache = *cache_, accountID](std::stop_token) {
                        cache.remove(accountID);
                        return true;
                    },
                    [](Outcome<bool>) {});
            }
            // The add ends here whether the write succeeded or failed, and without waiting for the
            // clean-up task that an unlisted account starts above.
            done();
        });
}

void AppModel::removeAccount(const AccountProfile& account, std::function<void()> done) {
    // Copied first because the argument may refer to an element of the account list, which is
    // replaced further down. The callbacks also outlive this call.
    const std::string id = account.id;
    auto ended = [&done] {
        if (done) {
            done();
        }
    };
    // Must run after the entry has left the list, since it takes the first one remaining. Removing
    // selected A from A, B selects B; removing B leaves A selected; removing the last account
    // gives an empty id.
    auto selectFirstRemaining = [this, id](bool syncBudget) {
        if (selectedID_ != id) {
            return;
        }
        setSelectedIDValue(accounts_.empty() ? std::string() : accounts_.front().id);
        setSelectedCycle(std::nullopt);
        if (syncBudget) {
            syncBudgetCurrency();
        }
    };
    auto listedWhere = [this](auto&& matches) {
        return std::any_of(accounts_.begin(), accounts_.end(), matches);
    };
    auto removeWhere = [this](auto&& matches) {
        AccountList list = accounts_;
        std::erase_if(list, matches);
        setAccountList(std::move(list));
    };

    if (demo_) {
        auto sameID = [&id](const AccountProfile& a) { return a.id == id; };
        // An id that isn't listed changes nothing, but done is still called.
        if (!listedWhere(sameID)) {
            ended();
            return;
        }
        removeWhere(sameID);
        setSnapshot(id, nullptr);
        selectFirstRemaining(false);
        persistDemoSelection();
        ended();
        return;
    }

    // The sample has neither a token nor a cache file to delete here, so its removal completes
    // within this call.
    if (account.source == AccountSource::sample) {
        auto listedSample = [&id](const AccountProfile& a) {
            return a.id == id && a.source == AccountSource::sample;
        };
        if (!listedWhere(listedSample)) {
            ended();
            return;
        }
        ++generations_[id];
        removeWhere(listedSample);
        setSnapshot(id, nullptr);
        setQueued(id, false);
        setLoading(id, false);
        setError(id, std::nullopt);
        defaults_->removeKeysWithPrefix("sample.budget.");
        defaults_->removeKeysWithPrefix("sample.notice.");
        // Set by both adding and removing the sample, so it records that the sample has been dealt
        // with, not that it is listed.
        defaults_->setBool("sample.initialized", true);
        selectFirstRemaining(true);
        persistAccounts();
        ended();
        return;
    }

    // Raised before the work is stopped: a cancelled add recognises a removal by its outdated
    // number, and would otherwise show a validation error.
    ++generations_[id];
    abandonRefresh(id);
    // Its running fetches end now, mid-request, rather than send its token on.
    stopAccountWork(id);
    // A count rather than a flag, because several removals can wait in the keyring queue together.
    ++removing_;
    setSavingValue(true);
    // The token goes first: if it stays, the account stays whole and listed, so the user can
    // try again and nothing is left that the application can no longer reach.
    writeKeyring(
        [id](TokenStore& tokens) { tokens.remove(id); },
        [this, id, selectFirstRemaining, removeWhere, done](const std::exception_ptr& error) {
            // Comes first so that the failure returns below also give back their share of the
            // saving state.
            endRemoval();
            auto ended = [&done] {
                if (done) {
                    done();
                }
            };
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (...) {
                    logFailure("Keyring refused to delete a token");
                }
                setError(selectedID_,
                         localized("Could not remove the token from the system keyring.",
                                   "无法从系统密钥环删除令牌。"));
                ended();
                return;
            }
            try {
                // The cached file is deleted while the account is still listed, and a failure
                // returns before the list or the settings change.
                cache_->remove(id);
            } catch (...) {
                logFailure("Snapshot cache file could not be deleted");
                setError(selectedID_, localized("Could not remove cached billing data.",
                                                "无法删除缓存的账单数据。"));
                ended();
                return;
            }
            removeWhere([&id](const AccountProfile& a) { return a.id == id; });
            setSnapshot(id, nullptr);
            clearRetryState(id);
            setLoading(id, false);
            setQueued(id, false);
            setError(id, std::nullopt);
            // The prefix covers the enabled and amount keys for every currency of the account. The
            // closing dot ends the id, so a longer id that starts the same way doesn't match.
            defaults_->removeKeysWithPrefix("budget." + id + ".");
            defaults_->removeKeysWithPrefix("notice." + id + ".");
            selectFirstRemaining(true);
            persistAccounts();
            ended();
        });
}

// Clears the flag when the last removal ends and no add is saving. With two removals open, the
// first lowers the count from 2 to 1 and the flag stays; finish in addAccount does the matching
// check from the other side.
void AppModel::endRemoval() {
    --removing_;
    if (removing_ == 0 && savingIDs_.empty()) {
        setSavingValue(false);
    }
}

// Queues one keyring operation, to be run in order of arrival. A removal requested during an add's
// save is therefore carried out after it and deletes the token just saved. The done callback
// receives a null pointer on success and must not be empty.
void AppModel::writeKeyring(std::function<void(TokenStore&)> work,
                            std::function<void(std::exception_ptr)> done) {
    keyringWrites_.push_back({std::move(work), std::move(done)});
    if (!keyringWriting_) {
        startNextKeyringWrite();
    }
}

void AppModel::startNextKeyringWrite() {
    if (keyringWrites_.empty()) {
        keyringWriting_ = false;
        return;
    }
    keyringWriting_ = true;
    // Moved out before pop_front, which destroys the queue's element.
    KeyringWrite next = std::move(keyringWrites_.front());
    keyringWrites_.pop_front();
    runTask<bool>(
        *executor_, this,
        [tokens = tokens_, work = std::move(next.work)](std::stop_token) {
            work(*tokens);
            return true;
        },
        [this, done = std::move(next.done)](Outcome<bool> outcome) {
            // The flag is still set while done runs, so a write queued from inside it waits its
            // turn instead of starting a second chain.
            done(outcome.error());
            startNextKeyringWrite();
        });
}

// Does nothing in demo mode or when a sample, or an account with its id, is already listed, so
// repeated calls add no duplicate.
void AppModel::addSampleAccount() {
    const AccountProfile sample = SampleBilling::account();
    if (demo_ || std::any_of(accounts_.begin(), accounts_.end(), [&sample](const auto& a) {
            return a.source == AccountSource::sample || a.id == sample.id;
        })) {
        return;
    }
    AccountList list = accounts_;
    list.push_back(sample);
    setAccountList(std::move(list));
    setSnapshot(sample.id, share(SampleBilling::snapshot(now())));
    defaults_->setBool("sample.initialized", true);
    // An existing selection is left alone; the sample is selected only when nothing is.
    if (selectedID_.empty()) {
        setSelectedIDValue(sample.id);
        syncBudgetCurrency();
    }
    persistAccounts();
}

void AppModel::setLaunchAtLogin(bool enabled) {
    if (demo_) {
        setLaunchAtLoginValue(false);
        return;
    }
    try {
        // A missing service is thrown so that it shares the handling of a failed registration.
        if (!loginItem_) {
            throw std::runtime_error("no login-item service");
        }
        if (enabled) {
            loginItem_->registerItem();
        } else {
            loginItem_->unregisterItem();
        }
        setLaunchAtLoginValue(enabled);
    } catch (...) {
        logFailure("Login item could not be updated");
        // After a failure the switch shows what the service reports, not what was requested, and
        // off when there is no service.
        setLaunchAtLoginValue(loginItem_ && loginItem_->isEnabled());
        setError(selectedID_, localized("Could not update login item.", "无法更新登录启动设置。"));
    }
}

}  // namespace spendlark
