// Drives the host as a real process over pipes, the way a browser does, with a
// real Unix-socket agent stand-in that records what reaches it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/os.h"
#include "json/json.h"
#include "nativehost/host.h"

extern char** environ;

namespace halvex::nativehost {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Lowest byte first, so 21 becomes 15 00 00 00 in hex and 1048577 becomes 01 00 10 00. The length
// is a parameter of its own, which lets a test announce more bytes than it sends.
std::string header(uint32_t n) {
  std::string h(4, '\0');
  for (int i = 0; i < 4; ++i) h[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return h;
}

std::string frame(const std::string& body) { return header(static_cast<uint32_t>(body.size())) + body; }

// A request padded with white space to exactly `size` bytes.
std::string padded(const std::string& json, size_t size) { return json + std::string(size - json.size(), ' '); }

// Must give the same name the host looks up on PATH. It names the fake tool and also appears in
// the error text expected when no tool is found.
std::string opener() {
  return runningOnMacOS() ? "open" : "xdg-open";
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable string, and it
    // holds the real folder name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "nativehost-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A Unix-socket server standing in for the agent: one request line and one
// answer per connection, every line it received kept in order.
class TestAgent {
 public:
  // The bytes to send back for a request line; nullopt closes without answering.
  using Answer = std::function<std::optional<std::string>(const std::string& line)>;

  // The socket is bound and listening before the thread starts, so a host launched right after the
  // constructor returns can connect even if loop() has not reached poll yet; the kernel queues the
  // connection.
  TestAgent(const std::string& path, Answer answer) : answer_(std::move(answer)) {
    fd_ = socketCloexec(AF_UNIX, SOCK_STREAM);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("test agent: cannot listen on " + path + ": " + std::strerror(errno));
    if (!pipeCloexec(stop_)) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { loop(); });
  }
  // The byte in the stop pipe wakes loop() out of its endless poll. The join comes before the
  // closes because the thread still polls and accepts on these descriptors until it returns.
  ~TestAgent() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  // Returns a copy made under the lock, as the server thread may be appending while a test looks.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Serves connections one after another on a single thread, so lines_ has the order in which
  // connections were accepted and answer_ is not run twice at the same time.
  void loop() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      // The stop pipe is looked at before the listening socket, so shutdown wins over a connection
      // that is still waiting.
      if (p[1].revents) return;
      int c = acceptCloexec(fd_);
      if (c < 0) continue;
      timeval limit{10, 0};  // guards the test against a silent client
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string line;
      char ch;
      // Reads byte by byte up to and including the newline, which is why the lines a test expects
      // end in "\n". If the peer closes or the receive limit passes first, the part that arrived
      // is recorded as it is.
      while (::recv(c, &ch, 1, 0) == 1) {
        line.push_back(ch);
        if (ch == '\n') break;
      }
      {
        // Recorded before the answer goes out: once the host has relayed a reply, the line that
        // caused it is already in lines_. Appending after the send would let a test read the list
        // too early.
        std::lock_guard lock(mu_);
        lines_.push_back(line);
      }
      // Without an answer the connection just closes, which the host sees as an empty reply.
      // MSG_NOSIGNAL turns a host that has already left into a failed send instead of a SIGPIPE
      // that would end the test program.
      if (auto a = answer_(line)) (void)!::send(c, a->data(), a->size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  Answer answer_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Answers the way the agent does for the few types the tests use.
std::optional<std::string> agentLike(const std::string& line) {
  auto v = json::parse(line);
  std::string type;
  if (!v || !json::decodeObject(*v, {json::field("type", type)})) return R"({"type":"ERROR","error":"invalid request"})" "\n";
  if (type == "GET_STATUS")
    return R"({"type":"STATUS","state":"READY","connected":false,"location":"US","version":"0.2.0"})" "\n";
  if (type == "DISCONNECT") return R"({"type":"DISCONNECT_RESULT","success":true})" "\n";
  return R"({"type":"ERROR","error":"unknown command )" + type + "\"}\n";
}

// The same text as the STATUS line of agentLike without its newline. The two must change together,
// since replies are compared byte for byte.
constexpr const char* kStatus = R"({"type":"STATUS","state":"READY","connected":false,"location":"US","version":"0.2.0"})";
constexpr const char* kInvalidRequest = R"({"type":"ERROR","error":"invalid request"})";
constexpr const char* kNotRunning = R"({"type":"ERROR","error":"AGENT_NOT_RUNNING"})";

struct HostRun {
  std::vector<std::string> replies;  // framed messages on standard output, in order
  std::string stray;                 // anything on standard output that is not a whole frame
  std::string log;                   // standard error
  // The exit status, or 128 plus the signal number when a signal ended the host: SIGKILL shows up
  // as 137.
  int exitCode = -1;
};

// Starts the program under test with `input` on its standard input (closed
// afterwards) and collects everything it writes until it ends.
HostRun runHost(const std::string& input, const std::map<std::string, std::string>& env,
                const std::string& mode = NATIVEHOST_MODE) {
  // This changes the whole test process and stays in force after the function returns. An ignored
  // signal also remains ignored across exec, so the host starts out with SIGPIPE ignored.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, nullptr);  // the host may stop reading early

  int in[2], out[2], err[2];
  if (!pipeCloexec(in) || !pipeCloexec(out) || !pipeCloexec(err)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptors made by dup2 do not carry the close-on-exec flag, so 0, 1 and 2 stay open in the
  // new program.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);

  // Going through a map makes an override replace the inherited variable. Appending it to the list
  // instead could leave two PATH entries, with the one that counts depending on who reads them.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // A second pass on purpose: envp points into the strings, and a push_back on envStrings could
  // still move them. The vector must not change again before the spawn.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = NATIVEHOST_PROGRAM, arg = mode;
  char* argv[] = {prog.data(), arg.data(), nullptr};

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data());
  // The parent's copies of the child's pipe ends are closed next. While out[1] or err[1] stayed
  // open here, the reads below would not see end of input even after the host had exited.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn hands back the error number as its result, so the message is built from rc and not
  // from errno.
  if (rc != 0) throw std::runtime_error("cannot start " + prog + ": " + std::strerror(rc));

  // Input is written on a thread of its own because it can be far larger than a pipe holds. If one
  // thread did both jobs, it could block on writing while the host blocks on output nobody reads.
  // Closing the descriptor at the end is what gives the host its end of input. The reference to
  // input stays valid because the thread is joined before the function returns.
  std::thread writer([fd = in[1], &input] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t w = ::write(fd, input.data() + off, input.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;  // the host stopped reading
      off += static_cast<size_t>(w);
    }
    ::close(fd);
  });

  std::string stdoutText, stderrText;
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&stdoutText, &stderrText};
  // Twice the 60 seconds the host allows for one exchange, so a single stalled exchange can still
  // end in a reply before the host is killed.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int open = 2;
  while (open > 0) {
    if (std::chrono::steady_clock::now() > giveUp) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "the host did not finish";
      break;
    }
    // The one-second timeout brings the loop back to the giveUp check even when the host stays
    // silent.
    if (::poll(p, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Tests for revents as a whole, since a closed pipe may report POLLHUP without POLLIN. The
      // read then returns 0 and the stream is retired.
      if (p[i].fd < 0 || !p[i].revents) continue;
      char buf[65536];
      ssize_t r = ::read(p[i].fd, buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(p[i].fd);
        // poll skips entries with a negative descriptor, so the other stream can go on alone
        // without rebuilding the array.
        p[i].fd = -1;
        --open;
      }
    }
  }
  // Both are -1 after a normal end; this catches what is still open when the loop gave up.
  for (auto& pf : p)
    if (pf.fd >= 0) ::close(pf.fd);
  // Cannot hang on a host that stopped reading: with the host gone, the write fails with EPIPE, as
  // SIGPIPE is ignored, and the thread leaves its loop.
  writer.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  HostRun run;
  run.log = stderrText;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  size_t pos = 0;
  while (stdoutText.size() - pos >= 4) {
    uint32_t n = 0;
    // Rebuilds the length from the highest byte down: 15 00 00 00 in hex gives 21. The cast to
    // unsigned char keeps bytes from 0x80 up from being sign-extended.
    for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(stdoutText[pos + static_cast<size_t>(i)]);
    // A body shorter than its length ends the parsing with pos still at the header, so header and
    // partial body both land in stray. It also keeps pos within the text, so the subtraction in
    // the loop condition cannot wrap.
    if (stdoutText.size() - pos - 4 < n) break;
    run.replies.push_back(stdoutText.substr(pos + 4, n));
    pos += 4 + n;
  }
  run.stray = stdoutText.substr(pos);
  return run;
}

// Gives a test its own folder with the agent's socket, a bin folder for the fake opener and an
// opened folder for what that tool records. The agent is not started by SetUp, because some tests
// need it absent.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(bin());
    fs::create_directory(dir_.path() / "opened");
  }

  fs::path bin() const { return dir_.path() / "bin"; }
  std::string socketPath() const { return (dir_.path() / "agent.sock").string(); }

  void startAgent(TestAgent::Answer answer = agentLike) { agent_.emplace(socketPath(), std::move(answer)); }

  // A stand-in for the desktop's opener, first on PATH: records its arguments
  // and where its input and output lead, prints noise, exits with `status`.
  void installOpener(int status) {
    // The script uses $$ for /proc because it names the main shell even inside $(...); the
    // substitution's own output is a pipe and would hide where the tool's output leads. Arguments
    // are appended one per line, so a second run or an extra argument shows up as an extra line.
    fs::path tool = bin() / opener();
    std::ofstream(tool) << "#!/bin/sh\n"
                        << "rec=" << (dir_.path() / "opened").string() << "\n"
                        << "printf '%s\\n' \"$@\" >> \"$rec/args\"\n"
                        << "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 2>/dev/null)\n"
                        << "printf '%s\\n' \"$fds\" > \"$rec/fds\"\n"
                        << "echo 'noise on stdout'\n"
                        << "echo 'noise on stderr' >&2\n"
                        << "exit " << status << "\n";
    // Sets mode 0700, which makes the script executable. The temporary stream above has already
    // closed the file by now; running a file still open for writing can fail with "text file
    // busy".
    fs::permissions(tool, fs::perms::owner_all);
  }

  // A file that was not written reads as an empty string, so a tool that did not run shows up as a
  // failed comparison.
  std::string opened(const std::string& name) const {
    std::ifstream f(dir_.path() / "opened" / name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  HostRun run(const std::string& input, const std::string& mode = NATIVEHOST_MODE) {
    // The inherited PATH follows the bin folder: the fake opener is found first, while the script
    // can still find readlink.
    const char* path = std::getenv("PATH");
    return runHost(input, {{"HALVEX_SOCKET", socketPath()}, {"PATH", bin().string() + ":" + (path ? path : "")}},
                   mode);
  }

  // Declared before agent_ and so destroyed after it: the server thread has stopped before the
  // folder holding its socket is removed.
  TempDir dir_;
  std::optional<TestAgent> agent_;
};

// ---- framing ----

struct FramingCase {
  std::string name;
  std::string input;
  std::vector<std::string> replies;
  int exitCode;
  std::string logged;  // expected on standard error when not empty
};

// Without this, GoogleTest would print the parameter as a dump of its raw bytes.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class Framing : public HostTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, RepliesAndExitStatus) {
  const FramingCase& c = GetParam();
  startAgent();
  HostRun r = run(c.input);
  EXPECT_THAT(r.replies, ElementsAreArray(c.replies));
  EXPECT_THAT(r.stray, IsEmpty()) << "only whole frames may reach standard output";
  EXPECT_EQ(r.exitCode, c.exitCode) << r.log;
  if (!c.logged.empty()) {
    EXPECT_THAT(r.log, HasSubstr(c.logged));
  }
}

