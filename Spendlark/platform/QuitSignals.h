#pragma once

#include <QObject>

class QSocketNotifier;

namespace spendlark {

// SIGTERM (what a session sends at logout), SIGINT and SIGHUP, told on the event loop: the
// handler only writes the signal's number into a socket pair, and a QSocketNotifier reads it on
// the thread that made this object. While one exists the signals no longer end the process on
// their own; the default actions come back when it goes. At most one exists at a time.
class QuitSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

    // Whether the handlers are in place; false when no socket pair could be made.
    bool installed() const { return notifier_ != nullptr; }
    // Whether one of the signals has arrived on the event loop so far.
    bool received() const { return received_; }

signals:
    void quitRequested(int signal);

private:
    void readSignals();

    QSocketNotifier* notifier_ = nullptr;
    bool received_ = false;
};

}  // namespace spendlark
