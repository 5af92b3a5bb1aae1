#include "tunnel/route_monitor_common.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace halvex::tunnel::detail {
namespace {

constexpr int kCoalesceMs = 200;

}  // namespace

Expected<std::unique_ptr<RouteMonitor>> SocketMonitor::start(int fd, Relevant relevant, std::function<void()> onChange) {
  int p[2];
  if (::pipe(p) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::fromErrno("route monitor: pipe", err));
  }
  for (int d : {fd, p[0], p[1]}) {
    ::fcntl(d, F_SETFD, FD_CLOEXEC);
    ::fcntl(d, F_SETFL, ::fcntl(d, F_GETFL) | O_NONBLOCK);
  }
  return std::unique_ptr<RouteMonitor>(new SocketMonitor(fd, p[0], p[1], std::move(relevant), std::move(onChange)));
}

SocketMonitor::SocketMonitor(int fd, int wakeRead, int wakeWrite, Relevant relevant, std::function<void()> onChange)
    : fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite), relevant_(std::move(relevant)), onChange_(std::move(onChange)) {
  thread_ = std::thread([this] { loop(); });
}

SocketMonitor::~SocketMonitor() {
  const char one = 1;
  [[maybe_unused]] ssize_t r = ::write(wakeWrite_, &one, 1);
  if (thread_.joinable()) thread_.join();
  for (int d : {fd_, wakeRead_, wakeWrite_}) ::close(d);
}

void SocketMonitor::loop() {
  using clock = std::chrono::steady_clock;
  bool pending = false;
  clock::time_point due{};
  for (;;) {
    int timeout = -1;
    if (pending) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - clock::now()).count();
      timeout = left < 0 ? 0 : static_cast<int>(left);
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents || (fds[0].revents & (POLLHUP | POLLNVAL))) return;
    if (n > 0 && (fds[0].revents & (POLLIN | POLLERR)) && drain() && !pending) {
      pending = true;
      due = clock::now() + std::chrono::milliseconds(kCoalesceMs);
    }
    if (pending && clock::now() >= due) {
      pending = false;
      onChange_();
    }
  }
}

// Reads what is queued (bounded); a lost message (ENOBUFS) may have been a relevant one.
bool SocketMonitor::drain() {
  alignas(8) char buf[16384];
  bool any = false;
  for (int i = 0; i < 256; ++i) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        any = true;
        continue;
      }
      break;
    }
    if (n == 0) break;
    if (relevant_(buf, static_cast<size_t>(n))) any = true;
  }
  return any;
}

}  // namespace halvex::tunnel::detail
