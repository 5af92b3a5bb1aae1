#include "controlplane/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace halvex::controlplane {
namespace {

using namespace std::chrono_literals;

// Loopback requests must never go through a proxy the environment may name.
[[maybe_unused]] const bool kNoProxy = [] {
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  return true;
}();

constexpr const char* kCode = "code-123";
constexpr const char* kPublicKey = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
constexpr const char* kPeerAnswer =
    R"({"peerId":"peer-1","gateway":{"id":"gw-us-1","country":"US","city":"New York","endpoint":"198.51.100.7:51820",)"
    R"("publicKey":"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=","load":0.4},)"
    R"("client":{"address":"10.66.0.2/32","dns":["10.66.0.1"],"allowedIPs":["0.0.0.0/0","::/0"],"mtu":1420},"extra":true})";

struct Seen {
  std::string method, path, body;
  bool hasAuth = false;
  std::string auth, contentType;
  int remotePort = 0;
};

// A real HTTP(S) server on a loopback address, answering every request with `respond`.
class TestServer {
 public:
  using Responder = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit TestServer(Responder respond, std::string host = "127.0.0.1",
                      std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : svr_(std::move(server)), host_(std::move(host)), respond_(std::move(respond)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.body, req.has_header("Authorization"),
                         req.get_header_value("Authorization"), req.get_header_value("Content-Type"),
                         req.remote_port});
      }
      respond_(req, res);
    };
    svr_->Get(".*", handler);
    svr_->Post(".*", handler);
    svr_->Put(".*", handler);
    svr_->Delete(".*", handler);
    port_ = svr_->bind_to_any_port(host_);
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    for (int i = 0; i < 5000 && !svr_->is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~TestServer() {
    svr_->stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& scheme = "http") const {
    return scheme + "://" + host_ + ":" + std::to_string(port_);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::unique_ptr<httplib::Server> svr_;
  std::string host_;
  Responder respond_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TestServer::Responder reply(int status, std::string body, std::map<std::string, std::string> headers = {}) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    for (const auto& [k, v] : headers) res.set_header(k, v);
    res.set_content(body, "application/json");
  };
}

// A plain TCP listener on 127.0.0.1 that a test drives by hand.
class RawListener {
 public:
  RawListener() {
    fd_ = socketCloexec(AF_INET, SOCK_STREAM);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
    port_ = ntohs(a.sin_port);
  }
  ~RawListener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

Client newClient(const std::string& base, ClientOptions opts = {}) { return Client::New(base, kCode, std::move(opts)); }

Context soon() { return Context::WithTimeout(10s); }

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// ---- requests as sent ----

TEST(CreatePeer, SendsExactRequestAndDecodesTheAnswer) {
  TestServer srv(reply(200, std::string(kPeerAnswer) + "\n{\"not\":\"read\"} trailing junk"));
  auto peer = newClient(srv.url()).CreatePeer(soon(), kPublicKey, "US");
  ASSERT_TRUE(peer) << peer.error().text();

  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/v1/peers");
  EXPECT_EQ(seen[0].auth, "Bearer code-123");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].body, std::string(R"({"location":"US","publicKey":")") + kPublicKey + "\"}");

  EXPECT_EQ(peer->PeerID, "peer-1");
  EXPECT_EQ(peer->Gateway.ID, "gw-us-1");
  EXPECT_EQ(peer->Gateway.Country, "US");
  EXPECT_EQ(peer->Gateway.City, "New York");
  EXPECT_EQ(peer->Gateway.Endpoint, "198.51.100.7:51820");
  EXPECT_FALSE(peer->Gateway.TcpEndpoint) << "an answer without one has none";
  EXPECT_EQ(peer->Gateway.PublicKey, "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
  EXPECT_EQ(peer->Client.Address, "10.66.0.2/32");
  EXPECT_EQ(peer->Client.DNS, std::vector<std::string>{"10.66.0.1"});
  EXPECT_EQ(peer->Client.AllowedIPs, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(peer->Client.MTU, 1420);
}

TEST(CreatePeer, MemberNamesMatchWithoutCase) {
  TestServer srv(reply(200, R"({"PEERID":"p","Gateway":{"ID":"g","PublicKey":"k"},"CLIENT":{"MTU":1280,"AllowedIps":["0.0.0.0/0"]}})"));
  auto peer = newClient(srv.url()).CreatePeer(soon(), kPublicKey, "BR");
  ASSERT_TRUE(peer) << peer.error().text();
  EXPECT_EQ(peer->PeerID, "p");
  EXPECT_EQ(peer->Gateway.ID, "g");
  EXPECT_EQ(peer->Gateway.PublicKey, "k");
  EXPECT_EQ(peer->Client.MTU, 1280);
  EXPECT_EQ(peer->Client.AllowedIPs, std::vector<std::string>{"0.0.0.0/0"});
}

TEST(CreatePeer, ATcpEndpointBesideTheEndpointIsTaken) {
  TestServer srv(reply(200, R"({"peerId":"p","gateway":{"endpoint":"198.51.100.7:51820","tcpEndpoint":"198.51.100.7:443"}})"));
  auto peer = newClient(srv.url()).CreatePeer(soon(), kPublicKey, "BR");
  ASSERT_TRUE(peer) << peer.error().text();
  EXPECT_EQ(peer->Gateway.TcpEndpoint, "198.51.100.7:443");
}

struct Location {
  std::string id, country, name;
};
Status decodeLocation(const json::Value& v, Location& l) {
  return json::decodeObject(v, {json::field("id", l.id), json::field("country", l.country), json::field("name", l.name)});
}

TEST(Do, GetCarriesTokenAndContentTypeButNoBody) {
  TestServer srv(reply(200, R"({"locations":[{"id":"US","country":"United States","name":"New York"}]})"));
  std::vector<Location> list;
  auto st = newClient(srv.url()).Do(soon(), "GET", "/api/v1/locations", std::nullopt, [&](const json::Value& v) {
    return json::decodeObject(v, {json::recordListField("locations", list, &decodeLocation)});
  });
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "US");
  EXPECT_EQ(list[0].name, "New York");
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/v1/locations");
  EXPECT_EQ(seen[0].auth, "Bearer code-123");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].body, "");
}

