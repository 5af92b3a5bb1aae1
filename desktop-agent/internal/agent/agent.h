#pragma once
// The one Agent of the daemon: identity, connection state, chosen location and
// the dispatcher of control-protocol requests.
//
// Locks, in the order they are taken (a lock is never taken while one later in
// the list is held):
//   op_          connect, disconnect, shut-down and each step of a repair, for
//                their whole run
//   settingsMu_  one SET_SETTINGS at a time, across its firewall change and
//                file write
//   lock-down's  the lock-down rules and setting (LockdownPolicy); held
//                across a firewall change, never across a lookup or the
//                control plane
//   lanMu_       the tunnel's local network routes: taken by whoever puts the
//                tunnel in place or takes it away, and by a switch of "lan"
//   persistMu_   one writer of "state.json" at a time
//   mu_          the state fields; held briefly, nothing slow runs under it
//   the watchdog's  its wake-ups and the user's choices (Watchdog)
//   tasksMu_     the list of background tasks
// The retry loops (resume_, restorer_) keep their lock to themselves and run
// their attempts without it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/config.h"
#include "agent/lockdown_policy.h"
#include "agent/retry_loop.h"
#include "agent/watchdog.h"
#include "base/error.h"
#include "controlplane/client.h"
#include "keys/keys.h"
#include "protocol/protocol.h"
#include "tunnel/firewall.h"
#include "tunnel/tunnel.h"

namespace halvex::agent {

// What the agent needs from the outside world; the daemon passes the real
// parts, tests pass doubles where a real part cannot run.
struct Options {
  std::function<Expected<std::unique_ptr<tunnel::Tunnel>>(const tunnel::TunnelConfig&)> up;
  std::function<Status(const std::string& backupPath)> restoreNetwork;
  std::string platform = "linux";
  std::string publicIPURL;
  std::chrono::milliseconds peerDeadline{20000};
  std::chrono::milliseconds locationsDeadline{15000};
  std::chrono::milliseconds handshakeWait{12000};
  // Within handshakeWait: how long UDP may stay silent before a gateway with a
  // TCP endpoint is tried over TCP.
  std::chrono::milliseconds udpWait{4000};
  std::chrono::milliseconds handshakePoll{250};
  std::chrono::milliseconds publicIPTimeout{8000};
  // Self-healing while connected (watchdog.cc); off unless the daemon asks.
  bool watchdog = false;
  std::chrono::milliseconds watchdogTick{1000};
  LivenessTimes liveness;
  // Data left unanswered has the path measured again at most this often
  // (watchdog.h: PathCheck).
  std::chrono::milliseconds pathCheckGap{10000};
  // A repair asks the control plane again after 2, 4, 8 ... 60 of these.
  std::chrono::milliseconds repairBackoffUnit{1000};
  std::chrono::milliseconds repairPeerDeadline{10000};
  // How long a repair that moved to the gateway's TCP relay waits for it
  // before it waits over UDP again (watchdog.h: RepairTransport).
  std::chrono::milliseconds repairTcpWait{8000};
  // While connected over TCP, UDP is tried again this often, and at every
  // change of the default route (for up to udpWait each time).
  std::chrono::milliseconds udpRetryEvery{180000};
  std::function<std::chrono::nanoseconds()> sleepDrift;  // none: the system's clocks
  // The platform's lock-down firewall, given the support directory (tunnel/firewall.cc).
  std::function<std::unique_ptr<tunnel::Lockdown>(const std::string& dir)> lockdown;
  // The host's resolver file, whose name servers the agent asks itself under
  // lock-down; empty: none.
  std::string resolvConf = "/etc/resolv.conf";
  // Address lookup of a "host:port" under lock-down; none: the host's name
  // servers with the engine's mark, or the system's resolver.
  std::function<Expected<std::string>(const std::string& hostPort)> resolve;
  // First wait before a failed resume at start is tried again; it doubles up
  // to the longest.
  std::chrono::milliseconds resumeRetry{2000};
  std::chrono::milliseconds resumeRetryMax{60000};
  // Lock-down guards the whole machine, so not every account that may use the
  // agent may switch it off: root, the account that switched it on, and those
  // this says yes to (the daemon: members of the group named here).
  std::string unlockGroup = "halvex-vpn";
  std::function<bool(uint32_t uid)> mayUnlock;
  // The networks the host is attached to, shared with the tunnel's
  // exceptions when "lan" is on; none: the host's interfaces as they are.
  std::function<std::vector<std::string>()> attachedNetworks;
};

// The answer to an account that may not switch lock-down off: who may.
inline std::string lockdownOffDenied(const std::string& group) {
  return "lockdown: only root, members of the group " + group + " or the account that switched it on may switch it off";
}

class Agent : private Watchdog::Host {
 public:
  static Expected<std::unique_ptr<Agent>> New(std::string version, std::string dir, const Config& cfg,
                                              Options opts);
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  protocol::Response Handle(const protocol::Request& request);
  protocol::Response Handle(const std::string& type, const std::string& location);
  protocol::Response status();
  void setState(const std::string& state, const std::string& err);
  Status SetLocation(const std::string& location);
  void Shutdown();
  // Connects again, on a task of its own, when the user wanted the tunnel when
  // the previous run ended and "resume" is on; failed attempts are retried with
  // growing pauses until one succeeds or the user decides otherwise. Called by
  // the daemon once its socket serves.
  void Resume();

