#pragma once
// systemd-resolved's per-link DNS settings over the system bus. Where resolved
// runs, the tunnel's link gets its servers, the routing domain "~." and the DNS
// default route, so every name goes to the tunnel's servers while the resolver
// file keeps pointing at resolved; reverting the link (or its removal) undoes
// that. Only Linux has it; elsewhere the bus is never reachable.
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace halvex::tunnel {

// What resolved holds for one link, as doctor and the watch compare it.
struct resolvedLinkDNS {
  std::vector<std::string> servers;  // addresses as text, in resolved's order
  std::vector<std::string> domains;  // routing-only ones with a leading "~"
  bool defaultRoute = false;
  bool operator==(const resolvedLinkDNS&) const = default;
};

class Resolved {
 public:
  virtual ~Resolved() = default;
  // Whether org.freedesktop.resolve1 has an owner on the bus now.
  virtual bool running() = 0;
  // Servers, "~." and the default route; DNS over TLS, LLMNR and multicast DNS
  // off (the link is a tunnel: the first buys nothing there, the others would
  // send local names into it). Fails on the first call resolved refuses.
  virtual Status setLink(int ifindex, const std::vector<std::string>& servers) = 0;
  virtual Status revertLink(int ifindex) = 0;
  virtual Expected<resolvedLinkDNS> readLink(int ifindex) = 0;
  // The global servers (resolved.conf's and those read from a foreign resolver file).
  virtual Expected<std::vector<std::string>> globalServers() = 0;
};

// A connection to the bus at `address` (a D-Bus address such as
// "unix:path=/run/dbus/system_bus_socket"); empty: the system bus.
Expected<std::unique_ptr<Resolved>> connectResolved(const std::string& address = "");

// The settings setLink makes, for comparisons.
resolvedLinkDNS tunnelLinkDNS(const std::vector<std::string>& servers);

}  // namespace halvex::tunnel
