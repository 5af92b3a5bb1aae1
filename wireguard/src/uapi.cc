/*
 * Turns the key=value text of a set request into a DeviceChange, and keys into hex and back.
 * parseSet makes one pass over the lines; its peer pointer is the mode switch, null while device
 * keys are accepted and set from the first public_key on. The helpers report bad text as an empty
 * optional, which parseSet turns into an error, dropping whatever it had gathered so far.
 */
#include "uapi.h"

#include <cerrno>
#include <charconv>

namespace halvex::wg {
namespace {

std::unexpected<Error> invalid(std::string what) { return fail(Error::withErrno(std::move(what), EINVAL)); }

// The whole text must be a decimal number that fits T: for uint16_t, "65535" passes, while
// "65536", "80x", "+1" and "-1" give nullopt.
template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string toHex(Bytes b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t v : b) {
    out.push_back(digits[v >> 4]);
    out.push_back(digits[v & 15]);
  }
  return out;
}

// The length test comes first so that hex[2 * i + 1] stays in range. Either letter case is
// accepted: the pair "A3" gives 10 << 4 | 3 = 163.
std::optional<Key> keyFromHex(std::string_view hex) {
  if (hex.size() != 2 * kKeySize) return std::nullopt;
  Key k{};
  for (size_t i = 0; i < kKeySize; ++i) {
    int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    k[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return k;
}

Expected<DeviceChange> parseSet(std::string_view lines) {
  DeviceChange dev;
  PeerChange* peer = nullptr;
  while (!lines.empty()) {
    const size_t nl = lines.find('\n');
    std::string_view line = lines.substr(0, nl);
    // Without a newline, nl + 1 would wrap to 0 and the same line would be read forever, so the
    // view is emptied instead.
    lines = nl == std::string_view::npos ? std::string_view{} : lines.substr(nl + 1);
    if (line.empty()) break;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return invalid("invalid line " + std::string(line));
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    const std::string k(key);

    if (key == "public_key") {
      auto pk = keyFromHex(value);
      if (!pk) return invalid("invalid public_key");
      dev.peers.emplace_back();
      // Growing the vector may move its elements, so peer is taken afresh after each emplace_back.
      // A repeated public_key starts another entry rather than reopening the first.
      peer = &dev.peers.back();
      peer->publicKey = *pk;
      continue;
    }
    if (!peer) {
      if (key == "private_key") {
        auto sk = keyFromHex(value);
        if (!sk) return invalid("invalid private_key");
        dev.privateKey = *sk;
      } else if (key == "listen_port") {
        auto p = number<uint16_t>(value);
        if (!p) return invalid("invalid listen_port " + std::string(value));
        dev.listenPort = *p;
      } else if (key == "fwmark") {
        // number() refuses empty text, so an empty fwmark is mapped to 0 here.
        auto m = value.empty() ? std::optional<uint32_t>(0) : number<uint32_t>(value);
        if (!m) return invalid("invalid fwmark " + std::string(value));
        dev.fwmark = *m;
      } else if (key == "replace_peers") {
        if (value != "true") return invalid("invalid replace_peers " + std::string(value));
        dev.replacePeers = true;
      } else {
        return invalid("invalid device key " + k);
      }
      continue;
    }
    if (key == "remove") {
      if (value != "true") return invalid("invalid remove " + std::string(value));
      peer->remove = true;
    } else if (key == "update_only") {
      if (value != "true") return invalid("invalid update_only " + std::string(value));
      peer->updateOnly = true;
    } else if (key == "preshared_key") {
      auto psk = keyFromHex(value);
      if (!psk) return invalid("invalid preshared_key");
      peer->presharedKey = *psk;
    } else if (key == "endpoint") {
      auto e = Endpoint::parse(value);
      if (!e) return invalid("invalid endpoint " + std::string(value));
      peer->endpoint = *e;
    } else if (key == "persistent_keepalive_interval") {
      auto s = number<uint16_t>(value);
      if (!s) return invalid("invalid persistent_keepalive_interval " + std::string(value));
      peer->persistentKeepalive = *s;
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return invalid("invalid replace_allowed_ips " + std::string(value));
      peer->replaceAllowedIps = true;
      // Prefixes listed earlier for this peer in the same request are dropped; those after this
      // line are kept.
      peer->allowedIps.clear();
    } else if (key == "allowed_ip") {
      auto p = Prefix::parse(value);
      if (!p) return invalid("invalid allowed_ip " + std::string(value));
      peer->allowedIps.push_back(*p);
    } else if (key == "protocol_version") {
      // The version is checked but not stored.
      if (value != "1") return invalid("invalid protocol_version " + std::string(value));
    } else {
      return invalid("invalid peer key " + k);
    }
  }
  return dev;
}

}  // namespace halvex::wg
