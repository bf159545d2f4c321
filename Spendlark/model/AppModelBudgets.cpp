// Budgets per account and currency, and the notices that announce a reached threshold at most
// once per account, currency, billing cycle and threshold.
#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

#include <QPointer>

#include "Spendlark/base/Localization.h"
#include "Spendlark/base/RemoteText.h"
#include "Spendlark/model/AppModel.h"
#include "core/calc/BudgetEvaluator.h"

namespace spendlark {

namespace {

const std::string kSampleBudgetPrefix = "sample.budget.";
const std::string kSampleNoticePrefix = "sample.notice.";

// Must build the same keys as budgetKeyPrefix, or alerts would read other settings than the form
// saves. An account with id X and currency EUR gives "budget.X.EUR", to which callers add
// ".enabled" or ".amount".
std::string budgetPrefix(const AccountProfile& account, const std::string& currency) {
    if (account.source == AccountSource::sample) {
        return kSampleBudgetPrefix + currency;
    }
    return "budget." + account.id + "." + currency;
}

// A plain decimal as typed: optional sign, digits with "." as the separator, white space around
// it allowed. Anything else ("1,000", "100 USD", "1e3") is no number, which disables the budget
// rather than guessing a different amount.
std::optional<Decimal> parseBudgetAmount(std::string_view text) {
    // The cast matters because isspace is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    bool negative = false;
    // One sign is consumed; a second one, as in "+-5", stays in the whole part and fails the digit
    // test.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Splits at the first point. Without one, substr takes the full text as the whole part; with
    // two, as in "1.2.3", the fraction "2.3" keeps a point and is refused.
    auto point = text.find('.');
    std::string_view whole = text.substr(0, point);
    std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    auto allDigits = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // A lone point or sign has no digits on either side and is refused, while ".5" and "5." pass.
    if ((whole.empty() && fraction.empty()) || !allDigits(whole) || !allDigits(fraction)) {
        return std::nullopt;
    }
    // Into the stricter JSON number form that Decimal reads: no leading zeros, no bare point.
    while (whole.size() > 1 && whole.front() == '0') {
        whole.remove_prefix(1);
    }
    // For example, " +007.50 " becomes "7.50", "-.5" becomes "-0.5" and "5." becomes "5".
    std::string normal = negative ? "-" : "";
    normal += whole.empty() ? "0" : std::string(whole);
    if (!fraction.empty()) {
        normal += ".";
        normal += fraction;
    }
    return Decimal::parse(normal);
}

// A threshold other than "forecast" is inserted as a percentage, so "80" reads "reached 80% of
// budget".
std::string noticeText(const AccountProfile& account, const std::string& currency,
                       const std::string& threshold, const std::optional<Decimal>& amount) {
    std::string name = account.source == AccountSource::sample
                           ? localized("Example account (sample)", "示例账户（本地样例）")
                           : account.name;
    std::string status =
        threshold == "forecast"
            ? localized("forecast exceeds budget", "预测超出预算")
            : localized("reached " + threshold + "% of budget", "达到预算的 " + threshold + "%");
    return name + ": " + currencyCodeText(currency) + " " + formattedAmount(amount, currency) +
           ", " + status + ".";
}

}  // namespace

// Depends on both the selection and the budget currency, so the two must be up to date before
// settings are loaded or saved.
std::string AppModel::budgetKeyPrefix() const {
    if (auto account = selectedAccount(); account && account->source == AccountSource::sample) {
        return kSampleBudgetPrefix + budgetCurrency_;
    }
    return "budget." + selectedID_ + "." + budgetCurrency_;
}

// Absent keys give a disabled budget with an empty amount, so nothing carries over from the
// account or currency shown before.
void AppModel::loadBudgetSettings() {
    std::string prefix = budgetKeyPrefix();
    setBudgetEnabled(defaults_->boolean(prefix + ".enabled").value_or(false));
    setBudgetText(defaults_->text(prefix + ".amount").value_or(""));
}

// The amount is stored as typed and parsed when alerts are evaluated, so the form can show it
// again unchanged. Permission for notifications is requested only when a budget is enabled.
void AppModel::saveBudgetSettings() {
    if (demo_) {
        return;
    }
    std::string prefix = budgetKeyPrefix();
    defaults_->setBool(prefix + ".enabled", budgetEnabled_);
    defaults_->setText(prefix + ".amount", budgetText_);
    if (budgetEnabled_ && requestNotificationAuthorization_) {
        requestNotificationAuthorization_();
    }
}

// Sets the currency before loading, because the settings key contains it.
void AppModel::syncBudgetCurrency() {
    std::string currency = "USD";
    if (auto it = snapshots_.find(selectedID_);
        it != snapshots_.end() && !it->second->totals().empty()) {
        currency = it->second->totals().front().currency;
    }
    setBudgetCurrency(std::move(currency));
    loadBudgetSettings();
}

// Incomplete snapshots are ignored, as their totals could misstate the spending, and so are
// snapshots of accounts no longer listed.
void AppModel::evaluateBudgetAlerts(const BillingSnapshot& snapshot) {
    if (demo_ || !snapshot.isComplete()) {
        return;
    }
    auto listed = std::find_if(accounts_.begin(), accounts_.end(), [&](const AccountProfile& a) {
        return a.id == snapshot.accountID();
    });
    if (listed == accounts_.end()) {
        return;
    }
    const AccountProfile account = *listed;
    // Without a selected cycle the first one in the snapshot is used; with no cycles at all there
    // is nothing to tie a notice to.
    std::optional<Cycle> cycle = snapshot.selectedCycle();
    if (!cycle && !snapshot.cycles().empty()) {
        cycle = snapshot.cycles().front();
    }
    if (!cycle) {
        return;
    }
    bool sample = account.source == AccountSource::sample;

    for (const CurrencyTotals& entry : snapshot.totals()) {
        std::string prefix = budgetPrefix(account, entry.currency);
        // Currencies are judged separately: a disabled, absent or unreadable budget skips its own
        // currency and leaves the others to be evaluated.
        if (!defaults_->boolean(prefix + ".enabled").value_or(false)) {
            continue;
        }
        auto text = defaults_->text(prefix + ".amount");
        if (!text) {
            continue;
        }
        auto budget = parseBudgetAmount(*text);
        if (!budget) {
            continue;
        }
        std::optional<Decimal> current = entry.total();
        auto events =
            BudgetEvaluator::evaluate(current, entry.forecastCost, *budget, entry.currency, *cycle);
        for (const BudgetEvent& event : events) {
            std::string key =
                sample ? kSampleNoticePrefix + event.key : "notice." + account.id + "." + event.key;
            // The stored flag marks notices already delivered, the pending set those still under
            // way. Without the set, a second evaluation before delivery ends would queue the same
            // notice again.
            if (defaults_->boolean(key).value_or(false) || pendingNotices_.contains(key)) {
                continue;
            }
            pendingNotices_.insert(key);
            const auto& amount = event.threshold == "forecast" ? entry.forecastCost : current;
            NotificationRequest request{
                key, localized("Cloudflare budget", "Cloudflare 预算"),
                noticeText(account, entry.currency, event.threshold, amount)};
            // Stays empty for an account whose counter was never created. Two empty values compare
            // equal later, so such an account can still be marked.
            std::optional<std::int64_t> generation;
            if (auto it = generations_.find(account.id); it != generations_.end()) {
                generation = it->second;
            }
            // Delivered after this evaluation has ended, like a task of its own.
            QMetaObject::invokeMethod(
                this,
                [this, request = std::move(request), key, accountID = account.id, generation] {
                    deliverBudgetNotice(request, key, accountID, generation);
                },
                Qt::QueuedConnection);
        }
    }
}

// Hands the notice over and records it once delivery is confirmed. The generation is the one seen
// when the notice was queued.
void AppModel::deliverBudgetNotice(const NotificationRequest& request, const std::string& key,
                                   const std::string& accountID,
                                   std::optional<std::int64_t> generation) {
    // The delivery callback may run after the model is gone; the QPointer is then null and the
    // callback returns without touching it.
    QPointer<AppModel> self(this);
    auto finish = [self, key, accountID, generation](bool delivered) {
        if (self.isNull()) {
            return;
        }
        // Cleared on success and failure alike, so an undelivered notice can be tried again by a
        // later evaluation.
        self->pendingNotices_.erase(key);
        std::optional<std::int64_t> current;
        if (auto it = self->generations_.find(accountID); it != self->generations_.end()) {
            current = it->second;
        }
        bool listed = std::any_of(self->accounts_.begin(), self->accounts_.end(),
                                  [&](const AccountProfile& a) { return a.id == accountID; });
        // A removed, re-added or newly refreshed account keeps no mark of an older delivery.
        if (delivered && current == generation && listed) {
            self->defaults_->setBool(key, true);
        }
    };
    // Without a delivery function the notice counts as undelivered, which still releases its
    // pending key.
    if (!deliverNotice_) {
        finish(false);
        return;
    }
    deliverNotice_(request, std::move(finish));
}

}  // namespace spendlark
