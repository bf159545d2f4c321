// Network-path updates from QNetworkInformation.
#include <gtest/gtest.h>
#include <QSignalSpy>

#include "Spendlark/platform/NetworkReachability.h"

namespace spendlark {
namespace {

using Reachability = QNetworkInformation::Reachability;

TEST(NetworkReachability, OnlyAPathToTheInternetIsSatisfied) {
    EXPECT_TRUE(NetworkReachability::isSatisfied(Reachability::Online));
    // A local or site network is not enough, and an unknown state counts as no connection.
    for (auto other : {Reachability::Unknown, Reachability::Disconnected, Reachability::Local,
                       Reachability::Site}) {
        EXPECT_FALSE(NetworkReachability::isSatisfied(other)) << static_cast<int>(other);
    }
}

TEST(NetworkReachability, TheStateAtStartIsTheFirstUpdate) {
    auto monitor = NetworkReachability::create();
    // Without a backend there is nothing to observe, so the test is skipped instead of failing.
    if (!monitor) {
        GTEST_SKIP() << "no reachability backend on this machine";
    }
    // The spy is attached after creation, so the first update must arrive later, through the event
    // loop, for a listener to catch it.
    QSignalSpy updates(monitor.get(), &NetworkMonitor::pathUpdated);
    ASSERT_TRUE(updates.wait(10'000));
    EXPECT_EQ(updates.first().first().toBool(),
              NetworkReachability::isSatisfied(QNetworkInformation::instance()->reachability()));
}

}  // namespace
}  // namespace spendlark
