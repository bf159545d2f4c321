#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include <QObject>
#include <QPointer>

// Blocking work (fetches, discovery, keyring reads) runs on worker threads; its result comes
// back to the main thread, where the model lives, through a queued call.
namespace spendlark {

class Executor {
public:
    virtual ~Executor() = default;
    // Runs `work` off the main thread, then `done` on the main thread. `done` always runs,
    // also when `work` threw (it catches its own exceptions) or was asked to stop.
    virtual void run(std::function<void(std::stop_token)> work, std::function<void()> done,
                     std::stop_token stop) = 0;
};

// The application's executor: a QThreadPool of its own, completions queued to the main thread.
class ThreadPoolExecutor final : public Executor {
public:
    explicit ThreadPoolExecutor(int maxThreads = 4);
    ~ThreadPoolExecutor() override;
    void run(std::function<void(std::stop_token)> work, std::function<void()> done,
             std::stop_token stop) override;
    // Blocks until every started work item has finished (used at shutdown and in tests).
    void waitForIdle();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// For tests: nothing runs until the test says so, and everything runs on the calling thread,
// so interleavings are chosen by the test and nothing sleeps or races.
class ManualExecutor final : public Executor {
public:
    void run(std::function<void(std::stop_token)> work, std::function<void()> done,
             std::stop_token stop) override;
    std::size_t pending() const { return queue_.size(); }
    // Runs the oldest pending item (work, then completion); false when none is pending.
    bool runNext();
    // Runs items, including ones they start, until none is pending.
    void runAll();

private:
    struct Item {
        std::function<void(std::stop_token)> work;
        std::function<void()> done;
        std::stop_token stop;
    };
    std::deque<Item> queue_;
};

// Either a value or the exception the work threw.
template <class T>
class Outcome {
public:
    static Outcome success(T value) {
        Outcome o;
        o.value_ = std::move(value);
        return o;
    }
    static Outcome failure(std::exception_ptr error) {
        Outcome o;
        o.error_ = std::move(error);
        return o;
    }
    bool ok() const { return !error_; }
    T& value() { return *value_; }
    const std::exception_ptr& error() const { return error_; }
    // Rethrows the failure; for callers that dispatch on the exception type.
    T& get() {
        if (error_) {
            std::rethrow_exception(error_);
        }
        return *value_;
    }

private:
    std::optional<T> value_;
    std::exception_ptr error_;
};

// Runs `work` on the executor and hands its outcome to `done` on the main thread, unless
// `owner` is gone by then (a pass holding its model weakly does nothing without it).
template <class T, class Work, class Done>
void runTask(Executor& executor, QObject* owner, Work&& work, Done&& done,
             std::stop_token stop = {}) {
    auto outcome = std::make_shared<std::optional<Outcome<T>>>();
    QPointer<QObject> guard(owner);
    executor.run(
        [outcome, work = std::forward<Work>(work)](std::stop_token token) mutable {
            try {
                *outcome = Outcome<T>::success(work(token));
            } catch (...) {
                *outcome = Outcome<T>::failure(std::current_exception());
            }
        },
        [outcome, guard, done = std::forward<Done>(done)]() mutable {
            if (guard.isNull() || !outcome->has_value()) {
                return;
            }
            done(std::move(**outcome));
        },
        std::move(stop));
}

}  // namespace spendlark
