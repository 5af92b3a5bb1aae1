// The Linux backend against the real kernel and a real (bind-mounted) resolver
// file: each test makes a network namespace of its own with interfaces and its
// own /etc/netns/<name>/resolv.conf, and runs the backend inside it through
// tunnel_netns_helper started with "ip netns exec". Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "tunnel/exec.h"
#include "tunnel/network.h"
#include "tunnel/test_util.h"

namespace halvex::tunnel {
namespace {

using testutil::exists;
using testutil::slurp;
using testutil::spit;
using testutil::TempDir;
using Switches = std::map<std::string, std::string>;

const std::string kOriginal = "# namespace resolver\nsearch lan\nnameserver 192.0.2.53\n";
const std::string kOverride =
    std::string(kResolvConfMarker) + "nameserver 10.64.0.1\nnameserver 2001:db8:64::1\n";

class LinuxNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    name_ = "hxt-net-" + std::to_string(::getpid());
    if (RunResult r = run("ip", {"netns", "add", name_}); !r.ok())
      GTEST_SKIP() << "cannot create a network namespace: " << r.err.error().text();
    created_ = true;
    madeEtcNetns_ = !std::filesystem::exists("/etc/netns");
    std::filesystem::create_directories(etc_);
    spit(resolv_, kOriginal);
    // v0..v3: ordinary interfaces, v1 already without IPv6; utun7 is a tunnel
    // of ours and keeps IPv6, x7 is its peer and does not.
    ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
    ip({"link", "add", "v2", "type", "veth", "peer", "name", "v3"});
    ip({"link", "add", "utun7", "type", "veth", "peer", "name", "x7"});
    helper({"set", "v1", "1"});
    before_ = dump();
    ASSERT_EQ(before_.at("v1"), "1");
    ASSERT_EQ(before_.at("v0"), "0");
  }

  void TearDown() override {
    if (!created_) return;
    run("ip", {"netns", "del", name_});
    std::error_code ec;
    std::filesystem::remove_all(etc_, ec);
    if (madeEtcNetns_) std::filesystem::remove("/etc/netns", ec);  // only if still empty
  }

  void ip(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-n", name_};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = run("ip", all);
    ASSERT_TRUE(r.ok()) << r.err.error().text();
  }

  RunResult helperRun(const std::vector<std::string>& args) {
    std::vector<std::string> all{"netns", "exec", name_, HALVEX_NETNS_HELPER};
    all.insert(all.end(), args.begin(), args.end());
    return run("ip", all);
  }
  void helper(const std::vector<std::string>& args) {
    RunResult r = helperRun(args);
    ASSERT_TRUE(r.ok()) << r.err.error().text();
  }

  Switches dump() {
    RunResult r = helperRun({"dump"});
    EXPECT_TRUE(r.ok()) << r.err.error().text();
    Switches out;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

  Switches overridden() const {
    Switches s = before_;
    for (const char* ifname : {"v0", "v1", "v2", "v3", "x7"}) s[ifname] = "1";
    return s;  // all, default, lo and utun7 unchanged
  }

  std::string name_;
  bool created_ = false;
  bool madeEtcNetns_ = false;
  std::string etc_ = "/etc/netns/hxt-net-" + std::to_string(::getpid());
  std::string resolv_ = etc_ + "/resolv.conf";
  TempDir dir_;
  std::string backup_ = dir_.file("dns-backup.json");
  Switches before_;
};

TEST_F(LinuxNetns, ApplyThenRestore) {
  helper({"apply", backup_, "10.64.0.1", "2001:db8:64::1"});
  EXPECT_EQ(slurp(resolv_), kOverride);
  EXPECT_EQ(dump(), overridden());
  EXPECT_TRUE(exists(backup_));

  helper({"restore", backup_});
  EXPECT_EQ(slurp(resolv_), kOriginal);
  EXPECT_EQ(dump(), before_);
  EXPECT_FALSE(exists(backup_));
}

TEST_F(LinuxNetns, CrashAfterApplyIsRepairedByTheStartUpRestore) {
  RunResult crashed = helperRun({"apply-crash", backup_, "10.64.0.1", "2001:db8:64::1"});
  ASSERT_FALSE(crashed.ok());
  EXPECT_NE(crashed.err.error().text().find("killed by signal 9"), std::string::npos) << crashed.err.error().text();
  EXPECT_EQ(slurp(resolv_), kOverride);
  EXPECT_EQ(dump(), overridden());

  helper({"restore", backup_});
  EXPECT_EQ(slurp(resolv_), kOriginal);
  EXPECT_EQ(dump(), before_);
  EXPECT_FALSE(exists(backup_));
}

TEST_F(LinuxNetns, InterfaceGoneBeforeRestore) {
  helper({"apply", backup_, "10.64.0.1", "2001:db8:64::1"});
  ip({"link", "del", "v2"});  // takes its peer v3 along

  RunResult r = helperRun({"restore", backup_});
  ASSERT_TRUE(r.ok()) << r.err.error().text();
  EXPECT_NE(r.output.find("restore ipv6 on \"v2\": interface no longer exists"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("restore ipv6 on \"v3\": interface no longer exists"), std::string::npos) << r.output;
  Switches want = before_;
  want.erase("v2");
  want.erase("v3");
  EXPECT_EQ(dump(), want);
  EXPECT_EQ(slurp(resolv_), kOriginal);
  EXPECT_FALSE(exists(backup_));
}

TEST_F(LinuxNetns, CorruptBackupIsReportedAndLeftInPlace) {
  helper({"apply", backup_, "10.64.0.1", "2001:db8:64::1"});
  const std::string corrupt = R"j({"disableIPv6":{"v0":"0"},"resolvConf":{"state":)j";
  spit(backup_, corrupt);

  RunResult r = helperRun({"restore", backup_});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.output.find(backup_ + ": "), std::string::npos) << r.output;
  EXPECT_EQ(slurp(backup_), corrupt);
  EXPECT_EQ(slurp(resolv_), kOverride);
  EXPECT_EQ(dump(), overridden());
}

TEST_F(LinuxNetns, MissingBackupIsANoOp) {
  RunResult r = helperRun({"restore", backup_});
  ASSERT_TRUE(r.ok()) << r.err.error().text();
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(slurp(resolv_), kOriginal);
  EXPECT_EQ(dump(), before_);
}

}  // namespace
}  // namespace halvex::tunnel
