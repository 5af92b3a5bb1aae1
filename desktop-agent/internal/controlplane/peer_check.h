#pragma once
// Everything in a peer answer that ends up in the engine's configuration text,
// the interface address, the routes or the resolver is checked here, once,
// before anything on the host is touched.
#include "base/error.h"
#include "controlplane/client.h"

namespace halvex::controlplane {

// Bounds of what a peer answer may ask for.
inline constexpr int kMinMTU = 576;
inline constexpr int kMaxMTU = 9000;
inline constexpr size_t kMaxDNSServers = 16;
inline constexpr size_t kMaxAllowedIPs = 1024;

// The gateway's endpoint and TCP endpoint when given (host name, IPv4 or bracketed IPv6, and a port from 1
// to 65535), the client's address (one host: /32 or /128, or no prefix),
// DNS servers (plain addresses), allowed IPs (address/prefix) and MTU. The
// gateway's key is checked by the caller, which decodes it. The error names the
// field and shows the value escaped: "control plane sent an invalid …".
Status ValidatePeer(const PeerConfig& peer);

}  // namespace halvex::controlplane
