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

// Differs from kOverride in every line, so comparing the whole file tells an untouched or restored
// resolver from an overridden one, including the comment and the search line.
const std::string kOriginal = "# namespace resolver\nsearch lan\nnameserver 192.0.2.53\n";
// The exact file expected after an apply with both servers: the marker, then one nameserver line
// per address in argument order. Nothing of kOriginal is carried over.
const std::string kOverride =
    std::string(kResolvConfMarker) + "nameserver 10.64.0.1\nnameserver 2001:db8:64::1\n";

// SetUp builds the namespace and records the switches in before_; the tests then change things
// through the helper and compare from outside. Every helper call is a new process, so an apply and
// a later restore share only the backup file, the resolver file and the kernel's state.
class LinuxNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also skips the test body, but gtest still calls TearDown, which is why that one
    // checks created_.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    // The process id keeps test processes running at the same time apart. etc_ must spell the same
    // name, because "ip netns exec" looks up /etc/netns/<name>.
    name_ = "hxt-net-" + std::to_string(::getpid());
    if (RunResult r = run("ip", {"netns", "add", name_}); !r.ok())
      GTEST_SKIP() << "cannot create a network namespace: " << r.err.error().text();
    created_ = true;
    // Must be asked before create_directories, which makes the missing parent as well.
    madeEtcNetns_ = !std::filesystem::exists("/etc/netns");
    std::filesystem::create_directories(etc_);
    // Has to exist before the first helper call: "ip netns exec" bind-mounts the files it finds in
    // etc_ over their namesakes in /etc when it starts.
    spit(resolv_, kOriginal);
    // v0..v3: ordinary interfaces, v1 already without IPv6; utun7 is a tunnel
    // of ours and keeps IPv6, x7 is its peer and does not.
    ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
    ip({"link", "add", "v2", "type", "veth", "peer", "name", "v3"});
    ip({"link", "add", "utun7", "type", "veth", "peer", "name", "x7"});
    // One switch at 1 among others at 0 makes before_ a mixed state, so a restore that set all
    // interfaces alike would show up.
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

  // The ASSERT returns from this function only: a failed command marks the test as failed, but the
  // caller goes on to its next line. The same holds for helper().
  void ip(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-n", name_};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = run("ip", all);
    ASSERT_TRUE(r.ok()) << r.err.error().text();
  }

  // Inside, the program sees resolv_ mounted as /etc/resolv.conf, so what it writes there can be
  // read from outside through resolv_. Returns the raw result for tests that expect a failure or
  // look at the output.
  RunResult helperRun(const std::vector<std::string>& args) {
    std::vector<std::string> all{"netns", "exec", name_, HALVEX_NETNS_HELPER};
    all.insert(all.end(), args.begin(), args.end());
    return run("ip", all);
  }
  void helper(const std::vector<std::string>& args) {
    RunResult r = helperRun(args);
    ASSERT_TRUE(r.ok()) << r.err.error().text();
  }

  // Reads one name=value pair per line, split at the first '=': "v1=1" becomes out["v1"] = "1".
  // Lines without '=' are dropped.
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

  // Our firewall table in the namespace, as nft lists it ("" when absent).
  std::string ipv6Table() {
    RunResult r = run("ip", {"netns", "exec", name_, "nft", "list", "table", "inet", "halvex_ipv6"});
    return r.ok() ? r.output : "";
  }

  std::string name_;
  bool created_ = false;
  bool madeEtcNetns_ = false;
  std::string etc_ = "/etc/netns/hxt-net-" + std::to_string(::getpid());
  // Built from etc_, as backup_ is from dir_; members are initialised in declaration order, so the
  // sources must stay above.
  std::string resolv_ = etc_ + "/resolv.conf";
  TempDir dir_;
  std::string backup_ = dir_.file("dns-backup.json");
  Switches before_;
};

