#include "protocol/exchange.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "base/fd.h"
#include "base/socket.h"
#include "json/json.h"

namespace halvex::protocol {
namespace {

constexpr auto kConnectLimit = std::chrono::seconds(2);
constexpr auto kTick = std::chrono::milliseconds(100);

std::unexpected<ExchangeError> failed(ExchangeError::Kind kind, Error cause) {
  return std::unexpected(ExchangeError{kind, std::move(cause)});
}

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), 1 << 30)) : 0;
}

Expected<int> openSocket() {
  int fd = socketCloexec(AF_UNIX, SOCK_STREAM, 0, true);
  if (fd < 0) return fail(Error::fromErrno("socket", errno));
  (void)noSigPipe(fd);  // a vanished agent must not end the caller
  return fd;
}

// A connected, non-blocking, close-on-exec Unix stream socket.
Expected<int> dial(const std::string& path, Clock::time_point deadline) {
  const std::string what = "dial unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that would be cut, or that holds a NUL, could reach another socket.
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos)
    return fail(what + ": invalid socket path");
  std::memcpy(addr.sun_path, path.data(), path.size());

  for (;;) {
    auto fd = openSocket();
    if (!fd) return fail(Error::wrap(what, fd.error()));
    if (::connect(*fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return *fd;
    int err = errno;

    if (err == EINPROGRESS || err == EINTR) {
      // The connection completes in the background; wait for its outcome.
      pollfd p{*fd, POLLOUT, 0};
      int rc;
      do {
        rc = ::poll(&p, 1, msLeft(deadline));
      } while (rc < 0 && errno == EINTR && msLeft(deadline) > 0);
      if (rc < 0 && errno != EINTR) {
        err = errno;
      } else if (rc <= 0) {
        err = ETIMEDOUT;
      } else {
        socklen_t len = sizeof err;
        if (::getsockopt(*fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
        if (err == 0) return *fd;
      }
      ::close(*fd);
      if (err == ETIMEDOUT) return fail(what + ": i/o timeout");
      return fail(Error::fromErrno(what, err));
    }

    ::close(*fd);
    // A full listen backlog: Linux refuses at once instead of queueing us, so
    // try again until the limit.
    if (err == EAGAIN && msLeft(deadline) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, msLeft(deadline))));
      continue;
    }
    if (err == EAGAIN) return fail(what + ": i/o timeout");
    return fail(Error::fromErrno(what, err));
  }
}

// Waits for events on fd until the deadline, running tick between slices.
Status waitFor(int fd, short events, Clock::time_point deadline, const std::function<void()>& tick) {
  for (;;) {
    int left = msLeft(deadline);
    if (left <= 0) return fail("i/o timeout");
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, tick ? std::min(left, static_cast<int>(kTick.count())) : left);
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return fail(Error::fromErrno("poll", errno));
    if (tick) tick();
  }
}

Status sendAll(int fd, std::string_view data, Clock::time_point deadline, const std::function<void()>& tick) {
  while (!data.empty()) {
    ssize_t w = ::send(fd, data.data(), data.size(), kSendNoSignal);
    if (w >= 0) {
      data.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::fromErrno("send", errno));
    if (auto st = waitFor(fd, POLLOUT, deadline, tick); !st) return st;
  }
  return {};
}

struct Received {
  std::string bytes;    // everything read: the line and whatever came with its end
  size_t lineEnd = 0;   // one past the first line feed; 0 when none came
};

// Reads until a line end has arrived or the agent hangs up.
std::expected<Received, ExchangeError> receive(int fd, Clock::time_point deadline, const ExchangeOptions& options) {
  Received in;
  char chunk[4096];
  for (;;) {
    ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
    if (r > 0) {
      const size_t before = in.bytes.size();
      in.bytes.append(chunk, static_cast<size_t>(r));
      if (const void* nl = std::memchr(chunk, '\n', static_cast<size_t>(r))) {
        in.lineEnd = before + static_cast<size_t>(static_cast<const char*>(nl) - chunk) + 1;
        return in;
      }
      if (in.bytes.size() > options.maxAnswer)
        return failed(ExchangeError::Kind::TooLarge, Error("the answer is too large"));
      continue;
    }
    if (r == 0) return in;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failed(ExchangeError::Kind::Receive, Error::fromErrno("read", errno));
    if (auto st = waitFor(fd, POLLIN, deadline, options.tick); !st)
      return failed(st.error().sysErrno() ? ExchangeError::Kind::Receive : ExchangeError::Kind::Timeout,
                    Error::wrap("read", st.error()));
  }
}

std::expected<Response, ExchangeError> decode(const Received& in, const ExchangeOptions& options) {
  // An answer cut short by the agent's hanging up is no answer.
  const auto cutShort = [&](const Error& why) {
    return failed(in.lineEnd ? ExchangeError::Kind::Invalid : ExchangeError::Kind::Closed, why);
  };
  if (options.reading == ExchangeOptions::Reading::Strict) {
    auto r = decodeResponseStrict(in.bytes);
    if (!r) return cutShort(r.error());
    return std::move(*r);
  }
  std::string_view line(in.bytes);
  if (in.lineEnd) line = line.substr(0, in.lineEnd);
  auto v = json::parseFirst(line);
  if (!v) return cutShort(v.error());
  Response r;
  if (auto st = decodeResponse(*v, r); !st) return failed(ExchangeError::Kind::Invalid, st.error());
  return r;
}

}  // namespace

std::expected<Response, ExchangeError> exchange(const std::string& path, const Request& request,
                                                Clock::time_point deadline, const ExchangeOptions& options) {
  return exchangeLine(path, encodeRequest(request), deadline, options);
}

std::expected<Response, ExchangeError> exchangeLine(const std::string& path, std::string_view request,
                                                    Clock::time_point deadline, const ExchangeOptions& options) {
  auto fd = dial(path, std::min(deadline, Clock::now() + kConnectLimit));
  if (!fd) {
    switch (fd.error().sysErrno()) {
      // No socket file, or one nobody listens on: the agent is not there.
      case ENOENT:
      case ECONNREFUSED:
      case ENOTDIR:
        return failed(ExchangeError::Kind::NotRunning, fd.error());
      case EACCES:
      case EPERM:
        return failed(ExchangeError::Kind::NoPermission, fd.error());
      default:
        return failed(ExchangeError::Kind::Unreachable, fd.error());
    }
  }
  UniqueFd sock(*fd);

  std::string line = std::string(request) + "\n";
  // Whatever stopped the request, the agent may have answered and hung up
  // before reading (a refusal, or "busy"): its line is still there to be read.
  Status sent = sendAll(sock.get(), line, deadline, options.tick);
  auto in = receive(sock.get(), deadline, options);
  if (!sent && (!in || in->bytes.empty())) {
    const std::string what = "write unix " + path;
    return failed(ExchangeError::Kind::Send,
                  sent.error().sysErrno() ? Error::fromErrno(what, sent.error().sysErrno())
                                          : Error::wrap(what, sent.error()));
  }
  if (!in) return std::unexpected(in.error());
  if (in->bytes.empty()) return failed(ExchangeError::Kind::Closed, Error("closed without an answer"));
  return decode(*in, options);
}

}  // namespace halvex::protocol
