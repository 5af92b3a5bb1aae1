#include "tunnel/tunnel.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "tunnel/lan.h"
#include "tunnel/tunnel_internal.h"

namespace halvex::tunnel {

Expected<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto bad = [&](const char* why) { return fail("address " + std::string(hp) + ": " + why); };
  std::string_view host, port;
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return bad("missing port in address");
    host = hp.substr(1, close - 1);
    port = hp.substr(close + 2);
    if (host.find('[') != std::string_view::npos || port.find(']') != std::string_view::npos)
      return bad("unexpected '[' in address");
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos)
      return bad("unexpected '[' in address");
  }
  return std::pair{std::string(host), std::string(port)};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return (v6 ? "[" : "") + std::string(host) + (v6 ? "]:" : ":") + std::string(port);
}

namespace {

// getaddrinfo has no time limit of its own; a lookup that hangs is left to
// finish on its own thread while the caller gives up.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string ip;
  std::string err;
};

}  // namespace

Expected<ResolvedEndpoint> resolveEndpoint(const std::string& endpoint) {
  auto hp = splitHostPort(endpoint);
  if (!hp) return fail(hp.error());
  const auto& [host, port] = *hp;
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return ResolvedEndpoint{host, port};

  auto l = std::make_shared<Lookup>();
  std::thread([l, host] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::string ip, err;
    if (rc != 0) {
      err = ::gai_strerror(rc);
    } else if (!res) {
      err = "no such host";
    } else {
      char buf[INET_ADDRSTRLEN] = {};
      auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
      ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
      ip = buf;
    }
    if (res) ::freeaddrinfo(res);
    std::lock_guard lk(l->mu);
    l->ip = ip;
    l->err = err;
    l->done = true;
    l->cv.notify_all();
  }).detach();

  std::unique_lock lk(l->mu);
  if (!l->cv.wait_for(lk, std::chrono::seconds(5), [&] { return l->done; }))
    return fail("cannot resolve " + host + ": i/o timeout");
  if (!l->err.empty()) return fail("cannot resolve " + host + ": " + l->err);
  return ResolvedEndpoint{l->ip, port};
}

std::string uapiConfig(const TunnelConfig& cfg, const std::string& endpoint) {
  std::string s = "private_key=" + cfg.PrivateKey.Hex() + "\nreplace_peers=true\n";
  s += "public_key=" + cfg.PeerPublicKey.Hex() + "\nendpoint=" + endpoint +
       "\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n";
  for (const auto& ip : cfg.AllowedIPs) s += "allowed_ip=" + ip + "\n";
  return s;
}

namespace {

uint64_t toU64(std::string_view v) {
  if (v.empty()) return 0;
  for (char c : v)
    if (c < '0' || c > '9') return 0;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  return n;
}

}  // namespace

TunnelStats parseStats(std::string_view report) {
  TunnelStats s;
  uint64_t sec = 0, nsec = 0;
  size_t pos = 0;
  while (pos < report.size()) {
    size_t nl = report.find('\n', pos);
    size_t end = nl == std::string_view::npos ? report.size() : nl;
    if (end - pos > 65535) break;  // an over-long line ends the report
    std::string_view line = report.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? report.size() : nl + 1;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), val = line.substr(eq + 1);
    if (key == "rx_bytes") s.RxBytes = toU64(val);
    else if (key == "tx_bytes") s.TxBytes = toU64(val);
    else if (key == "last_handshake_time_sec") sec = toU64(val);
    else if (key == "last_handshake_time_nsec") nsec = toU64(val);
  }
  auto secs = static_cast<int64_t>(sec);
  if (secs > 0) {
    using namespace std::chrono;
    // The clock ends in 2262; a later time (a broken or hostile engine report)
    // saturates there instead of wrapping round to a time before 1970.
    constexpr uint64_t limit = static_cast<uint64_t>(duration_cast<seconds>(system_clock::duration::max()).count()) - 1;
    uint64_t whole = nsec / 1000000000;
    if (static_cast<uint64_t>(secs) > limit || whole > limit - static_cast<uint64_t>(secs)) {
      s.LastHandshake = system_clock::time_point(seconds(limit));
    } else {
      auto total = seconds(secs + static_cast<int64_t>(whole)) + nanoseconds(nsec % 1000000000);
      s.LastHandshake = system_clock::time_point(duration_cast<system_clock::duration>(total));
    }
  }
  return s;
}

