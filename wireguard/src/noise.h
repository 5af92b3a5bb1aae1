#pragma once
// The Noise_IKpsk2 handshake of WireGuard, as pure functions over one peer's
// handshake state. MACs and cookies are added by the caller (cookie.h); index
// allocation, peer lookup and replay/flood checks belong to the device.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "crypto.h"

namespace halvex::wg {

using Tai64n = std::array<uint8_t, 12>;

// TAI64N label of a wall-clock instant. The nanoseconds are rounded down to a
// coarse step so the timestamp does not leak a precise clock reading.
Tai64n tai64n(std::chrono::system_clock::time_point t);

// Every record below that holds a secret wipes it when it goes away, so a
// copy taken on the stack cannot outlive its use on any return path.
struct Identity {
  Key privateKey{};
  Key publicKey{};
  bool has = false;

  Identity() = default;
  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  ~Identity() { wipe(privateKey); }
};

struct Handshake {
  enum class State { None, InitiationCreated, InitiationConsumed, ResponseCreated, ResponseConsumed };
  State state = State::None;
  Hash hash{};
  Key chainingKey{};
  Key localEphemeral{};
  Key remoteEphemeral{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;

  Handshake() = default;
  Handshake(const Handshake&) = default;
  Handshake& operator=(const Handshake&) = default;
  ~Handshake() { clear(); }

  void clear();
};

// What a responder learns from an initiation before it knows the peer.
struct ConsumedInitiation {
  Key remoteStatic{};
  Key remoteEphemeral{};
  Hash hash{};
  Key chainingKey{};
  uint32_t senderIndex = 0;
  Tai64n timestamp{};

  ConsumedInitiation() = default;
  ConsumedInitiation(const ConsumedInitiation&) = default;
  ConsumedInitiation& operator=(const ConsumedInitiation&) = default;
  ~ConsumedInitiation() {
    wipe(chainingKey);
    wipe(hash);
  }
};

struct SessionKeys {
  Key send{};
  Key receive{};

  SessionKeys() = default;
  SessionKeys(const SessionKeys&) = default;
  SessionKeys& operator=(const SessionKeys&) = default;
  ~SessionKeys() {
    wipe(send);
    wipe(receive);
  }
};

// Initiator: fills msg[0..mac1) of a 148-byte initiation and moves hs to InitiationCreated.
// staticStatic is DH(our private, peer public), precomputed per peer.
bool createInitiation(uint8_t* msg, Handshake& hs, const Identity& self, const Key& peerPublic,
                      const Key& staticStatic, uint32_t localIndex, const Tai64n& timestamp);

// Responder: authenticates an initiation addressed to self. Nothing is changed.
std::optional<ConsumedInitiation> consumeInitiation(const uint8_t* msg, const Identity& self);

// Responder: after the device accepted `in` for a peer, fills msg[0..mac1) of a
// 92-byte response and derives the session keys (hs ends cleared).
std::optional<SessionKeys> createResponse(uint8_t* msg, Handshake& hs, const ConsumedInitiation& in,
                                          const Key& presharedKey, uint32_t localIndex);

// Initiator: checks a response against the pending handshake; on success
// returns the session keys and clears hs, otherwise leaves hs untouched.
std::optional<SessionKeys> consumeResponse(const uint8_t* msg, Handshake& hs, const Identity& self,
                                           const Key& presharedKey);

}  // namespace halvex::wg
