#pragma once
// Per-peer state: the handshake, up to three live session keypairs, timers,
// packets waiting for a session, and counters.
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "cookie.h"
#include "crypto.h"
#include "halvex/wg/endpoint.h"
#include "noise.h"
#include "replay.h"

namespace halvex::wg {

using namespace std::chrono_literals;

inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRejectAfterTime = 180s;
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr auto kKeepaliveTimeout = 10s;
inline constexpr int kMaxHandshakeAttempts = 18;  // REKEY_ATTEMPT_TIME / REKEY_TIMEOUT
inline constexpr auto kInitiationMinInterval = 20ms;  // at most 50 initiations a second per peer
inline constexpr size_t kMaxStagedPackets = 128;

// Room kept in front of every outgoing packet for the transport header, and
// behind it for padding and the tag, so encryption happens in place.
inline constexpr size_t kHeadroom = 16;
inline constexpr size_t kTailroom = 16 + 15;

struct Keypair {
  Key send{};
  Key receive{};
  std::atomic<uint64_t> sendCounter{0};
  std::mutex replayMu;
  ReplayFilter replay;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  Clock::time_point created{};
  bool initiator = false;

  ~Keypair() {
    wipe(send);
    wipe(receive);
  }
};

struct StagedPacket {
  std::vector<uint8_t> buf;  // kHeadroom + packet + kTailroom
  size_t len = 0;
};

class Peer {
 public:
  explicit Peer(const Key& pub) : publicKey(pub) { cookies.init(pub); }

  const Key publicKey;
  std::atomic<uint64_t> txBytes{0};
  std::atomic<uint64_t> rxBytes{0};

  // Everything below is guarded by mu.
  std::mutex mu;
  bool removed = false;
  Key presharedKey{};
  Key staticStatic{};  // DH(our private key, publicKey); zero when unusable
  Endpoint endpoint;
  LocalAddr endpointLocal;  // where the peer last wrote to us: our source for it
  uint16_t persistentKeepalive = 0;

  Handshake handshake;
  CookieGenerator cookies;
  Tai64n lastTimestamp{};
  std::optional<Clock::time_point> lastInitiationConsumed;
  std::optional<Clock::time_point> lastInitiationSent;
  int handshakeAttempts = 0;
  bool handshakeQueued = false;
  bool sentLastMinuteHandshake = false;
  std::chrono::system_clock::time_point lastHandshake{};  // epoch: never

  std::shared_ptr<Keypair> previous, current, next;
  std::deque<StagedPacket> staged;

  struct Timers {
    std::optional<Clock::time_point> retransmitHandshake;
    std::optional<Clock::time_point> sendKeepalive;
    std::optional<Clock::time_point> newHandshake;
    std::optional<Clock::time_point> zeroKeyMaterial;
    std::optional<Clock::time_point> persistentKeepalive;
  } timers;
};

}  // namespace halvex::wg
