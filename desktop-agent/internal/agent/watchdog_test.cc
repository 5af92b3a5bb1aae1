// The watchdog: its judgement of sample histories as a table, and the agent's
// repair against a real HTTP control plane and a tunnel double whose counters,
// handshakes and clocks the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <regex>

#include "agent/testing.h"
#include "agent/watchdog.h"

namespace halvex::agent {
namespace {

using namespace std::chrono_literals;

// ---- the judgement ----

struct Step {
  int at;     // seconds
  int drift;  // seconds of boot clock ahead of the monotonic clock
  uint64_t tx, authRx;
  int64_t handshake;  // seconds; 0: none yet
};

struct StallCase {
  const char* name;
  std::vector<Step> steps;
  // every verdict, "<at>:probe" (idle), "<at>:probe data" (data unanswered)
  // or "<at>:<reason>", joined by "; "
  const char* verdicts;
};
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class Stall : public ::testing::TestWithParam<StallCase> {};

TEST_P(Stall, Verdicts) {
  const auto& c = GetParam();
  StallDetector d(LivenessTimes{5000ms, 20000ms, 5000ms});
  std::string got;
  for (const Step& s : c.steps) {
    TunnelSample sample{std::chrono::steady_clock::time_point(std::chrono::seconds(s.at)), std::chrono::seconds(s.drift),
                        s.tx, s.authRx, std::nullopt};
    if (s.handshake) sample.lastHandshake = std::chrono::system_clock::time_point(std::chrono::seconds(s.handshake));
    Verdict v = d.observe(sample);
    if (v.kind == Verdict::kNone) continue;
    if (!got.empty()) got += "; ";
    got += std::to_string(s.at) + ":" + (v.kind == Verdict::kProbe ? (v.unanswered ? "probe data" : "probe") : v.reason);
  }
  EXPECT_EQ(got, c.verdicts);
}

// One sample a second from `from` to `to`: `perTick` bytes sent each, nothing
// authenticated received, the handshake of 100.
std::vector<Step> sending(int from, int to, uint64_t perTick) {
  std::vector<Step> v;
  for (int t = from; t <= to; ++t) v.push_back({t, 0, 1000 + perTick * static_cast<uint64_t>(t - from), 7, 100});
  return v;
}

std::vector<Step> idle(int to, bool probeAnswered) {
  // A keepalive (32 bytes) every 25 s; the gateway owes no answer to those.
  // Our probe's initiation (148 bytes) goes out at 20 s.
  std::vector<Step> v;
  uint64_t tx = 1000;
  int64_t hs = 100;
  for (int t = 0; t <= to; ++t) {
    if (t % 25 == 5) tx += 32;
    if (t == 21) tx += 148;
    if (probeAnswered && t == 22) hs = 200;
    v.push_back({t, 0, tx, 7, hs});
  }
  return v;
}

std::vector<Step> answeredByKeepalivesEvery9s() {
  // One-way traffic: the gateway only sends its keepalives, which prove the path.
  std::vector<Step> v;
  uint64_t auth = 7;
  for (int t = 0; t <= 40; ++t) {
    if (t % 9 == 4) ++auth;
    v.push_back({t, 0, 1000 + 96 * static_cast<uint64_t>(t), auth, 100});
  }
  return v;
}

std::vector<Step> probeAnsweredByAHandshake() {
  auto v = sending(0, 11, 96);
  for (auto& s : v)
    if (s.at >= 7) s.handshake = 300;
  return v;
}

std::vector<Step> countersRestart() {
  // A peer configured anew restarts its counters: a new baseline, not a stall.
  auto v = sending(0, 4, 96);
  for (int t = 5; t <= 9; ++t) v.push_back({t, 0, 148 + 96 * static_cast<uint64_t>(t - 5), 0, 100});
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Histories, Stall,
    ::testing::Values(
        StallCase{"first_sample_is_a_baseline", {{0, 50, 0, 0, 0}}, ""},
        StallCase{"data_unanswered_is_probed_then_judged_dead", sending(0, 12, 96),
                  "5:probe data; 10:the gateway stopped answering: nothing for 10 s"},
        StallCase{"data_unanswered_for_4_s_is_still_fine", sending(0, 4, 96), ""},
        StallCase{"a_probe_answered_by_a_handshake_keeps_the_tunnel", probeAnsweredByAHandshake(), "5:probe data"},
        StallCase{"one_way_traffic_answered_by_keepalives", answeredByKeepalivesEvery9s(), "9:probe data; 18:probe data; 27:probe data; 36:probe data"},
        StallCase{"idle_tunnel_is_probed_and_kept", idle(45, true), "20:probe; 42:probe"},
        StallCase{"idle_tunnel_whose_gateway_left", idle(30, false),
                  "20:probe; 25:the gateway stopped answering: nothing for 25 s"},
        StallCase{"counters_restart", countersRestart(), ""},
        StallCase{"resume_from_sleep", {{0, 0, 5, 5, 100}, {1, 0, 6, 6, 100}, {2, 120, 6, 6, 100}}, "2:resume from sleep"},
        StallCase{"clock_jitter_is_no_sleep",
                  {{0, 0, 5, 5, 100}, {1, 1, 6, 6, 100}, {2, 3, 7, 7, 100}, {3, 5, 8, 8, 100}}, ""}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- when the path is measured ----

struct PathEvent {
  int at;           // seconds
  bool unanswered;  // the detector's probe was for unanswered data
  uint64_t routes;  // route changes so far
  char want;        // '-': nothing, 'm': measure, 'a': measure afresh
  char result = 'y';  // 'n': the measurement could not run (the user is deciding)
};

struct PathHistory {
  const char* name;
  std::vector<PathEvent> events;
};
void PrintTo(const PathHistory& c, std::ostream* os) { *os << c.name; }

class PathChecks : public ::testing::TestWithParam<PathHistory> {};

TEST_P(PathChecks, AtConnectOnANewNetworkAndOnUnansweredData) {
  const auto& c = GetParam();
  PathCheck p(10000ms);
  for (const auto& e : c.events) {
    if (e.at < 0) {
      p.reset();  // a new tunnel
      continue;
    }
    const auto due = p.at(std::chrono::steady_clock::time_point(std::chrono::seconds(e.at)), e.unanswered, e.routes);
    const char got = due == PathCheck::kNo ? '-' : due == PathCheck::kMeasure ? 'm' : 'a';
    EXPECT_EQ(got, e.want) << "at " << e.at << " s";
    if (due != PathCheck::kNo && e.result == 'n') p.again(due);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Histories, PathChecks,
    ::testing::Values(
        PathHistory{"at_connect_then_quiet", {{0, false, 0, 'm'}, {1, false, 0, '-'}, {30, false, 0, '-'}}},
        // A black hole that comes right after the connect's check is measured at once.
        PathHistory{"stall_right_after_connect", {{0, false, 0, 'm'}, {3, true, 0, 'm'}}},
        // Stalls that go on are measured once per 10 s, not at every probe.
        PathHistory{"stalls_spaced", {{0, false, 0, 'm'}, {5, true, 0, 'm'}, {10, true, 0, '-'}, {14, false, 0, '-'},
                                      {15, false, 0, 'm'}, {16, false, 0, '-'}, {40, false, 0, '-'}}},
        PathHistory{"new_network_afresh", {{0, false, 0, 'm'}, {5, false, 1, 'a'}, {6, false, 1, '-'},
                                           {7, true, 1, 'm'}, {8, false, 3, 'a'}}},
        PathHistory{"busy_then_again", {{0, false, 0, 'm', 'n'}, {1, false, 0, 'm'}, {2, false, 1, 'a', 'n'},
                                        {3, false, 1, 'a'}, {4, false, 1, '-'}}},
        PathHistory{"a_new_tunnel_is_measured", {{0, false, 0, 'm'}, {1, true, 0, 'm'}, {-1, false, 0, '-'},
                                                 {2, false, 0, 'm'}, {3, true, 0, 'm'}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RepairBackoff, GrowsFromSecondsToAMinute) {
  std::vector<long> got;
  for (int i = -1; i < 9; ++i) got.push_back(static_cast<long>(repairBackoff(i).count()));
  EXPECT_EQ(got, (std::vector<long>{2, 2, 4, 8, 16, 32, 60, 60, 60, 60}));
}

// ---- a repair's transport ----

struct TransportEvent {
  int at;             // ms since the repair began
  char what;          // 'p': a fresh peer with a relay, 'n': one without, '?': ask
  char expect = ' ';  // for '?': 'U' or 'T'
};

struct TransportHistory {
  const char* name;
  bool canTcp, wasTcp;
  std::vector<TransportEvent> events;
};
void PrintTo(const TransportHistory& c, std::ostream* os) { *os << c.name; }

class RepairTransports : public ::testing::TestWithParam<TransportHistory> {};

TEST_P(RepairTransports, TcpOnlyWhenAFreshPeerStaysSilentOverUdp) {
  const auto& c = GetParam();
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  RepairTransport r(4000ms, 8000ms, c.canTcp, c.wasTcp, t0);
  for (const auto& e : c.events) {
    const auto at = t0 + std::chrono::milliseconds(e.at);
    if (e.what != '?') {
      r.freshPeer(at, e.what == 'p');
      continue;
    }
    EXPECT_EQ(r.at(at) == RepairTransport::kTcp ? 'T' : 'U', e.expect) << "at " << e.at << " ms";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Histories, RepairTransports,
    ::testing::Values(
        // The gateway lost our peer: its fresh peer answers over UDP well before the wait ends.
        TransportHistory{"gateway_restart_stays_on_udp", true, false,
                         {{0, '?', 'U'}, {2000, 'p'}, {2500, '?', 'U'}, {5999, '?', 'U'}}},
        TransportHistory{"udp_blocked_mid_session_moves_to_tcp", true, false,
                         {{2000, '?', 'U'}, {2000, 'p'}, {4000, 'p'}, {5999, '?', 'U'}, {6000, '?', 'T'},
                          {8000, 'p'}, {13999, '?', 'T'}}},
        // The control plane unreachable says nothing about UDP: no fresh peer, no relay.
        TransportHistory{"no_fresh_peer_no_tcp", true, false, {{1000, '?', 'U'}, {600000, '?', 'U'}}},
        TransportHistory{"no_relay_no_tcp", false, false, {{2000, 'n'}, {60000, '?', 'U'}}},
        // Neither answers: the gateway is away, and is waited for over UDP until the next peer.
        TransportHistory{"relay_silent_too_back_to_udp", true, false,
                         {{2000, 'p'}, {6000, '?', 'T'}, {14000, '?', 'U'}, {15000, '?', 'U'}, {16000, 'p'},
                          {19999, '?', 'U'}, {20000, '?', 'T'}}},
        TransportHistory{"a_peer_without_a_relay_ends_tcp", true, false,
                         {{2000, 'p'}, {6000, '?', 'T'}, {7000, 'n'}, {7000, '?', 'U'}, {60000, '?', 'U'}}},
        // Already on TCP: UDP first, the relay again once UDP stays silent.
        TransportHistory{"on_tcp_tries_udp_first", true, true, {{0, '?', 'U'}, {3999, '?', 'U'}, {4000, '?', 'T'}}},
        TransportHistory{"on_tcp_without_a_relay_stays_on_udp", false, true, {{0, '?', 'U'}, {60000, '?', 'U'}}}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- the agent's repair ----

struct Healing {
  std::mutex mu;
  int ups = 0, downs = 0, rehandshakes = 0, probes = 0, swaps = 0, useTcp = 0, useUdp = 0;
  bool gatewayAnswers = true;  // whether handshakes complete
  bool swapFits = true;        // whether a new peer fits the running interface
  bool peerKnown = true;       // false: the gateway lost our peer until the next swap
  bool udpBlocked = false;     // the network lets no UDP through
  std::string relay;           // the current peer's TCP endpoint
  bool overTcp = false;
  bool udpTrial = false;       // over TCP, datagrams sent to the gateway's UDP endpoint
  int udpTrials = 0;
  uint64_t routeChanges = 0;
  int64_t handshakeSec = 1765767600;
  uint64_t tx = 100, authRx = 1;
  std::vector<tunnel::TunnelConfig> swapped;
  // The path under the tunnel: the largest packet it carries (0: any), and
  // what the agent measured and did about it.
  int pathCarries = 0;
  int mtu = 1420;
  int measured = 0, resets = 0;
  std::vector<int> fits;  // what FitPath was given (kNarrow's carries, 0 for kClean)
};

// Echoes on the fake path: the sizes it carries come back.
class HealingProber final : public tunnel::PathProber {
 public:
  explicit HealingProber(std::shared_ptr<Healing> h) : h_(std::move(h)) {}
  std::vector<int> echo(const std::vector<int>& sizes, std::chrono::milliseconds) override {
    std::lock_guard lk(h_->mu);
    ++h_->measured;
    std::vector<int> got;
    for (int n : sizes)
      if (n <= h_->mtu && (h_->pathCarries == 0 || n <= h_->pathCarries)) got.push_back(n);
    return got;
  }

 private:
  std::shared_ptr<Healing> h_;
};

class HealingTunnel final : public tunnel::Tunnel {
 public:
  explicit HealingTunnel(std::shared_ptr<Healing> h) : h_(std::move(h)) {}
  tunnel::TunnelStats Stats() override {
    std::lock_guard lk(h_->mu);
    tunnel::TunnelStats s;
    s.LastHandshake = std::chrono::system_clock::time_point(std::chrono::seconds(h_->handshakeSec));
    s.TxBytes = h_->tx;
    s.AuthenticatedRx = h_->authRx;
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
    handshake();
    return {};
  }
  void Probe() override {
    std::lock_guard lk(h_->mu);
    ++h_->probes;
    handshake();
  }
  Status Swap(const tunnel::TunnelConfig& next) override {
    std::lock_guard lk(h_->mu);
    ++h_->swaps;
    if (!h_->swapFits) return fail("the new peer needs a new interface");
    h_->swapped.push_back(next);
    h_->peerKnown = true;
    h_->relay = next.TcpEndpoint;
    if (h_->relay.empty()) h_->overTcp = false;
    handshake();
    return {};
  }
  bool CanUseTcp() const override {
    std::lock_guard lk(h_->mu);
    return !h_->relay.empty();
  }
  Status UseTcp() override {
    std::lock_guard lk(h_->mu);
    ++h_->useTcp;
    if (h_->relay.empty()) return fail("the gateway has no TCP endpoint");
    h_->overTcp = true;
    handshake();
    return {};
  }
  Status UseUdp() override {
    std::lock_guard lk(h_->mu);
    ++h_->useUdp;
    h_->overTcp = false;
    handshake();
    return {};
  }
  bool OverTcp() const override {
    std::lock_guard lk(h_->mu);
    return h_->overTcp;
  }
  Status StartUdpTrial() override {
    std::lock_guard lk(h_->mu);
    if (!h_->overTcp) return fail("the tunnel is not over TCP");
    ++h_->udpTrials;
    h_->udpTrial = true;
    handshake();
    return {};
  }
  Status EndUdpTrial(bool answered) override {
    std::lock_guard lk(h_->mu);
    h_->udpTrial = false;
    if (answered) h_->overTcp = false;
    return {};
  }
  uint64_t RouteChanges() const override {
    std::lock_guard lk(h_->mu);
    return h_->routeChanges;
  }
  int Mtu() const override {
    std::lock_guard lk(h_->mu);
    return h_->mtu;
  }
  std::string MtuNote() const override {
    std::lock_guard lk(h_->mu);
    return h_->mtu < 1420 ? "lowered: large packets are lost on this path" : "";
  }
  std::unique_ptr<tunnel::PathProber> PathProbe() override { return std::make_unique<HealingProber>(h_); }
  Status FitPath(const tunnel::PathFit& fit) override {
    std::lock_guard lk(h_->mu);
    h_->fits.push_back(fit.kind == tunnel::PathFit::kNarrow ? fit.carries : 0);
    h_->mtu = tunnel::mtuFor(fit, 1420).mtu;
    return {};
  }
  Status ResetMtu() override {
    std::lock_guard lk(h_->mu);
    ++h_->resets;
    h_->mtu = 1420;
    return {};
  }

 private:
  void handshake() {
    const bool viaUdp = !h_->overTcp || h_->udpTrial;
    if (h_->gatewayAnswers && h_->peerKnown && !(viaUdp && h_->udpBlocked)) h_->handshakeSec += 10;
  }
  std::shared_ptr<Healing> h_;
};

class Watchdog : public ::testing::Test {
 protected:
  Options options() {
    Options o = testing::fakeOptions(std::make_shared<testing::TunnelLog>());
    o.up = [h = healing](const tunnel::TunnelConfig& c) -> Expected<std::unique_ptr<tunnel::Tunnel>> {
      std::lock_guard lk(h->mu);
      ++h->ups;
      h->relay = c.TcpEndpoint;
      h->overTcp = false;
      return std::unique_ptr<tunnel::Tunnel>(std::make_unique<HealingTunnel>(h));
    };
    o.watchdog = true;
    o.watchdogTick = 20ms;
    o.liveness = LivenessTimes{100ms, 400ms, 100ms};
    o.repairBackoffUnit = 10ms;
    o.handshakeWait = 300ms;
    o.udpWait = 100ms;
    o.repairTcpWait = 200ms;
    o.pathCheckGap = 200ms;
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
  void gatewayAnswers(bool on) {
    std::lock_guard lk(healing->mu);
    healing->gatewayAnswers = on;
  }
  void controlPlaneFails(bool on, bool relay = false) {
    std::lock_guard lk(cp.mu_);
    cp.peerStatus = on ? 503 : 200;
    if (on) cp.peerBody = "gateway gone";
    else cp.peerBody = answer("gw-sp-2", relay);
  }
  // The control plane's peer, with the gateway's TCP relay when `relay`.
  static std::string answer(const std::string& id, bool relay) {
    std::string body = testing::FakeControlPlane::peerAnswer(keys::Generate()->Public.Base64(), id);
    const std::string ep = R"("endpoint":"192.0.2.10:51820",)";
    if (relay) body.insert(body.find(ep) + ep.size(), R"("tcpEndpoint":"192.0.2.10:443",)");
    return body;
  }
  void set(bool Healing::*field, bool on) {
    std::lock_guard lk(healing->mu);
    (*healing).*field = on;
  }
  bool overTcp(testing::AgentHarness& h) { return h.agent->status().transport == "tcp"; }

  testing::FakeControlPlane cp;
  std::shared_ptr<Healing> healing = std::make_shared<Healing>();
  std::shared_ptr<std::atomic<int>> driftCalls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> jumpFrom = std::make_shared<std::atomic<int>>(INT_MAX);
};

// Path MTU: measured at connect, when data goes unanswered and afresh on a
// new network; the tunnel is fitted without a repair or a reconnect.
TEST_F(Watchdog, ANarrowPathAtConnectIsFittedAndShownInStatus) {
  healing->pathCarries = 1328;
  testing::AgentHarness h(cp.url(), options());
  ASSERT_TRUE(h.agent->Connect(""));
  ASSERT_TRUE(until([&] { return h.agent->status().mtu == 1328; }));
  auto s = h.agent->status();
  EXPECT_EQ(s.state, "CONNECTED");
  EXPECT_EQ(s.mtuReason, "lowered: large packets are lost on this path");
  {
    std::lock_guard lk(healing->mu);
    EXPECT_EQ(healing->fits, (std::vector<int>{1328}));
  }
  EXPECT_EQ(count(&Healing::ups), 1);
  EXPECT_EQ(count(&Healing::downs), 0);
  EXPECT_EQ(count(&Healing::rehandshakes), 0) << "no repair for a narrow path";
}

TEST_F(Watchdog, APathThatNarrowsIsFittedWhenDataGoesUnansweredAndANewNetworkIsMeasuredAfresh) {
  testing::AgentHarness h(cp.url(), options());
  ASSERT_TRUE(h.agent->Connect(""));
  ASSERT_TRUE(until([&] { return count(&Healing::measured) >= 1; }));
  // An idle tunnel on a clean path: no more echoes.
  std::this_thread::sleep_for(300ms);
  const int quiet = count(&Healing::measured);
  EXPECT_LE(quiet, 2) << "one check at connect, its second round at most";
  auto s = h.agent->status();
  EXPECT_EQ(s.mtu, 1420);
  EXPECT_EQ(s.mtuReason, "");
  {
    std::lock_guard lk(healing->mu);
    EXPECT_TRUE(healing->fits.empty()) << "a clean path changes nothing";
    healing->pathCarries = 1216;
  }
  // Data sent and never answered, as in a black hole.
  ASSERT_TRUE(sendingUntil([&] { return h.agent->status().mtu == 1280; }));
  EXPECT_EQ(state(h), "CONNECTED");
  // A new network that carries everything: back to the control plane's MTU.
  {
    std::lock_guard lk(healing->mu);
    healing->pathCarries = 0;
    ++healing->routeChanges;
  }
  ASSERT_TRUE(until([&] { return h.agent->status().mtu == 1420; }));
  EXPECT_EQ(count(&Healing::resets), 1);
  EXPECT_EQ(h.agent->status().mtuReason, "");
  EXPECT_EQ(count(&Healing::ups), 1);
  EXPECT_EQ(count(&Healing::downs), 0);
}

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
  EXPECT_TRUE(h.agent->status().reconnectingSince.empty());
}

TEST_F(Watchdog, ADeadPathIsRepairedInPlaceForAsLongAsItTakesAndSaysSinceWhen) {
  testing::AgentHarness h(cp.url(), options());
  ASSERT_TRUE(h.agent->Connect("DE"));
  gatewayAnswers(false);
  ASSERT_TRUE(sendingUntil([&] { return state(h) == "CONNECTING"; }));
  auto s = h.agent->status();
  EXPECT_TRUE(std::regex_match(s.reconnectingSince, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << s.reconnectingSince;
  EXPECT_TRUE(s.error.empty()) << s.error;
  EXPECT_EQ(s.gatewayId, "gw-sp-1") << "the tunnel stays while it is repaired";
  // Long past the old give-up point: still trying, probing and asking again.
  // The control plane counts a request before the agent has taken its answer
  // in, so the swaps are waited for too.
  ASSERT_TRUE(until([&] {
    return cp.peerRequests() >= 4 && count(&Healing::probes) >= 4 && count(&Healing::swaps) >= 3;
  }));
  EXPECT_EQ(state(h), "CONNECTING");
  EXPECT_EQ(count(&Healing::downs), 0) << "nothing is torn down while repairing";
  EXPECT_EQ(count(&Healing::ups), 1);
  {
    std::lock_guard lk(cp.mu_);
    EXPECT_NE(cp.peerBodies.back().find(R"("location":"DE")"), std::string::npos) << cp.peerBodies.back();
  }
  EXPECT_GE(count(&Healing::swaps), 3) << "each answer of the control plane is taken in place";

  gatewayAnswers(true);
  ASSERT_TRUE(until([&] { return state(h) == "CONNECTED"; }));
  s = h.agent->status();
  EXPECT_TRUE(s.reconnectingSince.empty());
  EXPECT_EQ(count(&Healing::downs), 0);
  EXPECT_EQ(count(&Healing::ups), 1);
}

TEST_F(Watchdog, AControlPlaneDownDuringARepairIsWaitedOutWithTheTunnelKept) {
  testing::AgentHarness h(cp.url(), options());
  ASSERT_TRUE(h.agent->Connect(""));
  gatewayAnswers(false);
  controlPlaneFails(true);
  ASSERT_TRUE(sendingUntil([&] { return cp.peerRequests() >= 4; }));
  EXPECT_EQ(state(h), "CONNECTING");
  EXPECT_EQ(count(&Healing::swaps), 0);
  EXPECT_EQ(count(&Healing::downs), 0);
  // The gateway came back without us (a restart): only the control plane's
  // new answer, taken in place, lets the handshake through.
  controlPlaneFails(false);
  {
    std::lock_guard lk(healing->mu);
    healing->swapFits = true;
  }
  ASSERT_TRUE(until([&] { return count(&Healing::swaps) >= 1; }));
  gatewayAnswers(true);
  ASSERT_TRUE(until([&] { return state(h) == "CONNECTED"; }));
  EXPECT_EQ(h.agent->status().gatewayId, "gw-sp-2");
  EXPECT_EQ(count(&Healing::downs), 0);
}

TEST_F(Watchdog, DisconnectEndsARepairAndNothingIsTriedAfterIt) {
  testing::AgentHarness h(cp.url(), options());
  ASSERT_TRUE(h.agent->Connect(""));
  gatewayAnswers(false);
  ASSERT_TRUE(sendingUntil([&] { return cp.peerRequests() >= 3; }));
  ASSERT_TRUE(h.agent->Disconnect());
  auto s = h.agent->status();
  EXPECT_EQ(s.state, "READY");
  EXPECT_TRUE(s.reconnectingSince.empty());
  EXPECT_EQ(count(&Healing::downs), 1);
  std::this_thread::sleep_for(100ms);  // a request already on its way may still arrive
  const size_t asked = cp.peerRequests();
  const int probes = count(&Healing::probes);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cp.peerRequests(), asked);
  EXPECT_EQ(count(&Healing::probes), probes);
  EXPECT_EQ(state(h), "READY");
}

TEST_F(Watchdog, AnAnswerThatNeedsANewInterfaceRebuildsTheTunnel) {
  testing::AgentHarness h(cp.url(), options());
  ASSERT_TRUE(h.agent->Connect(""));
  {
    std::lock_guard lk(healing->mu);
    healing->gatewayAnswers = false;
    healing->swapFits = false;
  }
  ASSERT_TRUE(sendingUntil([&] { return count(&Healing::swaps) >= 1; }));
  gatewayAnswers(true);
  ASSERT_TRUE(until([&] { return state(h) == "CONNECTED"; }));
  EXPECT_GE(count(&Healing::ups), 2);
  EXPECT_EQ(count(&Healing::downs), count(&Healing::ups) - 1) << "each old tunnel went before its successor came";
}

// Without lock-down too, nothing leaves beside the tunnel while it is built
// anew: lock-down's rules hold everything but the agent's own traffic from
// before the old tunnel goes until the new one is up, and go again after.
TEST_F(Watchdog, ARebuildHoldsTrafficWithLockdownOff) {
  auto fw = std::make_shared<testing::Firewall>();
  auto heldAtUp = std::make_shared<std::vector<bool>>();
  Options o = options();
  o.lockdown = [fw](const std::string&) { return std::make_unique<testing::FakeLockdown>(fw); };
  o.up = [up = o.up, fw, heldAtUp](const tunnel::TunnelConfig& c) {
    heldAtUp->push_back(fw->active);
    return up(c);
  };
  testing::AgentHarness h(cp.url(), std::move(o));
  ASSERT_TRUE(h.agent->Connect(""));
  {
    std::lock_guard lk(healing->mu);
    healing->gatewayAnswers = false;
    healing->swapFits = false;
  }
  ASSERT_TRUE(sendingUntil([&] { return count(&Healing::swaps) >= 1; }));
  gatewayAnswers(true);
  ASSERT_TRUE(until([&] { return state(h) == "CONNECTED" && count(&Healing::ups) >= 2; }));
  ASSERT_TRUE(until([&] { return !fw->active; }));
  ASSERT_GE(heldAtUp->size(), 2u);
  EXPECT_FALSE(heldAtUp->front()) << "a user's connect with lock-down off is not held";
  EXPECT_TRUE(heldAtUp->back()) << "the rebuild's tunnel came up under the hold";
  ASSERT_GE(fw->log.size(), 2u);
  EXPECT_EQ(fw->log.front().substr(0, 24), "apply 192.0.2.10:51820 1") << fw->log.front();
  EXPECT_EQ(fw->log.back(), "remove");
}

// A DISCONNECT while the tunnel is built anew cancels the repair: a client
// polling STATUS never sees ERROR on the way to READY.
TEST_F(Watchdog, ADisconnectDuringARebuildIsACancelNeverAnError) {
  Options o = options();
  o.handshakeWait = 5000ms;
  testing::AgentHarness h(cp.url(), std::move(o));
  ASSERT_TRUE(h.agent->Connect(""));
  {
    std::lock_guard lk(healing->mu);
    healing->gatewayAnswers = false;
    healing->swapFits = false;
  }
  ASSERT_TRUE(sendingUntil([&] { return count(&Healing::ups) >= 2; }));
  std::atomic<bool> done = false;
  std::vector<std::string> seen;
  std::thread poller([&] {
    for (int i = 0; i < 2000 && !done; ++i) {
      auto st = h.agent->status().state;
      if (seen.empty() || seen.back() != st) seen.push_back(st);
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(h.agent->Disconnect());
  done = true;
  poller.join();
  EXPECT_EQ(state(h), "READY");
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "ERROR"), seen.end()) << ::testing::PrintToString(seen);
  EXPECT_EQ(h.agent->status().error, "");
}

TEST_F(Watchdog, AnIdleTunnelIsProbedAndKeptWhileTheGatewayAnswers) {
  testing::AgentHarness h(cp.url(), options());
  ASSERT_TRUE(h.agent->Connect(""));
  ASSERT_TRUE(until([&] { return count(&Healing::probes) >= 2; }));
  EXPECT_EQ(count(&Healing::rehandshakes), 0);
  EXPECT_EQ(state(h), "CONNECTED");
  EXPECT_EQ(cp.peerRequests(), 1u);
}

TEST_F(Watchdog, AnIdleTunnelWhoseGatewayLeftIsRepaired) {
  testing::AgentHarness h(cp.url(), options());
  ASSERT_TRUE(h.agent->Connect(""));
  gatewayAnswers(false);
  ASSERT_TRUE(until([&] { return count(&Healing::rehandshakes) == 1; }));
  EXPECT_EQ(state(h), "CONNECTING");
  gatewayAnswers(true);
  ASSERT_TRUE(until([&] { return state(h) == "CONNECTED"; }));
}

TEST_F(Watchdog, AGatewayThatLostOurPeerHealsOverUdpThoughItHasARelay) {
  cp.peerBody = answer("gw-sp-1", true);
  testing::AgentHarness h(cp.url(), options());
  ASSERT_TRUE(h.agent->Connect(""));
  set(&Healing::peerKnown, false);
  ASSERT_TRUE(sendingUntil([&] { return count(&Healing::swaps) >= 1; }));
  ASSERT_TRUE(until([&] { return state(h) == "CONNECTED"; }));
  EXPECT_FALSE(overTcp(h));
  EXPECT_EQ(count(&Healing::useTcp), 0);
  EXPECT_EQ(count(&Healing::downs), 0);
}

TEST_F(Watchdog, UdpBlockedMidSessionMovesToTcpAndTheNextRepairTriesUdpFirst) {
  cp.peerBody = answer("gw-sp-1", true);
  testing::AgentHarness h(cp.url(), options());
  ASSERT_TRUE(h.agent->Connect(""));
  ASSERT_FALSE(overTcp(h));
  set(&Healing::udpBlocked, true);
  ASSERT_TRUE(sendingUntil([&] { return state(h) == "CONNECTING"; }));
  ASSERT_TRUE(sendingUntil([&] { return state(h) == "CONNECTED"; }));
  EXPECT_TRUE(overTcp(h)) << "healed over the relay";
  EXPECT_EQ(count(&Healing::useTcp), 1);
  EXPECT_GE(count(&Healing::swaps), 1) << "only after the control plane's fresh peer stayed silent over UDP";
  EXPECT_EQ(count(&Healing::downs), 0);

  // UDP passes again; the next repair (a resume) takes it back.
  set(&Healing::udpBlocked, false);
  const int udp = count(&Healing::useUdp);
  jumpFrom->store(driftCalls->load() + 1);
  ASSERT_TRUE(until([&] { return count(&Healing::useUdp) > udp && state(h) == "CONNECTED"; }));
  EXPECT_FALSE(overTcp(h));
  EXPECT_EQ(count(&Healing::useTcp), 1);
}

struct UdpBack {
  const char* name;
  std::chrono::milliseconds every;  // the background try's period
  bool routeChange;                 // the default route changes once UDP passes
};

class WatchdogUdpBack : public Watchdog, public ::testing::WithParamInterface<UdpBack> {};

// On TCP, UDP is tried in the background (every few minutes, at once after a
// change of the default route) without a repair: the session stays CONNECTED
// over TCP while UDP is blocked, and moves back to UDP as soon as it answers.
TEST_P(WatchdogUdpBack, ATunnelOnTcpReturnsToUdpWhenItAnswersWithoutARepair) {
  cp.peerBody = answer("gw-sp-1", true);
  Options o = options();
  o.udpRetryEvery = GetParam().every;
  testing::AgentHarness h(cp.url(), std::move(o));
  ASSERT_TRUE(h.agent->Connect(""));
  set(&Healing::udpBlocked, true);
  ASSERT_TRUE(sendingUntil([&] { return state(h) == "CONNECTING"; }));
  ASSERT_TRUE(sendingUntil([&] { return state(h) == "CONNECTED" && overTcp(h); }));
  const int udp = count(&Healing::useUdp), swaps = count(&Healing::swaps);

  if (!GetParam().routeChange) {
    // Tried while UDP is blocked: nothing changes for the user.
    const int trials = count(&Healing::udpTrials);
    ASSERT_TRUE(until([&] {
      EXPECT_EQ(state(h), "CONNECTED");
      return count(&Healing::udpTrials) >= trials + 2;
    }));
    EXPECT_TRUE(overTcp(h));
  }
  set(&Healing::udpBlocked, false);
  if (GetParam().routeChange) {
    // A few ticks of the watchdog on the tunnel over TCP first: the change comes after.
    const int ticks = driftCalls->load();
    ASSERT_TRUE(until([&] { return driftCalls->load() >= ticks + 3; }));
    std::lock_guard lk(healing->mu);
    ++healing->routeChanges;
  }
  ASSERT_TRUE(until([&] { return !overTcp(h); }));
  EXPECT_EQ(state(h), "CONNECTED");
  EXPECT_EQ(count(&Healing::useUdp), udp) << "no repair";
  EXPECT_EQ(count(&Healing::swaps), swaps) << "the same session";
  EXPECT_EQ(count(&Healing::downs), 0);
}

INSTANTIATE_TEST_SUITE_P(Triggers, WatchdogUdpBack,
                         ::testing::Values(UdpBack{"every_few_minutes", 150ms, false},
                                           UdpBack{"at_a_default_route_change", std::chrono::hours(1), true}),
                         [](const auto& p) { return std::string(p.param.name); });

// STATUS names the transport of a working tunnel only: a repair trying one
// way and the other says nothing of the network.
TEST_F(Watchdog, WhileRepairingStatusNamesNoTransport) {
  cp.peerBody = answer("gw-sp-1", true);
  testing::AgentHarness h(cp.url(), options());
  ASSERT_TRUE(h.agent->Connect(""));
  set(&Healing::udpBlocked, true);
  ASSERT_TRUE(sendingUntil([&] { return state(h) == "CONNECTED" && overTcp(h); }));
  gatewayAnswers(false);
  ASSERT_TRUE(sendingUntil([&] {
    auto st = h.agent->status();
    EXPECT_TRUE(st.state != "CONNECTING" || st.transport.empty()) << st.transport;
    return count(&Healing::useTcp) >= 2 && count(&Healing::useUdp) >= 1;
  }));
}

TEST_F(Watchdog, WhileTheControlPlaneIsDownARepairDoesNotBlameUdp) {
  cp.peerBody = answer("gw-sp-1", true);
  testing::AgentHarness h(cp.url(), options());
  ASSERT_TRUE(h.agent->Connect(""));
  set(&Healing::udpBlocked, true);
  controlPlaneFails(true);
  ASSERT_TRUE(sendingUntil([&] { return cp.peerRequests() >= 5; }));
  EXPECT_EQ(state(h), "CONNECTING");
  EXPECT_EQ(count(&Healing::useTcp), 0);
  controlPlaneFails(false, true);
  ASSERT_TRUE(sendingUntil([&] { return state(h) == "CONNECTED"; }));
  EXPECT_TRUE(overTcp(h));
  EXPECT_EQ(h.agent->status().gatewayId, "gw-sp-2");
}

TEST_F(Watchdog, AGatewayAwayOnBothTransportsIsWaitedForOverUdpAgain) {
  cp.peerBody = answer("gw-sp-1", true);
  testing::AgentHarness h(cp.url(), options());
  ASSERT_TRUE(h.agent->Connect(""));
  gatewayAnswers(false);
  ASSERT_TRUE(sendingUntil([&] { return count(&Healing::useTcp) >= 1 && count(&Healing::useUdp) >= 1; }));
  EXPECT_EQ(state(h), "CONNECTING") << "the relay's silence sent the repair back to UDP, still repairing";
  gatewayAnswers(true);
  ASSERT_TRUE(until([&] { return state(h) == "CONNECTED"; }));
  EXPECT_EQ(count(&Healing::downs), 0);
}

}  // namespace
}  // namespace halvex::agent
