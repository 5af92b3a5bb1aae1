// The Linux backend against temporary files standing in for the resolver file
// and the sysctl tree; the real kernel is exercised by network_linux_netns_test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <thread>

#include "tunnel/network.h"
#include "tunnel/resolver_watch.h"
#include "tunnel/test_util.h"

namespace halvex::tunnel {
namespace {

using testutil::exists;
using testutil::slurp;
using testutil::spit;
using testutil::TempDir;
using Switches = std::map<std::string, std::string>;

// The comment, search and options lines matter: comparing the whole text after a restore shows
// that more than the nameserver lines came back.
const std::string kOriginal = "# from DHCP\nsearch lan\nnameserver 192.168.1.1\noptions edns0 trust-ad\n";
// Holds a lone 0xE9, a NUL and 0xFF. JSON text must be UTF-8, so the backup cannot carry these
// bytes as a plain string, and the NUL means the length has to come from sizeof rather than
// strlen.
const char kNotUtf8[] = "nameserver 10.0.0.1\n# caf\xE9\x00\xFF\n";
const std::vector<std::string> kTunnelDNS{"10.64.0.1", "2001:db8:64::1"};
// The exact bytes apply must leave behind: the marker, then one nameserver line per server in the
// order given.
const std::string kOverride =
    std::string(kResolvConfMarker) + "nameserver 10.64.0.1\nnameserver 2001:db8:64::1\n";

// nft accepts "add table" for a table that already exists but refuses to delete a missing one, so
// adding first lets the delete succeed in both cases.
const std::string kUnblock = "add table inet halvex_ipv6; delete table inet halvex_ipv6";
// Begins with the text of kUnblock, so a second apply replaces the table instead of appending the
// rules twice. The conditions in a rule must all hold: IPv6 leaving by eth0 is dropped, IPv6 by
// utun3 or lo passes, and IPv4 never matches. The forward chain does the same for traffic routed
// on behalf of others, such as containers.
const std::string kBlock =
    "add table inet halvex_ipv6; delete table inet halvex_ipv6; table inet halvex_ipv6 { "
    "chain output { type filter hook output priority 0; policy accept; "
    "meta nfproto ipv6 oifname != \"lo\" oifname != \"utun*\" drop; }; "
    "chain forward { type filter hook forward priority 0; policy accept; "
    "meta nfproto ipv6 oifname != \"lo\" oifname != \"utun*\" drop; }; }";
using Calls = std::vector<std::vector<std::string>>;

// Without nft the switches are the fallback: all/default/lo/utun3 are never
// switched; wlan0 already has IPv6 off.
const Switches kBefore{{"all", "0"},  {"default", "0"}, {"docker0", "0"}, {"eth0", "0"},
                       {"lo", "0"},   {"utun3", "0"},   {"wlan0", "1"}};
// Only docker0 and eth0 differ from kBefore. wlan0 was already "1", so its value alone cannot tell
// whether apply touched it; the backup records that.
const Switches kOverridden{{"all", "0"}, {"default", "0"}, {"docker0", "1"}, {"eth0", "1"},
                           {"lo", "0"},  {"utun3", "0"},   {"wlan0", "1"}};

// Builds a small host under a temporary directory and points each path the backend takes at it.
// Tests change the files first, then call apply() and restore(), which share paths_ and backup_,
// and compare the files, the switches and the recorded nft calls.
class LinuxNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never the machine's own firewall: a fake nft that records its calls.
    tools_.add("nft", {});
    paths_.nft = tools_.toolPath("nft");
    // Only the path is set here. The file does not exist until a test creates it, so by default
    // the host looks like one without systemd-resolved.
    paths_.resolvedStub = dir_.file("run/systemd/resolve/stub-resolv.conf");
    paths_.resolvConf = dir_.file("resolv.conf");
    paths_.ipv6Conf = dir_.file("conf");
    // One directory per interface, as in the kernel's own tree, with the newline that the kernel
    // puts after the value.
    for (const auto& [ifname, value] : kBefore) {
      std::filesystem::create_directories(paths_.ipv6Conf + "/" + ifname);
      spit(switchFile(ifname), value + "\n");
    }
    spit(paths_.resolvConf, kOriginal);
  }
  std::string switchFile(const std::string& ifname) const { return paths_.ipv6Conf + "/" + ifname + "/disable_ipv6"; }
  // Reads the tree back into the shape of kBefore. It lists the directories instead of asking for
  // known names, so an interface that vanished or was wrongly created shows up as a difference.
  Switches switches() const {
    Switches out;
    for (const auto& e : std::filesystem::directory_iterator(paths_.ipv6Conf)) {
      std::string name = e.path().filename().string();
      std::string v = slurp(switchFile(name));
      while (!v.empty() && v.back() == '\n') v.pop_back();
      out[name] = v;
    }
    return out;
  }
  Status apply(const std::vector<std::string>& dns = kTunnelDNS) { return linuxApplyNetwork(dns, backup_, paths_); }
  Status restore() { return linuxRestoreNetwork(backup_, paths_); }
  // Drops the first element of each recorded call and leaves the nft arguments. The whole ruleset
  // is a single argument, and the record grows over the test: after apply and restore it is
  // {kBlock}, {kUnblock}.
  Calls nftCalls() const {
    Calls out;
    for (auto c : tools_.calls()) {
      c.erase(c.begin());
      out.push_back(std::move(c));
    }
    return out;
  }
  // Points nft at a path where nothing exists. Call it before apply(), as the way IPv6 is blocked
  // is chosen then and noted in the backup.
  void withoutNft() { paths_.nft = dir_.file("no-such-nft"); }