  // Connection workflow. A user's CONNECT that fails ends the wish to be
  // connected (unless lock-down is on).
  Status Connect(const std::string& location) { return connectWanted(location, true); }
  Status Disconnect();
  // A disconnect has been asked for: a connect running or waiting stops
  // waiting for the control plane or the handshake and fails. Never blocks.
  void Preempt() {
    disconnects_.fetch_add(1);
    userChoice();  // a repair under way ends as well
  }

  const std::string& deviceID() const { return deviceID_; }
  const keys::Pair& devicePair() const { return keys_; }

 private:
  Agent(std::string version, std::string dir, controlplane::Client cp, keys::Pair keys, std::string deviceID,
        Options opts);
  Status connect();
  // The control plane's peer for a location, as connect and a repair take it:
  // asked for, its gateway's key read and every field checked; then made into
  // the tunnel's configuration with the gateway let through lock-down (around
  // a tunnel that is up during a repair).
  struct CheckedPeer {
    controlplane::PeerConfig peer;
    keys::Key gatewayKey;
  };
  Expected<CheckedPeer> askPeer(const controlplane::Context& ctx, const std::string& location) const;
  Expected<tunnel::TunnelConfig> tunnelConfigFor(const CheckedPeer& p, bool aroundTunnel);
  void teardown();
  void refreshPublicIP();
  protocol::Response device() const;
  protocol::Response locations();
  std::string statePath() const;
  std::string dnsBackupPath() const;
  std::string configPath() const;
  // Writes the chosen location and whether the tunnel is wanted, as they are now.
  void savePersisted();
  protocol::Response settings();
  protocol::Response setSettings(const protocol::Request& request);

  const std::string version_;
  const std::string dir_;
  const controlplane::Client cp_;
  const keys::Pair keys_;
  const std::string deviceID_;
  const Options opts_;

