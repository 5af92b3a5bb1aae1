// Installer on temporary bundles and version files, with fake osascript and
// pkexec programs first on PATH; the Linux moves use the real placing helper.
#include "installer/installer.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/testing/fake_agent.h"
#include "installer/place.h"

namespace halvex::installer {

void PrintTo(Status s, std::ostream* os) {
  *os << (s == Status::ready ? "ready" : s == Status::needsSetup ? "needsSetup" : "moveToApplications");
}

namespace {

namespace fs = std::filesystem;
using halvex::testing::TempDir;

void write(const fs::path& p, const std::string& data, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(p, mode);
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr auto kExecutable = fs::perms::owner_all;

// Puts fake programs first on PATH for the life of the object.
class FakePath {
 public:
  explicit FakePath(const std::string& dir) : old_(qgetenv("PATH")) {
    qputenv("PATH", QByteArray::fromStdString(dir) + ":" + old_);
  }
  ~FakePath() { qputenv("PATH", old_); }

 private:
  QByteArray old_;
};

Bundle bundleIn(const TempDir& dir, Os os = Os::Linux) {
  Bundle b;
  b.os = os;
  b.path = QString::fromStdString(dir.file("place with space"));
  b.requiredPath = b.path;
  b.version = "1.2.3";
  b.supportDir = QString::fromStdString(dir.file("support"));
  return b;
}

std::optional<QString> installWith(const Installer& installer) { return QCoro::waitFor(installer.install()); }

TEST(InstallerTest, StatusFromPlaceAndVersionFile) {
  struct Case {
    const char* name;
    bool inPlace;
    const char* bundleVersion;
    std::optional<std::string> versionFile;
    Status want;
  };
  const Case cases[] = {
      {"same version with a line break", true, "1.2.3", "1.2.3\n", Status::ready},
      {"surrounding white space", true, "1.2.3", " \t1.2.3\r\n\n", Status::ready},
      {"other version", true, "1.2.3", "1.2.2\n", Status::needsSetup},
      {"empty file", true, "1.2.3", "", Status::needsSetup},
      {"missing file", true, "1.2.3", std::nullopt, Status::needsSetup},
      {"not UTF-8", true, "1.2.3", "1.2.3\xff", Status::needsSetup},
      {"bundle without version matches only dev", true, "dev", "dev\n", Status::ready},
      {"elsewhere, whatever the file says", false, "1.2.3", "1.2.3\n", Status::moveToApplications},
      {"elsewhere without a file", false, "1.2.3", std::nullopt, Status::moveToApplications},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Bundle b = bundleIn(dir);
    b.version = c.bundleVersion;
    if (!c.inPlace) b.requiredPath = b.path + "/../Halvex VPN";  // same place spelt otherwise counts as elsewhere
    if (c.versionFile) write(b.versionFile().toStdString(), *c.versionFile);
    Installer installer(b, linuxPlatform(false));
    EXPECT_EQ(installer.status(), c.want);
  }
}

TEST(InstallerTest, InstalledVersionIsTheTrimmedFile) {
  TempDir dir;
  Bundle b = bundleIn(dir);
  Installer installer(b, linuxPlatform(false));
  EXPECT_EQ(installer.installedVersion(), std::nullopt);
  write(b.versionFile().toStdString(), "");
  EXPECT_EQ(installer.installedVersion(), QString(""));
  write(b.versionFile().toStdString(), "\n0.2.0 \n");
  EXPECT_EQ(installer.installedVersion(), QString("0.2.0"));
}

TEST(InstallerTest, RunningBundleOnLinuxIsTheParentOfTheProgramFolder) {
  qputenv("HALVEX_APP_PATH", "/somewhere/halvex-vpn");
  qputenv("HALVEX_SUPPORT_DIR", "/somewhere/support");
  Bundle b = Bundle::running();
  qunsetenv("HALVEX_APP_PATH");
  qunsetenv("HALVEX_SUPPORT_DIR");
  EXPECT_EQ(b.path, QFileInfo(QCoreApplication::applicationDirPath() + "/..").canonicalFilePath());
  EXPECT_EQ(b.version, HALVEX_VERSION);
  EXPECT_EQ(b.requiredPath, "/somewhere/halvex-vpn");
  EXPECT_EQ(b.versionFile(), "/somewhere/support/VERSION");
  EXPECT_EQ(b.setupScriptPath(), b.path + "/agent/setup.sh");
  EXPECT_EQ(Bundle::running().requiredPath, "/opt/halvex-vpn");
  EXPECT_EQ(Bundle::builtInSupportDir(Os::Linux), "/var/lib/halvex-vpn");
  EXPECT_EQ(Bundle::builtInRequiredPath(Os::macOS), "/Applications/Halvex VPN.app");
}

TEST(InstallerTest, MacBundleIsTheAppAroundTheProgram) {
  TempDir dir;
  const std::string app = dir.file("Halvex VPN.app");
  write(app + "/Contents/Info.plist",
        R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
        "<key>CFBundleShortVersionString</key><string>0.2.0</string></dict></plist>");
  Bundle b = Bundle::forProgram(Os::macOS, QString::fromStdString(app + "/Contents/MacOS/Halvex VPN"));
  EXPECT_EQ(b.path, QString::fromStdString(app));
  EXPECT_EQ(b.version, "0.2.0");
  EXPECT_EQ(b.setupScriptPath(), QString::fromStdString(app + "/Contents/Resources/agent/setup.sh"));
  EXPECT_EQ(b.requiredPath, "/Applications/Halvex VPN.app");
  EXPECT_EQ(b.versionFile(), "/Library/Application Support/Halvex VPN/VERSION");
  fs::remove(app + "/Contents/Info.plist");
  EXPECT_EQ(Bundle::forProgram(Os::macOS, QString::fromStdString(app + "/Contents/MacOS/Halvex VPN")).version, "dev");
}

TEST(InstallerTest, InfoPlistShortVersion) {
  TempDir dir;
  auto plist = [&](const std::string& dict) {
    std::string path = dir.file("Info.plist");
    write(path, R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" + dict + "</dict></plist>");
    return plistShortVersion(QString::fromStdString(path));
  };
  EXPECT_EQ(plist("<key>CFBundleName</key><string>Halvex VPN</string>"
                  "<key>CFBundleShortVersionString</key><string>0.2.0</string>"),
            QString("0.2.0"));
  EXPECT_EQ(plist("<key>CFBundleName</key><string>Halvex VPN</string>"), std::nullopt);
  EXPECT_EQ(plist("<key>CFBundleShortVersionString</key><integer>2</integer>"), std::nullopt);
  EXPECT_EQ(plist("<key>Nested</key><dict><key>CFBundleShortVersionString</key><string>9</string></dict>"), std::nullopt);
  EXPECT_EQ(plistShortVersion(QString::fromStdString(dir.file("missing.plist"))), std::nullopt);
}

TEST(InstallerTest, AppleScriptCarriesBothPathsIntact) {
  const QString tail =
      "\" with administrator privileges with prompt \"O Halvex VPN precisa instalar o serviço que cria a conexão VPN.\"";
  EXPECT_EQ(setupAppleScript("/Applications/Halvex VPN.app/Contents/Resources/agent/setup.sh",
                             "/Applications/Halvex VPN.app"),
            "do shell script \"/bin/sh '/Applications/Halvex VPN.app/Contents/Resources/agent/setup.sh' "
            "'/Applications/Halvex VPN.app'" +
                tail);
  // ' is closed, escaped and reopened for the shell; " and \ are escaped for
  // AppleScript, backslashes first.
  EXPECT_EQ(setupAppleScript("/tmp/it's/setup.sh", "/tmp/a \"b\" \\c"),
            "do shell script \"/bin/sh '/tmp/it'\\\\''s/setup.sh' '/tmp/a \\\"b\\\" \\\\c'" + tail);
  EXPECT_EQ(shellQuote("a'b"), "'a'\\''b'");
}

TEST(InstallerTest, MissingSetupScriptRunsNothing) {
  TempDir dir;
  write(dir.file("bin/pkexec"), "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n", kExecutable);
  FakePath path(dir.file("bin"));
  Installer installer(bundleIn(dir), linuxPlatform(false));
  EXPECT_EQ(installWith(installer), QString(kIncompleteInstall));
  EXPECT_FALSE(fs::exists(dir.file("bin/ran")));
}

// osascript as macOS answers: the fake records its arguments and prints what
// the case asks on standard error.
TEST(InstallerTest, OsascriptOutcomes) {
  struct Case {
    const char* name;
    int exit;
    std::string standardError;
    std::optional<QString> want;
  };
  const Case cases[] = {
      {"success", 0, "", std::nullopt},
      {"password dialog dismissed", 1, "0:211: execution error: User canceled. (-128)\n", QString(kCancelled)},
      {"script failed with a message", 1, "0:211: execution error: setup: no space left on device (1)\n",
       QString("setup: no space left on device")},
      {"error without a message", 1, "0:211: execution error:  (-2700)\n", QString(kSetupFailed)},
      {"nothing said", 1, "", QString(kSetupFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Bundle b = bundleIn(dir, Os::macOS);
    write(b.setupScriptPath().toStdString(), "exit 0\n");
    write(dir.file("stderr"), c.standardError);
    std::string fake = dir.file("osascript");
    write(fake,
          "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\n' \"$@\" > \"$d/args\"\ncat \"$d/stderr\" >&2\nexit " +
              std::to_string(c.exit) + "\n",
          kExecutable);
    Installer installer(b, macosPlatform(QString::fromStdString(fake)));
    EXPECT_EQ(installWith(installer), c.want);
    EXPECT_EQ(read(dir.file("args")), "-e\n" + setupAppleScript(b.setupScriptPath(), b.path).toStdString() + "\n");
  }
}

// pkexec runs the real /bin/sh on the bundle's script, or answers as polkit
// does when the prompt is dismissed or no consent can be had.
TEST(InstallerTest, PkexecOutcomes) {
  const std::string runIt = "exec \"$@\"\n";
  struct Case {
    const char* name;
    std::string pkexec;
    std::string script;
    std::optional<QString> want;
  };
  const Case cases[] = {
      {"setup ran", runIt, "mkdir -p \"$SUPPORT\" && printf '1.2.3\\n' > \"$SUPPORT/VERSION\"\n", std::nullopt},
      {"dialog dismissed", "exit 126\n", "", QString(kCancelled)},
      {"not authorised", "echo 'Error executing command as another user: Not authorized' >&2; exit 127\n", "",
       QString(kNotAuthorized)},
      {"script failed: its last line of standard error",
       runIt, "echo 'setup: starting' >&2; echo 'setup: groupadd failed' >&2; echo >&2; exit 3\n",
       QString("setup: groupadd failed")},
      {"script failed silently", runIt, "exit 1\n", QString(kSetupFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Bundle b = bundleIn(dir);
    write(b.setupScriptPath().toStdString(), c.script);
    write(dir.file("bin/pkexec"), "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n" + c.pkexec,
          kExecutable);
    FakePath path(dir.file("bin"));
    qputenv("SUPPORT", b.supportDir.toUtf8());
    Installer installer(b, linuxPlatform(false));
    EXPECT_EQ(installer.status(), Status::needsSetup);
    EXPECT_EQ(installWith(installer), c.want);
    EXPECT_EQ(read(dir.file("bin/args")),
              "/bin/sh\n" + b.setupScriptPath().toStdString() + "\n" + b.path.toStdString() + "\n");
    EXPECT_EQ(installer.status(), c.want ? Status::needsSetup : Status::ready);
  }
  qunsetenv("SUPPORT");
}

// A bundle to move: a program, a nested file and a link, and the fake app
// program that reports where it was started from.
void makeBundle(const fs::path& b, const std::string& marker) {
  write(b / "bin/halvex-vpn-app", "#!/bin/sh\necho \"$0\" > '" + marker + "'\n", kExecutable);
  write(b / "agent/setup.sh", "new setup\n");
  fs::create_symlink("setup.sh", b / "agent/link");
  fs::copy_file(PLACE_HELPER, b / "bin/halvex-vpn-place");
}

struct MoveFixture {
  TempDir dir;
  Bundle bundle;
  std::string marker = dir.file("launched");
  bool quit = false;

  explicit MoveFixture(Os os) {
    bundle.os = os;
    bundle.path = QString::fromStdString(dir.file("Downloads/halvex-vpn"));
    bundle.requiredPath = QString::fromStdString(dir.file("opt/halvex-vpn"));
    bundle.version = "1.2.3";
    bundle.supportDir = QString::fromStdString(dir.file("support"));
    makeBundle(bundle.path.toStdString(), marker);
    // The older copy already in place.
    write(dir.file("opt/halvex-vpn/agent/setup.sh"), "old setup\n");
    write(dir.file("opt/halvex-vpn/old-only"), "old\n");
    write(dir.file("bin/pkexec"), "#!/bin/sh\nexec \"$@\"\n", kExecutable);
    write(dir.file("bin/open"), "#!/bin/sh\n[ \"$1\" = -n ] && exec \"$2/bin/halvex-vpn-app\"\n", kExecutable);
  }

  std::optional<QString> move(std::shared_ptr<const Platform> platform) {
    FakePath path(dir.file("bin"));
    Installer installer(bundle, std::move(platform));
    installer.setQuitAction([this] { quit = true; });
    auto result = QCoro::waitFor(installer.moveToApplications());
    if (!result) halvex::testing::waitUntil([&] { return quit && fs::exists(marker); });
    return result;
  }

  std::vector<std::string> optEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.file("opt"))) names.push_back(e.path().filename().string());
    return names;
  }
};

TEST(InstallerTest, MoveReplacesAnOlderCopyAndRelaunchesFromThere) {
  for (Os os : {Os::Linux, Os::macOS}) {
    SCOPED_TRACE(os == Os::Linux ? "linux" : "macos");
    MoveFixture f(os);
    auto platform = os == Os::Linux ? linuxPlatform(false) : macosPlatform("/bin/false", QString::fromStdString(f.dir.file("bin/open")));
    EXPECT_EQ(f.move(platform), std::nullopt);
    const std::string placed = f.dir.file("opt/halvex-vpn");
    EXPECT_EQ(read(placed + "/agent/setup.sh"), "new setup\n");
    EXPECT_EQ(fs::read_symlink(placed + "/agent/link"), "setup.sh");
    EXPECT_TRUE(fs::status(placed + "/bin/halvex-vpn-app").permissions() == kExecutable);
    EXPECT_FALSE(fs::exists(placed + "/old-only"));
    EXPECT_THAT(f.optEntries(), ::testing::ElementsAre("halvex-vpn"));  // no copy left beside it
    EXPECT_TRUE(fs::exists(f.bundle.path.toStdString() + "/bin/halvex-vpn-app"));  // the running copy stays
    EXPECT_TRUE(f.quit);
    EXPECT_EQ(read(f.marker), placed + "/bin/halvex-vpn-app\n");
  }
}

TEST(InstallerTest, MoveIntoAnEmptyPlace) {
  MoveFixture f(Os::Linux);
  fs::remove_all(f.dir.file("opt/halvex-vpn"));
  EXPECT_EQ(f.move(linuxPlatform(false)), std::nullopt);
  EXPECT_EQ(read(f.dir.file("opt/halvex-vpn/agent/setup.sh")), "new setup\n");
}

TEST(InstallerTest, FailedCopyLeavesTheOlderCopyIntact) {
  for (Os os : {Os::Linux, Os::macOS}) {
    SCOPED_TRACE(os == Os::Linux ? "linux" : "macos");
    MoveFixture f(os);
    // A named pipe cannot be copied: the copy stops half-way, after some
    // files are already across.
    ASSERT_EQ(::mkfifo((f.bundle.path + "/zz-pipe").toUtf8().constData(), 0600), 0);
    auto platform = os == Os::Linux ? linuxPlatform(false) : macosPlatform("/bin/false", QString::fromStdString(f.dir.file("bin/open")));
    auto result = f.move(platform);
    EXPECT_EQ(result, os == Os::Linux ? "Não foi possível mover. Copie a pasta do Halvex VPN para " + f.bundle.requiredPath + "."
                                      : QString("Não foi possível mover. Arraste o Halvex VPN para a pasta Aplicativos."));
    EXPECT_EQ(read(f.dir.file("opt/halvex-vpn/agent/setup.sh")), "old setup\n");
    EXPECT_EQ(read(f.dir.file("opt/halvex-vpn/old-only")), "old\n");
    EXPECT_THAT(f.optEntries(), ::testing::ElementsAre("halvex-vpn"));
    EXPECT_FALSE(f.quit);
  }
}

TEST(InstallerTest, MoveWithoutThePlacingHelperFails) {
  MoveFixture f(Os::Linux);
  fs::remove(f.bundle.placeHelperPath().toStdString());
  EXPECT_TRUE(f.move(linuxPlatform(false)).has_value());
  EXPECT_EQ(read(f.dir.file("opt/halvex-vpn/old-only")), "old\n");
}

TEST(InstallerTest, RelaunchWaitsForTheOldProcessToEnd) {
  TempDir dir;
  QProcess old;
  old.start("/bin/sleep", {"0.5"});
  ASSERT_TRUE(old.waitForStarted());
  const std::string pid = std::to_string(old.processId());
  write(dir.file("app"),
        "#!/bin/sh\nif kill -0 " + pid + " 2>/dev/null; then echo alive; else echo gone; fi > '" + dir.file("seen") +
            "'\n",
        kExecutable);
  ASSERT_TRUE(QProcess::startDetached("/bin/sh", relaunchArguments(old.processId(), QString::fromStdString(dir.file("app")))));
  ASSERT_TRUE(old.waitForFinished());  // reaped, so it is gone for kill -0
  ASSERT_TRUE(halvex::testing::waitUntil([&] { return fs::exists(dir.file("seen")) && !read(dir.file("seen")).empty(); }));
  EXPECT_EQ(read(dir.file("seen")), "gone\n");
}

TEST(InstallerTest, PlacingRefusesToCopyIntoItself) {
  TempDir dir;
  write(dir.file("b/x"), "x");
  EXPECT_TRUE(placeTree(dir.file("b"), dir.file("b/inner")).has_value());
  EXPECT_TRUE(placeTree(dir.file("b"), dir.file("b")).has_value());
  EXPECT_EQ(read(dir.file("b/x")), "x");
}

}  // namespace
}  // namespace halvex::installer
