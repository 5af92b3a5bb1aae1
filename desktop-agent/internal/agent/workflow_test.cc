/*
 * Runs a whole agent against a fake control plane and a fake tunnel and checks what a user would
 * see: reply lines, status and the stored state. A test sets the answers of the fakes first, then
 * builds the harness with their address and options, and finally sends JSON lines or calls the
 * agent directly. The tunnel log works in both directions: it tells the fake tunnel how to behave
 * and records each Up and Down for the checks. Tests of overlapping requests start the connect on
 * a second thread and hold it there by withholding the handshake.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "agent/testing.h"

namespace halvex::agent {
namespace {

using testing::AgentHarness;
using testing::FakeControlPlane;
using testing::HttpServer;
using testing::TunnelLog;

// Makes a fresh, well-formed public key on each call. The agent refuses a peer answer without one,
// so a hand-built answer needs it too if the test is about some other field.
std::string gatewayKey() { return keys::Generate()->Public.Base64(); }

// Gives each test its own log and control plane, so counts such as the number of peer requests
// start from zero. Both are members and the harness is a local of the test body, so the agent is
// gone before the fakes it talks to.
class Workflow : public ::testing::Test {
 protected:
  // Installs a valid peer answer before the test body runs. A test that wants a bad one just
  // overwrites the body afterwards.
  void SetUp() override { cp.peerBody = FakeControlPlane::peerAnswer(gatewayKey()); }
  // Shared with the options given to the agent, so the test and the fake tunnel look at the same
  // object. Once a connect runs on another thread, changes to it are made under its mutex.
  std::shared_ptr<TunnelLog> log = std::make_shared<TunnelLog>();
  FakeControlPlane cp;
};

// The public address once the background query has filled it in (2 s at most).
std::optional<std::string> waitForPublicIp(Agent& a) {
  // Empty until a status carries an address, and still empty when the time is up: callers have to
  // check it before they read the text.
  std::optional<std::string> ip;
  for (int i = 0; i < 100 && !ip; ++i) {
    ip = a.status().publicIp;
    if (!ip) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ip;
}

TEST_F(Workflow, ConnectSucceedsAndStatusShowsGatewayCountersAndPublicIp) {
  // The leading space and the trailing newline are deliberate: the status checked below must hold
  // the bare address.
  HttpServer echo([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(" 203.0.113.9\n", "text/plain"); });
  });
  auto opts = testing::fakeOptions(log);
  opts.publicIPURL = echo.url() + "/";
  // These two numbers must come back as rxBytes and txBytes, which shows that the status reads the
  // counters from the tunnel.
  log->rx = 92;
  log->tx = 148;
  AgentHarness h(cp.url(), opts);
  EXPECT_EQ(h.send("{\"type\":\"CONNECT\",\"location\":\"BR\"}\n"), "{\"type\":\"CONNECT_RESULT\",\"success\":true}\n");
  // Compares the whole request body, so the order of the keys counts, and only the public half of
  // the device pair may appear in it.
  EXPECT_EQ(cp.peerBodies.at(0), R"({"location":"BR","publicKey":")" + h.agent->devicePair().Public.Base64() + "\"}");
  // After a successful connect the file holds both the location and the wish for a tunnel.
  EXPECT_EQ(*readFile(joinPath(h.dir(), "state.json")), R"({"location":"BR","tunnelWanted":true})");

  // Stops the test here if there was no Up, since the next line reads the first entry.
  ASSERT_EQ(log->ups.size(), 1u);
  const auto& c = log->ups[0];
  // The private half goes to the tunnel configuration, while the public half of the same pair went
  // to the control plane above.
  EXPECT_EQ(c.PrivateKey, h.agent->devicePair().Private);
  EXPECT_EQ(c.Endpoint, "192.0.2.10:51820");
  EXPECT_EQ(c.Address, "10.64.0.2/32");
  EXPECT_EQ(c.DNS, std::vector<std::string>{"10.64.0.1"});
  EXPECT_EQ(c.AllowedIPs, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(c.MTU, 1420);
  EXPECT_EQ(c.BackupPath, joinPath(h.dir(), "dns-backup.json"));

  // Declared outside the loop so that the last reply is still compared, and shown on a mismatch,
  // when the address has not arrived after 100 tries.
  std::string status;
  for (int i = 0; i < 100; ++i) {  // the public address arrives on its own task
    status = h.send("{\"type\":\"GET_STATUS\"}\n");
    if (status.find("publicIp") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  // The exact text also pins the order of the fields and that no error field appears while
  // connected.
  EXPECT_EQ(status,
            R"({"type":"STATUS","state":"CONNECTED","connected":true,"location":"BR","gatewayId":"gw-sp-1",)"
            R"("city":"São Paulo","publicIp":"203.0.113.9","handshakeAt":"2025-12-15T03:00:00Z","rxBytes":92,)"
            R"("txBytes":148,"version":"0.2.0"})" "\n");

  EXPECT_EQ(h.send("{\"type\":\"DISCONNECT\"}\n"), "{\"type\":\"DISCONNECT_RESULT\",\"success\":true}\n");
  EXPECT_EQ(log->downs, 1);
  // Everything that belonged to the connection is gone from the reply: gateway, city, public
  // address, handshake time and counters. The chosen location stays.
  EXPECT_EQ(h.send("{\"type\":\"GET_STATUS\"}\n"),
            R"({"type":"STATUS","state":"READY","connected":false,"location":"BR","version":"0.2.0"})" "\n");
}

// One row of the failure table. The status, body, Up error and handshake flag set up the fakes;
// the error text and the two counts are what the test expects.
struct FailCase {
  const char* name;
  int peerStatus;
  std::string peerBody;  // empty: the valid answer
  // Text the fake Up fails with; rows that leave it empty get past Up or fail before it.
  std::string upError;
  bool handshake;
  std::string error;
  // Counts calls of Up, including one that fails: the row "up_fails" expects 1 here and 0 downs.
  int ups;
  int downs;
};
// googletest finds this overload by argument lookup and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class ConnectFailure : public Workflow, public ::testing::WithParamInterface<FailCase> {};

// Plays one row through CONNECT and checks that the reply, the status and the tunnel log agree on
// the failure, then that DISCONNECT leads back to READY.
TEST_P(ConnectFailure, EndsInErrorWithNothingLeftUp) {
  const FailCase& f = GetParam();
  cp.peerStatus = f.peerStatus;
  // An empty body in the row keeps the valid answer installed by SetUp.
  if (!f.peerBody.empty()) cp.peerBody = f.peerBody;
  log->upError = f.upError;
  log->handshake = f.handshake;
  AgentHarness h(cp.url(), testing::fakeOptions(log));
  // The text is quoted the way JSON needs it, so a row can state its error as plain text.
  EXPECT_EQ(h.send("{\"type\":\"CONNECT\"}\n"),
            R"({"type":"CONNECT_RESULT","success":false,"error":)" + json::quote(f.error) + "}\n");
  auto st = h.agent->status();
  EXPECT_EQ(st.state, "ERROR");
  EXPECT_EQ(st.error, f.error);
  // A gateway from the failed attempt must not linger in the status, even where the peer request
  // itself succeeded.
  EXPECT_FALSE(st.gatewayId.has_value());
  EXPECT_EQ(static_cast<int>(log->ups.size()), f.ups);
  // An Up that failed is not followed by a Down, but a tunnel that came up without a handshake has
  // to be taken down: compare the last two rows.
  EXPECT_EQ(log->downs, f.downs);
  // A DISCONNECT after a failure clears the error.
  h.send("{\"type\":\"DISCONNECT\"}\n");
  // The CONNECT named no location, so the one shown is the default, US.
  EXPECT_EQ(h.send("{\"type\":\"GET_STATUS\"}\n"),
            R"({"type":"STATUS","state":"READY","connected":false,"location":"US","version":"0.2.0"})" "\n");
}

// The rows follow the steps of a connect: the control plane refuses, the gateway key is missing,
// Up fails, the handshake does not come. The first three end before any Up. In
// "forbidden_without_body" the body is no JSON, so the error text stops after "403 " with its
// trailing space.
INSTANTIATE_TEST_SUITE_P(
    Steps, ConnectFailure,
    ::testing::Values(
        FailCase{"forbidden", 403, R"({"error":"invalid access code"})", "", true,
                 "control plane POST /api/v1/peers: 403 invalid access code", 0, 0},
        FailCase{"forbidden_without_body", 403, "<html>", "", true, "control plane POST /api/v1/peers: 403 ", 0, 0},
        FailCase{"gateway_key_missing", 200, R"({"gateway":{"id":"g"},"client":{}})", "", true,
                 "gateway public key: invalid WireGuard key", 0, 0},
        FailCase{"up_fails", 200, "", "no default route: is the computer offline?", true,
                 "no default route: is the computer offline?", 1, 0},
        FailCase{"no_handshake", 200, "", "", false,
                 "no handshake with the gateway (UDP 51820 blocked on this network?)", 1, 1}),
    [](const auto& p) { return std::string(p.param.name); });

// Every value of the peer answer that reaches the engine, the interface, the
// routes or the resolver is checked before Up: a bad one ends in ERROR with a
// clear text, and nothing on the host is touched.
struct BadPeerCase {
  // The defaults below form a valid answer, so a row names just the field it spoils and the error
  // it expects. That way the error can come from no other field.
  const char* name;
  // Held as plain text and quoted by the test, so a row can put real control characters or raw
  // bytes in it.
  std::string endpoint = "192.0.2.10:51820";
  std::string address = R"("10.64.0.2/32")";
  std::string dns = R"(["10.64.0.1"])";
  std::string allowed = R"(["0.0.0.0/0","::/0"])";
  std::string mtu = "1420";
  std::string error;
};
void PrintTo(const BadPeerCase& c, std::ostream* os) { *os << c.name; }

class BadPeerAnswer : public Workflow, public ::testing::WithParamInterface<BadPeerCase> {};

// Sends CONNECT with one spoiled value and checks that the reply, the status and the log name it,
// while the tunnel and the resolver backup stay untouched.
TEST_P(BadPeerAnswer, IsRefusedBeforeAnythingIsApplied) {
  const BadPeerCase& c = GetParam();
  // Assembles the answer by hand because the values have to go in unaltered. The key is valid, so
  // the connect gets as far as the value under test.
  cp.peerBody = R"({"peerId":"p1","gateway":{"id":"gw","endpoint":)" + json::quote(c.endpoint) + R"(,"publicKey":")" +
                gatewayKey() + R"("},"client":{"address":)" + c.address + R"(,"dns":)" + c.dns + R"(,"allowedIPs":)" +
                c.allowed + R"(,"mtu":)" + c.mtu + "}}";
  // Built before the capture starts, so output from starting the agent does not count towards the
  // one line expected below.
  AgentHarness h(cp.url(), testing::fakeOptions(log));
  ::testing::internal::CaptureStderr();
  std::string answer = h.send("{\"type\":\"CONNECT\"}\n");
  // Ends the capture right after the reply, which makes the text hold what the connect attempt
  // logged.
  std::string logged = ::testing::internal::GetCapturedStderr();
  // Quoting matters here: the error holds a backslash and an n as two characters, and the
  // backslash is doubled inside the JSON reply.
  EXPECT_EQ(answer, R"({"type":"CONNECT_RESULT","success":false,"error":)" + json::quote(c.error) + "}\n");
  EXPECT_EQ(h.agent->status().state, "ERROR");
  EXPECT_EQ(h.agent->status().error, c.error);
  EXPECT_TRUE(log->ups.empty()) << "the tunnel was brought up";
  EXPECT_EQ(log->downs, 0);
  // The backup would be the trace of a changed resolver, so its absence shows that the DNS
  // settings were left alone.
  EXPECT_FALSE(std::filesystem::exists(joinPath(h.dir(), "dns-backup.json")));
  // One newline in total also proves that a newline inside the bad value was escaped before it
  // reached the log.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;  // "connect failed: …" as one line
}

INSTANTIATE_TEST_SUITE_P(
    Values, BadPeerAnswer,
    ::testing::Values(
        BadPeerCase{.name = "newline_in_allowed_ip",
                    .allowed = R"(["0.0.0.0/0","10.0.0.0/8\nendpoint=198.51.100.66:53"])",
                    .error = R"(control plane sent an invalid allowedIPs entry "10.0.0.0/8\nendpoint=198.51.100.66:53": holds a control character)"},
        BadPeerCase{.name = "newline_in_port",
                    .endpoint = "192.0.2.10:51820\nendpoint=198.51.100.66:53",
                    .error = R"(control plane sent an invalid endpoint "192.0.2.10:51820\nendpoint=198.51.100.66:53": holds a control character)"},
        BadPeerCase{.name = "newline_at_port_end", .endpoint = "192.0.2.10:51820\n",
                    .error = R"(control plane sent an invalid endpoint "192.0.2.10:51820\n": holds a control character)"},
        BadPeerCase{.name = "port_zero", .endpoint = "192.0.2.10:0",
                    .error = R"(control plane sent an invalid endpoint "192.0.2.10:0": port is not a number from 1 to 65535)"},
        BadPeerCase{.name = "port_65536", .endpoint = "192.0.2.10:65536",
                    .error = R"(control plane sent an invalid endpoint "192.0.2.10:65536": port is not a number from 1 to 65535)"},
        BadPeerCase{.name = "port_not_a_number", .endpoint = "192.0.2.10:abc",
                    .error = R"(control plane sent an invalid endpoint "192.0.2.10:abc": port is not a number from 1 to 65535)"},
        BadPeerCase{.name = "address_slash_24", .address = R"("10.64.0.2/24")",
                    .error = R"(control plane sent an invalid address "10.64.0.2/24": must be a single host (/32 or /128))"},
        BadPeerCase{.name = "ipv6_address_slash_64", .address = R"("fd00:64::2/64")",
                    .error = R"(control plane sent an invalid address "fd00:64::2/64": must be a single host (/32 or /128))"},
        BadPeerCase{.name = "address_missing", .address = "null",
                    .error = R"(control plane sent an invalid address "": not an IP address)"},
        BadPeerCase{.name = "dns_with_resolver_option", .dns = R"(["10.64.0.1\noptions ndots:15"])",
                    .error = R"(control plane sent an invalid DNS server "10.64.0.1\noptions ndots:15": holds a control character)"},
        // inet_pton stops at a NUL: what follows it must not reach the resolver file.
        BadPeerCase{.name = "dns_nul_then_resolver_lines", .dns = R"(["10.64.0.1\u0000\nsearch ev.il\noptions ndots:9"])",
                    .error = R"(control plane sent an invalid DNS server "10.64.0.1\x00\nsearch ev.il\noptions ndots:9": holds a control character)"},
        BadPeerCase{.name = "address_nul", .address = R"("10.64.0.2/32\u0000/8")",
                    .error = R"(control plane sent an invalid address "10.64.0.2/32\x00/8": holds a control character)"},
        BadPeerCase{.name = "allowed_ip_nul", .allowed = R"(["0.0.0.0/0\u0000", "::/0"])",
                    .error = R"(control plane sent an invalid allowedIPs entry "0.0.0.0/0\x00": holds a control character)"},
        BadPeerCase{.name = "endpoint_c1_control", .endpoint = "192.0.2.10:51820\xc2\x85",
                    .error = R"(control plane sent an invalid endpoint "192.0.2.10:51820\xc2\x85": holds a control character)"},
        BadPeerCase{.name = "dns_host_name", .dns = R"(["dns.example"])",
                    .error = R"(control plane sent an invalid DNS server "dns.example": not an IP address)"},
        BadPeerCase{.name = "mtu_too_small", .mtu = "68",
                    .error = "control plane sent an invalid MTU 68: must be from 576 to 9000"},
        BadPeerCase{.name = "mtu_too_large", .mtu = "65536",
                    .error = "control plane sent an invalid MTU 65536: must be from 576 to 9000"},
        BadPeerCase{.name = "mtu_missing", .mtu = "null",
                    .error = "control plane sent an invalid MTU 0: must be from 576 to 9000"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Workflow, AnswerNotJsonReportsDecoderText) {
  cp.peerBody = "not json";
  AgentHarness h(cp.url(), testing::fakeOptions(log));
  // The result converts to false on failure, despite the variable's name, and then carries the
  // error.
  auto err = h.agent->Connect("");
  ASSERT_FALSE(err);
  // A search from the right that may start no later than position 0 is a prefix test. The rest of
  // the text belongs to the parser and is left open.
  EXPECT_EQ(err.error().text().rfind("invalid JSON", 0), 0u) << err.error().text();
}

TEST_F(Workflow, ControlPlaneUnreachable) {
  // Replaces the fake's address with a loopback port where no server of this test listens, so the
  // connection itself fails.
  AgentHarness h("http://127.0.0.1:1", testing::fakeOptions(log));
  auto err = h.agent->Connect("");
  ASSERT_FALSE(err);
  // Only the prefix is fixed, because the reason after it comes from the network library and the
  // system.
  EXPECT_EQ(err.error().text().rfind("control plane unreachable: ", 0), 0u) << err.error().text();
  EXPECT_TRUE(log->ups.empty());
}

// Status must be answered while a connect is still waiting, and must already show the gateway from
// the peer answer.
TEST_F(Workflow, StatusAnswersAtOnceWhileConnectingAndShowsGateway) {
  // Without a handshake the connect stays in its waiting phase until the flag is turned on below.
  log->handshake = false;
  auto opts = testing::fakeOptions(log);
  // Longer than the 200 pauses of 10 ms in the polling loop, about 2 s, so the attempt does not
  // time out while the test is still looking.
  opts.handshakeWait = std::chrono::milliseconds(3000);
  AgentHarness h(cp.url(), opts);
  // Runs the blocking send on its own thread. The future is declared after the harness and its
  // destructor waits for the task, so the reference to the harness stays valid even if a check
  // ends the test early.
  auto connecting = std::async(std::launch::async, [&] { return h.send("{\"type\":\"CONNECT\"}\n"); });
  std::string st;
  for (int i = 0; i < 200; ++i) {
    st = h.send("{\"type\":\"GET_STATUS\"}\n");
    // The gateway id appears once the peer answer has been taken in, which marks the moment the
    // test wants to see.
    if (st.find("gatewayId") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still CONNECTING, so gateway and city are there, but no handshake time, counters or public
  // address.
  EXPECT_EQ(st, R"({"type":"STATUS","state":"CONNECTING","connected":false,"location":"US","gatewayId":"gw-sp-1",)"
                R"("city":"São Paulo","version":"0.2.0"})" "\n");
  {
    // The connect is running on the other thread, so the flag changes under the log's mutex.
    std::lock_guard lk(log->mu);
    log->handshake = true;
  }
  // Waits for the task. Success shows that a handshake arriving during the wait is noticed.
  EXPECT_EQ(connecting.get(), "{\"type\":\"CONNECT_RESULT\",\"success\":true}\n");
}

// The user's DISCONNECT does not wait out the handshake: the attempt stops.
TEST_F(Workflow, DisconnectDuringConnectCancelsItAndEndsReady) {
  log->handshake = false;
  auto opts = testing::fakeOptions(log);
  // Far beyond what the test should take: a connect that ended by timeout would give the handshake
  // error instead of the cancellation text expected below.
  opts.handshakeWait = std::chrono::milliseconds(20000);
  AgentHarness h(cp.url(), opts);
  auto connecting = std::async(std::launch::async, [&] { return h.send("{\"type\":\"CONNECT\"}\n"); });
  while (cp.peerRequests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Sent from this thread while the CONNECT is still pending on the other, after the control plane
  // has seen its request.
  std::string disc = h.send("{\"type\":\"DISCONNECT\"}\n");
  // The interrupted CONNECT gets a reply of its own that names the disconnect as the reason.
  EXPECT_EQ(connecting.get(),
            R"({"type":"CONNECT_RESULT","success":false,"error":"canceled: a disconnect was requested"})" "\n");
  EXPECT_EQ(disc, "{\"type\":\"DISCONNECT_RESULT\",\"success\":true}\n");
  EXPECT_EQ(h.agent->status().state, "READY");
  // The cancelled attempt and the DISCONNECT together take the tunnel down once, not twice.
  EXPECT_EQ(log->downs, 1);
}

// A resolver that cannot be put back (read-only file) is no success: the
// answer and STATUS say so, a second DISCONNECT tries again, and the agent
// keeps retrying by itself until the restore goes through.
TEST_F(Workflow, FailedRestoreIsReportedAndRetriedUntilItWorks) {
  // The switch and the counter are held by shared pointers which the callback copies, and are
  // atomic because the agent also restores from its own retry task.
  auto readOnly = std::make_shared<std::atomic<bool>>(false);
  auto attempts = std::make_shared<std::atomic<int>>(0);
  auto opts = testing::fakeOptions(log);
  opts.restoreNetwork = [readOnly, attempts](const std::string&) -> Status {
    // Counted before the outcome is chosen, so failed attempts show up as well.
    ++*attempts;
    if (*readOnly) return fail("write /etc/resolv.conf: read-only file system");
    return {};
  };
  AgentHarness h(cp.url(), opts);
  // The switch is still off here, so a restore made at start or during the connect cannot fail;
  // only the disconnect meets the error.
  ASSERT_EQ(h.send("{\"type\":\"CONNECT\"}\n"), "{\"type\":\"CONNECT_RESULT\",\"success\":true}\n");
  *readOnly = true;
  const std::string error = "network settings not restored (retrying): write /etc/resolv.conf: read-only file system";
  EXPECT_EQ(h.send("{\"type\":\"DISCONNECT\"}\n"),
            R"({"type":"DISCONNECT_RESULT","success":false,"error":")" + error + "\"}\n");
  // The state is READY because the tunnel is down; the unfinished restore shows in the error
  // alone.
  EXPECT_EQ(h.agent->status().state, "READY");
  EXPECT_EQ(h.agent->status().error, error);
  // Taken after the first DISCONNECT. The later check asks for more than this, not for one more,
  // since the agent's own retries may add to it.
  int before = attempts->load();
  EXPECT_EQ(h.send("{\"type\":\"DISCONNECT\"}\n"),
            R"({"type":"DISCONNECT_RESULT","success":false,"error":")" + error + "\"}\n");
  EXPECT_GT(attempts->load(), before) << "a second DISCONNECT tries again";

  *readOnly = false;
  // The retries come after 1 s, 2 s, ...: wait for the error to clear (bounded).
  for (int i = 0; i < 400 && !h.agent->status().error.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // Reached when the error has cleared or after 400 pauses of 25 ms, about 10 s. The exact reply
  // proves the error field is gone without another DISCONNECT.
  EXPECT_EQ(h.send("{\"type\":\"GET_STATUS\"}\n"),
            R"({"type":"STATUS","state":"READY","connected":false,"location":"US","version":"0.2.0"})" "\n");
}

TEST_F(Workflow, ConnectWhileConnectedTearsDownAndRequestsNewPeer) {
  AgentHarness h(cp.url(), testing::fakeOptions(log));
  ASSERT_TRUE(h.agent->Connect("BR"));
  // An empty location means the stored one: the state file checked at the end still says BR.
  ASSERT_TRUE(h.agent->Connect(""));
  EXPECT_EQ(cp.peerRequests(), 2u);
  // The first tunnel is taken down before the second comes up; the second is still running here.
  EXPECT_EQ(log->downs, 1);
  EXPECT_EQ(*readFile(joinPath(h.dir(), "state.json")), R"({"location":"BR","tunnelWanted":true})");
}

// "state.json" keeps the chosen location and whether the tunnel is wanted; a
// CONNECT without a location changes only the second, once.
TEST_F(Workflow, ConnectWithoutLocationWritesOnlyTheWish) {
  AgentHarness h(cp.url(), testing::fakeOptions(log));
  const std::string path = joinPath(h.dir(), "state.json");
  // With nothing stored the default US is used, written to the file and sent to the control plane.
  ASSERT_TRUE(h.agent->Connect(""));
  EXPECT_EQ(*readFile(path), R"({"location":"US","tunnelWanted":true})");
  EXPECT_NE(cp.peerBodies.at(0).find(R"("location":"US")"), std::string::npos);
  // Deleting the file makes a write visible: if the second connect saved anything, the file would
  // be back.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(h.agent->Connect(""));
  EXPECT_FALSE(readFile(path)) << "nothing changed, nothing written";
  // This does change the wish from true to false, so the file is written again, with the location
  // kept.
  ASSERT_TRUE(h.agent->Disconnect());
  EXPECT_EQ(*readFile(path), R"({"location":"US","tunnelWanted":false})");
}

TEST_F(Workflow, SetLocationWhileConnectedReconnectsOnlyWhenItChanges) {
  AgentHarness h(cp.url(), testing::fakeOptions(log));
  ASSERT_TRUE(h.agent->Connect("BR"));
  // The same location again is a success that does nothing: the number of peer requests stays at
  // 1.
  EXPECT_EQ(h.send("{\"type\":\"SET_LOCATION\",\"location\":\"BR\"}\n"),
            "{\"type\":\"SET_LOCATION_RESULT\",\"success\":true}\n");
  EXPECT_EQ(cp.peerRequests(), 1u);
  // Changed after the first connect, so only the reconnect for DE meets the 503.
  cp.peerStatus = 503;
  cp.peerBody = R"({"error":"no capacity"})";
  // The reply waits for the reconnect and reports its failure as the result of SET_LOCATION.
  EXPECT_EQ(h.send("{\"type\":\"SET_LOCATION\",\"location\":\"DE\"}\n"),
            R"({"type":"SET_LOCATION_RESULT","success":false,"error":"control plane POST /api/v1/peers: 503 no capacity"})"
            "\n");
  EXPECT_EQ(cp.peerRequests(), 2u);
  EXPECT_NE(cp.peerBodies.at(1).find(R"("location":"DE")"), std::string::npos);
  auto st = h.agent->status();
  EXPECT_EQ(st.state, "ERROR");
  // The new choice is kept although the connect for it failed.
  EXPECT_EQ(*st.location, "DE");
  // The failed attempt ended the wish: no later start tries it again.
  EXPECT_EQ(*readFile(joinPath(h.dir(), "state.json")), R"({"location":"DE","tunnelWanted":false})");
}

TEST_F(Workflow, SetLocationWhileConnectingStoresWithoutReconnecting) {
  log->handshake = false;
  auto opts = testing::fakeOptions(log);
  opts.handshakeWait = std::chrono::milliseconds(3000);
  AgentHarness h(cp.url(), opts);
  auto connecting = std::async(std::launch::async, [&] { return h.agent->Connect("BR"); });
  while (cp.peerRequests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Succeeds at once while the other thread is still waiting for its handshake; the status shows
  // the new choice straight away.
  EXPECT_TRUE(h.agent->SetLocation("DE"));
  EXPECT_EQ(*h.agent->status().location, "DE");
  {
    std::lock_guard lk(log->mu);
    log->handshake = true;
  }
  EXPECT_TRUE(connecting.get());
  // The running attempt finishes with the location it began with: one request, for BR, while DE is
  // merely stored for later.
  EXPECT_EQ(cp.peerRequests(), 1u);
  EXPECT_NE(cp.peerBodies.at(0).find(R"("location":"BR")"), std::string::npos);
  EXPECT_EQ(*h.agent->status().location, "DE");
}

TEST_F(Workflow, PublicIpIsCutAt64BytesAndDroppedAfterDisconnect) {
  // Lets the test decide when the second public address query gets its answer.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  HttpServer echo([&](httplib::Server& s) {
    s.Get("/", [&](const httplib::Request&, httplib::Response& res) {
      // The counter is read before it is raised, so the second request is the one that sees 1 and
      // waits. The 5 s limit keeps a failing test from hanging.
      if (calls++ == 1) released.wait_for(std::chrono::seconds(5));
      // Two spaces and 70 digits make 72 bytes. Cutting at 64 leaves two spaces and 62 digits, and
      // trimming then leaves 62; trimming first would have left 64.
      res.set_content("  " + std::string(70, '7'), "text/plain");
    });
  });
  auto opts = testing::fakeOptions(log);
  opts.publicIPURL = echo.url() + "/";
  AgentHarness h(cp.url(), opts);
  ASSERT_TRUE(h.agent->Connect(""));
  std::optional<std::string> ip = waitForPublicIp(*h.agent);
  ASSERT_TRUE(ip);
  EXPECT_EQ(*ip, std::string(62, '7'));

  ASSERT_TRUE(h.agent->Connect(""));  // second query is held by the echo service
  ASSERT_TRUE(h.agent->Disconnect());
  release.set_value();
  // Gives the late answer time to arrive, so the next check shows it was dropped and is not just
  // still under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(h.agent->status().publicIp.has_value());
  h.agent.reset();  // joins the query task before the echo service goes away
}

TEST_F(Workflow, PublicIpLosesUnicodeWhiteSpaceAtBothEnds) {
  HttpServer echo([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
      // The text is wrapped in U+3000, U+00A0 and U+2003, encoded in UTF-8. The literal is split
      // before the address because the hex escape would otherwise take its digits as well.
      res.set_content("\xE3\x80\x80\xC2\xA0" "203.0.113.9\xE2\x80\x83\r\n", "text/plain");
    });
  });
  auto opts = testing::fakeOptions(log);
  opts.publicIPURL = echo.url() + "/";
  AgentHarness h(cp.url(), opts);
  ASSERT_TRUE(h.agent->Connect(""));
  std::optional<std::string> ip = waitForPublicIp(*h.agent);
  // Compares the optional itself, so an address that did not come fails the check without being
  // read.
  EXPECT_EQ(ip, "203.0.113.9");
}

// Shutdown differs from Disconnect: the tunnel goes down and the gateway is cleared, but the state
// still reads CONNECTED.
TEST_F(Workflow, ShutdownTearsDownWithoutChangingState) {
  AgentHarness h(cp.url(), testing::fakeOptions(log));
  ASSERT_TRUE(h.agent->Connect(""));
  h.agent->Shutdown();
  EXPECT_EQ(log->downs, 1);
  auto st = h.agent->status();
  EXPECT_EQ(st.state, "CONNECTED");
  EXPECT_FALSE(st.gatewayId.has_value());
}

}  // namespace
}  // namespace halvex::agent
