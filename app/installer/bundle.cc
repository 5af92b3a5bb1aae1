/*
 * Derives a Bundle value from the location of a program file. Bundle::running() hands the system
 * and the process's own path to forProgram(), which climbs from the program's folder to the bundle
 * root, picks up the version and settles the two outside places from the environment or the
 * built-in defaults. The path getters then join text onto those fields; setupScript() also looks
 * at the disk.
 */
#include "installer/bundle.h"


#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>
#include <cstring>

#include "base/os.h"
#include "installer/place.h"

namespace halvex::installer {

namespace {

QString setting(const char* env, const QString& builtIn) {
  // A variable set to the empty string counts as unset, so the built-in path stays in force.
  QString v = qEnvironmentVariable(env);
  return v.isEmpty() ? builtIn : v;
}

QString programPath() {
  // applicationFilePath() needs an application object; before one exists, the /proc link is
  // resolved instead.
  if (QCoreApplication::instance()) return QCoreApplication::applicationFilePath();
  return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

}  // namespace

Os runningOs() { return halvex::runningOnMacOS() ? Os::macOS : Os::Linux; }

QString Bundle::setupScriptPath() const {
  return os == Os::macOS ? path + QStringLiteral("/Contents/Resources/agent/setup.sh")
                         : path + QStringLiteral("/agent/setup.sh");
}

std::optional<QString> Bundle::setupScript() const {
  QString script = setupScriptPath();
  if (!QFileInfo(script).isFile()) return std::nullopt;
  return script;
}

QString Bundle::versionFile() const { return supportDir + QStringLiteral("/VERSION"); }

QString Bundle::placeHelperPath() const { return path + QStringLiteral("/bin/halvex-vpn-place"); }


QString Bundle::builtInRequiredPath(Os os) {
  return os == Os::macOS ? QStringLiteral("/Applications/Halvex VPN.app") : QString::fromLatin1(kLinuxPlace);
}

QString Bundle::builtInSupportDir(Os os) {
  return os == Os::macOS ? QStringLiteral("/Library/Application Support/Halvex VPN")
                         : QStringLiteral("/var/lib/halvex-vpn");
}

std::optional<QString> plistShortVersion(const QString& infoPlistPath) {
  QFile file(infoPlistPath);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QXmlStreamReader xml(&file);
  // Only the top-level dictionary's keys count: <plist><dict><key>…</key><value/>.
  int depth = 0;
  // Set by one key and used at the next element, which ties a value to the key before it.
  bool wanted = false;
  while (!xml.atEnd()) {
    auto token = xml.readNext();
    if (token == QXmlStreamReader::StartElement) {
      ++depth;
      if (depth == 3 && xml.name() == QLatin1String("key")) {
        wanted = xml.readElementText() == QLatin1String("CFBundleShortVersionString");
        // readElementText() has consumed the end tag, so the EndElement branch never sees it;
        // without this step the value would be counted at depth 4 and missed.
        --depth;
      } else if (depth == 3 && wanted) {
        if (xml.name() != QLatin1String("string")) return std::nullopt;
        return xml.readElementText();
      }
    } else if (token == QXmlStreamReader::EndElement) {
      --depth;
    }
  }
  return std::nullopt;
}

Bundle Bundle::running() { return forProgram(runningOs(), programPath()); }

Bundle Bundle::forProgram(Os os, const QString& program) {
  Bundle b;
  b.os = os;
  QDir dir = QFileInfo(program).absoluteDir();  // …/bin or ….app/Contents/MacOS
  // For X.app/Contents/MacOS this reaches Contents, where Info.plist lies; the macOS branch climbs
  // once more to X.app.
  dir.cdUp();
  if (b.os == Os::macOS) {
    b.version = plistShortVersion(dir.filePath(QStringLiteral("Info.plist"))).value_or(QStringLiteral("dev"));
    dir.cdUp();
  } else {
    b.version = QStringLiteral(HALVEX_VERSION);
    if (b.version.isEmpty()) b.version = QStringLiteral("dev");
  }
  b.path = dir.absolutePath();
  b.requiredPath = setting("HALVEX_APP_PATH", builtInRequiredPath(b.os));
  b.supportDir = setting("HALVEX_SUPPORT_DIR", builtInSupportDir(b.os));
  return b;
}

}  // namespace halvex::installer
