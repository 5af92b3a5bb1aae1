#pragma once
// Test fixtures for the agent: a temporary support directory, a real HTTP
// control plane and echo service on loopback, a fake tunnel, and a client of
// the real control socket.
#include <httplib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/server.h"
#include "base/files.h"
#include "keys/keys.h"

namespace halvex::agent::testing {

inline std::string makeTempDir() {
  char tmpl[] = "/tmp/halvex-agent-XXXXXX";
  return ::mkdtemp(tmpl);
}

// A real HTTP server on 127.0.0.1 with a kernel-chosen port.
class HttpServer {
 public:
  explicit HttpServer(std::function<void(httplib::Server&)> routes) {
    routes(srv_);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // Bound already, so connections queue until the loop runs; still wait for
    // it so that tests never race the server's start.
    for (int i = 0; i < 500 && !srv_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~HttpServer() {
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// Scripted control plane: answers GET /api/v1/locations and POST /api/v1/peers.
class FakeControlPlane {
 public:
  FakeControlPlane()
      : http_([this](httplib::Server& s) {
          s.Get("/api/v1/locations", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lk(mu_);
            res.status = locationsStatus;
            res.set_content(locationsBody, "application/json");
          });
          s.Post("/api/v1/peers", [this](const httplib::Request& req, httplib::Response& res) {
            std::string body;
            {
              std::lock_guard lk(mu_);
              peerBodies.push_back(req.body);
              res.status = peerStatus;
              body = peerBody;
            }
            res.set_content(body, "application/json");
          });
        }) {}

  std::string url() const { return http_.url(); }

  static std::string peerAnswer(const std::string& gatewayKeyB64, const std::string& id = "gw-sp-1",
                                const std::string& city = "São Paulo") {
    return R"({"peerId":"p1","gateway":{"id":")" + id + R"(","country":"BR","city":")" + city +
           R"(","endpoint":"192.0.2.10:51820","publicKey":")" + gatewayKeyB64 +
           R"("},"client":{"address":"10.64.0.2/32","dns":["10.64.0.1"],"allowedIPs":["0.0.0.0/0","::/0"],"mtu":1420}})";
  }

  std::mutex mu_;
  int locationsStatus = 200;
  std::string locationsBody = R"({"locations":[]})";
  int peerStatus = 200;
  std::string peerBody;
  std::vector<std::string> peerBodies;

  size_t peerRequests() {
    std::lock_guard lk(mu_);
    return peerBodies.size();
  }

 private:
  HttpServer http_;
};

// A tunnel whose handshake the test decides; records Down.
struct TunnelLog {
  std::mutex mu;
  std::vector<tunnel::TunnelConfig> ups;
  int downs = 0;
  bool handshake = true;  // whether Stats reports a handshake
  uint64_t rx = 0, tx = 0;
  std::string upError;  // non-empty: Up fails with this text
  bool tcpAnswers = false;  // whether UseTcp brings the handshake
  int useTcp = 0;           // UseTcp calls
  bool overTcp = false;
  bool relayReached = false;  // whether the relay takes the connection over TCP
  std::vector<std::string> lan;  // ShareLan calls: "on <kept inside...>" or "off"
};

class FakeTunnel final : public tunnel::Tunnel {
 public:
  explicit FakeTunnel(std::shared_ptr<TunnelLog> log) : log_(std::move(log)) {}
  tunnel::TunnelStats Stats() override {
    std::lock_guard lk(log_->mu);
    tunnel::TunnelStats s;
    if (log_->handshake) s.LastHandshake = std::chrono::system_clock::time_point(std::chrono::seconds(1765767600));
    s.RxBytes = log_->rx;
    s.TxBytes = log_->tx;
    return s;
  }
  void Down() override {
    std::lock_guard lk(log_->mu);
    ++log_->downs;
  }
  std::string Name() const override { return "utun7"; }
  bool CanUseTcp() const override {
    std::lock_guard lk(log_->mu);
    return !log_->ups.back().TcpEndpoint.empty();
  }
  Status UseTcp() override {
    std::lock_guard lk(log_->mu);
    ++log_->useTcp;
    log_->overTcp = true;
    if (log_->tcpAnswers) log_->handshake = true;
    return {};
  }
  bool OverTcp() const override {
    std::lock_guard lk(log_->mu);
    return log_->overTcp;
  }
  bool RelayReached() override {
    std::lock_guard lk(log_->mu);
    return log_->overTcp && log_->relayReached;
  }
  Status ShareLan(bool on, const std::vector<std::string>& keepInside) override {
    std::lock_guard lk(log_->mu);
    std::string line = on ? "on" : "off";
    if (on)
      for (const auto& n : keepInside) line += " " + n;
    log_->lan.push_back(line);
    return {};
  }

