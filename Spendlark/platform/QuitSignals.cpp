#include "Spendlark/platform/QuitSignals.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include <QSocketNotifier>

namespace spendlark {

namespace {

constexpr std::array<int, 3> quitSignals = {SIGTERM, SIGINT, SIGHUP};

// [0] is written by the handler, [1] read on the event loop.
int signalSockets[2] = {-1, -1};

void writeSignal(int signal) {
    // Only what is async-signal-safe: one write, errno left as the interrupted code had it.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    // Non-blocking: a full socket already holds enough to quit.
    [[maybe_unused]] const auto written = ::write(signalSockets[0], &byte, 1);
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
    if (signalSockets[0] != -1 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, signalSockets) != 0) {
        return;
    }
    notifier_ = new QSocketNotifier(signalSockets[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &QuitSignals::readSignals);

    struct sigaction action {};
    action.sa_handler = writeSignal;
    sigemptyset(&action.sa_mask);
    // A read or wait that the signal interrupts goes on: the quit comes through the event loop.
    action.sa_flags = SA_RESTART;
    for (int signal : quitSignals) {
        ::sigaction(signal, &action, nullptr);
    }
}

QuitSignals::~QuitSignals() {
    if (notifier_ == nullptr) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : quitSignals) {
        ::sigaction(signal, &action, nullptr);
    }
    delete notifier_;
    ::close(signalSockets[0]);
    ::close(signalSockets[1]);
    signalSockets[0] = signalSockets[1] = -1;
}

void QuitSignals::readSignals() {
    std::array<unsigned char, 16> bytes{};
    for (;;) {
        const auto count = ::read(signalSockets[1], bytes.data(), bytes.size());
        if (count <= 0) {
            if (count < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        received_ = true;
        for (qsizetype i = 0; i < count; ++i) {
            emit quitRequested(bytes[static_cast<std::size_t>(i)]);
        }
    }
}

}  // namespace spendlark
