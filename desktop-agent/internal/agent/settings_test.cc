// The two settings over the control socket (answers, refusals that change
// nothing, the configuration file that keeps them, a restart), and the
// resume of a wanted tunnel when the agent starts again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/testing.h"

namespace halvex::agent {
namespace {

using namespace std::chrono_literals;
using testing::AgentHarness;
using testing::FakeControlPlane;

const std::string kDefaults = "{\"type\":\"SETTINGS\",\"lockdown\":false,\"resume\":true,\"lan\":false}\n";

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    cp.peerBody = FakeControlPlane::peerAnswer(keys::Generate()->Public.Base64());
    // The installer's members, one the agent does not know and a setting
    // spelt in capitals: all but the setting are kept as they are.
    original = R"({"controlPlaneUrl":")" + cp.url() +
               R"(","accessCode":"code-123","defaultLocation":"DE","extra":{"keep":[1,-2,2.5,"x",null,true]},"LOCKDOWN":false})"
               "\n";
    ASSERT_TRUE(writeFile(config(), original, 0640));
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string config() const { return joinPath(dir, "config.json"); }
  // An agent as the daemon makes it: from the configuration file.
  std::unique_ptr<AgentHarness> start(Options o) {
    auto c = LoadConfig(config());
    if (!c) throw std::runtime_error(c.error().text());
    o.lockdown = [f = fw](const std::string&) { return std::make_unique<testing::FakeLockdown>(f); };
    return std::make_unique<AgentHarness>(*c, std::move(o), dir);
  }
  std::unique_ptr<AgentHarness> start() { return start(testing::fakeOptions(tun)); }
  static std::string set(const std::string& members) { return "{\"type\":\"SET_SETTINGS\"" + members + "}\n"; }
  // Polls STATUS until the state is reached; a bound, not a measure.
  static bool reaches(Agent& a, const std::string& state) {
    for (int i = 0; i < 500; ++i) {
      if (a.status().state == state) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string dir = testing::makeTempDir();
  std::string original;
  FakeControlPlane cp;
  std::shared_ptr<testing::TunnelLog> tun = std::make_shared<testing::TunnelLog>();
  std::shared_ptr<testing::Firewall> fw = std::make_shared<testing::Firewall>();
};

TEST_F(Settings, RequestsAnswerTheSettingsAndTheFileKeepsThemAcrossARestart) {
  {
    auto h = start();
    EXPECT_EQ(h->send("{\"type\":\"GET_SETTINGS\"}\n"), kDefaults);
    EXPECT_EQ(h->send(set("")), kDefaults);
    EXPECT_EQ(*readFile(config()), original) << "nothing changed, nothing written";
    EXPECT_EQ(h->send(set(R"(,"lockdown":true)")), "{\"type\":\"SETTINGS\",\"lockdown\":true,\"resume\":true,\"lan\":false}\n");
    EXPECT_EQ(h->send(set(R"(,"Resume":false,"colour":"red")")),
              "{\"type\":\"SETTINGS\",\"lockdown\":true,\"resume\":false,\"lan\":false}\n");
    EXPECT_EQ(h->send("{\"type\":\"GET_SETTINGS\",\"lockdown\":false}\n"),
              "{\"type\":\"SETTINGS\",\"lockdown\":true,\"resume\":false,\"lan\":false}\n");
    EXPECT_EQ(*readFile(config()),
              R"({"controlPlaneUrl":")" + cp.url() +
                  R"(","accessCode":"code-123","defaultLocation":"DE","extra":{"keep":[1,-2,2.5,"x",null,true]},"lockdown":true,"resume":false,"lan":false})"
                  "\n");
    struct stat sb {};
    ASSERT_EQ(::stat(config().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0640u);
    // Not connected: the block waits for a connection to be wanted.
    EXPECT_TRUE(fw->log.empty());
  }
  auto again = start();
  EXPECT_EQ(again->send("{\"type\":\"GET_SETTINGS\"}\n"), "{\"type\":\"SETTINGS\",\"lockdown\":true,\"resume\":false,\"lan\":false}\n");
  EXPECT_EQ(*again->agent->status().location, "DE");
}

