// Lock-down in the agent's life, against a real HTTP control plane and a
// firewall double that records what it was asked to let through.
#include <gtest/gtest.h>

#include "agent/testing.h"

namespace halvex::agent {
namespace {

// Held by shared_ptr in the fixture and in every FakeLockdown, so it outlives an agent: a second
// agent made in the same test finds the block and the rules as the first one left them, the way a
// firewall outlives a process.
struct Firewall {
  std::vector<std::string> log;  // "apply <endpoint> <control plane> <tunnel>" or "remove"
  bool active = false;
  bool refuse = false;
  tunnel::LockdownRules rules;  // the last rules applied, as the record keeps them
};

class FakeLockdown final : public tunnel::Lockdown {
 public:
  explicit FakeLockdown(std::shared_ptr<Firewall> f) : f_(std::move(f)) {}
  Status apply(const tunnel::LockdownRules& r) override {
    if (f_->refuse) return fail("nft: not permitted");
    std::string cp = r.controlPlaneIPs.empty() ? "-" : r.controlPlaneIPs[0] + ":" + r.controlPlanePort;
    f_->log.push_back("apply " + (r.endpointIP.empty() ? "-" : r.endpointIP + ":" + r.endpointPort) + " " + cp + " " +
                      (r.tunnelIf.empty() ? "-" : r.tunnelIf));
    f_->active = true;
    f_->rules = r;
    return {};
  }
  // Keeps the last rules, so recorded() still returns them after a removal; refuse has no effect
  // here.
  Status remove() override {
    f_->log.push_back("remove");
    f_->active = false;
    return {};
  }
  bool active() const override { return f_->active; }
  tunnel::LockdownRules recorded() const override { return f_->rules; }

 private:
  std::shared_ptr<Firewall> f_;
};

class AgentLockdown : public ::testing::Test {
 protected:
  void SetUp() override {
    cp.peerBody = testing::FakeControlPlane::peerAnswer(keys::Generate()->Public.Base64());
  }
  // Each call builds a new agent on the same directory, tunnel log and firewall, so a second call
  // in a test stands for the next run. An empty url means the fake control plane's own. A failure
  // throws because ASSERT_* works only in functions that return void.
  std::unique_ptr<Agent> make(bool lockdown, std::string url = "",
                               std::function<Expected<std::string>(const std::string&)> resolve = nullptr) {
    Options o = testing::fakeOptions(tun);
    // The lambda holds its own reference to the firewall state, and each call wraps that same
    // state in a new FakeLockdown.
    o.lockdown = [f = fw](const std::string&) { return std::make_unique<FakeLockdown>(f); };
    o.resolve = std::move(resolve);
    auto a = Agent::New("0.2.0", dir, Config{url.empty() ? cp.url() : url, "code-123", "US", lockdown}, std::move(o));
    if (!a) throw std::runtime_error(a.error().text());
    return std::move(*a);
  }
  // Cuts the scheme off and leaves host:port, the form in which FakeLockdown logs the control
  // plane.
  std::string cpAddress() { return cp.url().substr(std::string("http://").size()); }

