#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <iostream>
#include <sstream>

#include "agent/peer_access.h"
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

// A server on a socket in a temporary directory, serving on a thread of its own.
class Served {
 public:
  Served(TypeHandler h, ServerOptions o) : dir_(testing::makeTempDir()), server_(std::move(h), std::move(o)) {
    path = joinPath(dir_, "s.sock");
    if (auto st = server_.listen(path); !st) throw std::runtime_error(st.error().text());
    thread_ = std::thread([this] { (void)server_.serve(); });
  }
  ~Served() {
    server_.stop();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  std::string path;

 private:
  std::string dir_;
  Server server_;
  std::thread thread_;
};

TypeHandler answersX() {
  return [](const std::string&, const std::string&) { return protocol::errorResponse("x"); };
}

TEST(Server, IdleClientIsDroppedAtTheDeadline) {
  Served served(answersX(), ServerOptions{std::chrono::milliseconds(200), ::getgid()});
  EXPECT_EQ(testing::roundTrip(served.path, ""), "");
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

// ---- the job queue ---------------------------------------------------------

// A control plane that holds every request until released (or 20 s pass),
// counting what reaches it.
class SlowControlPlane {
 public:
  SlowControlPlane()
      : http_([this](httplib::Server& s) {
          auto hold = [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lk(mu_);
            ++requests_;
            cv_.notify_all();
            cv_.wait_for(lk, std::chrono::seconds(20), [this] { return released_; });
            res.status = 503;
            res.set_content(R"({"error":"held"})", "application/json");
          };
          s.Get("/api/v1/locations", hold);
          s.Post("/api/v1/peers", hold);
        }) {}
  ~SlowControlPlane() { release(); }
  std::string url() const { return http_.url(); }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  size_t requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // Waits (bounded) until n requests have arrived.
  bool awaitRequests(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return requests_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t requests_ = 0;
  bool released_ = false;
  testing::HttpServer http_;
};

int dialAndSend(const std::string& path, const std::string& line) {
  int fd = socketCloexec(AF_UNIX, SOCK_STREAM);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // Nothing to send: only connected (a server may have hung up already).
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (!line.empty() && ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string readAnswer(int fd) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

const std::string kDisconnected = "{\"type\":\"DISCONNECT_RESULT\",\"success\":true}\n";

struct AbandonCase {
  const char* name;
  bool slowControlPlane;  // else the control plane answers and no handshake comes
};

// Ten CONNECTs sent and hung up on, then the user's DISCONNECT: it is answered
// at once (the running attempt stops waiting), the abandoned ones never run,
// and the tunnel does not come up behind the user's back.
class AbandonedConnects : public ::testing::TestWithParam<AbandonCase> {};

TEST_P(AbandonedConnects, NeverRunAndDoNotHoldADisconnect) {
  SlowControlPlane slow;
  FakeControlPlane fast;
  auto log = std::make_shared<testing::TunnelLog>();
  log->handshake = false;
  Options o = testing::fakeOptions(log);
  o.peerDeadline = std::chrono::milliseconds(20000);
  o.handshakeWait = std::chrono::milliseconds(20000);
  fast.peerBody = FakeControlPlane::peerAnswer(keys::Generate()->Public.Base64());
  AgentHarness h(GetParam().slowControlPlane ? slow.url() : fast.url(), std::move(o));

  // A caller still waiting has an attempt under way (at the control plane, or
  // up and waiting for a handshake) ...
  int first = dialAndSend(h.socket, "{\"type\":\"CONNECT\"}\n");
  ASSERT_GE(first, 0);
  if (GetParam().slowControlPlane) {
    ASSERT_TRUE(slow.awaitRequests(1));
  } else {
    for (int i = 0; i < 2000 && fast.peerRequests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(fast.peerRequests(), 1u);
  }
  // ... and ten more are sent and hung up on.
  for (int i = 0; i < 10; ++i) {
    int fd = dialAndSend(h.socket, "{\"type\":\"CONNECT\"}\n");
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(h.send("{\"type\":\"DISCONNECT\"}\n"), kDisconnected);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << "[ figure   ] DISCONNECT behind 10 abandoned CONNECTs answered in " << took.count() << " ms\n";
  EXPECT_EQ(readAnswer(first),
            std::string("{\"type\":\"CONNECT_RESULT\",\"success\":false,\"error\":\"") + kCanceledByDisconnect + "\"}\n");

  // Whatever was still waiting is gone for good: nothing more reaches the
  // control plane and the state stays disconnected.
  slow.release();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(h.send("{\"type\":\"GET_STATUS\"}\n"), kReady);
  EXPECT_EQ(GetParam().slowControlPlane ? slow.requests() : fast.peerRequests(), 1u);
  std::lock_guard lk(log->mu);
  EXPECT_EQ(log->ups.size(), GetParam().slowControlPlane ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Waits, AbandonedConnects,
                         ::testing::Values(AbandonCase{"slow_control_plane", true},
                                           AbandonCase{"no_handshake", false}),
                         [](const auto& p) { return std::string(p.param.name); });

// Every worker but the one kept for DISCONNECT waits on a slow control plane
// with a GET_LOCATIONS.
class Queue : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < general; ++i) held.push_back(dialAndSend(h.socket, "{\"type\":\"GET_LOCATIONS\"}\n"));
    ASSERT_TRUE(slow.awaitRequests(general));
  }
  const size_t general = kWorkers - 1;
  SlowControlPlane slow;
  AgentHarness h{slow.url(), testing::fakeOptions(std::make_shared<testing::TunnelLog>())};
  std::vector<int> held;
};

// The queue is bounded and answers what it cannot hold; DISCONNECT has a
// worker of its own and goes ahead of CONNECTs that wait, which it answers.
TEST_F(Queue, BoundedAndDisconnectGoesFirst) {
  // These queue.
  std::vector<int> queued;
  queued.push_back(dialAndSend(h.socket, "{\"type\":\"CONNECT\"}\n"));
  queued.push_back(dialAndSend(h.socket, "{\"type\":\"SET_LOCATION\",\"location\":\"DE\"}\n"));
  for (size_t i = 2; i < kMaxQueued; ++i) queued.push_back(dialAndSend(h.socket, "{\"type\":\"GET_LOCATIONS\"}\n"));
  // One more than the queue holds: answered at once.
  EXPECT_EQ(h.send("{\"type\":\"GET_LOCATIONS\"}\n"), std::string("{\"type\":\"ERROR\",\"error\":\"") + kBusyRequests + "\"}\n");

  EXPECT_EQ(h.send("{\"type\":\"DISCONNECT\"}\n"), kDisconnected);
  EXPECT_EQ(readAnswer(queued[0]),
            std::string("{\"type\":\"CONNECT_RESULT\",\"success\":false,\"error\":\"") + kCanceledByDisconnect + "\"}\n");
  EXPECT_EQ(slow.requests(), general) << "nothing queued ran while the workers were busy";
  slow.release();
  // The location change waited behind the DISCONNECT and keeps its location
  // without connecting.
  EXPECT_EQ(readAnswer(queued[1]), "{\"type\":\"SET_LOCATION_RESULT\",\"success\":true}\n");
  const std::string held503 =
      "{\"type\":\"ERROR\",\"error\":\"control plane GET /api/v1/locations: 503 held\"}\n";
  for (int fd : held) EXPECT_EQ(readAnswer(fd), held503);
  for (size_t i = 2; i < queued.size(); ++i) EXPECT_EQ(readAnswer(queued[i]), held503);
  auto st = h.agent->status();
  EXPECT_EQ(st.state, "READY");
  EXPECT_EQ(*st.location, "DE");
}

// A request whose client hung up while it waited in the queue is not run.
TEST_F(Queue, JobOfAClosedConnectionIsDropped) {
  for (int i = 0; i < 20; ++i) ::close(dialAndSend(h.socket, "{\"type\":\"GET_LOCATIONS\"}\n"));
  // The hang-ups came before these; the second is read a round after the
  // first is answered, by when the loop has seen them all.
  EXPECT_EQ(h.send("{\"type\":\"GET_STATUS\"}\n"), kReady);
  EXPECT_EQ(h.send("{\"type\":\"GET_STATUS\"}\n"), kReady);
  slow.release();
  for (int fd : held) readAnswer(fd);
  EXPECT_EQ(h.send("{\"type\":\"GET_STATUS\"}\n"), kReady);
  EXPECT_EQ(slow.requests(), general);
}

// Thirty location changes and thirty disconnects whose clients hung up while
// they waited for a worker all take effect; hung-up connects and reads do not
// run.
TEST(Server, ChangesStandWhenTheirClientsHungUpConnectsAndReadsDoNot) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  size_t started = 0;
  std::vector<std::string> ran;
  TypeHandler h = [&](const std::string& type, const std::string& location) {
    if (type == "GET_STATUS") return protocol::errorResponse("status");
    std::unique_lock lk(mu);
    ++started;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    ran.push_back(type + " " + location);
    cv.notify_all();
    return protocol::errorResponse("done");
  };
  Served s(h, {});
  auto release = [&] {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  };
  // However the test ends, the handlers are let go before the server joins them.
  struct AtEnd {
    std::function<void()> f;
    ~AtEnd() { f(); }
  } atEnd{release};
  // Every worker busy, the one kept for DISCONNECT included. The DISCONNECT
  // only once the reads hold the others: an idle general worker may take it.
  std::vector<int> held;
  for (size_t i = 0; i + 1 < kWorkers; ++i) held.push_back(dialAndSend(s.path, "{\"type\":\"GET_LOCATIONS\"}\n"));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return started == kWorkers - 1; }));
  }
  held.push_back(dialAndSend(s.path, "{\"type\":\"DISCONNECT\"}\n"));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return started == kWorkers; }));
  }
  auto hangUp = [&](const std::string& line) {
    int fd = dialAndSend(s.path, line);
    ASSERT_GE(fd, 0);
    ::close(fd);
  };
  for (int i = 0; i < 30; ++i) {
    hangUp("{\"type\":\"SET_LOCATION\",\"location\":\"L" + std::to_string(i) + "\"}\n");
    if (i % 10 == 0) hangUp("{\"type\":\"CONNECT\"}\n");
    if (i % 15 == 0) hangUp("{\"type\":\"GET_LOCATIONS\"}\n");
  }
  for (int i = 0; i < 30; ++i) hangUp("{\"type\":\"DISCONNECT\"}\n");
  // A request answered on the loop after them all: by then every hang-up was seen.
  for (int i = 0; i < 2; ++i) ::close(dialAndSend(s.path, "{\"type\":\"GET_STATUS\"}\n"));
  const std::string status = "{\"type\":\"ERROR\",\"error\":\"status\"}\n";
  EXPECT_EQ(readAnswer(dialAndSend(s.path, "{\"type\":\"GET_STATUS\"}\n")), status);
  EXPECT_EQ(readAnswer(dialAndSend(s.path, "{\"type\":\"GET_STATUS\"}\n")), status);
  release();
  for (int fd : held) readAnswer(fd);
  // One more read behind them all, still waited for: when it is answered, the
  // queue ahead of it has been taken.
  EXPECT_EQ(readAnswer(dialAndSend(s.path, "{\"type\":\"GET_LOCATIONS\"}\n")), "{\"type\":\"ERROR\",\"error\":\"done\"}\n");
  // Another worker may still be finishing one it took before that read: all
  // that should have run, counted once it has (a missing one runs out the wait).
  const size_t expected = 31 + (kWorkers - 1 + 1) + 30;
  std::unique_lock lk(mu);
  cv.wait_for(lk, std::chrono::seconds(20), [&] { return ran.size() >= expected; });
  size_t disconnects = 0, connects = 0, reads = 0;
  std::vector<std::string> locations;
  for (const auto& r : ran) {
    if (r.starts_with("DISCONNECT")) ++disconnects;
    else if (r.starts_with("CONNECT")) ++connects;
    else if (r.starts_with("GET_LOCATIONS")) ++reads;
    else if (r.starts_with("SET_LOCATION ")) locations.push_back(r.substr(13));
  }
  EXPECT_EQ(disconnects, 31u);
  EXPECT_EQ(connects, 0u);
  EXPECT_EQ(reads, kWorkers - 1 + 1) << "the held ones and the last";
  std::sort(locations.begin(), locations.end());
  std::vector<std::string> want;
  for (int i = 0; i < 30; ++i) want.push_back("L" + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(locations, want);
}

