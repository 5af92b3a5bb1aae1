// Linux: pkexec runs the setup script and the placing helper as root; the
// relaunched copy takes over once this process is gone, since only one
// instance runs per session.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include "installer/installer.h"
#include "installer/place.h"
#include "installer/platform.h"
#include "installer/run_process.h"

namespace halvex::installer {

std::optional<QString> pkexecResult(bool started, int exitCode, const QString& standardError) {
  if (!started) return QString::fromUtf8(kNotAuthorized);
  switch (exitCode) {
    case 0:
      return std::nullopt;
    case 126:  // the authentication dialog was dismissed
      return QString::fromLatin1(kCancelled);
    case 127:  // not authorised, or no authentication agent
      return QString::fromUtf8(kNotAuthorized);
    default: {
      QString line = lastLine(standardError);
      if (line.isEmpty()) return QString::fromUtf8(kSetupFailed);
      return line;
    }
  }
}

bool rootOwnedPath(const QString& path) {
  const QByteArray p = QFile::encodeName(path);
  if (!p.startsWith('/')) return false;
  QByteArray walked;
  for (const QByteArray& part : p.split('/')) {
    if (part == "." || part == "..") return false;
    if (!part.isEmpty()) walked += '/' + part;
    struct stat st {};
    if (::lstat(walked.isEmpty() ? "/" : walked.constData(), &st) != 0) return false;
    if (st.st_uid != 0 || (st.st_mode & 022) != 0) return false;
    if (!S_ISDIR(st.st_mode) && !(S_ISREG(st.st_mode) && walked == p)) return false;
  }
  return true;
}

QString placeHelperFor(const Bundle& bundle) {
  // A placed copy is root's and cannot be swapped by the user between the
  // prompt and its run; a bundle elsewhere can, so its helper serves only
  // the first move, which the administrator approves by its path.
  const QString placed = QString::fromLatin1(kLinuxPlace) + QStringLiteral("/bin/halvex-vpn-place");
  if (rootOwnedPath(placed)) return placed;
  return bundle.placeHelperPath();
}

void awaitReplacedCopy() {
  bool ok = false;
  const qint64 pid = qEnvironmentVariableIntValue(kReplacesEnv, &ok);
  qunsetenv(kReplacesEnv);
  if (!ok || pid <= 1) return;
  for (int i = 0; i < 100 && ::kill(static_cast<pid_t>(pid), 0) == 0; ++i) QThread::msleep(100);
}

namespace {

class LinuxPlatform final : public Platform {
 public:
  std::optional<QString> runSetup(const Bundle& bundle, const QString& script) const override {
    ProcessResult r = runProcess(QStringLiteral("pkexec"), {QStringLiteral("/bin/sh"), script, bundle.path});
    return pkexecResult(r.started, r.exitCode, r.standardError);
  }

  std::optional<QString> copyIntoPlace(const Bundle& bundle) const override {
    const QString helper = placeHelperFor(bundle);
    if (!QFileInfo(helper).isFile()) return moveFailedMessage(bundle);
    ProcessResult r = runProcess(QStringLiteral("pkexec"), {helper, bundle.path, QString::fromLatin1(kLinuxPlace)});
    if (r.started && r.exitCode == 0) return std::nullopt;
    if (r.started && r.exitCode == 126) return QString::fromLatin1(kCancelled);
    return moveFailedMessage(bundle);
  }

  bool relaunch(const Bundle&) const override {
    QProcess p;
    p.setProgram(QString::fromLatin1(kLinuxPlace) + QStringLiteral("/bin/halvex-vpn-app"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kReplacesEnv), QString::number(QCoreApplication::applicationPid()));
    p.setProcessEnvironment(env);
    return p.startDetached();
  }

  QString moveFailedMessage(const Bundle&) const override {
    return QStringLiteral("Não foi possível mover. Copie a pasta do Halvex VPN para %1.")
        .arg(QString::fromLatin1(kLinuxPlace));
  }
};

}  // namespace

std::shared_ptr<const Platform> linuxPlatform() { return std::make_shared<LinuxPlatform>(); }

std::shared_ptr<const Platform> platformFor(Os os) { return os == Os::macOS ? macosPlatform() : linuxPlatform(); }

}  // namespace halvex::installer