// Lock-down guards the whole machine: any account may switch it on, but only
// root, the account that switched it on, or one the daemon trusts (the group)
// may switch it off; anyone else is told who may, and nothing changes.
TEST_F(Settings, LockdownIsSwitchedOffOnlyByRootTheGroupOrWhoeverSwitchedItOn) {
  Options o = testing::fakeOptions(tun);
  o.unlockGroup = "vpn-admins";
  o.mayUnlock = [](uint32_t uid) { return uid == 1200; };
  auto h = start(std::move(o));
  const std::string denied = lockdownOffDenied("vpn-admins");
  EXPECT_EQ(denied, "lockdown: only root, members of the group vpn-admins or the account that switched it on may switch it off");
  auto ask = [&](std::optional<bool> lockdown, std::optional<bool> resume, uint32_t caller) {
    protocol::Request r;
    r.type = "SET_SETTINGS";
    r.lockdown = lockdown;
    r.resume = resume;
    r.caller = caller;
    return h->agent->Handle(r);
  };
  struct Step {
    std::optional<bool> lockdown, resume;
    uint32_t caller;
    std::string error;  // "" for allowed
    bool lockdownAfter;
  } steps[] = {
      {true, {}, 1100, "", true},             // any allowed account switches it on
      {false, {}, 1300, denied, true},        // another ordinary account may not switch it off
      {false, false, 1300, denied, true},     // nor with another change beside it
      {{}, false, 1300, "", true},            // its other setting stays open to all
      {false, {}, 1100, "", false},           // the account that switched it on
      {true, {}, 1300, "", true},
      {false, {}, 1100, denied, true},        // who switched it on before counts no more
      {false, {}, 1200, "", false},           // a member of the group
      {true, {}, 1300, "", true},
      {false, {}, 0, "", false},              // root
      {false, {}, 1300, "", false},           // already off: nothing to refuse
  };
  int i = 0;
  for (const auto& st : steps) {
    auto r = ask(st.lockdown, st.resume, st.caller);
    EXPECT_EQ(r.error, st.error) << "step " << i;
    protocol::Request get;
    get.type = "GET_SETTINGS";
    EXPECT_EQ(h->agent->Handle(get).lockdown, st.lockdownAfter) << "step " << i;
    ++i;
  }
  EXPECT_NE(readFile(config())->find("\"lockdown\":false"), std::string::npos);
}

TEST_F(Settings, BadValuesAreRefusedAndChangeNothing) {
  auto h = start();
  ASSERT_TRUE(h->agent->Connect(""));
  const std::string lockdownBad = "{\"type\":\"ERROR\",\"error\":\"invalid value for lockdown: true or false expected\"}\n";
  const std::string resumeBad = "{\"type\":\"ERROR\",\"error\":\"invalid value for resume: true or false expected\"}\n";
  const std::string lanBad = "{\"type\":\"ERROR\",\"error\":\"invalid value for lan: true or false expected\"}\n";
  const std::pair<std::string, std::string> cases[] = {
      {R"(,"lockdown":"true")", lockdownBad},
      {R"(,"lockdown":1)", lockdownBad},
      {R"(,"lockdown":[true])", lockdownBad},
      {R"(,"resume":{})", resumeBad},
      {R"(,"resume":"off")", resumeBad},
      // A good member beside a bad one is not taken either.
      {R"(,"lockdown":true,"resume":0)", resumeBad},
      {R"(,"resume":false,"LockDown":"on")", lockdownBad},
      {R"(,"lan":"on")", lanBad},
      {R"(,"lan":1,"resume":false)", lanBad},
      {R"(,"LAN":null,"lan":[])", lanBad},
  };
  for (const auto& [members, answer] : cases) {
    EXPECT_EQ(h->send(set(members)), answer) << members;
    EXPECT_EQ(h->send("{\"type\":\"GET_SETTINGS\"}\n"), kDefaults) << members;
  }
  EXPECT_EQ(*readFile(config()), original);
  EXPECT_TRUE(fw->log.empty()) << "no rules for a refused request";
  EXPECT_EQ(h->agent->status().state, "CONNECTED");
  // Requests that take no settings answer as they always did.
  std::string status = h->send("{\"type\":\"GET_STATUS\"}\n");
  EXPECT_EQ(h->send("{\"type\":\"GET_STATUS\",\"lockdown\":\"yes\",\"resume\":[]}\n"), status);
}

