// Self-healing while connected. Once a second the watchdog samples the engine's
// counters and the clocks; when the machine has slept, or data goes out and
// nothing comes back for longer than the protocol allows, it re-establishes the
// tunnel: a fresh handshake first (the endpoint resolved again), then, if no
// handshake completes within the usual wait, a full reconnection to the same
// location. STATUS shows CONNECTING meanwhile; a failure ends in ERROR with the
// host restored. Default-route changes are followed by the tunnel itself.
#include "agent/watchdog.h"

#include <time.h>

#include <cstdlib>
#include <thread>

#include "agent/agent.h"
#include "base/files.h"
#include "base/log.h"

namespace halvex::agent {

namespace {

// A keepalive is a transport message with no payload: header and tag only.
constexpr uint64_t kKeepaliveBytes = 32;
constexpr auto kSleepJump = std::chrono::seconds(3);

std::chrono::nanoseconds clockNow(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

std::optional<std::string> StallDetector::observe(const TunnelSample& s) {
  if (!last_ || s.rxBytes < last_->rxBytes || s.txBytes < last_->txBytes) {
    // A new tunnel, or a peer configured anew with fresh counters.
    last_ = s;
    sendingSince_.reset();
    return std::nullopt;
  }
  const TunnelSample prev = *last_;
  last_ = s;
  if (s.sleepDrift - prev.sleepDrift > kSleepJump) {
    sendingSince_.reset();
    return "resume from sleep";
  }
  if (s.rxBytes > prev.rxBytes) {
    sendingSince_.reset();
    return std::nullopt;
  }
  // A lone keepalive asks for no answer; anything else (data, a handshake) does.
  const uint64_t sent = s.txBytes - prev.txBytes;
  if (sent != 0 && sent != kKeepaliveBytes && !sendingSince_) sendingSince_ = prev.at;
  if (sendingSince_ && s.at - *sendingSince_ >= stallAfter_) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(s.at - *sendingSince_).count();
    sendingSince_.reset();
    return "no answer from the gateway for " + std::to_string(secs) + " s";
  }
  return std::nullopt;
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

void Agent::watchLoop() {
  StallDetector detector(opts_.stallAfter);
  const tunnel::Tunnel* watched = nullptr;
  auto drift = opts_.sleepDrift ? opts_.sleepDrift : systemSleepDrift;
  std::unique_lock lk(wdMu_);
  while (!wdCv_.wait_for(lk, opts_.watchdogTick, [this] { return wdStop_; })) {
    lk.unlock();
    tunnel::Tunnel* t = nullptr;
    TunnelSample s;
    {
      std::lock_guard st(mu_);
      if (state_ == "CONNECTED" && tun_) {
        t = tun_.get();
        auto stats = t->Stats();
        s.rxBytes = stats.RxBytes;
        s.txBytes = stats.TxBytes;
      }
    }
    if (t != watched) detector.reset();
    watched = t;
    if (t) {
      s.at = std::chrono::steady_clock::now();
      s.sleepDrift = drift();
      if (auto reason = detector.observe(s)) {
        repair(*reason, t);
        detector.reset();
        watched = nullptr;
      }
    }
    lk.lock();
  }
}

bool Agent::awaitHandshake(tunnel::Tunnel* t, std::optional<std::chrono::system_clock::time_point> before) {
  auto until = std::chrono::steady_clock::now() + opts_.handshakeWait;
  while (std::chrono::steady_clock::now() < until) {
    auto hs = t->Stats().LastHandshake;
    if (hs && (!before || *hs > *before)) return true;
    std::this_thread::sleep_for(opts_.handshakePoll);
  }
  return false;
}

void Agent::repair(const std::string& reason, tunnel::Tunnel* t) {
  // A user's connect or disconnect in progress decides for itself.
  std::unique_lock op(op_, std::try_to_lock);
  if (!op.owns_lock()) return;
  {
    std::lock_guard lk(mu_);
    if (state_ != "CONNECTED" || tun_.get() != t) return;
  }
  logLine("tunnel needs repair (" + reason + "): trying a new handshake");
  setState("CONNECTING", "");
  auto before = t->Stats().LastHandshake;
  if (Status st = t->Rehandshake(); !st) {
    logLine("new handshake: " + st.error().text());
  } else if (awaitHandshake(t, before)) {
    setState("CONNECTED", "");
    logLine("tunnel repaired with a new handshake");
    return;
  } else if (repairOverTcp(t, before)) {
    setState("CONNECTED", "");
    logLine("tunnel repaired over TCP");
    return;
  }
  logLine("no handshake: reconnecting");
  teardown();
  if (Status st = connect(); !st) {
    teardown();
    std::string text = "connection lost and could not be restored: " + st.error().text();
    setState("ERROR", text);
    logLine(text);
    return;
  }
  setState("CONNECTED", "");
  logLine("tunnel re-established");
  startTask([this] { refreshPublicIP(); });
}

}  // namespace halvex::agent
