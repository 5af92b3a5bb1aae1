#pragma once
// The "set" request of the cross-platform configuration protocol, parsed and
// validated as a whole before anything is applied, so that a bad line leaves
// the device exactly as it was.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto.h"
#include "halvex/wg/endpoint.h"

namespace halvex::wg {

struct PeerChange {
  Key publicKey{};
  bool remove = false;
  bool updateOnly = false;
  std::optional<Key> presharedKey;
  std::optional<Endpoint> endpoint;
  std::optional<uint16_t> persistentKeepalive;
  bool replaceAllowedIps = false;
  std::vector<Prefix> allowedIps;
};

struct DeviceChange {
  std::optional<Key> privateKey;  // all zero: remove the key
  std::optional<uint16_t> listenPort;
  std::optional<uint32_t> fwmark;
  bool replacePeers = false;
  std::vector<PeerChange> peers;
};

// Parses the key=value lines of a set request (without "set=1"); stops at the
// first empty line. Errors carry EINVAL.
Expected<DeviceChange> parseSet(std::string_view lines);

std::string toHex(Bytes b);
std::optional<Key> keyFromHex(std::string_view hex);

}  // namespace halvex::wg
