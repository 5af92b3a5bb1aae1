// macOS: the administrator-privileges AppleScript through osascript, the copy
// in-process (the Applications folder is the user's to write), open(1) to
// start the new copy. Compiled everywhere so it is tested on Linux too.
#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>

#include "installer/installer.h"
#include "installer/place.h"
#include "installer/platform.h"
#include "installer/run_process.h"

namespace halvex::installer {

QString shellQuote(const QString& text) {
  QString quoted = text;
  quoted.replace(QLatin1String("'"), QLatin1String("'\\''"));
  return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString setupAppleScript(const QString& script, const QString& bundlePath) {
  QString command = QStringLiteral("/bin/sh ") + shellQuote(script) + QLatin1Char(' ') + shellQuote(bundlePath);
  command.replace(QLatin1String("\\"), QLatin1String("\\\\"));
  command.replace(QLatin1String("\""), QLatin1String("\\\""));
  return QStringLiteral("do shell script \"") + command +
         QStringLiteral("\" with administrator privileges with prompt "
                        "\"O Halvex VPN precisa instalar o serviço que cria a conexão VPN.\"");
}

std::optional<QString> osascriptResult(int exitCode, const QString& standardError) {
  if (exitCode == 0) return std::nullopt;
  // osascript reports "<range>: execution error: <message> (<number>)".
  static const QRegularExpression error(QStringLiteral(R"(execution error: (.*) \((-?\d+)\)\s*$)"),
                                        QRegularExpression::DotMatchesEverythingOption);
  auto m = error.match(standardError);
  if (!m.hasMatch()) return QString::fromUtf8(kSetupFailed);
  if (m.captured(2) == QLatin1String("-128")) return QString::fromLatin1(kCancelled);
  QString message = m.captured(1).trimmed();
  if (message.isEmpty()) return QString::fromUtf8(kSetupFailed);
  return message;
}

namespace {

class MacosPlatform final : public Platform {
 public:
  MacosPlatform(QString osascript, QString open, QString appPath)
      : osascript_(std::move(osascript)), open_(std::move(open)), appPath_(std::move(appPath)) {}

  std::optional<QString> runSetup(const Bundle& bundle, const QString& script) const override {
    ProcessResult r = runProcess(osascript_, {QStringLiteral("-e"), setupAppleScript(script, bundle.path)});
    if (!r.started) return QString::fromUtf8(kSetupFailed);
    return osascriptResult(r.exitCode, r.standardError);
  }

  std::optional<QString> copyIntoPlace(const Bundle& bundle) const override {
    if (placeTree(bundle.path.toStdString(), appPath_.toStdString(), false)) return moveFailedMessage(bundle);
    return std::nullopt;
  }

  bool relaunch(const Bundle&) const override {
    // A new instance, even while this one still runs; it waits for this one
    // to end before it claims its single instance.
    ProcessResult r = runProcess(
        open_, {QStringLiteral("-n"), QStringLiteral("--env"),
                QStringLiteral("%1=%2").arg(QString::fromLatin1(kReplacesEnv)).arg(QCoreApplication::applicationPid()),
                appPath_});
    return r.started && r.exitCode == 0;
  }

  QString moveFailedMessage(const Bundle&) const override {
    return QStringLiteral("Não foi possível mover. Arraste o Halvex VPN para a pasta Aplicativos.");
  }

 private:
  QString osascript_;
  QString open_;
  QString appPath_;
};

}  // namespace

std::shared_ptr<const Platform> macosPlatform(QString osascript, QString open, QString appPath) {
  return std::make_shared<MacosPlatform>(std::move(osascript), std::move(open), std::move(appPath));
}

}  // namespace halvex::installer
