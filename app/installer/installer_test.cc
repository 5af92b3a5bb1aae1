// Installer on temporary bundles and version files, with fake osascript and
// pkexec programs first on PATH; the Linux moves use the real placing helper.
#include "installer/installer.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/testing/fake_agent.h"
#include "installer/place.h"
#include "installer/platform.h"

namespace halvex::installer {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Status; failed expectations then print the state's name.
void PrintTo(Status s, std::ostream* os) {
  *os << (s == Status::ready ? "ready" : s == Status::needsSetup ? "needsSetup" : "moveToApplications");
}

namespace {

namespace fs = std::filesystem;
using halvex::testing::TempDir;

// The mode is set last and replaces whatever the umask left, so the file ends with precisely these
// bits, 0600 by default. Writing to an existing file truncates it and resets its mode too.
void write(const fs::path& p, const std::string& data, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(p, mode);
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 0700: nothing for group or others, which the permission checks after a move rely on.
constexpr auto kExecutable = fs::perms::owner_all;

// Puts fake programs first on PATH for the life of the object.
class FakePath {
 public:
  explicit FakePath(const std::string& dir) : old_(qgetenv("PATH")) {
    // The previous PATH stays behind the fakes, because their scripts still need dirname, cat and
    // touch from it.
    qputenv("PATH", QByteArray::fromStdString(dir) + ":" + old_);
  }
  ~FakePath() { qputenv("PATH", old_); }

 private:
  QByteArray old_;
};

// The bundle is in place by construction, path being equal to requiredPath, so status() turns on
// the version file alone. Nothing is created on disk. The space in the path exercises the quoting
// wherever it reaches a shell or AppleScript.
Bundle bundleIn(const TempDir& dir, Os os = Os::Linux) {
  Bundle b;
  b.os = os;
  b.path = QString::fromStdString(dir.file("place with space"));
  b.requiredPath = b.path;
  b.version = "1.2.3";
  b.supportDir = QString::fromStdString(dir.file("support"));
  return b;
}

// Drives the coroutine with an event loop until it ends; install() resumes through that loop once
// the pool thread has its result.
std::optional<QString> installWith(const Installer& installer) { return QCoro::waitFor(installer.install()); }

TEST(InstallerTest, StatusFromPlaceAndVersionFile) {
  struct Case {
    const char* name;
    bool inPlace;
    const char* bundleVersion;
    // None writes no file at all, while "" writes an empty one; installedVersion() tells the two
    // apart, status() does not.
    std::optional<std::string> versionFile;
    Status want;
  };
  // The place is compared first, so the last two cases never get as far as the file. For the
  // others the text is trimmed and must then be equal: " \t1.2.3\r\n\n" becomes "1.2.3" and
  // matches, 1.2.2 does not. The byte 0xff makes the decoding fail, which gives no version and
  // therefore needsSetup.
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
    // status() never calls the platform, so the choice of one has no effect here.
    Installer installer(b, linuxPlatform());
    EXPECT_EQ(installer.status(), c.want);
  }
}

TEST(InstallerTest, InstalledVersionIsTheTrimmedFile) {
  TempDir dir;
  Bundle b = bundleIn(dir);
  // One Installer serves all three checks: it opens the file again at each call, so every rewrite
  // shows at once.
  Installer installer(b, linuxPlatform());
  EXPECT_EQ(installer.installedVersion(), std::nullopt);
  write(b.versionFile().toStdString(), "");
  EXPECT_EQ(installer.installedVersion(), QString(""));
  write(b.versionFile().toStdString(), "\n0.2.0 \n");
  EXPECT_EQ(installer.installedVersion(), QString("0.2.0"));
}

TEST(InstallerTest, RunningBundleOnLinuxIsTheParentOfTheProgramFolder) {
  qputenv("HALVEX_APP_PATH", "/somewhere/halvex-vpn");
  qputenv("HALVEX_SUPPORT_DIR", "/somewhere/support");
  // The overrides are read inside running() and copied into the value, so they can be unset before
  // the checks. The second running() call further down then finds the built-in place again.
  Bundle b = Bundle::running();
  qunsetenv("HALVEX_APP_PATH");
  qunsetenv("HALVEX_SUPPORT_DIR");
  EXPECT_EQ(b.path, QFileInfo(QCoreApplication::applicationDirPath() + "/..").canonicalFilePath());
  // Needs a build whose HALVEX_VERSION is not empty, since forProgram() turns an empty one into
  // "dev".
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
  // Neither the program nor its MacOS folder exists. forProgram() works from the path's text and
  // only steps up into Contents and the .app folder, which writing Info.plist has created.
  Bundle b = Bundle::forProgram(Os::macOS, QString::fromStdString(app + "/Contents/MacOS/Halvex VPN"));
  EXPECT_EQ(b.path, QString::fromStdString(app));
  EXPECT_EQ(b.version, "0.2.0");
  EXPECT_EQ(b.setupScriptPath(), QString::fromStdString(app + "/Contents/Resources/agent/setup.sh"));
  // The built-in places show only while HALVEX_APP_PATH and HALVEX_SUPPORT_DIR are unset, so a
  // test that sets them must clear them again.
  EXPECT_EQ(b.requiredPath, "/Applications/Halvex VPN.app");
  EXPECT_EQ(b.versionFile(), "/Library/Application Support/Halvex VPN/VERSION");
  // Contents itself remains, so the climb to the bundle still works and just the version falls
  // back.
  fs::remove(app + "/Contents/Info.plist");
  EXPECT_EQ(Bundle::forProgram(Os::macOS, QString::fromStdString(app + "/Contents/MacOS/Halvex VPN")).version, "dev");
}

TEST(InstallerTest, InfoPlistShortVersion) {
  TempDir dir;
  // Wraps the given entries so that they sit at depth 3 (plist 1, dict 2), the one level
  // plistShortVersion() looks at. Each call overwrites the same file.
  auto plist = [&](const std::string& dict) {
    std::string path = dir.file("Info.plist");
    write(path, R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" + dict + "</dict></plist>");
    return plistShortVersion(QString::fromStdString(path));
  };
  // The first key leaves the flag off, so its string is passed over; the second turns it on and
  // the string after it is returned.
  EXPECT_EQ(plist("<key>CFBundleName</key><string>Halvex VPN</string>"
                  "<key>CFBundleShortVersionString</key><string>0.2.0</string>"),
            QString("0.2.0"));
  EXPECT_EQ(plist("<key>CFBundleName</key><string>Halvex VPN</string>"), std::nullopt);
  // The right key with a value of another type ends the search with none; the number is not turned
  // into text.
  EXPECT_EQ(plist("<key>CFBundleShortVersionString</key><integer>2</integer>"), std::nullopt);
  // "Nested" and the inner dict are at depth 3, but the key inside is at depth 4 and so never
  // counts as a match.
  EXPECT_EQ(plist("<key>Nested</key><dict><key>CFBundleShortVersionString</key><string>9</string></dict>"), std::nullopt);
  EXPECT_EQ(plistShortVersion(QString::fromStdString(dir.file("missing.plist"))), std::nullopt);
}

TEST(InstallerTest, AppleScriptCarriesBothPathsIntact) {
  // The leading quotation mark closes the AppleScript string that "do shell script" opens, so this
  // follows the shell command directly.
  const QString tail =
      "\" with administrator privileges with prompt \"O Halvex VPN precisa instalar o serviço que cria a conexão VPN.\"";
  // Two layers of quoting meet here: single quotes keep each path one shell word despite its
  // spaces, and the whole command lies inside a double-quoted AppleScript string.
  EXPECT_EQ(setupAppleScript("/Applications/Halvex VPN.app/Contents/Resources/agent/setup.sh",
                             "/Applications/Halvex VPN.app"),
            "do shell script \"/bin/sh '/Applications/Halvex VPN.app/Contents/Resources/agent/setup.sh' "
            "'/Applications/Halvex VPN.app'" +
                tail);
  // ' is closed, escaped and reopened for the shell; " and \ are escaped for
  // AppleScript, backslashes first.
  EXPECT_EQ(setupAppleScript("/tmp/it's/setup.sh", "/tmp/a \"b\" \\c"),
            "do shell script \"/bin/sh '/tmp/it'\\\\''s/setup.sh' '/tmp/a \\\"b\\\" \\\\c'" + tail);
  // Without the C++ escapes the result is 'a'\''b', which the shell joins into the single word
  // a'b.
  EXPECT_EQ(shellQuote("a'b"), "'a'\\''b'");
}

TEST(InstallerTest, MissingSetupScriptRunsNothing) {
  TempDir dir;
  write(dir.file("bin/pkexec"), "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n", kExecutable);
  FakePath path(dir.file("bin"));
  // bundleIn() creates no files, so setupScript() finds none and install() ends before it reaches
  // the platform. Had the fake pkexec been started, it would have left "ran" beside itself.
  Installer installer(bundleIn(dir), linuxPlatform());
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
  // The wanted message is what remains once the position, "execution error:" and the number in
  // brackets are gone: "setup: no space left on device" from the third case. When nothing remains,
  // the general kSetupFailed text takes its place. A cancelled dialog has the same exit status as
  // a failed script and differs in its error text.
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
    // The script has to exist or install() stops early; its content does not matter, because the
    // fake never runs it.
    write(b.setupScriptPath().toStdString(), "exit 0\n");
    // Passed through a file that the fake prints, so the text needs no shell quoting.
    write(dir.file("stderr"), c.standardError);
    std::string fake = dir.file("osascript");
    write(fake,
          "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\n' \"$@\" > \"$d/args\"\ncat \"$d/stderr\" >&2\nexit " +
              std::to_string(c.exit) + "\n",
          kExecutable);
    // The fake is handed over by its path, so PATH stays as it is in this test.
    Installer installer(b, macosPlatform(QString::fromStdString(fake)));
    EXPECT_EQ(installWith(installer), c.want);
    // The fake writes one argument per line: just "-e" and the script, which shows that the script
    // arrives as a single argument.
    EXPECT_EQ(read(dir.file("args")), "-e\n" + setupAppleScript(b.setupScriptPath(), b.path).toStdString() + "\n");
  }
}

// pkexec runs the real /bin/sh on the bundle's script, or answers as polkit
// does when the prompt is dismissed or no consent can be had.
TEST(InstallerTest, PkexecOutcomes) {
  // Turns the fake into the command it was given, so the script's own exit status and standard
  // error come back unchanged.
  const std::string runIt = "exec \"$@\"\n";
  struct Case {
    const char* name;
    std::string pkexec;
    std::string script;
    std::optional<QString> want;
  };
  // Exit 126 is pkexec's answer to a dismissed dialog; 127 with this text means that authorisation
  // was refused. Other failures are the script's own. The one that prints three lines ends with a
  // blank one, so the wanted message is the last line with text, "setup: groupadd failed".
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
    // The arguments are recorded before the case's own line, since that line either exits or
    // replaces the shell and nothing after it would run.
    write(dir.file("bin/pkexec"), "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n" + c.pkexec,
          kExecutable);
    FakePath path(dir.file("bin"));
    // Tells the first case's script where to write VERSION; it gets there because the fake passes
    // the test's environment on.
    qputenv("SUPPORT", b.supportDir.toUtf8());
    Installer installer(b, linuxPlatform());
    EXPECT_EQ(installer.status(), Status::needsSetup);
    EXPECT_EQ(installWith(installer), c.want);
    // The script is an argument of /bin/sh and not a program of its own, so the 0600 that write()
    // gives it is enough. The bundle's path follows as the script's first argument.
    EXPECT_EQ(read(dir.file("bin/args")),
              "/bin/sh\n" + b.setupScriptPath().toStdString() + "\n" + b.path.toStdString() + "\n");
    // Only the successful case writes 1.2.3, the version bundleIn() sets; after a failure the file
    // is still missing and setup is still needed.
    EXPECT_EQ(installer.status(), c.want ? Status::needsSetup : Status::ready);
  }
  qunsetenv("SUPPORT");
}

// A bundle to move: the fake app program that reports where it was started
// from, a setup script and the real placing helper.
void makeBundle(const fs::path& b, const std::string& marker) {
  // $0 shows which copy was started, and HALVEX_APP_REPLACES which process it was told to wait
  // for; the move tests read both from the marker.
  write(b / "bin/halvex-vpn-app", "#!/bin/sh\necho \"$0 $HALVEX_APP_REPLACES\" > '" + marker + "'\n", kExecutable);
  write(b / "agent/setup.sh", "new setup\n");
  // copy_file() throws when its target exists, so a bundle folder can be filled this way only
  // once.
  fs::copy_file(PLACE_HELPER, b / "bin/halvex-vpn-place");
}

// Every path under root with its type, mode, owner and size, sorted.
std::string listing(const fs::path& root) {
  std::vector<std::string> lines;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // lstat() describes a link itself, not its target, so a link swapped for a real folder would
    // change the listing.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::ostringstream line;
    // A folder's size depends on the file system, so only regular files give theirs and the rest
    // show 0. Contents and times stay out of the line.
    line << e.path().string() << ' ' << std::oct << st.st_mode << std::dec << ' ' << st.st_uid << ' '
         << (S_ISREG(st.st_mode) ? st.st_size : 0);
    lines.push_back(line.str());
  }
  // Directory iteration has no fixed order; unsorted, two listings of the same tree could differ.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The Linux move always goes to /opt/halvex-vpn: the test runs it only in a
// private mount namespace with a scratch /opt (see with-scratch-opt.sh).
bool scratchOpt() { return qEnvironmentVariable("HALVEX_TEST_SCRATCH_OPT") == "1"; }

// A downloaded bundle, a place for it to go to and fake programs for the privileged and the
// launching step. Both systems use the same bundle layout, with the program in bin, so that one
// set of checks fits both.
struct MoveFixture {
  TempDir dir;
  Bundle bundle;
  std::string place;
  // Uses dir, so it has to be declared after it: members are initialised in the order of
  // declaration.
  std::string marker = dir.file("launched");
  bool quit = false;
  explicit MoveFixture(Os os) {
    bundle.os = os;
    bundle.path = QString::fromStdString(dir.file("Downloads/halvex-vpn"));
    // What HALVEX_APP_PATH would say: never where a move goes.
    bundle.requiredPath = QString::fromStdString(dir.file("elsewhere/halvex-vpn"));
    bundle.version = "1.2.3";
    bundle.supportDir = QString::fromStdString(dir.file("support"));
    place = os == Os::Linux ? std::string(kLinuxPlace) : dir.file("Applications/Halvex VPN.app");
    fs::remove_all(place);
    fs::create_directories(fs::path(place).parent_path());
    makeBundle(bundle.path.toStdString(), marker);
    // Consents at once and runs the helper as the current user.
    write(dir.file("bin/pkexec"), "#!/bin/sh\nexec \"$@\"\n", kExecutable);
    // Accepts one form of call, open -n --env NAME=value PLACE: it exports the third argument and
    // becomes the program inside the fourth. Other arguments end in exit 1, so a changed command
    // line shows up as a failed relaunch.
    write(dir.file("bin/open"),
          "#!/bin/sh\n[ \"$1 $2\" = \"-n --env\" ] && export \"$3\" && exec \"$4/bin/halvex-vpn-app\"\nexit 1\n",
          kExecutable);
  }
  ~MoveFixture() {
    std::error_code ec;
    fs::remove_all(place, ec);
  }
  // On macOS the place is a parameter and can lie in the temporary directory. /bin/false stands
  // where osascript would, so a move that tried to use it would fail.
  std::shared_ptr<const Platform> platform() const {
    return bundle.os == Os::Linux ? linuxPlatform()
                                  : macosPlatform("/bin/false", QString::fromStdString(dir.file("bin/open")),
                                                  QString::fromStdString(place));
  }
  // An older copy that an earlier move put there.
  void placeOlderCopy() {
    // Built with placeTree() itself, because a move refuses to replace a folder that no move put
    // there. The file old-only has no counterpart in the new bundle and so tells replacing from
    // merging.
    TempDir older;
    write(older.file("b/agent/setup.sh"), "old setup\n");
    write(older.file("b/old-only"), "old\n");
    // A failure here returns from this helper only; the calling test goes on.
    ASSERT_EQ(placeTree(older.file("b"), place, bundle.os == Os::Linux), std::nullopt);
  }
  std::optional<QString> move() {
    FakePath path(dir.file("bin"));
    Installer installer(bundle, platform());
    installer.setQuitAction([this] { quit = true; });
    auto result = QCoro::waitFor(installer.moveToApplications());
    // A successful move ends before its effects show: quit runs from a zero timer and the new copy
    // writes the marker in a process of its own. The shell creates the marker before it fills it,
    // hence the check for content as well. A failed move has nothing to wait for.
    if (!result) halvex::testing::waitUntil([&] { return quit && fs::exists(marker) && !read(marker).empty(); });
    return result;
  }
  std::vector<std::string> entriesBeside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(place).parent_path())) names.push_back(e.path().filename().string());
    return names;
  }
};

