/*
 * Keeps the account list, the selection and the retry states in the settings, and matches them
 * with what the keyring holds. It sets an unreadable stored list aside before replacing it, and
 * describes what would be lost on quitting. Tokens in the keyring whose account is not listed are
 * found once at start-up, then offered to be added again or deleted. That stray list is worked out
 * on each request from the remembered keyring ids and the current accounts, so a change to either
 * must be followed by strayTokensChanged.
 */
#include <algorithm>

#include <QtGlobal>

#include "Spendlark/base/Localization.h"
#include "Spendlark/model/AppModel.h"
#include "core/discovery/AccountDiscovery.h"
#include "core/model/Json.h"
#include "core/sample/SampleBilling.h"

namespace spendlark {

namespace {

constexpr const char* accountsKey = "accounts";
constexpr const char* unreadableAccountsKey = "accounts.unreadable";

// The refresh code builds the same "retry." key by hand, so the two must change together or stored
// states will no longer be found or removed.
std::string retryKey(const std::string& accountID) {
    return "retry." + accountID;
}

}  // namespace

// Loading is tested before queued, so a check that is already running wins when both marks are
// set.
OptionalText AppModel::billingStatusText() const {
    if (loadingIDs_.contains(selectedID_)) {
        return localized("Checking billing…", "正在读取账单…");
    }
    if (queuedBillingIDs_.contains(selectedID_)) {
        return localized("Billing check queued.", "账单检查已排队。");
    }
    return std::nullopt;
}

void AppModel::persistAccounts() {
    std::optional<std::string> encoded;
    // Encoding happens before any setting is touched, so a failure leaves the stored list and the
    // undecodable flag as they were. The selected id is still written.
    try {
        encoded = json::encode(accounts_);
    } catch (...) {
        // "accounts" keeps its previous value.
    }
    if (encoded) {
        if (accountsUndecodable_) {
            // The stored list could not be read at start: keep its exact value aside before it
            // is replaced, so accounts whose tokens are still in the keyring can be recovered.
            if (auto unread = defaults_->value(accountsKey)) {
                std::string key = unreadableAccountsKey;
                // Looks for a key that is free or already holds this exact value. If
                // "accounts.unreadable" holds a different list, it tries "accounts.unreadable.2",
                // then ".3", so earlier copies are not overwritten and an identical one is not
                // stored twice.
                for (int n = 2; defaults_->contains(key) && defaults_->value(key) != unread; ++n) {
                    key = std::string(unreadableAccountsKey) + "." + std::to_string(n);
                }
                defaults_->set(key, *unread);
                qWarning(
                    "Spendlark: the stored account list could not be read; it was kept "
                    "under \"%s\" in the settings before a new list replaced it.",
                    key.c_str());
            }
            // Cleared so that later saves do not set aside the readable list written just below.
            accountsUndecodable_ = false;
        }
        defaults_->setData(accountsKey, std::move(*encoded));
    }
    defaults_->setText("selected", selectedID_);
}

// Compares the accounts in memory with the list in the saved settings. If that list is missing or
// cannot be decoded, every account except samples counts as unsaved.
AccountList AppModel::unsavedAccounts() const {
    AccountList saved;
    if (auto stored = defaults_->savedValue(accountsKey)) {
        if (const auto* data = std::get_if<DefaultsData>(&*stored)) {
            try {
                saved = json::decode<AccountList>(data->bytes);
            } catch (...) {
                // Nothing on disk that could be read back lists them.
            }
        }
    }
    AccountList unsaved;
    for (const auto& account : accounts_) {
        if (account.source == AccountSource::sample) {
            continue;  // No token; seeded anew.
        }
        const bool listed = std::any_of(saved.begin(), saved.end(),
                                        [&](const auto& entry) { return entry.id == account.id; });
        if (!listed) {
            unsaved.push_back(account);
        }
    }
    return unsaved;
}

// Returns nothing when the settings have no pending changes. Otherwise it gives the failure
// detail, if there is one, and names the accounts whose tokens would be left without a listed
// account.
OptionalText AppModel::unsavedSettingsNote() const {
    if (!defaults_->hasUnsavedChanges()) {
        return std::nullopt;
    }
    const auto failure = defaults_->failureDetail();
    std::string note = "Quitting with changes that are not saved";
    if (failure) {
        note += ": " + failure->text();
    } else {
        note += ".";
    }
    const auto unsaved = unsavedAccounts();
    if (!unsaved.empty()) {
        note +=
            " The settings file does not list these accounts, whose API tokens stay in the "
            "keyring:";
        for (const auto& account : unsaved) {
            note += " " + account.name + " (" + account.id + ")";
            // The last entry is recognised by its address, which works only because the loop
            // variable is a reference into the same vector. Two accounts read as " Main (a); Spare
            // (b)."
            note += &account == &unsaved.back() ? "." : ";";
        }
    }
    return note;
}

std::vector<std::string> AppModel::strayTokenIDs() const {
    std::vector<std::string> strays;
    for (const auto& id : keyringIDs_) {
        const bool listed = std::any_of(accounts_.begin(), accounts_.end(),
                                        [&](const auto& account) { return account.id == id; });
        if (!listed) {
            strays.push_back(id);
        }
    }
    return strays;
}

bool AppModel::isStrayToken(const std::string& accountID) const {
    const auto strays = strayTokenIDs();
    return std::find(strays.begin(), strays.end(), accountID) != strays.end();
}

void AppModel::findStrayTokens() {
    const auto failure = defaults_->failureDetail();
    // When the account list or the settings could not be read, every token would look stray and
    // the user might delete ones still needed, so nothing is looked up.
    if (demo_ || isDesignPreview_ || accountsUnreadAtStart_ || (failure && failure->unread())) {
        return;
    }
    // Carries the answer from the keyring task to the completion. It stays empty if the task fails
    // or the keyring cannot list its ids.
    auto found = std::make_shared<std::optional<std::vector<std::string>>>();
    writeKeyring([found](TokenStore& tokens) { *found = tokens.storedAccountIDs(); },
                 [this, found](std::exception_ptr error) {
                     if (error || !*found) {
                         return;  // A keyring that cannot answer shows nothing here.
                     }
                     // The sample account's id is not offered as a stray token.
                     std::erase(**found, SampleBilling::account().id);
                     keyringIDs_ = std::move(**found);
                     emit strayTokensChanged();
                 });
}

bool AppModel::canAddStrayAgain(const std::string& accountID) {
    // The keyring may hold anything under our service; only an id the application could have
    // stored itself names an account it can list and fetch.
    return hasAccountIDForm(accountID);
}

void AppModel::addStrayAccountAgain(const std::string& accountID) {
    if (!isStrayToken(accountID) || !canAddStrayAgain(accountID)) {
        return;
    }
    // Only the id is known from the keyring, so it also serves as the display name.
    const AccountProfile account{accountID, accountID, AccountSource::cloudflare};
    AccountList accounts = accounts_;
    accounts.push_back(account);
    setAccountList(std::move(accounts));
    persistAccounts();
    // The remembered keyring ids stay unchanged; the account stops being stray because it is now
    // listed, and views must be told.
    emit strayTokensChanged();
    refreshAccounts({account});
}

void AppModel::forgetStrayToken(const std::string& accountID, std::function<void()> done) {
    if (!isStrayToken(accountID)) {
        if (done) {
            done();
        }
        return;  // A listed account's token goes only with the account.
    }
    // The id is forgotten only after the keyring confirms the deletion, so a token that could not
    // be removed is still shown as stray and can be tried again. The done callback runs either
    // way.
    writeKeyring([accountID](TokenStore& tokens) { tokens.remove(accountID); },
                 [this, accountID, done = std::move(done)](std::exception_ptr error) {
                     if (error) {
                         qWarning(
                             "Spendlark: the API token of account %s could not be removed "
                             "from the keyring.",
                             accountID.c_str());
                     } else {
                         std::erase(keyringIDs_, accountID);
                         emit strayTokensChanged();
                     }
                     if (done) {
                         done();
                     }
                 });
}

void AppModel::restoreRetryState(const std::string& accountID) {
    const auto data = defaults_->data(retryKey(accountID));
    if (!data) {
        return;
    }
    // A damaged record (or a count outside 1...8) is left in place and ignored.
    const auto state = RetryState::fromJSON(*data);
    if (!state) {
        return;
    }
    // Replaces any state already in memory, so the automatic passes honour the stored back-off
    // after a restart.
    retries_.insert_or_assign(accountID, *state);
    // Only a pause needs a message, since it lasts until the user acts; a timed back-off ends by
    // itself.
    if (state->paused) {
        setError(accountID,
                 localized("Automatic refresh paused. Update the token or refresh manually.",
                           "自动刷新已暂停，请更新令牌或手动刷新。"));
    }
}

void AppModel::clearRetryState(const std::string& accountID) {
    // Both copies must go: with only the one in memory erased, restoreRetryState would bring the
    // old state back.
    retries_.erase(accountID);
    defaults_->remove(retryKey(accountID));
}

void AppModel::keepSnapshots(const std::vector<std::string>& accountIDs) {
    SnapshotMap kept;
    for (const auto& [id, snapshot] : snapshots_) {
        if (std::find(accountIDs.begin(), accountIDs.end(), id) != accountIDs.end()) {
            kept.insert_or_assign(id, snapshot);
        }
    }
    // What is kept is a subset of the current snapshots, so equal sizes mean nothing was dropped
    // and the map need not be set again.
    if (kept.size() != snapshots_.size()) {
        setSnapshotMap(std::move(kept));
    }
}

}  // namespace spendlark