TEST(Do, WithoutAnswerRecordTheBodyIsNotLookedAt) {
  TestServer srv(reply(204, "not json at all"));
  EXPECT_TRUE(newClient(srv.url()).Do(soon(), "POST", "/api/v1/ping", std::nullopt, nullptr));
}

struct BaseCase {
  std::string name;
  std::string suffix;  // appended to the server's address
  std::string wantPath;
};
void PrintTo(const BaseCase& c, std::ostream* os) { *os << c.name; }

class BaseAddressTest : public testing::TestWithParam<BaseCase> {};

// The agent strips trailing "/" before New; the client itself concatenates as is.
TEST_P(BaseAddressTest, PathIsAppendedByPlainConcatenation) {
  TestServer srv(reply(200, kPeerAnswer));
  auto peer = newClient(srv.url() + GetParam().suffix).CreatePeer(soon(), kPublicKey, "US");
  ASSERT_TRUE(peer) << peer.error().text();
  ASSERT_EQ(srv.seen().size(), 1u);
  EXPECT_EQ(srv.seen()[0].path, GetParam().wantPath);
}

INSTANTIATE_TEST_SUITE_P(Table, BaseAddressTest,
                         testing::Values(BaseCase{"bare_host", "", "/api/v1/peers"},
                                         BaseCase{"with_prefix", "/cp", "/cp/api/v1/peers"},
                                         BaseCase{"trailing_slash_kept", "/", "//api/v1/peers"}),
                         [](const auto& i) { return i.param.name; });

// ---- answers ----

