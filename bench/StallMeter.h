// The main thread's stalls as a user feels them, shared by the benchmarks of the application.
// - Each outermost event the main thread dispatches (a queued call, a timer, a paint, input) is
//   timed in the thread's CPU time: the longest one, what it was and who received it, and how
//   many took over one frame (16 ms) and over two (33 ms). Events sent from inside another
//   event belong to the outer one.
// - A heartbeat: another thread posts an event to the main thread every 2 ms (one at a time)
//   and the lateness of each is noted; the largest is how long the interface did not answer,
//   whatever kept it (a long event, many short ones in a row, work outside any event).
// In process the benchmark's application is a MeteredApplication. A started program gets the
// meter from the stall probe (bench/probe/stall_probe.cpp), preloaded into it, which keeps the
// figures in a file the benchmark maps (StallFile).
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include <QApplication>
#include <QEvent>
#include <QMetaEnum>
#include <QObject>

namespace spendlark::bench {

// The figures, plain data so that they can live in a file two processes map.
struct StallRecord {
    std::atomic<std::uint32_t> sequence{0};  // odd while the main thread writes
    std::atomic<std::uint32_t> resetsAsked{0};
    std::uint32_t resetsDone = 0;
    std::int32_t longestEventType = 0;
    double longestEventMs = 0;      // CPU time of the main thread
    double longestEventWallMs = 0;  // the same event's wall time
    double heartbeatLateMs = 0;
    std::int64_t events = 0;
    std::int64_t eventsOver16Ms = 0;
    std::int64_t eventsOver33Ms = 0;
    std::int64_t heartbeats = 0;
    char longestEventReceiver[120] = {};
};

// What a benchmark reads of a StallRecord.
struct Stalls {
    double longestEventMs = 0;
    double longestEventWallMs = 0;
    double heartbeatLateMs = 0;
    std::int64_t events = 0;
    std::int64_t eventsOver16Ms = 0;
    std::int64_t eventsOver33Ms = 0;
    std::int64_t heartbeats = 0;
    int longestEventType = 0;
    std::string longestEventReceiver;

    // "MetaCall to spendlark::AppModel"
    std::string longestEvent() const {
        if (longestEventType == 0) {
            return "none";
        }
        const char* type = QMetaEnum::fromType<QEvent::Type>().valueToKey(longestEventType);
        std::string name = type != nullptr ? type : std::to_string(longestEventType);
        return name + " to " + longestEventReceiver;
    }

    // The larger of each figure, the sums of the counts.
    void merge(const Stalls& other) {
        if (other.longestEventMs > longestEventMs) {
            longestEventMs = other.longestEventMs;
            longestEventWallMs = other.longestEventWallMs;
            longestEventType = other.longestEventType;
            longestEventReceiver = other.longestEventReceiver;
        }
        heartbeatLateMs = std::max(heartbeatLateMs, other.heartbeatLateMs);
        events += other.events;
        eventsOver16Ms += other.eventsOver16Ms;
        eventsOver33Ms += other.eventsOver33Ms;
        heartbeats += other.heartbeats;
    }
};

// A consistent copy of a record that another thread or process may be writing.
inline Stalls readStalls(const StallRecord& record) {
    Stalls copy;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::uint32_t before = record.sequence.load(std::memory_order_acquire);
        if (before % 2 != 0) {
            std::this_thread::yield();
            continue;
        }
        copy.longestEventMs = record.longestEventMs;
        copy.longestEventWallMs = record.longestEventWallMs;
        copy.heartbeatLateMs = record.heartbeatLateMs;
        copy.events = record.events;
        copy.eventsOver16Ms = record.eventsOver16Ms;
        copy.eventsOver33Ms = record.eventsOver33Ms;
        copy.heartbeats = record.heartbeats;
        copy.longestEventType = record.longestEventType;
        char receiver[sizeof record.longestEventReceiver];
        std::memcpy(receiver, record.longestEventReceiver, sizeof receiver);
        receiver[sizeof receiver - 1] = '\0';
        copy.longestEventReceiver = receiver;
        std::atomic_thread_fence(std::memory_order_acquire);
        if (record.sequence.load(std::memory_order_relaxed) == before) {
            break;
        }
    }
    return copy;
}

