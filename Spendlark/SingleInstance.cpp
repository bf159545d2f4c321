#include "Spendlark/SingleInstance.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>
#include <QtDebug>

namespace spendlark {

namespace {
constexpr QByteArrayView reopenRequest = "reopen\n";
constexpr QByteArrayView reopenReply = "ok\n";
// A peer that says more than this is not one of ours.
constexpr qint64 maxRequestSize = 64;
// How long a second start waits for the first; a hung first instance must not hang it too.
constexpr int handOverTimeoutMs = 3000;
}  // namespace

SingleInstance::SingleInstance(QString applicationID, QObject* parent)
    : QObject(parent), path_(socketPathFor(applicationID)) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

QString SingleInstance::socketPathFor(const QString& applicationID) {
    // Qt creates the runtime folder when missing and insists that it is the user's own, 0700.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return QDir(folder).filePath(applicationID + QStringLiteral(".socket"));
}

SingleInstance::Outcome SingleInstance::claim() {
    // Qt gives no runtime folder when the one it finds is not the user's own.
    if (!QDir::isAbsolutePath(path_) || QFileInfo(path_).dir().path() == QStringLiteral(".")) {
        qWarning("Single-instance socket unavailable: no private runtime folder.");
        return Outcome::unavailable;
    }
    // Ask first: listening would replace the socket of a running instance.
    if (handOver()) {
        return Outcome::handedOver;
    }
    // Nobody answers: no socket, or one left by an instance that ended without removing it.
    QLocalServer::removeServer(path_);
    if (server_.listen(path_)) {
        return Outcome::primary;
    }
    qWarning().noquote() << "Single-instance socket unavailable:" << server_.errorString();
    return Outcome::unavailable;
}

bool SingleInstance::handOver() {
    QLocalSocket socket;
    socket.connectToServer(path_);
    if (!socket.waitForConnected(handOverTimeoutMs)) {
        return false;
    }
    socket.write(reopenRequest.data(), reopenRequest.size());
    if (!socket.waitForBytesWritten(handOverTimeoutMs)) {
        return false;
    }
    // The reply only tells that the window is up; the first instance exists either way.
    while (socket.bytesAvailable() < reopenReply.size() &&
           socket.waitForReadyRead(handOverTimeoutMs)) {
    }
    socket.disconnectFromServer();
    return true;
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A peer that connects and says nothing is dropped.
        QTimer::singleShot(handOverTimeoutMs, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > maxRequestSize) {
                    socket->abort();
                }
                return;
            }
            const QByteArray line = socket->readLine(maxRequestSize);
            if (line == reopenRequest) {
                emit reopenRequested();
                socket->write(reopenReply.data(), reopenReply.size());
                socket->flush();
            }
            socket->disconnectFromServer();
        });
    }
}

}  // namespace spendlark
