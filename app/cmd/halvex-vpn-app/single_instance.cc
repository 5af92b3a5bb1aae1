#include "single_instance.h"

#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

namespace halvex::app {
namespace {

constexpr int kWaitMs = 2000;
const QByteArray kShow = "show\n";
const QByteArray kShown = "shown\n";

}  // namespace

QString SingleInstance::defaultName() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir(runtime).exists()) return runtime + QStringLiteral("/halvex-vpn-app");
  return QStringLiteral("halvex-vpn-app-%1").arg(::getuid());
}

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_.nextPendingConnection()) serve(s);
  });
}

SingleInstance::Claim SingleInstance::claim() {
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
  socket.write(kShow);
  socket.waitForBytesWritten(kWaitMs);
  while (socket.bytesAvailable() < kShown.size() && socket.waitForReadyRead(kWaitMs)) {
  }
  return true;
}

void SingleInstance::serve(QLocalSocket* socket) {
  socket->setParent(this);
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
