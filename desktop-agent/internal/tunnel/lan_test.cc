// Local network sharing: the networks that count as local and those that never
// do, lock-down's exceptions in nftables and pf, and the route guard's rules
// for the local ranges with their record and the start-up repair.
#include <gtest/gtest.h>

#include "tunnel/lan.h"
#include "tunnel/firewall.h"
#include "tunnel/network.h"
#include "tunnel/route_guard.h"
#include "tunnel/test_util.h"
#include "tunnel/tunnel.h"

namespace halvex::tunnel {
namespace {

using testutil::FakeTools;
using testutil::TempDir;
using Calls = std::vector<std::vector<std::string>>;

TEST(LanNetworks, PrefixesAreCanonicalAndAnythingElseIsRefused) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {"192.168.77.2/24", "192.168.77.0/24"},
      {"10.64.0.1", "10.64.0.1/32"},
      {"10.64.3.7/16", "10.64.0.0/16"},
      {"172.31.255.255/12", "172.16.0.0/12"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"FE80::1:2/64", "fe80::/64"},
      {"fd00:1::5", "fd00:1::5/128"},
      {"2001:db8:77::ff:fe00:7702/64", "2001:db8:77::/64"},
      {"10.0.0.0/33", nullptr},
      {"::/129", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/-1", nullptr},
      {"10.0.0.0/8 accept", nullptr},
      {"10.0.0.0/8;", nullptr},
      {"printer.local", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto p = canonicalPrefix(c.in);
    // A refused input has no value to compare, so the loop moves on before p is dereferenced.
    if (!c.out) {
      EXPECT_FALSE(p) << c.in;
      continue;
    }
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(*p, c.out) << c.in;
  }
}

TEST(LanNetworks, AttachedNetworksLeaveOutLoopbackTheTunnelAndWideClaims) {
  const std::vector<InterfaceAddress> addresses{
      {"lo", "127.0.0.1", 8},
      {"eth0", "192.168.77.2", 24},
      {"eth0", "2001:db8:77::ff:fe00:7702", 64},
      {"eth0", "fe80::ff:fe00:7702", 64},
      {"utun3", "10.64.0.2", 32},
      {"wlan0", "192.168.77.9", 24},  // the same network on a second link: once
      {"wlan0", "203.0.113.0", 1},    // a network claiming half the internet
      {"eth1", "100.64.1.5", 10},     // wider than /16
      {"eth1", "198.51.100.7", 16},
      {"eth1", "2001:db8::1", 16},    // wider than /32
  };
  EXPECT_EQ(attachedNetworksOf(addresses),
            (std::vector<std::string>{"192.168.77.0/24", "2001:db8:77::/64", "fe80::/64", "198.51.0.0/16"}));
}

TEST(LanNetworks, KeptInsideAreTheTunnelsOwnAddressesAndTheControlPlane) {
  struct Case {
    const char* name;
    std::string address;
    std::vector<std::string> dns, allowed, cp, want;
  };
  const Case cases[] = {
      {"the sandbox's gateway: its DNS in a private range",
       "10.64.0.2/32",
       {"10.64.0.1"},
       {"0.0.0.0/0", "::/0"},
       {"192.0.2.10"},
       {"10.64.0.1/32", "10.64.0.2/32", "192.0.2.10/32"}},
      {"networks the gateway routes, but not the default halves",
       "10.64.0.2/16",
       {"fd64::1", "10.64.0.1"},
       {"0.0.0.0/1", "128.0.0.0/1", "10.64.0.0/16", "fd64::/64", "::/0"},
       {},
       {"fd64::1/128", "10.64.0.1/32", "10.64.0.0/16", "fd64::/64"}},
      {"a DNS server with a zone and one that is no address",
       "10.64.0.2",
       {"fe80::1%utun3", "dns.example"},
       {},
       {"2001:db8::10", "10.64.0.1"},
       {"fe80::1/128", "2001:db8::10/128", "10.64.0.1/32"}},
  };
  for (const auto& c : cases) {
    TunnelConfig cfg;
    cfg.Address = c.address;
    cfg.DNS = c.dns;
    cfg.AllowedIPs = c.allowed;
    EXPECT_EQ(keptInside(cfg, c.cp), c.want) << c.name;
  }
}

LockdownRules sample(bool lan) {
  LockdownRules r;
  r.endpointIP = "203.0.113.2";
  r.endpointPort = "51820";
  r.controlPlaneIPs = {"10.20.0.10"};
  r.controlPlanePort = "443";
  r.nameServers = {"192.168.77.1"};
  r.tunnelIf = "utun4";
  r.lan = lan;
  r.lanNetworks = {"192.168.77.0/24", "198.51.100.0/24", "2001:db8:77::/64"};
  r.keepInside = {"10.64.0.1/32", "fd64::1/128"};
  return r;
}

TEST(LanRuleset, TheLocalNetworkIsLetOutOnlyWhenSharedAndNeverWhatStaysInside) {
  const std::string kept4 = "ip daddr 10.64.0.1/32 counter drop\n";
  const std::string kept6 = "ip6 daddr fd64::1/128 counter drop\n";
  // This address is not in keepInside, so its drop rule has to be derived from controlPlaneIPs,
  // with /32 added.
  const std::string cp = "ip daddr 10.20.0.10/32 counter drop\n";
  struct Case {
    const char* name;
    bool lan;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {"off: nothing local passes", false, {}, {"10.0.0.0/8", "192.168.77.0/24", "fe80::/10", kept4, cp}},
      {"on: ranges, attached networks, both families, output and forward",
       true,
       {"    ip daddr 10.0.0.0/8 accept\n", "    ip daddr 172.16.0.0/12 accept\n", "    ip daddr 192.168.0.0/16 accept\n",
        "    ip daddr 169.254.0.0/16 accept\n", "    ip daddr 224.0.0.0/4 accept\n", "    ip6 daddr fe80::/10 accept\n",
        "    ip6 daddr fc00::/7 accept\n", "    ip6 daddr ff00::/8 accept\n", "    ip daddr 198.51.100.0/24 accept\n",
        "    ip6 daddr 2001:db8:77::/64 accept\n",
        "    ip saddr 192.168.0.0/16 ct state established,related accept\n"},
       {}},
  };
  // The whole rule set is searched here, whichever chain a line stands in; the checks after the
  // loop look at the chains one by one.
  for (const auto& c : cases) {
    const std::string nft = nftRuleset(sample(c.lan));
    for (const auto& s : c.present) EXPECT_NE(nft.find(s), std::string::npos) << c.name << ": " << s << "\n" << nft;
    for (const auto& s : c.absent) EXPECT_EQ(nft.find(s), std::string::npos) << c.name << ": " << s << "\n" << nft;
  }

  // Order: the agent's own exceptions, then what stays inside, then the local
  // networks, in output and forward alike.
  const std::string nft = nftRuleset(sample(true));
  // Cutting the text at the forward chain keeps a match in one chain from standing in for a
  // missing rule in the other.
  const auto output = nft.substr(0, nft.find("chain forward"));
  const auto forward = nft.substr(nft.find("chain forward"));
  for (const std::string& chain : {output, forward}) {
    for (const std::string& inside : {kept4, kept6, cp}) {
      const auto at = chain.find(inside);
      ASSERT_NE(at, std::string::npos) << inside << chain;
      EXPECT_LT(at, chain.find("ip daddr 10.0.0.0/8 accept")) << inside << chain;
      EXPECT_LT(at, chain.find("ip6 daddr fc00::/7 accept")) << inside << chain;
    }
    // The searched text is the drop directly before the closing brace, which ends the chain. The
    // drops for kept addresses have other rules after them and do not match it.
    EXPECT_LT(chain.find("ip6 daddr ff00::/8 accept"), chain.find("counter drop\n  }")) << chain;
  }
  // The accept is narrower than the drop below it: only root's TCP connections to port 443 get
  // out, and other traffic to the same address is dropped. In the opposite order the agent would
  // lose its own connection.
  EXPECT_LT(output.find("meta skuid 0 ip daddr 10.20.0.10 tcp dport 443 accept"), output.find(cp))
      << "the agent still reaches the control plane around the tunnel";
  // The name server is on the local network, and the agent's marked queries to it are let out
  // ahead of the drops.
  EXPECT_LT(output.find("meta mark 18520 ip daddr 192.168.77.1 udp dport 53 accept"), output.find(kept4));
}

// With "quick" the first matching pf rule decides, so the text's order is its meaning. Whole texts
// are compared for that reason.
TEST(LanRuleset, PfBlocksWhatStaysInsideBeforeItPassesTheLocalNetwork) {
  // These lines are the same with sharing off and on. Sharing only inserts lines between them and
  // the closing block.
  const std::string base =
      "pass out quick on lo0 all\n"
      "pass out quick on utun4 all\n"
      "pass out quick inet proto udp to 203.0.113.2 port 51820 user root\n"
      "pass out quick inet proto tcp to 10.20.0.10 port 443 user root\n"
      "pass out quick inet proto udp to 192.168.77.1 port 53 user root\n"
      "pass out quick inet proto udp from any port 68 to any port 67\n"
      "pass out quick inet6 proto udp from any port 546 to any port 547\n"
      "pass out quick inet6 proto icmp6 icmp6-type { routersol, neighbrsol, neighbradv }\n";
  EXPECT_EQ(pfRuleset(sample(false)), base + "block drop out quick all\n");
  EXPECT_EQ(pfRuleset(sample(true)), base +
                                         "block drop out quick inet to 10.64.0.1/32\n"
                                         "block drop out quick inet6 to fd64::1/128\n"
                                         "block drop out quick inet to 10.20.0.10/32\n"
                                         "pass out quick inet to 10.0.0.0/8\n"
                                         "pass out quick inet to 172.16.0.0/12\n"
                                         "pass out quick inet to 192.168.0.0/16\n"
                                         "pass out quick inet to 169.254.0.0/16\n"
                                         "pass out quick inet to 224.0.0.0/4\n"
                                         "pass out quick inet6 to fe80::/10\n"
                                         "pass out quick inet6 to fc00::/7\n"
                                         "pass out quick inet6 to ff00::/8\n"
                                         "pass out quick inet to 192.168.77.0/24\n"
                                         "pass out quick inet to 198.51.100.0/24\n"
                                         "pass out quick inet6 to 2001:db8:77::/64\n"
                                         "block drop out quick all\n");
}

TEST(LanRuleset, NetworksThatAreNotCanonicalPrefixesNeverReachARuleSetAndTheRecordKeepsThem) {
  for (auto bad : {"10.0.0.0/8 accept", "10.0.0.1/8", "0/0", "fe80::/10\n"}) {
    LockdownRules r = sample(true);
    r.lanNetworks.push_back(bad);
    EXPECT_FALSE(validLockdownRules(r)) << bad;
    // Starting from a fresh sample leaves keepInside as the only bad field, so the second refusal
    // cannot come from lanNetworks.
    r = sample(true);
    r.keepInside = {bad};
    EXPECT_FALSE(validLockdownRules(r)) << bad;
  }
  TempDir dir;
  FakeTools tools;
  tools.add("nft", {});
  ASSERT_TRUE(linuxLockdown(dir.path())->apply(sample(true)));
  // A second object on the same directory shares no memory with the first, so the rules it returns
  // can only come from the stored record.
  EXPECT_EQ(linuxLockdown(dir.path())->recorded(), sample(true)) << "a restart finds them as they were";
}

// Gives the expected ip calls in order, with "add" or "del" as the verb. The rule at 18522 is
// tried first and looks in the main table; suppress_prefixlength 1 makes it ignore routes of
// length 0 or 1, so neither a default route nor a pair of /1 halves is taken. An IPv4 address
// without a more specific route falls through to 18523 and the guard's table 18520.
Calls lanRules(const std::string& verb) {
  Calls out;
  for (const char* r : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "224.0.0.0/4"}) {
    out.push_back({"ip", "-4", "rule", verb, "pref", "18522", "to", r, "lookup", "main", "suppress_prefixlength", "1"});
    out.push_back({"ip", "-4", "rule", verb, "pref", "18523", "to", r, "lookup", "18520"});
  }
  // The IPv6 ranges get only the first rule, with no fallback to table 18520.
  for (const char* r : {"fe80::/10", "fc00::/7", "ff00::/8"})
    out.push_back({"ip", "-6", "rule", verb, "pref", "18522", "to", r, "lookup", "main", "suppress_prefixlength", "1"});
  return out;
}

// Every call succeeds and does nothing, so the results in these tests depend on the guard and its
// ip calls alone.
class NullDevice final : public EngineDevice {
 public:
  Status set(const std::string&) override { return {}; }
  Status up() override { return {}; }
  Expected<std::string> get() override { return std::string(); }
  void close() override {}
  Status bindToInterface(unsigned) override { return {}; }
};

TEST(LanRoutes, TheLocalRangesFollowThePhysicalLinkRecordedAndRemovedWithTheGuard) {
  TempDir dir;
  FakeTools tools;
  tools.add("ip", {});
  const std::string record = dir.file("route-guard.json");
  auto g = linuxRouteGuard(record, "203.0.113.2", [](const std::string&) -> unsigned { return 2; });
  EXPECT_FALSE(g->shareLan(true)) << "nothing before the guard is in place";
  NullDevice dev;
  ASSERT_TRUE(g->install(dev, {"192.168.77.1", "eth0"}));

  // The calls made by install are dropped, so the comparison below sees only those of shareLan.
  tools.clearCalls();
  ASSERT_TRUE(g->shareLan(true));
  EXPECT_EQ(tools.calls(), lanRules("add"));
  // "lan" is in the record so that the start-up repair knows of these rules. With sharing off the
  // key is absent rather than false, as the later comparison shows.
  EXPECT_EQ(testutil::slurp(record),
            R"({"endpoint":"203.0.113.2","lan":true,"mark":18520,"priority":18520,"table":18520})");

  // Switched on again (a reconnect): out first, so none is there twice.
  tools.clearCalls();
  ASSERT_TRUE(g->shareLan(true));
  // The expected list is 13 deletions followed by 13 additions: two rules for each of the five
  // IPv4 ranges and one for each of the three IPv6 ranges.
  Calls again = lanRules("del");
  for (const auto& c : lanRules("add")) again.push_back(c);
  EXPECT_EQ(tools.calls(), again);

  tools.clearCalls();
  ASSERT_TRUE(g->shareLan(false));
  EXPECT_EQ(tools.calls(), lanRules("del"));
  EXPECT_EQ(testutil::slurp(record), R"({"endpoint":"203.0.113.2","mark":18520,"priority":18520,"table":18520})");

  // A crash with them in place: the start-up repair takes them with the rest.
  ASSERT_TRUE(g->shareLan(true));
  // Giving up ownership keeps the destructor from running, so rules and record stay behind for the
  // repair.
  g.release();  // as a crash leaves it: nothing removed
  tools.clearCalls();
  // The repair is given the path of the network backup and finds route-guard.json in the same
  // directory.
  ASSERT_TRUE(RestoreRouteGuard(dir.file("dns-backup.json")));
  const auto calls = tools.calls();
  // The repair removes the guard's own rules as well, so each deletion is looked for among the
  // calls instead of comparing the whole list.
  for (const auto& c : lanRules("del"))
    EXPECT_NE(std::find(calls.begin(), calls.end(), c), calls.end()) << c[6];
  EXPECT_FALSE(testutil::exists(record));
}

// The refused IPv4 rule is the last of its family, so nine IPv4 rules are already in when it fails
// and have to be taken out again.
TEST(LanRoutes, AnIPv4RuleRefusedTakesOutWhatWentIn) {
  TempDir dir;
  FakeTools tools;
  tools.add("ip", {{{"-6", "rule", "add", "pref", "18522", "to", "fc00::/7", "lookup", "main", "suppress_prefixlength", "1"},
                    "no ipv6",
                    2},
                   {{"-4", "rule", "add", "pref", "18523", "to", "224.0.0.0/4", "lookup", "18520"}, "nope", 2}});
  const std::string record = dir.file("route-guard.json");
  auto g = linuxRouteGuard(record, "203.0.113.2", [](const std::string&) -> unsigned { return 2; });
  NullDevice dev;
  ASSERT_TRUE(g->install(dev, {"192.168.77.1", "eth0"}));
  tools.clearCalls();
  auto st = g->shareLan(true);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("224.0.0.0/4"), std::string::npos) << st.error().text();
  const auto calls = tools.calls();
  // The last deletion in the list is the one for ff00::/8, so the undo has to run through to the
  // end of the list, beyond the range that failed.
  EXPECT_EQ(calls.back(), lanRules("del").back()) << "what went in came out again";
  // The record is back to its form without "lan", matching the rules that are in place.
  EXPECT_EQ(testutil::slurp(record), R"({"endpoint":"203.0.113.2","mark":18520,"priority":18520,"table":18520})");
  g->remove();
}