std::string pathProbeTarget(const TunnelConfig& cfg) {
  for (const auto& ip : cfg.DNS) {
    in_addr a{};
    if (::inet_pton(AF_INET, ip.c_str(), &a) == 1) return ip;
  }
  return {};
}

namespace {

std::string endpointText(const ResolvedEndpoint& ep) { return joinHostPort(ep.ip, ep.port); }

class TunnelImpl final : public Tunnel {
 public:
  TunnelImpl(EngineHandle h, const ResolvedEndpoint& endpoint, const TunnelConfig& cfg, defaultRoute via,
             const Backend& b)
      : dev_(std::move(h.device)),
        name_(std::move(h.name)),
        endpointIP_(endpoint.ip),
        endpointPort_(endpoint.port),
        backupPath_(cfg.BackupPath),
        routes_(b.routes),
        restore_(b.restoreNetwork),
        resolve_(b.resolve),
        setMtu_(b.setMtu),
        makeClamp_(b.clamp),
        makeProber_(b.prober),
        configuredMtu_(cfg.MTU),
        probeTarget_(pathProbeTarget(cfg)),
        mtu_(cfg.MTU),
        shareLanIPv6_(b.shareLanIPv6),
        cfg_(cfg),
        via_(std::move(via)) {}

  TunnelStats Stats() override {
    auto report = dev_->get();
    if (!report) return {};
    TunnelStats s = parseStats(*report);
    s.AuthenticatedRx = dev_->authenticatedRx();
    return s;
  }

  void Probe() override { dev_->probe(); }

  void Down() override {
    watch_.reset();  // before the restore, or it would put the override back
    monitor_.reset();  // no route change is followed from here on
    if (auto st = restore_(backupPath_); !st) logLine("restore network settings: " + st.error().text());
    {
      std::lock_guard lk(mtuMu_);
      if (clamp_) clamp_->remove();
      clamp_.reset();
    }
    {
      std::lock_guard lk(routeMu_);
      routes_->deleteHostRoute(endpointIP_);
      if (!tcpRouteIP_.empty()) routes_->deleteHostRoute(tcpRouteIP_);
      tcpRouteIP_.clear();
    }
    dev_->close();
    // Only now: until the engine is closed its datagrams must not loop.
    if (guard_) guard_->remove();
  }

  std::string Name() const override { return name_; }

  int Mtu() const override {
    std::lock_guard lk(mtuMu_);
    return mtu_;
  }

  std::string MtuNote() const override {
    std::lock_guard lk(mtuMu_);
    if (carries_ == 0) return {};
    if (carries_ < mtu_)
      return "lowered: large packets are lost on this path; it carries " + std::to_string(carries_) +
             " bytes, so TCP is held to " + std::to_string(mss4_) + "-byte segments";
    return "lowered: large packets are lost on this path";
  }

  std::unique_ptr<PathProber> PathProbe() override {
    if (!makeProber_ || probeTarget_.empty()) return nullptr;
    return makeProber_(name_, probeTarget_);
  }

  Status FitPath(const PathFit& fit) override {
    if (fit.kind == PathFit::kUnknown) return {};
    return fitTo(mtuFor(fit, configuredMtu_), fit.carries < configuredMtu_ ? fit.carries : 0);
  }

  Status ResetMtu() override { return fitTo({configuredMtu_, 0, 0}, 0); }

