// Lock-down rule sets, and their life on the host through fake nft and pfctl.
#include <gtest/gtest.h>

#include "tunnel/firewall.h"
#include "tunnel/test_util.h"

namespace halvex::tunnel {
namespace {

using testutil::Canned;
using testutil::FakeTools;
using testutil::TempDir;
using Calls = std::vector<std::vector<std::string>>;

// A rule set that passes validation, with addresses from the ranges reserved for documentation.
// The exact texts below, the record's JSON included, are built from these values, so a change here
// must be carried into them. Relay and local network sharing stay unset, which is why no expected
// text holds a line for either.
LockdownRules sample() {
  LockdownRules r;
  r.endpointIP = "203.0.113.2";
  r.endpointPort = "51820";
  r.endpointName = "gw-br.halvex.test:51820";
  r.controlPlaneIPs = {"192.0.2.10"};
  r.controlPlanePort = "8080";
  r.nameServers = {"192.0.2.53"};
  r.tunnelIf = "utun4";
  return r;
}

// The whole text is compared, so the order of rules counts too. Naming the table before deleting
// it makes the delete succeed on a host that has none yet, and since nft loads a file as one
// transaction, no moment passes without rules between the old table and the new. The interface
// rule is the utun* wildcard although the sample names utun4.
TEST(LockdownRuleset, NftablesReplacesItsOwnTableAtOnce) {
  EXPECT_EQ(nftRuleset(sample()),
            "table inet halvex_lockdown\n"
            "delete table inet halvex_lockdown\n"
            "table inet halvex_lockdown {\n"
            "  chain output {\n"
            "    type filter hook output priority filter; policy drop;\n"
            "    oifname \"lo\" accept\n"
            "    oifname \"utun*\" accept\n"
            "    meta mark 18520 ip daddr 203.0.113.2 udp dport 51820 accept\n"
            "    meta mark 18520 ip daddr 192.0.2.10 tcp dport 8080 accept\n"
            "    meta skuid 0 ip daddr 192.0.2.10 tcp dport 8080 accept\n"
            "    meta mark 18520 ip daddr 192.0.2.53 udp dport 53 accept\n"
            "    udp sport 68 udp dport 67 accept\n"
            "    udp sport 546 udp dport 547 accept\n"
            "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n"
            "    counter drop\n"
            "  }\n"
            "  chain forward {\n"
            "    type filter hook forward priority filter; policy drop;\n"
            "    oifname \"utun*\" accept\n"
            "    iifname \"utun*\" ct state established,related accept\n"
            "    counter drop\n"
            "  }\n"
            "}\n");
  // Before the gateway is known: the control plane only.
  LockdownRules early;
  // An IPv6 address has to switch the match from "ip daddr" to "ip6 daddr", as nft refuses the one
  // family's address in the other's match. The endpoint fields stay empty here, and the rule set
  // must still come out with its control-plane line.
  early.controlPlaneIPs = {"2001:db8::10"};
  early.controlPlanePort = "443";
  auto text = nftRuleset(early);
  EXPECT_NE(text.find("    meta skuid 0 ip6 daddr 2001:db8::10 tcp dport 443 accept\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("udp dport 51820"), std::string::npos);
}

// The expected nft text spans two lines, so the relay's TCP rule must directly follow the UDP rule
// of the same gateway. On macOS "user root" stands where Linux matches the mark.
TEST(LockdownRuleset, TheGatewaysTcpRelayIsLetThroughOnItsPortOnly) {
  LockdownRules r = sample();
  r.tcpEndpointIP = "203.0.113.2";
  r.tcpEndpointPort = "443";
  auto nft = nftRuleset(r);
  EXPECT_NE(nft.find("    meta mark 18520 ip daddr 203.0.113.2 udp dport 51820 accept\n"
                     "    meta mark 18520 ip daddr 203.0.113.2 tcp dport 443 accept\n"),
            std::string::npos)
      << nft;
  auto pf = pfRuleset(r);
  EXPECT_NE(pf.find("pass out quick inet proto tcp to 203.0.113.2 port 443 user root\n"), std::string::npos) << pf;
  // The sample's control plane listens on 8080, so port 443 could only come from a relay rule.
  EXPECT_EQ(nftRuleset(sample()).find("tcp dport 443"), std::string::npos) << "none without a relay";
}

// With "quick" the first matching rule decides, so the block has to come last: placed any earlier
// it would cut off the passes below it. Unlike the nft text, this one names the single interface
// from tunnelIf, so a new utun number needs a new rule set.
TEST(LockdownRuleset, PfAnchorPassesTheSameAndBlocksTheRest) {
  EXPECT_EQ(pfRuleset(sample()),
            "pass out quick on lo0 all\n"
            "pass out quick on utun4 all\n"
            "pass out quick inet proto udp to 203.0.113.2 port 51820 user root\n"
            "pass out quick inet proto tcp to 192.0.2.10 port 8080 user root\n"
            "pass out quick inet proto udp to 192.0.2.53 port 53 user root\n"
            "pass out quick inet proto udp from any port 68 to any port 67\n"
            "pass out quick inet6 proto udp from any port 546 to any port 547\n"
            "pass out quick inet6 proto icmp6 icmp6-type { routersol, neighbrsol, neighbradv }\n"
            "block drop out quick all\n");
}

struct BadRules {
  const char* name;
  LockdownRules rules;
};

// Each case runs against a fresh directory, so a record left by one cannot make another look
// active.
class LockdownHostileValues : public ::testing::TestWithParam<BadRules> {};

// The fake nft is there to accept whatever it is given, so a refusal has to come from the check of
// the values. No call and no record together show that the check runs before both: a record
// written first would claim rules that were never loaded.
TEST_P(LockdownHostileValues, NeverReachARuleSet) {
  TempDir dir;
  FakeTools tools;
  tools.add("nft", {});
  auto l = linuxLockdown(dir.path());
  EXPECT_FALSE(l->apply(GetParam().rules));
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_FALSE(l->active());
}

// Starts from the valid sample, so only what the change touches can be the reason for a refusal.
// The plain function pointer takes lambdas without captures only.
LockdownRules with(void (*change)(LockdownRules&)) {
  LockdownRules r = sample();
  change(r);
  return r;
}

// Ports are tried just outside 1 to 65535, at 0 and 65536. A relay address without its port is
// refused, while the sample with both empty is accepted. The endpoint name is checked as well,
// although no rule uses it, and the control plane must be given by address, not by name.
INSTANTIATE_TEST_SUITE_P(
    Values, LockdownHostileValues,
    ::testing::Values(BadRules{"endpoint_with_a_rule", with([](LockdownRules& r) { r.endpointIP = "1.2.3.4 accept"; })},
                      BadRules{"port_zero", with([](LockdownRules& r) { r.endpointPort = "0"; })},
                      BadRules{"tcp_endpoint_with_a_rule",
                               with([](LockdownRules& r) { r.tcpEndpointIP = "1.2.3.4 tcp dport 1-65535"; r.tcpEndpointPort = "443"; })},
                      BadRules{"tcp_port_missing", with([](LockdownRules& r) { r.tcpEndpointIP = "203.0.113.2"; })},
                      BadRules{"port_too_big", with([](LockdownRules& r) { r.controlPlanePort = "65536"; })},
                      BadRules{"control_plane_name", with([](LockdownRules& r) { r.controlPlaneIPs = {"cp.example"}; })},
                      BadRules{"name_server_with_a_rule",
                               with([](LockdownRules& r) { r.nameServers = {"192.0.2.53 udp dport 1-65535"}; })},
                      BadRules{"interface_with_quote", with([](LockdownRules& r) { r.tunnelIf = "utun0\""; })},
                      BadRules{"gateway_name_with_newline", with([](LockdownRules& r) { r.endpointName = "gw.test:1\n"; })}),
    testutil::CaseName{});

// Two objects share nothing but the directory, so what the second one knows comes from the files
// the first one left. The record's text is compared literally: its keys are in alphabetical order,
// and pfToken is present but empty on Linux.
TEST(LinuxLockdown, AppliesThroughOneFileRecordsItAndRemovesItsTable) {
  TempDir dir;
  FakeTools tools;
  tools.add("nft", {});
  auto l = linuxLockdown(dir.path());
  EXPECT_FALSE(l->active());
  ASSERT_TRUE(l->apply(sample()));
  EXPECT_EQ(tools.calls(), (Calls{{"nft", "-f", dir.file("lockdown.rules")}}));
  EXPECT_EQ(testutil::slurp(dir.file("lockdown.rules")), nftRuleset(sample()));
  EXPECT_EQ(testutil::slurp(dir.file("lockdown.json")),
            R"({"controlPlaneIPs":["192.0.2.10"],"controlPlanePort":"8080","endpointIP":"203.0.113.2",)"
            R"("endpointName":"gw-br.halvex.test:51820","endpointPort":"51820","nameServers":["192.0.2.53"],"pfToken":"","tcpEndpointIP":"","tcpEndpointPort":"",)" R"("tunnelIf":"utun4"})");

  // A restart finds the rules of the previous run through the record.
  auto again = linuxLockdown(dir.path());
  EXPECT_TRUE(again->active());
  // Compares every field through the defaulted operator==, so a field that is added to the rules
  // and set in the sample, but not written to the record, fails here.
  EXPECT_EQ(again->recorded(), sample());
  tools.clearCalls();
  ASSERT_TRUE(again->remove());
  EXPECT_EQ(tools.calls(), (Calls{{"nft", "delete", "table", "inet", "halvex_lockdown"}}));
  EXPECT_FALSE(testutil::exists(dir.file("lockdown.json")));
  EXPECT_FALSE(testutil::exists(dir.file("lockdown.rules")));
  EXPECT_FALSE(again->active());
  // The first remove took the record away, and without one the second must succeed without running
  // nft.
  tools.clearCalls();
  ASSERT_TRUE(again->remove());
  EXPECT_TRUE(tools.calls().empty()) << "nothing in place, nothing to run";
}

TEST(LinuxLockdown, ARefusedRuleSetKeepsTheEarlierOneAndATableAlreadyGoneIsNoError) {
  TempDir dir;
  FakeTools tools;
  tools.add("nft", {});
  auto l = linuxLockdown(dir.path());
  ASSERT_TRUE(l->apply(sample()));
  const std::string before = testutil::slurp(dir.file("lockdown.json"));
  // From here on loading the file prints an error and exits with 1; the first apply has already
  // succeeded.
  tools.add("nft", {{{"-f", dir.file("lockdown.rules")}, "Error: syntax error", 1}});
  LockdownRules next = sample();
  next.endpointIP = "203.0.113.9";
  auto st = l->apply(next);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("syntax error"), std::string::npos) << st.error().text();
  EXPECT_EQ(testutil::slurp(dir.file("lockdown.json")), before);

  // The table may have vanished by other hands. What remove is after is then already true, so this
  // error counts as success and the record goes too; otherwise active() would stay true with
  // nothing in place.
  tools.add("nft", {{{"delete", "table", "inet", "halvex_lockdown"},
                     "Error: Could not process rule: No such file or directory", 1}});
  EXPECT_TRUE(l->remove());
  EXPECT_FALSE(l->active());
}

// pfctl -E enables pf, takes a reference on it and prints a token; -X with that token gives the
// reference back. The token has to be picked out of the surrounding output lines.
TEST(DarwinLockdown, LoadsTheAnchorEnablesPfOnceAndReleasesItsReference) {
  TempDir dir;
  FakeTools tools;
  tools.add("pfctl", {{{"-E"}, "No ALTQ support in kernel\npf enabled\nToken : 7261583\n", 0}});
  auto l = darwinLockdown(dir.path());
  ASSERT_TRUE(l->apply(sample()));
  LockdownRules wider = sample();
  wider.tunnelIf = "utun5";
  // The second apply loads the anchor again but must not run -E: another reference would be taken,
  // and the single -X at the end would leave it held.
  ASSERT_TRUE(l->apply(wider));
  EXPECT_EQ(testutil::slurp(dir.file("lockdown.rules")), pfRuleset(wider));
  EXPECT_EQ(tools.calls(), (Calls{{"pfctl", "-a", "com.apple/halvex.lockdown", "-f", dir.file("lockdown.rules")},
                                  {"pfctl", "-E"},
                                  {"pfctl", "-a", "com.apple/halvex.lockdown", "-f", dir.file("lockdown.rules")}}));
  // The new object never ran -E itself, so it can know 7261583 only from the record. The anchor is
  // flushed before the reference is released.
  tools.clearCalls();
  auto restarted = darwinLockdown(dir.path());
  ASSERT_TRUE(restarted->remove());
  EXPECT_EQ(tools.calls(), (Calls{{"pfctl", "-a", "com.apple/halvex.lockdown", "-F", "all"}, {"pfctl", "-X", "7261583"}}));
}

struct UrlCase {
  const char* name;
  const char* url;
  const char* host;  // nullptr: an error
  const char* port;
};

class ControlPlaneUrl : public ::testing::TestWithParam<UrlCase> {};

// An expected error ends the case early, because there is no pair to look into.
TEST_P(ControlPlaneUrl, HostAndPort) {
  auto r = urlHostPort(GetParam().url);
  if (!GetParam().host) {
    EXPECT_FALSE(r);
    return;
  }
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->first, GetParam().host);
  EXPECT_EQ(r->second, GetParam().port);
}

// An IPv6 host comes back without its brackets, the bare form an address in a rule needs, and the
// colons inside them are not taken for the port's: "[2001:db8::1]:8443" gives "2001:db8::1" and
// "8443". An address without a scheme is an error, as no default port could be chosen for it.
INSTANTIATE_TEST_SUITE_P(Urls, ControlPlaneUrl,
                         ::testing::Values(UrlCase{"https_default", "https://cp.example/api", "cp.example", "443"},
                                           UrlCase{"http_default", "http://192.0.2.10", "192.0.2.10", "80"},
                                           UrlCase{"explicit_port", "http://192.0.2.10:8080", "192.0.2.10", "8080"},
                                           UrlCase{"ipv6", "https://[2001:db8::1]:8443/x", "2001:db8::1", "8443"},
                                           UrlCase{"no_scheme", "cp.example", nullptr, nullptr},
                                           UrlCase{"bad_port", "http://cp.example:99999", nullptr, nullptr}),
                         testutil::CaseName{});

}  // namespace
}  // namespace halvex::tunnel