TEST(LanIPv6, TheIPv6BlockLetsTheLocalRangesThroughOnlyWhileSharedAndOnlyWhereItStands) {
  FakeTools tools;
  // The listing fails as it does when the table is missing. shareLan then succeeds without a
  // further call, because creating the table here would start a block that nobody had asked for.
  tools.add("nft", {{{"list table inet halvex_ipv6"}, "Error: No such file or directory", 1}});
  ASSERT_TRUE(linuxShareLanIPv6(true, {"2001:db8:77::/64"}));
  EXPECT_EQ(tools.calls(), (Calls{{"nft", "list table inet halvex_ipv6"}})) << "no table of ours: none is made";

  tools.add("nft", {});
  tools.clearCalls();
  ASSERT_TRUE(linuxShareLanIPv6(true, {"2001:db8:77::/64", "fe80::/10", "2001:db8::1/64 accept", "10.1.0.0/16"}));
  const std::string drop = "meta nfproto ipv6 oifname != \"lo\" oifname != \"utun*\" drop; ";
  const std::string pass = "ip6 daddr fe80::/10 accept; ip6 daddr fc00::/7 accept; ip6 daddr ff00::/8 accept; "
                           "ip6 daddr 2001:db8:77::/64 accept; ";
  // Adding the table before deleting it keeps the delete from failing when there is none. The
  // whole text goes to nft in one call, which applies it as a unit, so there is no moment without
  // the block.
  auto table = [](const std::string& rules) {
    return "add table inet halvex_ipv6; delete table inet halvex_ipv6; table inet halvex_ipv6 { chain output { type "
           "filter hook output priority 0; policy accept; " +
           rules + "}; chain forward { type filter hook forward priority 0; policy accept; " + rules + "}; }";
  };
  ASSERT_EQ(tools.calls().size(), 2u);
  // The accepts stand before the drop, which would otherwise catch local packets first. The first
  // call is the listing, the second replaces the table.
  EXPECT_EQ(tools.calls()[1], (std::vector<std::string>{"nft", table(pass + drop)}))
      << "only canonical IPv6 networks besides the ranges, each once";
  tools.clearCalls();
  ASSERT_TRUE(linuxShareLanIPv6(false, {"2001:db8:77::/64"}));
  ASSERT_EQ(tools.calls().size(), 2u);
  EXPECT_EQ(tools.calls()[1], (std::vector<std::string>{"nft", table(drop)})) << "off: the block as it always was";
}

}  // namespace
}  // namespace halvex::tunnel
