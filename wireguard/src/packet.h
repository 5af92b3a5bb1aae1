#pragma once
// Small facts about the IP packets the engine carries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "halvex/wg/endpoint.h"

namespace halvex::wg {

// Transport payloads are padded to a multiple of 16, but never beyond the MTU.
inline size_t paddedSize(size_t len, int mtu) {
  if (len == 0) return 0;
  size_t padded = (len + 15) & ~size_t{15};
  if (mtu > 0 && padded > static_cast<size_t>(mtu)) padded = std::max(len, static_cast<size_t>(mtu));
  return padded;
}

// Source and destination of an IP packet, and its real length (the TUN or the
// decrypted payload may carry padding after it).
struct IpInfo {
  IpAddr src, dst;
  size_t length = 0;
};

inline std::optional<IpInfo> parseIp(const uint8_t* p, size_t len) {
  IpInfo info;
  if (len >= 20 && p[0] >> 4 == 4) {
    info.length = static_cast<size_t>(p[2]) << 8 | p[3];
    if (info.length < 20 || info.length > len) return std::nullopt;
    info.src.family = info.dst.family = 4;
    std::memcpy(info.src.bytes.data(), p + 12, 4);
    std::memcpy(info.dst.bytes.data(), p + 16, 4);
    return info;
  }
  if (len >= 40 && p[0] >> 4 == 6) {
    info.length = 40 + (static_cast<size_t>(p[4]) << 8 | p[5]);
    if (info.length > len) return std::nullopt;
    info.src.family = info.dst.family = 6;
    std::memcpy(info.src.bytes.data(), p + 8, 16);
    std::memcpy(info.dst.bytes.data(), p + 24, 16);
    return info;
  }
  return std::nullopt;
}

}  // namespace halvex::wg
