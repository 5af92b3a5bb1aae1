// The watchdog: its judgement of sample histories as a table, and the agent's
// repair against a real HTTP control plane and a tunnel double whose counters,
// handshakes and clocks the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>

#include "agent/testing.h"
#include "agent/watchdog.h"

namespace halvex::agent {
namespace {

using namespace std::chrono_literals;

// ---- the judgement ----

struct Step {
  int at;     // seconds
  int drift;  // seconds of boot clock ahead of the monotonic clock
  uint64_t rx, tx;
};

struct StallCase {
  const char* name;
  std::vector<Step> steps;
  const char* verdict;  // at the last step; "" for none (and none before it)
};
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class Stall : public ::testing::TestWithParam<StallCase> {};

TEST_P(Stall, Verdict) {
  const auto& c = GetParam();
  StallDetector d(16000ms);
  std::optional<std::string> v;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    v = d.observe(TunnelSample{std::chrono::steady_clock::time_point(std::chrono::seconds(s.at)),
                               std::chrono::seconds(s.drift), s.rx, s.tx});
    if (i + 1 < c.steps.size()) {
      ASSERT_FALSE(v) << "early verdict at step " << i << ": " << *v;
    }
  }
  EXPECT_EQ(v.value_or(""), c.verdict);
}

// Samples one second apart from `from` to `to`, sending `perTick` bytes each,
// with rx fixed.
std::vector<Step> sending(int from, int to, uint64_t rx, uint64_t tx0, uint64_t perTick) {
  std::vector<Step> v;
  for (int t = from; t <= to; ++t) v.push_back({t, 0, rx, tx0 + perTick * static_cast<uint64_t>(t - from)});
  return v;
}

std::vector<Step> idleWithKeepalives() {
  // A keepalive (32 bytes) every 25 s; the gateway owes no answer to those.
  std::vector<Step> v;
  uint64_t tx = 1000;
  for (int t = 0; t <= 80; ++t) {
    if (t % 25 == 5) tx += 32;
    v.push_back({t, 0, 500, tx});
  }
  return v;
}

std::vector<Step> answeredEvery10s() {
  std::vector<Step> v;
  uint64_t rx = 500;
  for (int t = 0; t <= 60; ++t) {
    if (t % 10 == 9) rx += 32;
    v.push_back({t, 0, rx, 1000 + 96 * static_cast<uint64_t>(t)});
  }
  return v;
}

std::vector<Step> resetCountersThenSilence() {
  // A peer configured anew restarts its counters: a new baseline, not a stall.
  auto v = sending(0, 10, 500, 1000, 96);
  auto after = sending(11, 20, 0, 148, 0);
  v.insert(v.end(), after.begin(), after.end());
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Histories, Stall,
    ::testing::Values(
        StallCase{"first_sample_is_a_baseline", {{0, 50, 0, 0}}, ""},
        StallCase{"data_unanswered_for_16_s", sending(0, 16, 500, 1000, 96), "no answer from the gateway for 16 s"},
        StallCase{"data_unanswered_for_15_s_is_still_fine", sending(0, 15, 500, 1000, 96), ""},
        StallCase{"idle_with_keepalives_only", idleWithKeepalives(), ""},
        StallCase{"answers_every_10_s", answeredEvery10s(), ""},
        StallCase{"counters_restart", resetCountersThenSilence(), ""},
        StallCase{"resume_from_sleep", {{0, 0, 5, 5}, {1, 0, 6, 6}, {2, 120, 6, 6}}, "resume from sleep"},
        StallCase{"clock_jitter_is_no_sleep", {{0, 0, 5, 5}, {1, 1, 6, 6}, {2, 3, 7, 7}, {3, 5, 8, 8}}, ""}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- the agent's repair ----

struct Healing {
  std::mutex mu;
  int ups = 0, downs = 0, rehandshakes = 0;
  bool rehandshakeWorks = true;
  int64_t handshakeSec = 1765767600;
  uint64_t rx = 100, tx = 100;
};

class HealingTunnel final : public tunnel::Tunnel {
 public:
  explicit HealingTunnel(std::shared_ptr<Healing> h) : h_(std::move(h)) {}
  tunnel::TunnelStats Stats() override {
    std::lock_guard lk(h_->mu);
    tunnel::TunnelStats s;
    s.LastHandshake = std::chrono::system_clock::time_point(std::chrono::seconds(h_->handshakeSec));
    s.RxBytes = h_->rx;
    s.TxBytes = h_->tx;
    return s;
  }
  void Down() override {
    std::lock_guard lk(h_->mu);
    ++h_->downs;
  }
  std::string Name() const override { return "utun7"; }
  Status Rehandshake() override {
    std::lock_guard lk(h_->mu);
    ++h_->rehandshakes;
    if (h_->rehandshakeWorks) h_->handshakeSec += 10;
    return {};
  }

 private:
  std::shared_ptr<Healing> h_;
};

class Watchdog : public ::testing::Test {
 protected:
  Options options() {
    Options o = testing::fakeOptions(std::make_shared<testing::TunnelLog>());
    o.up = [h = healing](const tunnel::TunnelConfig&) -> Expected<std::unique_ptr<tunnel::Tunnel>> {
      std::lock_guard lk(h->mu);
      ++h->ups;
      return std::unique_ptr<tunnel::Tunnel>(std::make_unique<HealingTunnel>(h));
    };
    o.watchdog = true;
    o.watchdogTick = 20ms;
    o.stallAfter = 200ms;
    o.handshakeWait = 300ms;
    // From the call numbered jumpFrom on, the boot clock is 600 s ahead.
    o.sleepDrift = [c = driftCalls, j = jumpFrom] {
      return std::chrono::seconds((*c)++ >= j->load() ? 600 : 0);
    };
    return o;
  }
  void SetUp() override {
    cp.peerBody = testing::FakeControlPlane::peerAnswer(keys::Generate()->Public.Base64());
  }

  // Waits up to 10 s for pred; while `sending`, the tunnel sends data that
  // nothing answers.
  template <class Pred>
  bool until(Pred pred, bool sending = false) {
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      if (sending) {
        std::lock_guard lk(healing->mu);
        healing->tx += 96;
      }
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
  template <class Pred>
  bool sendingUntil(Pred pred) {
    return until(pred, true);
  }
  std::string state(testing::AgentHarness& h) { return h.agent->status().state; }
  int count(int Healing::*field) {
    std::lock_guard lk(healing->mu);
    return (*healing).*field;
  }

  testing::FakeControlPlane cp;
  std::shared_ptr<Healing> healing = std::make_shared<Healing>();
  std::shared_ptr<std::atomic<int>> driftCalls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> jumpFrom = std::make_shared<std::atomic<int>>(INT_MAX);
};

TEST_F(Watchdog, AResumeFromSleepIsHealedByANewHandshakeWithoutReconnecting) {
  testing::AgentHarness h(cp.url(), options());
  ASSERT_TRUE(h.agent->Connect(""));
  // The next sample is the baseline, the one after it sees the sleep.
  jumpFrom->store(driftCalls->load() + 1);
  ASSERT_TRUE(until([&] { return count(&Healing::rehandshakes) == 1; }));
  ASSERT_TRUE(until([&] { return state(h) == "CONNECTED"; }));
  EXPECT_EQ(count(&Healing::ups), 1);
  EXPECT_EQ(count(&Healing::downs), 0);
  EXPECT_EQ(cp.peerRequests(), 1u);
}

TEST_F(Watchdog, AStalledTunnelWithoutANewHandshakeIsReconnectedToTheSameLocation) {
  healing->rehandshakeWorks = false;
  testing::AgentHarness h(cp.url(), options());
  ASSERT_TRUE(h.agent->Connect("DE"));
  ASSERT_TRUE(sendingUntil([&] { return count(&Healing::ups) == 2; }));
  ASSERT_TRUE(until([&] { return state(h) == "CONNECTED"; }));
  EXPECT_EQ(count(&Healing::rehandshakes), 1);
  EXPECT_EQ(count(&Healing::downs), 1);
  ASSERT_EQ(cp.peerRequests(), 2u);
  std::lock_guard lk(cp.mu_);
  EXPECT_NE(cp.peerBodies[1].find(R"("location":"DE")"), std::string::npos) << cp.peerBodies[1];
}

TEST_F(Watchdog, AFailedRepairEndsInErrorWithTheTunnelDown) {
  healing->rehandshakeWorks = false;
  testing::AgentHarness h(cp.url(), options());
  ASSERT_TRUE(h.agent->Connect(""));
  {
    std::lock_guard lk(cp.mu_);
    cp.peerStatus = 503;
    cp.peerBody = "gateway gone";
  }
  ASSERT_TRUE(sendingUntil([&] { return state(h) == "ERROR"; }));
  auto s = h.agent->status();
  EXPECT_EQ(s.error.rfind("connection lost and could not be restored: control plane POST /api/v1/peers: 503", 0), 0u)
      << s.error;
  EXPECT_EQ(count(&Healing::downs), 1);
  EXPECT_FALSE(s.gatewayId) << "no tunnel, no peer";
}

TEST_F(Watchdog, AnIdleTunnelIsLeftAlone) {
  testing::AgentHarness h(cp.url(), options());
  ASSERT_TRUE(h.agent->Connect(""));
  std::this_thread::sleep_for(600ms);  // three times the stall limit, nothing sent
  EXPECT_EQ(count(&Healing::rehandshakes), 0);
  EXPECT_EQ(state(h), "CONNECTED");
}

}  // namespace
}  // namespace halvex::agent
