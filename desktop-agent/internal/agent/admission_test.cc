#include "agent/admission.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace halvex::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/admission-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    policy_.loginDefs = (dir_ / "login.defs").string();
    policy_.groupName = "no-such-group-for-this-test";
    defs("UID_MIN 1000\nUID_MAX 60000\n");
    opts_.watched = {(dir_ / "group").string()};
    opts_.now = [this] { return now_; };
  }
  void TearDown() override { fs::remove_all(dir_); }
  void defs(const std::string& text) { std::ofstream(policy_.loginDefs) << text; }
  fs::path dir_;
  PeerPolicy policy_;
  PeerAdmission::Options opts_;
  PeerAdmission::Clock::time_point now_{};
};

// The same answers as the uncached check, for every kind of peer.
TEST_F(Admission, DecidesAsTheDatabasesSay) {
  policy_.groups = {4242};
  PeerAdmission a(policy_, opts_);
  struct Case {
    PeerCredentials peer;
    bool served;
  } cases[] = {{{0, 0}, true},           {{1000, 1000}, true}, {{60000, 5}, true}, {{999, 999}, false},
               {{60001, 60001}, false}, {{42, 4242}, true},   {{42, 4243}, false}, {{65534, 65534}, false}};
  for (const auto& c : cases) {
    auto cached = a.admit(c.peer);
    EXPECT_EQ(static_cast<bool>(cached), c.served) << c.peer.uid << "/" << c.peer.gid;
    EXPECT_EQ(static_cast<bool>(admitPeer(c.peer, policy_)), c.served) << c.peer.uid << "/" << c.peer.gid;
    if (!c.served) {
      EXPECT_EQ(cached.error().text(), "permission denied: uid " + std::to_string(c.peer.uid) +
                                           " is not an ordinary account nor in the group no-such-group-for-this-test");
    }
  }
}

// A flood of connects from one refused account asks the databases once per
// period, not once per connect.
TEST_F(Admission, ARefusedAccountsFloodAsksTheDatabasesOncePerPeriod) {
  PeerAdmission a(policy_, opts_);
  for (int i = 0; i < 10000; ++i) ASSERT_FALSE(a.admit({999, 999}));
  const size_t first = a.lookups();
  EXPECT_LE(first, 2u);
  now_ += opts_.keep - 1ms;
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(a.admit({999, 999}));
  EXPECT_EQ(a.lookups(), first);
  now_ += 2ms;
  ASSERT_FALSE(a.admit({999, 999}));
  EXPECT_GT(a.lookups(), first) << "kept facts must expire";
  // Many refused uids: the verdicts kept stay bounded.
  for (uid_t u = 1; u < 20000; u += 2) ASSERT_FALSE(a.admit({u % 1000, 65534}));
}

// A change of login.defs or of a watched database file counts at once, not
// after the period: an account added to the group is served at its next try.
TEST_F(Admission, AChangedFileCountsAtOnce) {
  PeerAdmission a(policy_, opts_);
  ASSERT_FALSE(a.admit({999, 999}));
  defs("UID_MIN 500\n");
  EXPECT_TRUE(a.admit({999, 999}));
  ASSERT_FALSE(a.admit({400, 400}));
  const size_t before = a.lookups();
  std::ofstream(dir_ / "group") << "changed:x:1:\n";
  ASSERT_FALSE(a.admit({400, 400}));
  EXPECT_GT(a.lookups(), before);
}

}  // namespace
}  // namespace halvex::agent
