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
#include "agent/watchdog.h"

#include <net/if.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "agent/agent.h"
#include "base/files.h"
#include "base/log.h"
#include "controlplane/peer_check.h"
#include "tunnel/route_guard.h"

namespace halvex::agent {

const char* const kGatewayStoppedAnswering = "the gateway stopped answering";

namespace {

// A keepalive is a transport message with no payload: header and tag only.
constexpr uint64_t kKeepaliveBytes = 32;
constexpr auto kSleepJump = std::chrono::seconds(3);
// WireGuard's least time between two handshake initiations (REKEY_TIMEOUT), and a little.
constexpr auto kRekeyGap = std::chrono::seconds(6);

std::chrono::nanoseconds clockNow(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

Verdict StallDetector::observe(const TunnelSample& s) {
  if (!last_ || s.txBytes < last_->txBytes || s.authenticatedRx < last_->authenticatedRx) {
    // A new tunnel, or a peer configured anew with fresh counters.
    last_ = s;
    lastProof_ = s.at;
    unanswered_.reset(), probedAt_.reset();
    return {};
  }
  const TunnelSample prev = *last_;
  last_ = s;
  if (s.sleepDrift - prev.sleepDrift > kSleepJump) {
    unanswered_.reset(), probedAt_.reset();
    lastProof_ = s.at;
    return {Verdict::kRepair, "resume from sleep"};
  }
  const bool newHandshake = s.lastHandshake && (!prev.lastHandshake || *s.lastHandshake > *prev.lastHandshake);
  if (s.authenticatedRx > prev.authenticatedRx || newHandshake) {
    lastProof_ = s.at;
    unanswered_.reset(), probedAt_.reset();
    return {};
  }
  // A lone keepalive asks for no answer; anything else (data, a handshake) does.
  const uint64_t sent = s.txBytes - prev.txBytes;
  if (sent != 0 && sent != kKeepaliveBytes && !unanswered_) unanswered_ = prev.at;
  if (probedAt_) {
    if (s.at - *probedAt_ < t_.probeWait) return {};
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(s.at - lastProof_).count();
    unanswered_.reset(), probedAt_.reset();
    lastProof_ = s.at;
    return {Verdict::kRepair, "the gateway stopped answering: nothing for " + std::to_string(secs) + " s"};
  }
  const bool dataUnanswered = unanswered_ && s.at - *unanswered_ >= t_.probeAfter;
  if (dataUnanswered || s.at - lastProof_ >= t_.idleProbeAfter) {
    probedAt_ = s.at;
    return {Verdict::kProbe, "", dataUnanswered};
  }
  return {};
}

PathCheck::Due PathCheck::at(Clock::time_point now, bool unanswered, uint64_t routeChanges) {
  if (!started_) {
    started_ = true;
    routes_ = routeChanges;
    return kMeasure;
  }
  if (pending_ != kNo) {
    Due d = pending_;
    pending_ = kNo;
    return d;
  }
  if (routeChanges != routes_) {
    routes_ = routeChanges;
    return kAfresh;
  }
  if (unanswered) owed_ = true;
  // Only the stalls' own measurements are spaced: a path that has just been
  // measured for another reason may have narrowed since.
  if (owed_ && (!lastStall_ || now - *lastStall_ >= gap_)) {
    owed_ = false;
    lastStall_ = now;
    return kMeasure;
  }
  return kNo;
}

std::chrono::seconds repairBackoff(int attempt) {
  // 2, 4, 8, 16, 32, then a minute.
  if (attempt < 0) attempt = 0;
  if (attempt >= 5) return std::chrono::seconds(60);
  return std::chrono::seconds(2 << attempt);
}

std::chrono::nanoseconds systemSleepDrift() {
#if defined(__APPLE__)
  // The uptime clock stops during sleep, the monotonic raw clock does not.
  auto drift = clockNow(CLOCK_MONOTONIC_RAW) - clockNow(CLOCK_UPTIME_RAW);
#else
  auto drift = clockNow(CLOCK_BOOTTIME) - clockNow(CLOCK_MONOTONIC);
#endif
  if (const char* hook = std::getenv("HALVEX_TEST_SLEEP_FILE"); hook && *hook) {
    if (auto text = readFile(hook)) {
      char* end = nullptr;
      long secs = std::strtol(text->c_str(), &end, 10);
      if (end != text->c_str() && secs > 0 && secs < 1000000) drift += std::chrono::seconds(secs);
    }
  }
  return drift;
}

void Agent::startWatchdog() {
  if (!opts_.watchdog) return;
  watchdog_ = std::thread([this] { watchLoop(); });
}

void Agent::stopWatchdog() {
  {
    std::lock_guard lk(wdMu_);
    wdStop_ = true;
  }
  wdCv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

void Agent::userChoice() {
  {
    std::lock_guard lk(wdMu_);
    ++wantGen_;
  }
  wdCv_.notify_all();
}

void Agent::watchLoop() {
  StallDetector detector(opts_.liveness);
  PathCheck pathCheck(opts_.pathCheckGap);
  const tunnel::Tunnel* watched = nullptr;
  uint64_t checkedTunnel = 0;  // the tunnel the path check is for (tunnels_)
  // The next try of UDP while over TCP, and the route changes of the tunnel
  // seen by then (taken while it is on UDP, so a change during the repair that
  // moved it to TCP counts too).
  const tunnel::Tunnel* udpFor = nullptr;
  bool udpTryPlanned = false;
  std::chrono::steady_clock::time_point nextUdpTry{};
  uint64_t routesSeen = 0;
  int udpTriesFailed = 0;
  auto drift = opts_.sleepDrift ? opts_.sleepDrift : systemSleepDrift;
  std::unique_lock lk(wdMu_);
  while (!wdCv_.wait_for(lk, opts_.watchdogTick, [this] { return wdStop_; })) {
    lk.unlock();
    tunnel::Tunnel* t = nullptr;
    TunnelSample s;
    uint64_t made = 0;
    {
      std::lock_guard st(mu_);
      if (state_ == "CONNECTED" && tun_) {
        t = tun_.get();
        made = tunnels_;
        auto stats = t->Stats();
        s.txBytes = stats.TxBytes;
        s.authenticatedRx = stats.AuthenticatedRx;
        s.lastHandshake = stats.LastHandshake;
      }
    }
    if (t != watched) detector.reset();
    if (t && made != checkedTunnel) {
      checkedTunnel = made;
      pathCheck.reset();
    }
    if (t != udpFor) {
      udpFor = t;
      udpTryPlanned = false;
      routesSeen = t ? t->RouteChanges() : 0;
    }
    watched = t;
    if (t) {
      s.at = std::chrono::steady_clock::now();
      s.sleepDrift = drift();
      Verdict v = detector.observe(s);
      if (v.kind == Verdict::kProbe) {
        {
          std::lock_guard st(mu_);
          if (tun_.get() == t) t->Probe();
        }
        // Unanswered data may be a path that loses large packets: the
        // handshake above goes first, as its answer is awaited meanwhile.
        if (auto due = pathCheck.at(s.at, v.unanswered, t->RouteChanges()); due != PathCheck::kNo)
          if (!checkPath(t, due == PathCheck::kAfresh)) pathCheck.again(due);
      } else if (v.kind == Verdict::kRepair) {
        repair(v.reason, t);
        detector.reset();
        watched = nullptr;
      } else if (t->OverTcp()) {
        const uint64_t routes = t->RouteChanges();
        if (!udpTryPlanned) {
          udpTryPlanned = true;
          udpTriesFailed = 0;
          nextUdpTry = s.at + opts_.udpRetryEvery;
        }
        // The engine sends at most one handshake in kRekeyGap: right after
        // one (a repair, a rekey) the trial's would be held back past its wait.
        const bool handshakeFresh =
            s.lastHandshake && std::chrono::system_clock::now() - *s.lastHandshake < kRekeyGap;
        if ((s.at >= nextUdpTry || routes != routesSeen) && !handshakeFresh) {
          if (tryUdpBack(t)) {
            // The trial's own datagrams would look like a stall.
            detector.reset();
            if (routes != routesSeen) udpTriesFailed = 0;
            routesSeen = routes;
            udpTriesFailed = std::min(udpTriesFailed + 1, 3);
            nextUdpTry = std::chrono::steady_clock::now() + opts_.udpRetryEvery * (1 << (udpTriesFailed - 1));
          } else {
            // The user is deciding: asked again at the next tick.
            watched = nullptr;
          }
        }
      } else {
        udpTryPlanned = false;
        routesSeen = t->RouteChanges();
      }
      if (v.kind == Verdict::kNone && watched == t)
        if (auto due = pathCheck.at(s.at, false, t->RouteChanges()); due != PathCheck::kNo)
          if (!checkPath(t, due == PathCheck::kAfresh)) pathCheck.again(due);
    }
    lk.lock();
  }
}

bool Agent::checkPath(tunnel::Tunnel* t, bool afresh) {
  const uint64_t gen = wantGen_.load();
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
      if (state_ != "CONNECTED") return true;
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
  const uint64_t gen = wantGen_.load();
  std::optional<std::chrono::system_clock::time_point> before;
  {
    // A user's connect or disconnect in progress decides for itself.
    std::unique_lock op(op_, std::try_to_lock);
    if (!op.owns_lock() || !stillWanted(gen, t)) return false;
    {
      std::lock_guard lk(mu_);
      if (state_ != "CONNECTED") return false;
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
  if (wantGen_.load() != gen) return false;
  std::lock_guard lk(mu_);
  return tun_.get() == t;
}

bool Agent::pauseRepair(uint64_t gen, std::chrono::milliseconds d) {
  std::unique_lock lk(wdMu_);
  return !wdCv_.wait_for(lk, d, [&] { return wdStop_ || wantGen_.load() != gen; });
}

void Agent::repair(const std::string& reason, tunnel::Tunnel* t) {
  const uint64_t gen = wantGen_.load();
  {
    // A user's connect or disconnect in progress decides for itself.
    std::unique_lock op(op_, std::try_to_lock);
    if (!op.owns_lock()) return;
    std::lock_guard lk(mu_);
    if (state_ != "CONNECTED" || tun_.get() != t) return;
    state_ = "CONNECTING";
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
    if (wantGen_.load() != gen || !tun_) return;
    state_ = "CONNECTED";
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
  if (!st && wantGen_.load() != gen) {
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
    state_ = "ERROR";
    reconnectingSince_.reset();
    logLine(text);
    t = nullptr;
    return Repair::kAbandoned;
  }
  t = tun_.get();
  return Repair::kHealed;
}

}  // namespace halvex::agent