 private:
  std::shared_ptr<TunnelLog> log_;
};

// A firewall double that records what it was asked to let through.
struct Firewall {
  std::vector<std::string> log;  // "apply <endpoint> <control plane> <tunnel>" or "remove"
  bool active = false;
  bool refuse = false;
  tunnel::LockdownRules rules;  // the last rules applied, as the record keeps them
};

class FakeLockdown final : public tunnel::Lockdown {
 public:
  explicit FakeLockdown(std::shared_ptr<Firewall> f) : f_(std::move(f)) {}
  Status apply(const tunnel::LockdownRules& r) override {
    if (f_->refuse) return fail("nft: not permitted");
    std::string cp = r.controlPlaneIPs.empty() ? "-" : r.controlPlaneIPs[0] + ":" + r.controlPlanePort;
    f_->log.push_back("apply " + (r.endpointIP.empty() ? "-" : r.endpointIP + ":" + r.endpointPort) + " " + cp + " " +
                      (r.tunnelIf.empty() ? "-" : r.tunnelIf));
    f_->active = true;
    f_->rules = r;
    return {};
  }
  Status remove() override {
    f_->log.push_back("remove");
    f_->active = false;
    return {};
  }
  bool active() const override { return f_->active; }
  tunnel::LockdownRules recorded() const override { return f_->rules; }

 private:
  std::shared_ptr<Firewall> f_;
};

inline Options fakeOptions(std::shared_ptr<TunnelLog> log) {
  Options o;
  o.up = [log](const tunnel::TunnelConfig& c) -> Expected<std::unique_ptr<tunnel::Tunnel>> {
    std::lock_guard lk(log->mu);
    log->ups.push_back(c);
    if (!log->upError.empty()) return fail(log->upError);
    return std::unique_ptr<tunnel::Tunnel>(std::make_unique<FakeTunnel>(log));
  };
  o.restoreNetwork = [](const std::string&) -> Status { return {}; };
  o.handshakeWait = std::chrono::milliseconds(600);
  o.udpWait = std::chrono::milliseconds(200);
  o.handshakePoll = std::chrono::milliseconds(20);
  o.peerDeadline = std::chrono::milliseconds(3000);
  o.locationsDeadline = std::chrono::milliseconds(3000);
  o.publicIPTimeout = std::chrono::milliseconds(3000);
  o.resolvConf.clear();  // the machine's own name servers are none of a test's business
  return o;
}

// Writes raw bytes to the control socket, optionally half-closes, and reads
// until the agent closes the connection.
inline std::string roundTrip(const std::string& path, const std::string& bytes, bool halfClose = false) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "<connect failed>";
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  if (halfClose) ::shutdown(fd, SHUT_WR);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// An agent with its server on a socket in a temporary support directory.
class AgentHarness {
 public:
  explicit AgentHarness(const std::string& cpURL, Options opts, const std::string& dir = makeTempDir(),
                        const std::string& defaultLocation = "")
      : AgentHarness(Config{cpURL, "code-123", defaultLocation.empty() ? "US" : defaultLocation}, std::move(opts), dir) {}
  AgentHarness(const Config& c, Options opts, const std::string& dir) : dir_(dir) {
    auto a = Agent::New("0.2.0", dir_, c, std::move(opts));
    if (!a) throw std::runtime_error(a.error().text());
    agent = std::move(*a);
    socket = joinPath(dir_, "agent.sock");
    ServerOptions so{std::chrono::milliseconds(60000), ::getgid()};
    so.preempt = [this] { agent->Preempt(); };  // as the daemon wires it
    server = std::make_unique<Server>(
        Handler([this](const protocol::Request& r) { return agent->Handle(r); }), std::move(so));
    if (auto st = server->listen(socket); !st) throw std::runtime_error(st.error().text());
    thread_ = std::thread([this] { (void)server->serve(); });
  }
  ~AgentHarness() {
    server->stop();
    thread_.join();
    server.reset();
    agent.reset();
  }
  std::string send(const std::string& line) { return testing::roundTrip(socket, line); }
  const std::string& dir() const { return dir_; }

  std::unique_ptr<Agent> agent;
  std::unique_ptr<Server> server;
  std::string socket;

 private:
  std::string dir_;
  std::thread thread_;
};

}  // namespace halvex::agent::testing