// In a loop over both systems: the Linux round needs the scratch /opt.
#define SKIP_LINUX_WITHOUT_SCRATCH_OPT(os) \
  if ((os) == Os::Linux && !scratchOpt()) continue
// GTEST_SKIP() returns from the enclosing function, so this form belongs directly in a test's
// body. Checks placed before it still run, as in RootOwnedPath. In a loop over both systems it
// would drop the macOS round too.
#define SKIP_WITHOUT_SCRATCH_OPT()                                                          \
  if (!scratchOpt()) {                                                                      \
    GTEST_SKIP() << "the Linux move writes /opt: needs root and a private mount namespace"; \
  }

const Os kBothSystems[] = {Os::Linux, Os::macOS};

TEST(InstallerTest, MoveReplacesAnOlderCopyAndRelaunchesFromThere) {
  for (Os os : kBothSystems) {
    SCOPED_TRACE(os == Os::Linux ? "linux" : "macos");
    SKIP_LINUX_WITHOUT_SCRATCH_OPT(os);
    MoveFixture f(os);
    f.placeOlderCopy();
    EXPECT_EQ(f.move(), std::nullopt);
    EXPECT_EQ(read(f.place + "/agent/setup.sh"), "new setup\n");
    // The fixture's files are the owner's alone (0700, 0600): the copies gain no read bit.
    EXPECT_TRUE(fs::status(f.place + "/bin/halvex-vpn-app").permissions() == fs::perms(0700));
    EXPECT_TRUE(fs::status(f.place + "/agent/setup.sh").permissions() == fs::perms(0600));
    // The old tree is replaced as a whole; had the new files been copied over it, this one would
    // have survived.
    EXPECT_FALSE(fs::exists(f.place + "/old-only"));
    EXPECT_THAT(f.entriesBeside(), ::testing::ElementsAre(fs::path(f.place).filename().string()));  // no copy left beside it
    EXPECT_TRUE(fs::exists(f.bundle.path.toStdString() + "/bin/halvex-vpn-app"));  // the running copy stays
    EXPECT_FALSE(fs::exists(f.bundle.requiredPath.toStdString()));                 // HALVEX_APP_PATH steers nothing
    EXPECT_TRUE(f.quit);
    // Started from the place, told which process it replaces.
    EXPECT_EQ(read(f.marker), f.place + "/bin/halvex-vpn-app " + std::to_string(QCoreApplication::applicationPid()) + "\n");
  }
}

