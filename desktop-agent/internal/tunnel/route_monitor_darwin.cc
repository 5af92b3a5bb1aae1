// macOS: a PF_ROUTE socket. Route additions, deletions and changes, interface
// state and address messages all count; the callback reads the default route
// itself, and adding a route that exists (which it may try) sends no message.
#include <net/route.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tunnel/route_monitor_common.h"

namespace halvex::tunnel {
namespace {

bool relevantMessage(const char* data, size_t size) {
  if (size < sizeof(rt_msghdr)) return false;
  rt_msghdr h;
  std::memcpy(&h, data, sizeof h);
  switch (h.rtm_type) {
    case RTM_ADD:
    case RTM_DELETE:
    case RTM_CHANGE:
    case RTM_IFINFO:
    case RTM_NEWADDR:
    case RTM_DELADDR:
      return true;
    default:
      return false;
  }
}

}  // namespace

Expected<std::unique_ptr<RouteMonitor>> watchRoutes(std::function<void()> onChange) {
  int fd = ::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC);
  if (fd < 0) return fail(Error::fromErrno("route monitor: routing socket", errno));
  return detail::SocketMonitor::start(fd, relevantMessage, std::move(onChange));
}

}  // namespace halvex::tunnel
