#pragma once
// Keeps the engine's own datagrams off the tunnel's routes, whatever happens to
// the gateway's host route: without it, a lost host route sends every encrypted
// datagram back into the tunnel, where it is encrypted again, endlessly.
//
// Linux: the engine's sockets carry a firewall mark. Marked traffic first looks
// in the main table with every route of prefix length 0 or 1 suppressed (so the
// gateway's host route and the local networks still count, the tunnel's
// half-space routes never), then in a table of our own that holds a copy of the
// physical default route above an unreachable default: with no physical route
// the datagrams are dropped, not looped. Unmarked traffic is untouched, but
// for the local ranges while the user shares the local network: they take the
// same two lookups by destination, so the host's own networks and more
// specific routes (into the tunnel too) count, and the rest of a range goes by
// the physical default route.
// macOS: the sockets are pinned to the physical interface (IP_BOUND_IF).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tunnel/backend.h"
#include "tunnel/parse.h"

namespace halvex::tunnel {

// Ours alone: the mark, the table, and the two rule priorities (kGuardPriority
// for the main lookup, kGuardPriority + 1 for our table; + 2 and + 3 the same
// for the local networks when they are shared), all ahead of main's.
inline constexpr uint32_t kGuardMark = 0x4858;
inline constexpr uint32_t kGuardTable = 0x4858;
inline constexpr uint32_t kGuardPriority = 0x4858;

class RouteGuard {
 public:
  virtual ~RouteGuard() = default;
  // Before the engine sends its first datagram. A failure may leave parts in
  // place; remove() clears them.
  virtual Status install(EngineDevice& dev, const defaultRoute& physical) = 0;
  // The physical default route may have changed (an empty interface: none left).
  virtual void follow(EngineDevice& dev, const defaultRoute& physical) = 0;
  // Removes everything install added; runs after the engine has closed.
  virtual void remove() = 0;
  // The host routes the tunnel keeps beside itself now (the gateway's, the
  // relay's, the control plane's), for the record a crash leaves behind.
  virtual Status recordHostRoutes(const std::string& endpointIP, const std::vector<std::string>& others) {
    (void)endpointIP, (void)others;
    return {};
  }
  // Local network sharing: the local ranges (lan.h) routed by the physical
  // link (on) or by the tunnel's routes (off). Removed by remove() and by the
  // start-up repair with the rest.
  virtual Status shareLan(bool on) {
    (void)on;
    return fail("local network routes are not supported here");
  }
};

// The record of what the guard adds to the host, written to stable storage
// before the first change and removed with the last, lives next to the network
// backup so the start-up restore finds both.
std::string routeGuardRecordPath(const std::string& backupPath);

// endpointIP: the gateway's address, recorded (with the other host routes of
// recordHostRoutes) so a restore after a crash also removes its host route. The engine's sockets are also pinned to the physical
// interface (indexOf: its index, 0 when there is none).
std::unique_ptr<RouteGuard> linuxRouteGuard(std::string recordPath, std::string endpointIP,
                                           std::function<unsigned(const std::string&)> indexOf = {});
// indexOf: the interface's index, 0 when there is no such interface.
std::unique_ptr<RouteGuard> darwinRouteGuard(std::function<unsigned(const std::string&)> indexOf = {});

// Start-up repair: removes a guard (and the gateway's host route) a crash left
// behind, as its record describes. No record: nothing to do. A record that
// cannot be read or parsed is reported and left in place.
Status RestoreRouteGuard(const std::string& backupPath);

}  // namespace halvex::tunnel
