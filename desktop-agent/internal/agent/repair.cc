// Self-healing while connected. Once a second the watchdog samples the engine's
// counters and the clocks, probes a path that owes an answer, and repairs a
// dead one for as long as the user wants the tunnel: a fresh handshake first,
// then probes every few seconds (the gateway answers as soon as it is back)
// and, less and less often, the control plane's peer again, taken into the
// running tunnel. The tunnel's routes and DNS stay all along, so traffic waits
// instead of leaving beside it; the agent's requests to the control plane go
// around it on sockets of their own, marked as the engine's are. STATUS shows CONNECTING with "reconnectingSince" meanwhile. The
// user's CONNECT or DISCONNECT ends a repair at once. Default-route changes are
// followed by the tunnel itself. A repair moves to the gateway's TCP relay only
// when UDP looks blocked, and tries UDP first when on TCP (RepairTransport).
#include <net/if.h>

#include <algorithm>

#include "agent/agent.h"
#include "base/log.h"
#include "controlplane/peer_check.h"
#include "tunnel/route_guard.h"

namespace halvex::agent {

const char* const kGatewayStoppedAnswering = "the gateway stopped answering";

Watchdog::Watched Agent::watched() {
  Watchdog::Watched w;
  std::lock_guard st(mu_);
  if (state_ != protocol::states::kConnected || !tun_) return w;
  w.tunnel = tun_.get();
  w.made = tunnels_;
  auto stats = w.tunnel->Stats();
  w.sample.txBytes = stats.TxBytes;
  w.sample.authenticatedRx = stats.AuthenticatedRx;
  w.sample.lastHandshake = stats.LastHandshake;
  return w;
}

void Agent::probe(tunnel::Tunnel* t) {
  std::lock_guard st(mu_);
  if (tun_.get() == t) t->Probe();
}

bool Agent::checkPath(tunnel::Tunnel* t, bool afresh) {
  const uint64_t gen = watchdog_->generation();
  std::unique_ptr<tunnel::PathProber> prober;
  int ceiling = 0;
  std::string noteBefore;
  {
    // A user's connect or disconnect in progress decides for itself.
    std::unique_lock op(op_, std::try_to_lock);
    if (!op.owns_lock()) return false;
    if (!stillWanted(gen, t)) return true;
    {
      std::lock_guard lk(mu_);
      if (state_ != protocol::states::kConnected) return true;
    }
    noteBefore = t->MtuNote();
    // Another network: what this one carries is found from the full size again.
    if (afresh && !noteBefore.empty())
      if (Status st = t->ResetMtu(); !st) logLine("path MTU: " + st.error().text());
    prober = t->PathProbe();
    ceiling = t->Mtu();
  }
  if (!prober || ceiling <= 0) return true;
  // The echoes go through the tunnel on a socket of their own: no lock held.
  const tunnel::PathFit fit = tunnel::fitPath(*prober, ceiling);
  std::lock_guard op(op_);
  if (!stillWanted(gen, t)) return true;
  if (fit.kind == tunnel::PathFit::kNarrow) {
    if (Status st = t->FitPath(fit); !st) {
      logLine("path MTU: the path carries " + std::to_string(fit.carries) + " bytes, but: " + st.error().text());
      return true;
    }
  }
  const std::string note = t->MtuNote();
  if (fit.kind == tunnel::PathFit::kUnknown)
    logLine("path MTU: no echo came back from the gateway's side: the MTU stays " + std::to_string(t->Mtu()));
  else if (note.empty())
    logLine("path MTU: the path carries the tunnel's full size: MTU " + std::to_string(t->Mtu()));
  else if (note != noteBefore || afresh)
    logLine("path MTU: MTU " + std::to_string(t->Mtu()) + " (" + note + ")");
  return true;
}

bool Agent::tryUdpBack(tunnel::Tunnel* t) {
  const uint64_t gen = watchdog_->generation();
  std::optional<std::chrono::system_clock::time_point> before;
  {
    // A user's connect or disconnect in progress decides for itself.
    std::unique_lock op(op_, std::try_to_lock);
    if (!op.owns_lock() || !stillWanted(gen, t)) return false;
    {
      std::lock_guard lk(mu_);
      if (state_ != protocol::states::kConnected) return false;
    }
    before = t->Stats().LastHandshake;
    if (Status st = t->StartUdpTrial(); !st) {
      logLine("UDP again: " + st.error().text());
      (void)t->EndUdpTrial(false);
      return true;
    }
  }
  bool answered = false;
  const auto until = std::chrono::steady_clock::now() + opts_.udpWait;
  while (!answered && std::chrono::steady_clock::now() < until) {
    if (!pauseRepair(gen, opts_.handshakePoll)) break;
    std::lock_guard lk(mu_);
    if (tun_.get() != t) return false;
    auto hs = t->Stats().LastHandshake;
    answered = hs && (!before || *hs > *before);
    if (!answered) t->Probe();  // a first one held back by the handshake rate limit goes now
  }
  std::lock_guard op(op_);
  if (!stillWanted(gen, t)) return false;
  if (Status st = t->EndUdpTrial(answered); !st) logLine("UDP again: " + st.error().text());
  logLine(answered ? "the gateway answers over UDP again: the tunnel is back on UDP"
                   : "UDP tried again: still no answer, staying on TCP");
  return true;
}

bool Agent::stillWanted(uint64_t gen, const tunnel::Tunnel* t) {
  if (watchdog_->generation() != gen) return false;
  std::lock_guard lk(mu_);
  return tun_.get() == t;
}

bool Agent::pauseRepair(uint64_t gen, std::chrono::milliseconds d) { return watchdog_->pause(gen, d); }

void Agent::repair(const std::string& reason, tunnel::Tunnel* t) {
  const uint64_t gen = watchdog_->generation();
  {
    // A user's connect or disconnect in progress decides for itself.
    std::unique_lock op(op_, std::try_to_lock);
    if (!op.owns_lock()) return;
    std::lock_guard lk(mu_);
    if (state_ != protocol::states::kConnected || tun_.get() != t) return;
    state_ = protocol::states::kConnecting;
    lastError_.clear();
    publicIP_.clear();
    reconnectingSince_ = std::chrono::system_clock::now();
  }
  logLine("tunnel needs repair (" + reason + "): repairing with the tunnel's routes and DNS kept");
  Repair r = heal(gen, t);
  if (r == Repair::kCancelled) {
    logLine("repair stopped: the user decided");
    return;
  }
  if (r == Repair::kAbandoned) return;
  std::lock_guard op(op_);
  bool overTcp = false;
  {
    std::lock_guard lk(mu_);
    if (watchdog_->generation() != gen || !tun_) return;
    state_ = protocol::states::kConnected;
    lastError_.clear();
    reconnectingSince_.reset();
    overTcp = tun_->OverTcp();
  }
  logLine(overTcp ? "tunnel repaired, over TCP" : "tunnel repaired");
  startTask([this] { refreshPublicIP(); });
}

Agent::Repair Agent::heal(uint64_t gen, tunnel::Tunnel* t) {
  std::optional<std::chrono::system_clock::time_point> before;
  bool wasTcp = false, canTcp = false;
  {
    std::lock_guard op(op_);
    if (!stillWanted(gen, t)) return Repair::kCancelled;
    before = t->Stats().LastHandshake;
    wasTcp = t->OverTcp();
    canTcp = t->CanUseTcp();
    // A fresh session first: the cure for a sleep or a gateway that lost ours.
    // Over UDP even for a tunnel on TCP, in case the network lets it through again.
    if (wasTcp) {
      logLine("repair: trying UDP first");
      if (Status st = t->UseUdp(); !st) logLine("UDP: " + st.error().text());
    } else if (Status st = t->Rehandshake(); !st) {
      logLine("new handshake: " + st.error().text());
    }
  }
  const auto unit = opts_.repairBackoffUnit;
  auto now = std::chrono::steady_clock::now();
  RepairTransport transport(opts_.udpWait, opts_.repairTcpWait, canTcp, wasTcp, now);
  RepairTransport::Use want = RepairTransport::kUdp;
  auto nextProbe = now + 2 * unit;
  auto nextAsk = now + 2 * unit;
  int attempt = 0;
  for (;;) {
    if (!pauseRepair(gen, opts_.handshakePoll)) return Repair::kCancelled;
    {
      std::lock_guard lk(mu_);
      if (tun_.get() != t) return Repair::kCancelled;
      auto hs = t->Stats().LastHandshake;
      if (hs && (!before || *hs > *before)) return Repair::kHealed;
      now = std::chrono::steady_clock::now();
      // Cheap and quick: the gateway answers as soon as it is back.
      if (now >= nextProbe) {
        t->Probe();
        nextProbe = now + 2 * unit;
      }
    }
    // Switched when the choice changes only: a switch that failed waits for the next.
    if (auto next = transport.at(now); next != want) {
      want = next;
      std::lock_guard op(op_);
      if (!stillWanted(gen, t)) return Repair::kCancelled;
      if (want == RepairTransport::kTcp && !t->OverTcp()) {
        logLine("repair: no answer over UDP from a peer the gateway was just given: trying the gateway over TCP");
        if (Status st = t->UseTcp(); !st) logLine("TCP: " + st.error().text());
      } else if (want == RepairTransport::kUdp && t->OverTcp()) {
        logLine("repair: no answer over TCP either: waiting for the gateway over UDP");
        if (Status st = t->UseUdp(); !st) logLine("UDP: " + st.error().text());
      }
    }
    if (now < nextAsk) continue;
    // The gateway may have come back without us (a restart): the control
    // plane hands out the peer again, less and less often.
    Repair r = renewPeer(gen, t);
    if (r == Repair::kCancelled || r == Repair::kAbandoned) return r;
    if (r == Repair::kHealed) {
      std::lock_guard op(op_);
      if (!stillWanted(gen, t)) return Repair::kCancelled;
      transport.freshPeer(std::chrono::steady_clock::now(), t->CanUseTcp());
    }
    nextAsk = std::chrono::steady_clock::now() + unit * repairBackoff(attempt++).count();
  }
}

// kHealed: the control plane's peer was taken in (or the tunnel built anew);
// kPending: the request failed and will be repeated.
Agent::Repair Agent::renewPeer(uint64_t gen, tunnel::Tunnel*& t) {
  std::string location, cpIP, physical;
  {
    std::lock_guard lk(mu_);
    location = location_;
    cpIP = controlPlaneIP_;
  }
  {
    std::lock_guard op(op_);
    if (!stillWanted(gen, t)) return Repair::kCancelled;
    physical = t->PhysicalInterface();
  }
  auto ctx = controlplane::Context::WithTimeout(opts_.repairPeerDeadline);
  ctx.pinnedIP = cpIP;
  // Around the tunnel, whose routes stay in place: this request's own socket
  // only, as the engine's datagrams go; every other program's traffic to the
  // same address still waits for the tunnel.
  ctx.socketMark = tunnel::kGuardMark;
  if (!physical.empty()) ctx.boundInterface = ::if_nametoindex(physical.c_str());
  auto peer = askPeer(ctx, location);
  if (!peer) {
    logLine("repair: " + peer.error().text() + " (trying again)");
    return Repair::kPending;
  }
  std::lock_guard op(op_);
  if (!stillWanted(gen, t)) return Repair::kCancelled;
  auto cfg = tunnelConfigFor(*peer, true);
  if (!cfg) {
    logLine("repair: " + cfg.error().text() + " (trying again)");
    return Repair::kPending;
  }
  if (Status st = t->Swap(*cfg); st) {
    std::lock_guard lk(mu_);
    peer_ = peer->peer;
    logLine("repair: the control plane's peer taken in place (" + peer->peer.Gateway.ID + ")");
    return Repair::kHealed;
  } else {
    logLine("repair: " + st.error().text() + ": building the tunnel anew");
  }
  // The rare answer that needs a new interface: down and up again, with
  // everything but the agent's own traffic held by lock-down's rules
  // meanwhile, so nothing leaves beside the tunnel while there is none.
  const bool held = lockdown_->hold();
  teardown();
  Status st = connect();
  if (!st) teardown();
  if (held) lockdown_->unhold();
  if (!st && watchdog_->generation() != gen) {
    // A DISCONNECT (or a new CONNECT) ended it: the user's, not a failure.
    logLine("repair stopped: the user decided");
    t = nullptr;
    return Repair::kCancelled;
  }
  std::lock_guard lk(mu_);
  if (!st) {
    std::string text = st.error().text();
    if (text.starts_with("no handshake with the gateway")) text = kGatewayStoppedAnswering;
    text = "connection lost and could not be restored: " + text;
    lastError_ = text;
    state_ = protocol::states::kError;
    reconnectingSince_.reset();
    logLine(text);
    t = nullptr;
    return Repair::kAbandoned;
  }
  t = tun_.get();
  return Repair::kHealed;
}

}  // namespace halvex::agent
