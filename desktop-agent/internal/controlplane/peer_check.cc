/*
 * Decides whether a peer answer from the control plane may be used, and turns a refusal into a
 * one-line error that names the field. ValidatePeer sends the texts it checks through CheckText
 * first, and only then hands the endpoint, address, DNS servers and allowed IPs to small parsers
 * built on addressFamily, decimal and hostName. That order matters because addressFamily passes on
 * a C string, which ends at the first NUL. The first failure is returned, and nothing is changed
 * or stored.
 */
#include "controlplane/peer_check.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

namespace halvex::controlplane {
namespace {

// The length of a control character starting at s[i] (C0, DEL, or a C1 in
// UTF-8), 0 when there is none.
size_t controlAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  // U+0080 to U+009F are encoded as C2 80 to C2 9F. A C2 at the end of s, or before a byte such as
  // A0, is no control.
  if (c == 0xC2 && i + 1 < s.size()) {
    auto d = static_cast<unsigned char>(s[i + 1]);
    if (d >= 0x80 && d <= 0x9F) return 2;
  }
  return 0;
}

// Values are shown in double quotes with every control character escaped, so
// the error text stays one harmless line wherever it goes.
std::string shown(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  constexpr size_t kShown = 80;
  std::string out = "\"";
  // The cap counts bytes of s, not of the output, which escaping can make up to four times longer.
  for (size_t i = 0; i < s.size() && i < kShown; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (size_t n = controlAt(s, i)) {
      // Both bytes of a C1 are escaped in one go: C2 9B becomes \xc2\x9b. Left to the outer loop,
      // 9B alone would not count as a control and would be copied raw.
      for (size_t end = i + n; i < end; ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        out += "\\x";
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xF]);
      }
      --i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (s.size() > kShown) out += "...";
  return out + "\"";
}

Status invalid(std::string_view what, std::string_view value, std::string_view why) {
  return fail("control plane sent an invalid " + std::string(what) + " " + shown(value) + ": " + std::string(why));
}

enum class Family { None, V4, V6 };

Family addressFamily(std::string_view s) {
  if (s.empty() || s.size() > 45) return Family::None;
  std::string z(s);  // inet_pton needs the terminator; s has none of its own
  unsigned char buf[16];
  if (::inet_pton(AF_INET, z.c_str(), buf) == 1) return Family::V4;
  if (::inet_pton(AF_INET6, z.c_str(), buf) == 1) return Family::V6;
  return Family::None;
}

// Plain decimal without sign, blanks or leading zeros.
std::optional<unsigned> decimal(std::string_view s, size_t maxDigits) {
  // The digit limit also keeps v far from overflow: callers pass 5 and 3. A lone "0" passes, "01"
  // does not.
  if (s.empty() || s.size() > maxDigits || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so "32x" parses as 32 and is refused because p is
  // short of the end.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool hostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    // label counts the characters since the last dot, this one included, so 1 means the first of
    // its label.
    if (!(std::isalnum(c) || c == '-' || c == '_') || ++label > 63) return false;
    if (c == '-' && label == 1) return false;
  }
  return label > 0 || s.size() > 1;  // one trailing dot (a rooted name) is fine
}

Status checkEndpoint(std::string_view ep) {
  std::string_view host, port;
  if (!ep.empty() && ep.front() == '[') {
    auto close = ep.find(']');
    if (close == std::string_view::npos || close + 1 >= ep.size() || ep[close + 1] != ':')
      return invalid("endpoint", ep, "want host:port");
    // For "[2001:db8::7]:1" close is 12: the host is the 11 characters from 1, and the port starts
    // at 14.
    host = ep.substr(1, close - 1);
    port = ep.substr(close + 2);
    if (addressFamily(host) != Family::V6) return invalid("endpoint", ep, "not an IPv6 address in brackets");
  } else {
    // The last colon splits, so a bare "2001:db8::7:51820" gives the host "2001:db8::7", which
    // hostName refuses for its colons.
    auto colon = ep.rfind(':');
    if (colon == std::string_view::npos) return invalid("endpoint", ep, "want host:port");
    host = ep.substr(0, colon);
    port = ep.substr(colon + 1);
    if (addressFamily(host) != Family::V4 && !hostName(host)) return invalid("endpoint", ep, "not a host name or address");
  }
  // Five digits reach 99999, and 0 is a valid decimal, so the range needs its own test.
  auto p = decimal(port, 5);
  if (!p || *p < 1 || *p > 65535) return invalid("endpoint", ep, "port is not a number from 1 to 65535");
  return {};
}

// "address/prefix" with the prefix in range for the family.
std::optional<std::pair<Family, unsigned>> cidr(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Family f = addressFamily(s.substr(0, slash));
  auto bits = decimal(s.substr(slash + 1), 3);
  if (f == Family::None || !bits || *bits > (f == Family::V4 ? 32u : 128u)) return std::nullopt;
  return std::pair{f, *bits};
}

Status checkAddress(std::string_view a) {
  if (a.find('/') == std::string_view::npos) {
    if (addressFamily(a) != Family::None) return {};
    return invalid("address", a, "not an IP address");
  }
  auto c = cidr(a);
  if (!c) return invalid("address", a, "not an IP address with a prefix");
  // A shorter prefix would give the interface a connected route over a whole
  // network, the local one included.
  if (c->second != (c->first == Family::V4 ? 32u : 128u))
    return invalid("address", a, "must be a single host (/32 or /128)");
  return {};
}

}  // namespace

