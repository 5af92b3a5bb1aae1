// Lock-down in the agent's life, against a real HTTP control plane and a
// firewall double that records what it was asked to let through.
#include <gtest/gtest.h>

#include "agent/testing.h"

namespace halvex::agent {
namespace {

using testing::Firewall;
using testing::FakeLockdown;

class AgentLockdown : public ::testing::Test {
 protected:
  void SetUp() override {
    cp.peerBody = testing::FakeControlPlane::peerAnswer(keys::Generate()->Public.Base64());
  }
  std::unique_ptr<Agent> make(bool lockdown, std::string url = "",
                               std::function<Expected<std::string>(const std::string&)> resolve = nullptr) {
    Options o = testing::fakeOptions(tun);
    o.lockdown = [f = fw](const std::string&) { return std::make_unique<FakeLockdown>(f); };
    o.resolve = std::move(resolve);
    Config c{url.empty() ? cp.url() : url, "code-123", "US", lockdown};
    (void)writeFile(joinPath(dir, "config.json"),
                    R"({"controlPlaneUrl":")" + c.ControlPlaneURL + R"(","accessCode":"code-123"})", 0600);
    auto a = Agent::New("0.2.0", dir, c, std::move(o));
    if (!a) throw std::runtime_error(a.error().text());
    return std::move(*a);
  }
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
  fw->log.clear();
  ASSERT_TRUE(a->Disconnect());
  EXPECT_EQ(fw->log, std::vector<std::string>{"remove"});
}

// A stop (a service restart, an upgrade) is not the user's decision: while the
// tunnel is wanted the block stays for the next run to take over.
TEST_F(AgentLockdown, AFailedConnectAndAStopKeepTheBlockWhileTheTunnelIsWanted) {
  auto a = make(true);
  tun->handshake = false;
  EXPECT_FALSE(a->Connect(""));
  EXPECT_EQ(a->status().state, "ERROR");
  EXPECT_TRUE(fw->active) << "the user still wants to be connected: nothing may leak";
  a->Shutdown();
  EXPECT_TRUE(fw->active);
  EXPECT_NE(fw->log.back(), "remove");

  // Not wanted any more: the stop leaves nothing behind.
  a.reset();
  auto b = make(true);
  tun->handshake = true;
  ASSERT_TRUE(b->Connect(""));
  ASSERT_TRUE(b->Disconnect());
  EXPECT_FALSE(fw->active);
  fw->log.clear();
  b->Shutdown();
  EXPECT_TRUE(fw->log.empty());
}

// STATUS says when the block stands, so the app can show it: through a failed
// connect, connected, after a restart that keeps it; and not a byte more
// while it does not stand.
TEST_F(AgentLockdown, StatusSaysWhenTheBlockStands) {
  auto a = make(true);
  const std::string idle = protocol::encodeResponse(a->status());
  EXPECT_EQ(idle.find("blocking"), std::string::npos) << idle;
  tun->handshake = false;
  EXPECT_FALSE(a->Connect(""));
  auto failed = a->status();
  EXPECT_EQ(failed.state, "ERROR");
  EXPECT_TRUE(failed.blocking);
  const std::string line = protocol::encodeResponse(failed);
  EXPECT_EQ(line.substr(line.size() - std::string(R"(,"version":"0.2.0","blocking":true})").size()),
            R"(,"version":"0.2.0","blocking":true})");
  // The next run takes the block over while the tunnel is wanted.
  a->Shutdown();
  a.reset();
  auto b = make(true);
  EXPECT_TRUE(b->status().blocking);
  tun->handshake = true;
  ASSERT_TRUE(b->Connect(""));
  EXPECT_TRUE(b->status().blocking) << "connected: the block stays, the tunnel carries everything";
  ASSERT_TRUE(b->Disconnect());
  EXPECT_FALSE(b->status().blocking);
  EXPECT_EQ(protocol::encodeResponse(b->status()).find("blocking"), std::string::npos);

  // Lock-down off: never.
  auto c = make(false);
  ASSERT_TRUE(c->Connect(""));
  EXPECT_FALSE(c->status().blocking);
}

// A CONNECT that ends in ERROR ends the wish, so no later start retries it
// without end; under lock-down the wish, and the block, stay for the user to end.
TEST_F(AgentLockdown, AFailedConnectEndsTheWishUnlessLockdownHolds) {
  for (bool lockdown : {false, true}) {
    auto a = make(lockdown);
    tun->handshake = false;
    EXPECT_FALSE(a->Connect("DE"));
    EXPECT_EQ(a->status().state, "ERROR");
    EXPECT_EQ(*readFile(joinPath(dir, "state.json")),
              std::string(R"({"location":"DE","tunnelWanted":)") + (lockdown ? "true" : "false") + "}")
        << "lockdown " << lockdown;
    EXPECT_EQ(fw->active, lockdown);
    tun->handshake = true;
    if (lockdown) {
      ASSERT_TRUE(a->Disconnect());
    }
  }
}

TEST_F(AgentLockdown, ARefusedFirewallFailsTheConnectBeforeThePeerIsAsked) {
  auto a = make(true);
  fw->refuse = true;
  auto st = a->Connect("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "lockdown: nft: not permitted");
  EXPECT_EQ(cp.peerRequests(), 0u);
  EXPECT_TRUE(tun->ups.empty());
}

// At start the rules of the previous run are put in force again while the
// tunnel is wanted (a reboot has emptied the kernel's tables; after a stop or a
// crash they are replaced by the same), and removed when it is not wanted or
// lock-down has been switched off.
TEST_F(AgentLockdown, AtStartRulesOfAPreviousRunHoldWhenWantedAndGoOtherwise) {
  fw->active = true;
  fw->rules.endpointIP = "192.0.2.10";
  fw->rules.endpointPort = "51820";
  fw->rules.tunnelIf = "utun3";
  // An older agent's state: the rules alone say the tunnel was wanted.
  ASSERT_TRUE(writeFile(joinPath(dir, "state.json"), R"({"location":"US"})", 0600));
  auto kept = make(true);
  EXPECT_EQ(fw->log, std::vector<std::string>{"apply 192.0.2.10:51820 - -"}) << "the old tunnel interface is gone";
  EXPECT_TRUE(fw->active);
  kept.reset();

  ASSERT_TRUE(writeFile(joinPath(dir, "state.json"), R"({"location":"US","tunnelWanted":true})", 0600));
  fw->log.clear();
  auto wanted = make(true);
  EXPECT_EQ(fw->log.size(), 1u);
  EXPECT_TRUE(fw->active);
  wanted.reset();

  ASSERT_TRUE(writeFile(joinPath(dir, "state.json"), R"({"location":"US","tunnelWanted":false})", 0600));
  fw->log.clear();
  auto unwanted = make(true);
  EXPECT_EQ(fw->log, std::vector<std::string>{"remove"});
  EXPECT_FALSE(fw->active);
  unwanted.reset();

  fw->active = true;
  ASSERT_TRUE(writeFile(joinPath(dir, "state.json"), R"({"location":"US","tunnelWanted":true})", 0600));
  fw->log.clear();
  auto off = make(false);
  EXPECT_EQ(fw->log, std::vector<std::string>{"remove"});
  EXPECT_FALSE(fw->active);
}

TEST_F(AgentLockdown, SwitchedOnWhileConnectedHoldsAtOnceAndOffGoesAtOnceTunnelUntouched) {
  auto a = make(false);
  ASSERT_TRUE(a->Connect(""));
  EXPECT_TRUE(fw->log.empty());
  auto on = a->Handle({"SET_SETTINGS", "", true, std::nullopt, ""});
  EXPECT_EQ(protocol::encodeResponse(on), R"({"type":"SETTINGS","lockdown":true,"resume":true,"lan":false})");
  // The gateway and the tunnel in use are let through from the first rule set.
  EXPECT_EQ(fw->log, std::vector<std::string>{"apply 192.0.2.10:51820 " + cpAddress() + " utun7"});
  EXPECT_TRUE(fw->active);
  auto off = a->Handle({"SET_SETTINGS", "", false, std::nullopt, ""});
  EXPECT_EQ(protocol::encodeResponse(off), R"({"type":"SETTINGS","lockdown":false,"resume":true,"lan":false})");
  EXPECT_EQ(fw->log.back(), "remove");
  EXPECT_FALSE(fw->active);
  EXPECT_EQ(a->status().state, "CONNECTED");
  EXPECT_EQ(tun->ups.size(), 1u);
  EXPECT_EQ(tun->downs, 0);
  EXPECT_EQ(cp.peerRequests(), 1u);
}

TEST_F(AgentLockdown, SwitchedOnWhileNotWantedWaitsForTheNextConnect) {
  auto a = make(false);
  a->Handle({"SET_SETTINGS", "", true, std::nullopt, ""});
  EXPECT_TRUE(fw->log.empty());
  ASSERT_TRUE(a->Connect(""));
  EXPECT_TRUE(fw->active);
  EXPECT_EQ(fw->log.back(), "apply 192.0.2.10:51820 " + cpAddress() + " utun7");
  ASSERT_TRUE(a->Disconnect());
  EXPECT_FALSE(fw->active);
  fw->log.clear();
  a->Handle({"SET_SETTINGS", "", false, std::nullopt, ""});
  EXPECT_TRUE(fw->log.empty());
}

TEST_F(AgentLockdown, RulesTheFirewallRefusesLeaveTheSettingAsItWas) {
  auto a = make(false);
  ASSERT_TRUE(a->Connect(""));
  const std::string before = *readFile(joinPath(dir, "config.json"));
  fw->refuse = true;
  EXPECT_EQ(protocol::encodeResponse(a->Handle({"SET_SETTINGS", "", true, false, ""})),
            R"({"type":"ERROR","error":"lockdown: nft: not permitted"})");
  EXPECT_EQ(protocol::encodeResponse(a->Handle({"GET_SETTINGS", ""})),
            R"({"type":"SETTINGS","lockdown":false,"resume":true,"lan":false})");
  EXPECT_EQ(*readFile(joinPath(dir, "config.json")), before);
  EXPECT_EQ(a->status().state, "CONNECTED");
}

// Once the rules are in, no name can be looked up (DNS is blocked while the
// tunnel is down): a reconnect, and a connect after a crash, must reach the
// control plane and the gateway at the addresses the rules let through.
TEST_F(AgentLockdown, NamesLookedUpOnceStayReachableWhileLookupsAreBlocked) {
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
  auto again = a->Connect("");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(fw->log.back(), allowed);
  EXPECT_EQ(tun->ups.back().Endpoint, "192.0.2.10:51820");
  EXPECT_EQ(cp.peerRequests(), 2u);

  // A new run finds the rules of a crashed one in place.
  a.reset();
  fw->active = true;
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
