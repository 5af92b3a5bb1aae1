// The connect's fallback from UDP to the gateway's TCP relay, with a fake
// tunnel whose handshake comes over the transport the test decides.
#include <gtest/gtest.h>

#include "agent/testing.h"

namespace halvex::agent {
namespace {

using testing::AgentHarness;
using testing::FakeControlPlane;
using testing::TunnelLog;

struct TransportCase {
  const char* name;
  bool tcpEndpoint;  // the peer answer carries one
  bool udpAnswers;
  bool tcpAnswers;
  bool connected;
  int useTcp;            // fallbacks tried
  const char* transport;  // in STATUS
  bool relayReached = false;
  // A failed connect's error: UDP blocked and a gateway gone look alike, unless
  // the relay took the connection and the gateway was still silent.
  const char* error = "no handshake with the gateway (UDP 51820 blocked on this network?)";
};
void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }

class ConnectTransport : public ::testing::TestWithParam<TransportCase> {};

TEST_P(ConnectTransport, TcpOnlyWhenUdpStaysSilentAndTheGatewayHasARelay) {
  const TransportCase& c = GetParam();
  FakeControlPlane cp;
  std::string body = FakeControlPlane::peerAnswer(keys::Generate()->Public.Base64());
  if (c.tcpEndpoint) {
    const std::string ep = R"("endpoint":"192.0.2.10:51820",)";
    body.insert(body.find(ep) + ep.size(), R"("tcpEndpoint":"192.0.2.10:443",)");
  }
  cp.peerBody = body;
  auto log = std::make_shared<TunnelLog>();
  log->handshake = c.udpAnswers;
  log->tcpAnswers = c.tcpAnswers;
  log->relayReached = c.relayReached;
  AgentHarness h(cp.url(), testing::fakeOptions(log));
  const std::string answer = h.send("{\"type\":\"CONNECT\"}\n");
  if (c.connected) {
    EXPECT_EQ(answer, "{\"type\":\"CONNECT_RESULT\",\"success\":true}\n");
  } else {
    EXPECT_EQ(answer, std::string(R"({"type":"CONNECT_RESULT","success":false,"error":")") + c.error + "\"}\n");
  }
  ASSERT_EQ(log->ups.size(), 1u);
  EXPECT_EQ(log->ups[0].TcpEndpoint, c.tcpEndpoint ? "192.0.2.10:443" : "");
  EXPECT_EQ(log->useTcp, c.useTcp);
  const std::string status = h.send("{\"type\":\"GET_STATUS\"}\n");
  if (*c.transport) {
    EXPECT_NE(status.find(std::string(R"("transport":")") + c.transport + "\""), std::string::npos) << status;
  } else {
    EXPECT_EQ(status.find("transport"), std::string::npos) << status;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectTransport,
    ::testing::Values(TransportCase{"udp_answers", true, true, true, true, 0, ""},
                      TransportCase{"udp_blocked_tcp_answers", true, false, true, true, 1, "tcp"},
                      TransportCase{"both_blocked", true, false, false, false, 1, ""},
                      TransportCase{"relay_reached_gateway_silent", true, false, false, false, 1, "", true,
                                    "no handshake with the gateway: the gateway stopped answering "
                                    "(its TCP relay took the connection)"},
                      TransportCase{"udp_blocked_no_relay", false, false, true, false, 0, ""}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace halvex::agent
