// Drives the real halvex-vpn program: its command line, the daemon's start-up
// failures, the socket it serves, its answers and its stop on SIGTERM/SIGINT.
// Every daemon gets a fresh support directory without a network backup, so its
// start-up restore has nothing to do and the machine's network is never touched.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/fd.h"
#include "base/process.h"
#include "cli.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

const std::string kProgram = HALVEX_VPN_PROGRAM;

// Upper bound on every wait so a hung program fails the test instead of the
// suite; not a performance figure.
constexpr auto kBound = 30s;

const std::string kStarted = "halvex-vpn 0.2.0 daemon started";
const std::string kFreshStatus = R"({"type":"STATUS","state":"READY","connected":false,"location":"US","version":"0.2.0"})"
                                 "\n";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Splits a log into its messages; every line must start with the local
// "YYYY/MM/DD HH:MM:SS " stamp and end with a newline.
std::vector<std::string> logMessages(const std::string& log) {
  static const std::regex stamp(R"(^\d{4}/(?:0[1-9]|1[0-2])/(?:0[1-9]|[12]\d|3[01]) (?:[01]\d|2[0-3]):[0-5]\d:[0-5]\d (.*)$)");
  std::vector<std::string> out;
  if (!log.empty() && log.back() != '\n') ADD_FAILURE() << "log does not end with a newline: " << log;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, stamp)) {
      ADD_FAILURE() << "log line without the date/time stamp: " << line;
      out.push_back(line);
      continue;
    }
    out.push_back(m[1].str());
  }
  return out;
}

// The exit code, or -1 when the process did not end by exiting.
int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

int connectTo(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  int fd = halvex::socketCloexec(AF_UNIX, SOCK_STREAM);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes one request line and reads until the daemon closes the connection.
std::optional<std::string> roundTrip(const fs::path& socket, const std::string& line) {
  int fd = connectTo(socket);
  if (fd < 0) return std::nullopt;
  std::string req = line + "\n";
  // As the agent's clients do: a refusal is written and the connection closed
  // at once, maybe before this write; the line is still there to be read.
  const ssize_t sent = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(req.size()) && !(sent < 0 && (errno == EPIPE || errno == ECONNRESET))) {
    ::close(fd);
    return std::nullopt;
  }
  std::string got;
  auto until = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "no end of answer to " << line << "; got " << got;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// Base64 private key -> the device ID the agent derives from its public key.
std::string deviceIdOf(const std::string& privateBase64) {
  if (sodium_init() < 0) return "sodium_init failed";
  std::array<unsigned char, 32> priv{};
  size_t len = 0;
  if (sodium_base642bin(priv.data(), priv.size(), privateBase64.data(), privateBase64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != priv.size())
    return "not a key: " + privateBase64;
  std::array<unsigned char, 32> pub{};
  if (crypto_scalarmult_curve25519_base(pub.data(), priv.data()) != 0) return "bad key";
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), pub.data(), pub.size());
  std::array<char, 13> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), 6);
  return std::string("device_") + hex.data();
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Temporary directory, the program's output files and every process started,
// which TearDown kills if it still runs.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "halvex-vpn-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
    dir_ = tmpl;
  }

  void TearDown() override {
    for (pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
    running_.clear();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts args[0] with exactly env as its environment; standard input from
  // stdinPath, output into files named after tag.
  pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& tag,
              const fs::path& stdinPath = "/dev/null") {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int in = ::open(stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(outPath(tag).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open(errPath(tag).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0 || err < 0) {
      ADD_FAILURE() << "cannot open the child's files: " << std::strerror(errno);
      return -1;
    }
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec. A test runner that
      // dies takes its daemons with it.
      halvex::dieWithParent();
      if (::getppid() != parent) ::_exit(127);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
      halvex::closeDescriptorsFrom(3);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    int forkErrno = errno;
    ::close(in);
    ::close(out);
    ::close(err);
    if (pid < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(forkErrno);
      return -1;
    }
    running_.push_back(pid);
    return pid;
  }

  // The wait status once pid has ended, or nothing when it still runs after
  // the bound (TearDown then kills it).
  std::optional<int> waitExit(pid_t pid) {
    auto until = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        std::erase(running_, pid);
        return st;
      }
      if (r < 0 && errno != EINTR) {
        ADD_FAILURE() << "waitpid: " << std::strerror(errno);
        return std::nullopt;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "process " << pid << " still runs after " << kBound.count() << " s";
    return std::nullopt;
  }

  // Has pid ended? Reaps it when it has.
  bool ended(pid_t pid, int* status) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) != pid) return false;
    std::erase(running_, pid);
    *status = st;
    return true;
  }

  Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& tag,
              const fs::path& stdinPath = "/dev/null") {
    Outcome o;
    pid_t pid = spawn(args, env, tag, stdinPath);
    if (pid < 0) return o;
    if (auto st = waitExit(pid)) o.status = *st;
    o.out = slurp(outPath(tag));
    o.err = slurp(errPath(tag));
    return o;
  }

  fs::path outPath(const std::string& tag) const { return dir_ / (tag + ".out"); }
  fs::path errPath(const std::string& tag) const { return dir_ / (tag + ".err"); }

  fs::path dir_;
  std::vector<pid_t> running_;
};