  testing::FakeControlPlane cp;
  std::shared_ptr<testing::TunnelLog> tun = std::make_shared<testing::TunnelLog>();
  std::shared_ptr<Firewall> fw = std::make_shared<Firewall>();
  std::string dir = testing::makeTempDir();
};

TEST_F(AgentLockdown, WidensStepByStepWhileConnectingAndGoesWithDisconnect) {
  auto a = make(true);
  ASSERT_TRUE(a->Connect(""));
  // The control plane first, then the gateway (from the peer answer), then the tunnel.
  EXPECT_EQ(fw->log, (std::vector<std::string>{"apply - " + cpAddress() + " -",
                                               "apply 192.0.2.10:51820 " + cpAddress() + " -",
                                               "apply 192.0.2.10:51820 " + cpAddress() + " utun7"}));
  // Cleared so that the comparison below sees nothing but what Disconnect() does.
  fw->log.clear();
  ASSERT_TRUE(a->Disconnect());
  EXPECT_EQ(fw->log, std::vector<std::string>{"remove"});
}

TEST_F(AgentLockdown, AFailedConnectKeepsTheBlockAndACleanStopRemovesIt) {
  auto a = make(true);
  // The rules go in before the handshake fails, so the block is already standing when Connect()
  // gives up.
  tun->handshake = false;
  EXPECT_FALSE(a->Connect(""));
  EXPECT_EQ(a->status().state, "ERROR");
  EXPECT_TRUE(fw->active) << "the user still wants to be connected: nothing may leak";
  a->Shutdown();
  EXPECT_FALSE(fw->active);
  EXPECT_EQ(fw->log.back(), "remove");
}

TEST_F(AgentLockdown, ARefusedFirewallFailsTheConnectBeforeThePeerIsAsked) {
  auto a = make(true);
  fw->refuse = true;
  auto st = a->Connect("");
  ASSERT_FALSE(st);
  // The agent puts "lockdown: " in front of the firewall's own text; the fake supplies just "nft:
  // not permitted".
  EXPECT_EQ(st.error().text(), "lockdown: nft: not permitted");
  EXPECT_EQ(cp.peerRequests(), 0u);
  EXPECT_TRUE(tun->ups.empty());
}

TEST_F(AgentLockdown, AtStartRulesOfAPreviousRunStayWhenWantedAndGoWhenSwitchedOff) {
  // Set by hand before any agent exists, as if an earlier run had left its rules. The empty log
  // below then shows that a start with lock-down on neither applies nor removes anything.
  fw->active = true;
  auto kept = make(true);
  EXPECT_TRUE(fw->log.empty());
  EXPECT_TRUE(fw->active);
  kept.reset();
  auto off = make(false);
  EXPECT_EQ(fw->log, std::vector<std::string>{"remove"});
  EXPECT_FALSE(fw->active);
}

// Once the rules are in, no name can be looked up (DNS is blocked while the
// tunnel is down): a reconnect, and a connect after a crash, must reach the
// control plane and the gateway at the addresses the rules let through.
TEST_F(AgentLockdown, NamesLookedUpOnceStayReachableWhileLookupsAreBlocked) {
  // Shared with every copy of the resolver, so one store blocks lookups for both agents; atomic
  // because a lookup may run on another thread.
  auto lookups = std::make_shared<std::atomic<bool>>(true);
  auto resolve = [lookups](const std::string& hostPort) -> Expected<std::string> {
    if (!*lookups) return fail("lookup " + hostPort + ": blocked");
    if (hostPort.starts_with("cp.halvex.test:")) return std::string("127.0.0.1");
    if (hostPort == "gw.halvex.test:51820") return std::string("192.0.2.10");
    return fail("lookup " + hostPort + ": no such host");
  };
  cp.peerBody.replace(cp.peerBody.find("192.0.2.10:51820"), 16, "gw.halvex.test:51820");
  const std::string port = cpAddress().substr(cpAddress().find(':') + 1);
  const std::string byName = "http://cp.halvex.test:" + port;
  const std::string allowed = "apply 192.0.2.10:51820 127.0.0.1:" + port + " utun7";

  auto a = make(true, byName, resolve);
  ASSERT_TRUE(a->Connect(""));
  EXPECT_EQ(fw->log.back(), allowed);
  ASSERT_EQ(tun->ups.size(), 1u);
  EXPECT_EQ(tun->ups.back().Endpoint, "192.0.2.10:51820");

  *lookups = false;
  // No Disconnect() in between and every lookup now fails, so success means the agent used
  // addresses it already had. The second peer request shows that the control plane was really
  // reached again.
  auto again = a->Connect("");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(fw->log.back(), allowed);
  EXPECT_EQ(tun->ups.back().Endpoint, "192.0.2.10:51820");
  EXPECT_EQ(cp.peerRequests(), 2u);

  // A new run finds the rules of a crashed one in place.
  a.reset();
  // Puts the block back whatever the old agent's end did to it; the recorded rules are still those
  // of the last apply.
  fw->active = true;
  // Lookups are still blocked and the old agent's memory is gone, so this connect can rely only on
  // what outlived that agent.
  auto next = make(true, byName, resolve);
  auto afterCrash = next->Connect("");
  ASSERT_TRUE(afterCrash) << afterCrash.error().text();
  EXPECT_EQ(cp.peerRequests(), 3u);
  EXPECT_TRUE(fw->active);
}

TEST_F(AgentLockdown, OffByDefaultTouchesNoFirewall) {
  auto a = make(false);
  ASSERT_TRUE(a->Connect(""));
  ASSERT_TRUE(a->Disconnect());
  EXPECT_TRUE(fw->log.empty());
  auto cfg = writeFile(joinPath(dir, "config.json"), R"({"controlPlaneUrl":"http://x","accessCode":"c"})", 0600);
  ASSERT_TRUE(cfg);
  auto c = LoadConfig(joinPath(dir, "config.json"));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Lockdown);
  ASSERT_TRUE(writeFile(joinPath(dir, "config.json"), R"({"controlPlaneUrl":"http://x","accessCode":"c","LockDown":true})", 0600));
  EXPECT_TRUE(LoadConfig(joinPath(dir, "config.json"))->Lockdown);
}

}  // namespace
}  // namespace halvex::agent
