#pragma once
// Turns the textual reports of route and networksetup into values. Pure: any
// text is accepted, and unexpected text yields empty fields or lists.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace halvex::tunnel {

// One network service's IPv6 configuration as networksetup -getinfo reports it;
// each field is empty when absent.
struct ipv6Setting {
  std::string Mode;  // "Automatic", "Manual", "Off", "Link-Local", ...
  std::string Address;
  std::string Router;
  std::string Prefix;  // prefix length in decimal

  // The networksetup arguments that put this setting back on `service`, or
  // nothing when no command is needed (Off, empty, Manual without an address).
  std::optional<std::vector<std::string>> restoreArgs(const std::string& service) const;

  bool operator==(const ipv6Setting&) const = default;
};

struct defaultRoute {
  std::string Gateway;
  std::string Interface;  // empty: no default route
  bool operator==(const defaultRoute&) const = default;
};

// route -n get default
defaultRoute parseDefaultRoute(std::string_view text);
// networksetup -listallnetworkservices: enabled services in listed order
std::vector<std::string> parseNetworkServices(std::string_view text);
// networksetup -getdnsservers <service>
std::vector<std::string> parseDNSServers(std::string_view text);
// networksetup -getinfo <service>
ipv6Setting parseIPv6Info(std::string_view text);

// Removes leading and trailing white space, Unicode white space included.
using ::halvex::trimSpace;

}  // namespace halvex::tunnel
