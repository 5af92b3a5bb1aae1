#pragma once
// Conversions between the engine's endpoints and the kernel's socket
// addresses, shared by the UDP bindings.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>

#include "base/error.h"
#include "halvex/wg/endpoint.h"

namespace halvex::wg {

// ::ffff:a.b.c.d as the IPv4 endpoint a.b.c.d (port kept); any other endpoint
// unchanged. The bindings' IPv6 sockets are v6-only, so a mapped destination
// has to go out of the IPv4 socket.
inline Endpoint unmapped(const Endpoint& e) {
  static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (e.addr.family != 6 || !std::equal(kMapped.begin(), kMapped.end(), e.addr.bytes.begin())) return e;
  Endpoint v4;
  v4.addr.family = 4;
  std::copy_n(e.addr.bytes.begin() + 12, 4, v4.addr.bytes.begin());
  v4.port = e.port;
  return v4;
}

// Fills ss for an IPv4 or IPv6 endpoint and returns its length. An endpoint
// of neither family is the caller's to refuse before calling.
inline socklen_t toSockaddr(const Endpoint& e, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (e.addr.family == 4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
#if defined(__APPLE__)
    a->sin_len = sizeof *a;
#endif
    a->sin_family = AF_INET;
    a->sin_port = htons(e.port);
    std::memcpy(&a->sin_addr, e.addr.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
#if defined(__APPLE__)
  a->sin6_len = sizeof *a;
#endif
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(e.port);
  a->sin6_scope_id = e.scopeId;
  std::memcpy(&a->sin6_addr, e.addr.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

// The wildcard address of family 4 or 6 at port, for bind().
inline socklen_t anyAddress(uint8_t family, uint16_t port, sockaddr_storage& ss) {
  Endpoint e;
  e.addr.family = family;
  e.port = port;
  return toSockaddr(e, ss);
}

// The endpoint a datagram came from; unset (family 0) for any other family.
// Addresses arrive as the socket saw them: a v6-only socket never reports a
// mapped one.
inline Endpoint fromSockaddr(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    e.addr.family = 4;
    std::memcpy(e.addr.bytes.data(), &a->sin_addr, 4);
    e.port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    e.addr.family = 6;
    std::memcpy(e.addr.bytes.data(), &a->sin6_addr, 16);
    e.port = ntohs(a->sin6_port);
    e.scopeId = a->sin6_scope_id;
  }
  return e;
}

// Binds the IPv4 and IPv6 sockets through openPair. With port 0 the IPv6
// socket may find the port the kernel gave the IPv4 socket taken; try again.
inline Expected<uint16_t> openBothFamilies(uint16_t port, const std::function<Expected<uint16_t>(uint16_t)>& openPair) {
  Error last;
  for (int attempt = 0; attempt < (port == 0 ? 10 : 1); ++attempt) {
    auto bound = openPair(port);
    if (bound) return bound;
    last = bound.error();
    if (last.sysErrno() != EADDRINUSE) break;
  }
  return std::unexpected(last);
}

}  // namespace halvex::wg
