/*
 * Checks the prefix table and prefix parsing, with plain strings standing for peers. A fixture
 * fills one table with nested IPv4 and IPv6 prefixes, and each case looks up one address in it; no
 * match shows as "", the empty PeerRef of a string table. Separate tests cover moving a prefix
 * between peers and what parse() clears or refuses.
 */
#include "allowed_ips.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace halvex::wg {
namespace {

using Table = AllowedIps<std::string>;  // peers named by strings here

// Dereferences the optional unchecked, so it takes only text that parses; bad input goes to
// Prefix::parse() directly.
Prefix P(const char* s) { return *Prefix::parse(s); }
IpAddr A(const char* s) { return *IpAddr::parse(s); }

struct LookupCase {
  const char* addr;
  const char* want;  // "" = no peer
};
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.addr; }

class AllowedIpsLookup : public testing::TestWithParam<LookupCase> {
 protected:
  void SetUp() override {
    t.insert(P("0.0.0.0/0"), "default4");
    t.insert(P("10.0.0.0/8"), "ten");
    t.insert(P("10.1.0.0/16"), "ten-one");
    t.insert(P("10.1.2.3/32"), "host");
    t.insert(P("192.168.7.128/25"), "upper-half");
    t.insert(P("fd00::/8"), "ula");
    t.insert(P("fd00:1::/64"), "ula-net");
  }
  Table t;
};

TEST_P(AllowedIpsLookup, LongestPrefixWins) { EXPECT_EQ(t.lookup(A(GetParam().addr)), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Cases, AllowedIpsLookup,
                         testing::Values(LookupCase{"10.1.2.3", "host"}, LookupCase{"10.1.2.4", "ten-one"},
                                         LookupCase{"10.2.0.1", "ten"}, LookupCase{"11.0.0.1", "default4"},
                                         LookupCase{"192.168.7.129", "upper-half"},
                                         LookupCase{"192.168.7.127", "default4"}, LookupCase{"fd00:1::5", "ula-net"},
                                         LookupCase{"fd00:2::5", "ula"}, LookupCase{"2001:db8::1", ""}));

TEST(AllowedIps, InsertMovesPrefixBetweenPeersAndRemoveClearsOnlyThatPeer) {
  Table t;
  t.insert(P("10.0.0.0/24"), "a");
  t.insert(P("10.0.1.0/24"), "a");
  // Overwrites the entry, so "a" loses the prefix for good: removing "b" below does not give it
  // back.
  t.insert(P("10.0.0.0/24"), "b");
  EXPECT_EQ(t.lookup(A("10.0.0.9")), "b");
  EXPECT_EQ(t.prefixesOf("a"), std::vector<Prefix>{P("10.0.1.0/24")});
  t.removePeer("b");
  EXPECT_EQ(t.lookup(A("10.0.0.9")), "");
  EXPECT_EQ(t.lookup(A("10.0.1.9")), "a");
}

TEST(Prefix, ParsingNormalisesAndRejectsBadInput) {
  EXPECT_EQ(P("10.1.2.3/8").toString(), "10.0.0.0/8");
  EXPECT_EQ(P("10.1.2.3").toString(), "10.1.2.3/32");
  EXPECT_EQ(P("fd00::1:2/120").toString(), "fd00::1:0/120");
  EXPECT_EQ(P("::/0").toString(), "::/0");
  for (const char* bad : {"10.0.0.0/33", "fd00::/129", "10.0.0/8", "10.0.0.0/", "10.0.0.0/-1", "x/8", ""}) {
    EXPECT_FALSE(Prefix::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace halvex::wg