inline double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Times the main thread's events into a record and runs the heartbeat. One per process, made
// on the main thread once the application exists.
class StallMeter final : public QObject {
public:
    using Clock = std::chrono::steady_clock;

    explicit StallMeter(StallRecord* record) : record_(record), mainThread_(pthread_self()) {
        heartbeat_ = std::thread([this] { beat(); });
    }
    ~StallMeter() override { stop(); }
    StallMeter(const StallMeter&) = delete;
    StallMeter& operator=(const StallMeter&) = delete;

    static StallMeter*& current() {
        static StallMeter* meter = nullptr;
        return meter;
    }

    void stop() {
        if (heartbeat_.joinable()) {
            stopping_.store(true);
            heartbeat_.join();
        }
    }

    // Starts the figures anew (on the main thread, between events).
    void reset() {
        record_->resetsAsked.fetch_add(1);
        applyReset();
    }
    Stalls stalls() const { return readStalls(*record_); }
    // Outermost events dispatched since the meter began, the heartbeat's left out.
    std::int64_t dispatched() const { return dispatched_; }

    bool onMainThread() const { return pthread_equal(pthread_self(), mainThread_) != 0; }

    // Around each event; only the main thread's outermost ones are timed.
    bool enter(QObject* receiver, QEvent* event) {
        if (!onMainThread() || depth_++ > 0) {
            return false;
        }
        applyReset();
        if (receiver == this) {
            return false;
        }
        receiverClass_ = receiver->metaObject()->className();
        eventType_ = event->type();
        startCpuMs_ = threadCpuMs();
        startWall_ = Clock::now();
        return true;
    }
    void leave(bool timed) {
        if (!onMainThread()) {
            return;
        }
        --depth_;
        if (!timed) {
            return;
        }
        const double cpuMs = threadCpuMs() - startCpuMs_;
        const double wallMs =
            std::chrono::duration<double, std::milli>(Clock::now() - startWall_).count();
        ++dispatched_;
        write([&](StallRecord& r) {
            ++r.events;
            r.eventsOver16Ms += cpuMs > 16 ? 1 : 0;
            r.eventsOver33Ms += cpuMs > 33 ? 1 : 0;
            if (cpuMs > r.longestEventMs) {
                r.longestEventMs = cpuMs;
                r.longestEventWallMs = wallMs;
                r.longestEventType = eventType_;
                std::strncpy(r.longestEventReceiver, receiverClass_,
                             sizeof r.longestEventReceiver - 1);
            }
        });
    }

    // Dispatches one event through the meter.
    template <typename Dispatch>
    bool measure(QObject* receiver, QEvent* event, Dispatch&& dispatch) {
        const bool timed = enter(receiver, event);
        struct Leave {
            StallMeter* meter;
            bool timed;
            ~Leave() { meter->leave(timed); }
        } leave{this, timed};
        return dispatch();
    }

protected:
    bool event(QEvent* event) override {
        if (event->type() != beatType()) {
            return QObject::event(event);
        }
        const auto posted = static_cast<Beat*>(event)->posted;
        const double lateMs =
            std::chrono::duration<double, std::milli>(Clock::now() - posted).count();
        applyReset();
        write([&](StallRecord& r) {
            ++r.heartbeats;
            r.heartbeatLateMs = std::max(r.heartbeatLateMs, lateMs);
        });
        inFlight_.store(false);
        return true;
    }

private:
    struct Beat final : QEvent {
        explicit Beat(Clock::time_point at) : QEvent(beatType()), posted(at) {}
        Clock::time_point posted;
    };
    static QEvent::Type beatType() {
        static const auto type = QEvent::Type(QEvent::registerEventType());
        return type;
    }

