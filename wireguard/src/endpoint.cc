/*
 * Converts addresses, prefixes and endpoints between text and byte form; the parse functions
 * return nullopt on bad input. Prefix::parse and Endpoint::parse split off the length or port and
 * hand the rest to IpAddr::parse, so address syntax is decided in one place. Prefix::parse also
 * clears the host bits, and contains relies on that when it compares bytes.
 */
#include "halvex/wg/endpoint.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstring>

namespace halvex::wg {

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  // INET6_ADDRSTRLEN already counts the terminator, so this test leaves room for it.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IpAddr a;
  if (inet_pton(AF_INET, buf, a.bytes.data()) == 1) {
    a.family = 4;
    return a;
  }
  if (inet_pton(AF_INET6, buf, a.bytes.data()) == 1) {
    a.family = 6;
    return a;
  }
  return std::nullopt;
}

std::string IpAddr::toString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == 4) inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  if (family == 6) inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

namespace {

// The number must fill the whole view: "80x", an empty view, or a value too large for T (65536 for
// uint16_t) gives nullopt.
template <class T>
std::optional<T> parseNumber(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Prefix> Prefix::parse(std::string_view text) {
  const size_t slash = text.find('/');
  auto addr = IpAddr::parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  const unsigned maxBits = addr->family == 4 ? 32 : 128;
  unsigned bits = maxBits;
  if (slash != std::string_view::npos) {
    auto n = parseNumber<unsigned>(text.substr(slash + 1));
    if (!n || *n > maxBits) return std::nullopt;
    bits = *n;
  }
  Prefix p;
  p.addr = *addr;
  p.bits = static_cast<uint8_t>(bits);
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned lo = i * 8;
    if (lo >= bits) {
      p.addr.bytes[i] = 0;
    } else if (bits - lo < 8) {
      p.addr.bytes[i] &= static_cast<uint8_t>(0xff00u >> (bits - lo));
    }
  }
  return p;
}

std::string Prefix::toString() const { return addr.toString() + "/" + std::to_string(bits); }

bool Prefix::contains(const IpAddr& a) const {
  if (a.family != addr.family) return false;
  unsigned full = bits / 8;
  if (std::memcmp(a.bytes.data(), addr.bytes.data(), full) != 0) return false;
  const unsigned rest = bits % 8;
  // Returning here also keeps a /128 from reading bytes[16], one past the end.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff00u >> rest);
  return (a.bytes[full] & mask) == addr.bytes[full];
}

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
  std::string_view host, port;
  Endpoint e;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    const size_t pct = host.find('%');
    if (pct != std::string_view::npos) {
      std::string zone(host.substr(pct + 1));
      host = host.substr(0, pct);
      auto id = parseNumber<uint32_t>(zone);
      // A zone is a number or an interface name. if_nametoindex yields 0 for an unknown name, so
      // the next test refuses that as well as a literal %0.
      e.scopeId = id ? *id : if_nametoindex(zone.c_str());
      if (e.scopeId == 0) return std::nullopt;
    }
    auto a = IpAddr::parse(host);
    if (!a || a->family != 6) return std::nullopt;
    e.addr = *a;
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    auto a = IpAddr::parse(host);
    // IPv6 needs brackets: "::1:80" splits at the last colon into ::1 and 80, and is refused here.
    if (!a || a->family != 4) return std::nullopt;
    e.addr = *a;
  }
  auto p = parseNumber<uint16_t>(port);
  if (!p) return std::nullopt;
  e.port = *p;
  return e;
}

std::string Endpoint::toString() const {
  if (addr.family == 6) {
    std::string host = addr.toString();
    if (scopeId != 0) host += "%" + std::to_string(scopeId);
    return "[" + host + "]:" + std::to_string(port);
  }
  return addr.toString() + ":" + std::to_string(port);
}

}  // namespace halvex::wg
