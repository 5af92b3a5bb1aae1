// The per-source token bucket for handshake messages under load.
#include <gtest/gtest.h>

#include "ratelimit.h"

namespace halvex::wg {
namespace {

using namespace std::chrono_literals;

IpAddr ip(const char* s) { return *IpAddr::parse(s); }

// The i-th of many IPv4 sources, 10.x.y.z.
IpAddr numbered(uint32_t i) {
  IpAddr a = ip("10.0.0.0");
  a.bytes[1] = static_cast<uint8_t>(i >> 16);
  a.bytes[2] = static_cast<uint8_t>(i >> 8);
  a.bytes[3] = static_cast<uint8_t>(i);
  return a;
}

// How many of `tries` messages at one instant pass.
int passing(HandshakeRateLimiter& l, const char* src, Clock::time_point at, int tries = 20) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += l.allow(ip(src), at);
  return n;
}

TEST(HandshakeRateLimiter, BurstThenTwentyASecondPerSource) {
  HandshakeRateLimiter l;
  const auto t0 = Clock::now();
  EXPECT_EQ(passing(l, "192.0.2.1", t0), HandshakeRateLimiter::kBurst);
  EXPECT_EQ(passing(l, "192.0.2.1", t0 + 50ms), 1);
  EXPECT_EQ(passing(l, "192.0.2.1", t0 + 150ms), 2);
  // A whole second refills only the burst, not twenty.
  EXPECT_EQ(passing(l, "192.0.2.1", t0 + 2s), HandshakeRateLimiter::kBurst);
}

struct SourceCase {
  const char* name;
  const char* first;
  const char* second;
  bool shared;  // the second source draws on the first one's bucket
};
void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class HandshakeRateLimiterSources : public ::testing::TestWithParam<SourceCase> {};

TEST_P(HandshakeRateLimiterSources, BucketsAreKeptPerAddressOrSlash64) {
  HandshakeRateLimiter l;
  const auto t0 = Clock::now();
  ASSERT_EQ(passing(l, GetParam().first, t0), HandshakeRateLimiter::kBurst);
  EXPECT_EQ(passing(l, GetParam().second, t0), GetParam().shared ? 0 : HandshakeRateLimiter::kBurst);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeRateLimiterSources,
    ::testing::Values(SourceCase{"OtherIPv4", "192.0.2.1", "192.0.2.2", false},
                      SourceCase{"SameIPv6Slash64", "2001:db8::1", "2001:db8::ffff:1", true},
                      SourceCase{"OtherIPv6Slash64", "2001:db8::1", "2001:db8:0:1::1", false},
                      SourceCase{"IPv4AndIPv6WithTheSameLeadingBytes", "32.1.13.184", "2001:db8::1", false}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(HandshakeRateLimiter, IdleSourcesAreForgottenAndTheTableIsBounded) {
  HandshakeRateLimiter l;
  const auto t0 = Clock::now();
  for (int i = 0; i < 100; ++i) {
    IpAddr a = ip("10.0.0.0");
    a.bytes[2] = static_cast<uint8_t>(i);
    l.allow(a, t0);
  }
  EXPECT_EQ(l.sources(), 100u);
  l.allow(ip("192.0.2.1"), t0 + 2s);
  EXPECT_EQ(l.sources(), 1u);
  // Many more live sources than places: the table does not grow, and a new
  // source still takes a place (it is not turned away for the table being full).
  for (uint32_t i = 0; i < 4 * HandshakeRateLimiter::kMaxSources; ++i) l.allow(numbered(i), t0 + 2s);
  EXPECT_LE(l.sources(), HandshakeRateLimiter::kMaxSources);
  EXPECT_TRUE(l.allow(ip("198.51.100.1"), t0 + 3s));
  EXPECT_LE(l.sources(), HandshakeRateLimiter::kMaxSources);
}

// A flood from 100,000 addresses, each at 4 messages a second (each well
// within its own rate), for 10 s. A newcomer that tries twice a second gets
// through during the flood, and the flood gets no more than every place of
// the table refilling at the per-source rate.
TEST(HandshakeRateLimiter, NewcomerGetsThroughAFloodFromManySourcesAndTheWorkStaysBounded) {
  HandshakeRateLimiter l(0x5eed);
  const auto t0 = Clock::now();
  constexpr uint32_t kSources = 100000;
  constexpr int kSeconds = 10, kPerSourcePerSecond = 4;
  const auto step = std::chrono::duration_cast<Clock::duration>(1s) / (kPerSourcePerSecond * kSources);
  size_t admitted = 0;
  int newcomerTries = 0, newcomerPassed = 0;
  auto at = t0;
  for (int round = 0; round < kSeconds * kPerSourcePerSecond; ++round) {
    for (uint32_t i = 0; i < kSources; ++i, at += step) {
      admitted += l.allow(numbered(i), at);
      if (i == kSources / 2 && round % 2 == 0) {
        ++newcomerTries;
        newcomerPassed += l.allow(ip("198.51.100.7"), at);
      }
    }
  }
  EXPECT_GT(newcomerPassed, 0) << "of " << newcomerTries << " tries";
  const size_t bound = HandshakeRateLimiter::kMaxSources *
                       (HandshakeRateLimiter::kPerSecond * kSeconds + HandshakeRateLimiter::kBurst);
  EXPECT_LE(admitted, bound) << "of " << size_t{kSources} * kPerSourcePerSecond * kSeconds << " flood messages";
  EXPECT_LE(l.sources(), HandshakeRateLimiter::kMaxSources);
}

}  // namespace
}  // namespace halvex::wg