TEST_F(LinuxNetns, ApplyThenRestore) {
  helper({"apply", backup_, "10.64.0.1", "2001:db8:64::1"});
  EXPECT_EQ(slurp(resolv_), kOverride);
  EXPECT_EQ(dump(), before_) << "IPv6 is blocked by the firewall, the switches stay";
  // The rule drops by outgoing interface name: utun7 matches the pattern and passes, v0 or x7 does
  // not.
  EXPECT_NE(ipv6Table().find("oifname != \"utun*\" drop"), std::string::npos) << ipv6Table();
  EXPECT_TRUE(exists(backup_));

  helper({"restore", backup_});
  EXPECT_EQ(slurp(resolv_), kOriginal);
  EXPECT_EQ(dump(), before_);
  EXPECT_EQ(ipv6Table(), "");
  EXPECT_FALSE(exists(backup_));
}

// A resolver file the agent may not write (a read-only mount, as a sandbox
// without the folder gives it): the connect must fail, not go on with the
// names leaving outside the tunnel, and the restore leaves the file as it was.
TEST_F(LinuxNetns, AResolverFileThatCannotBeWrittenFailsTheApply) {
  // The remount stays within the private mount namespace that unshare makes. "&&" starts the
  // helper only if the remount worked, and "exec" puts it in the shell's place, so the exit status
  // is the helper's own.
  const std::string script = std::string("mount -o remount,bind,ro /etc/resolv.conf && exec ") +
                             HALVEX_NETNS_HELPER + " apply " + backup_ + " 10.64.0.1";
  RunResult r = run("ip", {"netns", "exec", name_, "unshare", "--mount", "--propagation", "private", "sh", "-c", script});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.output.find("set dns in \"/etc/resolv.conf\""), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Read-only file system"), std::string::npos) << r.output;
  EXPECT_EQ(slurp(resolv_), kOriginal);
  EXPECT_TRUE(exists(backup_)) << "the caller restores from it";

  // Runs without the read-only mount, so this restore could write the file if it had to.
  helper({"restore", backup_});
  EXPECT_EQ(slurp(resolv_), kOriginal);
  EXPECT_EQ(ipv6Table(), "");
  EXPECT_FALSE(exists(backup_));
}

// The point of the firewall: static IPv6 configuration survives a connection,
// and while connected no IPv6 leaves but through the tunnel.
TEST_F(LinuxNetns, IPv6IsBlockedOutsideTheTunnelAndStaticConfigurationSurvives) {
  const std::string peer = name_ + "-p";
  ASSERT_TRUE(run("ip", {"netns", "add", peer}).ok());
  // Deletes the second namespace even when an ASSERT leaves the test early; TearDown only knows
  // name_.
  struct Gone {
    std::string ns;
    ~Gone() { run("ip", {"netns", "del", ns}); }
  } gone{peer};
  // The two ends sit in different namespaces so that a ping really leaves through w0. With both in
  // one, the kernel would deliver it locally over lo.
  ip({"link", "add", "w0", "type", "veth", "peer", "name", "w1", "netns", peer});
  ip({"link", "set", "lo", "up"});
  ip({"link", "set", "w0", "up"});
  // "nodad" skips duplicate address detection, so the address is usable at once and the first ping
  // does not race it.
  ip({"-6", "address", "add", "fd00:77::1/64", "dev", "w0", "nodad"});
  ip({"-6", "route", "add", "fd00:99::/64", "via", "fd00:77::2", "dev", "w0"});
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "set", "w1", "up"}, {"-6", "address", "add", "fd00:77::2/64", "dev", "w1", "nodad"}})
    ASSERT_TRUE(run("ip", [&] {
                  std::vector<std::string> all{"-n", peer};
                  all.insert(all.end(), args.begin(), args.end());
                  return all;
                }()).ok());
  // One echo with a two second limit, so a blocked ping comes back as false instead of hanging;
  // "-n" avoids name lookups.
  auto ping = [&](const std::string& to) {
    return run("ip", {"netns", "exec", name_, "ping", "-6", "-n", "-c", "1", "-W", "2", to}).ok();
  };
  // Global scope leaves out the link-local address the kernel adds by itself; fd00: addresses
  // count as global.
  auto config = [&] {
    return run("ip", {"-n", name_, "-6", "address", "show", "dev", "w0", "scope", "global"}).output +
           run("ip", {"-n", name_, "-6", "route", "show", "fd00:99::/64"}).output;
  };
  // Without this baseline the failed ping after the apply would prove nothing.
  ASSERT_TRUE(ping("fd00:77::2")) << "the test's own network works";
  const std::string staticBefore = config();
  ASSERT_NE(staticBefore.find("fd00:77::1/64"), std::string::npos) << staticBefore;
  ASSERT_NE(staticBefore.find("fd00:99::/64 via fd00:77::2"), std::string::npos) << staticBefore;

  helper({"apply", backup_, "10.64.0.1"});
  EXPECT_FALSE(ping("fd00:77::2")) << "IPv6 left outside the tunnel";
  EXPECT_TRUE(ping("::1")) << "loopback is not blocked";
  // Setting an interface's disable_ipv6 switch would make the kernel drop its addresses and
  // routes, which this comparison would catch.
  EXPECT_EQ(config(), staticBefore);

  helper({"restore", backup_});
  EXPECT_EQ(config(), staticBefore) << "static IPv6 addresses and routes survive";
  EXPECT_TRUE(ping("fd00:77::2"));
}

