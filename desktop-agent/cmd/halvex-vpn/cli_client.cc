#include "cli_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/socket.h"
#include "json/json.h"
#include "nativehost/host.h"

namespace halvex::cli {
namespace {

using Clock = std::chrono::steady_clock;

// The agent's answers are a few hundred bytes; this only bounds a broken peer.
constexpr size_t kMaxAnswer = 1024 * 1024;
constexpr auto kTick = std::chrono::milliseconds(100);

Answer failed(std::string problem) {
  Answer a;
  a.outcome = Answer::Outcome::Failed;
  a.problem = std::move(problem);
  return a;
}

// Waits for events on fd until the deadline, running tick between slices.
bool waitFor(int fd, short events, Clock::time_point deadline, const std::function<void()>& tick) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min(left, std::chrono::milliseconds(kTick)).count()));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
    if (tick) tick();
  }
}

}  // namespace

Answer ask(const std::string& socketPath, const protocol::Request& request, std::chrono::milliseconds limit,
           const std::function<void()>& tick) {
  auto fd = nativehost::dial(socketPath);
  if (!fd) {
    int err = fd.error().sysErrno();
    // No socket file, or one nobody listens on: the agent is not there.
    if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) {
      Answer a;
      a.outcome = Answer::Outcome::NotRunning;
      return a;
    }
    if (err == EACCES || err == EPERM) {
      Answer a = failed(fd.error().text());
      a.outcome = Answer::Outcome::NoPermission;
      return a;
    }
    return failed(fd.error().text());
  }
  UniqueFd closer(*fd);
  const auto deadline = Clock::now() + limit;

  std::string line = protocol::encodeRequest(request) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t w = ::send(*fd, rest.data(), rest.size(), kSendNoSignal);
    if (w >= 0) {
      rest.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (errno == EINTR) continue;
    // The agent may have answered and hung up before reading (a refusal, or
    // "busy"): its line is still there to be read.
    if (errno == EPIPE || errno == ECONNRESET) break;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(*fd, POLLOUT, deadline, tick))
      return failed("cannot send the request to the agent: " + std::string(std::strerror(errno)));
  }

  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t r = ::recv(*fd, chunk, sizeof chunk, 0);
    if (r > 0) {
      buf.append(chunk, static_cast<size_t>(r));
      if (buf.find('\n') != std::string::npos) break;
      if (buf.size() > kMaxAnswer) return failed("the agent's answer is too large");
      continue;
    }
    if (r == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return failed("cannot read the agent's answer: " + std::string(std::strerror(errno)));
    if (!waitFor(*fd, POLLIN, deadline, tick))
      return failed("no answer from the agent within " + std::to_string(limit.count() / 1000) + " s");
  }
  if (buf.find('\n') == std::string::npos) return failed("the agent closed the connection without an answer");

  auto v = json::parseFirst(buf);
  Answer a;
  if (!v || !protocol::decodeResponse(*v, a.response)) return failed("invalid answer from the agent");
  // The agent's refusal of this account, sent before the request is read.
  if (a.response.type == "ERROR" && a.response.error.starts_with("permission denied")) {
    a.outcome = Answer::Outcome::NoPermission;
    a.problem = a.response.error;
    return a;
  }
  a.outcome = Answer::Outcome::Answered;
  return a;
}

}  // namespace halvex::cli