// ---- Command line ----------------------------------------------------------

struct CommandCase {
  std::string name;
  std::vector<std::string> args;  // after the program name
  std::string out;
  std::string err;
  int code;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ProgramTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandLine, WritesAndExits) {
  const CommandCase& c = GetParam();
  std::vector<std::string> args{kProgram};
  args.insert(args.end(), c.args.begin(), c.args.end());
  // The native host gets an empty input and a socket nobody serves; it must
  // end at once without touching anything.
  Outcome o = run(args, {"PATH=/usr/bin:/bin", "HALVEX_SOCKET=" + (dir_ / "none.sock").string()}, "cli");
  EXPECT_EQ(o.out, c.out);
  EXPECT_EQ(o.err, c.err);
  EXPECT_EQ(exitCode(o.status), c.code) << describe(o.status);
}

const std::string kHint = std::string(halvex::cli::kHelpHint) + "\n";

const char kUsage[] =
    "usage: halvex-vpn status|connect [LOCATION]|disconnect|locations|location ID|lockdown on|off|resume on|off|lan on|off"
    "|doctor [--json] | daemon|native-host|version\n";

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLine,
    ::testing::Values(CommandCase{"no_argument", {}, "", kUsage, 2},
                      CommandCase{"version", {"version"}, "0.2.0\n", "", 0},
                      CommandCase{"version_ignores_further_arguments", {"version", "daemon", "--help"}, "0.2.0\n", "", 0},
                      CommandCase{"mode_names_are_case_sensitive", {"Daemon"}, "", "unknown command Daemon\n" + kHint, 2},
                      CommandCase{"version_in_capitals", {"VERSION"}, "", "unknown command VERSION\n" + kHint, 2},
                      CommandCase{"unknown_word", {"bogus", "daemon"}, "", "unknown command bogus\n" + kHint, 2},
                      CommandCase{"empty_argument", {""}, "", "unknown command \n" + kHint, 2},
                      CommandCase{"origin_prefix_incomplete", {"chrome-extension:/abc"}, "",
                                  "unknown command chrome-extension:/abc\n" + kHint, 2},
                      CommandCase{"native_host_with_ended_input", {"native-host"}, "", "", 0},
                      CommandCase{"browser_origin_selects_native_host",
                                  {"chrome-extension://kpnmdljgipjbkkfgdiailicgkfjgkbmo/"},
                                  "",
                                  "",
                                  0}),
    [](const auto& tp) { return tp.param.name; });

// ---- Daemon ----------------------------------------------------------------

const std::string kConfig = R"({"controlPlaneUrl":"http://127.0.0.1:1/","accessCode":"test-access-code"})";

class DaemonTest : public ProgramTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    ProgramTest::SetUp();
    support_ = dir_ / "support";
    socket_ = dir_ / "halvex.sock";
    fs::create_directory(support_);
    spit(support_ / "config.json", kConfig);
  }

  std::vector<std::string> env() const {
    return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HALVEX_SUPPORT_DIR=" + support_.string(),
            "HALVEX_SOCKET=" + socket_.string(), "HALVEX_PUBLIC_IP_URL=http://127.0.0.1:1/"};
  }

  pid_t startDaemon(const std::string& tag, std::vector<std::string> extra = {}) {
    // A backup file would make the daemon rewrite the host's DNS at start.
    if (fs::exists(support_ / "dns-backup.json") || support_.empty()) {
      ADD_FAILURE() << "refusing to start a daemon that would restore network settings";
      return -1;
    }
    std::vector<std::string> args{kProgram, "daemon"};
    args.insert(args.end(), extra.begin(), extra.end());
    return spawn(args, env(), tag);
  }

  // Waits until the daemon answers a status request; fails with its log
  // when it ends first.
  bool waitServing(pid_t pid, const std::string& tag) {
    auto until = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (ended(pid, &st)) {
        ADD_FAILURE() << "daemon ended (" << describe(st) << ") before serving; log:\n" << slurp(errPath(tag));
        return false;
      }
      struct stat sb {};
      if (::lstat(socket_.c_str(), &sb) == 0 && S_ISSOCK(sb.st_mode)) {
        if (auto r = roundTrip(socket_, R"({"type":"GET_STATUS"})"); r && !r->empty()) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "daemon not serving after " << kBound.count() << " s; log:\n" << slurp(errPath(tag));
    return false;
  }

  std::string ask(const std::string& line) {
    auto r = roundTrip(socket_, line);
    if (!r) {
      ADD_FAILURE() << "cannot reach the daemon at " << socket_ << ": " << std::strerror(errno);
      return {};
    }
    return *r;
  }

  fs::path support_;
  fs::path socket_;
};

