#include "Spendlark/model/AppModel.h"

#include <QTimer>

namespace spendlark {

// Construction is filled in with the persistence layer; this keeps the declared state usable.
AppModel::AppModel(AppModelOptions options, QObject* parent) : QObject(parent) {
    (void)options;
}

AppModel::~AppModel() = default;

AppModel& AppModel::shared() {
    static AppModel* model = new AppModel();
    return *model;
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
    emit accountsChanged();
}

void AppModel::setSelectedIDValue(std::string id) {
    if (selectedID_ == id) {
        return;
    }
    selectedID_ = std::move(id);
    emit selectedIDChanged();
}

void AppModel::setSnapshot(const std::string& accountID, std::optional<BillingSnapshot> snapshot) {
    if (snapshot) {
        snapshots_.insert_or_assign(accountID, std::move(*snapshot));
    } else if (snapshots_.erase(accountID) == 0) {
        return;
    }
    emit snapshotsChanged();
}

void AppModel::setSnapshotMap(SnapshotMap snapshots) {
    snapshots_ = std::move(snapshots);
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
    emit errorsChanged();
}

void AppModel::setLoading(const std::string& accountID, bool loading) {
    bool changed = loading ? loadingIDs_.insert(accountID).second : loadingIDs_.erase(accountID) > 0;
    if (changed) {
        emit loadingIDsChanged();
    }
}

void AppModel::setQueued(const std::string& accountID, bool queued) {
    bool changed =
        queued ? queuedBillingIDs_.insert(accountID).second : queuedBillingIDs_.erase(accountID) > 0;
    if (changed) {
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
    return it == snapshots_.end() ? nullptr : &it->second;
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