// Exactly 21 bytes long, which is the length the cut-off cases below announce with header(21).
const std::string kGetStatus = R"({"type":"GET_STATUS"})";

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The limit is spelled out here, 1048576 accepted and 1048577 refused, so a changed kMaxMessage
// fails a test. Input ending after 2 of 4 length bytes, or after 10 of 21 body bytes, is an error,
// while input ending right after a length is a normal end. The nested bodies are 800000 and
// 1000001 bytes, under the limit, so they reach the JSON decoder instead of being turned away by
// size.
INSTANTIATE_TEST_SUITE_P(
    Host, Framing,
    ::testing::Values(
        FramingCase{"no_input", "", {}, 0, ""},
        FramingCase{"ends_after_a_complete_message", frame(kGetStatus), {kStatus}, 0, ""},
        FramingCase{"exactly_the_limit_is_handled", frame(padded(kGetStatus, 1048576)), {kStatus}, 0, ""},
        FramingCase{"one_byte_over_the_limit_ends_it",
                    frame(kGetStatus) + header(1048577) + padded(kGetStatus, 4096),
                    {kStatus},
                    1,
                    "message too large"},
        FramingCase{"largest_length_is_refused_without_reading", header(0xFFFFFFFF), {}, 1, "message too large"},
        FramingCase{"empty_body_is_invalid_and_reading_goes_on",
                    frame("") + frame(kGetStatus),
                    {kInvalidRequest, kStatus},
                    0,
                    ""},
        FramingCase{"ends_inside_a_length", frame(kGetStatus) + header(21).substr(0, 2), {kStatus}, 1, ""},
        FramingCase{"ends_right_after_a_length", frame(kGetStatus) + header(21), {kStatus}, 0, ""},
        FramingCase{"ends_inside_a_body", header(21) + kGetStatus.substr(0, 10), {}, 1, ""},
        FramingCase{"bodies_that_are_not_requests",
                    frame("hello") + frame(R"({"type":5})") + frame("[]") + frame(R"({"type":"GET_STATUS"} x)") +
                        frame(R"({"location":["US"]})") + frame(kGetStatus),
                    {kInvalidRequest, kInvalidRequest, kInvalidRequest, kInvalidRequest, kInvalidRequest, kStatus},
                    0,
                    ""},
        // Nesting the tree's destruction once followed level by level, to a crash.
        FramingCase{"deep_nesting_is_invalid_and_reading_goes_on",
                    frame(repeat("[", 400000) + repeat("]", 400000)) +
                        frame(repeat(R"({"":)", 200000) + "0" + repeat("}", 200000)) + frame(kGetStatus),
                    {kInvalidRequest, kInvalidRequest, kStatus},
                    0,
                    ""},
        FramingCase{"marks_and_bytes_around_the_value_are_invalid",
                    frame("\xEF\xBB\xBF" + kGetStatus) + frame(kGetStatus + std::string(1, '\0') + "garbage") +
                        frame(kGetStatus),
                    {kInvalidRequest, kInvalidRequest, kStatus},
                    0,
                    ""}));

