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
  // Blocking; copies bundle.path to this system's required place (built in,
  // never bundle.requiredPath: an environment variable must not steer a
  // privileged copy). None on success, "cancelled", or what failed (an older
  // copy at the required place is then left as it was).
  virtual std::optional<QString> copyIntoPlace(const Bundle& bundle) const = 0;
  // Starts the copy at the required place as a new instance that takes over
  // from this process once it has ended. False when it could not be started.
  virtual bool relaunch(const Bundle& bundle) const = 0;
  // The message of a failed move, in this system's words.
  virtual QString moveFailedMessage(const Bundle& bundle) const = 0;
};

// macOS: the administrator-privileges AppleScript through osascript, the copy
// in-process, the relaunch through open(1).
std::shared_ptr<const Platform> macosPlatform(QString osascript = QStringLiteral("/usr/bin/osascript"),
                                              QString open = QStringLiteral("/usr/bin/open"),
                                              QString appPath = Bundle::builtInRequiredPath(Os::macOS));
// Linux: pkexec (found through PATH) runs the setup script and the placing
// helper: the one already placed at the required place when it is root's
// alone, the bundle's own only for a first move.
std::shared_ptr<const Platform> linuxPlatform();
std::shared_ptr<const Platform> platformFor(Os os);

// The environment variable that tells a relaunched copy which process it
// replaces; it waits (at most about 10 s) for that one to end before it
// claims its single instance.
inline constexpr char kReplacesEnv[] = "HALVEX_APP_REPLACES";
// Called first by a starting app: waits for the copy it replaces, if any.
void awaitReplacedCopy();
// The placing helper to run as root for a Linux move: the placed one when
// the path to it is root's alone, otherwise the bundle's.
QString placeHelperFor(const Bundle& bundle);
// Whether every component of path is root's and not writable by group or
// others, and path itself a regular file or folder (no link anywhere).
bool rootOwnedPath(const QString& path);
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