// The first move on a system: there is no older copy to swap out, only the parent folder.
TEST(InstallerTest, MoveIntoAnEmptyPlace) {
  SKIP_WITHOUT_SCRATCH_OPT();
  MoveFixture f(Os::Linux);
  EXPECT_EQ(f.move(), std::nullopt);
  EXPECT_EQ(read(f.place + "/agent/setup.sh"), "new setup\n");
  struct stat st {};
  ASSERT_EQ(::stat((f.place + "/agent/setup.sh").c_str(), &st), 0);
  // The setup script is run with administrator rights later, so the placed copy must be root's and
  // not the user's.
  EXPECT_EQ(st.st_uid, 0u);
}

// What must stop a move and leave the place as it was, the user's copy
// running: a bundle the copy cannot carry across, a place holding something
// no move put there, a missing helper, a new copy that does not start.
TEST(InstallerTest, FailedMovesLeaveThePlaceAsItWas) {
  struct Case {
    const char* name;
    std::function<void(MoveFixture&)> arrange;
    bool olderCopyKept;  // else: the foreign item at the place is kept
  };
  // The first two cases spoil the bundle, so the older copy must survive. The other two put
  // something foreign at the place, which must stay; old-only is gone by then, hence the flag.
  const Case cases[] = {
      {"a named pipe in the bundle",
       [](MoveFixture& f) { ASSERT_EQ(::mkfifo((f.bundle.path + "/zz-pipe").toUtf8().constData(), 0600), 0); }, true},
      {"a symbolic link in the bundle",
       [](MoveFixture& f) { fs::create_symlink("/etc", f.bundle.path.toStdString() + "/agent/link"); }, true},
      {"a place holding what no move put there",
       [](MoveFixture& f) {
         fs::remove_all(f.place);
         write(f.place + "/mine", "the admin's\n");
       },
       false},
      {"a link at the place",
       [](MoveFixture& f) {
         fs::remove_all(f.place);
         fs::create_directories(f.dir.file("target"));
         fs::create_symlink(f.dir.file("target"), f.place);
       },
       false},
  };
  for (Os os : kBothSystems) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(os == Os::Linux ? "linux: " : "macos: ") + c.name);
      SKIP_LINUX_WITHOUT_SCRATCH_OPT(os);
      MoveFixture f(os);
      f.placeOlderCopy();
      c.arrange(f);
      // Taken after arrange() and from the parent folder, so it covers the foreign item and would
      // also reveal a half-made copy left beside the place.
      const std::string before = listing(fs::path(f.place).parent_path());
      auto result = f.move();
      EXPECT_EQ(result, f.platform()->moveFailedMessage(f.bundle));
      EXPECT_EQ(listing(fs::path(f.place).parent_path()), before);
      if (c.olderCopyKept) {
        EXPECT_EQ(read(f.place + "/old-only"), "old\n");
      }
      EXPECT_FALSE(f.quit);
      // moveToApplications() returns on a failed copy before it tries to relaunch, so no new copy
      // may have run.
      EXPECT_FALSE(fs::exists(f.marker));
    }
  }
}

