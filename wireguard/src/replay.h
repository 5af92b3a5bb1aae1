#pragma once
// Sliding-window replay filter over transport counters (a bitmap ring of
// 64-bit blocks in the style of RFC 6479). Only authenticated counters may be
// offered, otherwise a forger could slide the window.
#include <array>
#include <cstdint>

namespace halvex::wg {

inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);  // 2^64 - 2^13 - 1

class ReplayFilter {
 public:
  static constexpr uint64_t kBlocks = 128;
  static constexpr uint64_t kWindow = (kBlocks - 1) * 64;  // 8128 counters behind the newest

  // True when counter is new and inside the window, and records it.
  bool accept(uint64_t counter) {
    if (counter >= kRejectAfterMessages) return false;
    const uint64_t block = counter / 64;
    if (counter > last_) {
      const uint64_t current = last_ / 64;
      uint64_t advance = block - current;
      if (advance > kBlocks) advance = kBlocks;
      for (uint64_t i = 1; i <= advance; ++i) bits_[(current + i) % kBlocks] = 0;
      last_ = counter;
    } else if (last_ - counter > kWindow) {
      return false;
    }
    uint64_t& word = bits_[block % kBlocks];
    const uint64_t bit = uint64_t{1} << (counter % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
  }

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kBlocks> bits_{};
};

}  // namespace halvex::wg
