// The resolved side of the Linux backend against a real systemd-resolved on a
// bus of its own (resolved_world.sh raises it, in a network namespace of the
// test's own whose veth pair stands in for the tunnel's link). What resolved
// holds is read back with its own resolvectl, not through our client.
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tunnel/exec.h"
#include "tunnel/network.h"
#include "tunnel/resolved.h"
#include "tunnel/test_util.h"

namespace halvex::tunnel {
namespace {

using testutil::exists;
using testutil::slurp;
using testutil::spit;
using testutil::TempDir;

const std::vector<std::string> kTunnelDNS{"10.64.0.1", "2001:db8:64::1"};
const std::string kStub = "# resolved's stub\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n";
const std::string kDirect = "nameserver 192.0.2.1\nsearch lan\n";
const char* kLink = "hxtun0";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// "resolvectl status LINK" in resolved's root, one "Key: value" line picked.
std::string resolvectlField(const std::string& link, const std::string& key) {
  RunResult r = run("chroot", {env("HALVEX_TEST_RESOLVED_ROOT"), "resolvectl", "status", link});
  EXPECT_TRUE(r.ok()) << r.err.error().text();
  size_t at = r.output.find(key + ":");
  if (at == std::string::npos) return "";
  size_t end = r.output.find('\n', at);
  std::string v = r.output.substr(at + key.size() + 1, end - at - key.size() - 1);
  return v.substr(v.find_first_not_of(' ') == std::string::npos ? v.size() : v.find_first_not_of(' '));
}

class ResolvedNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("HALVEX_TEST_SYSTEM_BUS").empty()) GTEST_SKIP() << "runs through resolved_world.sh";
    paths_.systemBus = env("HALVEX_TEST_SYSTEM_BUS");
    paths_.nft = "true";  // the namespace's firewall is not this test's business
    paths_.resolvConf = dir_.file("resolv.conf");
    paths_.resolvedStub = "";
    paths_.ipv6Conf = dir_.file("conf");
    spit(paths_.resolvConf, kStub);
    ASSERT_TRUE(run("ip", {"link", "add", kLink, "type", "veth", "peer", "name", "hxtun0p"}).ok());
    ASSERT_TRUE(run("ip", {"link", "set", kLink, "up"}).ok());
  }
  void TearDown() override { (void)run("ip", {"link", "del", kLink}); }

  Status apply(const std::string& link = kLink) { return linuxApplyNetwork(kTunnelDNS, backup_, paths_, link); }
  Status restore() { return linuxRestoreNetwork(backup_, paths_); }
  void expectTunnelSettings() {
    EXPECT_EQ(resolvectlField(kLink, "DNS Servers"), "10.64.0.1 2001:db8:64::1");
    EXPECT_EQ(resolvectlField(kLink, "DNS Domain"), "~.");
    EXPECT_NE(resolvectlField(kLink, "Protocols").find("+DefaultRoute"), std::string::npos);
    EXPECT_NE(resolvectlField(kLink, "Protocols").find("-LLMNR"), std::string::npos);
  }
  void expectNothingOfOurs() {
    EXPECT_EQ(resolvectlField(kLink, "DNS Servers"), "");
    EXPECT_EQ(resolvectlField(kLink, "DNS Domain"), "");
    auto r = connectResolved(paths_.systemBus);
    ASSERT_TRUE(r) << r.error().text();
    auto global = (*r)->globalServers();
    ASSERT_TRUE(global) << global.error().text();
    EXPECT_TRUE(global->empty());
  }

  TempDir dir_;
  std::string backup_ = dir_.file("dns-backup.json");
  linuxNetworkPaths paths_;
};

TEST_F(ResolvedNetwork, TheLinkTakesEveryNameAndTheStubFileStaysResolveds) {
  ASSERT_TRUE(apply());
  expectTunnelSettings();
  EXPECT_EQ(slurp(paths_.resolvConf), kStub);
  auto r = connectResolved(paths_.systemBus);
  ASSERT_TRUE(r);
  auto link = (*r)->readLink(static_cast<int>(::if_nametoindex(kLink)));
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(*link, tunnelLinkDNS(kTunnelDNS));

  ASSERT_TRUE(restore());
  expectNothingOfOurs();
  EXPECT_FALSE(exists(backup_));
  EXPECT_EQ(slurp(paths_.resolvConf), kStub);
}

TEST_F(ResolvedNetwork, AFileThatBypassesResolvedNamesTheTunnelsServersToo) {
  spit(paths_.resolvConf, kDirect);
  ASSERT_TRUE(apply());
  expectTunnelSettings();
  EXPECT_EQ(slurp(paths_.resolvConf),
            std::string(kResolvConfMarker) + "nameserver 10.64.0.1\nnameserver 2001:db8:64::1\n");
  ASSERT_TRUE(restore());
  expectNothingOfOurs();
  EXPECT_EQ(slurp(paths_.resolvConf), kDirect);
}

TEST_F(ResolvedNetwork, ARefusalFailsTheConnectAndTheRestoreLeavesNothing) {
  // resolved takes no settings for the loopback link.
  auto st = apply("lo");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("set the tunnel's dns in systemd-resolved: SetLinkDNS"), std::string::npos)
      << st.error().text();
  ASSERT_TRUE(restore());
  EXPECT_FALSE(exists(backup_));
  EXPECT_EQ(slurp(paths_.resolvConf), kStub);
}

TEST_F(ResolvedNetwork, TheStartUpRepairRevertsALeftoverLinkAndForgetsAVanishedOne) {
  // A crash: the backup stays, the link too (another process may hold it).
  ASSERT_TRUE(apply());
  ASSERT_TRUE(restore());  // as at the next start
  expectNothingOfOurs();

  // The usual crash: the tunnel's link went with the process.
  ASSERT_TRUE(apply());
  ASSERT_TRUE(run("ip", {"link", "del", kLink}).ok());
  ASSERT_TRUE(run("ip", {"link", "add", "hxother0", "type", "veth", "peer", "name", "hxother0p"}).ok());
  ASSERT_TRUE(restore());
  EXPECT_FALSE(exists(backup_));
  (void)run("ip", {"link", "del", "hxother0"});
}

TEST_F(ResolvedNetwork, TheWatchPutsChangedLinkSettingsBack) {
  ASSERT_TRUE(apply());
  auto same = linuxReassertNetwork(kTunnelDNS, backup_, paths_, kLink);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_FALSE(*same);

  ASSERT_TRUE(run("chroot", {env("HALVEX_TEST_RESOLVED_ROOT"), "resolvectl", "dns", kLink, "192.0.2.99"}).ok());
  ASSERT_TRUE(run("chroot", {env("HALVEX_TEST_RESOLVED_ROOT"), "resolvectl", "domain", kLink, "lan"}).ok());
  auto fixed = linuxReassertNetwork(kTunnelDNS, backup_, paths_, kLink);
  ASSERT_TRUE(fixed) << fixed.error().text();
  EXPECT_TRUE(*fixed);
  expectTunnelSettings();
  EXPECT_EQ(slurp(paths_.resolvConf), kStub);
  ASSERT_TRUE(restore());
  expectNothingOfOurs();
}

}  // namespace
}  // namespace halvex::tunnel