// ---- relaying ----

TEST_F(HostTest, ForwardsOnlyTypeAndLocationAndAnswersInOrder) {
  startAgent();
  installOpener(0);
  struct Step {
    std::string body;       // what the extension sends
    std::string agentLine;  // what the agent must see ("" = nothing)
    std::string reply;      // what the extension gets
  };
  // The steps fix how requests are decoded: member names match in any case, the last duplicate
  // wins, null leaves a field empty, and an empty location is left out of the agent's line. The
  // value of type is matched exactly, so "open_halvex" goes to the agent while "OPEN_HALVEX" is
  // answered by the host.
  const std::vector<Step> steps = {
      {R"({"type":"CONNECT","location":"DE","id":7,"extra":{"a":[1]}})", R"({"type":"CONNECT","location":"DE"})",
       R"({"type":"ERROR","error":"unknown command CONNECT"})"},
      {R"({"TYPE":"GET_STATUS","Location":"BR","requestId":"r1"})", R"({"type":"GET_STATUS","location":"BR"})",
       kStatus},
      {R"({"type":"DISCONNECT","location":""})", R"({"type":"DISCONNECT"})",
       R"({"type":"DISCONNECT_RESULT","success":true})"},
      {R"({"type":"X","type":"GET_STATUS","location":null})", R"({"type":"GET_STATUS"})", kStatus},
      {R"({"type":"OPEN_HALVEX","location":"US"})", "", R"({"type":"OPEN_HALVEX_RESULT","success":true})"},
      {R"({"type":"open_halvex"})", R"({"type":"open_halvex"})",
       R"({"type":"ERROR","error":"unknown command open_halvex"})"},
      {"null", R"({"type":""})", R"({"type":"ERROR","error":"unknown command "})"},
      {R"({"type":"<&>"})", R"({"type":"\u003c\u0026\u003e"})",
       R"({"type":"ERROR","error":"unknown command \u003c\u0026\u003e"})"},
  };
  std::string input;
  std::vector<std::string> lines, replies;
  for (const auto& s : steps) {
    input += frame(s.body);
    // The newline is added because TestAgent keeps it. A step without an agent line adds nothing,
    // so a request forwarded by mistake makes the lists differ.
    if (!s.agentLine.empty()) lines.push_back(s.agentLine + "\n");
    replies.push_back(s.reply);
  }

  HostRun r = run(input);

  EXPECT_EQ(r.exitCode, 0) << r.log;
  EXPECT_THAT(r.replies, ElementsAreArray(replies));
  EXPECT_THAT(r.stray, IsEmpty());
  EXPECT_THAT(agent_->lines(), ElementsAreArray(lines));
}

