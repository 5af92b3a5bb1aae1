#include "installer/installer.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringDecoder>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

namespace halvex::installer {

namespace {

// Setup and copies wait for a password prompt: keep them off the pool the
// rest of the app shares.
QThreadPool& installerPool() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;
    p->setMaxThreadCount(2);
    return p;
  }();
  return *pool;
}

}  // namespace

Installer::Installer() : Installer(Bundle::running(), platformFor(runningOs())) {}

Installer::Installer(Bundle bundle, std::shared_ptr<const Platform> platform)
    : bundle_(std::move(bundle)), platform_(std::move(platform)), quit_([] { QCoreApplication::quit(); }) {}

std::optional<QString> Installer::installedVersion() const {
  QFile file(bundle_.versionFile());
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return std::nullopt;
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8(bytes);
  if (utf8.hasError()) return std::nullopt;
  return text.trimmed();
}

Status Installer::status() const {
  if (bundle_.path != bundle_.requiredPath) return Status::moveToApplications;
  if (installedVersion() == bundle_.version) return Status::ready;
  return Status::needsSetup;
}

// The operations copy what they need before suspending, so they never touch
// this Installer after it: its owner may be gone by then.

QCoro::Task<std::optional<QString>> Installer::install() const {
  auto script = bundle_.setupScript();
  if (!script) co_return QString::fromUtf8(kIncompleteInstall);
  // Named futures: see the note in the agent client.
  QFuture<std::optional<QString>> future =
      QtConcurrent::run(&installerPool(), [bundle = bundle_, platform = platform_, script = *script] {
        return platform->runSetup(bundle, script);
      });
  std::optional<QString> result = co_await future;
  co_return result;
}

QCoro::Task<std::optional<QString>> Installer::moveToApplications() const {
  Bundle bundle = bundle_;
  std::shared_ptr<const Platform> platform = platform_;
  std::function<void()> quit = quit_;
  QFuture<std::optional<QString>> future =
      QtConcurrent::run(&installerPool(), [bundle, platform] { return platform->copyIntoPlace(bundle); });
  std::optional<QString> placed = co_await future;
  if (placed) co_return placed;
  // Quit only once the new copy runs: otherwise the user would be left with
  // no app at all.
  if (!platform->relaunch(bundle)) co_return QString::fromUtf8(kRelaunchFailed);
  QTimer::singleShot(0, QCoreApplication::instance(), quit);
  co_return std::nullopt;
}

}  // namespace halvex::installer
