// Path MTU: the search against a fake path (its capacity, the echoes it loses),
// the tunnel's choice for a fit, and the TCP clamp's rules and life with a
// fake nft.
#include "tunnel/path_mtu.h"

#include <gtest/gtest.h>

#include <set>

#include "tunnel/mss_clamp.h"
#include "tunnel/test_util.h"

namespace halvex::tunnel {
namespace {

using namespace std::chrono_literals;
using testutil::Canned;
using testutil::CaseName;

// A path under the tunnel: a packet inside it passes when it and WireGuard's
// 60 bytes (IPv4 outside), padded to 16, fit the narrowest link. The gateway's
// side may not answer at all, and given echoes may be lost.
class FakePath final : public PathProber {
 public:
  FakePath(int link, bool answers, std::set<std::pair<int, int>> lost = {})
      : link_(link), answers_(answers), lost_(std::move(lost)) {}
  std::vector<int> echo(const std::vector<int>& sizes, std::chrono::milliseconds) override {
    ++rounds_;
    std::vector<int> got;
    for (int n : sizes) {
      sent_ += 1;
      const int padded = (n + 15) / 16 * 16;
      if (answers_ && padded + 60 <= link_ && !lost_.contains({rounds_, n})) got.push_back(n);
    }
    return got;
  }
  int rounds_ = 0, sent_ = 0;

 private:
  int link_;
  bool answers_;
  std::set<std::pair<int, int>> lost_;  // (round, size)
};

struct FitCase {
  const char* name;
  int link;
  bool answers;
  std::set<std::pair<int, int>> lost;
  int ceiling;
  PathFit want;
  int rounds;
};

class Fit : public ::testing::TestWithParam<FitCase> {};

TEST_P(Fit, FindsTheLargestPacketThatPasses) {
  const auto& c = GetParam();
  FakePath p(c.link, c.answers, c.lost);
  EXPECT_EQ(fitPath(p, c.ceiling, 10ms), c.want);
  EXPECT_EQ(p.rounds_, c.rounds);
  EXPECT_LE(p.sent_, 60) << "cheap: a few dozen echoes at most";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Fit,
    ::testing::Values(
        // 1420 + 60 fits 1500 (padding stops at the MTU: 1420 is a multiple of 4, not 16, but the engine caps it).
        FitCase{"clean_path_one_round", 1500, true, {}, 1420, {PathFit::kClean, 1420}, 1},
        FitCase{"link_1400", 1400, true, {}, 1420, {PathFit::kNarrow, 1328}, 2},
        FitCase{"link_1280_below_ipv6s_minimum", 1280, true, {}, 1420, {PathFit::kNarrow, 1216}, 2},
        FitCase{"link_1000_coarse_below_1216", 1000, true, {}, 1420, {PathFit::kNarrow, 576}, 2},
        FitCase{"nothing_answers", 1500, false, {}, 1420, {PathFit::kUnknown, 0}, 2},
        // One lost echo of the full size is asked again, and the path is clean.
        FitCase{"lost_full_size_echo_asked_again", 1500, true, {{1, 1420}}, 1420, {PathFit::kClean, 1420}, 2},
        // The best size lost in the first round still counts in the second.
        FitCase{"lost_best_size_found_again", 1400, true, {{1, 1328}}, 1420, {PathFit::kNarrow, 1328}, 2},
        // Even the small echo lost once: the second round hears it.
        FitCase{"small_echo_lost_once", 1400, true, {{1, 96}}, 1420, {PathFit::kNarrow, 1328}, 2},
        // A tunnel already lowered is measured up to its own MTU: it fits.
        FitCase{"lowered_tunnel_still_fits", 1400, true, {}, 1328, {PathFit::kClean, 1328}, 1},
        FitCase{"lowered_tunnel_path_narrowed_again", 1300, true, {}, 1328, {PathFit::kNarrow, 1232}, 2}),
    CaseName{});

struct ChoiceCase {
  const char* name;
  PathFit fit;
  int configured;
  MtuChoice want;
};

class Choice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(Choice, LowersTheMtuNeverBelow1280AndClampsTcp) {
  const auto& c = GetParam();
  EXPECT_EQ(mtuFor(c.fit, c.configured), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Fits, Choice,
    ::testing::Values(ChoiceCase{"clean_keeps_the_control_planes", {PathFit::kClean, 1420}, 1420, {1420, 0, 0}},
                      ChoiceCase{"unknown_is_no_reason", {PathFit::kUnknown, 0}, 1420, {1420, 0, 0}},
                      ChoiceCase{"narrow_lowers_and_clamps", {PathFit::kNarrow, 1328}, 1420, {1328, 1288, 1268}},
                      ChoiceCase{"below_1280_clamp_alone", {PathFit::kNarrow, 1216}, 1420, {1280, 1176, 1156}},
                      ChoiceCase{"clean_at_a_lowered_mtu_stays_lowered", {PathFit::kClean, 1328}, 1420, {1328, 1288, 1268}},
                      ChoiceCase{"never_above_the_control_planes", {PathFit::kNarrow, 1216}, 1200, {1200, 0, 0}}),
    CaseName{});

// ---- the clamp ----

TEST(MssClamp, NftRulesClampSynsEveryWayOnTheTunnelOnly) {
  const std::string r = nftMssRuleset("utun3", 1288, 1268);
  // Replaced as a whole in one transaction.
  EXPECT_TRUE(r.starts_with("add table inet halvex_mss; delete table inet halvex_mss; table inet halvex_mss {"));
  for (const char* hook : {"hook output", "hook prerouting", "hook forward"})
    EXPECT_NE(r.find(std::string("type filter ") + hook + " priority mangle; policy accept;"), std::string::npos) << hook;
  const std::string v4 = "meta nfproto ipv4 tcp flags & syn == syn tcp option maxseg size > 1288 tcp option maxseg size set 1288;";
  const std::string v6 = "meta nfproto ipv6 tcp flags & syn == syn tcp option maxseg size > 1268 tcp option maxseg size set 1268;";
  for (std::string dir : {"oifname \"utun3\" ", "iifname \"utun3\" "}) {
    EXPECT_NE(r.find(dir + v4), std::string::npos) << dir;
    EXPECT_NE(r.find(dir + v6), std::string::npos) << dir;
  }
  // Output: leaving by the tunnel; prerouting: arriving from it; forward: both.
  size_t n = 0;
  for (size_t at = r.find("maxseg size set"); at != std::string::npos; at = r.find("maxseg size set", at + 1)) ++n;
  EXPECT_EQ(n, 8u);
}

TEST(MssClamp, PfScrubsBothFamiliesOnTheTunnel) {
  EXPECT_EQ(pfMssRuleset("utun5", 1176, 1156),
            "scrub on utun5 inet proto tcp all max-mss 1176\nscrub on utun5 inet6 proto tcp all max-mss 1156\n");
}

class ClampLife : public ::testing::Test {
 protected:
  ClampLife() {
    tools_.add("nft", {});
    backup_ = dir_.file("dns-backup.json");
    record_ = mssClampRecordPath(backup_);
  }
  std::vector<std::vector<std::string>> nft() const { return tools_.calls(); }
  testutil::TempDir dir_;
  testutil::FakeTools tools_;
  std::string backup_, record_;
  const std::string remove_ = "add table inet halvex_mss; delete table inet halvex_mss";
};

TEST_F(ClampLife, RecordedBeforeTheRulesAndRemovedAfterThem) {
  EXPECT_EQ(record_, dir_.file("mss-clamp.json"));
  auto c = linuxMssClamp("utun3", record_, tools_.toolPath("nft"));
  ASSERT_TRUE(c->apply(1288, 1268));
  EXPECT_TRUE(testutil::exists(record_));
  ASSERT_TRUE(c->apply(1176, 1156));
  c->remove();
  EXPECT_FALSE(testutil::exists(record_));
  const auto calls = nft();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"nft", nftMssRuleset("utun3", 1288, 1268)}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"nft", nftMssRuleset("utun3", 1176, 1156)}));
  EXPECT_EQ(calls[2], (std::vector<std::string>{"nft", remove_}));
  c->remove();
  EXPECT_EQ(nft().size(), 3u) << "nothing in place: nothing to remove";
}

