/*
 * Checks the text parsers and restoreArgs against tables of literal inputs and exact expected
 * results, running no system command. Each table feeds a parameterized suite: gtest makes one test
 * per row, the TEST_P body calls the function on that row's input, and the defaulted equality
 * compares every field or list element. Rows share no state and can run in any order. The trimming
 * checks at the end are plain tests, since they need only a few literals.
 */
#include "tunnel/parse.h"

#include <gtest/gtest.h>

#include <ostream>

namespace halvex::tunnel {
namespace {

// Rows are brace-initialized by position, so reordering these members would break or silently
// change the tables below.
template <class Want>
struct ParseCase {
  std::string name;
  std::string input;
  Want want;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of ParseCase.
// A failing row is then shown by its name instead of a dump of its bytes.
template <class Want>
void PrintTo(const ParseCase<Want>& c, std::ostream* os) {
  *os << c.name;
}
// Generic because the info type differs for each suite; it needs only a param with a name member.
// gtest accepts ASCII letters, digits and underscores in these names and wants them unique within
// a suite.
auto caseName = [](const auto& info) { return info.param.name; };

// ---- parseDefaultRoute ----

using RouteCase = ParseCase<defaultRoute>;
class DefaultRoute : public ::testing::TestWithParam<RouteCase> {};
TEST_P(DefaultRoute, Parses) { EXPECT_EQ(parseDefaultRoute(GetParam().input), GetParam().want); }

// Expected values are gateway, then interface. Only the first colon separates key from value:
// "gateway: fe80::1%en0" must give "fe80::1%en0", not "fe80". White space around the key and a
// trailing carriage return must go too.
INSTANTIATE_TEST_SUITE_P(
    Parse, DefaultRoute,
    ::testing::Values(
        RouteCase{"MacOutput",
                  "   route to: default\ndestination: default\n       mask: default\n    gateway: 192.168.1.1\n"
                  "  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n recvpipe  sendpipe  "
                  "ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n       0         0         0    "
                  "     0         0         0      1500         0 \n",
                  {"192.168.1.1", "en0"}},
        RouteCase{"LinkLocalGatewayKeepsItsColons", "gateway: fe80::1%en0\ninterface: en0\n", {"fe80::1%en0", "en0"}},
        RouteCase{"LastOccurrenceWins", "gateway: 10.0.0.1\ngateway: 10.0.0.2\ninterface: en0\ninterface: en1",
                  {"10.0.0.2", "en1"}},
        RouteCase{"GatewayWithoutInterface", "gateway: 10.0.0.1\n", {"10.0.0.1", ""}},
        RouteCase{"KeysAreCaseSensitive", "Gateway: 10.0.0.1\nInterface: en0\n", {"", ""}},
        RouteCase{"ErrorReport", "route: writing to routing socket: not in table\n", {"", ""}},
        RouteCase{"CarriageReturnsAndTabs", "\tgateway :\t10.0.0.1\r\n\tinterface: utun3\r\n", {"10.0.0.1", "utun3"}},
        RouteCase{"Empty", "", {"", ""}}),
    caseName);

// ---- parseNetworkServices ----

using ServicesCase = ParseCase<std::vector<std::string>>;
class NetworkServices : public ::testing::TestWithParam<ServicesCase> {};
TEST_P(NetworkServices, Parses) { EXPECT_EQ(parseNetworkServices(GetParam().input), GetParam().want); }

// Blank lines at the start go before the header is dropped, so "\n\n  header\nWi-Fi\n" gives just
// Wi-Fi. The asterisk is looked for after a line is trimmed: "  *Off Service" is left out, while
// "VPN (*)" stays.
INSTANTIATE_TEST_SUITE_P(
    Parse, NetworkServices,
    ::testing::Values(
        ServicesCase{"MacOutput",
                     "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\nThunderbolt Bridge\n"
                     "*USB 10/100/1000 LAN\n\niPhone USB\n",
                     {"Wi-Fi", "Thunderbolt Bridge", "iPhone USB"}},
        ServicesCase{"FirstLineDroppedEvenIfItLooksLikeAService", "Wi-Fi\nEthernet\n", {"Ethernet"}},
        ServicesCase{"LeadingBlankLinesAreTrimmedBeforeTheHeader", "\n\n  header\nWi-Fi\n", {"Wi-Fi"}},
        ServicesCase{"AsteriskOnlyCountsAtTheStart", "header\n  *Off Service\nVPN (*)\nA*B\n", {"VPN (*)", "A*B"}},
        ServicesCase{"NamesAreTrimmed", "header\n  Wi-Fi  \r\n\tDock Ethernet\n", {"Wi-Fi", "Dock Ethernet"}},
        ServicesCase{"HeaderOnly", "An asterisk (*) denotes that a network service is disabled.\n", {}},
        ServicesCase{"Empty", "", {}}),
    caseName);

// ---- parseDNSServers ----

using DNSCase = ParseCase<std::vector<std::string>>;
class DNSServers : public ::testing::TestWithParam<DNSCase> {};
TEST_P(DNSServers, Parses) { EXPECT_EQ(parseDNSServers(GetParam().input), GetParam().want); }

// The "aren't any" sentence empties the whole result wherever it stands, even between two
// addresses. Other non-blank lines come back as they are once trimmed.
INSTANTIATE_TEST_SUITE_P(
    Parse, DNSServers,
    ::testing::Values(DNSCase{"NoneSet", "There aren't any DNS Servers set on Wi-Fi.\n", {}},
                      DNSCase{"NoneSetWinsOverAddresses", "10.0.0.1\nThere aren't any DNS Servers set on X.\n8.8.8.8",
                              {}},
                      DNSCase{"TwoServers", "192.168.1.1\n2001:db8::53\n", {"192.168.1.1", "2001:db8::53"}},
                      DNSCase{"LinesTrimmedEmptyDropped", "\n  192.168.1.1 \n\n\t1.1.1.1\r\n\n", {"192.168.1.1", "1.1.1.1"}},
                      DNSCase{"NotValidated", "not an address\n", {"not an address"}},
                      DNSCase{"Empty", "", {}}),
    caseName);

// ---- parseIPv6Info ----

using IPv6Case = ParseCase<ipv6Setting>;
class IPv6Info : public ::testing::TestWithParam<IPv6Case> {};
TEST_P(IPv6Info, Parses) { EXPECT_EQ(parseIPv6Info(GetParam().input), GetParam().want); }

// Expected values follow the struct's order of mode, address, router, prefix, though networksetup
// prints the prefix before the router. The plain "IP address" and "Router" lines belong to IPv4
// and must not leak into these fields.
INSTANTIATE_TEST_SUITE_P(
    Parse, IPv6Info,
    ::testing::Values(
        IPv6Case{"Manual",
                 "Manual Configuration\nIP address: 192.168.1.20\nSubnet mask: 255.255.255.0\nRouter: 192.168.1.1\n"
                 "IPv6: Manual\nIPv6 IP address: 2001:db8::20\nIPv6 Prefix Length: 64\nIPv6 Router: 2001:db8::1\n"
                 "Wi-Fi ID: a4:83:e7:00:00:01\n",
                 {"Manual", "2001:db8::20", "2001:db8::1", "64"}},
        IPv6Case{"AutomaticWithNone", "IPv6: Automatic\nIPv6 IP address: none\nIPv6 Router: none\n",
                 {"Automatic", "", "", ""}},
        IPv6Case{"Off", "DHCP Configuration\nIPv6: Off\n", {"Off", "", "", ""}},
        IPv6Case{"NoneOnlyInLowerCase", "IPv6: Automatic\nIPv6 Router: None\n", {"Automatic", "", "None", ""}},
        IPv6Case{"EmptyValue", "IPv6:\nIPv6 IP address:   \n", {"", "", "", ""}},
        IPv6Case{"NoIPv6Line", "IP address: 10.0.0.2\nRouter: 10.0.0.1\n", {"", "", "", ""}},
        IPv6Case{"LastOccurrenceWins", "IPv6: Automatic\nIPv6: Link-Local\n", {"Link-Local", "", "", ""}},
        IPv6Case{"KeysTrimmedButCaseSensitive", "  IPv6  : Manual \r\nipv6 router: 2001:db8::1\n",
                 {"Manual", "", "", ""}}),
    caseName);

// ---- restoreArgs ----

struct RestoreCase {
  std::string name;
  ipv6Setting saved;
  // nullopt means that no command is to be run, which differs from a command with an empty
  // argument list.
  std::optional<std::vector<std::string>> want;
};
// RestoreCase is not a ParseCase, so the template above does not cover it.
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }
class RestoreArgs : public ::testing::TestWithParam<RestoreCase> {};
// The service name holds spaces and slashes to show that it stays one argument, unquoted and
// unsplit.
TEST_P(RestoreArgs, ChosenByMode) { EXPECT_EQ(GetParam().saved.restoreArgs("USB 10/100 LAN"), GetParam().want); }

using Args = std::vector<std::string>;
// The command takes address, prefix, router, while the struct holds address, router, prefix: the
// Manual row stores "2001:db8::1", "48" and expects "48", "2001:db8::1". An empty prefix becomes
// 64, but an empty router is still passed, as an empty argument.
INSTANTIATE_TEST_SUITE_P(
    Parse, RestoreArgs,
    ::testing::Values(
        RestoreCase{"Automatic", {"Automatic", "", "", ""}, Args{"-setv6automatic", "USB 10/100 LAN"}},
        RestoreCase{"LinkLocal", {"Link-Local", "", "", ""}, Args{"-setv6LinkLocal", "USB 10/100 LAN"}},
        RestoreCase{"AnyLinkWord", {"Linklocal only", "", "", ""}, Args{"-setv6LinkLocal", "USB 10/100 LAN"}},
        RestoreCase{"Manual",
                    {"Manual", "2001:db8::20", "2001:db8::1", "48"},
                    Args{"-setv6manual", "USB 10/100 LAN", "2001:db8::20", "48", "2001:db8::1"}},
        RestoreCase{"ManualDefaultsPrefixAndPassesEmptyRouter",
                    {"Manual", "2001:db8::20", "", ""},
                    Args{"-setv6manual", "USB 10/100 LAN", "2001:db8::20", "64", ""}},
        RestoreCase{"ManualWithoutAddress", {"Manual", "", "2001:db8::1", "64"}, std::nullopt},
        RestoreCase{"Off", {"Off", "", "", ""}, std::nullopt},
        RestoreCase{"Empty", {"", "", "", ""}, std::nullopt},
        RestoreCase{"OtherCase", {"automatic", "", "", ""}, std::nullopt}),
    caseName);

// ---- trimSpace ----

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  // No-break space and em space in front; tab, ideographic space and next-line control behind. The
  // space between a and b stays.
  EXPECT_EQ(trimSpace("\xC2\xA0\xE2\x80\x83 a b\t\xE3\x80\x80\xC2\x85"), "a b");
  // The literal is split because a hex escape takes every hex digit that follows, and would
  // swallow the a.
  EXPECT_EQ(trimSpace("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not white space
  EXPECT_EQ(trimSpace(" \n\r\t\v\f"), "");
  // A0 alone is a UTF-8 continuation byte and C2 a lead byte with nothing after it, so neither may
  // be taken for half of a no-break space.
  EXPECT_EQ(trimSpace("\xA0x\xC2"), "\xA0x\xC2");  // stray bytes are not white space
}

}  // namespace
}  // namespace halvex::tunnel
