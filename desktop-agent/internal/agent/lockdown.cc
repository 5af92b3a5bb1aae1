// Lock-down in the agent's life: engaged when a connection is wanted (before
// the control plane is asked), widened to the gateway and the tunnel as they
// become known, kept through repairs, failures and crashes, and released only
// by the user's DISCONNECT or a clean stop. A restart keeps rules left in
// place until the user's next choice; with lock-down switched off in the
// configuration, rules a previous run left are removed at start.
#include "base/log.h"
#include "agent/agent.h"
#include "tunnel/dns_query.h"
#include "tunnel/route_guard.h"
#include "tunnel/tunnel_internal.h"

namespace halvex::agent {

void Agent::initLockdown(bool wanted, const std::string& controlPlaneURL) {
  controlPlaneURL_ = controlPlaneURL;
  if (!opts_.lockdown) return;
  auto l = opts_.lockdown(dir_);
  if (wanted) {
    lockdown_ = std::move(l);
    if (lockdown_->active()) {
      logLine("lockdown: rules of the previous run stay until the next connect or disconnect");
      // Those rules block name lookups, so the control plane and the last
      // gateway are found where they let them through.
      lockRules_ = lockdown_->recorded();
      lockRules_.tunnelIf.clear();
    }
    return;
  }
  if (l->active()) {
    if (auto st = l->remove(); !st) logLine("lockdown: remove rules of the previous run: " + st.error().text());
    else logLine("lockdown is off: rules of the previous run removed");
  }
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

}  // namespace

Status Agent::lockdownEngage() {
  if (!lockdown_) return {};
  // The control plane must stay reachable for the agent's own requests. Once
  // our rules are in place no name can be looked up, so a failed lookup keeps
  // the address found before.
  if (auto hp = tunnel::urlHostPort(controlPlaneURL_)) {
    auto ep = lookUp(opts_, tunnel::joinHostPort(hp->first, hp->second), hostNameServers_);
    if (ep) {
      lockRules_.controlPlaneIPs = {ep->ip};
      lockRules_.controlPlanePort = ep->port;
    } else if (lockRules_.controlPlaneIPs.empty() || lockRules_.controlPlanePort != hp->second) {
      lockRules_.controlPlaneIPs.clear();
      logLine("lockdown: control plane address: " + ep.error().text());
    }
  }
  if (auto st = lockdown_->apply(lockRules_); !st) return fail(Error::wrap("lockdown", st.error()));
  return {};
}

std::string Agent::lookUpControlPlane() const {
  auto hp = tunnel::urlHostPort(controlPlaneURL_);
  if (!hp) return {};
  auto ep = lookUp(opts_, tunnel::joinHostPort(hp->first, hp->second));
  return ep ? ep->ip : std::string();
}

std::string Agent::controlPlanePin() const {
  if (!lockdown_ || lockRules_.controlPlaneIPs.empty()) return {};
  return lockRules_.controlPlaneIPs.front();
}

Expected<std::string> Agent::lockdownAllowGateway(const std::string& endpoint) {
  if (!lockdown_) return endpoint;
  auto ep = lookUp(opts_, endpoint, hostNameServers_);
  if (!ep) {
    // The same gateway as before, whose address the rules already let through.
    if (endpoint != lockRules_.endpointName || lockRules_.endpointIP.empty()) return fail(ep.error());
    ep = tunnel::ResolvedEndpoint{lockRules_.endpointIP, lockRules_.endpointPort};
  }
  lockRules_.endpointIP = ep->ip;
  lockRules_.endpointPort = ep->port;
  lockRules_.endpointName = endpoint;
  if (auto st = lockdown_->apply(lockRules_); !st) return fail(Error::wrap("lockdown", st.error()));
  return tunnel::joinHostPort(ep->ip, ep->port);
}

void Agent::lockdownTunnel(const std::string& name) {
  if (!lockdown_ || lockRules_.tunnelIf == name) return;
  lockRules_.tunnelIf = name;
  if (auto st = lockdown_->apply(lockRules_); !st) logLine("lockdown: " + st.error().text());
}

void Agent::lockdownRelease() {
  if (!lockdown_) return;
  lockRules_ = {};
  if (auto st = lockdown_->remove(); !st) logLine("lockdown: remove: " + st.error().text());
}

}  // namespace halvex::agent
