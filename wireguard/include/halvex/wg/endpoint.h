#pragma once
// IP addresses, prefixes and UDP endpoints as the engine passes them around:
// fixed-size values, no allocation, comparable.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::wg {

struct IpAddr {
  uint8_t family = 0;  // 4, 6, or 0 when unset
  std::array<uint8_t, 16> bytes{};

  size_t size() const { return family == 4 ? 4 : family == 6 ? 16 : 0; }
  static std::optional<IpAddr> parse(std::string_view text);
  std::string toString() const;
  bool operator==(const IpAddr&) const = default;
};

struct Prefix {
  IpAddr addr;  // host bits are always zero
  uint8_t bits = 0;

  // "10.0.0.0/8", "fd00::/64"; a bare address is a host prefix. Host bits
  // are cleared, so "10.1.2.3/8" becomes 10.0.0.0/8.
  static std::optional<Prefix> parse(std::string_view text);
  std::string toString() const;
  bool contains(const IpAddr& a) const;
  bool operator==(const Prefix&) const = default;
};

struct Endpoint {
  IpAddr addr;
  uint16_t port = 0;
  uint32_t scopeId = 0;  // link-local IPv6 only

  bool valid() const { return addr.family != 0; }
  // "192.0.2.1:51820" or "[2001:db8::1]:51820".
  static std::optional<Endpoint> parse(std::string_view text);
  std::string toString() const;
  bool operator==(const Endpoint&) const = default;
};

// Our side of a datagram: the address a peer sent it to and the interface it
// came in on. Answers leave from that address, so a peer (and any stateful
// firewall on the way) sees them come from where it wrote to. Unset when the
// binding cannot tell.
struct LocalAddr {
  IpAddr addr;
  uint32_t ifindex = 0;

  bool valid() const { return addr.family != 0; }
  bool operator==(const LocalAddr&) const = default;
};

}  // namespace halvex::wg
