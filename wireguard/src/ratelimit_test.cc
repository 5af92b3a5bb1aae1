// The per-source token bucket for handshake messages under load.
#include <gtest/gtest.h>

#include "ratelimit.h"

namespace halvex::wg {
namespace {

using namespace std::chrono_literals;

IpAddr ip(const char* s) { return *IpAddr::parse(s); }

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
  // Full of live sources: a new one is turned away rather than stored.
  for (uint32_t i = 0; i < HandshakeRateLimiter::kMaxSources; ++i) {
    IpAddr a = ip("10.0.0.0");
    a.bytes[1] = static_cast<uint8_t>(i >> 16);
    a.bytes[2] = static_cast<uint8_t>(i >> 8);
    a.bytes[3] = static_cast<uint8_t>(i);
    l.allow(a, t0 + 2s);
  }
  EXPECT_FALSE(l.allow(ip("198.51.100.1"), t0 + 2s));
  EXPECT_LE(l.sources(), HandshakeRateLimiter::kMaxSources);
}

}  // namespace
}  // namespace halvex::wg