TEST_F(LinuxNetns, CrashAfterApplyIsRepairedByTheStartUpRestore) {
  RunResult crashed = helperRun({"apply-crash", backup_, "10.64.0.1", "2001:db8:64::1"});
  ASSERT_FALSE(crashed.ok());
  // Tells the intended kill from an apply that failed by itself. Signal 9 cannot be caught, so the
  // process had no chance to clean up.
  EXPECT_NE(crashed.err.error().text().find("killed by signal 9"), std::string::npos) << crashed.err.error().text();
  EXPECT_EQ(slurp(resolv_), kOverride);
  EXPECT_NE(ipv6Table(), "");

  helper({"restore", backup_});
  EXPECT_EQ(slurp(resolv_), kOriginal);
  EXPECT_EQ(dump(), before_);
  EXPECT_EQ(ipv6Table(), "") << "the start-up restore removes the table a crash left";
  EXPECT_FALSE(exists(backup_));
}

TEST_F(LinuxNetns, InterfaceGoneBeforeRestore) {
  helper({"apply", backup_, "10.64.0.1", "2001:db8:64::1"});
  ip({"link", "del", "v2"});  // takes its peer v3 along

  RunResult r = helperRun({"restore", backup_});
  ASSERT_TRUE(r.ok()) << r.err.error().text();
  // The expectation is the state before the apply minus the deleted pair: v0, v1, utun7 and x7
  // must keep their values, and v2 and v3 must not reappear.
  Switches want = before_;
  want.erase("v2");
  want.erase("v3");
  EXPECT_EQ(dump(), want);
  EXPECT_EQ(ipv6Table(), "");
  EXPECT_EQ(slurp(resolv_), kOriginal);
  EXPECT_FALSE(exists(backup_));
}

TEST_F(LinuxNetns, CorruptBackupIsReportedLeftInPlaceAndOurTableRemoved) {
  helper({"apply", backup_, "10.64.0.1", "2001:db8:64::1"});
  // JSON cut off in the middle of a value, as a half-written file would be, so it does not parse
  // although its first key looks complete.
  const std::string corrupt = R"j({"ipv6Firewall":true,"resolvConf":{"state":)j";
  spit(backup_, corrupt);

  RunResult r = helperRun({"restore", backup_});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.output.find(backup_ + ": "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("must be fixed by hand"), std::string::npos) << r.output;
  // Unlike after a successful restore, the backup stays, byte for byte, for whoever repairs the
  // resolver by hand.
  EXPECT_EQ(slurp(backup_), corrupt);
  EXPECT_EQ(slurp(resolv_), kOverride) << "the original is unknown and no resolved stub is named";
  EXPECT_EQ(ipv6Table(), "") << "the table is ours whatever the backup says";
  EXPECT_EQ(dump(), before_);
}

TEST_F(LinuxNetns, MissingBackupIsANoOp) {
  // No apply came before, so backup_ names a file that does not exist in a fresh directory.
  // Restore must succeed silently and change nothing.
  RunResult r = helperRun({"restore", backup_});
  ASSERT_TRUE(r.ok()) << r.err.error().text();
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(slurp(resolv_), kOriginal);
  EXPECT_EQ(dump(), before_);
}

}  // namespace
}  // namespace halvex::tunnel
