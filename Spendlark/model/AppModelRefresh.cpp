#include "Spendlark/model/AppModel.h"

namespace spendlark {

void AppModel::refreshStaleAccounts(std::function<void()> done) { if (done) done(); }
void AppModel::refreshAccount(const AccountProfile&, const OptionalCycle&, std::function<void()> done) { if (done) done(); }
void AppModel::refreshAccounts(const AccountList&, std::function<void()> done) { if (done) done(); }
void AppModel::finishRefresh(const std::string&, std::int64_t) {}
void AppModel::startLifecycle() {}
void AppModel::onTimerTick() {}
void AppModel::onWake() {}
void AppModel::onNetworkPath(bool) {}

}  // namespace spendlark