// Local network sharing: kept like the others (an older file without it reads
// as off), and switched at once on a tunnel that is up and in lock-down's
// rules in place, which never let the tunnel's DNS out beside it.
TEST_F(Settings, LocalNetworkSharingFollowsAtOnceAndSurvivesARestart) {
  auto options = [this] {
    Options o = testing::fakeOptions(tun);
    o.attachedNetworks = [] { return std::vector<std::string>{"192.168.77.0/24"}; };
    return o;
  };
  auto lanNow = [](AgentHarness& h) {
    protocol::Request get;
    get.type = "GET_SETTINGS";
    return h.agent->Handle(get).lan;
  };
  {
    auto h = start(options());
    EXPECT_EQ(lanNow(*h), false) << "a file without it";
    ASSERT_TRUE(h->agent->Connect(""));
    {
      std::lock_guard lk(tun->mu);
      EXPECT_EQ(tun->lan, (std::vector<std::string>{"off"})) << "the tunnel is told the setting as it comes up";
    }
    EXPECT_EQ(h->send(set(R"(,"lockdown":true)")), "{\"type\":\"SETTINGS\",\"lockdown\":true,\"resume\":true,\"lan\":false}\n");
    EXPECT_FALSE(fw->rules.lan);
    EXPECT_EQ(fw->rules.keepInside, (std::vector<std::string>{"10.64.0.1/32", "10.64.0.2/32"}))
        << "the tunnel's DNS and address are known to the rules before anything is shared";
    const size_t applied = fw->log.size();
    EXPECT_EQ(h->send(set(R"(,"lan":true)")), "{\"type\":\"SETTINGS\",\"lockdown\":true,\"resume\":true,\"lan\":true}\n");
    EXPECT_EQ(fw->log.size(), applied + 1) << "the rules in place follow at once";
    EXPECT_TRUE(fw->rules.lan);
    EXPECT_EQ(fw->rules.lanNetworks, (std::vector<std::string>{"192.168.77.0/24"}));
    {
      std::lock_guard lk(tun->mu);
      ASSERT_EQ(tun->lan.size(), 2u);
      EXPECT_EQ(tun->lan[1], "on 127.0.0.1") << "the control plane stays inside too";
    }
    EXPECT_NE(readFile(config())->find(R"("lockdown":true,"resume":true,"lan":true})"), std::string::npos);
    // A firewall that refuses leaves the setting as it was.
    fw->refuse = true;
    EXPECT_EQ(h->send(set(R"(,"lan":false)")).rfind("{\"type\":\"ERROR\"", 0), 0u);
    EXPECT_EQ(lanNow(*h), true);
    fw->refuse = false;
  }
  // A restart keeps it, and the next tunnel shares the network from its start.
  auto again = start(options());
  EXPECT_EQ(again->send("{\"type\":\"GET_SETTINGS\"}\n"), "{\"type\":\"SETTINGS\",\"lockdown\":true,\"resume\":true,\"lan\":true}\n");
  ASSERT_TRUE(again->agent->Connect(""));
  {
    std::lock_guard lk(tun->mu);
    EXPECT_EQ(tun->lan.back(), "on 127.0.0.1");
  }
  EXPECT_TRUE(fw->rules.lan);
  EXPECT_EQ(again->send(set(R"(,"lan":false)")), "{\"type\":\"SETTINGS\",\"lockdown\":true,\"resume\":true,\"lan\":false}\n");
  EXPECT_FALSE(fw->rules.lan);
  EXPECT_TRUE(fw->rules.lanNetworks.empty());
  std::lock_guard lk(tun->mu);
  EXPECT_EQ(tun->lan.back(), "off");
}

TEST_F(Settings, AFileThatCannotBeWrittenChangesNothingAndUndoesTheBlock) {
  auto h = start();
  ASSERT_TRUE(h->agent->Connect(""));
  // A link planted in place of the file is never written through.
  std::string target = joinPath(dir, "elsewhere.json");
  ASSERT_TRUE(writeFile(target, original, 0600));
  ASSERT_EQ(::unlink(config().c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), config().c_str()), 0);
  std::string r = h->send(set(R"(,"lockdown":true)"));
  EXPECT_EQ(r.rfind("{\"type\":\"ERROR\",\"error\":\"settings: ", 0), 0u) << r;
  EXPECT_EQ(h->send("{\"type\":\"GET_SETTINGS\"}\n"), kDefaults);
  EXPECT_EQ(*readFile(target), original);
  // The rules went in first and came out again with the failure.
  ASSERT_EQ(fw->log.size(), 2u);
  EXPECT_EQ(fw->log[0].rfind("apply 192.0.2.10:51820 ", 0), 0u) << fw->log[0];
  EXPECT_EQ(fw->log[1], "remove");
  EXPECT_FALSE(fw->active);
  EXPECT_EQ(h->agent->status().state, "CONNECTED");
}

