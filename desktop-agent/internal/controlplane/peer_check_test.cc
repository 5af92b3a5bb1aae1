#include "controlplane/peer_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace halvex::controlplane {
namespace {

PeerConfig goodPeer() {
  PeerConfig p;
  p.Gateway.Endpoint = "198.51.100.7:51820";
  p.Client.Address = "10.66.0.2/32";
  p.Client.DNS = {"10.66.0.1", "2001:db8::53"};
  p.Client.AllowedIPs = {"0.0.0.0/0", "::/0"};
  p.Client.MTU = 1420;
  return p;
}

struct Case {
  const char* name;
  std::function<void(PeerConfig&)> change;
  std::string error;  // empty: accepted
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ValidatePeerCase : public ::testing::TestWithParam<Case> {};

TEST_P(ValidatePeerCase, Checks) {
  PeerConfig p = goodPeer();
  GetParam().change(p);
  auto st = ValidatePeer(p);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(st) << st.error().text();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), GetParam().error);
  }
}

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
        Case{"tcp_endpoint_beside_the_endpoint", [](PeerConfig& p) { p.Gateway.TcpEndpoint = "gw-1.vpn.example:443"; },
             ""},
        Case{"tcp_endpoint_empty", [](PeerConfig& p) { p.Gateway.TcpEndpoint = ""; },
             R"(control plane sent an invalid tcpEndpoint "": want host:port)"},
        Case{"tcp_endpoint_port_zero", [](PeerConfig& p) { p.Gateway.TcpEndpoint = "198.51.100.7:0"; },
             R"(control plane sent an invalid tcpEndpoint "198.51.100.7:0": port is not a number from 1 to 65535)"},
        Case{"tcp_endpoint_with_newline", [](PeerConfig& p) { p.Gateway.TcpEndpoint = "gw\nendpoint=1.2.3.4:443"; },
             R"(control plane sent an invalid tcpEndpoint "gw\nendpoint=1.2.3.4:443": not a host name or address)"},
        Case{"allowed_ip_prefix_too_long", [](PeerConfig& p) { p.Client.AllowedIPs = {"10.0.0.0/33"}; },
             R"(control plane sent an invalid allowedIPs entry "10.0.0.0/33": not an address/prefix)"},
        Case{"allowed_ip_without_prefix", [](PeerConfig& p) { p.Client.AllowedIPs = {"10.0.0.1"}; },
             R"(control plane sent an invalid allowedIPs entry "10.0.0.1": not an address/prefix)"},
        Case{"too_many_dns_servers", [](PeerConfig& p) { p.Client.DNS.assign(17, "10.66.0.1"); },
             "control plane sent 17 DNS servers; at most 16 are accepted"},
        Case{"long_value_is_cut_in_the_error", [](PeerConfig& p) { p.Client.Address = std::string(200, 'a'); },
             "control plane sent an invalid address \"" + std::string(80, 'a') + "...\": not an IP address"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace halvex::controlplane