TEST(InstallerTest, MoveWithoutThePlacingHelperFails) {
  MoveFixture f(Os::Linux);
  // With nothing at the place, the bundle's own helper is the one left to use; without it the move
  // has no way to write there.
  fs::remove(f.bundle.placeHelperPath().toStdString());
  EXPECT_EQ(f.move(), f.platform()->moveFailedMessage(f.bundle));
  EXPECT_FALSE(f.quit);
}

TEST(InstallerTest, DismissedPromptIsNoError) {
  MoveFixture f(Os::Linux);
  // Replaces the fixture's consenting pkexec, so the helper is never started; the result is
  // kCancelled and not a failure message.
  write(f.dir.file("bin/pkexec"), "#!/bin/sh\nexit 126\n", kExecutable);
  EXPECT_EQ(f.move(), QString(kCancelled));
  EXPECT_FALSE(f.quit);
}

// The copy is in place but cannot start: the running copy must not quit.
TEST(InstallerTest, NoQuitWhenTheNewCopyDoesNotStart) {
  for (Os os : kBothSystems) {
    SCOPED_TRACE(os == Os::Linux ? "linux" : "macos");
    SKIP_LINUX_WITHOUT_SCRATCH_OPT(os);
    MoveFixture f(os);
    // Each system fails at the start and not at the copy. On Linux the missing execute bit travels
    // with the file, so the placed program cannot run; on macOS open itself reports the failure.
    if (os == Os::Linux)
      fs::permissions(f.bundle.path.toStdString() + "/bin/halvex-vpn-app", fs::perms(0644));
    else
      write(f.dir.file("bin/open"), "#!/bin/sh\necho 'LSOpenURLsWithRole() failed' >&2\nexit 1\n", kExecutable);
    EXPECT_EQ(f.move(), QString(kRelaunchFailed));
    // The finished copy is not taken back: kRelaunchFailed asks the user to open the app again,
    // and that needs it there.
    EXPECT_TRUE(fs::exists(f.place + "/agent/setup.sh"));
    EXPECT_FALSE(f.quit);
  }
}