struct AnswerCase {
  std::string name;
  std::optional<std::string> agentSends;  // nullopt: closes without a word
  std::string reply;
};

// One host process, one request per case; the agent gives each its answer.
TEST_F(HostTest, ReencodesTheAgentsAnswer) {
  // Two size limits meet here. A city of 1 MiB fits the host's 2 MiB answer buffer but not one
  // browser message, giving "answer too large"; one of 3 MiB exceeds the buffer itself and counts
  // as an invalid response. Answers without a newline are ended by the agent closing the
  // connection.
  const std::vector<AnswerCase> cases = {
      {"unknown_members_dropped_known_ones_in_order",
       R"({"bogus":1,"type":"STATUS","rxBytes":5,"Connected":true,"state":"CONNECTED","nested":{"x":[1]},"location":"US"})"
       "\n",
       R"({"type":"STATUS","state":"CONNECTED","connected":true,"location":"US","rxBytes":5})"},
      {"nested_records_cleaned_and_escaped",
       R"({"type":"LOCATIONS","locations":[{"id":"BR","country":"Brasil","name":"São <Paulo>","flag":"x"}]})" "\n",
       R"({"type":"LOCATIONS","locations":[{"id":"BR","country":"Brasil","name":"São \u003cPaulo\u003e"}]})"},
      {"answer_ended_by_close_without_newline", R"({"type":"DISCONNECT_RESULT","success":true})",
       R"({"type":"DISCONNECT_RESULT","success":true})"},
      {"only_the_first_value_counts", R"({"type":"STATUS"} {"type":"SECOND"})" "\n", R"({"type":"STATUS"})"},
      {"closed_without_answer", std::nullopt, R"({"type":"ERROR","error":"invalid response from agent"})"},
      {"empty_line", "\n", R"({"type":"ERROR","error":"invalid response from agent"})"},
      {"not_json", "agent says hi\n", R"({"type":"ERROR","error":"invalid response from agent"})"},
      {"not_an_object", "[1,2]\n", R"({"type":"ERROR","error":"invalid response from agent"})"},
      {"member_of_wrong_kind", R"({"type":"STATUS","rxBytes":"5"})" "\n",
       R"({"type":"ERROR","error":"invalid response from agent"})"},
      {"cut_short", R"({"type":"STAT)", R"({"type":"ERROR","error":"invalid response from agent"})"},
      // The browser ends a host whose message is over 1 MiB.
      {"answer_over_one_browser_message",
       R"({"type":"STATUS","city":")" + std::string(kMaxMessage, 'c') + "\"}\n",
       R"({"type":"ERROR","error":"answer too large"})"},
      {"answer_past_what_is_buffered", R"({"type":"STATUS","city":")" + std::string(3 * kMaxMessage, 'c') + "\"}\n",
       R"({"type":"ERROR","error":"invalid response from agent"})"},
  };
  std::deque<std::optional<std::string>> answers;
  for (const auto& c : cases) answers.push_back(c.agentSends);
  std::mutex mu;
  // Runs on the agent's thread and takes one answer per connection, so there must be as many
  // answers as forwarded requests; front() on an empty deque is undefined. The captured locals are
  // gone before agent_ is destroyed, but by then the host has exited and no longer connects.
  startAgent([&](const std::string&) {
    std::lock_guard lock(mu);
    auto a = answers.front();
    answers.pop_front();
    return a;
  });

  std::string input;
  for (size_t i = 0; i < cases.size(); ++i) input += frame(kGetStatus);
  HostRun r = run(input);

  EXPECT_EQ(r.exitCode, 0) << r.log;
  // Has to stop the test on a mismatch, because the loop below indexes replies by case.
  ASSERT_EQ(r.replies.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(r.replies[i], cases[i].reply) << cases[i].name;
}

