#pragma once
// The replay rule stated plainly, to hold the engine's bitmap filter against:
// a counter is accepted once, and only while it is no more than the window
// behind the highest counter accepted so far.
#include <cstdint>
#include <set>

#include "replay.h"

namespace halvex::wg::fuzz {

class ReplayModel {
 public:
  bool accept(uint64_t counter) {
    if (counter >= kRejectAfterMessages) return false;
    if (counter < highest_ && highest_ - counter > ReplayFilter::kWindow) return false;
    if (!seen_.insert(counter).second) return false;
    if (counter > highest_) highest_ = counter;
    // Counters that fell out of the window can never be accepted again.
    while (!seen_.empty() && highest_ - *seen_.begin() > ReplayFilter::kWindow) seen_.erase(seen_.begin());
    return true;
  }
  uint64_t highest() const { return highest_; }

 private:
  uint64_t highest_ = 0;
  std::set<uint64_t> seen_;
};

}  // namespace halvex::wg::fuzz
