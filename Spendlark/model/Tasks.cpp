#include "Spendlark/model/Tasks.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QRunnable>
#include <QThreadPool>

namespace spendlark {

namespace {

// Where completions are posted: the application object until its destruction begins. Workers
// outlive it (a quit does not wait for a fetch), and one that ends later must not post to
// freed memory.
std::mutex completionMutex;
QCoreApplication* completionTarget = nullptr;

void closeCompletions() {
    std::lock_guard lock(completionMutex);
    completionTarget = nullptr;
}

void openCompletions(QCoreApplication* app) {
    std::lock_guard lock(completionMutex);
    if (completionTarget != app) {
        completionTarget = app;
        // Called early in the application object's destruction, while posting is still safe.
        qAddPostRoutine(closeCompletions);
    }
}

}  // namespace

struct ThreadPoolExecutor::Impl {
    QThreadPool pool;
};

ThreadPoolExecutor::ThreadPoolExecutor(int maxThreads) : impl_(std::make_unique<Impl>()) {
    impl_->pool.setMaxThreadCount(maxThreads);
    // Idle workers go away, so an idle tray application keeps no threads around.
    impl_->pool.setExpiryTimeout(30'000);
}

ThreadPoolExecutor::~ThreadPoolExecutor() {
    impl_->pool.waitForDone();
}

void ThreadPoolExecutor::run(std::function<void(std::stop_token)> work, std::function<void()> done,
                             std::stop_token stop) {
    if (auto* app = QCoreApplication::instance()) {
        openCompletions(app);
    }
    impl_->pool.start(
        [work = std::move(work), done = std::move(done), stop = std::move(stop)]() mutable {
            work(stop);
            std::lock_guard lock(completionMutex);
            if (completionTarget == nullptr) {
                return;  // The application is gone or going; nothing would run the completion.
            }
            // The application object lives on the main thread: the completion runs there.
            QMetaObject::invokeMethod(completionTarget, std::move(done), Qt::QueuedConnection);
        });
}

void ThreadPoolExecutor::waitForIdle() {
    impl_->pool.waitForDone();
}

void ManualExecutor::run(std::function<void(std::stop_token)> work, std::function<void()> done,
                         std::stop_token stop) {
    queue_.push_back({std::move(work), std::move(done), std::move(stop)});
}

bool ManualExecutor::runNext() {
    if (queue_.empty()) {
        return false;
    }
    Item item = std::move(queue_.front());
    queue_.pop_front();
    item.work(item.stop);
    item.done();
    return true;
}

void ManualExecutor::runAll() {
    while (runNext()) {
    }
}

}  // namespace spendlark
