#pragma once
// Everything in a peer answer that ends up in the engine's configuration text,
// the interface address, the routes or the resolver is checked here, once,
// before anything on the host is touched.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "controlplane/client.h"

namespace halvex::controlplane {

// Bounds of what a peer answer may ask for.
inline constexpr int kMinMTU = 576;
inline constexpr int kMaxMTU = 9000;
inline constexpr size_t kMaxDNSServers = 16;
inline constexpr size_t kMaxAllowedIPs = 1024;
// Longest text taken from the control plane: ids, countries, cities, names,
// endpoints, addresses and error texts.
inline constexpr size_t kMaxText = 256;
// Most locations a list may hold; with every text at its cap the answer still
// fits one browser message (1 MiB).
inline constexpr size_t kMaxLocations = 512;

// The one gate every control-plane value passes before anything parses,
// stores or shows it: a NUL or any other control character (C0, DEL, or C1 as
// UTF-8 U+0080-U+009F) or more than kMaxText bytes is refused, naming the
// field: "control plane sent an invalid <field> ...".
Status CheckText(std::string_view field, std::string_view value);

// A control-plane text shown as it came (an error explanation): cut to
// kMaxText bytes on a character boundary, control characters as blanks.
std::string PrintableText(std::string_view s);

// The gateway's endpoint (host name, IPv4 or bracketed IPv6, and a port from 1
// to 65535), the client's address (one host: /32 or /128, or no prefix),
// DNS servers (plain addresses), allowed IPs (address/prefix) and MTU. The
// gateway's key is checked by the caller, which decodes it. Every text first
// passes CheckText, ids and city included. The error names the
// field and shows the value escaped: "control plane sent an invalid …".
Status ValidatePeer(const PeerConfig& peer);

// A location list's entries: at most kMaxLocations, each text through CheckText.
template <typename Location>
Status ValidateLocations(const std::vector<Location>& list) {
  if (list.size() > kMaxLocations)
    return fail("control plane sent " + std::to_string(list.size()) + " locations; at most " +
                std::to_string(kMaxLocations) + " are accepted");
  for (const auto& l : list)
    for (auto [field, value] : {std::pair{"location id", &l.id}, std::pair{"location country", &l.country},
                                std::pair{"location name", &l.name}})
      if (auto st = CheckText(field, *value); !st) return st;
  return {};
}

}  // namespace halvex::controlplane