struct AnswerCase {
  std::string name;
  int status;
  std::string body;
  std::map<std::string, std::string> headers;
  std::string wantError;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AnswerTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTest, FailureTextAndExactlyOneRequest) {
  const AnswerCase& c = GetParam();
  TestServer srv(reply(c.status, c.body, c.headers));
  auto peer = newClient(srv.url()).CreatePeer(soon(), kPublicKey, "US");
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().text(), c.wantError);
  EXPECT_EQ(srv.seen().size(), 1u);  // never retried
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnswerTest,
    testing::Values(
        AnswerCase{"forbidden_with_error_body", 403, R"({"error":"access code revoked"})", {},
                   "control plane POST /api/v1/peers: 403 access code revoked"},
        AnswerCase{"forbidden_without_json", 403, "Forbidden", {}, "control plane POST /api/v1/peers: 403 "},
        AnswerCase{"error_member_of_wrong_kind", 404, R"({"error":5})", {}, "control plane POST /api/v1/peers: 404 "},
        AnswerCase{"unauthorized_bearer_challenge", 401, R"({"error":"bad code"})",
                   {{"WWW-Authenticate", "Bearer realm=\"cp\""}}, "control plane POST /api/v1/peers: 401 bad code"},
        AnswerCase{"server_error_empty_body", 503, "", {}, "control plane POST /api/v1/peers: 503 "},
        AnswerCase{"success_empty_body", 200, "", {}, "unexpected end of JSON input"},
        AnswerCase{"mtu_as_string", 200, R"({"client":{"mtu":"1420"}})", {},
                   "json: cannot decode string into \"mtu\" of type int"},
        AnswerCase{"top_level_list", 200, "[1]", {}, "json: cannot decode array into an object"}),
    [](const auto& i) { return i.param.name; });

TEST(Do, AnswerLargerThanTheCapIsRefused) {
  std::string huge = "[\"" + std::string(kMaxBodyBytes + 1024, 'a') + "\"]";
  TestServer srv(reply(200, huge));
  auto peer = newClient(srv.url()).CreatePeer(soon(), kPublicKey, "US");
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().text(), "control plane POST /api/v1/peers: answer larger than 4 MiB");
}

TEST(Do, OnlyTheFirstValueOfALongAnswerCounts) {
  TestServer srv(reply(200, std::string(kPeerAnswer) + std::string(kMaxBodyBytes + 1024, ' ')));
  auto peer = newClient(srv.url()).CreatePeer(soon(), kPublicKey, "US");
  ASSERT_TRUE(peer) << peer.error().text();
  EXPECT_EQ(peer->Client.MTU, 1420);
}

TEST(Do, EveryRequestOpensItsOwnConnection) {
  TestServer srv(reply(200, kPeerAnswer));
  Client c = newClient(srv.url());
  ASSERT_TRUE(c.CreatePeer(soon(), kPublicKey, "US"));
  ASSERT_TRUE(c.CreatePeer(soon(), kPublicKey, "US"));
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].remotePort, seen[1].remotePort);
}

// One client serves every task of the agent at once.
TEST(Do, ConcurrentRequestsShareOneClient) {
  TestServer srv(reply(200, kPeerAnswer));
  const Client c = newClient(srv.url());
  std::atomic<int> ok{0};
  {
    std::vector<std::thread> tasks;
    for (int i = 0; i < 4; ++i)
      tasks.emplace_back([&] {
        if (c.CreatePeer(soon(), kPublicKey, "US")) ++ok;
      });
    for (auto& t : tasks) t.join();
  }
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(srv.seen().size(), 4u);
}

// ---- no answer ----

struct SilentCase {
  std::string name;
  std::chrono::milliseconds deadlineIn;
  std::chrono::milliseconds timeLimit;
};
void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class SilentServerTest : public testing::TestWithParam<SilentCase> {};

// The listener never accepts: the kernel completes the handshake, nobody answers.
TEST_P(SilentServerTest, IsAbandonedAsUnreachable) {
  RawListener silent;
  auto c = newClient(silent.url(), ClientOptions{GetParam().timeLimit, ""});
  auto peer = c.CreatePeer(Context::WithTimeout(GetParam().deadlineIn), kPublicKey, "US");
  ASSERT_FALSE(peer);
  const std::string& text = peer.error().text();
  EXPECT_TRUE(startsWith(text, "control plane unreachable: Post \"" + silent.url() + "/api/v1/peers\": ")) << text;
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Table, SilentServerTest,
                         testing::Values(SilentCase{"callers_deadline", 300ms, kTimeLimit},
                                         SilentCase{"whole_exchange_limit", 60000ms, 300ms}),
                         [](const auto& i) { return i.param.name; });

TEST(Do, CancellationAbandonsTheRequest) {
  RawListener silent;
  StopSource stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.requestStop();
  });
  auto peer = newClient(silent.url()).CreatePeer(Context::WithTimeout(60s, stop.token()), kPublicKey, "US");
  canceller.join();
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().text(), "control plane unreachable: Post \"" + silent.url() + "/api/v1/peers\": request canceled");
}

