#include "single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

namespace halvex::app {
namespace {

constexpr int kWaitMs = 2000;
const QByteArray kShow = "show\n";
const QByteArray kShown = "shown\n";

// The user id at the other end of a connected local socket, or -1.
long long peerUid(qintptr fd) {
#if defined(SO_PEERCRED)
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return cred.uid;
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(static_cast<int>(fd), &uid, &gid) != 0) return -1;
  return uid;
#endif
}

bool sameUser(const QLocalSocket& socket) { return peerUid(socket.socketDescriptor()) == ::getuid(); }

// A directory only this user can enter: made 0700 when missing; one that is a
// link, belongs to someone else or lets others in is not used.
bool privateDirectory(const QByteArray& path) {
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(path.constData(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

QString SingleInstance::defaultName() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir(runtime).exists()) return runtime + QStringLiteral("/halvex-vpn-app");
  // Others can create names in the temporary directory before us: a few
  // fixed alternatives, the same for every copy of this user, and none when
  // all are taken.
  const QString base = QDir::tempPath() + QStringLiteral("/halvex-vpn-app-%1").arg(::getuid());
  for (int i = 0; i < 8; ++i) {
    const QString dir = i == 0 ? base : base + QStringLiteral(".%1").arg(i);
    if (privateDirectory(QFile::encodeName(dir))) return dir + QStringLiteral("/socket");
  }
  return {};
}


SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_.nextPendingConnection()) serve(s);
  });
}

SingleInstance::Claim SingleInstance::claim() {
  if (name_.isEmpty()) return Claim::first;
  // Two copies started at once must not both take the socket over.
  const QString lockDir = name_.contains(QLatin1Char('/')) ? QFileInfo(name_).absolutePath() : QDir::tempPath();
  QLockFile lock(lockDir + QLatin1Char('/') + QFileInfo(name_).fileName() + QStringLiteral(".lock"));
  lock.tryLock(kWaitMs);
  if (askRunningCopy()) return Claim::alreadyRunning;
  // Nobody answers: a socket file left by a copy that crashed.
  QLocalServer::removeServer(name_);
  server_.listen(name_);
  return Claim::first;
}

bool SingleInstance::askRunningCopy() {
  QLocalSocket socket;
  socket.connectToServer(name_);
  // A crashed copy's socket refuses the connection; an accepted one means a
  // live process listens there, and taking its socket over would leave two
  // copies running, so a busy copy that answers late still counts as running.
  if (!socket.waitForConnected(kWaitMs)) return false;
  // Someone else listening there is not our copy.
  if (!sameUser(socket)) return false;
  socket.write(kShow);
  socket.waitForBytesWritten(kWaitMs);
  while (socket.bytesAvailable() < kShown.size() && socket.waitForReadyRead(kWaitMs)) {
  }
  return true;
}

void SingleInstance::serve(QLocalSocket* socket) {
  socket->setParent(this);
  if (!sameUser(*socket)) {
    socket->abort();
    socket->deleteLater();
    return;
  }
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
    // One short request line; anything longer or different is dropped.
    if (socket->bytesAvailable() > 64) {
      socket->abort();
      return;
    }
    if (!socket->canReadLine()) return;
    if (socket->readLine() == kShow) {
      emit showRequested();
      socket->write(kShown);
      socket->flush();
    }
    socket->disconnectFromServer();
  });
}

}  // namespace halvex::app
