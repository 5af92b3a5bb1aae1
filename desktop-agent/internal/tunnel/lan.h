#pragma once
// Local network sharing: which destinations stay on the local network while
// the tunnel carries everything else, and which never leave the tunnel,
// whatever network the host is attached to claims to be local.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halvex::tunnel {

struct TunnelConfig;

// The private, link-local and multicast ranges used on home and office
// networks and for discovery (RFC 1918, RFC 3927, RFC 4291, RFC 4193, RFC 5771).
inline constexpr std::array<const char*, 5> kLanRanges4{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                                        "169.254.0.0/16", "224.0.0.0/4"};
inline constexpr std::array<const char*, 3> kLanRanges6{"fe80::/10", "fc00::/7", "ff00::/8"};

// "address/length" (a bare address is a host) in its canonical text, host
// bits cleared; an error for anything else.
Expected<std::string> canonicalPrefix(std::string_view text);
bool isIPv6Prefix(std::string_view canonical);

// One address of an interface, as the host lists them.
struct InterfaceAddress {
  std::string interface;
  std::string address;
  int prefixLength = 0;
};

// The networks the host is attached to by the given addresses: loopback and
// the tunnel's interfaces (utun*) left out, and networks so wide that a
// hostile network could claim half the internet with them (shorter than /16,
// or /32 for IPv6) too. Each once, in the order found.
std::vector<std::string> attachedNetworksOf(const std::vector<InterfaceAddress>& addresses);
// The same for the host's interfaces as they are now (up ones only).
std::vector<std::string> attachedNetworks();

// What stays inside the tunnel whatever the local network claims: the
// tunnel's DNS servers, the networks the gateway routes (all but the default
// ones), the network of the tunnel's own address when it names one, and the
// control plane's addresses. Canonical prefixes, each once.
std::vector<std::string> keptInside(const TunnelConfig& cfg, const std::vector<std::string>& controlPlaneIPs);

}  // namespace halvex::tunnel
