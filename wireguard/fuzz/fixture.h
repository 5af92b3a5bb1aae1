#pragma once
// Fixed keys and addresses shared by the fuzz targets and the seed generator:
// seeds written once stay valid for every later run because both sides of
// every handshake use these identities.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "crypto.h"
#include "halvex/wg/endpoint.h"
#include "noise.h"
#include "uapi.h"

namespace halvex::wg::fuzz {

inline Key patternKey(uint8_t first) {
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i * 7);
  return k;
}

inline Identity fixedIdentity(uint8_t first) {
  Identity id;
  id.privateKey = patternKey(first);
  clampPrivateKey(id.privateKey);
  id.publicKey = publicKey(id.privateKey);
  id.has = true;
  return id;
}

// The device under test and the peer the harness plays.
inline const Identity& deviceIdentity() {
  static const Identity id = fixedIdentity(0x11);
  return id;
}
inline const Identity& peerIdentity() {
  static const Identity id = fixedIdentity(0x5a);
  return id;
}
// A second configured peer (configuration target only).
inline const Identity& otherIdentity() {
  static const Identity id = fixedIdentity(0x93);
  return id;
}
inline const Key& presharedKey() {
  static const Key k = patternKey(0xc4);
  return k;
}

inline std::string hexKey(const Key& k) { return toHex(bytes(k)); }

// Where the peer's datagrams come from: its usual address, and a second one
// it may roam to.
inline Endpoint peerEndpoint() { return *Endpoint::parse("198.18.0.2:51821"); }
inline Endpoint roamedEndpoint() { return *Endpoint::parse("[fd00::2]:51999"); }

// The device's view of the peer: the only source addresses it accepts from it.
inline constexpr const char* kPeerTunnelV4 = "10.0.0.2";
inline constexpr const char* kPeerTunnelV6 = "fd00::2";
inline constexpr const char* kDeviceTunnelV4 = "10.0.0.1";
inline constexpr int kMtu = 1420;

// The peer as the packet target configures it on the device.
inline std::string peerConfig() {
  return "replace_peers=true\npublic_key=" + hexKey(peerIdentity().publicKey) + "\npreshared_key=" +
         hexKey(presharedKey()) + "\nendpoint=" + peerEndpoint().toString() + "\nallowed_ip=" + kPeerTunnelV4 +
         "/32\nallowed_ip=" + kPeerTunnelV6 + "/128\n";
}

// A well-formed IPv4 packet between two tunnel addresses.
inline std::vector<uint8_t> ipv4Packet(const char* src, const char* dst, size_t payload, uint8_t fill) {
  std::vector<uint8_t> p(20 + payload);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  const auto s = IpAddr::parse(src), d = IpAddr::parse(dst);
  std::copy_n(s->bytes.begin(), 4, p.begin() + 12);
  std::copy_n(d->bytes.begin(), 4, p.begin() + 16);
  for (size_t i = 0; i < payload; ++i) p[20 + i] = static_cast<uint8_t>(fill + i);
  return p;
}

inline std::vector<uint8_t> ipv6Packet(const char* src, const char* dst, size_t payload, uint8_t fill) {
  std::vector<uint8_t> p(40 + payload);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payload >> 8);
  p[5] = static_cast<uint8_t>(payload);
  p[6] = 17;
  p[7] = 64;
  const auto s = IpAddr::parse(src), d = IpAddr::parse(dst);
  std::copy(s->bytes.begin(), s->bytes.end(), p.begin() + 8);
  std::copy(d->bytes.begin(), d->bytes.end(), p.begin() + 24);
  for (size_t i = 0; i < payload; ++i) p[40 + i] = static_cast<uint8_t>(fill + i);
  return p;
}

// A broken property: print what and abort, so libFuzzer keeps the input.
[[noreturn]] inline void propertyFailed(const std::string& what) {
  std::fprintf(stderr, "\n*** fuzz property failed: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) propertyFailed(what);
}

// Call first in a harness that lives in a static: OpenSSL then registers its
// clean-up at exit before the harness registers its own, so it runs after the
// harness has closed its device, whose workers may still be using it. (With
// no options OPENSSL_init_crypto returns at once without initialising.)
inline void initCryptoFirst() {
  check(OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) == 1,
        "initialise OpenSSL");
}

}  // namespace halvex::wg::fuzz
