/*
 * Carries out the control-protocol requests of the daemon and owns the state behind them: the
 * chosen location, the tunnel, the wish to be connected and the settings. New builds an Agent in a
 * fixed order (key, saved state, leftover network settings, lock-down, watchdog), and Handle then
 * sends each request to the method that answers it. State fields are copied in or out under mu_,
 * while connects, file writes and control-plane calls run after it is released. A change that
 * touches firewall, file and memory goes through them in that order, so a refusal can still be
 * undone. Resume retries the connection wanted before a restart, and Shutdown ends the retries
 * before it takes the tunnel down.
 */
#include "agent/agent.h"

#include <sys/utsname.h>

#include <ctime>

#include "base/files.h"
#include "base/log.h"
#include "controlplane/peer_check.h"
#include "json/json.h"
#include "protocol/requests.h"

namespace halvex::agent {

namespace {

// Location identifiers are short codes; anything longer is refused before it
// is stored, persisted or echoed.
constexpr size_t kMaxLocation = 64;
// A full list at its caps is well under this; more is not a location list.
constexpr size_t kMaxLocationsBody = size_t{1} << 20;

}  // namespace

// The id depends on the key alone, so it stays the same for as long as "device.key" does. Six
// bytes give 12 hex digits, so an id has 19 characters with its prefix.
std::string deviceIDOf(const keys::Key& publicKey) {
  auto digest = keys::Sha256(publicKey.bytes());
  return "device_" + keys::ToHex(std::span<const uint8_t>(digest.data(), 6));
}

// The watchdog's times are read from opts_, not from the parameter, which has been moved from by
// then; this works because opts_ is declared before watchdog_. The watchdog gets a reference to an
// agent still under construction and lockdown_ is still null here, so it may be started only at
// the end of New.
Agent::Agent(std::string version, std::string dir, controlplane::Client cp, keys::Pair keys, std::string deviceID,
             Options opts)
    : version_(std::move(version)),
      dir_(std::move(dir)),
      cp_(std::move(cp)),
      keys_(std::move(keys)),
      deviceID_(std::move(deviceID)),
      opts_(std::move(opts)),
      watchdog_(std::make_unique<Watchdog>(
          static_cast<Watchdog::Host&>(*this), Watchdog::Times{.tick = opts_.watchdogTick,
                                 .liveness = opts_.liveness,
                                 .pathCheckGap = opts_.pathCheckGap,
                                 .udpRetryEvery = opts_.udpRetryEvery,
                                 .sleepDrift = opts_.sleepDrift})) {}

// Whatever could still call into the agent is stopped first, while its members exist. The tasks
// are then swapped out under the lock and joined without it, so a long join never holds tasksMu_.
Agent::~Agent() {
  resume_.stop();
  watchdog_->stop();
  restorer_.stop();
  std::vector<Task> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.thread.joinable()) t.thread.join();
}

