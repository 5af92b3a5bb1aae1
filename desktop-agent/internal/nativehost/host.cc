#include "nativehost/host.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

#include "base/fd.h"
#include "base/socket.h"
#include "json/json.h"
#include "protocol/exchange.h"

namespace halvex::nativehost {
namespace {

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
  auto r = protocol::exchange(socketPath, {type, location}, protocol::Clock::now() + kExchangeDeadline,
                              {.maxAnswer = kMaxAnswer});
  if (r) return std::move(*r);
  using Kind = protocol::ExchangeError::Kind;
  switch (r.error().kind) {
    case Kind::NotRunning:
    case Kind::NoPermission:
    case Kind::Unreachable:
      return protocol::errorResponse("AGENT_NOT_RUNNING");
    case Kind::Send:
      return protocol::errorResponse(r.error().cause.text());
    default:
      return protocol::errorResponse("invalid response from agent");
  }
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
