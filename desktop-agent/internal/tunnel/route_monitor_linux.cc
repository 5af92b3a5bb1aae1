// Linux: a netlink route socket subscribed to links, IPv4 addresses and IPv4
// routes. Only the main table's default route counts among the routes, so the
// tunnel's own routes and the route guard's table never wake the monitor.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tunnel/route_monitor_common.h"

namespace halvex::tunnel {

namespace detail {

bool relevantNetlinkMessage(const void* msg, size_t len) {
  if (len < sizeof(nlmsghdr)) return false;
  const auto* h = static_cast<const nlmsghdr*>(msg);
  if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > len) return false;
  switch (h->nlmsg_type) {
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
      const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
      // Default routes, and host routes going away (the gateway's, to put back).
      const bool hostGone = h->nlmsg_type == RTM_DELROUTE && rt->rtm_dst_len == 32;
      if (rt->rtm_family != AF_INET || (rt->rtm_dst_len != 0 && !hostGone)) return false;
      uint32_t table = rt->rtm_table;
      int attrLen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg)));
      for (const rtattr* a = RTM_RTA(rt); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
        if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(uint32_t)) std::memcpy(&table, RTA_DATA(a), sizeof table);
      }
      return table == RT_TABLE_MAIN;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_DELLINK:
      return true;
    case RTM_NEWLINK: {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
      // Wireless and statistics notices change no flags; up, down and carrier do.
      const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
      constexpr unsigned kLowerUp = 0x10000;  // IFF_LOWER_UP, which net/if.h does not name
      return (ifi->ifi_change & (IFF_UP | IFF_RUNNING | kLowerUp)) != 0;
    }
    default:
      return false;
  }
}

}  // namespace detail

namespace {

bool relevantBatch(const char* data, size_t size) {
  int left = static_cast<int>(size);
  bool any = false;
  for (const auto* h = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left))
    if (detail::relevantNetlinkMessage(h, static_cast<size_t>(h->nlmsg_len))) any = true;
  return any;
}

}  // namespace

Expected<std::unique_ptr<RouteMonitor>> watchRoutes(std::function<void()> onChange) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return fail(Error::fromErrno("route monitor: netlink socket", errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::fromErrno("route monitor: bind netlink", err));
  }
  return detail::SocketMonitor::start(fd, relevantBatch, std::move(onChange));
}

}  // namespace halvex::tunnel
