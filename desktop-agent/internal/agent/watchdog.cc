// Self-healing while connected: the watchdog's judgement (pure, so tests feed
// it any history) and its thread, which samples the connected tunnel once a
// tick and hands what it decides to the agent (repair.cc).
#include "agent/watchdog.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>

#include "base/files.h"
#include "tunnel/tunnel.h"

namespace halvex::agent {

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

Watchdog::Watchdog(Host& host, Times times) : host_(host), times_(std::move(times)) {}

void Watchdog::start() {
  std::lock_guard lk(mu_);
  if (stop_ || thread_.joinable()) return;
  thread_ = std::thread([this] { loop(); });
}

void Watchdog::stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::userChoice() {
  {
    std::lock_guard lk(mu_);
    ++gen_;
  }
  cv_.notify_all();
}

bool Watchdog::pause(uint64_t gen, std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, d, [&] { return stop_ || gen_.load() != gen; });
}

void Watchdog::loop() {
  StallDetector detector(times_.liveness);
  PathCheck pathCheck(times_.pathCheckGap);
  const tunnel::Tunnel* watched = nullptr;
  uint64_t checkedTunnel = 0;  // the tunnel the path check is for (Watched::made)
  // The next try of UDP while over TCP, and the route changes of the tunnel
  // seen by then (taken while it is on UDP, so a change during the repair that
  // moved it to TCP counts too).
  const tunnel::Tunnel* udpFor = nullptr;
  bool udpTryPlanned = false;
  std::chrono::steady_clock::time_point nextUdpTry{};
  uint64_t routesSeen = 0;
  int udpTriesFailed = 0;
  auto drift = times_.sleepDrift ? times_.sleepDrift : systemSleepDrift;
  std::unique_lock lk(mu_);
  while (!cv_.wait_for(lk, times_.tick, [this] { return stop_; })) {
    lk.unlock();
    Watched w = host_.watched();
    tunnel::Tunnel* t = w.tunnel;
    TunnelSample s = w.sample;
    const uint64_t made = w.made;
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
        host_.probe(t);
        // Unanswered data may be a path that loses large packets: the
        // handshake above goes first, as its answer is awaited meanwhile.
        if (auto due = pathCheck.at(s.at, v.unanswered, t->RouteChanges()); due != PathCheck::kNo)
          if (!host_.checkPath(t, due == PathCheck::kAfresh)) pathCheck.again(due);
      } else if (v.kind == Verdict::kRepair) {
        host_.repair(v.reason, t);
        detector.reset();
        watched = nullptr;
      } else if (t->OverTcp()) {
        const uint64_t routes = t->RouteChanges();
        if (!udpTryPlanned) {
          udpTryPlanned = true;
          udpTriesFailed = 0;
          nextUdpTry = s.at + times_.udpRetryEvery;
        }
        // The engine sends at most one handshake in kRekeyGap: right after
        // one (a repair, a rekey) the trial's would be held back past its wait.
        const bool handshakeFresh =
            s.lastHandshake && std::chrono::system_clock::now() - *s.lastHandshake < kRekeyGap;
        if ((s.at >= nextUdpTry || routes != routesSeen) && !handshakeFresh) {
          if (host_.tryUdpBack(t)) {
            // The trial's own datagrams would look like a stall.
            detector.reset();
            if (routes != routesSeen) udpTriesFailed = 0;
            routesSeen = routes;
            udpTriesFailed = std::min(udpTriesFailed + 1, 3);
            nextUdpTry = std::chrono::steady_clock::now() + times_.udpRetryEvery * (1 << (udpTriesFailed - 1));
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
          if (!host_.checkPath(t, due == PathCheck::kAfresh)) pathCheck.again(due);
    }
    lk.lock();
  }
}

}  // namespace halvex::agent
