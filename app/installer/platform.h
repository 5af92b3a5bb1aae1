#pragma once
// The system-specific half of the installer: the privileged setup run, the
// copy into the required place and the relaunch. Both are compiled on every
// system; Installer picks one at run time.
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "installer/bundle.h"

namespace halvex::installer {

class Platform {
 public:
  virtual ~Platform() = default;
  // Blocking; runs off the GUI thread. None on success, "cancelled", or a
  // message for the user.
  virtual std::optional<QString> runSetup(const Bundle& bundle, const QString& script) const = 0;
  // Blocking; copies bundle.path to bundle.requiredPath. False when the copy
  // failed (an older copy at the required place is then left as it was).
  virtual bool copyIntoPlace(const Bundle& bundle) const = 0;
  // Starts the copy at the required place as a new instance.
  virtual void relaunch(const Bundle& bundle) const = 0;
  // The message of a failed move, in this system's words.
  virtual QString moveFailedMessage(const Bundle& bundle) const = 0;
};

// macOS: the administrator-privileges AppleScript through osascript, the copy
// in-process, the relaunch through open(1).
std::shared_ptr<const Platform> macosPlatform(QString osascript = QStringLiteral("/usr/bin/osascript"),
                                              QString open = QStringLiteral("/usr/bin/open"));
// Linux: pkexec (found through PATH) runs the setup script and the bundle's
// placing helper. The relaunched copy waits for this process to end, since
// only one instance runs per session; tests that outlive the move turn that off.
std::shared_ptr<const Platform> linuxPlatform(bool relaunchAfterExit = true);
std::shared_ptr<const Platform> platformFor(Os os);

// /bin/sh arguments that wait (at most about 10 s) for waitForPid to end,
// then run program; pid 0 waits for nothing.
QStringList relaunchArguments(qint64 waitForPid, const QString& program);

// A text as one single-quoted shell word.
QString shellQuote(const QString& text);
// The AppleScript source that runs the setup script as root with the bundle
// path as its argument, behind the administrator password prompt.
QString setupAppleScript(const QString& script, const QString& bundlePath);
// The osascript outcome as the installer's result.
std::optional<QString> osascriptResult(int exitCode, const QString& standardError);
// The pkexec outcome as the installer's result.
std::optional<QString> pkexecResult(bool started, int exitCode, const QString& standardError);

// Linux message when pkexec could not get the administrator's consent.
inline constexpr char kNotAuthorized[] = "Não foi possível obter a permissão de administrador para instalar o serviço.";

}  // namespace halvex::installer
