#include "Spendlark/platform/PlatformServices.h"

namespace spendlark {

namespace {
class NoNotifier final : public Notifier {
public:
    void requestAuthorization() override {}
    void deliver(const NotificationRequest&, std::function<void(bool)> done) override { done(false); }
};
}  // namespace

std::shared_ptr<Notifier> makeDefaultNotifier() {
    return std::make_shared<NoNotifier>();
}

}  // namespace spendlark
