/*
 * Decodes client keys, converts IPv4 text to host-order integers and back, chooses tunnel
 * addresses and checks access codes. The functions keep no state between calls and work from their
 * arguments, reporting bad input through Expected. A base64 key has to pass through parseKeyBase64
 * and keyHex before pickAddress can find it among the gateway's peers, which are listed in hex.
 */
#include "peers.h"

#include <sodium.h>

#include <charconv>
#include <set>

namespace halvex::sandbox {

Expected<Key> parseKeyBase64(std::string_view text) {
  Key key{};
  size_t len = 0;
  // Given an end pointer, libsodium reports where it stopped instead of failing on trailing
  // characters, so the comparison of end below is what refuses them.
  const char* end = nullptr;
  // A 32-byte key is always 44 characters; checking first also keeps the
  // decoder from ever being fed huge inputs.
  if (text.size() != 44 ||
      sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != key.size() || end != text.data() + text.size())
    return fail("publicKey is not the base64 of a 32-byte key");
  return key;
}

// High half first, in lower case: 0xa7 gives "a7". pickAddress compares this text exactly, so the
// case matters.
std::string keyHex(const Key& key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : key) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

Expected<uint32_t> parseIpv4(std::string_view text) {
  uint32_t addr = 0;
  std::string_view rest = text;
  for (int i = 0; i < 4; ++i) {
    size_t dot = rest.find('.');
    // The fourth part takes all that remains, so in "1.2.3.4.5" it is "4.5" and fails the
    // full-length check below.
    std::string_view part = i < 3 ? rest.substr(0, dot) : rest;
    if ((i < 3 && dot == std::string_view::npos) || part.empty() || part.size() > 3)
      return fail("not an IPv4 address: " + std::string(text));
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || p != part.data() + part.size() || v > 255)
      return fail("not an IPv4 address: " + std::string(text));
    addr = (addr << 8) | v;
    if (i < 3) rest.remove_prefix(dot + 1);
  }
  return addr;
}

std::string ipv4Text(uint32_t addr) {
  return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 255) + "." +
         std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

Expected<Ipv4Net> parseIpv4Net(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail("not an IPv4 network: " + std::string(text));
  auto addr = parseIpv4(text.substr(0, slash));
  if (!addr) return fail("not an IPv4 network: " + std::string(text));
  std::string_view bits = text.substr(slash + 1);
  int prefix = -1;
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  if (ec != std::errc() || p != bits.data() + bits.size() || prefix < 8 || prefix > 30)
    return fail("network prefix must be /8 to /30: " + std::string(text));
  // For /16 the mask is 0xffff0000. The prefix limits keep the shift between 2 and 24; a shift by
  // 32 would be undefined.
  uint32_t mask = ~uint32_t{0} << (32 - prefix);
  if ((*addr & ~mask) != 0) return fail("network has host bits set: " + std::string(text));
  return Ipv4Net{*addr, prefix};
}

Expected<uint32_t> pickAddress(const Ipv4Net& pool, uint32_t reserved, const std::string& keyHexText,
                               const std::vector<GatewayPeer>& peers) {
  uint32_t size = uint32_t{1} << (32 - pool.prefix);
  // The strict bounds leave out the network and broadcast addresses: a /30 has size 4, so just
  // base + 1 and base + 2 qualify.
  auto inPool = [&](uint32_t a) { return a > pool.base && a < pool.base + size - 1 && a != reserved; };
  std::set<uint32_t> taken;
  for (const GatewayPeer& peer : peers) {
    for (const std::string& ip : peer.allowedIPs) {
      if (!ip.ends_with("/32")) continue;
      auto a = parseIpv4(std::string_view(ip).substr(0, ip.size() - 3));
      if (!a || !inPool(*a)) continue;
      // A key the gateway already knows gets its address back, so asking again does not use up
      // another one.
      if (peer.publicKeyHex == keyHexText) return *a;
      taken.insert(*a);
    }
  }
  for (uint32_t a = pool.base + 1; a < pool.base + size - 1; ++a)
    if (inPool(a) && !taken.contains(a)) return a;
  return fail("tunnel address pool " + ipv4Text(pool.base) + "/" + std::to_string(pool.prefix) + " is exhausted");
}

bool sameSecret(std::string_view a, std::string_view b) {
  // Hashing first makes the comparison independent of the lengths as well.
  unsigned char ha[crypto_hash_sha256_BYTES];
  unsigned char hb[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(ha, reinterpret_cast<const unsigned char*>(a.data()), a.size());
  crypto_hash_sha256(hb, reinterpret_cast<const unsigned char*>(b.data()), b.size());
  return sodium_memcmp(ha, hb, sizeof ha) == 0;
}

std::string_view bearerToken(std::string_view header) {
  constexpr std::string_view scheme = "bearer ";
  // Also refuses a header that holds the scheme with nothing after it.
  if (header.size() <= scheme.size()) return {};
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return {};
  }
  // The view points into header and must not outlive it. Just the scheme ignores case; the code is
  // returned unchanged.
  return header.substr(scheme.size());
}

}  // namespace halvex::sandbox
