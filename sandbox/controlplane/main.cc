// halvex-sandbox-controlplane: the control plane and public-IP echo service of
// the sandbox world. One process may serve both; the sandbox runs them apart so
// the control plane can be stopped on its own.
#include <httplib.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "service.h"

namespace {

using halvex::Error;
using halvex::Expected;
using namespace halvex::sandbox;

constexpr const char* usage =
    "usage: halvex-sandbox-controlplane [control plane options] [--echo ADDR:PORT]...\n"
    "control plane (all of --listen ... --gateway-public-key together):\n"
    "  --listen ADDR:PORT            serve GET /api/v1/locations and POST /api/v1/peers\n"
    "  --locations FILE              {\"locations\":[{\"id\",\"country\",\"name\",\"city\"?,\"gateway\"?}]}\n"
    "  --access-code CODE | --access-code-file FILE\n"
    "  --gateway-socket PATH         the gateway's WireGuard configuration socket\n"
    "  --gateway-endpoint HOST:PORT  handed to clients\n"
    "  --gateway-tcp-endpoint HOST:PORT  the gateway's TCP relay, handed to clients (optional)\n"
    "  --gateway-public-key B64      handed to clients\n"
    "  --tunnel-net NET/N            tunnel address pool (10.64.0.0/16)\n"
    "  --gateway-address ADDR        the gateway's tunnel address, never handed out (first host of the pool)\n"
    "  --dns ADDR                    repeatable (the gateway address)\n"
    "  --allowed-ip NET/N            repeatable (0.0.0.0/0 and ::/0)\n"
    "  --mtu N                       (1420)\n"
    "  --fail-peers STATUS           answer every peer request with STATUS and an error body\n"
    "  --fail-message TEXT           the error text of --fail-peers (simulated failure)\n"
    "  --delay-peers MS              wait before answering a peer request\n"
    "echo service:\n"
    "  --echo ADDR:PORT              repeatable; GET / answers the caller's address, GET /bytes/N N bytes\n";

struct HostPort {
  std::string host;
  int port = 0;
};

// Splits at the last colon, so the colons inside a bracketed IPv6 address stay in the host:
// "[::1]:8080" gives host "::1" and port 8080. A text without a host, such as ":8080", is refused.
Expected<HostPort> parseHostPort(const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return halvex::fail("expected ADDR:PORT, got " + text);
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = -1;
  const char* b = text.data() + colon + 1;
  const char* e = text.data() + text.size();
  auto [p, ec] = std::from_chars(b, e, port);
  // Comparing p with e refuses trailing characters, so "80x" fails although from_chars reads 80
  // from it. An empty port fails through ec.
  if (ec != std::errc() || p != e || port < 0 || port > 65535) return halvex::fail("bad port in " + text);
  return HostPort{host, port};
}

// The whole text must be a number within lo and hi, both included. Trailing characters and values
// too large for an int end in the same error, which names the flag.
Expected<int> parseInt(const std::string& flag, const std::string& text, int lo, int hi) {
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < lo || v > hi)
    return halvex::fail(flag + " must be a number from " + std::to_string(lo) + " to " + std::to_string(hi));
  return v;
}

// Command-line text as given, numbers included, so that buildConfig can check them and name the
// flag in its error. An empty string stands for an option that was not given. A repeated
// single-value option keeps its last value, while the vectors collect every one.
struct Options {
  std::string listen, locations, accessCode, accessCodeFile, socket, endpoint, tcpEndpoint, publicKey;
  std::string tunnelNet = "10.64.0.0/16", gatewayAddress;
  std::vector<std::string> dns, allowedIPs, echo;
  std::string mtu = "1420", failPeers, failMessage = "simulated failure", delayPeers = "0";
};

// For mistakes in the command line itself: the usage text follows the message and the exit status
// is 2, which sets them apart from the failures reported through fatal.
int misuse(const std::string& message) {
  std::fprintf(stderr, "halvex-sandbox-controlplane: %s\n%s", message.c_str(), usage);
  return 2;
}

// For failures after the command line was accepted, such as an unreadable file or an address that
// cannot be bound; the exit status is 1.
int fatal(const std::string& message) {
  halvex::logLine(message);
  return 1;
}

