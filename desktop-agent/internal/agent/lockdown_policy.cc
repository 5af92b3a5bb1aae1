// Lock-down in the agent's life: with the setting on, engaged when a
// connection is wanted (before the control plane is asked), widened to the
// gateway and the tunnel as they become known, kept through repairs, failures,
// crashes and stops, and released only by the user's DISCONNECT or by
// switching the setting off. The setting may change at any time: switched on
// while the tunnel is wanted the block is in place at once, switched off it
// goes at once; the tunnel itself is not touched either way.
#include "base/log.h"
#include "agent/agent.h"
#include "agent/blocking.h"
#include "tunnel/dns_query.h"
#include "tunnel/route_guard.h"
#include "tunnel/tunnel_internal.h"

namespace halvex::agent {

void Agent::initLockdown(const std::string& controlPlaneURL, std::optional<bool> wantedBefore) {
  controlPlaneURL_ = controlPlaneURL;
  if (opts_.lockdown) {
    if (auto fw = opts_.lockdown(dir_)) lockdown_ = std::make_unique<BlockWatch>(std::move(fw), blocking_);
  }
  const bool on = lockdownOn_;
  const bool active = lockdown_ && lockdown_->active();
  // Older runs kept no wish in "state.json": their rules, in place while the
  // user wanted the tunnel, say it instead.
  const bool wanted = wantedBefore.value_or(on && active);
  tunnelWanted_ = wanted;
  if (!lockdown_) return;
  if (on && wanted) {
    if (active) {
      // Those rules block name lookups, so the control plane and the last
      // gateway are found where they let them through.
      lockRules_ = lockdown_->recorded();
      lockRules_.tunnelIf.clear();
      // A stop or a crash left them in the kernel, a reboot did not: either
      // way they hold from here on.
      if (auto st = lockdown_->apply(lockRules_); !st) logLine("lockdown: " + st.error().text());
      else logLine("lockdown: the block of the previous run stays while the tunnel is wanted");
    } else if (auto st = lockdownEngage(); !st) {
      logLine(st.error().text());
    }
    return;
  }
  if (active) {
    if (auto st = lockdown_->remove(); !st) logLine("lockdown: remove rules of the previous run: " + st.error().text());
    else if (!on) logLine("lockdown is off: rules of the previous run removed");
    else logLine("lockdown: the tunnel is no longer wanted: rules of the previous run removed");
  }
}

bool Agent::lockdownOn() const {
  std::lock_guard lk(mu_);
  return lockdownOn_;
}

namespace {

// Under lock-down, whose rules drop every other lookup, a name is asked of the
// host's own name servers with the engine's mark.
Expected<tunnel::ResolvedEndpoint> lookUp(const Options& o, const std::string& hostPort,
                                          const std::vector<std::string>& marked = {}) {
  auto hp = tunnel::splitHostPort(hostPort);
  if (!hp) return std::unexpected(hp.error());
  if (!o.resolve && !marked.empty()) {
    auto ip = tunnel::lookUpDirect(hp->first, marked, tunnel::kGuardMark);
    if (!ip) return std::unexpected(ip.error());
    return tunnel::ResolvedEndpoint{*ip, hp->second};
  }
  if (!o.resolve) return tunnel::resolveEndpoint(hostPort);
  auto ip = o.resolve(hostPort);
  if (!ip) return std::unexpected(ip.error());
  return tunnel::ResolvedEndpoint{*ip, hp->second};
}

Expected<tunnel::ResolvedEndpoint> lookUpControlPlane(const Options& o, const std::string& url,
                                                      const std::vector<std::string>& marked = {}) {
  auto hp = tunnel::urlHostPort(url);
  if (!hp) return std::unexpected(hp.error());
  return lookUp(o, tunnel::joinHostPort(hp->first, hp->second), marked);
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

Status Agent::lockdownEngage() {
  if (!lockdown_ || !lockdownOn()) return {};
  // The control plane must stay reachable for the agent's own requests.
  auto cp = lookUpControlPlane(opts_, controlPlaneURL_, hostNameServers_);
  std::lock_guard ld(ldMu_);
  if (!lockdownOn()) return {};
  tunnel::LockdownRules want = lockRules_;
  noteControlPlane(want, cp, controlPlaneURL_);
  want.nameServers = hostNameServers_;
  if (auto st = lockdown_->apply(want); !st) return fail(Error::wrap("lockdown", st.error()));
  lockRules_ = std::move(want);
  return {};
}

Status Agent::lockdownSwitch(bool on) {
  if (!on) {
    std::lock_guard ld(ldMu_);
    if (lockdown_ && lockdown_->active()) {
      if (auto st = lockdown_->remove(); !st) return fail(Error::wrap("lockdown", st.error()));
    }
    std::lock_guard lk(mu_);
    lockdownOn_ = false;
    return {};
  }
  // Looked up now, while nothing blocks lookups: the control plane, and the
  // gateway a connection in progress or up uses.
  std::string gatewayName;
  {
    std::lock_guard ld(ldMu_);
    gatewayName = lockRules_.endpointName;
  }
  auto cp = lookUpControlPlane(opts_, controlPlaneURL_);
  auto gw = gatewayName.empty() ? Expected<tunnel::ResolvedEndpoint>(fail("no gateway")) : lookUp(opts_, gatewayName);
  std::lock_guard ld(ldMu_);
  tunnel::LockdownRules next = lockRules_;
  noteControlPlane(next, cp, controlPlaneURL_);
  next.nameServers = hostNameServers_;
  if (gw && next.endpointName == gatewayName) {
    next.endpointIP = gw->ip;
    next.endpointPort = gw->port;
  }
  bool wanted = false;
  {
    std::lock_guard lk(mu_);
    wanted = tunnelWanted_;
  }
  if (wanted) {
    if (auto st = lockdown_->apply(next); !st) return fail(Error::wrap("lockdown", st.error()));
  }
  lockRules_ = std::move(next);
  std::lock_guard lk(mu_);
  lockdownOn_ = true;
  return {};
}

bool Agent::lockdownKeptThroughStop() const {
  std::lock_guard lk(mu_);
  return lockdownOn_ && tunnelWanted_;
}

std::string Agent::controlPlaneAddressNow() const {
  auto ep = lookUpControlPlane(opts_, controlPlaneURL_);
  return ep ? ep->ip : std::string();
}

std::string Agent::controlPlanePin() {
  std::lock_guard ld(ldMu_);
  if (holding_ && !holdControlPlane_.empty()) return holdControlPlane_;
  if (!lockdownOn() || lockRules_.controlPlaneIPs.empty()) return {};
  return lockRules_.controlPlaneIPs.front();
}

Expected<std::string> Agent::lockdownAllowGateway(const std::string& endpoint, bool aroundTunnel) {
  // Looked up outside the lock (it may take seconds), at the host's own name
  // servers with the engine's mark: lock-down's rules drop every other lookup,
  // and a tunnel under repair cannot answer one. What it means is decided
  // under the lock, by the setting as it is then.
  Expected<tunnel::ResolvedEndpoint> ep = fail("not looked up");
  bool marked = aroundTunnel;
  {
    std::lock_guard ld(ldMu_);
    marked = marked || holding_ || lockdownOn();
  }
  if (marked) ep = lookUp(opts_, endpoint, hostNameServers_);
  std::lock_guard ld(ldMu_);
  if (!lockdownOn()) {
    // Remembered, so that switching lock-down on later lets this gateway through.
    if (lockRules_.endpointName != endpoint) {
      lockRules_.endpointIP.clear();
      lockRules_.endpointPort.clear();
    }
    lockRules_.endpointName = endpoint;
    if (ep) {
      lockRules_.endpointIP = ep->ip;
      lockRules_.endpointPort = ep->port;
      if (holding_) {
        // The tunnel built anew under the hold may have another gateway.
        holdRules_.endpointIP = ep->ip;
        holdRules_.endpointPort = ep->port;
        if (auto st = lockdown_->apply(holdRules_); !st) logLine("hold traffic: " + st.error().text());
      }
    }
    // Not found around the tunnel: the tunnel's own lookup keeps the address in use.
    return ep ? tunnel::joinHostPort(ep->ip, ep->port) : endpoint;
  }
  if (!ep) {
    // The same gateway as before, whose address the rules already let through.
    if (endpoint != lockRules_.endpointName || lockRules_.endpointIP.empty()) return fail(ep.error());
    ep = tunnel::ResolvedEndpoint{lockRules_.endpointIP, lockRules_.endpointPort};
  }
  tunnel::LockdownRules want = lockRules_;
  want.endpointIP = ep->ip;
  want.endpointPort = ep->port;
  want.endpointName = endpoint;
  if (auto st = lockdown_->apply(want); !st) return fail(Error::wrap("lockdown", st.error()));
  lockRules_ = std::move(want);
  return tunnel::joinHostPort(ep->ip, ep->port);
}

std::string Agent::lockdownAllowRelay(const std::string& tcpEndpoint) {
  if (!lockdown_) return tcpEndpoint;
  Expected<tunnel::ResolvedEndpoint> ep = fail("no TCP endpoint");
  if (!tcpEndpoint.empty()) ep = lookUp(opts_, tcpEndpoint, hostNameServers_);
  std::lock_guard ld(ldMu_);
  const bool on = lockdownOn();
  tunnel::LockdownRules want = lockRules_;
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
  if (!on || want == lockRules_) {
    if (!on && holding_ && want.tcpEndpointIP != holdRules_.tcpEndpointIP) {
      holdRules_.tcpEndpointIP = want.tcpEndpointIP;
      holdRules_.tcpEndpointPort = want.tcpEndpointPort;
      if (auto st = lockdown_->apply(holdRules_); !st) logLine("hold traffic: " + st.error().text());
    }
    lockRules_ = want;
    return on || !allowed.empty() ? allowed : tcpEndpoint;
  }
  if (auto st = lockdown_->apply(want); !st) {
    logLine("lockdown: " + st.error().text() + " (no TCP fallback)");
    return {};
  }
  lockRules_ = want;
  return allowed;
}

bool Agent::lockdownHold() {
  if (!lockdown_) return false;
  std::string cpIP;
  {
    std::lock_guard lk(mu_);
    cpIP = controlPlaneIP_;
  }
  auto cp = tunnel::urlHostPort(controlPlaneURL_);
  std::lock_guard ld(ldMu_);
  if (lockdownOn()) return false;  // the block is there already
  tunnel::LockdownRules r = lockRules_;
  // Without the gateway's address the new tunnel could not reach it.
  if (r.endpointIP.empty()) return false;
  r.controlPlaneIPs.clear();
  if (!cpIP.empty() && cp) {
    r.controlPlaneIPs = {cpIP};
    r.controlPlanePort = cp->second;
  }
  r.nameServers = hostNameServers_;
  r.tunnelIf.clear();
  if (auto st = lockdown_->apply(r); !st) {
    logLine("hold traffic while the tunnel is built anew: " + st.error().text());
    return false;
  }
  holding_ = true;
  holdControlPlane_ = cpIP;
  holdRules_ = std::move(r);
  return true;
}

void Agent::lockdownUnhold() {
  std::lock_guard ld(ldMu_);
  holding_ = false;
  // Switched on meanwhile: the block is the user's now.
  if (lockdownOn() || !lockdown_->active()) return;
  if (auto st = lockdown_->remove(); !st) logLine("lockdown: remove: " + st.error().text());
}

void Agent::lockdownTunnel(const std::string& name) {
  std::lock_guard ld(ldMu_);
  if (lockRules_.tunnelIf == name) return;
  lockRules_.tunnelIf = name;
  if (!lockdown_ || !lockdownOn()) return;
  if (auto st = lockdown_->apply(lockRules_); !st) logLine("lockdown: " + st.error().text());
}

void Agent::lockdownRelease() {
  std::lock_guard ld(ldMu_);
  lockRules_ = {};
  if (!lockdown_ || !lockdown_->active()) return;
  if (auto st = lockdown_->remove(); !st) logLine("lockdown: remove: " + st.error().text());
}

}  // namespace halvex::agent
