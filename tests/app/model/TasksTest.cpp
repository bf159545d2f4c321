/*
 * Exercises runTask on two executors: work goes to the executor, and its result or exception comes
 * back as an Outcome in a completion tied to a QObject owner. With ManualExecutor the test decides
 * when queued work runs, so order can be checked step by step. With ThreadPoolExecutor the work
 * runs on another thread and the completion needs the main thread's event loop. In both,
 * destroying the owner first means the completion is not called.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <QTest>
#include <QThread>

#include "Spendlark/model/Tasks.h"

namespace spendlark {
namespace {

TEST(ManualExecutor, RunsNothingUntilAskedThenInOrderIncludingWorkStartedByCompletions) {
    ManualExecutor executor;
    QObject owner;
    std::vector<std::string> log;
    runTask<int>(
        executor, &owner, [](std::stop_token) { return 1; },
        [&](Outcome<int> o) {
            log.push_back("first " + std::to_string(o.value()));
            // Started from inside a completion, so it joins the queue behind the failing task that
            // is already waiting there.
            runTask<int>(
                executor, &owner, [](std::stop_token) { return 3; },
                [&](Outcome<int> n) { log.push_back("nested " + std::to_string(n.value())); });
        });
    // The explicit int return type is needed: a lambda that only throws would otherwise be deduced
    // as returning void.
    runTask<int>(
        executor, &owner, [](std::stop_token) -> int { throw std::runtime_error("x"); },
        [&](Outcome<int> o) { log.push_back(o.ok() ? "ok" : "failed"); });
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(executor.pending(), 2u);
    // One step covers the work and its completion, since "first 1" is logged at once. The queue
    // then holds the failing task and the nested one, which gives the order checked after runAll.
    ASSERT_TRUE(executor.runNext());
    EXPECT_EQ(log, (std::vector<std::string>{"first 1"}));
    executor.runAll();
    EXPECT_EQ(log, (std::vector<std::string>{"first 1", "failed", "nested 3"}));
    EXPECT_FALSE(executor.runNext());
}

TEST(ManualExecutor, AFailureKeepsItsExceptionAndAGoneOwnerGetsNoCompletion) {
    ManualExecutor executor;
    auto owner = std::make_unique<QObject>();
    std::string caught;
    runTask<int>(
        executor, owner.get(),
        [](std::stop_token) -> int { throw std::invalid_argument("bad input"); },
        [&](Outcome<int> o) {
            try {
                // Reading a failed outcome rethrows the original exception with its type intact,
                // which is why the handler can catch invalid_argument and not just a general
                // error.
                o.get();
            } catch (const std::invalid_argument& e) {
                caught = e.what();
            }
        });
    executor.runAll();
    EXPECT_EQ(caught, "bad input");

    bool called = false;
    runTask<int>(
        executor, owner.get(), [](std::stop_token) { return 1; },
        [&](Outcome<int>) { called = true; });
    // The owner goes while the task is still queued, before its work has run.
    owner.reset();
    executor.runAll();
    EXPECT_FALSE(called);
}

TEST(ManualExecutor, PassesTheStopTokenToTheWork) {
    ManualExecutor executor;
    QObject owner;
    std::stop_source source;
    bool sawStop = false;
    runTask<int>(
        executor, &owner,
        [&](std::stop_token stop) {
            sawStop = stop.stop_requested();
            return 0;
        },
        [](Outcome<int>) {}, source.get_token());
    // The stop is requested after queuing. The task still runs and sees the request through its
    // token; it is not skipped.
    source.request_stop();
    executor.runAll();
    EXPECT_TRUE(sawStop);
}

TEST(ThreadPoolExecutor, WorkRunsOffTheMainThreadAndItsCompletionOnIt) {
    ThreadPoolExecutor executor(2);
    QObject owner;
    QThread* main = QThread::currentThread();
    QThread* workThread = nullptr;
    QThread* doneThread = nullptr;
    bool finished = false;
    runTask<int>(
        executor, &owner,
        [&](std::stop_token) {
            workThread = QThread::currentThread();
            return 7;
        },
        [&](Outcome<int> o) {
            doneThread = QThread::currentThread();
            finished = o.ok() && o.value() == 7;
        });
    // qWaitFor keeps processing events while it waits. A plain blocking wait would hold up the
    // main thread, and the completion could not arrive there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 30'000));
    EXPECT_NE(workThread, main);
    EXPECT_EQ(doneThread, main);
}

TEST(ThreadPoolExecutor, ACompletionForAGoneOwnerIsDropped) {
    ThreadPoolExecutor executor(1);
    auto owner = std::make_unique<QObject>();
    bool called = false;
    runTask<int>(
        executor, owner.get(), [](std::stop_token) { return 1; },
        [&](Outcome<int>) { called = true; });
    // Lets the work end while the owner is still alive, so the case tested is a completion already
    // on its way when the owner is destroyed.
    executor.waitForIdle();
    owner.reset();
    // The queued completion runs now and finds its owner gone.
    QCoreApplication::processEvents();
    // Flushes whatever is still posted to this thread, so the check below does not pass merely
    // because it came too early.
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace spendlark