TEST_F(DaemonTest, StartsServesAndReplacesAStaleFile) {
  // Any file left at the socket path, not only an old socket, is replaced.
  spit(socket_, "left over");
  ASSERT_EQ(::chmod(socket_.c_str(), 0644), 0);

  pid_t pid = startDaemon("d", {"--further-arguments", "are-ignored"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitServing(pid, "d"));

  struct stat sb {};
  ASSERT_EQ(::lstat(socket_.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISSOCK(sb.st_mode));
  // Open to every account: who is served is decided per connection.
  EXPECT_EQ(sb.st_mode & 07777, 0666u);
  EXPECT_EQ(sb.st_uid, 0u);
  struct group* g = ::getgrnam("halvex-vpn");
  EXPECT_EQ(sb.st_gid, g ? g->gr_gid : 0u);

  EXPECT_EQ(ask(R"({"type":"GET_STATUS"})"), kFreshStatus);

  // A client that sends nothing holds only its own connection.
  int idle = connectTo(socket_);
  ASSERT_GE(idle, 0);
  EXPECT_EQ(ask(R"({"type":"GET_STATUS"})"), kFreshStatus);
  EXPECT_EQ(ask(R"({"type":"get_status"})"), "{\"type\":\"ERROR\",\"error\":\"unknown command get_status\"}\n");
  ::close(idle);

  // A fresh device key: 32 bytes in standard base64, owner-only.
  ASSERT_EQ(::lstat((support_ / "device.key").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISREG(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  std::string key = slurp(support_ / "device.key");
  EXPECT_EQ(key.size(), 44u);
  EXPECT_THAT(deviceIdOf(key), StartsWith("device_")) << key;

  EXPECT_FALSE(fs::exists(support_ / "dns-backup.json"));
  EXPECT_THAT(logMessages(slurp(errPath("d"))), ElementsAre(kStarted));
  EXPECT_EQ(slurp(outPath("d")), "");
}

TEST_F(DaemonTest, DeviceIdentityAndLocationSurviveACrashAndRestart) {
  pid_t first = startDaemon("first");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(waitServing(first, "first"));
  std::string key = slurp(support_ / "device.key");

  std::string device = ask(R"({"type":"GET_DEVICE"})");
  std::array<char, 256> host{};
  ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);
  std::string name = host.data();
  std::string nameMember = name.empty() ? "" : R"(,"name":")" + name + "\"";
  EXPECT_EQ(device, R"({"type":"DEVICE","deviceId":")" + deviceIdOf(key) + "\"" + nameMember +
                        R"(,"platform":"linux","version":"0.2.0"})" + "\n");
  EXPECT_EQ(ask(R"({"type":"SET_LOCATION","location":"DE"})"), R"({"type":"SET_LOCATION_RESULT","success":true})"
                                                                    "\n");

  // A crash leaves the socket file behind; the next start must replace it.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(waitExit(first));
  ASSERT_TRUE(fs::is_socket(fs::symlink_status(socket_)));

  pid_t second = startDaemon("second");
  ASSERT_GT(second, 0);
  ASSERT_TRUE(waitServing(second, "second"));
  EXPECT_EQ(ask(R"({"type":"GET_DEVICE"})"), device);
  EXPECT_EQ(ask(R"({"type":"GET_STATUS"})"),
            R"({"type":"STATUS","state":"READY","connected":false,"location":"DE","version":"0.2.0"})"
            "\n");
  EXPECT_EQ(slurp(support_ / "device.key"), key);
  EXPECT_THAT(logMessages(slurp(errPath("second"))), ElementsAre(kStarted));
}

// The settings through the real program: kept in config.json beside the
// installer's members, and in force again after a stop and a start. Not
// connected, switching lock-down on changes nothing on the host.
TEST_F(DaemonTest, SettingsAreAnsweredKeptAndInForceAfterARestart) {
  pid_t first = startDaemon("first");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(waitServing(first, "first"));
  EXPECT_EQ(ask(R"({"type":"GET_SETTINGS"})"), "{\"type\":\"SETTINGS\",\"lockdown\":false,\"resume\":true,\"lan\":false}\n");
  EXPECT_EQ(ask(R"({"type":"SET_SETTINGS","resume":"no"})"),
            "{\"type\":\"ERROR\",\"error\":\"invalid value for resume: true or false expected\"}\n");
  EXPECT_EQ(slurp(support_ / "config.json"), kConfig);
  EXPECT_EQ(ask(R"({"type":"SET_SETTINGS","lockdown":true,"resume":false})"),
            "{\"type\":\"SETTINGS\",\"lockdown\":true,\"resume\":false,\"lan\":false}\n");
  EXPECT_EQ(slurp(support_ / "config.json"),
            R"({"controlPlaneUrl":"http://127.0.0.1:1/","accessCode":"test-access-code","lockdown":true,"resume":false,"lan":false})"
            "\n");
  EXPECT_FALSE(fs::exists(support_ / "lockdown.json")) << "no block before a connection is wanted";
  // The status answer is the same as before there were settings.
  EXPECT_EQ(ask(R"({"type":"GET_STATUS"})"), kFreshStatus);

  ASSERT_EQ(::kill(first, SIGTERM), 0);
  auto st = waitExit(first);
  ASSERT_TRUE(st);
  EXPECT_EQ(exitCode(*st), 0) << describe(*st);
  pid_t second = startDaemon("second");
  ASSERT_GT(second, 0);
  ASSERT_TRUE(waitServing(second, "second"));
  EXPECT_EQ(ask(R"({"type":"GET_SETTINGS"})"), "{\"type\":\"SETTINGS\",\"lockdown\":true,\"resume\":false,\"lan\":false}\n");
  EXPECT_EQ(ask(R"({"type":"GET_STATUS"})"), kFreshStatus);
  EXPECT_FALSE(fs::exists(support_ / "lockdown.json"));
}

// ---- Hostile clients -------------------------------------------------------

const std::string kInvalidRequest = "{\"type\":\"ERROR\",\"error\":\"invalid request\"}\n";

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Writes a line of any length while reading: the daemon may answer and close
// before it has all of it. Returns what arrived until the connection ended.
std::optional<std::string> sendLarge(const fs::path& socket, const std::string& line) {
  int fd = connectTo(socket);
  if (fd < 0) return std::nullopt;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t off = 0;
  std::string got;
  auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, static_cast<short>(POLLIN | (off < line.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if ((p.revents & POLLOUT) && off < line.size()) {
      ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n > 0) off += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) off = line.size();  // closed on us
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      break;  // end, or reset once our unread bytes were dropped
    }
  }
  ::close(fd);
  return got;
}

// Lines that once took the daemon down: nesting that the tree's destruction
// followed level by level, and trees far larger than any request.
TEST_F(DaemonTest, HostileLinesAreRefusedAndTheDaemonServesOn) {
  pid_t pid = startDaemon("d");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitServing(pid, "d"));
  const std::pair<std::string, std::string> lines[] = {
      {"deep_arrays", repeat("[", 400000) + repeat("]", 400000)},
      {"deep_objects", repeat("{\"\":", 400000) + "0" + repeat("}", 400000)},
      {"deep_arrays_within_the_line_limit", repeat("[", 30000) + repeat("]", 30000)},
      {"many_values", "[" + repeat("0,", 30000) + "0]"},
      {"one_megabyte", "{\"type\":\"GET_STATUS\",\"x\":\"" + std::string(1 << 20, 'a') + "\"}"},
  };
  for (const auto& [name, line] : lines) {
    EXPECT_EQ(sendLarge(socket_, line + "\n"), kInvalidRequest) << name;
    EXPECT_EQ(ask(R"({"type":"GET_STATUS"})"), kFreshStatus) << "after " << name;
  }
  int st = 0;
  EXPECT_FALSE(ended(pid, &st)) << describe(st) << "\n" << slurp(errPath("d"));
}