  // carries: what the path was found to carry, 0 when it carries the whole MTU.
  Status fitTo(const MtuChoice& c, int carries) {
    std::lock_guard lk(mtuMu_);
    if (!setMtu_) return fail("the MTU cannot be changed on this system");
    if (c.mss4 != 0) {
      // The clamp first: TCP must not outgrow the path while the MTU changes.
      if (!clamp_ && makeClamp_) clamp_ = makeClamp_(name_, backupPath_);
      if (!clamp_) return fail("TCP's segments cannot be clamped on this system");
      if (c.mss4 != mss4_ || c.mss6 != mss6_)
        if (auto st = clamp_->apply(c.mss4, c.mss6); !st) return st;
      mss4_ = c.mss4, mss6_ = c.mss6;
    }
    if (c.mtu != mtu_) {
      if (auto st = setMtu_(name_, c.mtu); !st) return st;
      mtu_ = c.mtu;
    }
    if (c.mss4 == 0 && clamp_) {
      clamp_->remove();
      clamp_.reset();
      mss4_ = mss6_ = 0;
    }
    carries_ = carries;
    return {};
  }

  EngineDevice& device() { return *dev_; }
  void keepNetwork(std::unique_ptr<NetworkWatch> w) { watch_ = std::move(w); }

  Status Rehandshake() override {
    if (OverTcp()) return UseTcp();
    TunnelConfig cfg;
    {
      std::lock_guard lk(routeMu_);
      cfg = cfg_;
    }
    return configurePeer(cfg);
  }

  Status Swap(const TunnelConfig& next) override {
    {
      std::lock_guard lk(routeMu_);
      if (next.Address != cfg_.Address || next.DNS != cfg_.DNS || next.MTU != cfg_.MTU)
        return fail("the new peer needs a new interface");
    }
    if (!OverTcp()) return configurePeer(next);
    // A tunnel carried over TCP stays there, now to the new peer's relay; a
    // peer without one is reached over UDP.
    if (next.TcpEndpoint.empty()) {
      if (auto st = toUdp(); !st) return st;
      return configurePeer(next);
    }
    if (auto st = configurePeer(next); !st) return st;
    return UseTcp();
  }

  Status UseUdp() override {
    if (auto st = toUdp(); !st) return st;
    TunnelConfig cfg;
    {
      std::lock_guard lk(routeMu_);
      cfg = cfg_;
    }
    return configurePeer(cfg);
  }

  std::string PhysicalInterface() const override {
    std::lock_guard lk(routeMu_);
    return via_.Interface;
  }

  Status ShareLan(bool on, const std::vector<std::string>& keepInside) override {
    if (!guard_) return fail("local network routes need the route guard");
    if (on) {
      TunnelConfig cfg;
      {
        std::lock_guard lk(routeMu_);
        cfg = cfg_;
      }
      // Routes into the tunnel first, so that no moment lets them out: the
      // local ranges' lookups find these before any local network's.
      for (const auto& n : keptInside(cfg, keepInside)) {
        if (kept_.contains(n)) continue;
        Status st = isIPv6Prefix(n) ? routes_->addRoute6(n, name_) : routes_->addRoute4(n, name_);
        // Already there (the host's own address, a route of the same
        // tunnel): it leads into the tunnel or is local either way.
        if (!st) logLine("keep " + n + " inside the tunnel: " + st.error().text());
        kept_.insert(n);
      }
    }
    if (auto st = guard_->shareLan(on); !st) return st;
    if (shareLanIPv6_)
      if (auto st = shareLanIPv6_(on); !st) logLine("local network over IPv6: " + st.error().text());
    return {};
  }

