// The signals that end a session's processes, heard on the event loop instead of ending this one.
#include <csignal>

#include <gtest/gtest.h>
#include <QSignalSpy>
#include <QTest>

#include "Spendlark/platform/QuitSignals.h"

namespace spendlark {
namespace {

bool defaultAction(int signal) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    return current.sa_handler == SIG_DFL;
}

TEST(QuitSignals, EachSignalIsToldOnTheEventLoopAndTheDefaultComesBackAfter) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        {
            QuitSignals handlers;
            ASSERT_TRUE(handlers.installed());
            QSignalSpy told(&handlers, &QuitSignals::quitRequested);
            // Twice before the loop runs: both are told, neither ends the process.
            ASSERT_EQ(::raise(signal), 0);
            ASSERT_EQ(::raise(signal), 0);
            EXPECT_FALSE(handlers.received());
            ASSERT_TRUE(QTest::qWaitFor([&] { return told.size() == 2; }, 10'000));
            EXPECT_EQ(told.at(0).at(0).toInt(), signal);
            EXPECT_EQ(told.at(1).at(0).toInt(), signal);
            EXPECT_TRUE(handlers.received());
            // One process has one set of handlers.
            QuitSignals second;
            EXPECT_FALSE(second.installed());
        }
        EXPECT_TRUE(defaultAction(signal));
    }
}

}  // namespace
}  // namespace spendlark