  testutil::FakeTools tools_;
  TempDir dir_;
  linuxNetworkPaths paths_;
  // The initializer uses dir_, so this member must stay declared after it.
  std::string backup_ = dir_.file("dns-backup.json");
};

// ---- round trips for each shape of resolver path ----

struct ResolverCase {
  std::string name;
  std::string content;  // of the file, or of the link's target
  // What stands at the resolver path before apply. For DanglingLink and Missing there is no
  // content to save, yet restore must still bring back the link or the absence.
  enum Kind { File, Link, DanglingLink, Missing } kind;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Failures then show the case name instead of the raw content.
void PrintTo(const ResolverCase& c, std::ostream* os) { *os << c.name; }

// LinuxNetwork already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class LinuxRoundTrip : public LinuxNetwork, public ::testing::WithParamInterface<ResolverCase> {};

// Puts one shape of resolver path in place of the fixture's file, applies, checks the override,
// restores, and checks that the same shape is back.
TEST_P(LinuxRoundTrip, ApplyOverridesAndRestorePutsEverythingBack) {
  const ResolverCase& c = GetParam();
  std::string target = dir_.file("run/stub-resolv.conf");
  std::filesystem::create_directories(dir_.file("run"));
  ::unlink(paths_.resolvConf.c_str());
  switch (c.kind) {
    case ResolverCase::File:
      spit(paths_.resolvConf, c.content);
      ::chmod(paths_.resolvConf.c_str(), 0604);  // kept: the file is rewritten, not replaced
      break;
    case ResolverCase::Link:
      spit(target, c.content);
      // The target is relative on purpose: restore has to reproduce the text of the link, not the
      // path it resolves to.
      ASSERT_EQ(::symlink("run/stub-resolv.conf", paths_.resolvConf.c_str()), 0);
      break;
    case ResolverCase::DanglingLink: ASSERT_EQ(::symlink("run/gone.conf", paths_.resolvConf.c_str()), 0); break;
    case ResolverCase::Missing: break;
  }
  // Stays zeroed for the Missing case, where lstat fails; the checks read it only for a regular
  // file.
  struct stat before {};
  ::lstat(paths_.resolvConf.c_str(), &before);

  mode_t oldMask = ::umask(077);  // a created resolver file must still be readable by all
  auto applied = apply();
  ::umask(oldMask);
  ASSERT_TRUE(applied) << applied.error().text();
  struct stat st {};
  ASSERT_EQ(::lstat(paths_.resolvConf.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "a link is replaced by a file of ours";
  // An existing file keeps its 0604. A new one must be 0644 even though the umask of 077 would cut
  // a mode given only at creation down to 0600.
  EXPECT_EQ(st.st_mode & 07777, c.kind == ResolverCase::File ? (before.st_mode & 07777) : 0644u);
  EXPECT_EQ(slurp(paths_.resolvConf), kOverride);
  if (c.kind == ResolverCase::File) {
    EXPECT_EQ(st.st_ino, before.st_ino) << "rewritten in place, never renamed over";
  }
  if (c.kind == ResolverCase::Link) {
    EXPECT_EQ(slurp(target), c.content) << "the link's target is not ours to change";
  }
  EXPECT_EQ(switches(), kBefore) << "IPv6 is blocked by the firewall, not switched off";
  // One call carries the whole ruleset, so there is no moment at which the old table is gone and
  // the new one not yet loaded.
  EXPECT_EQ(nftCalls(), (Calls{{kBlock}}));
  ASSERT_EQ(::stat(backup_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto r = restore();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(nftCalls(), (Calls{{kBlock}, {kUnblock}}));
  EXPECT_EQ(switches(), kBefore);
  EXPECT_FALSE(exists(backup_));
  switch (c.kind) {
    case ResolverCase::File:
      EXPECT_EQ(slurp(paths_.resolvConf), c.content);
      ASSERT_EQ(::lstat(paths_.resolvConf.c_str(), &st), 0);
      // The restore also writes into the same inode, so programs that hold the file open or watch
      // it keep seeing the right one.
      EXPECT_EQ(st.st_ino, before.st_ino);
      break;
    case ResolverCase::Link:
    case ResolverCase::DanglingLink: {
      // With an error code the filesystem calls do not throw; a failed read_symlink returns an
      // empty path, and the comparison below fails instead.
      std::error_code ec;
      EXPECT_TRUE(std::filesystem::is_symlink(paths_.resolvConf, ec));
      EXPECT_EQ(std::filesystem::read_symlink(paths_.resolvConf, ec).string(),
                c.kind == ResolverCase::Link ? "run/stub-resolv.conf" : "run/gone.conf");
      if (c.kind == ResolverCase::Link) {
        EXPECT_EQ(slurp(paths_.resolvConf), c.content);
      }
      // The link is first made under this temporary name, which must not be left behind after a
      // successful restore.
      EXPECT_FALSE(exists(paths_.resolvConf + ".halvex-restore"));
      break;
    }
    case ResolverCase::Missing: EXPECT_FALSE(exists(paths_.resolvConf)); break;
  }
}

// The non-UTF-8 case passes its length explicitly, less the literal's closing NUL; without it the
// string would end at the embedded NUL and the case would lose its point. The empty file is a case
// of its own because it must come back empty, not be removed.
INSTANTIATE_TEST_SUITE_P(
    Linux, LinuxRoundTrip,
    ::testing::Values(ResolverCase{"RegularFile", kOriginal, ResolverCase::File},
                      ResolverCase{"EmptyFile", "", ResolverCase::File},
                      ResolverCase{"NotUtf8WithNul", std::string(kNotUtf8, sizeof kNotUtf8 - 1),
                                   ResolverCase::File},
                      ResolverCase{"SymbolicLink", "nameserver 127.0.0.53\noptions edns0\n", ResolverCase::Link},
                      ResolverCase{"DanglingLink", "", ResolverCase::DanglingLink},
                      ResolverCase{"Missing", "", ResolverCase::Missing}),
    testutil::CaseName());

// ---- the backup file ----

TEST_F(LinuxNetwork, BackupFormat) {
  ASSERT_TRUE(apply());
  // Compared as exact text, since a backup may be read by a later run: keys are sorted, there is
  // no white space, and ipv6Firewall stands in place of the per-interface values when nft did the
  // blocking.
  EXPECT_EQ(slurp(backup_),
            R"j({"ipv6Firewall":true,)j"
            R"j("resolvConf":{"content":"# from DHCP\nsearch lan\nnameserver 192.168.1.1\noptions edns0 trust-ad\n",)j"
            R"j("state":"file"}})j");
}

TEST_F(LinuxNetwork, WithoutNftIPv6IsSwitchedOffPerInterface) {
  withoutNft();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(apply());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("switching IPv6 off per interface instead"), std::string::npos) << log;
  EXPECT_EQ(switches(), kOverridden);
  // wlan0 is recorded with its "1", so restore leaves IPv6 off there instead of switching it on.
  // all, default, lo and utun3 are absent because apply does not switch them.
  EXPECT_EQ(slurp(backup_),
            R"j({"disableIPv6":{"docker0":"0","eth0":"0","wlan0":"1"},)j"
            R"j("resolvConf":{"content":"# from DHCP\nsearch lan\nnameserver 192.168.1.1\noptions edns0 trust-ad\n",)j"
            R"j("state":"file"}})j");
  ASSERT_TRUE(restore());
  EXPECT_EQ(switches(), kBefore);
  EXPECT_EQ(slurp(paths_.resolvConf), kOriginal);
  EXPECT_FALSE(exists(backup_));
}

TEST_F(LinuxNetwork, BackupWriteFailureChangesNothing) {
  // The parent directory does not exist, so the backup cannot be written. It has to be written
  // before the first change, or a failure here would leave an override with no record of what it
  // replaced.
  auto st = linuxApplyNetwork(kTunnelDNS, dir_.file("missing-dir/dns-backup.json"), paths_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("missing-dir/dns-backup.json"), std::string::npos) << st.error().text();
  EXPECT_EQ(slurp(paths_.resolvConf), kOriginal);
  EXPECT_EQ(switches(), kBefore);
}

TEST_F(LinuxNetwork, UnreadableResolverChangesNothing) {
  ::unlink(paths_.resolvConf.c_str());
  // A directory at the resolver path exists but cannot be read as a file. That must not be taken
  // for a missing resolver, or restore would later remove whatever is there.
  std::filesystem::create_directories(paths_.resolvConf);
  ASSERT_FALSE(apply());
  EXPECT_FALSE(exists(backup_));
  EXPECT_EQ(switches(), kBefore);
}

// ---- what goes into the resolver file ----

TEST_F(LinuxNetwork, OnlyAddressesBecomeNameservers) {
  ::testing::internal::CaptureStderr();
  // Two of the six survive. The second entry would smuggle an options line into the file,
  // "dns.example" is a name, "fe80::1%" has an empty zone, and the last has a leading space. A
  // zone that is present, as in "fe80::1%eth0", is kept.
  ASSERT_TRUE(apply({"10.64.0.1", "1.1.1.1\noptions rotate", "fe80::1%eth0", "dns.example", "fe80::1%", " 10.0.0.1"}));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(slurp(paths_.resolvConf), std::string(kResolvConfMarker) + "nameserver 10.64.0.1\nnameserver fe80::1%eth0\n");
  // The newline is logged as a backslash and an n, so a hostile or broken server string cannot
  // start a log line of its own.
  EXPECT_NE(log.find("skip invalid dns server \"1.1.1.1\\noptions rotate\""), std::string::npos) << log;
  EXPECT_NE(log.find("skip invalid dns server \"dns.example\""), std::string::npos) << log;
}

TEST_F(LinuxNetwork, NoServersLeavesTheResolverAlone) {
  ::testing::internal::CaptureStderr();
  // The braces pass an empty list; leaving the argument out would use kTunnelDNS.
  ASSERT_TRUE(apply({}));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(slurp(paths_.resolvConf), kOriginal);
  // Without a resolvConf entry restore has no claim on the file, which is why the change made
  // below survives. IPv6 is blocked all the same.
  EXPECT_EQ(slurp(backup_).find("resolvConf"), std::string::npos);
  EXPECT_EQ(nftCalls(), (Calls{{kBlock}}));
  spit(paths_.resolvConf, "nameserver 8.8.8.8\n");  // someone else's change is not undone
  ASSERT_TRUE(restore());
  EXPECT_EQ(slurp(paths_.resolvConf), "nameserver 8.8.8.8\n");
  EXPECT_EQ(switches(), kBefore);
}

TEST_F(LinuxNetwork, KernelWithoutIPv6) {
  // With no IPv6 there is no sysctl directory to list. That is not an error in either direction,
  // and the resolver is still handled.
  std::filesystem::remove_all(paths_.ipv6Conf);
  ASSERT_TRUE(apply());
  EXPECT_EQ(slurp(paths_.resolvConf), kOverride);
  ASSERT_TRUE(restore());
  EXPECT_EQ(slurp(paths_.resolvConf), kOriginal);
}

// ---- restore when the host changed meanwhile ----

TEST_F(LinuxNetwork, ResolverRewrittenByAnotherProgramIsLeftAlone) {
  ASSERT_TRUE(apply());
  // The new text lacks our marker, so it belongs to someone else, and writing the old content over
  // it would lose a newer configuration.
  spit(paths_.resolvConf, "# NetworkManager\nnameserver 172.16.0.1\n");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(restore());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(slurp(paths_.resolvConf), "# NetworkManager\nnameserver 172.16.0.1\n");
  EXPECT_NE(log.find("was changed by another program since the override; left as it is"), std::string::npos) << log;
  EXPECT_EQ(switches(), kBefore);
  // Leaving the file alone counts as done: restore succeeds and the backup goes, so a later
  // restore does not come back to it.
  EXPECT_FALSE(exists(backup_));
}

TEST_F(LinuxNetwork, ResolverEmptiedByACrashMidWriteIsRestored) {
  ASSERT_TRUE(apply());
  // An empty file has no marker either, but nobody's settings are lost by replacing it, and it is
  // what a crash between truncating and writing leaves. So it is restored, unlike a file with
  // foreign content.
  spit(paths_.resolvConf, "");
  ASSERT_TRUE(restore());
  EXPECT_EQ(slurp(paths_.resolvConf), kOriginal);
}

TEST_F(LinuxNetwork, VanishedInterfaceIsLoggedAndSkipped) {
  // Only the fallback depends on the interface directories; with nft there would be nothing to
  // restore for docker0.
  withoutNft();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(apply());
  ::testing::internal::GetCapturedStderr();
  std::filesystem::remove_all(paths_.ipv6Conf + "/docker0");
  ::testing::internal::CaptureStderr();
  auto st = restore();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_NE(log.find("restore ipv6 on \"docker0\": interface no longer exists"), std::string::npos) << log;
  // Restore must not recreate the directory for docker0: switches() lists what is there, so a new
  // one would show.
  Switches want = kBefore;
  want.erase("docker0");
  EXPECT_EQ(switches(), want);
  EXPECT_EQ(slurp(paths_.resolvConf), kOriginal);
  EXPECT_FALSE(exists(backup_));
}

// ---- a restore that does not finish, and what the next apply makes of it ----

TEST_F(LinuxNetwork, FailedRestoreKeepsWhatIsLeftUntilItSucceeds) {
  ASSERT_TRUE(apply());
  // The fake nft now fails for the unblock command, after apply has already succeeded with the
  // working one.
  tools_.add("nft", {{{kUnblock}, "Error: Could not process rule: Operation not permitted\n", 1}});
  ::testing::internal::CaptureStderr();
  auto st = restore();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "network settings not fully restored; " + backup_ + " is kept for the next attempt");
  EXPECT_NE(log.find("restore ipv6: "), std::string::npos) << log;
  EXPECT_EQ(slurp(paths_.resolvConf), kOriginal) << "what could be put back is back";
  // The resolver entry is gone because that part is finished. If it stayed, the next attempt would
  // handle the resolver again and could undo a change made in between.
  EXPECT_EQ(slurp(backup_), R"j({"ipv6Firewall":true})j") << "only what is still to do";

  tools_.add("nft", {});
  // The shortened backup is enough to finish: only the firewall is left to undo, and the resolver
  // stays as the first attempt left it.
  ASSERT_TRUE(restore());
  EXPECT_FALSE(exists(backup_));
  EXPECT_EQ(slurp(paths_.resolvConf), kOriginal);
}

TEST_F(LinuxNetwork, SecondApplyNeverTakesOurOverrideForTheOriginal) {
  // The resolver is a link; putting it back fails while something occupies
  // the name the new link is made under.
  std::filesystem::create_directories(dir_.file("run"));
  spit(dir_.file("run/stub-resolv.conf"), "nameserver 127.0.0.53\n");
  ::unlink(paths_.resolvConf.c_str());
  ASSERT_EQ(::symlink("run/stub-resolv.conf", paths_.resolvConf.c_str()), 0);
  ASSERT_TRUE(apply());
  // The directory is not empty, so neither unlink nor rmdir can clear the name.
  std::filesystem::create_directories(paths_.resolvConf + ".halvex-restore/busy");
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(restore());
  EXPECT_EQ(slurp(paths_.resolvConf), kOverride);
  // The resolver now holds our own override. Apply must recognise it and carry over the entry from
  // the existing backup; saving the file as it stands would make the tunnel's servers the
  // "original" for good.
  ASSERT_TRUE(apply()) << "the next connection";
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(slurp(paths_.resolvConf), kOverride);
  EXPECT_NE(slurp(backup_).find(R"j("state":"link","target":"run/stub-resolv.conf")j"), std::string::npos)
      << slurp(backup_);

  std::filesystem::remove_all(paths_.resolvConf + ".halvex-restore");
  ASSERT_TRUE(restore());
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink(paths_.resolvConf, ec).string(), "run/stub-resolv.conf");
  EXPECT_FALSE(exists(backup_));
}

// Our override in the resolver file but no backup telling what it replaced
// (lost, or corrupt): the original is unknown, and is never made up from ours.
struct UnknownCase {
  std::string name;
  bool corruptBackup;  // else: no backup at all, then a connect and disconnect
  bool resolvedStub;
};
void PrintTo(const UnknownCase& c, std::ostream* os) { *os << c.name; }

class LinuxUnknownOriginal : public LinuxNetwork, public ::testing::WithParamInterface<UnknownCase> {};

TEST_P(LinuxUnknownOriginal, FallsBackToWhatCanBeKnown) {
  const UnknownCase& c = GetParam();
  // Has our marker but another server than kTunnelDNS, as after an earlier session, so the file
  // must be recognised by its marker and not by comparing it with the current override.
  spit(paths_.resolvConf, std::string(kResolvConfMarker) + "nameserver 10.99.0.1\n");
  if (c.resolvedStub) {
    std::filesystem::create_directories(std::filesystem::path(paths_.resolvedStub).parent_path());
    spit(paths_.resolvedStub, "nameserver 127.0.0.53\n");
  }
  ::testing::internal::CaptureStderr();
  Status st;
  if (c.corruptBackup) {
    spit(backup_, R"j({"resolvConf":{"state":)j");
    st = restore();
    // Restore reports the unreadable backup as an error even though it repairs what it can, and
    // the message starts with the path of the file to look at.
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(backup_ + ": ")) << st.error().text();
    EXPECT_EQ(nftCalls(), (Calls{{kUnblock}})) << "our firewall table is ours whatever the backup says";
  } else {
    ASSERT_TRUE(apply());
    // The state says that what was found was already an override. Restore then knows that there is
    // no original to write back and uses the fallback.
    EXPECT_NE(slurp(backup_).find(R"j("state":"override")j"), std::string::npos) << slurp(backup_);
    st = restore();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_FALSE(exists(backup_));
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  std::error_code ec;
  if (c.resolvedStub) {
    // systemd-resolved's stub file exists, so linking to it gives a working resolver without
    // knowing what was there before.
    EXPECT_EQ(std::filesystem::read_symlink(paths_.resolvConf, ec).string(), paths_.resolvedStub);
    EXPECT_NE(log.find("now links to " + paths_.resolvedStub + " (systemd-resolved)"), std::string::npos) << log;
  } else {
    // With no stub to link to, a regular file stays in place and the log asks for a person, since
    // any server chosen here would be a guess.
    EXPECT_TRUE(std::filesystem::is_regular_file(paths_.resolvConf));
    EXPECT_NE(log.find("must be fixed by hand"), std::string::npos) << log;
  }
  EXPECT_EQ(switches(), kBefore);
}

INSTANTIATE_TEST_SUITE_P(Linux, LinuxUnknownOriginal,
                         ::testing::Values(UnknownCase{"CorruptBackupWithResolved", true, true},
                                           UnknownCase{"CorruptBackupWithoutResolved", true, false},
                                           UnknownCase{"NoBackupWithResolved", false, true},
                                           UnknownCase{"NoBackupWithoutResolved", false, false}),
                         testutil::CaseName());

// The backup path is a link to somebody else's file. Restore must refuse to read through it, and
// apply must replace the link itself, so neither the content nor the mode of the target changes.
TEST_F(LinuxNetwork, LinkAtTheBackupPathIsNeverFollowed) {
  const std::string target = dir_.file("precious");
  spit(target, "do not touch\n");
  ::chmod(target.c_str(), 0644);
  ASSERT_EQ(::symlink(target.c_str(), backup_.c_str()), 0);
  ::testing::internal::CaptureStderr();
  auto st = restore();
  ASSERT_FALSE(st) << "a link is not a backup";
  EXPECT_EQ(slurp(paths_.resolvConf), kOriginal);
  ASSERT_TRUE(apply());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(slurp(target), "do not touch\n");
  struct stat tst {}, bst {};
  // stat looks at the target and lstat below at the backup path itself. With stat in both places,
  // a link that was still there would pass for a regular file.
  ASSERT_EQ(::stat(target.c_str(), &tst), 0);
  EXPECT_EQ(tst.st_mode & 07777, 0644u);
  ASSERT_EQ(::lstat(backup_.c_str(), &bst), 0);
  EXPECT_TRUE(S_ISREG(bst.st_mode)) << "the link was replaced by the backup";
  EXPECT_EQ(bst.st_mode & 07777, 0600u);
  ASSERT_TRUE(restore());
  EXPECT_EQ(slurp(target), "do not touch\n");
}

// ---- another program rewrites the resolver file while connected ----

struct RewriteCase {
  std::string name;
  // InPlace keeps the inode, RenamedOver puts a new inode at the path, and LinkedElsewhere moves
  // the content out of the directory. The watch has to notice all three.
  enum How { InPlace, RenamedOver, LinkedElsewhere } how;
};
void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }

class LinuxResolverWatch : public LinuxNetwork, public ::testing::WithParamInterface<RewriteCase> {};

// After a foreign rewrite two things must happen: the override returns to the resolver path, and
// the backup now describes the foreign content, so that a disconnect brings back the renewed
// settings and not the outdated kOriginal.
TEST_P(LinuxResolverWatch, PutsTheTunnelServersBackAndKeepsTheNewContentForLater) {
  const std::string renewed = "# DHCP renewal\nnameserver 192.168.1.254\n";
  ASSERT_TRUE(apply());
  ::testing::internal::CaptureStderr();
  // Only the change notification can wake it within the test.
  auto watch = watchLinuxResolver(kTunnelDNS, backup_, paths_, std::chrono::hours(1));
  switch (GetParam().how) {
    case RewriteCase::InPlace: spit(paths_.resolvConf, renewed); break;
    case RewriteCase::RenamedOver:
      // Written under another name and renamed, so the resolver path changes from the old file to
      // the complete new one in a single step.
      spit(paths_.resolvConf + ".dhcp-new", renewed);
      ASSERT_EQ(::rename((paths_.resolvConf + ".dhcp-new").c_str(), paths_.resolvConf.c_str()), 0);
      break;
    case RewriteCase::LinkedElsewhere:
      spit(dir_.file("nm-resolv.conf"), renewed);
      // Between this call and the symlink the path does not exist, so the watch may also wake to a
      // missing file.
      ASSERT_EQ(::unlink(paths_.resolvConf.c_str()), 0);
      ASSERT_EQ(::symlink(dir_.file("nm-resolv.conf").c_str(), paths_.resolvConf.c_str()), 0);
      break;
  }
  // Polls every 20 ms for at most 500 rounds, about 10 seconds, and goes on as soon as the
  // override is back. If it never returns, the check below fails instead of the test hanging.
  for (int i = 0; i < 500 && slurp(paths_.resolvConf) != kOverride; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The watch is given up before restore writes the same path; otherwise it could take the restore
  // for one more foreign rewrite.
  watch.reset();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(slurp(paths_.resolvConf), kOverride);
  EXPECT_NE(log.find(" was rewritten by another program while connected; the tunnel's servers are back"),
            std::string::npos)
      << log;

  // Disconnect: what the other program wrote is what comes back.
  ASSERT_TRUE(restore());
  EXPECT_EQ(slurp(paths_.resolvConf), renewed);
  if (GetParam().how == RewriteCase::LinkedElsewhere) {
    std::error_code ec;
    // The link itself is recorded with its absolute target, so a disconnect brings back the link
    // and not a copy of the text behind it.
    EXPECT_EQ(std::filesystem::read_symlink(paths_.resolvConf, ec).string(), dir_.file("nm-resolv.conf"));
    EXPECT_EQ(slurp(dir_.file("nm-resolv.conf")), renewed) << "the link's target is never written";
  }
}

INSTANTIATE_TEST_SUITE_P(Linux, LinuxResolverWatch,
                         ::testing::Values(RewriteCase{"InPlace", RewriteCase::InPlace},
                                           RewriteCase{"RenamedOver", RewriteCase::RenamedOver},
                                           RewriteCase{"LinkedElsewhere", RewriteCase::LinkedElsewhere}),
                         testutil::CaseName());

// Nothing was applied, so a restore without a backup succeeds and leaves the resolver and the
// switches alone. That makes it harmless to call restore at any time.
TEST_F(LinuxNetwork, MissingBackupIsANoOp) {
  ASSERT_TRUE(restore());
  EXPECT_EQ(slurp(paths_.resolvConf), kOriginal);
  EXPECT_EQ(switches(), kBefore);
}

struct CorruptCase {
  std::string name;
  std::string content;
};
void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class LinuxCorruptBackup : public LinuxNetwork, public ::testing::WithParamInterface<CorruptCase> {};

// Sets up a host as it looks while connected, with the override in place and eth0 switched off,
// and a backup that cannot be used. The values are not guessed: the error names the file, which
// stays as it was so that it can still be examined.
TEST_P(LinuxCorruptBackup, IsReportedLeftInPlaceAndChangesNothing) {
  spit(backup_, GetParam().content);
  spit(paths_.resolvConf, kOverride);
  spit(switchFile("eth0"), "1\n");
  auto st = restore();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(backup_ + ": ")) << st.error().text();
  EXPECT_EQ(slurp(backup_), GetParam().content);
  EXPECT_EQ(slurp(paths_.resolvConf), kOverride);
  EXPECT_EQ(switches().at("eth0"), "1");
}

// The first two do not parse as JSON. The others do, but break the format: a number where the text
// "0" is expected, an unknown state, a link with no target, and "6g", whose g is not a hex digit.
INSTANTIATE_TEST_SUITE_P(
    Linux, LinuxCorruptBackup,
    ::testing::Values(CorruptCase{"Garbage", "\x01\x02 not json"}, CorruptCase{"Truncated", R"j({"disableIPv6":{"eth0")j"},
                      CorruptCase{"SwitchNotText", R"j({"disableIPv6":{"eth0":0}})j"},
                      CorruptCase{"UnknownResolverState", R"j({"resolvConf":{"state":"socket"}})j"},
                      CorruptCase{"LinkWithoutTarget", R"j({"resolvConf":{"state":"link"}})j"},
                      CorruptCase{"BadHex", R"j({"resolvConf":{"state":"file","contentHex":"6g"}})j"}),
    testutil::CaseName());

}  // namespace
}  // namespace halvex::tunnel