// Idle connections far beyond the file limit: the oldest make room, the
// daemon neither runs out of descriptors nor stops answering.
TEST_F(DaemonTest, SurvivesAConnectionFloodUnderALowFileLimit) {
  const char* prlimit = nullptr;
  for (const char* p : {"/usr/bin/prlimit", "/bin/prlimit"})
    if (::access(p, X_OK) == 0) prlimit = p;
  if (!prlimit) GTEST_SKIP() << "prlimit (util-linux) is needed to lower the file limit";
  ASSERT_FALSE(fs::exists(support_ / "dns-backup.json"));
  pid_t pid = spawn({prlimit, "--nofile=64:64", kProgram, "daemon"}, env(), "d");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitServing(pid, "d"));

  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    int fd = connectTo(socket_);
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 300u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ask(R"({"type":"GET_STATUS"})"), kFreshStatus) << "request " << i;
  // More idle clients while answering: still served.
  for (int i = 0; i < 100; ++i) {
    int fd = connectTo(socket_);
    if (fd >= 0) idle.push_back(fd);
    if (i % 10 == 0) {
      EXPECT_EQ(ask(R"({"type":"GET_STATUS"})"), kFreshStatus);
    }
  }
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(ask(R"({"type":"GET_STATUS"})"), kFreshStatus);
  int st = 0;
  EXPECT_FALSE(ended(pid, &st)) << describe(st) << "\n" << slurp(errPath("d"));
}