// A second move runs the helper the first one placed (root's), not the one
// in the user's bundle, which the user could swap after the prompt.
TEST(InstallerTest, LaterMovesRunThePlacedHelper) {
  SKIP_WITHOUT_SCRATCH_OPT();
  MoveFixture f(Os::Linux);
  EXPECT_EQ(f.move(), std::nullopt);
  EXPECT_EQ(placeHelperFor(f.bundle), QString::fromLatin1(kLinuxPlace) + "/bin/halvex-vpn-place");
  const std::string swapped = f.dir.file("swapped-helper-ran");
  // Leaves a trace if it is ever run, while the changed setup script below shows that the second
  // move did copy.
  write(f.bundle.placeHelperPath().toStdString(), "#!/bin/sh\ntouch '" + swapped + "'\n", kExecutable);
  write(f.bundle.path.toStdString() + "/agent/setup.sh", "newer setup\n");
  // move() waits for the marker and the quit flag; left over from the first move, they would end
  // that wait at once.
  fs::remove(f.marker);
  f.quit = false;
  EXPECT_EQ(f.move(), std::nullopt);
  EXPECT_FALSE(fs::exists(swapped));
  EXPECT_EQ(read(f.place + "/agent/setup.sh"), "newer setup\n");
  // A placed helper someone else could write is not trusted.
  ASSERT_EQ(::chmod((std::string(kLinuxPlace) + "/bin").c_str(), 0777), 0);
  // The folder's mode alone decides this: whoever can write to bin can put another file under the
  // helper's name, even though the helper itself is unchanged. The choice falls back to the
  // bundle's copy.
  EXPECT_EQ(placeHelperFor(f.bundle), f.bundle.placeHelperPath());
}

