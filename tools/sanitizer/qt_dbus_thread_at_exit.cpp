// Linked into the Qt programs of the sanitizer build only.
//
// Qt stops its D-Bus thread from a static destructor at exit, and its wait returns before that
// thread has released its thread data. QtCore deletes the key that releases it a moment later,
// also at exit; a thread that has not got that far by then keeps its data for good, and the
// leak check that follows reports it now and then. Registered before main, this handler runs
// between the two and waits for the thread to be gone.
#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

// Qt names a thread after its object; the kernel keeps the first 15 characters.
constexpr const char* kDBusThreadName = "QDBusConnection";

bool dbusThreadRuns() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == kDBusThreadName) {
            found = true;
            break;
        }
    }
    closedir(tasks);
    return found;
}

void waitForDBusThread() {
    // Bounded: a thread stuck for another reason must not hang the exit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (dbusThreadRuns() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

const int registered = std::atexit(waitForDBusThread);

}  // namespace
