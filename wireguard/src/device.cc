// Device life cycle and configuration: set/get, up/down/close, receiver indices.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "batch_pipeline.h"
#include "device_impl.h"
#include "messages.h"

namespace halvex::wg {

// Ties a TUN, a UDP binding and the peer table into one WireGuard device and carries it through
// configuration, up, down and close. A text request reaches ipc() or set(), is parsed into a
// DeviceChange and applied under opMu_, which also serialises the life-cycle calls. Beneath it,
// mu_ guards identity, peers and allowed IPs, each peer's mutex guards its keys and timers, and
// idxMu_ guards the receiver indices; locks nest in that order here. start() must follow
// construction, while the UDP receiver thread is started each time the binding opens and joined
// when it closes.
DeviceImpl::DeviceImpl(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, ErrorLogger log, DeviceOptions options)
    : tun_(std::move(tun)),
      bind_(std::move(bind)),
      log_(std::move(log)),
      clock_(std::move(options.clock)),
      underLoadQueue_(options.underLoadQueue),
      name_(tun_->name()),
      workers_(options.workers ? std::min(options.workers, kMaxWorkers) : dataPathWorkers()),
      mtu_(tun_->mtu()) {}

// A joinable std::thread ends the process when destroyed, so the threads are joined before the
// members go. After an explicit close() this returns at once.
DeviceImpl::~DeviceImpl() { close(); }

// Does not start the UDP receiver; that thread needs an open socket and comes from
// openBindLocked().
void DeviceImpl::start() {
  tunThread_ = std::thread([this] { tunReader(); });
  hsThread_ = std::thread([this] { handshakeWorker(); });
  timerThread_ = std::thread([this] {
    std::unique_lock lock(timerMu_);
    while (!stopping_) {
      // Any wakeup, even a spurious one, just leads to an earlier timer pass. The lock is dropped
      // around runTimers() so that other users of timerMu_ do not wait for a whole pass.
      timerCv_.wait_for(lock, std::chrono::milliseconds(100));
      if (stopping_) break;
      lock.unlock();
      runTimers();
      lock.lock();
    }
  });
}

std::string DeviceImpl::name() const { return name_; }

// Takes no lock, and both the data path and configuration calls get here, so the callback can be
// entered from several threads at once.
void DeviceImpl::logError(std::string_view msg) {
  if (log_) log_(msg);
}

void DeviceImpl::logDataPathError(std::string_view msg) {
  // Real time, not the device clock: this paces the log, not the protocol.
  const auto now = Clock::now();
  std::string line;
  {
    std::lock_guard lock(logMu_);
    if (lastDataPathLog_ && now - *lastDataPathLog_ < std::chrono::seconds(1)) {
      ++suppressedLogs_;
      return;
    }
    lastDataPathLog_ = now;
    line = std::string(msg);
    if (suppressedLogs_) line += " (" + std::to_string(suppressedLogs_) + " similar errors not shown)";
    suppressedLogs_ = 0;
  }
  // Called after logMu_ is released, so a slow callback does not hold up threads that only need to
  // count an error.
  logError(line);
}

// ---------------------------------------------------------------------------
// Configuration

Status DeviceImpl::set(std::string_view config) {
  auto change = parseSet(config);
  if (!change) return fail(change.error());
  return applyChange(*change);
}

Status DeviceImpl::applyChange(DeviceChange& change) {
  std::lock_guard op(opMu_);
  if (closed_) return fail(Error::withErrno("device is closed", EIO));

  // Everything that can be refused is checked before the first change.
  Key ownPublic = identity_.publicKey;
  bool hasOwn = identity_.has;
  // The check uses the key the device will have after this request, so a new private key and a
  // peer with the matching public key are refused when they arrive together. A peer that already
  // exists is not refused here but dropped by setPrivateKeyLocked().
  if (change.privateKey) {
    hasOwn = !isZero(*change.privateKey);
    if (hasOwn) ownPublic = publicKey(*change.privateKey);
  }
  for (const auto& pc : change.peers) {
    if (hasOwn && !pc.remove && pc.publicKey == ownPublic) {
      return fail(Error::withErrno("peer public key is the device's own public key", EINVAL));
    }
  }

  // The mark first: if the port then cannot be had, the mark goes back.
  const uint32_t oldMark = fwmark_;
  const uint32_t mark = change.fwmark.value_or(oldMark);
  // While the device is down there is no socket to mark; the stored value is applied by up().
  if (mark != oldMark && up_) {
    if (auto s = bind_->setMark(mark); !s) return s;
  }
  if (change.listenPort && *change.listenPort != listenPort_ && up_) {
    // The port really in use, which is what has to be restored: listenPort_ may be 0, and
    // reopening with that could give a different port.
    const uint16_t old = boundPort_;
    closeBindLocked();
    if (auto s = openBindLocked(*change.listenPort, mark); !s) {
      if (auto back = openBindLocked(old, oldMark); !back) logError("restore listen port: " + back.error().text());
      return s;
    }
  }
  // Filled under the locks, used after them: sendKeepalive() takes the peer's mutex itself and
  // would deadlock inside the loop.
  std::vector<std::shared_ptr<Peer>> startKeepalive;
  {
    std::unique_lock lock(mu_);
    if (change.listenPort) listenPort_ = *change.listenPort;
    if (change.fwmark) fwmark_ = *change.fwmark;
    // Comes before the peers so that those added below get their static-static secret from the new
    // key.
    if (change.privateKey) setPrivateKeyLocked(*change.privateKey);
    if (change.replacePeers) {
      // A copy, because removePeerLocked() erases from peers_ and would invalidate the iterator.
      auto all = peers_;
      for (auto& [k, p] : all) removePeerLocked(p);
    }
    for (auto& pc : change.peers) {
      auto it = peers_.find(pc.publicKey);
      if (pc.remove) {
        if (it != peers_.end()) removePeerLocked(it->second);
        continue;
      }
      std::shared_ptr<Peer> peer;
      if (it == peers_.end()) {
        if (pc.updateOnly) continue;
        peer = std::make_shared<Peer>(pc.publicKey);
        // With no identity yet, the secret is left for setPrivateKeyLocked(), which computes it
        // for every remaining peer. If dh() fails, the peer stays configured but its secret is
        // wiped.
        if (identity_.has && !dh(peer->staticStatic, identity_.privateKey, pc.publicKey)) wipe(peer->staticStatic);
        peers_.emplace(pc.publicKey, peer);
      } else {
        peer = it->second;
      }
      // Must precede the inserts, or the prefixes just added would be removed too.
      if (pc.replaceAllowedIps) allowed_.removePeer(peer);
      for (const auto& prefix : pc.allowedIps) allowed_.insert(prefix, peer);

      std::lock_guard pl(peer->mu);
      if (pc.presharedKey) peer->presharedKey = *pc.presharedKey;
      if (pc.endpoint) {
        peer->endpoint = *pc.endpoint;
        peer->endpointLocal = {};  // a new address may need another source
      }
      if (pc.persistentKeepalive) {
        const uint16_t old = peer->persistentKeepalive;
        peer->persistentKeepalive = *pc.persistentKeepalive;
        if (*pc.persistentKeepalive == 0) peer->timers.persistentKeepalive.reset();
        // Only a change from off to on sends at once; going from 25 to 10 does not.
        if (old == 0 && *pc.persistentKeepalive > 0 && up_) startKeepalive.push_back(peer);
      }
    }
  }
  for (auto& p : startKeepalive) sendKeepalive(p);
  return {};
}

void DeviceImpl::setPrivateKeyLocked(const Key& key) {
  // Setting the same key again, or clearing one that is not there, must not reach the code below,
  // which would end every session.
  if (identity_.has ? identity_.privateKey == key : isZero(key)) return;
  wipe(identity_.privateKey);
  identity_ = Identity{};
  if (!isZero(key)) {
    identity_.privateKey = key;
    identity_.publicKey = publicKey(key);
    identity_.has = true;
  }
  cookieChecker_.init(identity_.publicKey);
  // Collected first, since removal erases from the map being walked.
  std::vector<std::shared_ptr<Peer>> self;
  for (auto& [pub, peer] : peers_) {
    if (identity_.has && pub == identity_.publicKey) {
      self.push_back(peer);
      continue;
    }
    std::lock_guard pl(peer->mu);
    if (!identity_.has || !dh(peer->staticStatic, identity_.privateKey, pub)) wipe(peer->staticStatic);
    // Handshakes and sessions made under the old identity end here; peers have to shake hands
    // again.
    expireKeysLocked(*peer);
  }
  for (auto& p : self) removePeerLocked(p);
}

// The peer is taken by value: callers may pass the map's own pointer, which the erase destroys.
// Needs mu_ held exclusively and the peer's mutex free.
void DeviceImpl::removePeerLocked(std::shared_ptr<Peer> peer) {
  peers_.erase(peer->publicKey);
  allowed_.removePeer(peer);
  std::lock_guard pl(peer->mu);
  // Set under the peer's mutex, where reserveSend() and emitRx() test it, so a batch still holding
  // the peer neither sends nor delivers for it from here on.
  peer->removed = true;
  // Whoever still holds the peer (a packet in flight) must not find its secrets.
  wipe(peer->presharedKey);
  wipe(peer->staticStatic);
  expireKeysLocked(*peer);
  peer->staged.clear();
  peer->timers = {};
}

// The caller holds the peer's mutex. Index 0 means no handshake index, as newIndex() never hands
// it out.
void DeviceImpl::expireKeysLocked(Peer& p) {
  if (p.handshake.localIndex) dropIndex(p.handshake.localIndex);
  p.handshake.clear();
  dropKeypairLocked(p.previous);
  dropKeypairLocked(p.current);
  dropKeypairLocked(p.next);
}

// Locked refers to opMu_. mu_ must not be held, as it is taken below for boundPort_, which get()
// reads under it. Any earlier receiver must be joined already, because assigning over a joinable
// std::thread ends the process.
Status DeviceImpl::openBindLocked(uint16_t port, uint32_t mark) {
  auto bound = bind_->open(port);
  if (!bound) return fail(Error::wrap("listen on UDP port " + std::to_string(port), bound.error()));
  {
    std::unique_lock lock(mu_);
    boundPort_ = *bound;
  }
  if (mark) {
    // A mark that cannot be set is only logged here, and the socket stays open without it.
    if (auto s = bind_->setMark(mark); !s) logError("set fwmark: " + s.error().text());
  }
  udpThread_ = std::thread([this] { udpReceiver(); });
  return {};
}

// Closing comes first so that a blocked receive returns and the join can finish. The caller must
// not hold mu_: emitRx() takes it and the join would wait for ever.
void DeviceImpl::closeBindLocked() {
  bind_->close();
  if (udpThread_.joinable()) udpThread_.join();
}

Status DeviceImpl::up() {
  std::lock_guard op(opMu_);
  if (closed_) return fail(Error::withErrno("device is closed", EIO));
  if (up_) return {};
  if (auto s = openBindLocked(listenPort_, fwmark_); !s) return s;
  // Has to be set before the keepalives, since sendDatagrams() drops everything while the device
  // is not up.
  up_ = true;
  std::vector<std::shared_ptr<Peer>> keepalive;
  {
    std::shared_lock lock(mu_);
    for (auto& [k, p] : peers_) {
      std::lock_guard pl(p->mu);
      if (p->persistentKeepalive > 0) keepalive.push_back(p);
    }
  }
  for (auto& p : keepalive) sendKeepalive(p);
  return {};
}

Status DeviceImpl::down() {
  std::lock_guard op(opMu_);
  if (!up_) return {};
  // Cleared before the socket closes, so the receiver takes a failing receive as its end and does
  // not log and retry.
  up_ = false;
  closeBindLocked();
  // Shared is enough: the peer map stays as it is and only state under each peer's mutex changes.
  // Peers, keys and allowed IPs survive for the next up().
  std::shared_lock lock(mu_);
  for (auto& [k, p] : peers_) {
    std::lock_guard pl(p->mu);
    expireKeysLocked(*p);
    p->staged.clear();
    p->timers = {};
  }
  return {};
}

Status DeviceImpl::setBoundInterface(unsigned ifindex) {
  std::lock_guard op(opMu_);
  if (closed_) return fail(Error::withErrno("device is closed", EIO));
  return bind_->setInterface(ifindex);
}

void DeviceImpl::probePeers() {
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock lock(mu_);
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  // Requested from a snapshot, with mu_ released; the shared pointers keep the peers alive
  // meanwhile.
  for (auto& p : peers) requestHandshake(p, false);
}

Status Bind::setInterface(unsigned ifindex) {
  // Index 0 asks for no particular interface, so it succeeds even without support.
  if (ifindex == 0) return {};
  return fail(Error::withErrno("binding to an interface is not supported by this UDP binding", EOPNOTSUPP));
}

void DeviceImpl::close() {
  std::lock_guard op(opMu_);
  if (closed_) return;
  closed_ = true;
  up_ = false;
  {
    // The timer loop tests stopping_ under timerMu_ before it waits. Setting the flag under that
    // mutex keeps the notification from falling between test and wait, where it would be lost.
    std::scoped_lock lock(hsMu_, timerMu_);
    stopping_ = true;
  }
  hsCv_.notify_all();
  timerCv_.notify_all();
  // Both closes come before the joins, to release readers blocked in the TUN or the socket.
  tun_->close();
  bind_->close();
  for (auto* t : {&tunThread_, &udpThread_, &hsThread_, &timerThread_}) {
    // The UDP thread is not joinable if the device was never up or has been taken down.
    if (t->joinable()) t->join();
  }
  // Releasing the TUN destroys the interface now, with its addresses and routes.
  tun_.reset();
  // Taken only after the joins, because the data path threads need mu_ to finish their batches.
  std::unique_lock lock(mu_);
  auto all = peers_;
  for (auto& [k, p] : all) removePeerLocked(p);
  wipe(identity_.privateKey);
}

Expected<std::string> DeviceImpl::get() {
  std::string out;
  std::shared_lock lock(mu_);
  if (identity_.has) out += "private_key=" + toHex(bytes(identity_.privateKey)) + "\n";
  // While up, the port really bound is reported, so a configured 0 shows as the number in use.
  out += "listen_port=" + std::to_string(up_ ? boundPort_ : listenPort_) + "\n";
  if (fwmark_) out += "fwmark=" + std::to_string(fwmark_) + "\n";
  for (const auto& [pub, peer] : peers_) {
    std::lock_guard pl(peer->mu);
    // Starts a peer's section; the lines up to the next public_key belong to this peer.
    out += "public_key=" + toHex(bytes(pub)) + "\n";
    out += "preshared_key=" + toHex(bytes(peer->presharedKey)) + "\n";
    out += "protocol_version=1\n";
    if (peer->endpoint.valid()) out += "endpoint=" + peer->endpoint.toString() + "\n";
    const auto since = peer->lastHandshake.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    // The remainder below one second: 5.25 s gives sec=5 and nsec=250000000.
    const auto nsecs = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    out += "last_handshake_time_sec=" + std::to_string(secs.count()) + "\n";
    out += "last_handshake_time_nsec=" + std::to_string(nsecs.count()) + "\n";
    // The data path adds to the byte counters without the peer's mutex, hence the atomic load.
    out += "tx_bytes=" + std::to_string(peer->txBytes.load()) + "\n";
    out += "rx_bytes=" + std::to_string(peer->rxBytes.load()) + "\n";
    out += "persistent_keepalive_interval=" + std::to_string(peer->persistentKeepalive) + "\n";
    for (const auto& p : allowed_.prefixesOf(peer)) out += "allowed_ip=" + p.toString() + "\n";
  }
  return out;
}

// Each reply ends with an errno line and an empty line. An error that carries no system code is
// reported as EIO, and a request that is neither get=1 nor set=1 as EINVAL.
std::string DeviceImpl::ipc(std::string_view request) {
  auto errnoLine = [](const Error& e) {
    const int n = e.sysErrno();
    return "errno=" + std::to_string(n ? n : EIO) + "\n\n";
  };
  if (request.starts_with("get=1\n")) {
    auto r = get();
    if (!r) return errnoLine(r.error());
    return *r + "errno=0\n\n";
  }
  if (request.starts_with("set=1\n")) {
    auto s = set(request.substr(6));
    if (!s) {
      logError("configuration rejected: " + s.error().text());
      return errnoLine(s.error());
    }
    return "errno=0\n\n";
  }
  return "errno=" + std::to_string(EINVAL) + "\n\n";
}

// ---------------------------------------------------------------------------
// Receiver indices

uint32_t DeviceImpl::newIndex(const std::shared_ptr<Peer>& peer) {
  std::unique_lock lock(idxMu_);
  for (;;) {
    const uint32_t idx = randomU32();
    // The entry is claimed in the same step that tests for a duplicate; 0 or a taken number draws
    // again. Until setIndexKeypair() fills in the keypair, prepareRx() discards data packets for
    // this index.
    if (idx != 0 && indices_.emplace(idx, IndexEntry{peer, nullptr}).second) return idx;
  }
}

void DeviceImpl::setIndexKeypair(uint32_t index, const std::shared_ptr<Keypair>& kp) {
  std::unique_lock lock(idxMu_);
  auto it = indices_.find(index);
  // The index may have been dropped in the meantime; it must not be inserted again, as its peer
  // may be gone.
  if (it != indices_.end()) it->second.keypair = kp;
}

void DeviceImpl::dropIndex(uint32_t index) {
  std::unique_lock lock(idxMu_);
  indices_.erase(index);
}

std::shared_ptr<Peer> DeviceImpl::peerForTest(const Key& publicKey) {
  std::shared_lock lock(mu_);
  auto it = peers_.find(publicKey);
  return it == peers_.end() ? nullptr : it->second;
}

std::optional<DeviceImpl::IndexEntry> DeviceImpl::lookupIndex(uint32_t index) {
  std::shared_lock lock(idxMu_);
  auto it = indices_.find(index);
  if (it == indices_.end()) return std::nullopt;
  // Returned as a copy, whose shared pointers stay valid after the lock is released and the entry
  // erased.
  return it->second;
}

// Takes the peer's own pointer by reference and leaves it null; an empty one is fine. The index
// goes first, so new packets no longer find the keypair, while a batch that already holds it keeps
// it alive.
void DeviceImpl::dropKeypairLocked(std::shared_ptr<Keypair>& kp) {
  if (!kp) return;
  dropIndex(kp->localIndex);
  kp.reset();
}

// ---------------------------------------------------------------------------
// Construction

std::unique_ptr<DeviceImpl> createDeviceForTest(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, ErrorLogger log,
                                                DeviceOptions options) {
  auto dev = std::make_unique<DeviceImpl>(std::move(tun), std::move(bind), std::move(log), std::move(options));
  dev->start();
  return dev;
}

Expected<std::unique_ptr<Device>> Device::create(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind,
                                                 ErrorLogger log) {
  // Checked before construction, because the constructor already calls into the TUN for its name
  // and MTU.
  if (!tun || !bind) return fail("create device: missing TUN or UDP binding");
  auto dev = std::make_unique<DeviceImpl>(std::move(tun), std::move(bind), std::move(log), DeviceOptions{});
  dev->start();
  return std::unique_ptr<Device>(std::move(dev));
}

}  // namespace halvex::wg