// Runs fn in a child with exactly this uid and gid (no supplementary groups,
// as a session started before a group change has), and returns what fn
// returns.
std::string asAccount(uid_t uid, gid_t gid, const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string r = ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 ? fn() : "setuid failed";
    (void)!::write(p[1], r.data(), r.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return got;
}

// A system group and a system account in no group of ours, made for one test
// under the lock every test that adds accounts takes, and removed after it.
class ScratchAccount {
 public:
  ScratchAccount() {
    lock_ = ::open("/tmp/halvex-ns.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
    std::string tag = std::to_string(::getpid() % 100000);
    group_ = "hvxt-g" + tag;
    user_ = "hvxt-u" + tag;
    ok_ = sh("groupadd -r " + group_) && sh("useradd -r -M -N -g nogroup -s /usr/sbin/nologin " + user_);
    if (passwd* pw = ok_ ? ::getpwnam(user_.c_str()) : nullptr) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    } else {
      ok_ = false;
    }
  }
  ~ScratchAccount() {
    sh("userdel " + user_);
    sh("groupdel " + group_);
    if (lock_ >= 0) ::close(lock_);
  }
  bool join() { return sh("gpasswd -a " + user_ + " " + group_); }
  bool ok() const { return ok_; }
  const std::string& group() const { return group_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  static bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
  int lock_ = -1;
  std::string group_, user_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool ok_ = false;
};

// The socket file is open to all; the agent serves by the peer's kernel
// credentials: root, ordinary accounts, and the group's members as the group
// database says now, without a new login of theirs.
TEST_F(DaemonTest, ServesRootOrdinaryAccountsAndTheGroupAndRefusesOthers) {
  for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/groupadd", "/usr/bin/gpasswd"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is needed";
  ScratchAccount account;
  ASSERT_TRUE(account.ok()) << "cannot add a scratch account";
  ASSERT_LT(account.uid(), 1000u) << "a system account is expected below UID_MIN";
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  spit(dir_ / "login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
  auto e = env();
  e.push_back("HALVEX_LOGIN_DEFS=" + (dir_ / "login.defs").string());
  e.push_back("HALVEX_SOCKET_GROUP=" + account.group());
  pid_t pid = spawn({kProgram, "daemon"}, e, "d");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitServing(pid, "d"));

  struct stat sb {};
  ASSERT_EQ(::lstat(socket_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0666u);
  EXPECT_EQ(sb.st_uid, 0u);

  auto status = [this] {
    auto r = roundTrip(socket_, R"({"type":"GET_STATUS"})");
    return r ? *r : std::string("cannot connect: ") + std::strerror(errno);
  };
  const std::string refused = R"({"type":"ERROR","error":"permission denied: uid )" + std::to_string(account.uid()) +
                              " is not an ordinary account nor in the group " + account.group() + "\"}\n";
  EXPECT_EQ(asAccount(0, 0, status), kFreshStatus);
  EXPECT_EQ(asAccount(1500, 1500, status), kFreshStatus) << "an ordinary account without a name";
  EXPECT_EQ(asAccount(60000, 60000, status), kFreshStatus);
  EXPECT_EQ(asAccount(account.uid(), account.gid(), status), refused);
  EXPECT_EQ(asAccount(60001, 60001, status),
            R"({"type":"ERROR","error":"permission denied: uid 60001 is not an ordinary account nor in the group )" +
                account.group() + "\"}\n");

  // The command line tells the refusal apart from "not running".
  auto cli = [this] {
    std::string cmd = "HALVEX_SOCKET=" + socket_.string() + " " + kProgram + " status 2>&1; echo \"exit $?\"";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      ::pclose(f);
    }
    return out;
  };
  EXPECT_EQ(asAccount(account.uid(), account.gid(), cli), std::string(halvex::cli::kNoPermission) + "\nexit 4\n");

  // Added to the group while the agent runs, in a session that predates it.
  ASSERT_TRUE(account.join());
  EXPECT_EQ(asAccount(account.uid(), account.gid(), status), kFreshStatus);
  // Refusals are logged, at most one each 10 s.
  EXPECT_THAT(logMessages(slurp(errPath("d"))),
              ::testing::Contains("control socket: permission denied: uid " + std::to_string(account.uid()) +
                                  " is not an ordinary account nor in the group " + account.group()));
  int st = 0;
  EXPECT_FALSE(ended(pid, &st)) << describe(st);
}

