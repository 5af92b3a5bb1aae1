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

namespace {

class LinuxPlatform final : public Platform {
 public:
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
    // Waits (boundedly) for this process to end, then becomes the new copy.
    static const QString script = QStringLiteral(
        "i=0; while kill -0 \"$1\" 2>/dev/null && [ \"$i\" -lt 100 ]; do sleep 0.1; i=$((i+1)); done; exec \"$2\"");
    QProcess::startDetached(QStringLiteral("/bin/sh"),
                            {QStringLiteral("-c"), script, QStringLiteral("sh"),
                             QString::number(QCoreApplication::applicationPid()), bundle.requiredProgram()});
  }

  QString moveFailedMessage(const Bundle& bundle) const override {
    return QStringLiteral("Não foi possível mover. Copie a pasta do Halvex VPN para %1.").arg(bundle.requiredPath);
  }
};

}  // namespace

std::shared_ptr<const Platform> linuxPlatform() { return std::make_shared<LinuxPlatform>(); }

std::shared_ptr<const Platform> platformFor(Os os) { return os == Os::macOS ? macosPlatform() : linuxPlatform(); }

}  // namespace halvex::installer
