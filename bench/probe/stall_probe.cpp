// The stall meter (StallMeter.h) for a program the benchmarks start: preloaded into it
// (LD_PRELOAD) with SPENDLARK_STALL_FILE naming the file its figures go to. It hooks the
// dispatch of every event as the application object is made, and does nothing without the
// variable. Neither variable is passed on to what the program starts in turn.
#include <cstdlib>
#include <string>

#include <QCoreApplication>

#include "StallMeter.h"

namespace {

using spendlark::bench::StallFile;
using spendlark::bench::StallMeter;

StallFile* file = nullptr;
thread_local bool passing = false;

// Called before every event is dispatched: the main thread's outermost ones are dispatched
// from here, through the meter, and the call says they are done.
bool dispatch(void** data) {
    StallMeter* meter = StallMeter::current();
    if (passing || meter == nullptr || !meter->onMainThread()) {
        return false;
    }
    auto* receiver = static_cast<QObject*>(data[0]);
    auto* event = static_cast<QEvent*>(data[1]);
    passing = true;
    const bool timed = meter->enter(receiver, event);
    *static_cast<bool*>(data[2]) = QCoreApplication::instance()->notify(receiver, event);
    meter->leave(timed);
    passing = false;
    return true;
}

void stop() {
    QInternal::unregisterCallback(QInternal::EventNotifyCallback, dispatch);
    delete StallMeter::current();
    StallMeter::current() = nullptr;
}

void start() {
    const char* path = std::getenv("SPENDLARK_STALL_FILE");
    if (path == nullptr || file != nullptr) {
        return;
    }
    const std::string name = path;
    unsetenv("SPENDLARK_STALL_FILE");
    unsetenv("LD_PRELOAD");
    file = new StallFile(name);
    if (!file->valid()) {
        return;
    }
    StallMeter::current() = new StallMeter(file->record());
    QInternal::registerCallback(QInternal::EventNotifyCallback, dispatch);
    qAddPostRoutine(stop);
}

Q_COREAPP_STARTUP_FUNCTION(start)

}  // namespace
