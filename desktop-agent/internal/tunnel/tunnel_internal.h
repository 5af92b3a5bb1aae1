#pragma once
// Pieces of the tunnel exposed for tests.
#include <functional>
#include <string>
#include <string_view>

#include "tunnel/backend.h"
#include "tunnel/mss_clamp.h"
#include "tunnel/path_mtu.h"
#include "tunnel/resolver_watch.h"
#include "tunnel/route_guard.h"
#include "tunnel/route_monitor.h"
#include "tunnel/tunnel.h"

namespace halvex::tunnel {

struct ResolvedEndpoint {
  std::string ip;
  std::string port;
};

// Splits "host:port" ("[v6]:port" for IPv6 hosts).
Expected<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);
// The reverse: "host:port", an IPv6 host in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);
// IPv4 only, 5-second limit; the first address the resolver gives.
Expected<ResolvedEndpoint> resolveEndpoint(const std::string& endpoint);
std::string uapiConfig(const TunnelConfig& cfg, const std::string& endpoint);
TunnelStats parseStats(std::string_view report);

struct Backend {
  RouteOps* routes = nullptr;
  Engine* engine = nullptr;
  // link: the tunnel's interface.
  std::function<Status(const std::string& link, const std::vector<std::string>& dns, const std::string& backupPath)>
      applyNetwork;
  std::function<Status(const std::string& backupPath)> restoreNetwork;
  // Keeps the DNS override in place while the tunnel is up; none: no watch.
  std::function<std::unique_ptr<NetworkWatch>(const std::string& link, const std::vector<std::string>& dns,
                                              const std::string& backupPath)>
      watchNetwork;
  std::function<Expected<ResolvedEndpoint>(const std::string& endpoint)> resolve = resolveEndpoint;
  // Keeps the engine's datagrams off the tunnel's routes; none: no guard.
  std::function<std::unique_ptr<RouteGuard>(const TunnelConfig& cfg, const std::string& endpointIP)> guard;
  // Local network sharing's side of the IPv6 block (network.h); none: nothing to widen.
  std::function<Status(bool on)> shareLanIPv6;
  // Reports route changes while the tunnel is up; none: routes are not followed.
  std::function<Expected<std::unique_ptr<RouteMonitor>>(std::function<void()> onChange)> monitor;
  // Fitting the tunnel to a narrow path; without them it keeps the control
  // plane's MTU and cannot be probed.
  std::function<Status(const std::string& link, int mtu)> setMtu;
  std::function<std::unique_ptr<MssClamp>(const std::string& link, const std::string& backupPath)> clamp;
  std::function<std::unique_ptr<PathProber>(const std::string& link, const std::string& target)> prober;
};

// Where the path's echoes go: the first IPv4 name server of the tunnel, as a
// rule on the gateway's side of it (empty: none).
std::string pathProbeTarget(const TunnelConfig& cfg);

Expected<std::unique_ptr<Tunnel>> upWith(const TunnelConfig& cfg, const Backend& b);

}  // namespace halvex::tunnel
