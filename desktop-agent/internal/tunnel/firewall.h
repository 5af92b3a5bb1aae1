#pragma once
// Lock-down: while the user wants to be connected, a firewall of ours lets out
// only loopback, the tunnel's interfaces, the engine's datagrams to the
// gateway, the agent's requests to the control plane and its own name lookups
// at the host's name servers (each only from the agent's sockets: the route
// guard's mark or root's on Linux, root's on macOS), and DHCP; everything else,
// forwarded traffic included, is dropped (the local network excepted when the
// user shares it), also while the tunnel is down or being repaired and after the
// agent has crashed (the rules live in the kernel). Every change replaces the
// whole rule set at once. Linux: one nftables table ("inet halvex_lockdown");
// macOS: one pf anchor.
//
// A record ("lockdown.json") is written before the rules and removed after
// them, so the agent knows at start whether rules of its own are in place.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace halvex::tunnel {

struct LockdownRules {
  // The gateway's UDP endpoint (address, port); empty until it is known.
  std::string endpointIP, endpointPort;
  // The endpoint as the control plane gave it ("host:port"). No rule uses it:
  // it lets a later connect to the same gateway skip a lookup the rules block.
  std::string endpointName;
  // The gateway's TCP relay (address, port), once the gateway has one.
  std::string tcpEndpointIP, tcpEndpointPort;
  // Where the control plane is reached (addresses, TCP port).
  std::vector<std::string> controlPlaneIPs;
  std::string controlPlanePort;
  // The host's own name servers, asked by the agent alone (port 53).
  std::vector<std::string> nameServers;
  // The tunnel interface (macOS names it; Linux lets every utun* through).
  std::string tunnelIf;
  // Local network sharing: the private, link-local and multicast ranges
  // (lan.h) and these networks the host is attached to are let out too, but
  // never what is kept inside: those addresses (and the control plane's) are
  // dropped first, so a network cannot pull them out of the tunnel by
  // claiming to be local.
  bool lan = false;
  std::vector<std::string> lanNetworks;
  std::vector<std::string> keepInside;
  bool operator==(const LockdownRules&) const = default;
};

class Lockdown {
 public:
  virtual ~Lockdown() = default;
  // Replaces the rules as a whole; on failure the earlier ones stay.
  virtual Status apply(const LockdownRules& rules) = 0;
  // Removes rules and record; nothing in place is no error.
  virtual Status remove() = 0;
  // Whether the record says rules of ours are in place.
  virtual bool active() const = 0;
  // The rules the record names (none when it is absent or unreadable).
  virtual LockdownRules recorded() const { return {}; }
};

// dir: the support directory, for the record and the rule file.
std::unique_ptr<Lockdown> linuxLockdown(std::string dir);
std::unique_ptr<Lockdown> darwinLockdown(std::string dir);

// The texts given to nft -f and pfctl -f; values are checked before they get here.
std::string nftRuleset(const LockdownRules& r);
std::string pfRuleset(const LockdownRules& r);

// Whether the rules' values are what they claim to be (addresses, ports, an
// interface name), so nothing else can reach a rule set.
Status validLockdownRules(const LockdownRules& r);

// Splits a control-plane address ("https://host:port/path") into host and port
// (443 for https, 80 for http when no port is given).
Expected<std::pair<std::string, std::string>> urlHostPort(const std::string& url);

}  // namespace halvex::tunnel
