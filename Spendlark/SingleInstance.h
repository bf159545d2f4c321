#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace spendlark {

// One running instance per user and application id. The first start listens on a local
// socket in the user's runtime folder (owner only); a later start connects, asks the first
// to reopen and ends. A socket left behind by an instance that died is replaced.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        primary,     // this process is the instance and now listens
        handedOver,  // another instance was told to reopen
        unavailable  // no socket could be made; the process runs without the guard
    };

    explicit SingleInstance(QString applicationID, QObject* parent = nullptr);

    Outcome claim();
    QString socketPath() const { return path_; }

    // <runtime folder>/<application id>.socket
    static QString socketPathFor(const QString& applicationID);

signals:
    void reopenRequested();

private:
    bool handOver();
    void accept();

    QString path_;
    QLocalServer server_;
};

}  // namespace spendlark