// Refused accounts flooding the socket while the group database is a
// 200,000-line file (as a large directory makes it): an allowed user's
// requests are all answered. The daemon runs in a mount namespace of its own
// with the big file bound over /etc/group; the flood is two processes of a
// refused account connecting and closing until the allowed user is done.
// What a client of a non-blocking socket reads until the agent hangs up, the
// bound passes or, with firstLine, the first line has come.
std::string readReply(int fd, std::chrono::steady_clock::duration bound, bool firstLine) {
  std::string got;
  for (auto until = std::chrono::steady_clock::now() + bound;
       !(firstLine && got.find('\n') != std::string::npos) && std::chrono::steady_clock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST_F(DaemonTest, AllowedRequestsAreAnsweredWhileRefusedAccountsFloodAndTheGroupFileIsHuge) {
  for (const char* tool : {"/usr/bin/unshare", "/bin/mount"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is needed";
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  spit(dir_ / "login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
  {
    std::ofstream big(dir_ / "group");
    big << slurp("/etc/group");
    for (int i = 0; i < 200000; ++i) big << "flood" << i << ":x:" << 200000 + i << ":user" << i << ",other" << i << "\n";
  }
  auto e = env();
  e.push_back("HALVEX_LOGIN_DEFS=" + (dir_ / "login.defs").string());
  e.push_back("HALVEX_SOCKET_GROUP=no-such-group-here");
  pid_t pid = spawn({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                     "mount --bind \"$0\" /etc/group && exec \"$1\" daemon", (dir_ / "group").string(), kProgram},
                    e, "d");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitServing(pid, "d"));

  const fs::path done = dir_ / "probe-done";
  std::vector<pid_t> flooders;
  for (int k = 0; k < 2; ++k) {
    pid_t f = ::fork();
    if (f == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(999) != 0 || ::setuid(999) != 0) ::_exit(1);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, socket_.c_str(), socket_.string().size() + 1);
      const auto until = std::chrono::steady_clock::now() + 120s;
      for (int i = 0; i < 2000000 && std::chrono::steady_clock::now() < until; ++i) {
        if (i % 256 == 0 && ::access(done.c_str(), F_OK) == 0) break;
        int fd = halvex::socketCloexec(AF_UNIX, SOCK_STREAM, 0, true);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::close(fd);
      }
      ::_exit(0);
    }
    ASSERT_GT(f, 0);
    flooders.push_back(f);
  }
  // As the agent's clients do: a full listen queue is tried again every 10 ms
  // for 5 s, an answer awaited for 10 s.
  auto probe = [this] {
    int answered = 0;
    std::string failures;
    for (int i = 0; i < 20; ++i) {
      int fd = -1;
      for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
        fd = halvex::socketCloexec(AF_UNIX, SOCK_STREAM, 0, true);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socket_.c_str(), socket_.string().size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        const int err = errno;
        ::close(fd);
        fd = -1;
        if (err != EAGAIN) break;
        std::this_thread::sleep_for(10ms);
      }
      if (fd < 0) {
        failures += " no connection;";
        continue;
      }
      const std::string req = "{\"type\":\"GET_STATUS\"}\n";
      (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      const std::string got = readReply(fd, 10s, true);
      ::close(fd);
      if (got.rfind("{\"type\":\"STATUS\"", 0) == 0) ++answered;
      else failures += " [" + got + "];";
    }
    return std::to_string(answered) + " answered" + failures;
  };
  const std::string result = asAccount(1500, 1500, probe);
  spit(done, "");
  for (pid_t f : flooders) {
    int st = 0;
    while (::waitpid(f, &st, 0) < 0 && errno == EINTR) {
    }
  }
  EXPECT_EQ(result, "20 answered");
  int st = 0;
  EXPECT_FALSE(ended(pid, &st)) << describe(st);
}

// Two hundred clients that connect while the daemon cannot accept (stopped)
// all find room in the listen queue and all get their answer.
TEST_F(DaemonTest, BurstOfClientsAllGetAnswers) {
  pid_t pid = startDaemon("d");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitServing(pid, "d"));
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};

  constexpr int kClients = 200;
  std::vector<int> fds;
  int refused = 0;
  for (int i = 0; i < kClients; ++i) {
    int fd = halvex::socketCloexec(AF_UNIX, SOCK_STREAM, 0, true);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_.c_str(), socket_.string().size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ++refused;
      ::close(fd);
      continue;
    }
    std::string req = "{\"type\":\"GET_STATUS\"}\n";
    EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    fds.push_back(fd);
  }
  EXPECT_EQ(refused, 0) << "connections refused by a full listen queue";
  ASSERT_EQ(::kill(pid, SIGCONT), 0);

  int answered = 0;
  for (int fd : fds) {
    const std::string got = readReply(fd, kBound, false);
    ::close(fd);
    if (got == kFreshStatus) ++answered;
  }
  EXPECT_EQ(answered, kClients);
}

// ---- Stop ------------------------------------------------------------------

struct StopCase {
  std::string name;
  std::vector<int> signals;  // sent back to back
  bool idleClient;           // a connection that never sends its line
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class DaemonStop : public DaemonTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(DaemonStop, LogsRemovesTheSocketAndExitsZero) {
  const StopCase& c = GetParam();
  pid_t pid = startDaemon("d");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitServing(pid, "d"));
  int idle = c.idleClient ? connectTo(socket_) : -1;
  if (c.idleClient) {
    ASSERT_GE(idle, 0);
  }

  for (int sig : c.signals) ASSERT_EQ(::kill(pid, sig), 0);
  auto st = waitExit(pid);
  if (idle >= 0) ::close(idle);
  ASSERT_TRUE(st);
  EXPECT_EQ(exitCode(*st), 0) << describe(*st);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_)));
  // A second signal during the stop steps neither logs again nor changes the
  // exit status.
  EXPECT_THAT(logMessages(slurp(errPath("d"))), ElementsAre(kStarted, "shutting down"));
  EXPECT_EQ(slurp(outPath("d")), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonStop,
                         ::testing::Values(StopCase{"sigterm", {SIGTERM}, false}, StopCase{"sigint", {SIGINT}, false},
                                           StopCase{"sigterm_then_sigint", {SIGTERM, SIGINT}, false},
                                           StopCase{"sigint_twice", {SIGINT, SIGINT}, false},
                                           StopCase{"sigterm_with_a_silent_client", {SIGTERM}, true}),
                         [](const auto& tp) { return tp.param.name; });

