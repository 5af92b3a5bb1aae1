/*
 * Works out which networks the host is attached to and which addresses and networks belong inside
 * the tunnel. Both lists pass through one canonical form, address with host bits cleared plus
 * "/length", so that equal networks written differently compare equal as strings and are listed
 * once. The system's interface list is first turned into plain values and then filtered by a
 * function that makes no system calls. Entries that cannot be parsed are left out, not reported.
 */
#include "tunnel/lan.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "tunnel/tunnel.h"

namespace halvex::tunnel {
namespace {

constexpr int kNarrowest4 = 16;
constexpr int kNarrowest6 = 32;

// Each byte keeps its leading bits, 0 to 8 of them. For a length of 20, bytes 0 and 1 stay whole,
// byte 2 keeps 20 - 16 = 4 bits (0xff00 >> 4, cut to a byte, is 0xf0) and byte 3 becomes 0.
void clearHostBits(unsigned char* bytes, size_t size, int length) {
  for (size_t i = 0; i < size; ++i) {
    const int keep = std::clamp(length - static_cast<int>(i) * 8, 0, 8);
    bytes[i] &= static_cast<unsigned char>(0xff00 >> keep);
  }
}

void addOnce(std::vector<std::string>& out, const std::string& s) {
  if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
}

// Takes only what canonicalPrefix returned: std::stoi throws on text without digits there.
int prefixLength(const std::string& canonical) { return std::stoi(canonical.substr(canonical.find('/') + 1)); }

}  // namespace

Expected<std::string> canonicalPrefix(std::string_view text) {
  auto bad = [&] { return fail("not an address or network: " + std::string(text.substr(0, 64))); };
  const auto slash = text.find('/');
  const std::string addr(text.substr(0, slash));
  unsigned char bytes[16] = {};
  int family = 0;
  size_t size = 0;
  if (::inet_pton(AF_INET, addr.c_str(), bytes) == 1) family = AF_INET, size = 4;
  else if (::inet_pton(AF_INET6, addr.c_str(), bytes) == 1) family = AF_INET6, size = 16;
  else return bad();
  const int max = static_cast<int>(size) * 8;
  int length = max;
  if (slash != std::string_view::npos) {
    std::string_view len = text.substr(slash + 1);
    if (len.empty() || len.size() > 3) return bad();
    auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), length);
    // The number must fill the rest of the text, so "24x" is refused, and must fit the family: /33
    // is an error for IPv4 but not for IPv6.
    if (ec != std::errc() || p != len.data() + len.size() || length < 0 || length > max) return bad();
  }
  clearHostBits(bytes, size, length);
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, bytes, buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(length);
}

bool isIPv6Prefix(std::string_view canonical) { return canonical.find(':') != std::string_view::npos; }

std::vector<std::string> attachedNetworksOf(const std::vector<InterfaceAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) {
    // Our own tunnel interfaces are no local network; counting them would let the tunnel's own
    // range pass as one.
    if (a.interface == "lo" || a.interface.starts_with("lo0") || a.interface.starts_with("utun")) continue;
    auto p = canonicalPrefix(a.address + "/" + std::to_string(a.prefixLength));
    if (!p) continue;
    if (prefixLength(*p) < (isIPv6Prefix(*p) ? kNarrowest6 : kNarrowest4)) continue;
    // The host's own loopback addresses are nobody's network.
    if (p->starts_with("127.") || *p == "::1/128") continue;
    addOnce(out, *p);
  }
  return out;
}

namespace {

int maskLength(const sockaddr* mask) {
  if (!mask) return -1;
  const unsigned char* b = nullptr;
  size_t size = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  } else {
    return -1;
  }
  int n = 0;
  for (size_t i = 0; i < size; ++i) n += __builtin_popcount(b[i]);
  return n;
}

}  // namespace

std::vector<std::string> attachedNetworks() {
  std::vector<InterfaceAddress> list;
  ifaddrs* all = nullptr;
  // A failure looks the same to the caller as a host with no networks.
  if (::getifaddrs(&all) != 0) return {};
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    // The address can be null for an interface without one, so it is tested before its family is
    // read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // A point-to-point link has no network of neighbours behind it.
    if (i->ifa_flags & IFF_POINTOPOINT) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    const void* a = family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    if (!::inet_ntop(family, a, buf, sizeof buf)) continue;
    const int len = maskLength(i->ifa_netmask);
    if (len < 0) continue;
    list.push_back({i->ifa_name, buf, len});
  }
  ::freeifaddrs(all);
  return attachedNetworksOf(list);
}

// Name servers and control-plane addresses are taken at any length, networks only from /8 on.
std::vector<std::string> keptInside(const TunnelConfig& cfg, const std::vector<std::string>& controlPlaneIPs) {
  std::vector<std::string> out;
  for (const auto& s : cfg.DNS)
    if (auto p = canonicalPrefix(s.substr(0, s.find('%')))) addOnce(out, *p);
  for (const auto& s : cfg.AllowedIPs) {
    auto p = canonicalPrefix(s);
    // The default routes, and halves or quarters of the address space, are
    // what the tunnel carries anyway; only the gateway's own networks count.
    if (p && prefixLength(*p) >= 8) addOnce(out, *p);
  }
  if (cfg.Address.find('/') != std::string::npos)
    if (auto p = canonicalPrefix(cfg.Address); p && prefixLength(*p) >= 8) addOnce(out, *p);
  for (const auto& s : controlPlaneIPs)
    if (auto p = canonicalPrefix(s)) addOnce(out, *p);
  return out;
}

}  // namespace halvex::tunnel