namespace halvex::tunnel {
namespace {

struct StubCase {
  std::string name;
  std::string content;  // "" with link: a link to a missing file
  bool stub;
};

class ResolverFileUsesStub : public ::testing::TestWithParam<StubCase> {};

TEST_P(ResolverFileUsesStub, OnlyWhenEveryServerIsResolvedsStub) {
  TempDir dir;
  spit(dir.file("resolv.conf"), GetParam().content);
  EXPECT_EQ(resolverFileUsesStub(dir.file("resolv.conf")), GetParam().stub);
}

// StubAndAnother is false because one foreign server is enough, and NoServers and Empty are false
// although they name no foreign server. A server in a comment does not count, and a tab or a
// trailing comment does not hide a real one.
INSTANTIATE_TEST_SUITE_P(
    Linux, ResolverFileUsesStub,
    ::testing::Values(
        StubCase{"ResolvedsOwn", "# This is /run/systemd/resolve/stub-resolv.conf\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch lan\n", true},
        StubCase{"ProxyStub", "nameserver 127.0.0.54\n", true},
        StubCase{"BlanksAndComment", "  nameserver\t127.0.0.53  # stub\n", true},
        StubCase{"UplinkMode", "nameserver 192.168.1.1\nnameserver 10.0.0.1\n", false},
        StubCase{"StubAndAnother", "nameserver 127.0.0.53\nnameserver 192.168.1.1\n", false},
        StubCase{"CommentedServer", "# nameserver 192.168.1.1\nnameserver 127.0.0.53\n", true},
        StubCase{"NoServers", "search lan\n", false},
        StubCase{"Empty", "", false},
        StubCase{"OtherLoopback", "nameserver 127.0.0.1\n", false},
        StubCase{"NameserverWord", "nameservers 127.0.0.53\nnameserver 10.0.0.1\n", false}),
    testutil::CaseName());

// The first check reads through the link. Once the target is removed the link still exists but
// cannot be opened, and the answer must be no instead of an error.
TEST(ResolverFileUsesStubLink, FollowsTheLinkAndAMissingFileIsNoStub) {
  TempDir dir;
  spit(dir.file("stub-resolv.conf"), "nameserver 127.0.0.53\n");
  ASSERT_EQ(::symlink(dir.file("stub-resolv.conf").c_str(), dir.file("resolv.conf").c_str()), 0);
  EXPECT_TRUE(resolverFileUsesStub(dir.file("resolv.conf")));
  ::unlink(dir.file("stub-resolv.conf").c_str());
  EXPECT_FALSE(resolverFileUsesStub(dir.file("resolv.conf")));
}

}  // namespace
}  // namespace halvex::tunnel
