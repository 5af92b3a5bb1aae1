#pragma once
// Tells when the host's default route or its links may have changed, from the
// system's routing socket (netlink on Linux, PF_ROUTE on macOS), not by polling
// tools. A burst of messages becomes one call, made on the monitor's own thread
// some 200 ms after the burst began.
#include <functional>
#include <memory>

#include "base/error.h"

namespace halvex::tunnel {

class RouteMonitor {
 public:
  virtual ~RouteMonitor() = default;  // stops the thread; no call runs after it returns
};

Expected<std::unique_ptr<RouteMonitor>> watchRoutes(std::function<void()> onChange);

namespace detail {
// Linux: whether one netlink message concerns the default route of the main
// table, an IPv4 address or a link going up or down.
bool relevantNetlinkMessage(const void* msg, size_t len);
}  // namespace detail

}  // namespace halvex::tunnel