  // The peer set anew (a new session: the engine initiates one at once), its
  // host route moved when the gateway's address changed. A name that cannot be
  // looked up now (the tunnel's DNS is what answers, and it is down) keeps the
  // address in use.
  Status configurePeer(const TunnelConfig& next) {
    auto ep = resolve_(next.Endpoint);
    std::lock_guard lk(routeMu_);
    if (!ep) {
      if (next.Endpoint != cfg_.Endpoint) return fail(ep.error());
      logLine("gateway " + next.Endpoint + ": " + ep.error().text() + "; keeping " + endpointIP_);
      ep = ResolvedEndpoint{endpointIP_, endpointPort_};
    }
    endpointPort_ = ep->port;
    if (ep->ip != endpointIP_) {
      routes_->deleteHostRoute(endpointIP_);
      endpointIP_ = ep->ip;
      recordHostRoutes();
      if (auto st = routes_->addHostRoute(endpointIP_, via_); !st) return st;
      logLine("gateway " + next.Endpoint + " now at " + endpointIP_);
    }
    if (auto st = dev_->set(uapiConfig(next, endpointText(*ep))); !st) return st;
    cfg_ = next;
    return {};
  }

  bool CanUseTcp() const override {
    std::lock_guard lk(routeMu_);
    return !cfg_.TcpEndpoint.empty();
  }

  Status UseTcp() override {
    TunnelConfig cfg;
    {
      std::lock_guard lk(routeMu_);
      cfg = cfg_;
    }
    if (cfg.TcpEndpoint.empty()) return fail("the gateway has no TCP endpoint");
    auto ep = resolve_(cfg.TcpEndpoint);
    if (!ep) return fail(ep.error());
    const std::string text = endpointText(*ep);
    {
      std::lock_guard lk(routeMu_);
      // The relay on another address than the gateway needs its own way past
      // the tunnel's routes, recorded like the gateway's for a crash.
      if (ep->ip != tcpRouteIP_) {
        dropRelayRoute();
        if (ep->ip != endpointIP_) {
          tcpRouteIP_ = ep->ip;
          if (auto st = addRecordedHostRoute(tcpRouteIP_, [this] { tcpRouteIP_.clear(); }); !st) return st;
        }
      }
    }
    if (auto st = dev_->setTcpEndpoint(text); !st) return st;
    // A peer configured anew has no session: the engine initiates one at once.
    if (auto st = dev_->set(uapiConfig(cfg, text)); !st) return st;
    std::lock_guard lk(routeMu_);
    tcpEndpoint_ = text;
    return {};
  }

  bool OverTcp() const override {
    std::lock_guard lk(routeMu_);
    return !tcpEndpoint_.empty();
  }

  bool RelayReached() override { return OverTcp() && dev_->tcpEndpointReached(); }

  Status StartUdpTrial() override {
    std::string peer;
    {
      std::lock_guard lk(routeMu_);
      if (tcpEndpoint_.empty()) return fail("the tunnel is not over TCP");
      peer = "public_key=" + cfg_.PeerPublicKey.Hex() + "\nendpoint=" +
             endpointText(ResolvedEndpoint{endpointIP_, endpointPort_}) + "\n";
    }
    // The engine reads either the relay's stream or UDP: the stream goes for
    // the trial. The peer's endpoint only, so its session stays.
    if (auto st = dev_->setTcpEndpoint(""); !st) return st;
    if (auto st = dev_->set(peer); !st) return st;
    dev_->probe();
    return {};
  }

  Status EndUdpTrial(bool answered) override {
    if (answered) return toUdp();
    std::string relay, peer;
    {
      std::lock_guard lk(routeMu_);
      if (tcpEndpoint_.empty()) return {};
      relay = tcpEndpoint_;
      peer = "public_key=" + cfg_.PeerPublicKey.Hex() + "\nendpoint=" + relay + "\n";
    }
    if (auto st = dev_->setTcpEndpoint(relay); !st) return st;
    return dev_->set(peer);
  }

  uint64_t RouteChanges() const override {
    std::lock_guard lk(routeMu_);
    return routeChanges_;
  }

  // Everything to UDP again; the peer's endpoint is the caller's to set.
  Status toUdp() {
    if (auto st = dev_->setTcpEndpoint(""); !st) return st;
    std::lock_guard lk(routeMu_);
    tcpEndpoint_.clear();
    dropRelayRoute();
    return {};
  }

