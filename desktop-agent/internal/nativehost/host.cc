#include "nativehost/host.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include "base/fd.h"
#include "base/socket.h"
#include "json/json.h"

namespace halvex::nativehost {
namespace {

using Clock = std::chrono::steady_clock;

// The agent's answers are small; this only stops a misbehaving peer from
// making us buffer without end. Anything past kMaxMessage cannot go to the
// browser anyway.
constexpr size_t kMaxAnswer = 2 * kMaxMessage;
constexpr auto kExchangeDeadline = std::chrono::seconds(60);

// Waits for the descriptor without a deadline; the browser channel may be
// handed to us non-blocking.
void waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// Fills buf unless the input ends first; returns how many bytes arrived.
Expected<size_t> readFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitFor(fd, POLLIN);
        continue;
      }
      return fail(Error::fromErrno("read", errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Status writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitFor(fd, POLLOUT);
        continue;
      }
      return fail(Error::fromErrno("write", errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Waits until the socket is ready; fails once the deadline has passed.
Status waitUntil(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail("i/o timeout");
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return fail(Error::fromErrno("poll", errno));
  }
}

Status sendAll(int fd, std::string_view data, Clock::time_point deadline, const std::string& path) {
  while (!data.empty()) {
    ssize_t w = ::send(fd, data.data(), data.size(), kSendNoSignal);
    if (w >= 0) {
      data.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::fromErrno("write unix " + path, errno));
    if (auto st = waitUntil(fd, POLLOUT, deadline); !st) return fail(Error::wrap("write unix " + path, st.error()));
  }
  return {};
}

// The agent's answer line: everything up to and including the first newline,
// or up to the end of the connection.
Expected<std::string> readAnswer(int fd, Clock::time_point deadline) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
    if (r > 0) {
      const char* nl = static_cast<const char*>(std::memchr(chunk, '\n', static_cast<size_t>(r)));
      buf.append(chunk, nl ? static_cast<size_t>(nl - chunk + 1) : static_cast<size_t>(r));
      if (nl) return buf;
      if (buf.size() > kMaxAnswer) return fail("answer too large");
      continue;
    }
    if (r == 0) return buf;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::fromErrno("read", errno));
    if (auto st = waitUntil(fd, POLLIN, deadline); !st) return fail(Error::wrap("read", st.error()));
  }
}

}  // namespace

Expected<std::optional<std::string>> read(int fd) {
  unsigned char head[4];
  auto got = readFull(fd, reinterpret_cast<char*>(head), sizeof head);
  if (!got) return fail(got.error());
  if (*got == 0) return std::optional<std::string>();
  if (*got < sizeof head) return fail("unexpected end of input");

  uint32_t n = uint32_t{head[0]} | uint32_t{head[1]} << 8 | uint32_t{head[2]} << 16 | uint32_t{head[3]} << 24;
  // Checked before anything is allocated for the body.
  if (n > kMaxMessage) return fail("message too large");

  std::string body(n, '\0');
  if (n == 0) return std::optional<std::string>(std::move(body));
  got = readFull(fd, body.data(), n);
  if (!got) return fail(got.error());
  if (*got == 0) return std::optional<std::string>();
  if (*got < n) return fail("unexpected end of input");
  return std::optional<std::string>(std::move(body));
}

Status write(int fd, const protocol::Response& r) {
  std::string body = protocol::encodeResponse(r);
  // The browser drops a host that sends more than it takes in one message.
  if (body.size() > kMaxMessage) body = protocol::encodeResponse(protocol::errorResponse("answer too large"));
  auto n = static_cast<uint32_t>(body.size());
  const char head[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                        static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  if (auto st = writeAll(fd, head, sizeof head); !st) return st;
  return writeAll(fd, body.data(), body.size());
}

protocol::Response forward(const std::string& socketPath, const std::string& type, const std::string& location) {
  auto fd = dial(socketPath);
  if (!fd) return protocol::errorResponse("AGENT_NOT_RUNNING");
  UniqueFd guard(*fd);
  auto deadline = Clock::now() + kExchangeDeadline;

  std::string line = protocol::encodeRequest({type, location});
  line.push_back('\n');
  Status sent = sendAll(*fd, line, deadline, socketPath);
  // The agent may have answered and hung up before reading (a refusal, or
  // "busy"): its line is still there to be read.
  auto answer = readAnswer(*fd, deadline);
  if (!sent && (!answer || answer->empty())) return protocol::errorResponse(sent.error().text());
  if (!answer) return protocol::errorResponse("invalid response from agent");
  auto v = json::parseFirst(*answer);
  if (!v) return protocol::errorResponse("invalid response from agent");
  protocol::Response r;
  if (!protocol::decodeResponse(*v, r)) return protocol::errorResponse("invalid response from agent");
  return r;
}

Status Run(int inFd, int outFd, const std::string& socketPath, const std::string& websiteUrl) {
  // A browser that goes away must end us with an error, not with SIGPIPE.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, nullptr);

  for (;;) {
    auto msg = read(inFd);
    if (!msg) return fail(msg.error());
    if (!*msg) return {};

    protocol::Response reply;
    auto req = protocol::decodeRequest(**msg);
    if (!req) {
      reply = protocol::errorResponse("invalid request");
    } else if (req->type == "OPEN_HALVEX") {
      reply = protocol::Result("OPEN_HALVEX_RESULT", openURL(websiteUrl));
    } else {
      reply = forward(socketPath, req->type, req->location);
    }
    if (auto st = write(outFd, reply); !st) return st;
  }
}

}  // namespace halvex::nativehost