// Turns the raw options into a checked configuration and stops at the first error. main calls it
// just for --listen, after making sure that the required options are not empty, so a process that
// serves echo alone needs none of these values.
Expected<ControlPlaneConfig> buildConfig(const Options& o) {
  ControlPlaneConfig c;
  auto text = halvex::readFile(o.locations);
  if (!text) return std::unexpected(text.error());
  auto locations = parseLocations(*text);
  if (!locations) return std::unexpected(locations.error());
  c.locations = std::move(*locations);
  c.accessCode = o.accessCode;
  // The file wins when both forms of the access code are given. Trailing line breaks are removed,
  // since a text file usually ends in one and the code sent by a client would then not match.
  if (!o.accessCodeFile.empty()) {
    auto code = halvex::readFile(o.accessCodeFile);
    if (!code) return std::unexpected(code.error());
    c.accessCode = *code;
    while (!c.accessCode.empty() && (c.accessCode.back() == '\n' || c.accessCode.back() == '\r')) c.accessCode.pop_back();
  }
  // Tested after the stripping, so a file holding nothing but line breaks is refused as well.
  if (c.accessCode.empty()) return halvex::fail("the access code is empty");
  c.gatewaySocket = o.socket;
  c.gatewayEndpoint = o.endpoint;
  // Just the form is checked; the host is not resolved, and clients receive the text unchanged.
  if (!parseHostPort(o.endpoint)) return halvex::fail("--gateway-endpoint must be HOST:PORT");
  c.gatewayTcpEndpoint = o.tcpEndpoint;
  if (!o.tcpEndpoint.empty() && !parseHostPort(o.tcpEndpoint))
    return halvex::fail("--gateway-tcp-endpoint must be HOST:PORT");
  // The decoded key is dropped, because clients are given the base64 text.
  if (!parseKeyBase64(o.publicKey)) return halvex::fail("--gateway-public-key is not the base64 of a 32-byte key");
  c.gatewayPublicKey = o.publicKey;
  auto pool = parseIpv4Net(o.tunnelNet);
  if (!pool) return std::unexpected(pool.error());
  c.pool = *pool;
  if (o.gatewayAddress.empty()) {
    c.gatewayAddress = pool->base + 1;
  } else {
    auto a = parseIpv4(o.gatewayAddress);
    if (!a) return std::unexpected(a.error());
    c.gatewayAddress = *a;
  }
  // Needs gatewayAddress to be settled above. Giving --dns even once replaces the default instead
  // of adding to it, and the same goes for --allowed-ip.
  c.dns = o.dns.empty() ? std::vector<std::string>{ipv4Text(c.gatewayAddress)} : o.dns;
  c.allowedIPs = o.allowedIPs.empty() ? std::vector<std::string>{"0.0.0.0/0", "::/0"} : o.allowedIPs;
  auto mtu = parseInt("--mtu", o.mtu, 576, 9000);
  if (!mtu) return std::unexpected(mtu.error());
  c.mtu = *mtu;
  if (!o.failPeers.empty()) {
    // Without the option failPeersStatus stays 0, which createPeer takes as no simulated failure.
    // The lower bound of 200 keeps that 0 from being given explicitly.
    auto s = parseInt("--fail-peers", o.failPeers, 200, 599);
    if (!s) return std::unexpected(s.error());
    c.failPeersStatus = *s;
  }
  c.failMessage = o.failMessage;
  auto delay = parseInt("--delay-peers", o.delayPeers, 0, 600000);
  if (!delay) return std::unexpected(delay.error());
  c.peersDelay = std::chrono::milliseconds(*delay);
  return c;
}

// A bound server together with the thread that runs it. The server sits behind a pointer so that
// its address stays the same when the vector of listeners grows; bind hands that address out and
// the thread uses it.
struct Listener {
  std::unique_ptr<httplib::Server> server;
  std::string what;
  std::thread thread;
};

}  // namespace

