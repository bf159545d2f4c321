#pragma once

#include <optional>

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace spendlark {

// One running instance per user and application id. The instance is whoever holds the lock on
// <runtime folder>/<application id>.lock (flock, taken before the socket is touched, so that
// two starts at the same moment cannot both win); it listens on a local socket beside it
// (owner only). A later start connects, checks that the socket is one of ours, asks the
// instance to reopen and waits a few seconds for its acknowledgement. A lock or socket left by
// an instance that died is taken over. The folder must be the user's own and closed to others,
// and the lock a file of the user's own, not a link or a pipe.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        primary,     // this process is the instance and now listens
        handedOver,  // another instance was told to reopen
        busy,        // another instance holds the lock but did not acknowledge in time
        unavailable  // the lock cannot be taken safely; the process must not run unguarded
    };

    // An empty folder means the user's runtime folder.
    explicit SingleInstance(QString applicationID, QString folder = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    Outcome claim();
    QString socketPath() const { return path_; }
    QString lockPath() const { return lockPath_; }

    // <runtime folder>/<application id>.socket
    static QString socketPathFor(const QString& applicationID);

    // Why the runtime folder that XDG_RUNTIME_DIR names (`variable`, null when unset) cannot
    // hold the lock, or none when it can. Asked before Qt reads the variable: Qt would pick a
    // folder of its own in place of an unsafe one without a word. Unset is no fault; Qt's own
    // private folder serves then.
    static std::optional<QString> runtimeFolderProblem(const char* variable);
    // The one line that says why a start does not run unguarded.
    static QString refusalText(const QString& why);

signals:
    void reopenRequested();

private:
    bool handOver();
    void accept();

    QString path_;
    QString lockPath_;
    int lock_ = -1;
    QLocalServer server_;
};

}  // namespace spendlark