TEST(InstallerTest, RootOwnedPath) {
  EXPECT_FALSE(rootOwnedPath("relative/path"));
  EXPECT_FALSE(rootOwnedPath("/nonexistent/halvex"));
  // Refused for its ".." although /usr/bin exists: the path must be written out plainly.
  EXPECT_FALSE(rootOwnedPath("/usr/../usr/bin"));
  SKIP_WITHOUT_SCRATCH_OPT();
  const std::string file = "/opt/t/bin/helper";
  write(file, "x", fs::perms(0755));
  // write() leaves the modes of new folders to the umask, so they are set here; one group-writable
  // folder would spoil the positive check.
  fs::permissions("/opt/t", fs::perms(0755));
  fs::permissions("/opt/t/bin", fs::perms(0755));
  EXPECT_TRUE(rootOwnedPath(QString::fromStdString(file)));
  fs::permissions("/opt/t/bin", fs::perms(0775));  // a group could swap it
  EXPECT_FALSE(rootOwnedPath(QString::fromStdString(file)));
  // Put back so that the next refusal can come only from the file's owner.
  fs::permissions("/opt/t/bin", fs::perms(0755));
  ASSERT_EQ(::chown(file.c_str(), 65534, 0), 0);  // a user's
  EXPECT_FALSE(rootOwnedPath(QString::fromStdString(file)));
  fs::create_symlink("/opt/t/bin", "/opt/link");  // a link on the way
  EXPECT_FALSE(rootOwnedPath("/opt/link/helper"));
  fs::remove_all("/opt/t");
  fs::remove("/opt/link");
}

