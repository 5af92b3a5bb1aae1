#pragma once
// What the control plane decides about a peer request without touching the
// network: key checks, the tunnel address pool and the access-code check.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gateway.h"

namespace halvex::sandbox {

using Key = std::array<uint8_t, 32>;

// Standard base64 with padding of exactly 32 bytes, nothing else.
Expected<Key> parseKeyBase64(std::string_view text);
std::string keyHex(const Key& key);

struct Ipv4Net {
  uint32_t base = 0;  // host order, host bits cleared
  int prefix = 0;
};

Expected<uint32_t> parseIpv4(std::string_view text);
std::string ipv4Text(uint32_t addr);
// "a.b.c.d/n"; host bits must be zero.
Expected<Ipv4Net> parseIpv4Net(std::string_view text);

// The tunnel address of a key: the /32 inside the pool that the gateway already
// routes to this key, else the lowest address no peer holds. The network and
// broadcast addresses and `reserved` (the gateway's own) are never handed out.
Expected<uint32_t> pickAddress(const Ipv4Net& pool, uint32_t reserved, const std::string& keyHex,
                               const std::vector<GatewayPeer>& peers);

// Compares in time independent of where the texts differ.
bool sameSecret(std::string_view a, std::string_view b);

// The code of an "Authorization: Bearer <code>" header, empty when the header
// has another form.
std::string_view bearerToken(std::string_view header);

}  // namespace halvex::sandbox
