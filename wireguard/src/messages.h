#pragma once
// Wire layout of the four WireGuard messages, as byte offsets (all integers
// little-endian). Kept as offsets rather than packed structs so that parsing
// never depends on alignment.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace halvex::wg::msg {

inline constexpr uint8_t kInitiation = 1;
inline constexpr uint8_t kResponse = 2;
inline constexpr uint8_t kCookieReply = 3;
inline constexpr uint8_t kTransport = 4;

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = 32;  // header + tag (a keepalive)

// Initiation: type(4) sender(4) ephemeral(32) static(32+16) timestamp(12+16) mac1 mac2
namespace init {
inline constexpr size_t kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88, kMac1 = 116, kMac2 = 132;
}
// Response: type(4) sender(4) receiver(4) ephemeral(32) empty(0+16) mac1 mac2
namespace resp {
inline constexpr size_t kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44, kMac1 = 60, kMac2 = 76;
}
// Cookie reply: type(4) receiver(4) nonce(24) cookie(16+16)
namespace cookie {
inline constexpr size_t kReceiver = 4, kNonce = 8, kCookie = 32;
}
// Transport: type(4) receiver(4) counter(8) packet(n+16)
namespace data {
inline constexpr size_t kReceiver = 4, kCounter = 8, kPayload = 16;
}

inline uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t getU64(const uint8_t* p) {
  return static_cast<uint64_t>(getU32(p)) | static_cast<uint64_t>(getU32(p + 4)) << 32;
}
inline void putU64(uint8_t* p, uint64_t v) {
  putU32(p, static_cast<uint32_t>(v));
  putU32(p + 4, static_cast<uint32_t>(v >> 32));
}
// The first word holds the type in its low byte and three reserved zero bytes.
inline void putType(uint8_t* p, uint8_t type) { putU32(p, type); }

}  // namespace halvex::wg::msg