TEST(Do, PassedDeadlineSendsNothing) {
  TestServer srv(reply(200, kPeerAnswer));
  auto peer = newClient(srv.url()).CreatePeer(Context{std::chrono::steady_clock::now() - 1s, {}, {}}, kPublicKey, "US");
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().text(), "control plane unreachable: Post \"" + srv.url() + "/api/v1/peers\": deadline exceeded");
  EXPECT_TRUE(srv.seen().empty());
}

// Under lock-down no name can be looked up: a pinned address takes the place
// of the lookup. Names in .test never resolve, so only the pin reaches the server.
TEST(Do, PinnedAddressReplacesTheNameLookup) {
  TestServer srv(reply(200, kPeerAnswer));
  const std::string byName = "http://cp.halvex.test:" + std::to_string(srv.port());
  struct Case {
    std::string base, pin;
    bool reached;
    std::string error;  // start of the failure text
  } cases[] = {
      {byName, "127.0.0.1", true, ""},
      {srv.url(), "127.0.0.1", true, ""},  // an address literal needs no pin
      {byName, "127.0.0.1:80", false, "control plane unreachable: Post \"" + byName + "/api/v1/peers\": invalid pinned address"},
      {byName, "127.0.0.1\n", false, "control plane unreachable: Post \"" + byName + "/api/v1/peers\": invalid pinned address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " pinned to " + c.pin);
    const size_t before = srv.seen().size();
    Context ctx = soon();
    ctx.pinnedIP = c.pin;
    auto peer = newClient(c.base).CreatePeer(ctx, kPublicKey, "US");
    EXPECT_EQ(bool(peer), c.reached) << (peer ? "" : peer.error().text());
    if (!peer) {
      EXPECT_TRUE(startsWith(peer.error().text(), c.error)) << peer.error().text();
    }
    EXPECT_EQ(srv.seen().size(), before + (c.reached ? 1 : 0));
  }
}

TEST(Do, ConnectionRefused) {
  std::string url;
  {
    RawListener gone;
    url = gone.url();
  }
  auto st = newClient(url).Do(soon(), "GET", "/api/v1/locations", std::nullopt, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(startsWith(st.error().text(), "control plane unreachable: Get \"" + url + "/api/v1/locations\": "))
      << st.error().text();
}

// A server that accepts and hangs up without a word: one attempt, no retry.
TEST(Do, ClosedWithoutAnswerIsNotRetried) {
  RawListener l;
  std::atomic<bool> done{false};
  std::atomic<int> accepted{0};
  std::thread acceptor([&] {
    for (int i = 0; i < 200 && !done; ++i) {
      pollfd p{l.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        int c = acceptCloexec(l.fd());
        if (c >= 0) {
          ++accepted;
          ::close(c);
        }
      }
    }
  });
  auto peer = newClient(l.url()).CreatePeer(soon(), kPublicKey, "US");
  done = true;
  acceptor.join();
  // Whatever is still queued would be a second attempt.
  int backlog = 0;
  pollfd p{l.fd(), POLLIN, 0};
  while (::poll(&p, 1, 0) == 1 && backlog < 10) {
    int c = acceptCloexec(l.fd());
    if (c < 0) break;
    ::close(c);
    ++backlog;
  }
  ASSERT_FALSE(peer);
  EXPECT_TRUE(startsWith(peer.error().text(), "control plane unreachable: Post \"")) << peer.error().text();
  EXPECT_EQ(accepted + backlog, 1);
}

// ---- request building ----

TEST(Do, MalformedBaseAddressFailsBeforeSending) {
  auto st = newClient("http://exa mple.com").Do(soon(), "GET", "/api/v1/locations", std::nullopt, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(startsWith(st.error().text(), "parse \"http://exa mple.com/api/v1/locations\": ")) << st.error().text();
}

TEST(Do, OnlyHttpAndHttpsAreSpoken) {
  auto st = newClient("ftp://127.0.0.1:1").Do(soon(), "GET", "/x", std::nullopt, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(startsWith(st.error().text(), "control plane unreachable: Get \"ftp://127.0.0.1:1/x\": ")) << st.error().text();
}

TEST(Do, PasswordInTheAddressIsNotShown) {
  std::string port;
  {
    RawListener gone;
    port = gone.url().substr(gone.url().rfind(':') + 1);
  }
  auto st = newClient("http://user:s3cret@127.0.0.1:" + port).Do(soon(), "GET", "/x", std::nullopt, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().find("s3cret"), std::string::npos) << st.error().text();
  EXPECT_NE(st.error().text().find("user:xxxxx@127.0.0.1"), std::string::npos) << st.error().text();
}

TEST(Do, AccessCodeWithLineBreakIsNeverSent) {
  TestServer srv(reply(200, kPeerAnswer));
  auto peer = Client::New(srv.url(), "code\r\nX-Injected: 1").CreatePeer(soon(), kPublicKey, "US");
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().text(), "control plane unreachable: Post \"" + srv.url() +
                                     "/api/v1/peers\": invalid header field value for \"Authorization\"");
  EXPECT_TRUE(srv.seen().empty());
}

// ---- redirects ----

struct RedirectCase {
  std::string name;
  std::string targetHost;
  bool samePort;  // redirect to the first server itself
  int status;
  bool wantToken;
  std::string wantMethod;
};
void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class RedirectTest : public testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectTest, TokenStaysWithTheFirstHost) {
  const RedirectCase& c = GetParam();
  TestServer target(reply(200, kPeerAnswer), c.targetHost);
  std::string firstURL;
  TestServer first([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/moved") return reply(200, kPeerAnswer)(req, res);
    res.status = c.status;
    res.set_header("Location", c.samePort ? firstURL + "/moved" : target.url() + "/moved");
  });
  firstURL = first.url();

  auto peer = newClient(first.url()).CreatePeer(soon(), kPublicKey, "US");
  ASSERT_TRUE(peer) << peer.error().text();
  EXPECT_EQ(peer->Gateway.ID, "gw-us-1");  // only the final answer counts

  auto a = first.seen();
  auto b = c.samePort ? std::vector<Seen>(a.begin() + 1, a.end()) : target.seen();
  ASSERT_GE(a.size(), 1u);
  EXPECT_EQ(a[0].auth, "Bearer code-123");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].path, "/moved");
  EXPECT_EQ(b[0].hasAuth, c.wantToken) << b[0].auth;
  EXPECT_EQ(b[0].method, c.wantMethod);
  EXPECT_EQ(b[0].contentType, "application/json");
  if (c.wantMethod == "POST") {
    EXPECT_EQ(b[0].body, std::string(R"({"location":"US","publicKey":")") + kPublicKey + "\"}");
  }
}