    template <typename Change>
    void write(Change&& change) {
        record_->sequence.fetch_add(1, std::memory_order_acq_rel);
        change(*record_);
        record_->sequence.fetch_add(1, std::memory_order_release);
    }

    void applyReset() {
        const std::uint32_t asked = record_->resetsAsked.load();
        if (asked == record_->resetsDone) {
            return;
        }
        write([asked](StallRecord& r) {
            r.resetsDone = asked;
            r.longestEventType = 0;
            r.longestEventMs = r.longestEventWallMs = r.heartbeatLateMs = 0;
            r.events = r.eventsOver16Ms = r.eventsOver33Ms = r.heartbeats = 0;
            std::memset(r.longestEventReceiver, 0, sizeof r.longestEventReceiver);
        });
    }

    // One beat in flight at a time: a stall shows as one late beat, not as a queue of them.
    void beat() {
        const auto period = std::chrono::milliseconds(2);
        auto next = Clock::now() + period;
        while (!stopping_.load()) {
            std::this_thread::sleep_until(next);
            next = std::max(next + period, Clock::now());
            if (!inFlight_.exchange(true)) {
                QCoreApplication::postEvent(this, new Beat(Clock::now()), Qt::HighEventPriority);
            }
        }
    }

    StallRecord* record_;
    pthread_t mainThread_;
    int depth_ = 0;
    std::int64_t dispatched_ = 0;
    const char* receiverClass_ = "";
    int eventType_ = 0;
    double startCpuMs_ = 0;
    Clock::time_point startWall_;
    std::atomic<bool> inFlight_{false};
    std::atomic<bool> stopping_{false};
    std::thread heartbeat_;
};

// The application of an in-process benchmark: every event goes through the meter.
class MeteredApplication final : public QApplication {
public:
    MeteredApplication(int& argc, char** argv) : QApplication(argc, argv) {
        meter_ = new StallMeter(&record_);
        StallMeter::current() = meter_;
    }
    ~MeteredApplication() override {
        StallMeter::current() = nullptr;
        delete meter_;
    }
    static StallMeter& meter() { return *StallMeter::current(); }

    bool notify(QObject* receiver, QEvent* event) override {
        if (meter_ == nullptr) {
            return QApplication::notify(receiver, event);
        }
        return meter_->measure(receiver, event,
                               [&] { return QApplication::notify(receiver, event); });
    }

private:
    StallRecord record_;
    StallMeter* meter_ = nullptr;
};

// The record of a started program, in a file the benchmark and the probe both map.
class StallFile {
public:
    // Creates (or opens) the file at path; valid() says whether it is mapped.
    explicit StallFile(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            return;
        }
        if (::ftruncate(fd, sizeof(StallRecord)) == 0) {
            void* memory =
                ::mmap(nullptr, sizeof(StallRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (memory != MAP_FAILED) {
                record_ = static_cast<StallRecord*>(memory);
            }
        }
        ::close(fd);
    }
    ~StallFile() {
        if (record_ != nullptr) {
            ::munmap(record_, sizeof(StallRecord));
        }
    }
    StallFile(const StallFile&) = delete;
    StallFile& operator=(const StallFile&) = delete;

    bool valid() const { return record_ != nullptr; }
    StallRecord* record() const { return record_; }

    // Asks the program to start its figures anew; done at its next event (a heartbeat comes
    // within 2 ms).
    void reset() { record_->resetsAsked.fetch_add(1); }
    bool resetDone() const {
        return record_->resetsDone == record_->resetsAsked.load(std::memory_order_acquire);
    }
    Stalls stalls() const { return readStalls(*record_); }

private:
    StallRecord* record_ = nullptr;
};

}  // namespace spendlark::bench
