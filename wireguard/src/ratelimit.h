#pragma once
// Per-source token bucket for handshake messages under load: a source that
// holds a valid cookie proves its address, not its good faith, so each
// address still gets only so much Diffie-Hellman work.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "cookie.h"
#include "halvex/wg/endpoint.h"

namespace halvex::wg {

class HandshakeRateLimiter {
 public:
  static constexpr int kPerSecond = 20;
  static constexpr int kBurst = 5;
  static constexpr size_t kMaxSources = 8192;

  // True when a message from `source` may be processed now (and takes a token).
  bool allow(const IpAddr& source, Clock::time_point now) {
    const Key key = keyOf(source);
    std::lock_guard lock(mu_);
    if (now - lastSweep_ >= std::chrono::seconds(1)) sweep(now);
    auto it = buckets_.find(key);
    if (it == buckets_.end()) {
      // A table full of live sources turns new ones away rather than growing.
      if (buckets_.size() >= kMaxSources) return false;
      it = buckets_.emplace(key, Bucket{kFull, now}).first;
    }
    Bucket& b = it->second;
    b.tokens = std::min(kFull, b.tokens + (now - b.last));
    b.last = now;
    if (b.tokens < kCost) return false;
    b.tokens -= kCost;
    return true;
  }

  size_t sources() {
    std::lock_guard lock(mu_);
    return buckets_.size();
  }

 private:
  static constexpr Clock::duration kCost =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / kPerSecond;
  static constexpr Clock::duration kFull = kCost * kBurst;

  struct Bucket {
    Clock::duration tokens;
    Clock::time_point last;
  };

  // IPv4 sources by address, IPv6 ones by /64 (one host usually has a whole
  // /64 to pick from).
  struct Key {
    uint64_t prefix = 0;
    uint8_t family = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<uint64_t>()(k.prefix * 0x9e3779b97f4a7c15ULL + k.family); }
  };
  static Key keyOf(const IpAddr& a) {
    Key k;
    k.family = a.family;
    const size_t n = a.family == 4 ? 4 : 8;
    for (size_t i = 0; i < n; ++i) k.prefix = k.prefix << 8 | a.bytes[i];
    return k;
  }

  // Buckets that have refilled completely carry no state worth keeping.
  void sweep(Clock::time_point now) {
    lastSweep_ = now;
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      if (now - it->second.last >= kFull) {
        it = buckets_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::unordered_map<Key, Bucket, KeyHash> buckets_;
  Clock::time_point lastSweep_{};
};

}  // namespace halvex::wg