  // Under routeMu_.
  void dropRelayRoute() {
    if (tcpRouteIP_.empty()) return;
    routes_->deleteHostRoute(tcpRouteIP_);
    tcpRouteIP_.clear();
    recordHostRoutes();
  }

  // A host route past the tunnel for `ip`, which the caller has just put among
  // the recorded ones: written to the record before the route exists, so a
  // crash in between still finds it; `forget` takes it out again on failure.
  // Under routeMu_.
  template <class Forget>
  Status addRecordedHostRoute(const std::string& ip, Forget forget) {
    recordHostRoutes();
    routes_->deleteHostRoute(ip);
    if (auto st = routes_->addHostRoute(ip, via_); !st) {
      forget();
      recordHostRoutes();
      return st;
    }
    return {};
  }

  // The host routes beside the tunnel, for the guard's record; under routeMu_.
  void recordHostRoutes() {
    if (!guard_) return;
    std::vector<std::string> others;
    if (!tcpRouteIP_.empty()) others.push_back(tcpRouteIP_);
    if (auto st = guard_->recordHostRoutes(endpointIP_, others); !st) logLine("route guard: " + st.error().text());
  }

  Status installGuard(std::unique_ptr<RouteGuard> g) {
    guard_ = std::move(g);
    return guard_->install(*dev_, via_);
  }

  void watchRoutes(const Backend& b) {
    auto m = b.monitor([this] { followDefaultRoute(); });
    if (!m) {
      logLine("default route changes will not be followed: " + m.error().text());
      return;
    }
    monitor_ = std::move(*m);
  }

  // The gateway's host route and the guard follow the physical default route.
  void followDefaultRoute() {
    std::lock_guard lk(routeMu_);
    defaultRoute now = routes_->readDefaultRoute();
    if (now.Interface == name_) {
      // A default route into this very tunnel is no way out: the gateway's
      // host route and the guard stay on the physical link.
      logLine("a default route via " + name_ + " is ignored: the gateway stays on " + via_.Interface);
      now = via_;
    }
    if (now.Interface.empty()) {
      logLine("no default route: the gateway is out of reach until one returns");
    } else if (now != via_) {
      routes_->deleteHostRoute(endpointIP_);
      if (!tcpRouteIP_.empty()) {
        routes_->deleteHostRoute(tcpRouteIP_);
        (void)routes_->addHostRoute(tcpRouteIP_, now);
      }
      if (auto st = routes_->addHostRoute(endpointIP_, now); !st)
        logLine("move gateway route: " + st.error().text());
      else
        logLine("default route changed to " + (now.Gateway.empty() ? "" : now.Gateway + " ") + "on " + now.Interface +
                ": gateway route moved");
      via_ = now;
      ++routeChanges_;
      // The engine answers from the address the gateway last wrote to, which
      // belongs to the old link: the same endpoint set again makes it let the
      // kernel pick a source on the new one, keeping the session.
      const std::string current =
          tcpEndpoint_.empty() ? endpointText(ResolvedEndpoint{endpointIP_, endpointPort_}) : tcpEndpoint_;
      const std::string peer = "public_key=" + cfg_.PeerPublicKey.Hex() + "\nendpoint=" + current + "\n";
      // Over TCP the connection belongs to the old link too: a new one.
      if (!tcpEndpoint_.empty())
        if (auto st = dev_->setTcpEndpoint(tcpEndpoint_); !st) logLine("TCP after the route change: " + st.error().text());
      if (auto st = dev_->set(peer); !st) logLine("gateway endpoint after the route change: " + st.error().text());
    } else {
      // Gone with a link that came back, or removed by someone; otherwise it
      // exists and this fails.
      if (routes_->addHostRoute(endpointIP_, now)) logLine("gateway route to " + endpointIP_ + " put back");
      if (!tcpRouteIP_.empty()) (void)routes_->addHostRoute(tcpRouteIP_, now);
    }
    if (guard_) guard_->follow(*dev_, now);
  }

