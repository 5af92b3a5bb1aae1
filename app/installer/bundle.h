#pragma once
// Where the running app lives, what its bundle carries and where it must be.
// A plain value, so tests point every path into a temporary directory.
#include <QString>
#include <optional>

namespace halvex::installer {

enum class Os { macOS, Linux };

// The system this process runs on (decided at run time, like the agent's backends).
Os runningOs();

struct Bundle {
  Os os = Os::Linux;
  // The running bundle: "….app" on macOS; on Linux the parent of the folder
  // that holds the program (<bundle>/bin/halvex-vpn-app).
  QString path;
  // The bundle's short version; "dev" when it carries none.
  QString version;
  // The one place the app works from: "/Applications/Halvex VPN.app" or
  // "/opt/halvex-vpn"; HALVEX_APP_PATH replaces it.
  QString requiredPath;
  // The agent's support directory, where setup writes "VERSION";
  // HALVEX_SUPPORT_DIR replaces it.
  QString supportDir;

  // The setup script's place inside the bundle, and the script when it is there.
  QString setupScriptPath() const;
  std::optional<QString> setupScript() const;
  // The installed service's version file.
  QString versionFile() const;
  // Linux: the bundle's own helper that copies a bundle into place (used
  // only when no placed copy of it can be trusted).
  QString placeHelperPath() const;

  // This process's bundle on this system.
  static Bundle running();
  // The bundle of the program at programPath on os (HALVEX_* overrides applied).
  static Bundle forProgram(Os os, const QString& programPath);
  // The built-in places of os, before HALVEX_* overrides.
  static QString builtInRequiredPath(Os os);
  static QString builtInSupportDir(Os os);
};

// CFBundleShortVersionString of an Info.plist in XML form; none when the file,
// the key or a text value is missing.
std::optional<QString> plistShortVersion(const QString& infoPlistPath);

}  // namespace halvex::installer