Status CheckText(std::string_view field, std::string_view value) {
  // Controls are looked for over the whole value before the length is, so a value failing both is
  // reported for the control.
  for (size_t i = 0; i < value.size(); ++i)
    if (controlAt(value, i)) return invalid(field, value, "holds a control character");
  if (value.size() > kMaxText)
    return invalid(field, value, "longer than " + std::to_string(kMaxText) + " bytes");
  return {};
}

std::string PrintableText(std::string_view s) {
  if (s.size() > kMaxText) {
    // s[cut] exists because s is longer than the cap. With 255 ASCII bytes and then C3 A3, s[256]
    // is A3, so cut drops to 255 and the whole character goes.
    size_t cut = kMaxText;
    // Back to the start of a UTF-8 character.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s = s.substr(0, cut);
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (size_t n = controlAt(s, i)) {
      out.push_back(' ');
      i += n;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

Status ValidatePeer(const PeerConfig& peer) {
  const ClientSettings& c = peer.Client;
  // Pointers spare copying the strings. Ids, country and city may be empty; an empty endpoint or
  // address fails in the checks below.
  for (auto [field, value] : {std::pair{"peer id", &peer.PeerID}, std::pair{"gateway id", &peer.Gateway.ID},
                              std::pair{"gateway country", &peer.Gateway.Country},
                              std::pair{"gateway city", &peer.Gateway.City},
                              std::pair{"endpoint", &peer.Gateway.Endpoint},
                              std::pair{"gateway public key", &peer.Gateway.PublicKey},
                              std::pair{"address", &c.Address}})
    if (auto st = CheckText(field, *value); !st) return st;
  if (auto st = checkEndpoint(peer.Gateway.Endpoint); !st) return st;
  if (auto st = checkAddress(c.Address); !st) return st;
  // The count comes before the entries, so an oversized list is refused without being walked. An
  // empty list passes.
  if (c.DNS.size() > kMaxDNSServers)
    return fail("control plane sent " + std::to_string(c.DNS.size()) + " DNS servers; at most " +
                std::to_string(kMaxDNSServers) + " are accepted");
  for (const auto& s : c.DNS)
    if (auto st = CheckText("DNS server", s); !st) return st;
    else if (addressFamily(s) == Family::None) return invalid("DNS server", s, "not an IP address");
  if (c.AllowedIPs.size() > kMaxAllowedIPs)
    return fail("control plane sent " + std::to_string(c.AllowedIPs.size()) + " allowedIPs entries; at most " +
                std::to_string(kMaxAllowedIPs) + " are accepted");
  for (const auto& a : c.AllowedIPs)
    if (auto st = CheckText("allowedIPs entry", a); !st) return st;
    else if (!cidr(a)) return invalid("allowedIPs entry", a, "not an address/prefix");
  if (c.MTU < kMinMTU || c.MTU > kMaxMTU)
    return fail("control plane sent an invalid MTU " + std::to_string(c.MTU) + ": must be from " +
                std::to_string(kMinMTU) + " to " + std::to_string(kMaxMTU));
  return {};
}

}  // namespace halvex::controlplane