// 127.0.0.2 is loopback too, but another host as far as the client knows.
INSTANTIATE_TEST_SUITE_P(
    Table, RedirectTest,
    testing::Values(RedirectCase{"other_host_307", "127.0.0.2", false, 307, false, "POST"},
                    RedirectCase{"other_host_302", "127.0.0.2", false, 302, false, "GET"},
                    RedirectCase{"same_host_other_port", "127.0.0.1", false, 308, false, "POST"},
                    RedirectCase{"same_server", "127.0.0.1", true, 307, true, "POST"}),
    [](const auto& i) { return i.param.name; });

// ---- TLS ----

// A self-signed certificate for 127.0.0.1 and cp.halvex.test, written as PEM files into a fresh directory.
class TlsTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvex-cp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cert_ = dir_ + "/cert.pem";
    key_ = dir_ + "/key.pem";

    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    ASSERT_NE(pkey, nullptr);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:cp.halvex.test"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_subject_key_identifier, "hash"}}) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      ASSERT_NE(e, nullptr);
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    }
    ASSERT_GT(X509_sign(x, pkey, EVP_sha256()), 0);
    FILE* f = std::fopen(cert_.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key_.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<httplib::Server> tlsServer() { return std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str()); }

  std::string dir_, cert_, key_;
};

TEST_F(TlsTest, HttpsAnswerIsDecoded) {
  TestServer srv(reply(200, kPeerAnswer), "127.0.0.1", tlsServer());
  auto peer = newClient(srv.url("https"), ClientOptions{kTimeLimit, cert_}).CreatePeer(soon(), kPublicKey, "US");
  ASSERT_TRUE(peer) << peer.error().text();
  ASSERT_EQ(srv.seen().size(), 1u);
  EXPECT_EQ(srv.seen()[0].auth, "Bearer code-123");
}

