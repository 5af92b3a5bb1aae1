/*
 * Checks the parsing of login.defs texts on a table of cases, and the admission of peers against a
 * file in a temporary directory made anew for each test. The policy names a group that should not
 * exist on the host, so admission depends on the uid range and on the group ids a test sets
 * itself. SetUp() only chooses the path of login.defs; the file exists once a test calls defs().
 */
#include "agent/peer_access.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace halvex::agent {
namespace {

namespace fs = std::filesystem;

struct RangeCase {
  const char* name;
  std::string text;
  uid_t min, max;
};

TEST(UidRangeOf, ReadsTheOrdinaryRangeOrKeepsTheDefault) {
  const RangeCase cases[] = {
      {"absent", "", 1000, 60000},
      {"debian", "# UID_MIN 5\nUID_MIN\t\t 1000\nUID_MAX\t\t60000\nSYS_UID_MIN 100\n", 1000, 60000},
      {"moved", "UID_MIN 500\nUID_MAX 29999\n", 500, 29999},
      {"only_min", "UID_MIN 2000\n", 2000, 60000},
      {"commented_out", "#UID_MIN 10\n", 1000, 60000},
      {"not_a_number", "UID_MIN 1e3\nUID_MAX -1\n", 1000, 60000},
      {"zero_would_admit_root_range", "UID_MIN 0\n", 1000, 60000},
      {"inverted", "UID_MIN 70000\n", 1000, 60000},
      {"no_value", "UID_MIN\n", 1000, 60000},
  };
  for (const auto& c : cases) {
    UidRange r = uidRangeOf(c.text);
    EXPECT_EQ(r.min, c.min) << c.name;
    EXPECT_EQ(r.max, c.max) << c.name;
  }
}

class AdmitPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp() replaces the X's in place.
    char tmpl[] = "/tmp/peer-access-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    policy_.loginDefs = (dir_ / "login.defs").string();
    policy_.groupName = "no-such-group-for-this-test";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before the next check reads it.
  void defs(const std::string& text) { std::ofstream(policy_.loginDefs) << text; }
  fs::path dir_;
  PeerPolicy policy_;
};

TEST_F(AdmitPeer, RootOrdinaryAccountsAndGroupsOnly) {
  defs("UID_MIN 1000\nUID_MAX 60000\n");
  EXPECT_TRUE(admitPeer({0, 0}, policy_));
  EXPECT_TRUE(admitPeer({1000, 1000}, policy_));
  EXPECT_TRUE(admitPeer({60000, 100}, policy_));
  // 999 and 60001 lie just outside the range, whose ends 1000 and 60000 were admitted above.
  for (uid_t uid : {1u, 999u, 60001u, 65534u}) {
    auto st = admitPeer({uid, 65534}, policy_);
    ASSERT_FALSE(st) << uid;
    EXPECT_EQ(st.error().text(), "permission denied: uid " + std::to_string(uid) +
                                     " is not an ordinary account nor in the group no-such-group-for-this-test");
  }
  // The file is read at each check: a moved range counts at once.
  defs("UID_MIN 500\n");
  // The new text has no UID_MAX, so the range is now 500 to the default 60000.
  EXPECT_TRUE(admitPeer({999, 999}, policy_));
  // A peer running with one of the served groups as its group.
  policy_.groups = {4242};
  // 42 is below the range, so the matching gid alone admits it; with 4243 nothing does.
  EXPECT_TRUE(admitPeer({42, 4242}, policy_));
  EXPECT_FALSE(admitPeer({42, 4243}, policy_));
}

// No defs() call here, so the file is absent.
TEST_F(AdmitPeer, MissingLoginDefsMeansTheDefaultRange) {
  EXPECT_TRUE(admitPeer({1000, 0}, policy_));
  EXPECT_FALSE(admitPeer({999, 0}, policy_));
}

}  // namespace
}  // namespace halvex::agent