// At the connection cap a newcomer is told so, not dropped without a word.
TEST(Server, RefusalAtTheConnectionCapIsAnAnswer) {
  Served served(answersX(), ServerOptions{std::chrono::milliseconds(60000), ::getgid(), 4});
  const std::string& path = served.path;
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(dialAndSend(path, "{"));
  const std::string busy = std::string("{\"type\":\"ERROR\",\"error\":\"") + kBusyConnections + "\"}\n";
  // The oldest reader makes room, and is told why.
  EXPECT_EQ(testing::roundTrip(path, "{\"type\":\"GET_STATUS\"}\n"), "{\"type\":\"ERROR\",\"error\":\"x\"}\n");
  EXPECT_EQ(readAnswer(idle[0]), busy);
  for (size_t i = 1; i < idle.size(); ++i) ::close(idle[i]);
}

// A peer the admission check refuses gets one line and the connection ends
// at once: its request is never looked at, and it holds no place.
TEST(Server, RefusedPeerGetsOneLine) {
  std::atomic<int> handled{0};
  ServerOptions o{std::chrono::milliseconds(60000), ::getgid()};
  o.admit = [](int fd) -> Status {
    auto peer = peerCredentials(fd);
    if (!peer) return fail(peer.error());
    if (peer->uid == ::geteuid()) return fail("permission denied: uid " + std::to_string(peer->uid) + " for this test");
    return {};
  };
  Served served(
      [&](const std::string&, const std::string&) {
        ++handled;
        return protocol::errorResponse("x");
      },
      std::move(o));
  EXPECT_EQ(testing::roundTrip(served.path, "{\"type\":\"GET_STATUS\"}\n"),
            "{\"type\":\"ERROR\",\"error\":\"permission denied: uid " + std::to_string(::geteuid()) +
                " for this test\"}\n");
  // A client that waits to read before it writes is told as well.
  int fd = dialAndSend(served.path, "");
  ASSERT_GE(fd, 0);
  char buf[256];
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
            "{\"type\":\"ERROR\",\"error\":\"permission denied: uid " + std::to_string(::geteuid()) +
                " for this test\"}\n");
  // ... and then finds the connection closed, without having sent anything.
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0) << "the refused connection was kept open";
  ::close(fd);
  // Many refused peers that never write are all told and closed.
  std::vector<int> silent;
  for (int i = 0; i < 50; ++i) silent.push_back(dialAndSend(served.path, ""));
  for (int s : silent) {
    ASSERT_GE(s, 0);
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    for (int k = 0; k < 4; ++k) {
      ssize_t r = ::recv(s, buf, sizeof buf, 0);
      if (r <= 0) {
        EXPECT_EQ(r, 0) << "not closed by the server";
        break;
      }
      got.append(buf, static_cast<size_t>(r));
    }
    EXPECT_NE(got.find("permission denied"), std::string::npos);
    ::close(s);
  }
  EXPECT_EQ(handled.load(), 0);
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
                 [](const std::string& d, const std::string& p) { std::filesystem::create_symlink(joinPath(d, "victim"), p); },
                 ""},
        PathCase{"dangling_symlink",
                 [](const std::string& d, const std::string& p) { std::filesystem::create_symlink(joinPath(d, "gone"), p); },
                 ""},
        PathCase{"directory",
                 [](const std::string&, const std::string& p) { std::filesystem::create_directory(p); },
                 "listen unix $P: Is a directory"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace halvex::agent