// The pin changes where the connection goes, not whose certificate counts.
TEST_F(TlsTest, PinnedAddressStillChecksTheCertificateAgainstTheName) {
  TestServer srv(reply(200, kPeerAnswer), "127.0.0.1", tlsServer());
  for (auto [host, ok] : {std::pair{"cp.halvex.test", true}, std::pair{"other.halvex.test", false}}) {
    SCOPED_TRACE(host);
    Context ctx = soon();
    ctx.pinnedIP = "127.0.0.1";
    const std::string base = std::string("https://") + host + ":" + std::to_string(srv.port());
    auto peer = newClient(base, ClientOptions{kTimeLimit, cert_}).CreatePeer(ctx, kPublicKey, "US");
    EXPECT_EQ(bool(peer), ok) << (peer ? "" : peer.error().text());
  }
  EXPECT_EQ(srv.seen().size(), 1u);
}

TEST_F(TlsTest, UntrustedCertificateIsUnreachable) {
  TestServer srv(reply(200, kPeerAnswer), "127.0.0.1", tlsServer());
  auto peer = newClient(srv.url("https")).CreatePeer(soon(), kPublicKey, "US");
  ASSERT_FALSE(peer);
  EXPECT_TRUE(startsWith(peer.error().text(), "control plane unreachable: Post \"" + srv.url("https") + "/api/v1/peers\": "))
      << peer.error().text();
  EXPECT_TRUE(srv.seen().empty());
}

TEST_F(TlsTest, HttpsNeverFollowsARedirectToPlainHttp) {
  TestServer plain(reply(200, kPeerAnswer));
  TestServer srv(
      [&](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", plain.url() + "/api/v1/peers");
      },
      "127.0.0.1", tlsServer());
  auto peer = newClient(srv.url("https"), ClientOptions{kTimeLimit, cert_}).CreatePeer(soon(), kPublicKey, "US");
  ASSERT_FALSE(peer);
  EXPECT_TRUE(startsWith(peer.error().text(), "control plane unreachable: Post \"" + srv.url("https") + "/api/v1/peers\": "))
      << peer.error().text();
  EXPECT_NE(peer.error().text().find("redirect to \"" + plain.url() + "/api/v1/peers\" refused"), std::string::npos)
      << peer.error().text();
  EXPECT_EQ(srv.seen().size(), 1u);
  EXPECT_TRUE(plain.seen().empty());
}

TEST(RedirectProtocols, FollowTheBaseScheme) {
  EXPECT_EQ(redirectProtocols("https://cp.example"), "https");
  EXPECT_EQ(redirectProtocols("HTTPS://cp.example"), "https");
  EXPECT_EQ(redirectProtocols("http://cp.example"), "http,https");
  EXPECT_EQ(redirectProtocols("cp.example"), "https");
}

// A plain GET as the doctor asks the echo service: no token, no JSON headers,
// the status and the body as they came, cut at the context's limit.
TEST(Fetch, PlainGetWithTheBodyCutAtTheLimit) {
  TestServer server([](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content("203.0.113.9\n", "text/plain");
  });
  auto ctx = Context::WithTimeout(10s);
  HttpRequest request;
  request.url = server.url() + "/ip";
  auto a = Fetch(ctx, request);
  ASSERT_TRUE(a) << a.error().error.text();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "203.0.113.9\n");
  EXPECT_FALSE(a->cut);
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_FALSE(server.seen()[0].hasAuth);
  EXPECT_EQ(server.seen()[0].contentType, "");

  ctx.maxBody = 4;
  a = Fetch(ctx, request);
  ASSERT_TRUE(a) << a.error().error.text();
  EXPECT_EQ(a->body, "203.");
  EXPECT_TRUE(a->cut);

  RawListener closed;
  request.url = closed.url() + "/ip";
  closed.close();
  a = Fetch(Context::WithTimeout(10s), request);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, HttpError::Kind::NoAnswer);
  request.method = "BAD METHOD";
  a = Fetch(Context::WithTimeout(10s), request);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, HttpError::Kind::Refused);
}

}  // namespace
}  // namespace halvex::controlplane
