/*
 * Checks the key, address, secret and location helpers directly, then drives the control plane
 * over real HTTP on loopback. For the second half a fixture runs the plane and the echo service on
 * free ports, each in its own thread, with an in-memory gateway listening on a Unix socket behind
 * the plane. A test takes config(), changes it where needed, calls start() and only then sends
 * requests, since the ports are unknown before. A peer request travels from the HTTP client
 * through the plane to the socket, so tests can compare the answer with the peers the gateway
 * recorded.
 */
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "json/json.h"
#include "service.h"

namespace halvex::sandbox {
namespace {

// 32 bytes 0x01..0x20 and 0xff..0xe0 in base64 and hex.
constexpr const char* keyA = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
constexpr const char* keyAHex = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
// Contains both '+' and '/', the two characters in which the standard alphabet differs from the
// URL-safe one, so a decoder for the wrong alphabet cannot pass with it.
constexpr const char* keyB = "//79/Pv6+fj39vX08/Lx8O/u7ezr6uno5+bl5OPi4eA=";
constexpr const char* keyBHex = "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0efeeedecebeae9e8e7e6e5e4e3e2e1e0";

// ---------- key and address rules ----------

struct KeyCase {
  const char* name;
  const char* text;
  const char* hex;  // nullptr: rejected
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of KeyCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
class CpKeyTable : public ::testing::TestWithParam<KeyCase> {};

// A null hex marks a text that must be refused, and each refusal carries the same message whatever
// the defect. Accepted keys are compared as hex, the form in which the gateway names its peers.
TEST_P(CpKeyTable, AcceptsOnlyPaddedStandardBase64Of32Bytes) {
  const KeyCase& c = GetParam();
  auto k = parseKeyBase64(c.text);
  if (!c.hex) {
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().text(), "publicKey is not the base64 of a 32-byte key");
    return;
  }
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(keyHex(*k), c.hex);
}

// 31, 32 and 33 bytes all encode to 44 characters, so the text's length alone cannot tell them
// apart; the padding does, with two, one and no '='. In trailing_bits_set the 43 characters before
// the '=' hold 258 bits for 256 bits of key. The final 'A' leaves the two spare bits zero, 'B'
// sets one, which would give the same key a second spelling. The names become parts of test names,
// so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Keys, CpKeyTable,
    ::testing::Values(KeyCase{"valid", keyA, keyAHex}, KeyCase{"valid_with_plus_and_slash", keyB, keyBHex},
                      KeyCase{"url_safe_alphabet", "__79_Pv6-fj39vX08_Lx8O_u7ezr6uno5-bl5OPi4eA=", nullptr},
                      KeyCase{"no_padding", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA", nullptr},
                      KeyCase{"trailing_bits_set", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyB=", nullptr},
                      KeyCase{"31_bytes", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw==", nullptr},
                      KeyCase{"33_bytes", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh", nullptr},
                      KeyCase{"space_inside", "AQIDBAUGBwgJCgsMDQ4PEBESE xQVFhcYGRobHB0eHyA=", nullptr},
                      KeyCase{"empty", "", nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

// The keys in this table are short labels such as "aa"; they only have to match or differ from
// each other.
struct PickCase {
  const char* name;
  const char* pool;
  std::vector<GatewayPeer> peers;
  const char* key;
  const char* want;  // nullptr: pool exhausted
};
void PrintTo(const PickCase& c, std::ostream* os) { *os << c.name; }
class CpPickTable : public ::testing::TestWithParam<PickCase> {};

TEST_P(CpPickTable, ChoosesStableOrLowestFreeAddress) {
  const PickCase& c = GetParam();
  auto pool = parseIpv4Net(c.pool);
  ASSERT_TRUE(pool);
  auto a = pickAddress(*pool, pool->base + 1, c.key, c.peers);
  if (!c.want) {
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().text().find("exhausted"), std::string::npos);
    return;
  }
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(ipv4Text(*a), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Pool, CpPickTable,
    ::testing::Values(
        PickCase{"first_peer_after_gateway", "10.64.0.0/16", {}, "aa", "10.64.0.2"},
        PickCase{"known_key_keeps_address", "10.64.0.0/16", {{"bb", {"10.64.0.2/32"}}, {"aa", {"10.64.3.9/32"}}}, "aa",
                 "10.64.3.9"},
        PickCase{"fills_lowest_gap", "10.64.0.0/16", {{"bb", {"10.64.0.2/32"}}, {"cc", {"10.64.0.4/32"}}}, "aa",
                 "10.64.0.3"},
        PickCase{"crosses_octet", "10.64.0.0/23", {{"bb", {"10.64.0.0/24"}}, {"cc", {"10.64.0.255/32"}}}, "aa",
                 "10.64.0.2"},
        PickCase{"ignores_addresses_outside_pool", "10.64.0.0/16", {{"aa", {"192.0.2.7/32", "::/0"}}}, "aa",
                 "10.64.0.2"},
        PickCase{"ignores_wider_routes_of_key", "10.64.0.0/16", {{"aa", {"10.64.0.0/16"}}}, "aa", "10.64.0.2"},
        PickCase{"exhausted", "10.64.0.0/30", {{"bb", {"10.64.0.2/32"}}}, "aa", nullptr},
        PickCase{"gateway_address_never_given", "10.64.0.0/30", {{"aa", {"10.64.0.1/32"}}}, "aa", "10.64.0.2"}),
    [](const auto& p) { return std::string(p.param.name); });

// In turn: no prefix length, host bits set below the prefix, a /31 although the table above uses a
// /30, three octets, an octet over 255, and letters.
TEST(CpNetworks, RejectsMalformedPools) {
  for (const char* bad : {"10.64.0.0", "10.64.0.1/16", "10.64.0.0/31", "10.64.0/16", "10.64.0.256/24", "a.b.c.d/8"})
    EXPECT_FALSE(parseIpv4Net(bad)) << bad;
}

// The scheme is matched without regard to case, the secret with it. A missing header, another
// scheme and a bare "Bearer " all yield the empty string, so callers see one kind of missing
// token.
TEST(CpSecrets, BearerTokenAndComparison) {
  EXPECT_EQ(bearerToken("Bearer s3cret"), "s3cret");
  EXPECT_EQ(bearerToken("bearer s3cret"), "s3cret");
  EXPECT_EQ(bearerToken("Bearer "), "");
  EXPECT_EQ(bearerToken("Basic czNjcmV0"), "");
  EXPECT_EQ(bearerToken(""), "");
  EXPECT_TRUE(sameSecret("s3cret", "s3cret"));
  EXPECT_FALSE(sameSecret("s3cret", "s3cre"));
  EXPECT_FALSE(sameSecret("s3cret", "s3creT"));
  EXPECT_FALSE(sameSecret("", "s3cret"));
}

TEST(CpGatewayAnswers, ParsesPeersOfAGetAnswer) {
  // A public_key line opens a new peer and the allowed_ip lines after it belong to that peer; the
  // other lines are skipped. The second key has no allowed_ip and must still appear, with an empty
  // list.
  auto peers = parsePeers(
      "private_key=aa\nlisten_port=51820\n"
      "public_key=" + std::string(keyAHex) + "\nprotocol_version=1\nallowed_ip=10.64.0.2/32\nallowed_ip=fd00::2/128\n"
      "rx_bytes=0\npublic_key=" + std::string(keyBHex) + "\nlast_handshake_time_sec=0\nerrno=0\n\n");
  ASSERT_TRUE(peers) << peers.error().text();
  ASSERT_EQ(peers->size(), 2u);
  EXPECT_EQ((*peers)[0].publicKeyHex, keyAHex);
  EXPECT_EQ((*peers)[0].allowedIPs, (std::vector<std::string>{"10.64.0.2/32", "fd00::2/128"}));
  EXPECT_TRUE((*peers)[1].allowedIPs.empty());
  // A nonzero errno makes the whole answer an error, not an empty peer list.
  EXPECT_FALSE(parsePeers("errno=2\n\n"));
  EXPECT_FALSE(parsePeers("public_key=aa\n"));  // cut off before its errno line
}

// Without a city the name is used, and without a gateway the id is built from the location's own:
// "BR" becomes "gw-br-1".
TEST(CpLocations, DefaultsAndRejections) {
  auto l = parseLocations(R"({"locations":[{"id":"BR","country":"Brazil","name":"São Paulo"},)"
                          R"({"id":"US","country":"United States","name":"New York","city":"NYC","gateway":"gw-nyc"}]})");
  ASSERT_TRUE(l) << l.error().text();
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].city, "São Paulo");
  EXPECT_EQ((*l)[0].gatewayId, "gw-br-1");
  EXPECT_EQ((*l)[1].city, "NYC");
  EXPECT_EQ((*l)[1].gatewayId, "gw-nyc");
  // In turn: an empty list, a missing name, a repeated id, an entry that is no object, an array at
  // the top, and text that breaks off.
  for (const char* bad : {R"({"locations":[]})", R"({"locations":[{"id":"BR","country":"Brazil"}]})",
                          R"({"locations":[{"id":"BR","country":"B","name":"x"},{"id":"BR","country":"B","name":"y"}]})",
                          R"({"locations":["BR"]})", R"([])", R"({"locations":[)"})
    EXPECT_FALSE(parseLocations(bad)) << bad;
}

// ---------- the HTTP services on loopback ----------

// A WireGuard configuration socket that keeps its peers in memory.
class FakeGateway {
 public:
  FakeGateway() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/hx-cp-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/wg.sock";
    fd_ = socketCloexec(AF_UNIX, SOCK_STREAM);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies no terminating NUL; the zeroed addr supplies it. The path has 30 characters, well
    // within sun_path.
    std::memcpy(addr.sun_path, path_.c_str(), path_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    // Started last, since serve() polls fd_. The socket already listens by then, so a client can
    // connect as soon as the constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread must be joined before fd_ is closed, or serve() could poll a descriptor that is
  // gone or reused. An idle thread notices stop_ within one poll timeout of 50 ms.
  ~FakeGateway() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  void addPeer(const std::string& hex, const std::string& ip) {
    std::lock_guard lock(mu_);
    peers_[hex] = {ip};
  }
  // Returns a copy made under the lock, so a test can inspect it while serve() keeps running.
  std::map<std::string, std::vector<std::string>> peers() {
    std::lock_guard lock(mu_);
    return peers_;
  }
  // While nonzero, requests that change peers are refused with this number; get requests are still
  // answered. Atomic because the test sets it while the serving thread reads it.
  std::atomic<int> setErrno{0};

 private:
  void serve() {
    // Serves one connection at a time, one request each. The round limit ends the loop even if
    // stop_ is never set, after about 83 minutes of idle 50 ms polls.
    for (int rounds = 0; !stop_ && rounds < 100000; ++rounds) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = acceptCloexec(fd_);
      if (c < 0) continue;
      std::string req;
      char buf[1024];
      // A stream socket may deliver a request in pieces; the blank line marks its end.
      while (!req.ends_with("\n\n")) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string answer = handle(req);
      (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::string handle(const std::string& req) {
    std::lock_guard lock(mu_);
    if (req == "get=1\n\n") {
      std::string out = "private_key=00\nlisten_port=51820\n";
      for (const auto& [key, ips] : peers_) {
        out += "public_key=" + key + "\n";
        for (const auto& ip : ips) out += "allowed_ip=" + ip + "\n";
      }
      return out + "errno=0\n\n";
    }
    // Tested before a line is applied, so a refused request leaves peers_ as it was.
    if (setErrno != 0) return "errno=" + std::to_string(setErrno.load()) + "\n\n";
    std::string current;
    size_t pos = 0;
    while (pos < req.size()) {
      size_t nl = req.find('\n', pos);
      std::string line = req.substr(pos, nl - pos);
      pos = nl + 1;
      if (line.starts_with("public_key=")) current = line.substr(11);
      else if (line == "replace_allowed_ips=true") peers_[current].clear();
      else if (line.starts_with("allowed_ip=")) peers_[current].push_back(line.substr(11));
    }
    return "errno=0\n\n";
  }

  std::string dir_, path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  // Guards peers_, which both the test and the serving thread use.
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> peers_;
  std::thread thread_;
};

class CpServed : public ::testing::Test {
 protected:
  // Routes are registered before the servers listen, so no request can meet a server without
  // handlers. A failed ASSERT leaves only this function, not the test that called it.
  void start(ControlPlaneConfig c) {
    plane_ = std::make_unique<ControlPlane>(std::move(c));
    plane_->route(server_);
    routeEcho(echo_);
    // Binding happens here and not in the threads, so the port is known before a client needs it.
    // The system picks a free one, which lets several test processes run side by side.
    port_ = server_.bind_to_any_port("127.0.0.1");
    echoPort_ = echo_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    ASSERT_GT(echoPort_, 0);
    threads_.emplace_back([this] { server_.listen_after_bind(); });
    threads_.emplace_back([this] { echo_.listen_after_bind(); });
    // stop() only reaches a server whose accept loop runs; wait for both.
    for (int i = 0; i < 2000 && !(server_.is_running() && echo_.is_running()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait above gives up after 2000 rounds of 5 ms, about 10 seconds.
    ASSERT_TRUE(server_.is_running() && echo_.is_running());
  }
  // Joining before stop() would hang, because listen_after_bind() returns only once its server is
  // stopped.
  void TearDown() override {
    server_.stop();
    echo_.stop();
    for (auto& t : threads_) t.join();
  }
  ControlPlaneConfig config() {
    ControlPlaneConfig c;
    c.locations = *parseLocations(R"({"locations":[{"id":"BR","country":"Brazil","name":"São Paulo"},)"
                                  R"({"id":"DE","country":"Germany","name":"Frankfurt","gateway":"gw-fra"}]})");
    c.accessCode = "letmein";
    c.gatewaySocket = gw_.path();
    c.gatewayEndpoint = "203.0.113.2:51820";
    c.gatewayPublicKey = keyB;
    c.pool = *parseIpv4Net("10.64.0.0/16");
    c.gatewayAddress = c.pool.base + 1;
    c.dns = {"10.64.0.1"};
    c.allowedIPs = {"0.0.0.0/0", "::/0"};
    return c;
  }
  // A null auth sends no Authorization header at all. The result is false when no HTTP answer
  // arrived, so tests check it before reading the status.
  httplib::Result post(const std::string& body, const char* auth = "Bearer letmein") {
    httplib::Client cli("127.0.0.1", port_);
    httplib::Headers h;
    if (auth) h.emplace("Authorization", auth);
    return cli.Post("/api/v1/peers", h, body, "application/json");
  }
  // Inserts both texts without escaping, so they must not contain quotes or backslashes.
  static std::string peerBody(const char* location, const char* key) {
    return std::string(R"({"location":")") + location + R"(","publicKey":")" + key + "\"}";
  }

  // Declared first and so destroyed last, after the plane that was given its socket path.
  FakeGateway gw_;
  httplib::Server server_, echo_;
  std::unique_ptr<ControlPlane> plane_;
  int port_ = 0, echoPort_ = 0;
  std::vector<std::thread> threads_;
};

TEST_F(CpServed, LocationsListsIdCountryAndName) {
  start(config());
  httplib::Client cli("127.0.0.1", port_);
  auto r = cli.Get("/api/v1/locations");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  // The gateway id set for DE must not show up in this list; only id, country and name do.
  EXPECT_EQ(r->body, R"({"locations":[{"id":"BR","country":"Brazil","name":"São Paulo"},)"
                     R"({"id":"DE","country":"Germany","name":"Frankfurt"}]})");
}

struct Rejection {
  const char* name;
  const char* auth;  // nullptr: no header
  std::string body;
  int status;
  const char* error;
};
void PrintTo(const Rejection& c, std::ostream* os) { *os << c.name; }
class CpRejections : public CpServed, public ::testing::WithParamInterface<Rejection> {};

// Besides the status and the body, each case checks that the refused request left no peer on the
// gateway.
TEST_P(CpRejections, AnswerStatusAndErrorBodyAndAddNoPeer) {
  const Rejection& c = GetParam();
  start(config());
  auto r = post(c.body, c.auth);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, c.status);
  // An error ending in ": " is followed by the JSON reader's own explanation.
  std::string_view want = c.error;
  // Dropping the last two characters takes the closing quote and brace off the expected body,
  // which leaves a prefix that ends just before the reader's explanation.
  if (want.ends_with(": "))
    EXPECT_TRUE(r->body.starts_with(errorBody(want).substr(0, errorBody(want).size() - 2))) << r->body;
  else
    EXPECT_EQ(r->body, errorBody(want));
  EXPECT_TRUE(gw_.peers().empty());
}

const std::string goodBody = R"({"location":"BR","publicKey":")" + std::string(keyA) + "\"}";

// The first four rows pair a good body with a bad header, the others a good header with one flaw
// in the body, so each row fails for its own reason. The code is tried one character too long and
// one too short, and "br" shows that location ids are case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Peers, CpRejections,
    ::testing::Values(
        Rejection{"no_authorization", nullptr, goodBody, 403, "invalid access code"},
        Rejection{"wrong_code", "Bearer letmein2", goodBody, 403, "invalid access code"},
        Rejection{"code_prefix", "Bearer letmei", goodBody, 403, "invalid access code"},
        Rejection{"basic_scheme", "Basic letmein", goodBody, 403, "invalid access code"},
        Rejection{"not_json", "Bearer letmein", "location=BR", 400,
                  "invalid JSON body: "},
        Rejection{"not_an_object", "Bearer letmein", "[]", 400, "the body must be a JSON object"},
        Rejection{"no_location", "Bearer letmein", R"({"publicKey":")" + std::string(keyA) + "\"}", 400,
                  "location is required"},
        Rejection{"unknown_location", "Bearer letmein", R"({"location":"XX","publicKey":")" + std::string(keyA) + "\"}",
                  400, "unknown location \"XX\""},
        Rejection{"location_case_differs", "Bearer letmein",
                  R"({"location":"br","publicKey":")" + std::string(keyA) + "\"}", 400, "unknown location \"br\""},
        Rejection{"no_key", "Bearer letmein", R"({"location":"BR"})", 400, "publicKey is required"},
        Rejection{"short_key", "Bearer letmein", R"({"location":"BR","publicKey":"AQID"})", 400,
                  "publicKey is not the base64 of a 32-byte key"},
        Rejection{"key_wrong_kind", "Bearer letmein", R"({"location":"BR","publicKey":7})", 400,
                  "json: cannot decode number into \"publicKey\" of type string"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(CpServed, PeerAnswerCarriesGatewayAndClientAndReachesTheGateway) {
  start(config());
  auto r = post(peerBody("DE", keyA));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // The peer id is "peer-" and the first 8 bytes of the key in hex. The city falls back to the
  // location's name, no tcpEndpoint member appears because none is configured, and the mtu is 1420
  // although config() sets none.
  EXPECT_EQ(r->body, std::string(R"({"peerId":"peer-0102030405060708","gateway":{"id":"gw-fra","country":"Germany",)") +
                         R"("city":"Frankfurt","endpoint":"203.0.113.2:51820","publicKey":")" + keyB +
                         R"("},"client":{"address":"10.64.0.2/32","dns":["10.64.0.1"],"allowedIPs":["0.0.0.0/0","::/0"],)"
                         R"("mtu":1420}})");
  auto peers = gw_.peers();
  // The request carried the key in base64; the gateway must receive the same key in hex.
  ASSERT_EQ(peers.count(keyAHex), 1u);
  EXPECT_EQ(peers[keyAHex], (std::vector<std::string>{"10.64.0.2/32"}));
}

TEST_F(CpServed, AGatewayWithARelayHandsOutItsTcpEndpointBesideTheEndpoint) {
  auto c = config();
  c.gatewayTcpEndpoint = "203.0.113.2:443";
  start(c);
  auto r = post(peerBody("DE", keyA));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // Matching the neighbouring members too fixes the position of tcpEndpoint between endpoint and
  // publicKey.
  EXPECT_NE(r->body.find(R"("endpoint":"203.0.113.2:51820","tcpEndpoint":"203.0.113.2:443","publicKey":")"),
            std::string::npos)
      << r->body;
}

TEST_F(CpServed, AddressIsStablePerKeyAndDistinctBetweenKeys) {
  // The gateway already knows key B from an earlier run of the control plane.
  gw_.addPeer(keyBHex, "10.64.0.2/32");
  start(config());
  auto address = [&](const char* key, const char* location) {
    auto r = post(peerBody(location, key));
    EXPECT_TRUE(r && r->status == 200);
    auto v = json::parse(r ? r->body : "");
    // Picks client.address by position: client is the third member of the answer and address its
    // first, so reordering the answer breaks this line. An answer that is not JSON gives "?",
    // which matches no expected address.
    return v ? v->members[2].second.members[0].second.str : std::string("?");
  };
  // Key B already holds .2, so key A gets .3. Asking again from another location changes nothing,
  // because the address depends on the key alone.
  EXPECT_EQ(address(keyA, "BR"), "10.64.0.3/32");
  EXPECT_EQ(address(keyB, "BR"), "10.64.0.2/32");
  EXPECT_EQ(address(keyA, "DE"), "10.64.0.3/32");
  // Three requests from two keys leave two peers: asking again updates a peer and adds none.
  EXPECT_EQ(gw_.peers().size(), 2u);
}

TEST_F(CpServed, GatewayFailuresAreBadGateway) {
  start(config());
  // Only changes are refused, so the plane can still read the peer list and the failure comes from
  // adding the peer.
  gw_.setErrno = 22;
  auto r = post(goodBody);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, errorBody("gateway: gateway refused the request (errno=22)"));
}

TEST_F(CpServed, MissingGatewaySocketIsBadGateway) {
  ControlPlaneConfig c = config();
  // The directory does not exist, so connecting fails. The plane starts all the same; the missing
  // socket surfaces only with a peer request, and its path and the system's error text are part of
  // the answer.
  c.gatewaySocket = "/nonexistent-hx-dir/wg.sock";
  start(std::move(c));
  auto r = post(goodBody);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, errorBody("gateway unavailable: connect /nonexistent-hx-dir/wg.sock: No such file or directory"));
}

// The request is valid and carries the right code, so the 503 can come only from the configured
// failure, which must also keep the gateway untouched.
TEST_F(CpServed, FailPeersAnswersEveryPeerRequestWithTheStatus) {
  ControlPlaneConfig c = config();
  c.failPeersStatus = 503;
  c.failMessage = "maintenance";
  start(std::move(c));
  auto r = post(goodBody);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, errorBody("maintenance"));
  EXPECT_TRUE(gw_.peers().empty());
}

TEST_F(CpServed, EchoAnswersCallerAddressAndDownloads) {
  start(config());
  httplib::Client cli("127.0.0.1", echoPort_);
  auto r = cli.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "127.0.0.1");
  // The number in the path is the size of the body, met to the byte; a size that is too large is
  // refused with 400 below.
  auto d = cli.Get("/bytes/200001");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 200);
  EXPECT_EQ(d->body.size(), 200001u);
  auto big = cli.Get("/bytes/9999999999");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 400);
}

}  // namespace
}  // namespace halvex::sandbox
