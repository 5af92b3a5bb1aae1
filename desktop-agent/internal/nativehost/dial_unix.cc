/*
 * Connects a stream socket to a Unix-domain path and hands the connected descriptor to the caller,
 * who then owns it. One two-second deadline, set before the first attempt, covers both the wait
 * for a pending connection and the retries on a full backlog. A retry starts over with a new
 * socket, and the failed one is closed first.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/fd.h"
#include "base/socket.h"
#include "nativehost/host.h"

namespace halvex::nativehost {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kConnectLimit = std::chrono::seconds(2);

Expected<int> openSocket() {
  int fd = socketCloexec(AF_UNIX, SOCK_STREAM, 0, true);
  if (fd < 0) return fail(Error::fromErrno("socket", errno));
  (void)noSigPipe(fd);
  return fd;
}

int msLeft(Clock::time_point deadline) {
  // Rounds up: 0.4 ms left gives 1, where rounding down would give 0 and end the wait early. A
  // passed deadline gives 0, since poll takes a negative timeout as no limit.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

Expected<int> dial(const std::string& path) {
  const std::string what = "dial unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path exactly is refused too, so a zero byte from addr{} remains as
  // terminator.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return fail(what + ": invalid socket path");
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto deadline = Clock::now() + kConnectLimit;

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
        // Writability only says the attempt has ended; SO_ERROR tells how, with 0 meaning
        // connected.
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

}  // namespace halvex::nativehost
