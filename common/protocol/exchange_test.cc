// The one exchange with the agent, against a scripted peer on a real Unix socket.
#include "protocol/exchange.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"

namespace halvex::protocol {
namespace {

namespace fs = std::filesystem;
using Kind = ExchangeError::Kind;

// Gives each test a directory of its own, so socket paths of parallel or earlier runs cannot
// collide, and removes it with whatever the test left inside.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "exchange-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, so it needs a writable string, and tmpl
    // holds the real directory name afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Returns a descriptor the caller has to close. The socket is already listening on return, so a
// client may connect before anyone accepts: the connection waits in the backlog.
int listenOn(const std::string& path) {
  int fd = socketCloexec(AF_UNIX, SOCK_STREAM);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the array keeps the final zero from addr{}. A longer path would be
  // cut short here, so test paths have to stay short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
    throw std::runtime_error("cannot listen on " + path);
  return fd;
}

// What the peer does with the one connection it takes.
struct Script {
  // When false, the peer answers and hangs up without receiving a byte.
  bool readsRequest = true;
  // Sent in order exactly as given. No line end is added, so a case can leave it out to play a
  // broken answer.
  std::vector<std::string> chunks{};
  bool hangs = false;  // keeps the connection open until the client leaves
};

// Plays a Script to a single client on a background thread. The socket listens before the
// constructor returns, so a test can start its exchange right away without waiting for the thread.
class OneShotAgent {
 public:
  OneShotAgent(const std::string& path, Script script) : fd_(listenOn(path)), script_(std::move(script)) {
    // Started in the constructor body, once all members exist, because serve() uses fd_, script_
    // and request_ from the other thread.
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotAgent() {
    // The thread must be done before fd_ is closed, since it may still be polling it. After
    // request() it is already joined, hence the check.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // Valid once the exchange has returned: the peer has read all it will.
  std::string request() {
    // Joining also orders the thread's writes to request_ before this read, so no lock is needed.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    // If the client fails before it connects, accept would block for good and the join in the
    // destructor would hang the whole test run.
    if (::poll(&p, 1, 10000) <= 0) return;  // bounded: a client that never comes
    int c = acceptCloexec(fd_);
    if (c < 0) return;
    // Bounds each recv below to ten seconds; one that times out returns -1, which ends either
    // loop.
    timeval limit{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Reads byte by byte to stop right at the line end, which is not stored: request() gives the
    // line without it. A client that hangs up ends the loop too.
    char ch;
    while (script_.readsRequest && ::recv(c, &ch, 1, 0) == 1 && ch != '\n') request_.push_back(ch);
    // A client that has already left must not raise SIGPIPE and kill the test process; the failed
    // send is ignored.
    for (const auto& chunk : script_.chunks) (void)!::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    while (script_.hangs && ::recv(c, &ch, 1, 0) > 0) {
    }
    ::close(c);
  }

  int fd_;
  Script script_;
  std::string request_;
  std::thread thread_;
};

// The deadline counts from this call. Ten seconds is only a ceiling for exchanges expected to
// finish; tests that wait for a timeout pass a shorter time.
auto soon(std::chrono::milliseconds ms = std::chrono::seconds(10)) { return Clock::now() + ms; }

TEST(Exchange, SendsTheRequestLineAndDecodesTheAnswer) {
  TempDir dir;
  const std::string path = dir.file("agent.sock");
  // The line end is a separate ordinary literal, because inside a raw string \n would be two
  // characters.
  OneShotAgent agent(path, {.chunks = {R"({"type":"STATUS","State":"READY","rxBytes":5})" "\n"}});
  auto r = exchange(path, Request{"CONNECT", "DE"}, soon());
  ASSERT_TRUE(r) << r.error().cause.text();
  EXPECT_EQ(r->type, "STATUS");
  EXPECT_EQ(r->state, "READY");
  EXPECT_EQ(r->rxBytes, 5u);
  EXPECT_EQ(agent.request(), R"({"type":"CONNECT","location":"DE"})");
}

// The agent refuses an account (or says "busy") and hangs up before it reads:
// whether the request went out before or after, the answer is what counts.
TEST(Exchange, AnswerOfAnAgentThatHungUpBeforeReadingCounts) {
  TempDir dir;
  const std::string path = dir.file("agent.sock");
  // Whether the client's send comes before or after the peer's close varies from run to run, so
  // one round could miss an order. The socket file is unlinked after each round, as bind refuses a
  // path that exists.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    OneShotAgent agent(path, {.readsRequest = false, .chunks = {R"({"type":"ERROR","error":"busy"})" "\n"}});
    auto r = exchange(path, Request{"GET_STATUS", ""}, soon());
    ASSERT_TRUE(r) << r.error().cause.text();
    EXPECT_EQ(r->error, "busy");
    ::unlink(path.c_str());
  }
}

TEST(Exchange, FailuresHaveTheirKind) {
  struct Case {
    const char* name;
    std::optional<Script> peer;  // none: no socket file at all
    Kind want;
    size_t maxAnswer = 1024 * 1024;
  };
  // The size case sends 100 spaces against a limit of 64 and keeps the connection open, so a
  // hang-up cannot turn TooLarge into Closed. A cut-off line is expected as Closed, not Invalid.
  const Case cases[] = {
      {"no socket file", std::nullopt, Kind::NotRunning},
      {"hung up without an answer", Script{}, Kind::Closed},
      {"cut short by the hang-up", Script{.chunks = {R"({"type":"STAT)"}}, Kind::Closed},
      {"not an answer", Script{.chunks = {"agent says hi\n"}}, Kind::Invalid},
      {"an answer of the wrong shape", Script{.chunks = {R"({"type":"STATUS","rxBytes":"5"})" "\n"}}, Kind::Invalid},
      {"no answer by the deadline", Script{.hangs = true}, Kind::Timeout},
      {"too long without a line end", Script{.chunks = {std::string(100, ' ')}, .hangs = true}, Kind::TooLarge, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("agent.sock");
    // Stays empty for the case without a socket file. Declared after dir, so the peer is gone
    // before its directory is removed.
    std::optional<OneShotAgent> agent;
    if (c.peer) agent.emplace(path, *c.peer);
    // Only the case that expects Timeout has to wait out these 300 ms.
    auto r = exchange(path, Request{"GET_STATUS", ""}, soon(std::chrono::milliseconds(300)),
                      {.maxAnswer = c.maxAnswer});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.want) << r.error().cause.text();
  }
}

TEST(Exchange, StaleSocketFileIsNotRunningAndABadPathIsRefused) {
  TempDir dir;
  // Closing a listening Unix socket leaves its file behind, so the path exists but connecting to
  // it is refused.
  const std::string stale = dir.file("stale.sock");
  ::close(listenOn(stale));
  auto r = exchange(stale, Request{"GET_STATUS", ""}, soon());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::NotRunning);

  // An empty path, one of 205 characters that exceeds sun_path, and one with a zero byte inside.
  // Cut at that zero, the last would name the stale socket and give NotRunning instead.
  for (const std::string& bad : {std::string(), "/tmp/" + std::string(200, 'a'), stale + std::string(1, '\0') + "x"}) {
    r = exchange(bad, Request{"GET_STATUS", ""}, soon());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Unreachable);
    EXPECT_NE(r.error().cause.text().find("invalid socket path"), std::string::npos);
  }
}

TEST(Exchange, TickRunsWhileTheAnswerIsAwaited) {
  TempDir dir;
  const std::string path = dir.file("agent.sock");
  OneShotAgent agent(path, {.hangs = true});
  int ticks = 0;
  // Ticks come about every 100 ms, so 350 ms leaves room for about three; asking for one keeps a
  // slow machine from failing the test.
  auto r = exchange(path, Request{"CONNECT", ""}, soon(std::chrono::milliseconds(350)),
                    {.tick = [&] { ++ticks; }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Timeout);
  EXPECT_GE(ticks, 1);
}

// The app's reading: the whole of what came, and an empty text kept apart
// from an absent one.
TEST(Exchange, StrictReading) {
  const ExchangeOptions strict{.reading = ExchangeOptions::Reading::Strict};
  TempDir dir;
  const std::string path = dir.file("agent.sock");
  {
    OneShotAgent agent(path, {.chunks = {R"({"type":"SETTINGS","lockdown":true,"city":"","resume":"x"})" "\n"}});
    // The member order, with type last, is one encodeRequest does not produce, so the check below
    // shows that the line goes out unchanged.
    auto r = exchangeLine(path, R"({"lockdown":true,"type":"SET_SETTINGS"})", soon(), strict);
    ASSERT_TRUE(r) << r.error().cause.text();
    EXPECT_EQ(r->lockdown, true);
    // Tests whether the optional holds a value: the text "x" is of the wrong kind for resume, so
    // it counts as absent and the answer still decodes.
    EXPECT_FALSE(r->resume);
    EXPECT_TRUE(r->seen.contains("city"));
    EXPECT_FALSE(r->seen.contains("state"));
    EXPECT_EQ(agent.request(), R"({"lockdown":true,"type":"SET_SETTINGS"})");
  }
  ::unlink(path.c_str());
  {
    // The second object after the line end is what the strict reading has to reject; the first
    // alone would be a valid answer.
    OneShotAgent agent(path, {.chunks = {"{\"type\":\"STATUS\"}\n{\"type\":\"STATUS\"}"}});
    auto r = exchange(path, Request{"GET_STATUS", ""}, soon(), strict);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Invalid);
  }
}

TEST(DecodeResponseStrict, Rules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Three groups meet here: members that are not read (rxBytes, handshakeAt) may hold anything,
  // strictly read ones (connected) reject a wrong kind, and lenient ones (blocking) drop it.
  const Case cases[] = {
      {"type alone", R"({"type":"STATUS"})", true},
      {"unread members of any kind", R"({"type":"STATUS","rxBytes":"many","handshakeAt":1})", true},
      {"names matched exactly", R"({"Type":"STATUS"})", false},
      {"null type", R"({"type":null})", false},
      {"a read member of the wrong kind", R"({"type":"STATUS","connected":"true"})", false},
      {"a later member of the wrong kind", R"({"type":"STATUS","blocking":"yes"})", true},
      {"a location without its name", R"({"type":"LOCATIONS","locations":[{"id":"US","country":"X"}]})", false},
      {"a location that is not an object", R"({"type":"LOCATIONS","locations":[null]})", false},
      {"not an object", R"([{"type":"STATUS"}])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeResponseStrict(c.text).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace halvex::protocol
