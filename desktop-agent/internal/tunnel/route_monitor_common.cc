/*
 * Turns messages on a routing socket into batched callbacks. start() takes over the socket and
 * runs loop() on a thread, which polls the socket and a waker together. drain() reads and filters
 * the queue, and the first relevant message sets the time of the next callback. The destructor
 * wakes and joins the thread before it closes the socket, so the descriptor cannot be reused while
 * the loop still polls it.
 */
#include "tunnel/route_monitor_common.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/fd.h"

namespace halvex::tunnel::detail {
namespace {

constexpr int kCoalesceMs = 200;

}  // namespace

Expected<std::unique_ptr<RouteMonitor>> SocketMonitor::start(int fd, Relevant relevant, std::function<void()> onChange) {
  setCloexec(fd, true);
  std::unique_ptr<SocketMonitor> m(new SocketMonitor(fd, std::move(relevant), std::move(onChange)));
  // The monitor already owns fd, so its destructor closes it on this failure too; the caller must
  // not.
  if (!m->waker_) return fail(Error::fromErrno("route monitor: pipe", m->waker_.error()));
  m->thread_ = std::thread([raw = m.get()] { raw->loop(); });
  return std::unique_ptr<RouteMonitor>(std::move(m));
}

SocketMonitor::SocketMonitor(int fd, Relevant relevant, std::function<void()> onChange)
    : fd_(fd), relevant_(std::move(relevant)), onChange_(std::move(onChange)) {}

SocketMonitor::~SocketMonitor() {
  waker_.wake();
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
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
    pollfd fds[2] = {{fd_, POLLIN, 0}, {waker_.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents || (fds[0].revents & (POLLHUP | POLLNVAL))) return;
    // drain() runs even while a call is pending, or poll would return at once again and again. The
    // due time is not moved: messages at 0 and 150 ms give one call at about 200 ms.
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
  // The socket must be non-blocking: an empty queue ends the loop through a failed read.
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
