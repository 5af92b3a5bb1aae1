#pragma once
// Per-source token bucket for handshake messages under load: a source that
// holds a valid cookie proves its address, not its good faith, so each
// address still gets only so much Diffie-Hellman work.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "cookie.h"
#include "crypto.h"
#include "halvex/wg/endpoint.h"

namespace halvex::wg {

class HandshakeRateLimiter {
 public:
  static constexpr int kPerSecond = 20;
  static constexpr int kBurst = 5;
  static constexpr size_t kMaxSources = 8192;
  static constexpr size_t kWays = 8;  // places a source may take in the table

  // The seed decides which sources compete for the same places; secret, so
  // that a flood cannot aim at one address's places.
  explicit HandshakeRateLimiter(uint64_t seed = randomSeed()) : seed_(seed | 1) {}

  // True when a message from `source` may be processed now (and takes a token).
  bool allow(const IpAddr& source, Clock::time_point now) {
    const Key key = keyOf(source);
    std::lock_guard lock(mu_);
    if (!slots_) slots_ = std::make_unique<Slot[]>(kMaxSources);  // only a device under load needs one
    if (now - lastSweep_ >= std::chrono::seconds(1)) sweep(now);
    Slot* set = &slots_[setOf(key) * kWays];
    Slot* slot = nullptr;
    Slot* victim = &set[0];
    for (size_t w = 0; w < kWays; ++w) {
      Slot& s = set[w];
      if (s.used && s.key == key) {
        slot = &s;
        break;
      }
      if (victim->used && (!s.used || s.last < victim->last)) victim = &s;
    }
    if (!slot) {
      // A newcomer takes the place of the source seen least recently among
      // its set, never refused for the table being full. It gets no more
      // tokens than that place holds by now, so however many sources take
      // turns, the work admitted stays within every place's refill rate.
      slot = victim;
      slot->tokens = slot->used ? std::min(kFull, slot->tokens + (now - slot->last)) : kFull;
      slot->key = key;
      slot->last = now;
      if (!slot->used) ++used_;
      slot->used = true;
    }
    slot->tokens = std::min(kFull, slot->tokens + (now - slot->last));
    slot->last = now;
    if (slot->tokens < kCost) return false;
    slot->tokens -= kCost;
    return true;
  }

  size_t sources() {
    std::lock_guard lock(mu_);
    return used_;
  }

 private:
  static constexpr Clock::duration kCost =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / kPerSecond;
  static constexpr Clock::duration kFull = kCost * kBurst;
  static_assert(kMaxSources % kWays == 0);

  // IPv4 sources by address, IPv6 ones by /64 (one host usually has a whole
  // /64 to pick from).
  struct Key {
    uint64_t prefix = 0;
    uint8_t family = 0;
    bool operator==(const Key&) const = default;
  };
  struct Slot {
    Key key;
    bool used = false;
    Clock::duration tokens{};
    Clock::time_point last{};
  };

  static uint64_t randomSeed() {
    uint64_t s = 0;
    randomBytes({reinterpret_cast<uint8_t*>(&s), sizeof s});
    return s;
  }
  static Key keyOf(const IpAddr& a) {
    Key k;
    k.family = a.family;
    const size_t n = a.family == 4 ? 4 : 8;
    for (size_t i = 0; i < n; ++i) k.prefix = k.prefix << 8 | a.bytes[i];
    return k;
  }
  size_t setOf(const Key& k) const {
    uint64_t x = (k.prefix ^ (uint64_t{k.family} << 56)) * seed_;
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 32;
    return static_cast<size_t>(x % (kMaxSources / kWays));
  }

  // Places that have refilled completely carry no state worth keeping.
  void sweep(Clock::time_point now) {
    lastSweep_ = now;
    for (size_t i = 0; i < kMaxSources; ++i) {
      Slot& s = slots_[i];
      if (s.used && now - s.last >= kFull) {
        s.used = false;
        --used_;
      }
    }
  }

  const uint64_t seed_;
  std::mutex mu_;
  std::unique_ptr<Slot[]> slots_;
  size_t used_ = 0;
  Clock::time_point lastSweep_{};
};

}  // namespace halvex::wg