// ---- agent stopped ----

struct StoppedCase {
  std::string name;
  std::function<void(const std::string& socketPath)> leave;  // what is left at the socket path
};

void PrintTo(const StoppedCase& c, std::ostream* os) { *os << c.name; }

class AgentStopped : public HostTest, public ::testing::WithParamInterface<StoppedCase> {};

// Sends seven requests and expects seven replies in order. The lone "{" still gives "invalid
// request", since decoding comes before the agent is contacted, and OPEN_HALVEX still succeeds
// because it needs no agent.
TEST_P(AgentStopped, EverythingButOpenHalvexIsNotRunning) {
  GetParam().leave(socketPath());
  installOpener(0);
  HostRun r = run(frame(kGetStatus) + frame(R"({"type":"CONNECT","location":"US"})") + frame(R"({"type":"OPEN_HALVEX"})") +
                  frame(R"({"type":"open_halvex"})") + frame(R"({"type":""})") + frame("{") +
                  frame(R"({"type":"SET_LOCATION","location":"DE"})"));
  EXPECT_EQ(r.exitCode, 0) << r.log;
  EXPECT_THAT(r.replies, ElementsAre(kNotRunning, kNotRunning, R"({"type":"OPEN_HALVEX_RESULT","success":true})",
                                     kNotRunning, kNotRunning, kInvalidRequest, kNotRunning));
  EXPECT_EQ(opened("args"), std::string(HALVEX_WEBSITE_URL) + "\n");
}

