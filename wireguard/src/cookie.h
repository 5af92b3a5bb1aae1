#pragma once
// MAC1/MAC2 on handshake messages and the cookie-reply mechanism that lets a
// responder under load demand proof of the sender's address before doing
// any Diffie-Hellman work.
#include <chrono>
#include <cstdint>
#include <mutex>

#include "crypto.h"

namespace halvex::wg {

using Clock = std::chrono::steady_clock;

inline constexpr auto kCookieRefreshTime = std::chrono::seconds(120);

// Sender side, one per peer: stamps outgoing handshake messages and takes in
// the peer's cookie replies. Guarded by the peer's lock.
class CookieGenerator {
 public:
  void init(const Key& peerPublic);
  // msg is a whole initiation or response; writes mac1 and mac2 (mac2 is zero
  // without a fresh cookie).
  void addMacs(uint8_t* msg, size_t size, Clock::time_point now);
  // A 64-byte cookie reply to our last stamped message. False when it does not
  // decrypt against that message's mac1.
  bool consumeReply(const uint8_t* msg, Clock::time_point now);

 private:
  Key mac1Key_{};
  Key cookieKey_{};
  Mac cookie_{};
  Clock::time_point cookieTime_{};
  bool hasCookie_ = false;
  Mac lastMac1_{};
  bool hasLastMac1_ = false;
};

// Receiver side, one per device.
class CookieChecker {
 public:
  void init(const Key& ownPublic);
  bool checkMac1(const uint8_t* msg, size_t size) const;
  // source: the sender's address bytes followed by its port.
  bool checkMac2(const uint8_t* msg, size_t size, Bytes source, Clock::time_point now);
  // A cookie reply for msg (an initiation or response whose sender index is
  // senderIndex) addressed to `source`.
  void createReply(uint8_t* out, const uint8_t* msg, size_t size, uint32_t senderIndex, Bytes source,
                   Clock::time_point now);

 private:
  Mac cookieFor(Bytes source, Clock::time_point now);

  Key mac1Key_{};
  Key cookieKey_{};
  std::mutex mu_;
  Key secret_{};
  Clock::time_point secretTime_{};
  bool hasSecret_ = false;
};

}  // namespace halvex::wg
