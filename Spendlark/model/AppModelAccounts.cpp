#include "Spendlark/model/AppModel.h"

namespace spendlark {

void AppModel::selectAccount(const std::string&) {}
void AppModel::addAccount(const std::string&, const std::string&, const std::string&, std::function<void()> done) { if (done) done(); }
void AppModel::removeAccount(const AccountProfile&) {}
void AppModel::addSampleAccount() {}
void AppModel::setLaunchAtLogin(bool) {}

}  // namespace spendlark
