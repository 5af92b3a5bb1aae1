// macOS: a PF_ROUTE socket. Route additions, deletions and changes, interface
// state and address messages all count; the callback reads the default route
// itself, and adding a route that exists (which it may try) sends no message.
#include <net/route.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tunnel/route_monitor_common.h"

namespace halvex::tunnel {
namespace {

bool drain(int fd) {
  alignas(rt_msghdr) char buf[8192];
  bool any = false;
  for (int i = 0; i < 256; ++i) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        any = true;
        continue;
      }
      break;
    }
    if (n < static_cast<ssize_t>(sizeof(rt_msghdr))) break;
    switch (reinterpret_cast<const rt_msghdr*>(buf)->rtm_type) {
      case RTM_ADD:
      case RTM_DELETE:
      case RTM_CHANGE:
      case RTM_IFINFO:
      case RTM_NEWADDR:
      case RTM_DELADDR:
        any = true;
        break;
      default:
        break;
    }
  }
  return any;
}

}  // namespace

Expected<std::unique_ptr<RouteMonitor>> watchRoutes(std::function<void()> onChange) {
  int fd = ::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC);
  if (fd < 0) return fail(Error::fromErrno("route monitor: routing socket", errno));
  return detail::SocketMonitor::start(fd, drain, std::move(onChange));
}

}  // namespace halvex::tunnel