// The stop waits for a connection attempt that holds the operation lock. The
// control plane on loopback holds the peer request until the test has seen
// "shutting down", then refuses it, so the attempt ends before any tunnel.
TEST_F(DaemonTest, StopWaitsForARunningConnect) {
  std::mutex m;
  std::condition_variable cv;
  bool arrived = false;
  bool release = false;
  httplib::Server cp;
  cp.Post("/api/v1/peers", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lk(m);
    arrived = true;
    cv.notify_all();
    cv.wait_for(lk, kBound, [&] { return release; });
    res.status = 403;
    res.set_content(R"({"error":"held for the test"})", "application/json");
  });
  int port = cp.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { cp.listen_after_bind(); });
  auto stopServer = [&] {
    {
      std::lock_guard lk(m);
      release = true;
    }
    cv.notify_all();
    cp.stop();
    if (serving.joinable()) serving.join();
  };
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{stopServer};

  spit(support_ / "config.json",
       R"({"controlPlaneUrl":"http://127.0.0.1:)" + std::to_string(port) + R"(","accessCode":"test-access-code"})");
  pid_t pid = startDaemon("d");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitServing(pid, "d"));

  std::thread client([this] { (void)roundTrip(socket_, R"({"type":"CONNECT"})"); });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } joinClient{client};
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, kBound, [&] { return arrived; })) << "no peer request reached the control plane";
  }
  EXPECT_EQ(ask(R"({"type":"GET_STATUS"})"),
            R"({"type":"STATUS","state":"CONNECTING","connected":false,"location":"US","version":"0.2.0"})"
            "\n");

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  auto until = std::chrono::steady_clock::now() + kBound;
  while (slurp(errPath("d")).find("shutting down") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();

  auto st = waitExit(pid);
  ASSERT_TRUE(st);
  EXPECT_EQ(exitCode(*st), 0) << describe(*st);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_)));
  // The attempt's end is logged after "shutting down": the stop waited for it.
  EXPECT_THAT(logMessages(slurp(errPath("d"))),
              ElementsAre(kStarted, "shutting down",
                          "connect failed: control plane POST /api/v1/peers: 403 held for the test"));
}

// ---- Start-up failures -----------------------------------------------------

constexpr const char* kAbsent = "<absent>";
constexpr const char* kDirectory = "<directory>";

struct FailCase {
  std::string name;
  std::string config = kConfig;      // or kAbsent / kDirectory
  std::string deviceKey = kAbsent;   // or kDirectory
  std::string socketName = "halvex.sock";
  // Expected messages; "$S" stands for the support directory, "$D" for the
  // test directory. A message ending in "..." need only start with the rest.
  std::vector<std::string> messages;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class DaemonStartFailure : public DaemonTest, public ::testing::WithParamInterface<FailCase> {
 protected:
  static void place(const fs::path& p, const std::string& what) {
    if (what == kAbsent) return;
    if (what == kDirectory) fs::create_directory(p);
    else spit(p, what);
  }
  std::string expand(std::string s) const {
    const std::pair<std::string, std::string> marks[] = {{"$S", support_.string()}, {"$D", dir_.string()}};
    for (const auto& [mark, value] : marks)
      for (size_t at; (at = s.find(mark)) != std::string::npos;) s.replace(at, mark.size(), value);
    return s;
  }
};

TEST_P(DaemonStartFailure, LogsTheCauseAndExitsOne) {
  const FailCase& c = GetParam();
  fs::remove(support_ / "config.json");
  place(support_ / "config.json", c.config);
  place(support_ / "device.key", c.deviceKey);
  socket_ = dir_ / c.socketName;

  pid_t pid = startDaemon("d");
  ASSERT_GT(pid, 0);
  auto st = waitExit(pid);
  ASSERT_TRUE(st);
  EXPECT_EQ(exitCode(*st), 1) << describe(*st);
  EXPECT_EQ(slurp(outPath("d")), "");

  std::vector<std::string> got = logMessages(slurp(errPath("d")));
  ASSERT_EQ(got.size(), c.messages.size()) << slurp(errPath("d"));
  for (size_t i = 0; i < got.size(); ++i) {
    std::string want = expand(c.messages[i]);
    if (want.ends_with("...")) EXPECT_THAT(got[i], StartsWith(want.substr(0, want.size() - 3)));
    else EXPECT_EQ(got[i], want);
  }

  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_))) << "socket left at " << socket_;
  // The configuration is read before the key: a bad one creates no key.
  if (c.messages.front().starts_with("config: ")) {
    EXPECT_FALSE(fs::exists(support_ / "device.key"));
  }
  // A bad key file is never replaced.
  if (c.deviceKey == kDirectory) {
    EXPECT_TRUE(fs::is_directory(support_ / "device.key"));
  } else if (c.deviceKey != kAbsent) {
    EXPECT_EQ(slurp(support_ / "device.key"), c.deviceKey);
  }
}

