#include "agent/lockdown_policy.h"

#include "agent/blocking.h"
#include "base/log.h"
#include "tunnel/dns_query.h"
#include "tunnel/lan.h"
#include "tunnel/route_guard.h"
#include "tunnel/tunnel_internal.h"

namespace halvex::agent {

LockdownPolicy::LockdownPolicy(std::unique_ptr<tunnel::Lockdown> firewall, bool on, std::string controlPlaneURL,
                               Resolve resolve, AgentView agent, bool lan, Networks attached)
    : firewall_(firewall ? std::make_unique<BlockWatch>(std::move(firewall), blocking_) : nullptr),
      controlPlaneURL_(std::move(controlPlaneURL)),
      resolve_(std::move(resolve)),
      agent_(std::move(agent)),
      on_(on),
      lan_(lan),
      attached_(attached ? std::move(attached) : Networks(&tunnel::attachedNetworks)) {}

Status LockdownPolicy::put(const tunnel::LockdownRules& r) {
  tunnel::LockdownRules with = r;
  with.lan = lan_.load();
  // Looked up at every change: the host may have moved to another network.
  with.lanNetworks = with.lan ? attached_() : std::vector<std::string>{};
  if (with.lanNetworks.size() > 16) with.lanNetworks.resize(16);
  with.keepInside = keepInside_;
  return firewall_->apply(with);
}

Status LockdownPolicy::shareLan(bool on) {
  std::lock_guard ld(mu_);
  const bool before = lan_.load();
  lan_.store(on);
  if (!firewall_ || !firewall_->active() || before == on || !(on_.load() || holding_)) return {};
  // The rules in place: the user's block, or those holding traffic during a rebuild.
  if (auto st = put(on_.load() ? rules_ : holdRules_); !st) {
    lan_.store(before);
    return fail(Error::wrap("lockdown", st.error()));
  }
  return {};
}

void LockdownPolicy::keepInside(std::vector<std::string> networks) {
  if (networks.size() > 16) networks.resize(16);
  std::lock_guard ld(mu_);
  if (networks == keepInside_) return;
  keepInside_ = std::move(networks);
  if (!firewall_ || !firewall_->active() || !lan_.load() || !(on_.load() || holding_)) return;
  if (auto st = put(on_.load() ? rules_ : holdRules_); !st) logLine("lockdown: " + st.error().text());
}

bool LockdownPolicy::start(std::optional<bool> wantedBefore) {
  const bool on = on_.load();
  const bool active = firewall_ && firewall_->active();
  // Older runs kept no wish in "state.json": their rules, in place while the
  // user wanted the tunnel, say it instead.
  const bool wanted = wantedBefore.value_or(on && active);
  if (!firewall_) return wanted;
  if (on && wanted) {
    if (active) {
      std::lock_guard ld(mu_);
      // Those rules block name lookups, so the control plane and the last
      // gateway are found where they let them through.
      rules_ = firewall_->recorded();
      rules_.tunnelIf.clear();
      // The tunnel of the previous run is still the one to come back.
      keepInside_ = rules_.keepInside;
      // A stop or a crash left them in the kernel, a reboot did not: either
      // way they hold from here on.
      if (auto st = put(rules_); !st) logLine("lockdown: " + st.error().text());
      else logLine("lockdown: the block of the previous run stays while the tunnel is wanted");
    } else if (auto st = engage(); !st) {
      logLine(st.error().text());
    }
    return wanted;
  }
  if (active) {
    if (auto st = firewall_->remove(); !st) logLine("lockdown: remove rules of the previous run: " + st.error().text());
    else if (!on) logLine("lockdown is off: rules of the previous run removed");
    else logLine("lockdown: the tunnel is no longer wanted: rules of the previous run removed");
  }
  return wanted;
}

void LockdownPolicy::setHostNameServers(std::vector<std::string> servers) {
  std::lock_guard ld(mu_);
  nameServers_ = std::move(servers);
}

namespace {

// Under lock-down, whose rules drop every other lookup, a name is asked of the
// host's own name servers with the engine's mark.
Expected<tunnel::ResolvedEndpoint> lookUp(const LockdownPolicy::Resolve& resolve, const std::string& hostPort,
                                          const std::vector<std::string>& marked = {}) {
  auto hp = tunnel::splitHostPort(hostPort);
  if (!hp) return std::unexpected(hp.error());
  if (!resolve && !marked.empty()) {
    auto ip = tunnel::lookUpDirect(hp->first, marked, tunnel::kGuardMark);
    if (!ip) return std::unexpected(ip.error());
    return tunnel::ResolvedEndpoint{*ip, hp->second};
  }
  if (!resolve) return tunnel::resolveEndpoint(hostPort);
  auto ip = resolve(hostPort);
  if (!ip) return std::unexpected(ip.error());
  return tunnel::ResolvedEndpoint{*ip, hp->second};
}

Expected<tunnel::ResolvedEndpoint> lookUpControlPlane(const LockdownPolicy::Resolve& resolve, const std::string& url,
                                                      const std::vector<std::string>& marked = {}) {
  auto hp = tunnel::urlHostPort(url);
  if (!hp) return std::unexpected(hp.error());
  return lookUp(resolve, tunnel::joinHostPort(hp->first, hp->second), marked);
}

// Takes the control plane's address into the rules. Once our rules are in
// place no name can be looked up, so a failed lookup keeps the address found
// before.
void noteControlPlane(tunnel::LockdownRules& r, const Expected<tunnel::ResolvedEndpoint>& ep, const std::string& url) {
  if (ep) {
    r.controlPlaneIPs = {ep->ip};
    r.controlPlanePort = ep->port;
    return;
  }
  auto hp = tunnel::urlHostPort(url);
  if (r.controlPlaneIPs.empty() || !hp || r.controlPlanePort != hp->second) {
    r.controlPlaneIPs.clear();
    logLine("lockdown: control plane address: " + ep.error().text());
  }
}

}  // namespace

Status LockdownPolicy::engage() {
  if (!firewall_ || !on_.load()) return {};
  std::vector<std::string> servers;
  {
    std::lock_guard ld(mu_);
    servers = nameServers_;
  }
  // The control plane must stay reachable for the agent's own requests.
  auto cp = lookUpControlPlane(resolve_, controlPlaneURL_, servers);
  std::lock_guard ld(mu_);
  if (!on_.load()) return {};
  tunnel::LockdownRules want = rules_;
  noteControlPlane(want, cp, controlPlaneURL_);
  want.nameServers = nameServers_;
  if (auto st = put(want); !st) return fail(Error::wrap("lockdown", st.error()));
  rules_ = std::move(want);
  return {};
}

Status LockdownPolicy::switchTo(bool on) {
  if (!on) {
    std::lock_guard ld(mu_);
    if (firewall_ && firewall_->active()) {
      if (auto st = firewall_->remove(); !st) return fail(Error::wrap("lockdown", st.error()));
    }
    on_.store(false);
    return {};
  }
  // Looked up now, while nothing blocks lookups: the control plane, and the
  // gateway a connection in progress or up uses.
  std::string gatewayName;
  {
    std::lock_guard ld(mu_);
    gatewayName = rules_.endpointName;
  }
  auto cp = lookUpControlPlane(resolve_, controlPlaneURL_);
  auto gw = gatewayName.empty() ? Expected<tunnel::ResolvedEndpoint>(fail("no gateway")) : lookUp(resolve_, gatewayName);
  std::lock_guard ld(mu_);
  tunnel::LockdownRules next = rules_;
  noteControlPlane(next, cp, controlPlaneURL_);
  next.nameServers = nameServers_;
  if (gw && next.endpointName == gatewayName) {
    next.endpointIP = gw->ip;
    next.endpointPort = gw->port;
  }
  if (agent_.tunnelWanted()) {
    if (auto st = put(next); !st) return fail(Error::wrap("lockdown", st.error()));
  }
  rules_ = std::move(next);
  on_.store(true);
  return {};
}

bool LockdownPolicy::keptThroughStop() const { return on_.load() && agent_.tunnelWanted(); }

std::string LockdownPolicy::controlPlaneAddressNow() const {
  auto ep = lookUpControlPlane(resolve_, controlPlaneURL_);
  return ep ? ep->ip : std::string();
}

std::string LockdownPolicy::controlPlanePin() {
  std::lock_guard ld(mu_);
  if (holding_ && !holdControlPlane_.empty()) return holdControlPlane_;
  if (!on_.load() || rules_.controlPlaneIPs.empty()) return {};
  return rules_.controlPlaneIPs.front();
}

Expected<std::string> LockdownPolicy::allowGateway(const std::string& endpoint, bool aroundTunnel) {
  // Looked up outside the lock (it may take seconds), at the host's own name
  // servers with the engine's mark: lock-down's rules drop every other lookup,
  // and a tunnel under repair cannot answer one. What it means is decided
  // under the lock, by the setting as it is then.
  Expected<tunnel::ResolvedEndpoint> ep = fail("not looked up");
  bool marked = aroundTunnel;
  std::vector<std::string> servers;
  {
    std::lock_guard ld(mu_);
    marked = marked || holding_ || on_.load();
    servers = nameServers_;
  }
  if (marked) ep = lookUp(resolve_, endpoint, servers);
  std::lock_guard ld(mu_);
  if (!on_.load()) {
    // Remembered, so that switching lock-down on later lets this gateway through.
    if (rules_.endpointName != endpoint) {
      rules_.endpointIP.clear();
      rules_.endpointPort.clear();
    }
    rules_.endpointName = endpoint;
    if (ep) {
      rules_.endpointIP = ep->ip;
      rules_.endpointPort = ep->port;
      if (holding_) {
        // The tunnel built anew under the hold may have another gateway.
        holdRules_.endpointIP = ep->ip;
        holdRules_.endpointPort = ep->port;
        if (auto st = put(holdRules_); !st) logLine("hold traffic: " + st.error().text());
      }
    }
    // Not found around the tunnel: the tunnel's own lookup keeps the address in use.
    return ep ? tunnel::joinHostPort(ep->ip, ep->port) : endpoint;
  }
  if (!ep) {
    // The same gateway as before, whose address the rules already let through.
    if (endpoint != rules_.endpointName || rules_.endpointIP.empty()) return fail(ep.error());
    ep = tunnel::ResolvedEndpoint{rules_.endpointIP, rules_.endpointPort};
  }
  tunnel::LockdownRules want = rules_;
  want.endpointIP = ep->ip;
  want.endpointPort = ep->port;
  want.endpointName = endpoint;
  if (auto st = put(want); !st) return fail(Error::wrap("lockdown", st.error()));
  rules_ = std::move(want);
  return tunnel::joinHostPort(ep->ip, ep->port);
}

std::string LockdownPolicy::allowRelay(const std::string& tcpEndpoint) {
  if (!firewall_) return tcpEndpoint;
  Expected<tunnel::ResolvedEndpoint> ep = fail("no TCP endpoint");
  std::vector<std::string> servers;
  {
    std::lock_guard ld(mu_);
    servers = nameServers_;
  }
  if (!tcpEndpoint.empty()) ep = lookUp(resolve_, tcpEndpoint, servers);
  std::lock_guard ld(mu_);
  const bool on = on_.load();
  tunnel::LockdownRules want = rules_;
  want.tcpEndpointIP.clear();
  want.tcpEndpointPort.clear();
  std::string allowed;
  if (ep) {
    want.tcpEndpointIP = ep->ip;
    want.tcpEndpointPort = ep->port;
    allowed = tunnel::joinHostPort(ep->ip, ep->port);
  } else if (!tcpEndpoint.empty()) {
    logLine("lockdown: gateway TCP endpoint: " + ep.error().text() + " (no TCP fallback)");
  }
  // With the setting off the rules are only remembered, so switching it on
  // later lets this relay through.
  if (!on || want == rules_) {
    if (!on && holding_ && want.tcpEndpointIP != holdRules_.tcpEndpointIP) {
      holdRules_.tcpEndpointIP = want.tcpEndpointIP;
      holdRules_.tcpEndpointPort = want.tcpEndpointPort;
      if (auto st = put(holdRules_); !st) logLine("hold traffic: " + st.error().text());
    }
    rules_ = want;
    return on || !allowed.empty() ? allowed : tcpEndpoint;
  }
  if (auto st = put(want); !st) {
    logLine("lockdown: " + st.error().text() + " (no TCP fallback)");
    return {};
  }
  rules_ = want;
  return allowed;
}

bool LockdownPolicy::hold() {
  if (!firewall_) return false;
  const std::string cpIP = agent_.controlPlaneIP();
  auto cp = tunnel::urlHostPort(controlPlaneURL_);
  std::lock_guard ld(mu_);
  if (on_.load()) return false;  // the block is there already
  tunnel::LockdownRules r = rules_;
  // Without the gateway's address the new tunnel could not reach it.
  if (r.endpointIP.empty()) return false;
  r.controlPlaneIPs.clear();
  if (!cpIP.empty() && cp) {
    r.controlPlaneIPs = {cpIP};
    r.controlPlanePort = cp->second;
  }
  r.nameServers = nameServers_;
  r.tunnelIf.clear();
  if (auto st = put(r); !st) {
    logLine("hold traffic while the tunnel is built anew: " + st.error().text());
    return false;
  }
  holding_ = true;
  holdControlPlane_ = cpIP;
  holdRules_ = std::move(r);
  return true;
}

void LockdownPolicy::unhold() {
  std::lock_guard ld(mu_);
  holding_ = false;
  // Switched on meanwhile: the block is the user's now.
  if (on_.load() || !firewall_->active()) return;
  if (auto st = firewall_->remove(); !st) logLine("lockdown: remove: " + st.error().text());
}

void LockdownPolicy::tunnel(const std::string& name) {
  std::lock_guard ld(mu_);
  if (rules_.tunnelIf == name) return;
  rules_.tunnelIf = name;
  if (!firewall_ || !on_.load()) return;
  if (auto st = put(rules_); !st) logLine("lockdown: " + st.error().text());
}

void LockdownPolicy::release() {
  std::lock_guard ld(mu_);
  rules_ = {};
  if (!firewall_ || !firewall_->active()) return;
  if (auto st = firewall_->remove(); !st) logLine("lockdown: remove: " + st.error().text());
}

}  // namespace halvex::agent
