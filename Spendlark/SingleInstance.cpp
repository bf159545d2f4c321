#include "Spendlark/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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

QString SingleInstance::refusalText(const QString& why) {
    return QStringLiteral(
               "Spendlark cannot make sure that it runs only once (%1); it does not "
               "start.")
        .arg(why);
}

std::optional<QString> SingleInstance::runtimeFolderProblem(const char* variable) {
    if (variable == nullptr || *variable == '\0') {
        return std::nullopt;
    }
    const QString folder = QFile::decodeName(variable);
    if (!QDir::isAbsolutePath(folder)) {
        return QStringLiteral("the runtime folder %1 is not an absolute path").arg(folder);
    }
    struct stat info {};
    if (::lstat(variable, &info) != 0) {
        return QStringLiteral("the runtime folder %1: %2")
            .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (S_ISLNK(info.st_mode)) {
        return QStringLiteral("the runtime folder %1 is a symbolic link").arg(folder);
    }
    if (!S_ISDIR(info.st_mode)) {
        return QStringLiteral("the runtime folder %1 is not a folder").arg(folder);
    }
    if (info.st_uid != ::geteuid()) {
        return QStringLiteral("the runtime folder %1 belongs to another user").arg(folder);
    }
    // What the folder must be for Qt to take it, and what keeps others from the lock.
    if ((info.st_mode & 07777) != 0700) {
        return QStringLiteral("the runtime folder %1 has mode %2, not 0700")
            .arg(folder)
            .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
    }
    return std::nullopt;
}

SingleInstance::Outcome SingleInstance::claim() {
    const auto refuse = [this](const QString& why) {
        if (lock_ >= 0) {
            ::close(lock_);
            lock_ = -1;
        }
        qWarning().noquote() << refusalText(why);
        return Outcome::unavailable;
    };
    // Qt gives no runtime folder when the one it finds is not the user's own.
    if (!QDir::isAbsolutePath(path_)) {
        return refuse(QStringLiteral("no private runtime folder"));
    }
    // Anyone else who can write the folder could take the lock's name or the socket's.
    const QString folder = QFileInfo(lockPath_).absolutePath();
    struct stat place {};
    if (::lstat(QFile::encodeName(folder).constData(), &place) != 0 || !S_ISDIR(place.st_mode) ||
        place.st_uid != ::getuid() || (place.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return refuse(QStringLiteral("the folder %1 is not the user's own").arg(folder));
    }
    // The lock is the instance: it goes with the process however that ends, and of two
    // starts at the same moment exactly one takes it. O_NONBLOCK: a pipe put in its place
    // must not hold the start.
    lock_ = ::open(QFile::encodeName(lockPath_).constData(),
                   O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (lock_ < 0) {
        return refuse(
            QStringLiteral("%1: %2").arg(lockPath_, QString::fromLocal8Bit(std::strerror(errno))));
    }
    struct stat info {};
    if (::fstat(lock_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) {
        return refuse(QStringLiteral("%1 is not a file of the user's own").arg(lockPath_));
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
        qWarning().noquote() << QStringLiteral(
                                    "Another Spendlark instance holds the lock %1 but does not "
                                    "answer; this start ends.")
                                    .arg(lockPath_);
        return Outcome::busy;
    }
    // Holding the lock, whatever is at the socket path is stale: an instance that died left
    // it, or it was put there by someone else. Either way it is replaced, never written to.
    QLocalServer::removeServer(path_);
    if (!server_.listen(path_)) {
        // Still the one instance: later starts find the lock taken and say that it does not
        // answer.
        qWarning().noquote() << "Single-instance socket unavailable:" << server_.errorString();
    }
    return Outcome::primary;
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
    // A connection is taken by the kernel even when the instance is stopped or hung; only
    // its reply shows that it took the request.
    const QDeadlineTimer replyDeadline(handOverTimeoutMs);
    QByteArray reply;
    while (reply.size() < reopenReply.size() && !replyDeadline.hasExpired() &&
           (socket.bytesAvailable() > 0 ||
            socket.waitForReadyRead(static_cast<int>(replyDeadline.remainingTime())))) {
        reply += socket.read(reopenReply.size() - reply.size());
    }
    socket.abort();
    return reply == reopenReply;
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
