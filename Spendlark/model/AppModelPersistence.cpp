#include "Spendlark/model/AppModel.h"
#include "Spendlark/model/Localization.h"

namespace spendlark {

OptionalText AppModel::billingStatusText() const { return std::nullopt; }
void AppModel::persistAccounts() {}
void AppModel::restoreRetryState(const std::string&) {}
void AppModel::clearRetryState(const std::string&) {}
void AppModel::keepSnapshots(const std::vector<std::string>&) {}

}  // namespace spendlark
