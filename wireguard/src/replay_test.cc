/*
 * Feeds the replay filter counters and compares its verdicts with the expected ones. The
 * table-driven test builds a fresh filter for each case, offers the setup counters, which must all
 * pass, and then judges one last counter. A separate test runs 20032 counters through a single
 * filter, so the ring of blocks wraps more than twice.
 */
#include "replay.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace halvex::wg {
namespace {

struct ReplayCase {
  const char* name;
  std::vector<uint64_t> accepted;  // offered first, all must pass
  uint64_t offered;
  bool want;
};

void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

class ReplayTest : public testing::TestWithParam<ReplayCase> {};

TEST_P(ReplayTest, Decides) {
  ReplayFilter f;
  for (uint64_t c : GetParam().accepted) ASSERT_TRUE(f.accept(c)) << c;
  EXPECT_EQ(f.accept(GetParam().offered), GetParam().want);
}

constexpr uint64_t W = ReplayFilter::kWindow;

// In ring_wrap_keeps_recent, 8193 lies in block 128, which reuses slot 0. Only that slot is wiped,
// so the bit for 8128 in slot 127 survives and exposes the duplicate.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayTest,
    testing::Values(ReplayCase{"first_zero", {}, 0, true}, ReplayCase{"duplicate_zero", {0}, 0, false},
                    ReplayCase{"duplicate_recent", {1, 2, 3}, 2, false},
                    ReplayCase{"out_of_order_inside_window", {0, 10}, 5, true},
                    ReplayCase{"oldest_inside_window", {W + 100}, 100, true},
                    ReplayCase{"just_outside_window", {W + 100}, 99, false},
                    ReplayCase{"far_jump_clears_old_bits", {5, 1000000}, 1000000 - 64 * 3, true},
                    ReplayCase{"far_jump_then_duplicate", {5, 1000000, 999999}, 999999, false},
                    ReplayCase{"limit_reached", {}, kRejectAfterMessages, false},
                    ReplayCase{"last_allowed", {}, kRejectAfterMessages - 1, true},
                    ReplayCase{"ring_wrap_keeps_recent", {1, 64 * 127, 64 * 128 + 1}, 64 * 127, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Replay, EveryCounterOnceInShuffledBursts) {
  ReplayFilter f;
  // Bursts arrive reversed within 64-counter groups, each counter exactly once.
  for (uint64_t base = 0; base < 20000; base += 64) {
    for (uint64_t i = 64; i-- > 0;) ASSERT_TRUE(f.accept(base + i)) << base + i;
  }
  // The newest counter is 20031, so 11872 is refused for lying 8159 behind it, outside the window
  // of 8128; the later ones are refused by their recorded bits.
  for (uint64_t c = 20000 - W; c < 20000; c += 97) EXPECT_FALSE(f.accept(c)) << c;
}

}  // namespace
}  // namespace halvex::wg
