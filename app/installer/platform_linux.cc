// Linux: pkexec runs the setup script and the placing helper as root; the
// relaunched copy starts once this process is gone, since only one instance
// runs per session.
#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

#include "installer/installer.h"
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

QStringList relaunchArguments(qint64 waitForPid, const QString& program) {
  static const QString script = QStringLiteral(
      "i=0; while [ \"$1\" != 0 ] && kill -0 \"$1\" 2>/dev/null && [ \"$i\" -lt 100 ]; do sleep 0.1; i=$((i+1)); done; "
      "exec \"$2\"");
  return {QStringLiteral("-c"), script, QStringLiteral("sh"), QString::number(waitForPid), program};
}

namespace {

class LinuxPlatform final : public Platform {
 public:
  explicit LinuxPlatform(bool relaunchAfterExit) : relaunchAfterExit_(relaunchAfterExit) {}

  std::optional<QString> runSetup(const Bundle& bundle, const QString& script) const override {
    ProcessResult r = runProcess(QStringLiteral("pkexec"), {QStringLiteral("/bin/sh"), script, bundle.path});
    return pkexecResult(r.started, r.exitCode, r.standardError);
  }

  bool copyIntoPlace(const Bundle& bundle) const override {
    QString helper = bundle.placeHelperPath();
    if (!QFileInfo(helper).isFile()) return false;
    ProcessResult r = runProcess(QStringLiteral("pkexec"), {helper, bundle.path, bundle.requiredPath});
    return r.started && r.exitCode == 0;
  }

  void relaunch(const Bundle& bundle) const override {
    qint64 pid = relaunchAfterExit_ ? QCoreApplication::applicationPid() : 0;
    QProcess::startDetached(QStringLiteral("/bin/sh"), relaunchArguments(pid, bundle.requiredProgram()));
  }

  QString moveFailedMessage(const Bundle& bundle) const override {
    return QStringLiteral("Não foi possível mover. Copie a pasta do Halvex VPN para %1.").arg(bundle.requiredPath);
  }

 private:
  bool relaunchAfterExit_;
};

}  // namespace

std::shared_ptr<const Platform> linuxPlatform(bool relaunchAfterExit) {
  return std::make_shared<LinuxPlatform>(relaunchAfterExit);
}

std::shared_ptr<const Platform> platformFor(Os os) { return os == Os::macOS ? macosPlatform() : linuxPlatform(); }

}  // namespace halvex::installer
