#include "Spendlark/model/AppModel.h"

namespace spendlark {

void AppModel::resetDiscovery() {}
void AppModel::discoverAccounts(const std::string&, std::function<void()> done, std::stop_token) { if (done) done(); }
bool AppModel::importDiscoveredAccounts() { return false; }

}  // namespace spendlark