TEST_F(Settings, AWantedTunnelIsResumedAtTheSameLocationWithoutARequest) {
  {
    auto h = start();
    ASSERT_TRUE(h->agent->Connect("BR"));
    EXPECT_EQ(*readFile(joinPath(dir, "state.json")), R"({"location":"BR","tunnelWanted":true})");
    // Gone without a DISCONNECT: a crash, a stop, a reboot.
  }
  auto h = start();
  EXPECT_EQ(h->agent->status().state, "READY");
  h->agent->Resume();
  ASSERT_TRUE(reaches(*h->agent, "CONNECTED"));
  ASSERT_EQ(cp.peerRequests(), 2u);
  EXPECT_NE(cp.peerBodies.at(1).find(R"("location":"BR")"), std::string::npos) << cp.peerBodies.at(1);
  EXPECT_EQ(*h->agent->status().location, "BR");
}

TEST_F(Settings, NothingIsResumedUnlessTheTunnelWasWantedAndResumeIsOn) {
  struct Case {
    const char* name;
    const char* state;  // state.json
    bool resume;
  };
  const Case cases[] = {
      {"user_disconnected", R"({"location":"BR","tunnelWanted":false})", true},
      {"older_agent_file", R"({"location":"BR"})", true},
      {"resume_off", R"({"location":"BR","tunnelWanted":true})", false},
      {"wish_of_the_wrong_kind", R"({"location":"BR","tunnelWanted":"yes"})", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(writeFile(joinPath(dir, "state.json"), c.state, 0600));
    auto h = start();
    if (!c.resume) {
      EXPECT_EQ(h->send(set(R"(,"resume":false)")), "{\"type\":\"SETTINGS\",\"lockdown\":false,\"resume\":false,\"lan\":false}\n");
    }
    h->agent->Resume();  // starts nothing, so there is nothing to wait for
    EXPECT_EQ(h->agent->status().state, "READY") << c.name;
    EXPECT_EQ(*h->agent->status().location, "BR") << c.name;
    EXPECT_EQ(cp.peerRequests(), 0u) << c.name;
    h.reset();
    ASSERT_TRUE(writeFile(config(), original, 0640));
  }
}

TEST_F(Settings, AFailedResumeIsTriedAgainAndTheUsersDisconnectEndsIt) {
  ASSERT_TRUE(writeFile(joinPath(dir, "state.json"), R"({"location":"US","tunnelWanted":true})", 0600));
  std::string answer = cp.peerBody;
  cp.peerStatus = 503;
  cp.peerBody = R"({"error":"starting up"})";
  auto o = testing::fakeOptions(tun);
  o.resumeRetry = 10ms;
  o.resumeRetryMax = 10ms;
  {
    auto h = start(o);
    h->agent->Resume();
    for (int i = 0; i < 500 && cp.peerRequests() < 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(cp.peerRequests(), 3u);
    {
      std::lock_guard lk(cp.mu_);
      cp.peerStatus = 200;
      cp.peerBody = answer;
    }
    ASSERT_TRUE(reaches(*h->agent, "CONNECTED"));
  }

  cp.peerStatus = 503;
  cp.peerBody = R"({"error":"starting up"})";
  auto h = start(o);
  h->agent->Resume();
  for (int i = 0; i < 500 && cp.peerRequests() < 6; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(h->agent->Disconnect());
  size_t after = cp.peerRequests();
  // Thirty of the pauses between attempts pass: no attempt follows.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cp.peerRequests(), after);
  EXPECT_EQ(h->agent->status().state, "READY");
  EXPECT_EQ(*readFile(joinPath(dir, "state.json")), R"({"location":"US","tunnelWanted":false})");
}

}  // namespace
}  // namespace halvex::agent