  // Connect for the user (userAsked) or for the resume at start, whose
  // failures leave the wish for the next attempt.
  Status connectWanted(const std::string& location, bool userAsked);
  std::mutex op_;
  // Disconnects asked for so far, and those waiting for op_: a connect that
  // started before one of them gives up (workflow.cc).
  std::atomic<uint64_t> disconnects_{0};
  std::atomic<int> disconnectsWaiting_{0};
  uint64_t attemptSince_ = 0;  // under op_: disconnects_ when the running connect was asked for
  bool abandoned() const { return disconnects_.load() != attemptSince_ || disconnectsWaiting_.load() > 0; }
  mutable std::mutex mu_;
  std::string state_ = protocol::states::kReady;
  std::string location_;
  std::optional<controlplane::PeerConfig> peer_;
  std::unique_ptr<tunnel::Tunnel> tun_;
  // Counts the tunnels made, so one in the place of another is told apart
  // even at the same address; under mu_.
  uint64_t tunnels_ = 0;
  std::string publicIP_;
  std::string lastError_;
  // The user wants the tunnel: from their CONNECT until their DISCONNECT,
  // across failures and restarts ("state.json").
  bool tunnelWanted_ = false;
  // The settings ("config.json"); lock-down's is its own (lockdown_->on()).
  bool resumeOn_ = true;
  std::mutex settingsMu_;  // one SET_SETTINGS at a time
  std::optional<uint32_t> lockdownBy_;  // under settingsMu_: who switched lock-down on, while it is on
  std::mutex lanMu_;      // the tunnel's local network routes follow the setting
  // Under lanMu_: the tunnel's routes for the local network as the setting is now.
  void shareLan(tunnel::Tunnel& t);
  std::mutex persistMu_;  // one writer of "state.json" at a time, latest values last
  // Counts the user's connects and disconnects, so a resume knows when the
  // user has decided since.
  std::atomic<uint64_t> userOps_{0};

  // Resume at start (Resume()): one attempt after another, stopped by Shutdown
  // and destruction.
  bool resumeAttempt(uint64_t& userOpsBefore, bool first);
  RetryLoop resume_;
  // While a tunnel the user still wants is being repaired.
  std::optional<std::chrono::system_clock::time_point> reconnectingSince_;
  // Where the control plane was found at the last connect: a repair reaches
  // it there, as the tunnel's DNS may be what is down.
  std::string controlPlaneIP_;

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Public-address queries: finished ones are reaped when the next starts, the
  // rest joined on destruction.
  void startTask(std::function<void()> fn);
  std::mutex tasksMu_;
  std::vector<Task> tasks_;

  // Made in New, once the settings and the control plane's address are known.
  std::unique_ptr<LockdownPolicy> lockdown_;

  // Network settings a disconnect could not put back (restore.cc): the
  // failure stands in STATUS and is retried with back-off until it is not.
  Status restoreAfterTeardown();
  bool restoreAttempt();
  RetryLoop restorer_;

  // Self-healing (repair.cc): what the watchdog decides, done.
  Watchdog::Watched watched() override;
  void probe(tunnel::Tunnel* t) override;
  void repair(const std::string& reason, tunnel::Tunnel* t) override;
  // A tunnel carried over TCP tries UDP again in the background and stays
  // there when the gateway answers; false: the user decided meanwhile.
  bool tryUdpBack(tunnel::Tunnel* t) override;
  // Measures the path under the tunnel and fits the tunnel to it (afresh:
  // from the control plane's MTU again); false: the user is deciding, ask later.
  bool checkPath(tunnel::Tunnel* t, bool afresh) override;
  std::unique_ptr<Watchdog> watchdog_;

  // Transport (transport.cc): UDP first, the gateway's TCP relay when UDP stays silent.
  Status awaitFirstHandshake(tunnel::Tunnel* t, const std::string& gatewayId);
  bool switchToTcp(tunnel::Tunnel* t);
  // Polls for a first handshake until `until` or an abandoning disconnect.
  bool handshakeBy(tunnel::Tunnel* t, std::chrono::steady_clock::time_point until);
  enum class Repair { kHealed, kPending, kCancelled, kAbandoned };
  Repair heal(uint64_t gen, tunnel::Tunnel* t);
  Repair renewPeer(uint64_t gen, tunnel::Tunnel*& t);
  // Every user choice (connect, disconnect, stop) ends a running repair.
  void userChoice() { watchdog_->userChoice(); }
  bool stillWanted(uint64_t gen, const tunnel::Tunnel* t);
  // Waits d; false when the repair is to end.
  bool pauseRepair(uint64_t gen, std::chrono::milliseconds d);
};

// The end of a repair that did not work out when the gateway answered before.
extern const char* const kGatewayStoppedAnswering;

// "device_" + the first 6 bytes of SHA-256(public key) in lowercase hex.
std::string deviceIDOf(const keys::Key& publicKey);

}  // namespace halvex::agent
