#include "Spendlark/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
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
// The first may still be on its way to listening, so the wait covers its start as well.
constexpr int handOverTimeoutMs = 3000;
constexpr auto connectRetry = std::chrono::milliseconds(20);

QString runtimeFolder() {
    // Qt creates the runtime folder when missing and insists that it is the user's own, 0700.
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

// A socket file of this user, not a link to one: anything else at the path belongs to another
// program, which must not be written to.
bool isOwnSocket(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISSOCK(info.st_mode) &&
           info.st_uid == ::getuid();
}

// The process at the other end runs as this user.
bool peerIsOwnUser(const QLocalSocket& socket) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    return ::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED,
                        &credentials, &size) == 0 &&
           credentials.uid == ::getuid();
}
}  // namespace

SingleInstance::SingleInstance(QString applicationID, QString folder, QObject* parent)
    : QObject(parent) {
    if (folder.isEmpty()) {
        folder = runtimeFolder();
    }
    path_ = folder.isEmpty() ? QString() : QDir(folder).filePath(applicationID + ".socket");
    lockPath_ = folder.isEmpty() ? QString() : QDir(folder).filePath(applicationID + ".lock");
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::~SingleInstance() {
    if (lock_ >= 0) {
        ::close(lock_);
    }
}

QString SingleInstance::socketPathFor(const QString& applicationID) {
    return QDir(runtimeFolder()).filePath(applicationID + QStringLiteral(".socket"));
}

SingleInstance::Outcome SingleInstance::claim() {
    // Qt gives no runtime folder when the one it finds is not the user's own.
    if (!QDir::isAbsolutePath(path_)) {
        qWarning("Single-instance socket unavailable: no private runtime folder.");
        return Outcome::unavailable;
    }
    // The lock is the instance: it goes with the process however that ends, and of two
    // starts at the same moment exactly one takes it.
    lock_ = ::open(QFile::encodeName(lockPath_).constData(),
                   O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat info {};
    if (lock_ < 0 || ::fstat(lock_, &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::getuid()) {
        qWarning().noquote() << "Single-instance lock unavailable:" << lockPath_;
        return Outcome::unavailable;
    }
    int locked = -1;
    do {
        locked = ::flock(lock_, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        ::close(lock_);
        lock_ = -1;
        if (handOver()) {
            return Outcome::handedOver;
        }
        qWarning("Spendlark is already running but did not answer.");
        return Outcome::busy;
    }
    // Holding the lock, whatever is at the socket path is stale: an instance that died left
    // it, or it was put there by someone else. Either way it is replaced, never written to.
    QLocalServer::removeServer(path_);
    if (server_.listen(path_)) {
        return Outcome::primary;
    }
    qWarning().noquote() << "Single-instance socket unavailable:" << server_.errorString();
    return Outcome::unavailable;
}

bool SingleInstance::handOver() {
    const QDeadlineTimer deadline(handOverTimeoutMs);
    QLocalSocket socket;
    for (;;) {
        // Checked before each attempt: the instance may be replacing what was there.
        if (isOwnSocket(path_)) {
            socket.connectToServer(path_);
            if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
                break;
            }
            socket.abort();
        }
        if (deadline.hasExpired()) {
            return false;
        }
        // The instance holds the lock but may not listen yet.
        std::this_thread::sleep_for(connectRetry);
    }
    if (!peerIsOwnUser(socket)) {
        socket.abort();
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