TEST_F(ClampLife, BadValuesReachNoRuleSet) {
  for (auto [name, m4, m6] : {std::tuple{"utun3", 0, 1268}, {"utun3", 1288, 70000}, {"utun3;x", 1288, 1268}, {"", 1288, 1268}}) {
    auto c = linuxMssClamp(name, record_, tools_.toolPath("nft"));
    EXPECT_FALSE(c->apply(m4, m6)) << name << " " << m4 << " " << m6;
  }
  EXPECT_TRUE(nft().empty());
  EXPECT_FALSE(testutil::exists(record_));
}

TEST_F(ClampLife, TheRestoreAfterACrashRemovesWhatTheRecordNames) {
  EXPECT_TRUE(RestoreMssClamp(backup_, tools_.toolPath("nft")));
  EXPECT_TRUE(nft().empty()) << "no record: nothing of ours to remove";
  {
    auto c = linuxMssClamp("utun3", record_, tools_.toolPath("nft"));
    ASSERT_TRUE(c->apply(1288, 1268));
    // A crash: the object's end removes nothing.
  }
  tools_.clearCalls();
  ASSERT_TRUE(testutil::exists(record_));
  EXPECT_TRUE(RestoreMssClamp(backup_, tools_.toolPath("nft")));
  EXPECT_EQ(nft(), (std::vector<std::vector<std::string>>{{"nft", remove_}}));
  EXPECT_FALSE(testutil::exists(record_));
}

TEST_F(ClampLife, AFailedRemovalKeepsTheRecordForTheNextStart) {
  auto c = linuxMssClamp("utun3", record_, tools_.toolPath("nft"));
  ASSERT_TRUE(c->apply(1288, 1268));
  tools_.add("nft", {Canned{{remove_}, "Error: Operation not permitted\n", 1}});
  c->remove();
  EXPECT_TRUE(testutil::exists(record_));
  tools_.add("nft", {});
  EXPECT_TRUE(RestoreMssClamp(backup_, tools_.toolPath("nft")));
  EXPECT_FALSE(testutil::exists(record_));
}

TEST_F(ClampLife, AnUnreadableRecordIsReportedAndKept) {
  testutil::spit(record_, "{not json");
  EXPECT_FALSE(RestoreMssClamp(backup_, tools_.toolPath("nft")));
  EXPECT_TRUE(testutil::exists(record_));
  EXPECT_TRUE(nft().empty());
}

}  // namespace
}  // namespace halvex::tunnel
