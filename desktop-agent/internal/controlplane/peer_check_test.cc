/*
 * Feeds ValidatePeer, ValidateLocations and PrintableText good and bad values and mostly compares
 * the exact text that comes back, so a change of wording in the checks shows up here. The peer
 * cases are table driven: each row starts from the accepted answer of goodPeer, applies its own
 * change and states the error expected, or none. Rows share nothing, since the peer is built anew
 * for each.
 */
#include "controlplane/peer_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace halvex::controlplane {
namespace {

using namespace std::string_literals;

// The accepted baseline. Ids, country, city and key are left unset, which ValidatePeer lets
// through, so a row fails for its own change alone.
PeerConfig goodPeer() {
  PeerConfig p;
  p.Gateway.Endpoint = "198.51.100.7:51820";
  p.Client.Address = "10.66.0.2/32";
  p.Client.DNS = {"10.66.0.1", "2001:db8::53"};
  p.Client.AllowedIPs = {"0.0.0.0/0", "::/0"};
  p.Client.MTU = 1420;
  return p;
}

// One row: change edits a fresh goodPeer in place, and name doubles as the test's name, so it must
// be unique and hold only letters, digits and underscores.
struct Case {
  const char* name;
  std::function<void(PeerConfig&)> change;
  std::string error;  // empty: accepted
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ValidatePeerCase : public ::testing::TestWithParam<Case> {};

TEST_P(ValidatePeerCase, Checks) {
  PeerConfig p = goodPeer();
  GetParam().change(p);
  auto st = ValidatePeer(p);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(st) << st.error().text();
  } else {
    // ASSERT, not EXPECT: with an accepted peer there would be no error to read in the next line.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), GetParam().error);
  }
}

// The s suffix keeps the bytes after a NUL, which a plain literal would lose on conversion to
// std::string. The city at the cap has 11 bytes before the filler of 245, exactly 256; the gateway
// id has 257 and fails. The 200-byte address is under that cap, so it gets as far as the address
// check, and the error shows its first 80 bytes. "\xc2\x9b" and "31m" are separate literals
// because the hex escape would otherwise swallow the digits.
INSTANTIATE_TEST_SUITE_P(
    Answers, ValidatePeerCase,
    ::testing::Values(
        Case{"as_sent", [](PeerConfig&) {}, ""},
        Case{"host_name_endpoint", [](PeerConfig& p) { p.Gateway.Endpoint = "gw-1.vpn.example.:65535"; }, ""},
        Case{"ipv6_endpoint", [](PeerConfig& p) { p.Gateway.Endpoint = "[2001:db8::7]:1"; }, ""},
        Case{"ipv6_host_address", [](PeerConfig& p) { p.Client.Address = "fd00:64::2/128"; }, ""},
        Case{"address_without_prefix", [](PeerConfig& p) { p.Client.Address = "10.66.0.2"; }, ""},
        Case{"no_dns_no_allowed_ips", [](PeerConfig& p) { p.Client.DNS.clear(); p.Client.AllowedIPs.clear(); }, ""},
        Case{"endpoint_without_port", [](PeerConfig& p) { p.Gateway.Endpoint = "198.51.100.7"; },
             R"(control plane sent an invalid endpoint "198.51.100.7": want host:port)"},
        Case{"endpoint_port_with_sign", [](PeerConfig& p) { p.Gateway.Endpoint = "198.51.100.7:+51820"; },
             R"(control plane sent an invalid endpoint "198.51.100.7:+51820": port is not a number from 1 to 65535)"},
        Case{"endpoint_host_with_blank", [](PeerConfig& p) { p.Gateway.Endpoint = "gw 1:51820"; },
             R"(control plane sent an invalid endpoint "gw 1:51820": not a host name or address)"},
        Case{"endpoint_unbracketed_ipv6", [](PeerConfig& p) { p.Gateway.Endpoint = "2001:db8::7:51820"; },
             R"(control plane sent an invalid endpoint "2001:db8::7:51820": not a host name or address)"},
        Case{"endpoint_bracketed_name", [](PeerConfig& p) { p.Gateway.Endpoint = "[gw]:51820"; },
             R"(control plane sent an invalid endpoint "[gw]:51820": not an IPv6 address in brackets)"},
        Case{"allowed_ip_prefix_too_long", [](PeerConfig& p) { p.Client.AllowedIPs = {"10.0.0.0/33"}; },
             R"(control plane sent an invalid allowedIPs entry "10.0.0.0/33": not an address/prefix)"},
        Case{"allowed_ip_without_prefix", [](PeerConfig& p) { p.Client.AllowedIPs = {"10.0.0.1"}; },
             R"(control plane sent an invalid allowedIPs entry "10.0.0.1": not an address/prefix)"},
        Case{"too_many_dns_servers", [](PeerConfig& p) { p.Client.DNS.assign(17, "10.66.0.1"); },
             "control plane sent 17 DNS servers; at most 16 are accepted"},
        // Values that parse as far as their first NUL, or carry resolver lines.
        Case{"dns_with_nul_and_resolver_lines",
             [](PeerConfig& p) { p.Client.DNS = {"10.64.0.1\0\nsearch ev.il\noptions ndots:9"s}; },
             R"(control plane sent an invalid DNS server "10.64.0.1\x00\nsearch ev.il\noptions ndots:9": holds a control character)"},
        Case{"address_with_nul", [](PeerConfig& p) { p.Client.Address = "10.66.0.2/32\0/8"s; },
             R"(control plane sent an invalid address "10.66.0.2/32\x00/8": holds a control character)"},
        Case{"allowed_ip_with_nul", [](PeerConfig& p) { p.Client.AllowedIPs = {"::/0", "0.0.0.0/0\0"s}; },
             R"(control plane sent an invalid allowedIPs entry "0.0.0.0/0\x00": holds a control character)"},
        Case{"endpoint_with_tab", [](PeerConfig& p) { p.Gateway.Endpoint = "198.51.100.7:51820\t"; },
             R"(control plane sent an invalid endpoint "198.51.100.7:51820\x09": holds a control character)"},
        Case{"city_with_c1_control", [](PeerConfig& p) { p.Gateway.City = "Lisboa\xc2\x9b" "31m"; },
             R"(control plane sent an invalid gateway city "Lisboa\xc2\x9b31m": holds a control character)"},
        Case{"peer_id_with_delete", [](PeerConfig& p) { p.PeerID = "peer\x7f"; },
             R"(control plane sent an invalid peer id "peer\x7f": holds a control character)"},
        Case{"city_with_accents_at_the_cap", [](PeerConfig& p) { p.Gateway.City = "S\xc3\xa3o Paulo " + std::string(245, 'x'); }, ""},
        Case{"gateway_id_over_the_cap", [](PeerConfig& p) { p.Gateway.ID = std::string(257, 'g'); },
             "control plane sent an invalid gateway id \"" + std::string(80, 'g') + "...\": longer than 256 bytes"},
        Case{"long_value_is_cut_in_the_error", [](PeerConfig& p) { p.Client.Address = std::string(200, 'a'); },
             "control plane sent an invalid address \"" + std::string(80, 'a') + "...\": not an IP address"}),
    [](const auto& i) { return std::string(i.param.name); });

// ValidateLocations is a template and needs just these three members, so a local type will do.
struct Loc {
  std::string id, country, name;
};

TEST(ValidateLocations, RefusesControlsLengthAndCount) {
  std::vector<Loc> list{{"br-sao", "BR", "S\xc3\xa3o Paulo"}, {"pt-lis", "PT", "Lisboa"}};
  EXPECT_TRUE(ValidateLocations(list));
  list[1].name = "Lis\x1b[2Jboa";
  auto st = ValidateLocations(list);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), R"(control plane sent an invalid location name "Lis\x1b[2Jboa": holds a control character)");
  // The name is put right again, so that the id is the one thing left to refuse.
  list[1].name = "Lisboa";
  list[0].id = std::string(3u << 20, 'a');  // a 3 MiB id
  EXPECT_FALSE(ValidateLocations(list));
  // One entry over the limit, with valid texts, so the count alone causes the refusal.
  std::vector<Loc> many(kMaxLocations + 1, Loc{"x", "XX", "X"});
  st = ValidateLocations(many);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "control plane sent 513 locations; at most 512 are accepted");
}

TEST(PrintableText, CutsOnACharacterAndBlanksControls) {
  // ESC, the two-byte C1 and the NUL each become one blank; the third blank before "here" was in
  // the text already.
  EXPECT_EQ(PrintableText("no \x1b[31mred\xc2\x9b\0 here"s), "no  [31mred   here");
  // 255 ASCII bytes then a two-byte character across the cap: the character goes whole.
  std::string s = std::string(255, 'a') + "\xc3\xa3" + std::string(100, 'b');
  EXPECT_EQ(PrintableText(s), std::string(255, 'a'));
  // A cut between ASCII characters needs no step back, so all 256 bytes stay.
  EXPECT_EQ(PrintableText(std::string(300, 'z')).size(), kMaxText);
}

}  // namespace
}  // namespace halvex::controlplane
