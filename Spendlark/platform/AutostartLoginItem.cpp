#include "Spendlark/platform/PlatformServices.h"

namespace spendlark {

namespace {
class NoLoginItem final : public LoginItem {
public:
    bool isEnabled() const override { return false; }
    void registerItem() override {}
    void unregisterItem() override {}
};
}  // namespace

std::shared_ptr<LoginItem> makeDefaultLoginItem() {
    return std::make_shared<NoLoginItem>();
}

}  // namespace spendlark
