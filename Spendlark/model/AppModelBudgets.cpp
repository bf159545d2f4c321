#include "Spendlark/model/AppModel.h"

namespace spendlark {

std::string AppModel::budgetKeyPrefix() const { return {}; }
void AppModel::loadBudgetSettings() {}
void AppModel::saveBudgetSettings() {}
void AppModel::syncBudgetCurrency() {}
void AppModel::evaluateBudgetAlerts(const BillingSnapshot&) {}
void AppModel::deliverBudgetNotice(const NotificationRequest&, const std::string&, const BillingSnapshot&, std::optional<std::int64_t>) {}

}  // namespace spendlark