TEST(InstallerTest, ARelaunchedCopyWaitsForTheOneItReplaces) {
  // The copy being replaced: a child that lives a moment, reaped as soon as
  // it ends, so that its process id is gone then.
  pid_t old = ::fork();
  ASSERT_GE(old, 0);
  // The child leaves through _exit(), so none of the parent's exit handlers or remaining tests run
  // a second time in it.
  if (old == 0) {
    ::usleep(300 * 1000);
    ::_exit(0);
  }
  // An ended child keeps its process id until it is reaped, and kill() with signal 0 still
  // succeeds on it. Without this thread the id would never look gone while awaitReplacedCopy()
  // blocks the main one.
  std::thread reaper([old] { ::waitpid(old, nullptr, 0); });
  qputenv(kReplacesEnv, QByteArray::number(old));
  awaitReplacedCopy();
  EXPECT_NE(::kill(old, 0), 0);                           // gone by the time it returns
  EXPECT_FALSE(qEnvironmentVariableIsSet(kReplacesEnv));  // not passed on to what it starts
  reaper.join();
  // The first call has removed the variable, so this one must simply return.
  awaitReplacedCopy();  // nothing to wait for
}

TEST(InstallerTest, PlacingRefusesToCopyIntoItself) {
  TempDir dir;
  write(dir.file("b/x"), "x");
  // A target inside the source would make the copy meet its own output as it walks the tree.
  EXPECT_TRUE(placeTree(dir.file("b"), dir.file("b/inner"), false).has_value());
  EXPECT_TRUE(placeTree(dir.file("b"), dir.file("b"), false).has_value());
  // In the second call the old copy to be replaced is the source itself, so the refusal has to
  // come before anything is removed.
  EXPECT_EQ(read(dir.file("b/x")), "x");
  EXPECT_FALSE(fs::exists(dir.file("b/inner")));
}

}  // namespace
}  // namespace halvex::installer
