#pragma once
// The watchdog's judgement of a connected tunnel, one sample at a time: has
// the machine slept, or does the gateway no longer answer? Pure, so tests feed
// it any history; the agent's watchdog thread samples, probes and repairs
// (watchdog.cc).
//
// Only what proves the path works both ways counts as an answer: authenticated
// data or keepalives received, or a handshake completed. Bytes received do
// not, as a gateway that no longer hears us still sends its own handshake
// initiations. Data unanswered for a few seconds, or a tunnel with no proof
// for longer (an idle one: our keepalives ask for no answer), earns a probe,
// a handshake the gateway must answer; a probe left unanswered means the path
// is dead.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace halvex::tunnel {
class Tunnel;
}

namespace halvex::agent {

struct TunnelSample {
  std::chrono::steady_clock::time_point at;  // stops while the machine sleeps
  std::chrono::nanoseconds sleepDrift{0};    // boot clock minus monotonic clock
  uint64_t txBytes = 0;
  uint64_t authenticatedRx = 0;  // grows with authenticated data and keepalives
  std::optional<std::chrono::system_clock::time_point> lastHandshake;
};

struct LivenessTimes {
  // Data sent without an answer for this long earns a probe. A gateway that
  // only receives sends its own keepalive 10 s after our data: the probe comes
  // first, and its answer proves the path as well.
  std::chrono::milliseconds probeAfter{5000};
  // No proof at all for this long (an idle tunnel) earns a probe.
  std::chrono::milliseconds idleProbeAfter{20000};
  // A probe unanswered for this long: the path is dead. The engine sends at
  // most one initiation every 5 s, and an answer takes one round trip.
  std::chrono::milliseconds probeWait{5000};
};

struct Verdict {
  enum Kind { kNone, kProbe, kRepair } kind = kNone;
  std::string reason;  // for kRepair
  // kProbe: data went unanswered (not just an idle tunnel).
  bool unanswered = false;
};

class StallDetector {
 public:
  explicit StallDetector(LivenessTimes t = {}) : t_(t) {}

  // The first sample after reset() only sets the baseline.
  Verdict observe(const TunnelSample& s);
  void reset() { last_.reset(), unanswered_.reset(), probedAt_.reset(); }

 private:
  LivenessTimes t_;
  std::optional<TunnelSample> last_;
  std::chrono::steady_clock::time_point lastProof_{};
  std::optional<std::chrono::steady_clock::time_point> unanswered_;
  std::optional<std::chrono::steady_clock::time_point> probedAt_;
};

// Which transport a repair's handshakes go over: UDP, unless UDP is plausibly
// blocked. A gateway that restarted or lost our peer answers the control
// plane's fresh peer over UDP at once, so UDP staying silent for udpWait after
// the control plane answered (the network works, the gateway was given our key
// again) is what sends a repair to the relay. A tunnel already on TCP when the
// repair begins tries UDP first, its fresh handshake counting like a fresh
// peer: a network that lets UDP through again gets it back. The relay has
// tcpWait to answer; silent too, it is the gateway that is away, and the repair
// waits for it over UDP again until the next fresh peer. Pure, like the
// detector; the repair asks it once per poll (watchdog.cc).
class RepairTransport {
 public:
  using Clock = std::chrono::steady_clock;
  enum Use { kUdp, kTcp };
  RepairTransport(std::chrono::milliseconds udpWait, std::chrono::milliseconds tcpWait, bool canTcp, bool wasTcp,
                  Clock::time_point now);
  // The control plane's peer was taken in; canTcp: it names a relay.
  void freshPeer(Clock::time_point now, bool canTcp);
  // The transport the repair is to be on now.
  Use at(Clock::time_point now);

 private:
  std::chrono::milliseconds udpWait_, tcpWait_;
  bool canTcp_;
  std::optional<Clock::time_point> udpOwed_;  // UDP owes an answer since
  std::optional<Clock::time_point> tcpSince_;  // on the relay since
};

// When the path under a connected tunnel is measured (tunnel/path_mtu.h):
// once for every new tunnel, afresh after the default route changed (another
// network may carry more, or less), and when data went unanswered, as it does
// in a path-MTU black hole, at most once per `gap` for the last. Cheap
// otherwise: no echoes while everything is answered.
class PathCheck {
 public:
  using Clock = std::chrono::steady_clock;
  enum Due { kNo, kMeasure, kAfresh };
  explicit PathCheck(std::chrono::milliseconds gap) : gap_(gap) {}
  // A new tunnel.
  void reset() { started_ = false, owed_ = false, pending_ = kNo, lastStall_.reset(); }
  Due at(Clock::time_point now, bool unanswered, uint64_t routeChanges);
  // A measurement that could not run now (the user is deciding) is due again at the next sample.
  void again(Due d) { pending_ = d; }

 private:
  std::chrono::milliseconds gap_;
  bool started_ = false;
  bool owed_ = false;  // data went unanswered since the last measurement
  Due pending_ = kNo;
  uint64_t routes_ = 0;
  std::optional<Clock::time_point> lastStall_;  // the last measurement for unanswered data
};

// The wait before the control plane is asked again during a repair: a few
// seconds, doubling up to a minute.
std::chrono::seconds repairBackoff(int attempt);

// A resume shows as the boot clock running ahead of the monotonic one. The
// test hook HALVEX_TEST_SLEEP_FILE names a file whose number of seconds is
// added, so the end-to-end tests can simulate a sleep.
std::chrono::nanoseconds systemSleepDrift();

// The watchdog's thread, one for the agent's life: once a tick it samples the
// connected tunnel and judges it (a stall, the path's MTU, UDP again while on
// TCP); what it decides the agent does, through Host. It also carries the
// user's choices: each one ends a repair that is waiting (generation, pause).
class Watchdog {
 public:
  struct Watched {
    tunnel::Tunnel* tunnel = nullptr;  // none: nothing connected to watch
    uint64_t made = 0;                 // tells a new tunnel at the same address apart
    TunnelSample sample;               // the counters; the clocks are the watchdog's
  };
  // What the watchdog asks of the agent.
  class Host {
   public:
    virtual ~Host() = default;
    // The tunnel while CONNECTED, with its counters.
    virtual Watched watched() = 0;
    virtual void probe(tunnel::Tunnel* t) = 0;
    virtual void repair(const std::string& reason, tunnel::Tunnel* t) = 0;
    // false from these two: the user is deciding; asked again at the next tick.
    virtual bool tryUdpBack(tunnel::Tunnel* t) = 0;
    virtual bool checkPath(tunnel::Tunnel* t, bool afresh) = 0;
  };
  struct Times {
    std::chrono::milliseconds tick{1000};
    LivenessTimes liveness;
    std::chrono::milliseconds pathCheckGap{10000};
    std::chrono::milliseconds udpRetryEvery{180000};
    std::function<std::chrono::nanoseconds()> sleepDrift;  // none: the system's clocks
  };

  Watchdog(Host& host, Times times);
  ~Watchdog() { stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void start();
  // For good; joins the thread.
  void stop();
  // A user's connect, disconnect or stop: a repair under way ends.
  void userChoice();
  uint64_t generation() const { return gen_.load(); }
  // Waits d; false when the repair begun at generation gen is to end.
  bool pause(uint64_t gen, std::chrono::milliseconds d);

 private:
  void loop();

  Host& host_;
  const Times times_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<uint64_t> gen_{0};  // changed under mu_
};

}  // namespace halvex::agent