// The leftovers fail in different ways: connect reports ENOENT for a missing file and ECONNREFUSED
// for a socket nobody listens on. The extension must see the same AGENT_NOT_RUNNING for them.
INSTANTIATE_TEST_SUITE_P(
    Host, AgentStopped,
    ::testing::Values(StoppedCase{"no_socket_file", [](const std::string&) {}},
                      StoppedCase{"socket_left_by_a_dead_agent",
                                  [](const std::string& path) {
                                    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                                    sockaddr_un addr{};
                                    addr.sun_family = AF_UNIX;
                                    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
                                    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
                                    ::close(fd);  // bound, never listening: the file stays
                                  }},
                      StoppedCase{"plain_file_at_the_path",
                                  [](const std::string& path) { std::ofstream(path) << "not a socket"; }}));

// ---- opening the web site ----

struct OpenCase {
  std::string name;
  std::optional<int> toolStatus;  // nullopt: no such tool on PATH
  std::string reply;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenHalvex : public HostTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenHalvex, RunsTheOpenerWithTheSiteAddress) {
  const OpenCase& c = GetParam();
  startAgent();
  // Checks whether a status is present, not its value: 0 still installs a tool, one that succeeds.
  if (c.toolStatus) installOpener(*c.toolStatus);
  const std::string input = frame(R"({"type":"OPEN_HALVEX","extra":true})");
  // Without the tool, PATH holds only the empty folder so none is found.
  HostRun r = c.toolStatus ? run(input)
                           : runHost(input, {{"HALVEX_SOCKET", socketPath()}, {"PATH", bin().string()}});

  EXPECT_EQ(r.exitCode, 0) << r.log;
  EXPECT_THAT(r.replies, ElementsAre(c.reply));
  EXPECT_THAT(r.stray, IsEmpty()) << "the opener's output must not reach the channel";
  EXPECT_THAT(r.log, Not(HasSubstr("noise")));
  EXPECT_THAT(agent_->lines(), IsEmpty()) << "answered without the agent";
  if (c.toolStatus) {
    EXPECT_EQ(opened("args"), std::string(HALVEX_WEBSITE_URL) + "\n");
    // The script finds its descriptors through /proc, so where that does not exist the record
    // holds no paths and is not compared.
    if (fs::exists("/proc/self/fd")) {
      EXPECT_EQ(opened("fds"), "/dev/null\n/dev/null\n/dev/null\n");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Host, OpenHalvex,
    ::testing::Values(
        OpenCase{"opener_succeeds", 0, R"({"type":"OPEN_HALVEX_RESULT","success":true})"},
        OpenCase{"opener_fails", 3, R"({"type":"OPEN_HALVEX_RESULT","success":false,"error":"exit status 3"})"},
        OpenCase{"no_opener", std::nullopt,
                 R"({"type":"OPEN_HALVEX_RESULT","success":false,"error":"exec: \")" + opener() +
                     R"(\": executable file not found in $PATH"})"}));

// The browser starts the host with the calling extension's origin as the
// first argument instead of the mode name.
TEST_F(HostTest, StartedByTheBrowserWithAnOrigin) {
  startAgent();
  // The origin takes the place of the mode name as first argument, and the host must serve the
  // channel just the same.
  HostRun r = run(frame(kGetStatus), "chrome-extension://kpnmdljgipjbkkfgdiailicgkfjgkbmo/");
  EXPECT_EQ(r.exitCode, 0) << r.log;
  EXPECT_THAT(r.replies, ElementsAre(kStatus));
}

#ifdef NATIVEHOST_HAS_DAEMON
// The real agent daemon on a temporary support folder and socket: the host's
// answer to GET_STATUS is the very line the socket gives.
TEST_F(HostTest, RelaysTheRealDaemonsStatus) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
  fs::path support = dir_.path() / "support";
  fs::create_directory(support);
  std::ofstream(support / "config.json")
      << R"({"controlPlaneUrl":"http://127.0.0.1:9","accessCode":"test-code","defaultLocation":"BR"})";

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (auto eq = kv.find('='); eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  vars["HALVEX_SUPPORT_DIR"] = support.string();
  vars["HALVEX_SOCKET"] = socketPath();
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = NATIVEHOST_PROGRAM, mode = "daemon", log = (dir_.path() / "daemon.log").string();
  char* argv[] = {prog.data(), mode.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so this must follow the one that opens the log
  // as descriptor 1; standard error then goes to the same log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Ends and reaps the daemon on every way out of the test from here on, including a failed
  // ASSERT. It is created after the spawn has been checked, so pid is a real child. As a local it
  // is destroyed before the fixture's folder is removed.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
  } stop{pid};

  // Asks the socket directly; empty until the daemon listens.
  auto askSocket = [&]() -> std::string {
    int fd = socketCloexec(AF_UNIX, SOCK_STREAM);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath().c_str(), sizeof addr.sun_path - 1);
    std::string line;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string req = kGetStatus + "\n";
      (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char ch;
      while (::recv(fd, &ch, 1, 0) == 1 && ch != '\n') line.push_back(ch);
    }
    ::close(fd);
    return line;
  };
  std::string direct;
  // Up to 400 tries with 50 ms between them, about 20 seconds in all; the wait ends at the first
  // answer.
  for (int i = 0; i < 400 && direct.empty(); ++i) {  // start-up: key creation, restore check
    direct = askSocket();
    if (direct.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(direct.empty()) << "the daemon never answered; its log:\n" << std::ifstream(log).rdbuf();
  EXPECT_THAT(direct, HasSubstr(R"("type":"STATUS")"));

  HostRun r = run(frame(kGetStatus) + frame(R"({"type":"GET_STATUS","requestId":1})"));
  EXPECT_EQ(r.exitCode, 0) << r.log;
  // Compares whole strings, so the host's decoding and encoding must reproduce the daemon's member
  // order and escaping exactly. It also relies on the daemon's status staying the same across the
  // three requests.
  EXPECT_THAT(r.replies, ElementsAre(direct, direct));
}
#endif

}  // namespace
}  // namespace halvex::nativehost