// The order of the steps matters: signals are blocked before any thread exists, and every server
// is bound and routed before the first one starts serving. An address that cannot be bound
// therefore ends the process before any request is answered.
int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::fputs(usage, stdout);
      return 0;
    }
    // Help is the one option without a value and is handled above, so whatever comes last without
    // a value is reported here, even if its name is unknown.
    if (i + 1 >= args.size()) return misuse("missing value after " + a);
    // Takes the next argument whatever it looks like, so a value may begin with dashes. The extra
    // increment keeps it from being read as an option.
    const std::string& v = args[++i];
    if (a == "--listen") o.listen = v;
    else if (a == "--locations") o.locations = v;
    else if (a == "--access-code") o.accessCode = v;
    else if (a == "--access-code-file") o.accessCodeFile = v;
    else if (a == "--gateway-socket") o.socket = v;
    else if (a == "--gateway-endpoint") o.endpoint = v;
    else if (a == "--gateway-tcp-endpoint") o.tcpEndpoint = v;
    else if (a == "--gateway-public-key") o.publicKey = v;
    else if (a == "--tunnel-net") o.tunnelNet = v;
    else if (a == "--gateway-address") o.gatewayAddress = v;
    else if (a == "--dns") o.dns.push_back(v);
    else if (a == "--allowed-ip") o.allowedIPs.push_back(v);
    else if (a == "--mtu") o.mtu = v;
    else if (a == "--fail-peers") o.failPeers = v;
    else if (a == "--fail-message") o.failMessage = v;
    else if (a == "--delay-peers") o.delayPeers = v;
    else if (a == "--echo") o.echo.push_back(v);
    else return misuse("unknown option " + a);
  }
  if (o.listen.empty() && o.echo.empty()) return misuse("nothing to serve: give --listen or --echo");
  if (!o.listen.empty() && (o.locations.empty() || o.socket.empty() || o.endpoint.empty() || o.publicKey.empty() ||
                            (o.accessCode.empty() && o.accessCodeFile.empty())))
    return misuse("--listen needs --locations, --access-code, --gateway-socket, --gateway-endpoint and --gateway-public-key");

  // Signals are taken by sigwait below, so every thread must have them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Threads inherit the mask of the thread that creates them, so blocking here covers the server
  // threads started further down.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that hangs up in the middle of an answer then causes a write error on its own
  // connection instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  // Declared before listeners and so destroyed after them: the route handlers inside the servers
  // hold a pointer to this object.
  std::unique_ptr<ControlPlane> controlPlane;
  std::vector<Listener> listeners;
  // Binds the address without accepting connections yet. The returned pointer is still owned by
  // listeners; null covers both a malformed address and a failed bind.
  auto bind = [&](const std::string& addr, const std::string& what) -> httplib::Server* {
    auto hp = parseHostPort(addr);
    if (!hp) return nullptr;
    auto server = std::make_unique<httplib::Server>();
    if (!server->bind_to_port(hp->host.c_str(), hp->port)) return nullptr;
    listeners.push_back(Listener{std::move(server), what + " on " + addr, {}});
    return listeners.back().server.get();
  };

  if (!o.listen.empty()) {
    auto config = buildConfig(o);
    if (!config) return fatal("controlplane: " + config.error().text());
    controlPlane = std::make_unique<ControlPlane>(std::move(*config));
    httplib::Server* s = bind(o.listen, "control plane");
    if (!s) return fatal("controlplane: cannot listen on " + o.listen);
    controlPlane->route(*s);
  }
  for (const std::string& addr : o.echo) {
    httplib::Server* s = bind(addr, "echo service");
    if (!s) return fatal("echo: cannot listen on " + addr);
    routeEcho(*s);
  }

  for (Listener& l : listeners) {
    httplib::Server* s = l.server.get();
    l.thread = std::thread([s] { s->listen_after_bind(); });
    halvex::logLine("serving " + l.what);
  }

  int sig = 0;
  // The main thread waits here for SIGTERM or SIGINT while the servers run on their own threads.
  sigwait(&stopSignals, &sig);
  halvex::logLine("stopping");
  // All servers are told to stop before the first join, so they wind down side by side. Each join
  // waits for listen_after_bind to return, and it must happen before listeners goes away, since
  // destroying a joinable std::thread terminates the process.
  for (Listener& l : listeners) l.server->stop();
  for (Listener& l : listeners) l.thread.join();
  return 0;
}
