/*
 * Runs the macOS network functions against a fake networksetup that gives canned answers and
 * records its calls, with a real backup file in a temporary directory. A test usually applies the
 * tunnel's settings, may clear the recorded calls, restores, then compares the exact commands, the
 * backup's bytes and the log. A command with no canned answer succeeds, so changes fail only where
 * an answer says so. Parameterized suites feed hand-written backup files, good and corrupt,
 * straight to the restore, and the last test checks the file format without any tool.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ostream>

#include "tunnel/network.h"
#include "tunnel/test_util.h"

namespace halvex::tunnel {
namespace {

using testutil::Canned;
using testutil::exists;
using testutil::FakeTools;
using testutil::slurp;
using testutil::spit;
using testutil::TempDir;
using Calls = std::vector<std::vector<std::string>>;

// The heading and the starred name must not show up as services in the expected calls. The other
// names carry blanks, slashes and parentheses, so a name split or altered on its way to the tool
// changes the recorded arguments.
const std::string kServiceList =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "Wi-Fi\n"
    "USB 10/100/1000 LAN\n"
    "*Bluetooth PAN\n"
    "Thunderbolt Bridge\n"
    "iPhone USB\n"
    "Ethernet Adaptor (en5)\n";

// One IPv4 and one IPv6 server. The order matters: apply takes a service for already overridden
// only when the parsed list equals this whole vector.
const std::vector<std::string> kTunnelDNS{"10.64.0.1", "2001:db8:64::1"};

// Recorded calls begin with the tool's name, so expected ones need it too; the verb is then
// element 1, which the tests that index into a call rely on.
std::vector<std::string> ns(std::vector<std::string> args) {
  args.insert(args.begin(), "networksetup");
  return args;
}

// A Mac with five enabled services and one disabled; reading DNS fails on one
// service, reading IPv6 on another, and some changes fail.
class DarwinNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    canned_ = {
                   {{"-listallnetworkservices"}, kServiceList, 0},
                   {{"-getdnsservers", "Wi-Fi"}, "There aren't any DNS Servers set on Wi-Fi.\n", 0},
                   {{"-getinfo", "Wi-Fi"},
                    "DHCP Configuration\nIP address: 192.168.1.20\nSubnet mask: 255.255.255.0\nRouter: 192.168.1.1\n"
                    "Client ID: \nIPv6: Automatic\nIPv6 IP address: none\nIPv6 Router: none\n"
                    "Wi-Fi ID: a4:83:e7:00:00:01\n",
                    0},
                   {{"-setv6off", "Wi-Fi"}, "** Error: cannot change.\n", 1},
                   {{"-getdnsservers", "USB 10/100/1000 LAN"}, "192.168.1.1\n2001:db8::53\n", 0},
                   {{"-getinfo", "USB 10/100/1000 LAN"},
                    "Manual Configuration\nIP address: 192.168.2.20\nIPv6: Manual\nIPv6 IP address: 2001:db8::20\n"
                    "IPv6 Prefix Length: 64\nIPv6 Router: 2001:db8::1\n",
                    0},
                   {{"-getdnsservers", "Thunderbolt Bridge"}, "** Error: The parameters were not valid.\n", 4},
                   {{"-getinfo", "Thunderbolt Bridge"}, "IPv6: Off\n", 0},
                   {{"-getdnsservers", "iPhone USB"}, "10.1.1.1\n", 0},
                   {{"-getinfo", "iPhone USB"}, "** Error: no such service\n", 4},
                   {{"-setdnsservers", "iPhone USB", "10.64.0.1", "2001:db8:64::1"}, "boom\n", 1},
                   {{"-setdnsservers", "iPhone USB", "10.1.1.1"}, "boom again\n", 1},
                   {{"-getdnsservers", "Ethernet Adaptor (en5)"},
                    "There aren't any DNS Servers set on Ethernet Adaptor (en5).\n", 0},
                   {{"-getinfo", "Ethernet Adaptor (en5)"}, "IPv6: Link-Local\n", 0},
               };
    tools_.add("networksetup", canned_);
    // Only networksetup may be used for network settings.
    tools_.add("route", {});
    tools_.add("ifconfig", {});
  }

  // Answers put before the fixture's own take precedence.
  void answerFirst(const std::vector<Canned>& first) {
    // Builds on canned_, not on the list of an earlier answerFirst, so a second call in the same
    // test does not carry over the first call's extra answers.
    std::vector<Canned> all = first;
    all.insert(all.end(), canned_.begin(), canned_.end());
    tools_.add("networksetup", all);
  }

  // Kept after SetUp so that answerFirst can register the same answers again behind a test's own.
  std::vector<Canned> canned_;
  FakeTools tools_;
  TempDir dir_;
  // Must be declared after dir_, because members are initialized in declaration order and this one
  // calls dir_. The path names no file until a test or apply writes one.
  std::string backup_ = dir_.file("dns-backup.json");
};

TEST_F(DarwinNetwork, ApplySavesThenOverridesEveryEnabledService) {
  ::testing::internal::CaptureStderr();
  auto st = darwinApplyNetwork(kTunnelDNS, backup_);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st) << st.error().text();

  // Comparing the whole list pins the order: one listing, two reads for each of the five services,
  // then the changes. If a read came after the first change, it could save the tunnel's own values
  // as originals.
  Calls want{
      ns({"-listallnetworkservices"}),
      ns({"-getdnsservers", "Wi-Fi"}),
      ns({"-getinfo", "Wi-Fi"}),
      ns({"-getdnsservers", "USB 10/100/1000 LAN"}),
      ns({"-getinfo", "USB 10/100/1000 LAN"}),
      ns({"-getdnsservers", "Thunderbolt Bridge"}),
      ns({"-getinfo", "Thunderbolt Bridge"}),
      ns({"-getdnsservers", "iPhone USB"}),
      ns({"-getinfo", "iPhone USB"}),
      ns({"-getdnsservers", "Ethernet Adaptor (en5)"}),
      ns({"-getinfo", "Ethernet Adaptor (en5)"}),
      ns({"-setdnsservers", "Wi-Fi", "10.64.0.1", "2001:db8:64::1"}),
      ns({"-setv6off", "Wi-Fi"}),
      ns({"-setdnsservers", "USB 10/100/1000 LAN", "10.64.0.1", "2001:db8:64::1"}),
      ns({"-setv6off", "USB 10/100/1000 LAN"}),
      ns({"-setdnsservers", "Thunderbolt Bridge", "10.64.0.1", "2001:db8:64::1"}),  // IPv6 already off
      ns({"-setdnsservers", "iPhone USB", "10.64.0.1", "2001:db8:64::1"}),          // IPv6 unreadable
      ns({"-setdnsservers", "Ethernet Adaptor (en5)", "10.64.0.1", "2001:db8:64::1"}),
      ns({"-setv6off", "Ethernet Adaptor (en5)"}),
  };
  EXPECT_EQ(tools_.calls(), want);

  // The order is by byte value, so lowercase "iPhone USB" (i is 0x69) comes after "Wi-Fi" (W is
  // 0x57). A service without manual servers is saved as null, and iPhone USB has no ipv6 entry
  // because its -getinfo failed.
  EXPECT_EQ(slurp(backup_),
            R"j({"dns":{"Ethernet Adaptor (en5)":null,"USB 10/100/1000 LAN":["192.168.1.1","2001:db8::53"],)j"
            R"j("Wi-Fi":null,"iPhone USB":["10.1.1.1"]},)j"
            R"j("ipv6":{"Ethernet Adaptor (en5)":{"mode":"Link-Local"},"Thunderbolt Bridge":{"mode":"Off"},)j"
            R"j("USB 10/100/1000 LAN":{"mode":"Manual","address":"2001:db8::20","router":"2001:db8::1","prefix":"64"},)j"
            R"j("Wi-Fi":{"mode":"Automatic"}}})j");
  struct stat st2 {};
  ASSERT_EQ(::stat(backup_.c_str(), &st2), 0);
  // The mask keeps the setuid, setgid and sticky bits as well, so the mode must be exactly 0600.
  EXPECT_EQ(st2.st_mode & 07777, 0600u);

  // A change that fails on one service is logged and the loop goes on, which is why apply
  // succeeded above. The leading blank in the pattern lets it match behind whatever prefix the log
  // line has.
  EXPECT_NE(log.find(" set dns on \"iPhone USB\": networksetup -setdnsservers iPhone USB 10.64.0.1 "
                     "2001:db8:64::1: exit status 1: boom\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" disable ipv6 on \"Wi-Fi\": networksetup -setv6off Wi-Fi: exit status 1: ** Error: cannot "
                     "change.\n"),
            std::string::npos)
      << log;
}

TEST_F(DarwinNetwork, RestorePutsBackWhatApplySaved) {
  ASSERT_TRUE(darwinApplyNetwork(kTunnelDNS, backup_));
  // Drops the calls made by apply, so the list compared below holds the restore's commands alone.
  tools_.clearCalls();

  ::testing::internal::CaptureStderr();
  auto st = darwinRestoreNetwork(backup_);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st) << "iPhone USB could not be put back";

  // All DNS first, then IPv6; Off gets no command, an unread service nothing.
  Calls want{
      ns({"-setdnsservers", "Ethernet Adaptor (en5)", "Empty"}),
      ns({"-setdnsservers", "USB 10/100/1000 LAN", "192.168.1.1", "2001:db8::53"}),
      ns({"-setdnsservers", "Wi-Fi", "Empty"}),
      ns({"-setdnsservers", "iPhone USB", "10.1.1.1"}),
      ns({"-setv6LinkLocal", "Ethernet Adaptor (en5)"}),
      ns({"-setv6manual", "USB 10/100/1000 LAN", "2001:db8::20", "64", "2001:db8::1"}),
      ns({"-setv6automatic", "Wi-Fi"}),
  };
  // Wi-Fi gets -setv6automatic although its -setv6off failed during apply: the backup records the
  // values read, not which changes worked, so restore puts back each saved value that has a
  // command.
  EXPECT_EQ(tools_.calls(), want);
  EXPECT_NE(log.find(" restore dns on \"iPhone USB\": networksetup -setdnsservers iPhone USB 10.1.1.1: exit status 1: "
                     "boom again\n"),
            std::string::npos)
      << log;
}

TEST_F(DarwinNetwork, FailedRestoreKeepsWhatIsStillOverriddenForTheNextAttempt) {
  ASSERT_TRUE(darwinApplyNetwork(kTunnelDNS, backup_));
  ::testing::internal::CaptureStderr();
  auto st = darwinRestoreNetwork(backup_);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "network settings not fully restored; " + backup_ + " is kept for the next attempt");
  // The services that were put back are gone and the failed one keeps its original. The empty
  // "ipv6" object is there because encodeBackup writes both keys even when a map is empty.
  EXPECT_EQ(slurp(backup_), R"j({"dns":{"iPhone USB":["10.1.1.1"]},"ipv6":{}})j");

  // The next connection: iPhone USB still holds the tunnel's servers and still
  // cannot be put back; its original stays 10.1.1.1.
  answerFirst({{{"-getdnsservers", "iPhone USB"}, "10.64.0.1\n2001:db8:64::1\n", 0}});
  tools_.clearCalls();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(darwinApplyNetwork(kTunnelDNS, backup_));
  ::testing::internal::GetCapturedStderr();
  Calls calls = tools_.calls();
  // Stops the test before calls[1] is read out of bounds.
  ASSERT_GE(calls.size(), 2u);
  // Call 0 is the service listing. The restore from the kept backup has to come next, before any
  // setting is read, or values still overridden would be read as originals.
  EXPECT_EQ(calls[1], ns({"-setdnsservers", "iPhone USB", "10.1.1.1"})) << "the kept backup is tried first";
  EXPECT_NE(slurp(backup_).find(R"j("iPhone USB":["10.1.1.1"])j"), std::string::npos) << slurp(backup_);

  // Once the service can be changed again, the disconnect puts it back and
  // only then is the backup gone.
  answerFirst({{{"-setdnsservers", "iPhone USB", "10.1.1.1"}, "", 0}});
  tools_.clearCalls();
  ::testing::internal::CaptureStderr();
  st = darwinRestoreNetwork(backup_);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(exists(backup_));
  Calls restored = tools_.calls();
  // Searches for one command instead of comparing the full list, since the second apply saved the
  // other services again and this restore puts them back too.
  EXPECT_NE(std::find(restored.begin(), restored.end(), ns({"-setdnsservers", "iPhone USB", "10.1.1.1"})),
            restored.end());
}

TEST_F(DarwinNetwork, OverrideLeftBehindIsNotTakenForTheOriginal) {
  // No backup (lost or corrupt), and Wi-Fi still holds the tunnel's servers.
  answerFirst({{{"-getdnsservers", "Wi-Fi"}, "10.64.0.1\n2001:db8:64::1\n", 0}});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(darwinApplyNetwork(kTunnelDNS, backup_));
  std::string log = ::testing::internal::GetCapturedStderr();
  // Saved as read, the tunnel's servers would be set again on disconnect. The null turns into
  // "Empty" on restore, which clears the manual servers.
  EXPECT_NE(slurp(backup_).find(R"j("Wi-Fi":null)j"), std::string::npos) << slurp(backup_);
  EXPECT_NE(log.find("dns on \"Wi-Fi\" already holds the tunnel's servers; saved as empty"), std::string::npos) << log;
}

TEST_F(DarwinNetwork, ListingFailureChangesNothing) {
  // The listing is apply's first step and its failure returns at once, before an old backup is
  // looked at, so exactly one call is recorded and no file appears.
  tools_.add("networksetup", {{{"-listallnetworkservices"}, "** Error: not allowed\n", 1}});
  auto st = darwinApplyNetwork(kTunnelDNS, backup_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "networksetup -listallnetworkservices: exit status 1: ** Error: not allowed");
  EXPECT_EQ(tools_.calls(), (Calls{ns({"-listallnetworkservices"})}));
  EXPECT_FALSE(exists(backup_));
}

TEST_F(DarwinNetwork, BackupWriteFailureChangesNothing) {
  // The directory does not exist, so the backup cannot be written. Apply has read the services by
  // then but must not have changed them.
  auto st = darwinApplyNetwork(kTunnelDNS, dir_.file("missing-dir/dns-backup.json"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("missing-dir/dns-backup.json"), std::string::npos) << st.error().text();
  for (const auto& call : tools_.calls()) {
    ASSERT_GE(call.size(), 2u);
    // An allowlist of the reading verbs, so a change of any kind fails the test, including one
    // added to apply later.
    EXPECT_TRUE(call[1] == "-listallnetworkservices" || call[1] == "-getdnsservers" || call[1] == "-getinfo")
        << call[1];
  }
}

TEST_F(DarwinNetwork, EmptyTunnelDNSIsNotSpecial) {
  // With IPv6 already off, no -setv6off follows, which makes the DNS command the last call. With
  // no servers to pass, it ends after the service name.
  tools_.add("networksetup", {{{"-listallnetworkservices"}, "header\nWi-Fi\n", 0},
                              {{"-getinfo", "Wi-Fi"}, "IPv6: Off\n", 0}});
  ASSERT_TRUE(darwinApplyNetwork({}, backup_));
  Calls calls = tools_.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), ns({"-setdnsservers", "Wi-Fi"}));
}

TEST_F(DarwinNetwork, StaleBackupIsReplacedAndNarrowedTo0600) {
  // The text after the closing brace makes this invalid JSON, so the restore inside apply runs no
  // command, and the new backup starts from what the services report now.
  spit(backup_, "{\"dns\":{\"Old\":[\"1.1.1.1\"],\"Older\":null,\"Oldest\":null}} and more stale text");
  ::chmod(backup_.c_str(), 0644);
  ASSERT_TRUE(darwinApplyNetwork(kTunnelDNS, backup_));
  EXPECT_TRUE(slurp(backup_).starts_with(R"j({"dns":{"Ethernet Adaptor (en5)":null,)j")) << slurp(backup_);
  // The three braces close the last service, "ipv6" and the whole object; leftover stale text
  // would follow them.
  EXPECT_TRUE(slurp(backup_).ends_with("}}}"));
  struct stat st {};
  ASSERT_EQ(::stat(backup_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(DarwinNetwork, MissingBackupIsANoOp) {
  // No record means there is nothing to put back, so this succeeds without a single command, as
  // does a restore repeated after a complete one.
  ASSERT_TRUE(darwinRestoreNetwork(backup_));
  EXPECT_TRUE(tools_.calls().empty());
}

// ---- restore from files written by hand ----

struct RestoreFileCase {
  std::string name;
  std::string content;
  Calls want;
};
// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// raw bytes of the struct.
void PrintTo(const RestoreFileCase& c, std::ostream* os) { *os << c.name; }

class DarwinRestoreFile : public DarwinNetwork, public ::testing::WithParamInterface<RestoreFileCase> {};

// The services in these files have no canned answers, so their commands succeed, nothing stays
// pending and the file is removed.
TEST_P(DarwinRestoreFile, RunsTheRestoreCommandsAndRemovesTheFile) {
  spit(backup_, GetParam().content);
  auto st = darwinRestoreNetwork(backup_);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(tools_.calls(), GetParam().want);
  EXPECT_FALSE(exists(backup_));
}

// In the first case the keys match despite their letter case, DNS still runs before IPv6, the
// empty prefix becomes "64" and the absent router is passed as an empty last argument. A Manual
// entry without an address, Off, an empty or unknown mode and a null entry give no command; they
// are skipped, not kept as pending, so the file still goes away.
INSTANTIATE_TEST_SUITE_P(
    Restore, DarwinRestoreFile,
    ::testing::Values(
        RestoreFileCase{"AnyKeyOrderUnknownKeysAndNameCase",
                        R"j({"IPv6":{"A":{"prefix":"","Mode":"Manual","address":"2001:db8::9","x":1}},"extra":[1],)j"
                        R"j("DNS":{"A":["1.1.1.1","1.0.0.1"]}})j",
                        {ns({"-setdnsservers", "A", "1.1.1.1", "1.0.0.1"}),
                         ns({"-setv6manual", "A", "2001:db8::9", "64", ""})}},
        RestoreFileCase{"ModesWithoutCommand",
                        R"j({"ipv6":{"M":{"mode":"Manual","router":"r"},"O":{"mode":"Off"},"E":{"mode":""},)j"
                        R"j("W":{"mode":"Whatever"},"N":null}})j",
                        {}},
        RestoreFileCase{"EmptyListAndNullMeanEmpty", R"j({"dns":{"A":[],"B":null}})j",
                        {ns({"-setdnsservers", "A", "Empty"}), ns({"-setdnsservers", "B", "Empty"})}},
        RestoreFileCase{"LastRepeatedServiceWins", R"j({"dns":{"A":["1.1.1.1"],"A":["9.9.9.9"]}})j",
                        {ns({"-setdnsservers", "A", "9.9.9.9"})}},
        RestoreFileCase{"NamesWithBlanksSlashesQuotes",
                        R"j({"dns":{"USB 10/100 \"Dock\" \u003cx\u003e":null},"ipv6":{"a/b c":{"mode":"Automatic"}}})j",
                        {ns({"-setdnsservers", "USB 10/100 \"Dock\" <x>", "Empty"}),
                         ns({"-setv6automatic", "a/b c"})}},
        RestoreFileCase{"NothingToRestore", "{}", {}}),
    testutil::CaseName());

struct CorruptCase {
  std::string name;
  std::string content;
};
void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class DarwinCorruptBackup : public DarwinNetwork, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(DarwinCorruptBackup, IsReportedAndLeftInPlace) {
  spit(backup_, GetParam().content);
  auto st = darwinRestoreNetwork(backup_);
  ASSERT_FALSE(st);
  // The path comes from loadDarwinBackup wrapping the decode error. That error carries no errno,
  // which is how restore tells an unparsable backup from one it could not read.
  EXPECT_TRUE(st.error().text().starts_with(backup_ + ": ")) << st.error().text();
  EXPECT_EQ(slurp(backup_), GetParam().content);
  // The whole file is decoded before the first command, so a fault late in it cannot leave a
  // partly applied restore.
  EXPECT_TRUE(tools_.calls().empty());
  // Every later restore reports the same.
  auto again = darwinRestoreNetwork(backup_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), st.error().text());
}

// The cases fail at different stages: Empty, Truncated and TrailingGarbage in the parser,
// NotAnObject at the check of the top-level kind, the rest while fields are decoded. An empty file
// counts as corrupt, unlike a missing one, which restores as a no-op.
INSTANTIATE_TEST_SUITE_P(Restore, DarwinCorruptBackup,
                         ::testing::Values(CorruptCase{"Empty", ""}, CorruptCase{"Truncated", R"j({"dns":{"A":[)j"},
                                           CorruptCase{"NotAnObject", "[]"},
                                           CorruptCase{"ServerNotText", R"j({"dns":{"A":[1]}})j"},
                                           CorruptCase{"DnsNotAnObject", R"j({"dns":"A"})j"},
                                           CorruptCase{"ModeNotText", R"j({"ipv6":{"A":{"mode":6}}})j"},
                                           CorruptCase{"TrailingGarbage", R"j({"dns":{}} x)j"}),
                         testutil::CaseName());

TEST(DarwinBackup, RoundTripsThroughTheFileFormat) {
  // Picks values the format treats specially: an empty list is written as null and must come back
  // empty, and empty address, router or prefix strings are left out and must come back as empty.
  // The names and the zone in fe80::1%en0 check quoting, angle brackets and non-ASCII text.
  networkBackup b;
  b.DNS["Wi-Fi"] = {};
  b.DNS["Dock \"Pro\" <5>"] = {"192.168.1.1", "fe80::1%en0"};
  b.IPv6["Wi-Fi"] = {"Manual", "2001:db8::1", "", "48"};
  b.IPv6["Ünïcødé / Bridge"] = {"", "", "", ""};
  auto back = decodeBackup(encodeBackup(b));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, b);
}

}  // namespace
}  // namespace halvex::tunnel
