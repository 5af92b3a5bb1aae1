#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "agent/testing.h"
#include "base/fd.h"

namespace halvex::agent {
namespace {

using testing::AgentHarness;
using testing::FakeControlPlane;

struct WireCase {
  const char* name;
  std::string request;
  std::string response;
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

const std::string kInvalid = "{\"type\":\"ERROR\",\"error\":\"invalid request\"}\n";

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A status request padded with spaces to `size` bytes, the newline included.
std::string paddedStatus(size_t size) {
  std::string req = "{\"type\":\"GET_STATUS\"}";
  return req + std::string(size - req.size() - 1, ' ') + "\n";
}

const std::string kReady = R"({"type":"STATUS","state":"READY","connected":false,"location":"US","version":"0.2.0"})" "\n";

class Wire : public ::testing::TestWithParam<WireCase> {
 protected:
  static void SetUpTestSuite() {
    cp_ = new FakeControlPlane;
    h_ = new AgentHarness(cp_->url(), testing::fakeOptions(std::make_shared<testing::TunnelLog>()));
  }
  static void TearDownTestSuite() {
    delete h_;
    delete cp_;
  }
  static FakeControlPlane* cp_;
  static AgentHarness* h_;
};
FakeControlPlane* Wire::cp_ = nullptr;
AgentHarness* Wire::h_ = nullptr;

TEST_P(Wire, ExactLines) { EXPECT_EQ(h_->send(GetParam().request), GetParam().response); }

INSTANTIATE_TEST_SUITE_P(
    Requests, Wire,
    ::testing::Values(
        WireCase{"status", "{\"type\":\"GET_STATUS\"}\n", kReady},
        WireCase{"caseless_member_name", "{\"TYPE\":\"GET_STATUS\",\"id\":42}\n", kReady},
        WireCase{"null_type_member", "{\"type\":null}\n", "{\"type\":\"ERROR\",\"error\":\"unknown command \"}\n"},
        WireCase{"null_line", "null\n", "{\"type\":\"ERROR\",\"error\":\"unknown command \"}\n"},
        WireCase{"empty_line", "\n", "{\"type\":\"ERROR\",\"error\":\"invalid request\"}\n"},
        WireCase{"not_json", "GET_STATUS\n", "{\"type\":\"ERROR\",\"error\":\"invalid request\"}\n"},
        WireCase{"type_not_string", "{\"type\":7}\n", "{\"type\":\"ERROR\",\"error\":\"invalid request\"}\n"},
        WireCase{"lower_case_type", "{\"type\":\"get_status\"}\n",
                 "{\"type\":\"ERROR\",\"error\":\"unknown command get_status\"}\n"},
        WireCase{"escaped_echo", "{\"type\":\"<b>&\\u2028\"}\n",
                 "{\"type\":\"ERROR\",\"error\":\"unknown command \\u003cb\\u003e\\u0026\\u2028\"}\n"},
        WireCase{"open_halvex_is_unknown_here", "{\"type\":\"OPEN_HALVEX\"}\n",
                 "{\"type\":\"ERROR\",\"error\":\"unknown command OPEN_HALVEX\"}\n"},
        WireCase{"only_first_of_two_lines", "{\"type\":\"GET_STATUS\"}\n{\"type\":\"BOGUS\"}\n", kReady},
        WireCase{"set_location_without_location", "{\"type\":\"SET_LOCATION\"}\n",
                 "{\"type\":\"SET_LOCATION_RESULT\",\"success\":false,\"error\":\"location is required\"}\n"},
        WireCase{"set_location_same", "{\"type\":\"SET_LOCATION\",\"location\":\"US\"}\n",
                 "{\"type\":\"SET_LOCATION_RESULT\",\"success\":true}\n"},
        WireCase{"disconnect_when_ready", "{\"type\":\"DISCONNECT\"}\n",
                 "{\"type\":\"DISCONNECT_RESULT\",\"success\":true}\n"},
        WireCase{"invalid_utf8_replaced", "{\"type\":\"X\xff\"}\n",
                 "{\"type\":\"ERROR\",\"error\":\"unknown command X\xEF\xBF\xBD\"}\n"},
        WireCase{"byte_order_mark", "\xEF\xBB\xBF{\"type\":\"GET_STATUS\"}\n", kInvalid},
        WireCase{"nul_then_garbage", "{\"type\":\"GET_STATUS\"}" + std::string(1, '\0') + "garbage\n", kInvalid},
        WireCase{"lone_surrogate_read_as_replacement", "{\"type\":\"X\\ud800\"}\n",
                 "{\"type\":\"ERROR\",\"error\":\"unknown command X\xEF\xBF\xBD\"}\n"},
        WireCase{"huge_number_in_an_ignored_member", "{\"type\":\"GET_STATUS\",\"id\":1e999}\n", kReady},
        WireCase{"huge_number_as_the_type", "{\"type\":1e999}\n", kInvalid},
        WireCase{"nested_deeper_than_a_request_needs", "{\"type\":\"GET_STATUS\",\"x\":" + repeat("[", 16) +
                                                            repeat("]", 16) + "}\n",
                 kInvalid},
        WireCase{"deep_nesting", repeat("[", 30000) + repeat("]", 30000) + "\n", kInvalid},
        WireCase{"more_values_than_a_request_needs",
                 "{\"type\":\"GET_STATUS\",\"x\":[" + repeat("0,", 1100) + "0]}\n", kInvalid},
        WireCase{"line_of_exactly_the_limit", paddedStatus(kMaxRequestLine), kReady},
        WireCase{"line_one_byte_over_the_limit", paddedStatus(kMaxRequestLine + 1), kInvalid}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Wire, NoNewlineThenHalfCloseGetsNoAnswer) {
  EXPECT_EQ(testing::roundTrip(h_->socket, "{\"type\":\"GET_STATUS\"}", true), "");
}

TEST_F(Wire, OverlongLineIsRefusedWithoutEndlessBuffering) {
  std::string big = "{\"type\":\"" + std::string(kMaxRequestLine + 10, 'a');
  EXPECT_EQ(testing::roundTrip(h_->socket, big), "{\"type\":\"ERROR\",\"error\":\"invalid request\"}\n");
}

// Location identifiers are bounded before anything is stored or asked.
TEST(Locations, LongerThan64BytesAreRefused) {
  FakeControlPlane cp;
  AgentHarness h(cp.url(), testing::fakeOptions(std::make_shared<testing::TunnelLog>()));
  const std::string refused = "{\"type\":\"SET_LOCATION_RESULT\",\"success\":false,\"error\":\"invalid location\"}\n";
  EXPECT_EQ(h.send("{\"type\":\"SET_LOCATION\",\"location\":\"" + std::string(65, 'A') + "\"}\n"), refused);
  EXPECT_EQ(h.send("{\"type\":\"CONNECT\",\"location\":\"" + std::string(65, 'A') + "\"}\n"),
            "{\"type\":\"CONNECT_RESULT\",\"success\":false,\"error\":\"invalid location\"}\n");
  EXPECT_EQ(cp.peerRequests(), 0u);
  EXPECT_EQ(h.send("{\"type\":\"GET_STATUS\"}\n"), kReady);
  EXPECT_FALSE(std::filesystem::exists(joinPath(h.dir(), "state.json")));

  std::string longest(64, 'B');
  EXPECT_EQ(h.send("{\"type\":\"SET_LOCATION\",\"location\":\"" + longest + "\"}\n"),
            "{\"type\":\"SET_LOCATION_RESULT\",\"success\":true}\n");
  EXPECT_EQ(h.send("{\"type\":\"GET_STATUS\"}\n"),
            "{\"type\":\"STATUS\",\"state\":\"READY\",\"connected\":false,\"location\":\"" + longest +
                "\",\"version\":\"0.2.0\"}\n");
}

TEST(Server, IdleClientIsDroppedAtTheDeadline) {
  std::string dir = testing::makeTempDir();
  std::string path = joinPath(dir, "s.sock");
  Server s([](const std::string&, const std::string&) { return protocol::errorResponse("x"); },
           ServerOptions{std::chrono::milliseconds(200), ::getgid()});
  ASSERT_TRUE(s.listen(path));
  std::thread t([&] { (void)s.serve(); });
  EXPECT_EQ(testing::roundTrip(path, ""), "");
  s.stop();
  t.join();
  std::filesystem::remove_all(dir);
}

TEST(Server, ReplacesStaleFileAndSetsMode0660) {
  std::string dir = testing::makeTempDir();
  std::string path = joinPath(dir, "s.sock");
  ASSERT_TRUE(writeFile(path, "stale", 0644));
  Server s([](const std::string&, const std::string&) { return protocol::errorResponse("x"); },
           ServerOptions{std::chrono::milliseconds(1000), ::getgid()});
  ASSERT_TRUE(s.listen(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, ::getgid());
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 0u);
  }
  std::filesystem::remove_all(dir);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Unfinished lines on many connections: past the budget the server drops the
// connections holding the most, and keeps answering others.
TEST(Server, PartialLinesShareOneBudget) {
  std::string dir = testing::makeTempDir();
  std::string path = joinPath(dir, "s.sock");
  Server s([](const std::string&, const std::string&) { return protocol::errorResponse("x"); },
           ServerOptions{std::chrono::milliseconds(60000), ::getgid()});
  ASSERT_TRUE(s.listen(path));
  std::thread t([&] { (void)s.serve(); });

  constexpr size_t kEach = kMaxRequestLine - 1024;
  constexpr size_t kClients = kMaxPartialBytes / kEach + 5;
  const std::string part(kEach, ' ');
  std::vector<int> fds;
  for (size_t i = 0; i < kClients; ++i) {
    int fd = socketCloexec(AF_UNIX, SOCK_STREAM);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    fds.push_back(fd);
  }
  // The budget holds kClients - 5 whole parts at most: at least five go.
  size_t dropped = 0;
  std::vector<bool> gone(fds.size(), false);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (dropped < 5 && std::chrono::steady_clock::now() < until) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (gone[i]) continue;
      pollfd p{fds[i], POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) continue;
      char b[64];
      ssize_t n = ::recv(fds[i], b, sizeof b, MSG_DONTWAIT);
      EXPECT_LE(n, 0) << "a dropped connection gets no answer";
      gone[i] = true;
      ++dropped;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(dropped, 5u);
  EXPECT_EQ(testing::roundTrip(path, "{\"type\":\"GET_STATUS\"}\n"), "{\"type\":\"ERROR\",\"error\":\"x\"}\n");
  for (int fd : fds) ::close(fd);
  s.stop();
  t.join();
  std::filesystem::remove_all(dir);
}

// Out of descriptors before the connection cap: accept fails with EMFILE, and
// the server makes room and serves on instead of giving up.
TEST(Server, OutOfDescriptorsItMakesRoomAndServesOn) {
  std::string dir = testing::makeTempDir();
  std::string path = joinPath(dir, "s.sock");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit lim{32, 32};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(2);
    Server s([](const std::string&, const std::string&) { return protocol::errorResponse("x"); },
             ServerOptions{std::chrono::milliseconds(60000), ::getgid(), 1000});
    if (!s.listen(path)) ::_exit(3);
    (void)s.serve();
    ::_exit(4);  // serve ended: the failure this test is about
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  } reap{child};
  for (int i = 0; i < 1000 && !std::filesystem::is_socket(std::filesystem::symlink_status(path)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    int fd = socketCloexec(AF_UNIX, SOCK_STREAM);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) idle.push_back(fd);
    else ::close(fd);
  }
  EXPECT_EQ(idle.size(), 100u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(testing::roundTrip(path, "{\"type\":\"GET_STATUS\"}\n"), "{\"type\":\"ERROR\",\"error\":\"x\"}\n");
  int st = 0;
  EXPECT_EQ(::waitpid(child, &st, WNOHANG), 0) << "the server ended, wait status " << st;
  for (int fd : idle) ::close(fd);
  std::filesystem::remove_all(dir);
}

// What may be at the socket path when the server starts.
struct PathCase {
  const char* name;
  std::function<void(const std::string& dir, const std::string& path)> place;
  std::string error;  // "" when listening must succeed; "$P" stands for the path
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class SocketPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(SocketPath, ReplacedButNeverFollowed) {
  const PathCase& c = GetParam();
  std::string dir = testing::makeTempDir();
  std::string path = joinPath(dir, "s.sock");
  std::string victim = joinPath(dir, "victim");
  ASSERT_TRUE(writeFile(victim, "precious", 0600));
  c.place(dir, path);

  Server s([](const std::string&, const std::string&) { return protocol::errorResponse("x"); },
           ServerOptions{std::chrono::milliseconds(1000), ::getgid()});
  auto st = s.listen(path);
  struct stat sb {};
  if (c.error.empty()) {
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_EQ(::lstat(path.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISSOCK(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 0777, 0660u);
  } else {
    ASSERT_FALSE(st);
    std::string want = c.error;
    want.replace(want.find("$P"), 2, path);
    EXPECT_EQ(st.error().text(), want);
  }
  // Whatever a link pointed at is left as it was.
  ASSERT_EQ(::stat(victim.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(victim), "precious");
  // Nothing of ours is left beside the socket.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SocketPath,
    ::testing::Values(
        PathCase{"nothing", [](const std::string&, const std::string&) {}, ""},
        PathCase{"stale_file", [](const std::string&, const std::string& p) { (void)writeFile(p, "stale", 0644); },
                 ""},
        PathCase{"symlink_to_a_file",
                 [](const std::string& d, const std::string& p) { (void)::symlink(joinPath(d, "victim").c_str(), p.c_str()); },
                 ""},
        PathCase{"dangling_symlink",
                 [](const std::string& d, const std::string& p) { (void)::symlink(joinPath(d, "gone").c_str(), p.c_str()); },
                 ""},
        PathCase{"directory",
                 [](const std::string&, const std::string& p) { std::filesystem::create_directory(p); },
                 "listen unix $P: Is a directory"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace halvex::agent