const std::string kCorrupt = "device key: device key $S/device.key is corrupt: invalid WireGuard key";

INSTANTIATE_TEST_SUITE_P(
    Causes, DaemonStartFailure,
    ::testing::Values(
        FailCase{.name = "config_missing",
                 .config = kAbsent,
                 .messages = {"config: open $S/config.json: No such file or directory"}},
        FailCase{.name = "config_is_a_directory",
                 .config = kDirectory,
                 .messages = {"config: read $S/config.json: Is a directory"}},
        FailCase{.name = "config_not_json", .config = "{\"controlPlaneUrl\":", .messages = {"config: invalid JSON: ..."}},
        FailCase{.name = "config_empty", .config = "", .messages = {"config: unexpected end of JSON input"}},
        FailCase{.name = "config_not_an_object",
                 .config = "[\"accessCode\"]",
                 .messages = {"config: json: cannot decode array into an object"}},
        FailCase{.name = "config_member_of_wrong_kind",
                 .config = R"({"controlPlaneUrl":1,"accessCode":"a"})",
                 .messages = {R"(config: json: cannot decode number into "controlPlaneUrl" of type string)"}},
        FailCase{.name = "access_code_missing",
                 .config = R"({"controlPlaneUrl":"http://127.0.0.1:1"})",
                 .messages = {"config: config is missing controlPlaneUrl or accessCode"}},
        FailCase{.name = "access_code_null",
                 .config = R"({"controlPlaneUrl":"http://127.0.0.1:1","accessCode":null})",
                 .messages = {"config: config is missing controlPlaneUrl or accessCode"}},
        FailCase{.name = "access_code_repeated_last_empty",
                 .config = R"({"controlPlaneUrl":"http://127.0.0.1:1","accessCode":"a","ACCESSCODE":""})",
                 .messages = {"config: config is missing controlPlaneUrl or accessCode"}},
        FailCase{.name = "control_plane_url_missing",
                 .config = R"({"accessCode":"a"})",
                 .messages = {"config: config is missing controlPlaneUrl or accessCode"}},
        FailCase{.name = "device_key_garbage", .deviceKey = "not a key\n", .messages = {kCorrupt}},
        FailCase{.name = "device_key_empty", .deviceKey = "", .messages = {kCorrupt}},
        FailCase{.name = "device_key_31_bytes",
                 .deviceKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",
                 .messages = {kCorrupt}},
        FailCase{.name = "device_key_is_a_directory",
                 .deviceKey = kDirectory,
                 .messages = {"device key: read $S/device.key: Is a directory"}},
        FailCase{.name = "socket_directory_missing",
                 .socketName = "gone/halvex.sock",
                 .messages = {kStarted, "listen unix $D/gone/halvex.sock: No such file or directory"}},
        FailCase{.name = "socket_path_too_long",
                 .socketName = std::string(120, 's'),
                 .messages = {kStarted, "listen unix $D/" + std::string(120, 's') + ": socket path too long"}}),
    [](const auto& tp) { return tp.param.name; });

// ---- Not root --------------------------------------------------------------

TEST_F(ProgramTest, DaemonRefusesToRunWithoutRoot) {
  // The support directory has no configuration: a daemon that read it before
  // checking would log a "config:" line instead.
  fs::path support = dir_ / "support";
  fs::create_directory(support);
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "HALVEX_SUPPORT_DIR=" + support.string(),
                               "HALVEX_SOCKET=" + (dir_ / "halvex.sock").string()};
  std::vector<std::string> args;
  if (::geteuid() == 0) {
    const char* setpriv = nullptr;
    for (const char* p : {"/usr/bin/setpriv", "/bin/setpriv"})
      if (::access(p, X_OK) == 0) setpriv = p;
    if (!setpriv) GTEST_SKIP() << "setpriv (util-linux) is needed to drop root";
    // The unprivileged user must reach the program wherever the build lives.
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
    fs::copy_file(kProgram, dir_ / "halvex-vpn");
    fs::permissions(dir_ / "halvex-vpn", fs::perms(0755));
    args = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", (dir_ / "halvex-vpn").string(), "daemon"};
  } else {
    args = {kProgram, "daemon"};
  }

  Outcome o = run(args, env, "d");
  EXPECT_EQ(exitCode(o.status), 1) << describe(o.status) << "\n" << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(logMessages(o.err),
              ElementsAre("the daemon must run as root / Administrator (installed as a system service)"));
  EXPECT_FALSE(fs::exists(support / "device.key"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "halvex.sock")));
}

}  // namespace