 private:
  std::unique_ptr<EngineDevice> dev_;
  const std::string name_;
  std::string endpointIP_;  // under routeMu_ while the monitor runs
  std::string endpointPort_;  // likewise
  const std::string backupPath_;
  RouteOps* routes_;
  std::function<Status(const std::string&)> restore_;
  std::unique_ptr<NetworkWatch> watch_;
  std::function<Expected<ResolvedEndpoint>(const std::string&)> resolve_;
  std::function<Status(const std::string&, int)> setMtu_;
  std::function<std::unique_ptr<MssClamp>(const std::string&, const std::string&)> makeClamp_;
  std::function<std::unique_ptr<PathProber>(const std::string&, const std::string&)> makeProber_;
  const int configuredMtu_;  // the control plane's
  const std::string probeTarget_;
  mutable std::mutex mtuMu_;
  int mtu_;  // the interface's now; under mtuMu_, as are the three below
  int carries_ = 0;  // what the path was found to carry, when less than the control plane's MTU
  int mss4_ = 0, mss6_ = 0;
  std::unique_ptr<MssClamp> clamp_;
  std::function<Status(bool)> shareLanIPv6_;
  TunnelConfig cfg_;  // under routeMu_
  mutable std::mutex routeMu_;
  std::string tcpEndpoint_;  // "ip:port" while over TCP; under routeMu_
  std::string tcpRouteIP_;   // the relay's own host route, when it needs one; likewise
  defaultRoute via_;  // the route the gateway's host route goes through
  uint64_t routeChanges_ = 0;  // under routeMu_
  std::unique_ptr<RouteGuard> guard_;
  std::set<std::string> kept_;  // routes into the tunnel for what must stay inside; they go with it
  std::unique_ptr<RouteMonitor> monitor_;  // last: stopped before the rest goes
};

}  // namespace

Expected<std::unique_ptr<Tunnel>> upWith(const TunnelConfig& cfg, const Backend& b) {
  auto ep = b.resolve(cfg.Endpoint);
  if (!ep) return fail(ep.error());

  defaultRoute old = b.routes->readDefaultRoute();
  if (old.Interface.empty()) return fail("no default route: is the computer offline?");

  auto h = b.engine->create(cfg.MTU);
  if (!h) return fail(Error::wrap("create utun", h.error()));
  const std::string name = h->name;
  auto t = std::make_unique<TunnelImpl>(std::move(*h), *ep, cfg, old, b);
  // From here on every failure takes down what exists before returning.
  auto undo = [&t](Error e) -> Expected<std::unique_ptr<Tunnel>> {
    t->Down();
    return fail(std::move(e));
  };

  if (auto st = t->device().set(uapiConfig(cfg, endpointText(*ep))); !st) return undo(Error::wrap("configure wireguard", st.error()));
  if (b.guard)
    if (auto st = t->installGuard(b.guard(cfg, ep->ip)); !st) return undo(Error::wrap("route guard", st.error()));
  if (auto st = t->device().up(); !st) return undo(st.error());
  if (auto st = b.routes->setAddress(name, cfg.Address); !st) return undo(st.error());
  if (auto st = b.routes->linkUp(name); !st) return undo(st.error());
  b.routes->deleteHostRoute(ep->ip);
  if (auto st = b.routes->addHostRoute(ep->ip, old); !st) return undo(st.error());
  for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1"})
    if (auto st = b.routes->addRoute4(prefix, name); !st) return undo(st.error());
  for (const char* prefix : {"::/1", "8000::/1"})
    if (auto st = b.routes->addRoute6(prefix, name); !st)
      logLine(std::string("ipv6 leak protection route ") + prefix + " not installed: " + st.error().text());
  if (auto st = b.applyNetwork(name, cfg.DNS, cfg.BackupPath); !st) return undo(st.error());
  if (b.watchNetwork) t->keepNetwork(b.watchNetwork(name, cfg.DNS, cfg.BackupPath));
  if (b.monitor) t->watchRoutes(b);
  return std::unique_ptr<Tunnel>(std::move(t));
}

}  // namespace halvex::tunnel