// Finished tasks are joined here, so the list does not grow with every query. Setting the flag is
// the last thing a task does, which keeps that join short; a task still running is left alone.
void Agent::startTask(std::function<void()> fn) {
  std::lock_guard lk(tasksMu_);
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  // Shared by the thread and its list entry, because the entry may move when the vector grows or
  // is compacted while the thread still needs the flag at a fixed place.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

// Only a missing or unreadable device key makes this fail. An unreadable state file or a failed
// restore of the network leaves the daemon able to start.
Expected<std::unique_ptr<Agent>> Agent::New(std::string version, std::string dir, const Config& cfg, Options opts) {
  auto pair = keys::LoadOrCreate(joinPath(dir, "device.key"));
  if (!pair) return fail(Error::wrap("device key", pair.error()));
  std::string id = deviceIDOf(pair->Public);

  std::string base = cfg.ControlPlaneURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto cp = controlplane::Client::New(base, cfg.AccessCode);

  std::unique_ptr<Agent> a(new Agent(std::move(version), std::move(dir), std::move(cp), std::move(*pair),
                                     std::move(id), std::move(opts)));
  a->location_ = cfg.DefaultLocation;
  a->resumeOn_ = cfg.Resume;
  // Stays unset when no saved state can be read, so lock-down's start can tell "nothing recorded"
  // from a recorded "not wanted".
  std::optional<bool> wanted;
  if (auto p = readPersisted(a->statePath())) {
    // A saved location that is empty or over 64 bytes is ignored, and the configured default
    // stands.
    if (!p->Location.empty() && p->Location.size() <= kMaxLocation) a->location_ = p->Location;
    wanted = p->TunnelWanted;
  }

  // Done before lock-down and the watchdog start, so settings left by the previous run are put
  // back before this run changes anything.
  if (a->opts_.restoreNetwork) {
    if (auto st = a->opts_.restoreNetwork(a->dnsBackupPath()); !st)
      logLine("restore network settings from previous run: " + st.error().text());
  }
  Agent* self = a.get();
  // Both callbacks take mu_, which is not recursive. The policy must therefore not run them inside
  // on(), lan() or blocking(), which status() and settings() call with mu_ held. The plain pointer
  // is good for as long as the policy lives, as the agent owns it.
  LockdownPolicy::AgentView view{
      .tunnelWanted =
          [self] {
            std::lock_guard lk(self->mu_);
            return self->tunnelWanted_;
          },
      .controlPlaneIP =
          [self] {
            std::lock_guard lk(self->mu_);
            return self->controlPlaneIP_;
          },
  };
  a->lockdown_ = std::make_unique<LockdownPolicy>(a->opts_.lockdown ? a->opts_.lockdown(a->dir_) : nullptr,
                                                  cfg.Lockdown, base, a->opts_.resolve, std::move(view), cfg.Lan,
                                                  a->opts_.attachedNetworks);
  // Set before the watchdog starts, so its first look at the agent already sees the wish.
  a->tunnelWanted_ = a->lockdown_->start(wanted);
  if (a->opts_.watchdog) a->watchdog_->start();
  return a;
}

std::string Agent::statePath() const { return joinPath(dir_, "state.json"); }
std::string Agent::dnsBackupPath() const { return joinPath(dir_, "dns-backup.json"); }
std::string Agent::configPath() const { return joinPath(dir_, "config.json"); }

// The values are read only once persistMu_ is held. Of two callers at the same time, the one that
// writes last has also read last, so an older choice cannot overwrite a newer one. Call it without
// mu_, which is taken inside.
void Agent::savePersisted() {
  std::lock_guard w(persistMu_);
  persisted p;
  {
    std::lock_guard lk(mu_);
    p.Location = location_;
    p.TunnelWanted = tunnelWanted_;
  }
  (void)writePersisted(statePath(), p);
}

// Any change of state also ends the "reconnecting since" time, so a repair that wants it shown
// must set it after this call. An empty err clears the last error.
void Agent::setState(const std::string& state, const std::string& err) {
  std::lock_guard lk(mu_);
  state_ = state;
  lastError_ = err;
  reconnectingSince_.reset();
}

protocol::Response Agent::Handle(const protocol::Request& request) {
  using protocol::RequestKind;
  const std::string& type = request.type;
  const std::string& location = request.location;
  const auto* spec = protocol::findRequest(type);
  if (!spec) return protocol::errorResponse("unknown command " + type);
  switch (spec->kind) {
    case RequestKind::Connect:
    case RequestKind::SetLocation:
      // Checked for both kinds before anything is stored: 64 bytes pass, 65 are refused. The
      // reply's type comes from the request, as in "CONNECT_RESULT".
      if (location.size() > kMaxLocation) return protocol::Result(type + "_RESULT", fail("invalid location"));
      if (spec->kind == RequestKind::Connect) return protocol::Result("CONNECT_RESULT", Connect(location));
      return protocol::Result("SET_LOCATION_RESULT", SetLocation(location));
    case RequestKind::Disconnect:
      return protocol::Result("DISCONNECT_RESULT", Disconnect());
    case RequestKind::GetStatus:
      return status();
    case RequestKind::GetDevice:
      return device();
    case RequestKind::GetLocations:
      return locations();
    case RequestKind::GetSettings:
      return settings();
    case RequestKind::SetSettings:
      return setSettings(request);
  }
  // The switch has no default, so a compiler can warn about a request kind added without a case;
  // until it has one, it is answered here.
  return protocol::errorResponse("unknown command " + type);
}

protocol::Response Agent::Handle(const std::string& type, const std::string& location) {
  return Handle(protocol::Request{type, location});
}

namespace {

// Uses gmtime_r because gmtime's shared buffer is not for several threads. The epoch gives
// "1970-01-01T00:00:00Z", 20 characters, well within the buffer.
std::string rfc3339UTC(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

}  // namespace

// Everything is read under one hold of mu_, so state, gateway and counters belong to the same
// moment. Fields that are not known yet are left unset rather than sent as empty values.
protocol::Response Agent::status() {
  std::lock_guard lk(mu_);
  protocol::Response r;
  r.type = "STATUS";
  r.state = state_;
  r.connected = state_ == protocol::states::kConnected;
  r.location = location_;
  r.error = lastError_;
  r.version = version_;
  if (peer_) {
    r.gatewayId = peer_->Gateway.ID;
    r.city = peer_->Gateway.City;
  }
  if (!publicIP_.empty()) r.publicIp = publicIP_;
  if (tun_) {
    tunnel::TunnelStats s = tun_->Stats();
    if (s.LastHandshake) r.handshakeAt = rfc3339UTC(*s.LastHandshake);
    r.rxBytes = s.RxBytes;
    r.txBytes = s.TxBytes;
    // Only for a tunnel that works: while a repair tries one way and the
    // other, it says nothing about the network.
    if (state_ == protocol::states::kConnected && tun_->OverTcp()) r.transport = "tcp";
  }
  if (reconnectingSince_) r.reconnectingSince = rfc3339UTC(*reconnectingSince_);
  r.blocking = lockdown_->blocking();
  if (tun_ && state_ == protocol::states::kConnected) {
    r.mtu = tun_->Mtu();
    r.mtuReason = tun_->MtuNote();
  }
  return r;
}

protocol::Response Agent::device() const {
  protocol::Response r;
  r.type = "DEVICE";
  r.deviceId = deviceID_;
  struct utsname u {};
  if (::uname(&u) == 0) r.name = u.nodename;
  r.platform = opts_.platform;
  r.version = version_;
  return r;
}

namespace {

struct LocationList {
  std::vector<protocol::Location> locations;
};

Status decodeLocationList(const json::Value& v, LocationList& out) {
  return json::decodeObject(v, {json::recordListField("locations", out.locations, &protocol::decodeLocation)});
}

}  // namespace

// Runs without the agent's locks, since the control plane may take up to locationsDeadline to
// answer. The list goes into the reply only after it was both decoded and validated; a failure at
// any step gives one error and no partial list.
protocol::Response Agent::locations() {
  LocationList list;
  auto ctx = controlplane::Context::WithTimeout(opts_.locationsDeadline);
  ctx.maxBody = kMaxLocationsBody;
  Status st = cp_.Do(ctx, "GET", "/api/v1/locations", std::nullopt,
                     [&list](const json::Value& v) { return decodeLocationList(v, list); });
  if (st) st = controlplane::ValidateLocations(list.locations);
  if (!st) return protocol::errorResponse(st.error().text());
  protocol::Response r;
  r.type = "LOCATIONS";
  r.locations = std::move(list.locations);
  return r;
}

// The choice is stored and saved before any connect, so it stands even if that connect fails. Only
// a different location while connected moves the tunnel; choosing the current one again just saves
// it. Connect must come after mu_ is released, because op_ is earlier in the lock order.
Status Agent::SetLocation(const std::string& location) {
  if (location.empty()) return fail("location is required");
  bool changed = false;
  bool connected = false;
  {
    std::lock_guard lk(mu_);
    changed = location != location_;
    location_ = location;
    connected = state_ == protocol::states::kConnected;
  }
  savePersisted();
  if (changed && connected) return Connect(location);
  return {};
}

protocol::Response Agent::settings() {
  std::lock_guard lk(mu_);
  protocol::Response r;
  r.type = "SETTINGS";
  r.lockdown = lockdown_->on();
  r.resume = resumeOn_;
  r.lan = lockdown_->lan();
  return r;
}

// Settings the request leaves out keep their present value. The order is firewall, file, then
// memory, and each failure puts back what was already changed.
protocol::Response Agent::setSettings(const protocol::Request& req) {
  if (!req.badSetting.empty())
    return protocol::errorResponse("invalid value for " + req.badSetting + ": true or false expected");
  std::lock_guard one(settingsMu_);
  bool lockdown = false, resume = false;
  const bool lan = lockdown_->lan();
  {
    std::lock_guard lk(mu_);
    lockdown = lockdown_->on();
    resume = resumeOn_;
  }
  // With lock-down on, a request that carries only resume=false gives nextLockdown true and
  // nextLan as it was, so only resume counts as changed.
  const bool nextLockdown = req.lockdown.value_or(lockdown);
  const bool nextResume = req.resume.value_or(resume);
  const bool nextLan = req.lan.value_or(lan);
  if (nextLockdown == lockdown && nextResume == resume && nextLan == lan) return settings();
  if (nextLockdown && !lockdown_->available()) return protocol::errorResponse("lockdown is not available on this system");
  // Applies only to switching from on to off. If uid 1000 switched it on, uid 1001 is refused
  // unless mayUnlock agrees. lockdownBy_ lives in memory only, so after a restart it is unset and
  // equals no caller's uid.
  if (lockdown && !nextLockdown && req.caller && *req.caller != 0 && lockdownBy_ != req.caller &&
      !(opts_.mayUnlock && opts_.mayUnlock(*req.caller)))
    return protocol::errorResponse(lockdownOffDenied(opts_.unlockGroup));
  // The firewall first: rules it refuses leave the setting as it was.
  if (nextLan != lan) {
    if (auto st = lockdown_->shareLan(nextLan); !st) return protocol::errorResponse(st.error().text());
  }
  if (nextLockdown != lockdown) {
    if (auto st = lockdown_->switchTo(nextLockdown); !st) {
      // The local network change was already accepted, so it is taken back; otherwise half of a
      // refused request would stay in force.
      if (nextLan != lan) (void)lockdown_->shareLan(lan);
      return protocol::errorResponse(st.error().text());
    }
  }
  // Written only once the firewall has accepted the change, so the file does not promise rules
  // that were refused. If writing fails, both switches are undone and any error of the undoing is
  // added to the reply.
  if (auto st = writeSettings(configPath(), nextLockdown, nextResume, nextLan); !st) {
    std::string text = "settings: " + st.error().text();
    if (nextLockdown != lockdown) {
      if (auto undo = lockdown_->switchTo(lockdown); !undo) text += "; " + undo.error().text();
    }
    if (nextLan != lan) {
      if (auto undo = lockdown_->shareLan(lan); !undo) text += "; " + undo.error().text();
    }
    logLine(text);
    return protocol::errorResponse(text);
  }
  if (nextLan != lan) {
    // Taken before mu_, as the lock order asks. mu_ is held just to read the pointer and must be
    // free again before shareLan, which takes it itself.
    std::lock_guard routes(lanMu_);
    tunnel::Tunnel* t = nullptr;
    {
      std::lock_guard lk(mu_);
      t = tun_.get();
    }
    // Whoever takes the tunnel away holds lanMu_, so it stays while we work on it.
    if (t) shareLan(*t);
    logLine(std::string("local network sharing switched ") + (nextLan ? "on" : "off"));
  }
  {
    std::lock_guard lk(mu_);
    resumeOn_ = nextResume;
  }
  if (nextLockdown != lockdown) {
    lockdownBy_ = nextLockdown ? req.caller : std::nullopt;
    logLine(std::string("lockdown switched ") + (nextLockdown ? "on" : "off") +
            (req.caller ? " by uid " + std::to_string(*req.caller) : std::string()));
  }
  if (nextResume != resume) logLine(std::string("resume switched ") + (nextResume ? "on" : "off"));
  return settings();
}

// The address is copied under mu_ and the routes are changed after it is released, as that may be
// slow. A failure is only logged: the setting stands even when the routes could not follow it.
void Agent::shareLan(tunnel::Tunnel& t) {
  const bool on = lockdown_->lan();
  std::vector<std::string> cp;
  {
    std::lock_guard lk(mu_);
    if (!controlPlaneIP_.empty()) cp.push_back(controlPlaneIP_);
  }
  if (auto st = t.ShareLan(on, cp); !st)
    logLine(std::string(on ? "local network routes: " : "local network routes off: ") + st.error().text());
}

// The resume loop goes first, so it cannot connect again after the teardown. userChoice then ends
// a running repair, which holds op_ during its steps; without it the wait for op_ could last much
// longer.
void Agent::Shutdown() {
  resume_.stop();
  userChoice();
  std::lock_guard op(op_);
  teardown();
  if (lockdown_->keptThroughStop()) logLine("lockdown: the block stays while the tunnel is wanted");
  else lockdown_->release();
}

void Agent::Resume() {
  {
    std::lock_guard lk(mu_);
    if (!resumeOn_ || !tunnelWanted_) return;
    // Quoted: the location came from a client and must not shape the log.
    logLine("resuming the connection to " + json::quote(location_) + " wanted before the restart");
  }
  // Both values are captured by copy in a mutable lambda, so they live on inside it from one
  // attempt to the next after Resume has returned.
  uint64_t before = 0;
  bool first = true;
  // With the default times the pauses are 2, 4, 8, 16, 32 and then 60 seconds.
  resume_.start({opts_.resumeRetry, opts_.resumeRetryMax}, [this, before, first]() mutable {
    const bool done = resumeAttempt(before, first);
    first = false;
    return done;
  });
}

// True when there is nothing more to try: connected, or the user has decided
// since the previous attempt.
bool Agent::resumeAttempt(uint64_t& userOpsBefore, bool first) {
  // The first attempt has no earlier count to compare with, and Resume has just checked the wish.
  // Later on, a count of 3 before our attempt should now be 4; a user's disconnect in between
  // makes it 5, and the loop ends.
  if (!first) {
    // Our own attempt counts once; anything more was the user's.
    if (userOps_.load() != userOpsBefore + 1) return true;
    std::lock_guard lk(mu_);
    if (!tunnelWanted_ || !resumeOn_) return true;
  }
  // Must be read right before the attempt, as the next call expects exactly one more than this.
  userOpsBefore = userOps_.load();
  return static_cast<bool>(connectWanted("", false));
}

}  // namespace halvex::agent
