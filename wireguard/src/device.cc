#include <cerrno>
#include <cstring>

#include "device_impl.h"
#include "messages.h"

namespace halvex::wg {
namespace {

Aead& dataAead() {
  thread_local Aead aead;
  return aead;
}

Clock::duration jitter() { return std::chrono::milliseconds(randomU32() % 334); }

size_t paddedSize(size_t len, int mtu) {
  if (len == 0) return 0;
  size_t padded = (len + 15) & ~size_t{15};
  if (mtu > 0 && padded > static_cast<size_t>(mtu)) padded = std::max(len, static_cast<size_t>(mtu));
  return padded;
}

// Source and destination of an IP packet, and its real length (the TUN or the
// decrypted payload may carry padding after it).
struct IpInfo {
  IpAddr src, dst;
  size_t length = 0;
};

std::optional<IpInfo> parseIp(const uint8_t* p, size_t len) {
  IpInfo info;
  if (len >= 20 && p[0] >> 4 == 4) {
    info.length = static_cast<size_t>(p[2]) << 8 | p[3];
    if (info.length < 20 || info.length > len) return std::nullopt;
    info.src.family = info.dst.family = 4;
    std::memcpy(info.src.bytes.data(), p + 12, 4);
    std::memcpy(info.dst.bytes.data(), p + 16, 4);
    return info;
  }
  if (len >= 40 && p[0] >> 4 == 6) {
    info.length = 40 + (static_cast<size_t>(p[4]) << 8 | p[5]);
    if (info.length > len) return std::nullopt;
    info.src.family = info.dst.family = 6;
    std::memcpy(info.src.bytes.data(), p + 8, 16);
    std::memcpy(info.dst.bytes.data(), p + 24, 16);
    return info;
  }
  return std::nullopt;
}

std::vector<uint8_t> cookieSource(const Endpoint& e) {
  std::vector<uint8_t> out(e.addr.bytes.begin(), e.addr.bytes.begin() + static_cast<long>(e.addr.size()));
  out.push_back(static_cast<uint8_t>(e.port >> 8));
  out.push_back(static_cast<uint8_t>(e.port));
  return out;
}

}  // namespace

DeviceImpl::DeviceImpl(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, ErrorLogger log, DeviceClock clock)
    : tun_(std::move(tun)), bind_(std::move(bind)), log_(std::move(log)), clock_(std::move(clock)), name_(tun_->name()) {}

DeviceImpl::~DeviceImpl() { close(); }

void DeviceImpl::start() {
  tunThread_ = std::thread([this] { tunReader(); });
  hsThread_ = std::thread([this] { handshakeWorker(); });
  timerThread_ = std::thread([this] {
    std::unique_lock lock(timerMu_);
    while (!stopping_) {
      timerCv_.wait_for(lock, std::chrono::milliseconds(100));
      if (stopping_) break;
      lock.unlock();
      runTimers();
      lock.lock();
    }
  });
}

std::string DeviceImpl::name() const { return name_; }

void DeviceImpl::logError(std::string_view msg) {
  if (log_) log_(msg);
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
  if (change.privateKey) {
    hasOwn = !isZero(*change.privateKey);
    if (hasOwn) ownPublic = publicKey(*change.privateKey);
  }
  for (const auto& pc : change.peers) {
    if (hasOwn && !pc.remove && pc.publicKey == ownPublic) {
      return fail(Error::withErrno("peer public key is the device's own public key", EINVAL));
    }
  }

  if (change.listenPort && *change.listenPort != listenPort_ && up_) {
    const uint16_t old = boundPort_;
    closeBindLocked();
    if (auto s = openBindLocked(*change.listenPort); !s) {
      if (auto back = openBindLocked(old); !back) logError("restore listen port: " + back.error().text());
      return s;
    }
  }
  if (change.fwmark && *change.fwmark != fwmark_ && up_) {
    if (auto s = bind_->setMark(*change.fwmark); !s) return s;
  }

  std::vector<std::shared_ptr<Peer>> startKeepalive;
  {
    std::unique_lock lock(mu_);
    if (change.listenPort) listenPort_ = *change.listenPort;
    if (change.fwmark) fwmark_ = *change.fwmark;
    if (change.privateKey) setPrivateKeyLocked(*change.privateKey);
    if (change.replacePeers) {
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
        if (identity_.has && !dh(peer->staticStatic, identity_.privateKey, pc.publicKey)) wipe(peer->staticStatic);
        peers_.emplace(pc.publicKey, peer);
      } else {
        peer = it->second;
      }
      if (pc.replaceAllowedIps) allowed_.removePeer(peer);
      for (const auto& prefix : pc.allowedIps) allowed_.insert(prefix, peer);

      std::lock_guard pl(peer->mu);
      if (pc.presharedKey) peer->presharedKey = *pc.presharedKey;
      if (pc.endpoint) peer->endpoint = *pc.endpoint;
      if (pc.persistentKeepalive) {
        const uint16_t old = peer->persistentKeepalive;
        peer->persistentKeepalive = *pc.persistentKeepalive;
        if (*pc.persistentKeepalive == 0) peer->timers.persistentKeepalive.reset();
        if (old == 0 && *pc.persistentKeepalive > 0 && up_) startKeepalive.push_back(peer);
      }
    }
  }
  for (auto& p : startKeepalive) sendKeepalive(p);
  return {};
}

void DeviceImpl::setPrivateKeyLocked(const Key& key) {
  if (identity_.has ? identity_.privateKey == key : isZero(key)) return;
  wipe(identity_.privateKey);
  identity_ = Identity{};
  if (!isZero(key)) {
    identity_.privateKey = key;
    identity_.publicKey = publicKey(key);
    identity_.has = true;
  }
  cookieChecker_.init(identity_.publicKey);
  std::vector<std::shared_ptr<Peer>> self;
  for (auto& [pub, peer] : peers_) {
    if (identity_.has && pub == identity_.publicKey) {
      self.push_back(peer);
      continue;
    }
    std::lock_guard pl(peer->mu);
    if (!identity_.has || !dh(peer->staticStatic, identity_.privateKey, pub)) wipe(peer->staticStatic);
    expireKeysLocked(*peer);
  }
  for (auto& p : self) removePeerLocked(p);
}

void DeviceImpl::removePeerLocked(std::shared_ptr<Peer> peer) {
  peers_.erase(peer->publicKey);
  allowed_.removePeer(peer);
  std::lock_guard pl(peer->mu);
  peer->removed = true;
  expireKeysLocked(*peer);
  peer->staged.clear();
  peer->timers = {};
}

void DeviceImpl::expireKeysLocked(Peer& p) {
  if (p.handshake.localIndex) dropIndex(p.handshake.localIndex);
  p.handshake.clear();
  dropKeypairLocked(p.previous);
  dropKeypairLocked(p.current);
  dropKeypairLocked(p.next);
}

Status DeviceImpl::openBindLocked(uint16_t port) {
  auto bound = bind_->open(port);
  if (!bound) return fail(Error::wrap("listen on UDP port " + std::to_string(port), bound.error()));
  {
    std::unique_lock lock(mu_);
    boundPort_ = *bound;
  }
  if (fwmark_) {
    if (auto s = bind_->setMark(fwmark_); !s) logError("set fwmark: " + s.error().text());
  }
  udpThread_ = std::thread([this] { udpReceiver(); });
  return {};
}

void DeviceImpl::closeBindLocked() {
  bind_->close();
  if (udpThread_.joinable()) udpThread_.join();
}

Status DeviceImpl::up() {
  std::lock_guard op(opMu_);
  if (closed_) return fail(Error::withErrno("device is closed", EIO));
  if (up_) return {};
  if (auto s = openBindLocked(listenPort_); !s) return s;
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
  up_ = false;
  closeBindLocked();
  std::shared_lock lock(mu_);
  for (auto& [k, p] : peers_) {
    std::lock_guard pl(p->mu);
    expireKeysLocked(*p);
    p->staged.clear();
    p->timers = {};
  }
  return {};
}

void DeviceImpl::close() {
  std::lock_guard op(opMu_);
  if (closed_) return;
  closed_ = true;
  up_ = false;
  {
    std::scoped_lock lock(hsMu_, timerMu_);
    stopping_ = true;
  }
  hsCv_.notify_all();
  timerCv_.notify_all();
  tun_->close();
  bind_->close();
  for (auto* t : {&tunThread_, &udpThread_, &hsThread_, &timerThread_}) {
    if (t->joinable()) t->join();
  }
  std::unique_lock lock(mu_);
  auto all = peers_;
  for (auto& [k, p] : all) removePeerLocked(p);
  wipe(identity_.privateKey);
}

Expected<std::string> DeviceImpl::get() {
  std::string out;
  std::shared_lock lock(mu_);
  if (identity_.has) out += "private_key=" + toHex(bytes(identity_.privateKey)) + "\n";
  out += "listen_port=" + std::to_string(up_ ? boundPort_ : listenPort_) + "\n";
  if (fwmark_) out += "fwmark=" + std::to_string(fwmark_) + "\n";
  for (const auto& [pub, peer] : peers_) {
    std::lock_guard pl(peer->mu);
    out += "public_key=" + toHex(bytes(pub)) + "\n";
    out += "preshared_key=" + toHex(bytes(peer->presharedKey)) + "\n";
    out += "protocol_version=1\n";
    if (peer->endpoint.valid()) out += "endpoint=" + peer->endpoint.toString() + "\n";
    const auto since = peer->lastHandshake.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nsecs = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    out += "last_handshake_time_sec=" + std::to_string(secs.count()) + "\n";
    out += "last_handshake_time_nsec=" + std::to_string(nsecs.count()) + "\n";
    out += "tx_bytes=" + std::to_string(peer->txBytes.load()) + "\n";
    out += "rx_bytes=" + std::to_string(peer->rxBytes.load()) + "\n";
    out += "persistent_keepalive_interval=" + std::to_string(peer->persistentKeepalive) + "\n";
    for (const auto& p : allowed_.prefixesOf(peer)) out += "allowed_ip=" + p.toString() + "\n";
  }
  return out;
}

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
    if (idx != 0 && indices_.emplace(idx, IndexEntry{peer, nullptr}).second) return idx;
  }
}

void DeviceImpl::setIndexKeypair(uint32_t index, const std::shared_ptr<Keypair>& kp) {
  std::unique_lock lock(idxMu_);
  auto it = indices_.find(index);
  if (it != indices_.end()) it->second.keypair = kp;
}

void DeviceImpl::dropIndex(uint32_t index) {
  std::unique_lock lock(idxMu_);
  indices_.erase(index);
}

std::optional<DeviceImpl::IndexEntry> DeviceImpl::lookupIndex(uint32_t index) {
  std::shared_lock lock(idxMu_);
  auto it = indices_.find(index);
  if (it == indices_.end()) return std::nullopt;
  return it->second;
}

void DeviceImpl::dropKeypairLocked(std::shared_ptr<Keypair>& kp) {
  if (!kp) return;
  dropIndex(kp->localIndex);
  kp.reset();
}

// ---------------------------------------------------------------------------
// Outgoing data

void DeviceImpl::tunReader() {
  std::vector<std::vector<uint8_t>> storage(kBatch, std::vector<uint8_t>(kHeadroom + kMaxPacket + kTailroom));
  std::array<std::span<uint8_t>, kBatch> spans;
  std::array<uint8_t*, kBatch> bufs;
  for (size_t i = 0; i < kBatch; ++i) {
    bufs[i] = storage[i].data();
    spans[i] = std::span<uint8_t>(storage[i].data() + kHeadroom, kMaxPacket);
  }
  std::array<size_t, kBatch> sizes{};
  std::array<std::shared_ptr<Peer>, kBatch> dest;
  std::array<bool, kBatch> done{};
  std::vector<uint8_t*> groupBufs;
  std::vector<size_t> groupLens;
  std::vector<OutDatagram> out;
  out.reserve(kBatch);
  for (;;) {
    auto n = tun_->read(spans, sizes);
    if (!n) {
      if (stopping_) break;
      logError("read from " + name_ + ": " + n.error().text());
      break;
    }
    if (*n == 0) break;
    if (!up_) continue;
    {
      std::shared_lock lock(mu_);
      for (size_t i = 0; i < *n; ++i) {
        auto ip = parseIp(spans[i].data(), sizes[i]);
        dest[i] = ip ? allowed_.lookup(ip->dst) : nullptr;
        if (ip) sizes[i] = ip->length;
        done[i] = !dest[i];
      }
    }
    // One call per peer keeps each peer's packets in their original order.
    for (size_t i = 0; i < *n; ++i) {
      if (done[i]) continue;
      groupBufs.clear();
      groupLens.clear();
      for (size_t j = i; j < *n; ++j) {
        if (!done[j] && dest[j] == dest[i]) {
          groupBufs.push_back(bufs[j]);
          groupLens.push_back(sizes[j]);
          done[j] = true;
        }
      }
      sendToPeer(dest[i], groupBufs, groupLens, out);
    }
    for (size_t i = 0; i < *n; ++i) dest[i].reset();
    sendDatagrams(out);
    out.clear();
  }
}

void DeviceImpl::sendToPeer(const std::shared_ptr<Peer>& peer, std::span<uint8_t* const> bufs,
                            std::span<const size_t> lens, std::vector<OutDatagram>& out) {
  const auto now = clock_.now();
  const size_t n = bufs.size();
  std::shared_ptr<Keypair> kp;
  Endpoint ep;
  uint64_t first = 0;
  bool usable = false, needHandshake = false;
  {
    std::lock_guard pl(peer->mu);
    if (peer->removed) return;
    kp = peer->current;
    ep = peer->endpoint;
    usable = kp && ep.valid() && now - kp->created < kRejectAfterTime;
    if (usable) {
      first = kp->sendCounter.fetch_add(n);
      usable = first <= kRejectAfterMessages - n;
    }
    if (!usable) {
      for (size_t i = 0; i < n; ++i) {
        if (peer->staged.size() >= kMaxStagedPackets) peer->staged.pop_front();
        StagedPacket sp;
        sp.buf.assign(bufs[i], bufs[i] + kHeadroom + lens[i]);
        sp.buf.resize(kHeadroom + lens[i] + kTailroom);
        sp.len = lens[i];
        peer->staged.push_back(std::move(sp));
      }
      needHandshake = true;
    } else {
      timersAnyAuthenticatedPacketTraversal(*peer, now);
      timersAnyAuthenticatedPacketSent(*peer);
      for (size_t i = 0; i < n; ++i) {
        if (lens[i] > 0) {
          timersDataSent(*peer, now);
          break;
        }
      }
      if ((kp->initiator && now - kp->created >= kRekeyAfterTime) || first + n >= kRekeyAfterMessages) {
        needHandshake = true;
      }
    }
  }
  if (needHandshake) requestHandshake(peer, false);
  if (!usable) return;

  const int mtu = tun_->mtu();
  Aead& aead = dataAead();
  uint64_t tx = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t* b = bufs[i];
    const size_t padded = paddedSize(lens[i], mtu);
    std::memset(b + kHeadroom + lens[i], 0, padded - lens[i]);
    msg::putType(b, msg::kTransport);
    msg::putU32(b + msg::data::kReceiver, kp->remoteIndex);
    msg::putU64(b + msg::data::kCounter, first + i);
    aead.seal(kp->send, first + i, b + kHeadroom, padded);
    const size_t total = kHeadroom + padded + kTagSize;
    out.push_back(OutDatagram{std::span<const uint8_t>(b, total), ep});
    tx += total;
  }
  peer->txBytes += tx;
}

void DeviceImpl::sendDatagrams(std::span<const OutDatagram> d) {
  if (d.empty() || !up_) return;
  if (auto s = bind_->send(d); !s) logError("send: " + s.error().text());
}

void DeviceImpl::flushStaged(const std::shared_ptr<Peer>& peer) {
  std::deque<StagedPacket> staged;
  {
    std::lock_guard pl(peer->mu);
    staged.swap(peer->staged);
  }
  if (staged.empty()) return;
  std::vector<uint8_t*> bufs;
  std::vector<size_t> lens;
  std::vector<OutDatagram> out;
  for (auto& sp : staged) {
    bufs.push_back(sp.buf.data());
    lens.push_back(sp.len);
  }
  sendToPeer(peer, bufs, lens, out);
  sendDatagrams(out);
}

void DeviceImpl::sendKeepalive(const std::shared_ptr<Peer>& peer) {
  bool hasStaged = false;
  {
    std::lock_guard pl(peer->mu);
    if (peer->removed) return;
    hasStaged = !peer->staged.empty();
  }
  if (hasStaged) {
    // Queued data confirms the session just as well.
    flushStaged(peer);
    return;
  }
  std::vector<uint8_t> buf(kHeadroom + kTailroom);
  uint8_t* b = buf.data();
  const size_t len = 0;
  std::vector<OutDatagram> out;
  sendToPeer(peer, std::span<uint8_t* const>(&b, 1), std::span<const size_t>(&len, 1), out);
  sendDatagrams(out);
}

// ---------------------------------------------------------------------------
// Incoming datagrams

void DeviceImpl::udpReceiver() {
  static constexpr size_t kBufSize = 65536 + 64;
  std::vector<std::vector<uint8_t>> storage(kBatch, std::vector<uint8_t>(kBufSize));
  std::array<Datagram, kBatch> batch;
  for (size_t i = 0; i < kBatch; ++i) batch[i].buf = std::span<uint8_t>(storage[i]);
  std::vector<std::span<const uint8_t>> toTun;
  std::vector<std::shared_ptr<Peer>> flush;
  toTun.reserve(kBatch);
  for (;;) {
    auto n = bind_->receive(batch);
    if (!n) {
      if (stopping_ || !up_) break;
      logError("receive: " + n.error().text());
      continue;
    }
    if (*n == 0) break;
    for (size_t i = 0; i < *n; ++i) {
      uint8_t* p = batch[i].buf.data();
      const size_t size = batch[i].size;
      if (size < 4 || msg::getU32(p) > msg::kTransport) continue;
      const uint8_t type = p[0];
      if (type == msg::kTransport) {
        if (size >= msg::kTransportMinSize) receiveTransport(p, size, batch[i].from, toTun, flush);
        continue;
      }
      if ((type == msg::kInitiation && size == msg::kInitiationSize) ||
          (type == msg::kResponse && size == msg::kResponseSize) ||
          (type == msg::kCookieReply && size == msg::kCookieReplySize)) {
        std::lock_guard lock(hsMu_);
        if (hsJobs_.size() < kHandshakeQueueMax) {
          hsJobs_.push_back(HandshakeJob{std::vector<uint8_t>(p, p + size), batch[i].from});
          hsCv_.notify_one();
        }
      }
    }
    if (!toTun.empty()) {
      if (auto s = tun_->write(toTun); !s) logError("write to " + name_ + ": " + s.error().text());
      toTun.clear();
    }
    for (auto& peer : flush) flushStaged(peer);
    flush.clear();
  }
}

void DeviceImpl::receiveTransport(uint8_t* p, size_t size, const Endpoint& from,
                                  std::vector<std::span<const uint8_t>>& toTun,
                                  std::vector<std::shared_ptr<Peer>>& flush) {
  const uint32_t receiver = msg::getU32(p + msg::data::kReceiver);
  const uint64_t counter = msg::getU64(p + msg::data::kCounter);
  auto entry = lookupIndex(receiver);
  if (!entry || !entry->keypair) return;
  const auto& kp = entry->keypair;
  const auto& peer = entry->peer;
  const auto now = clock_.now();
  if (counter >= kRejectAfterMessages || now - kp->created >= kRejectAfterTime) return;
  if (!dataAead().open(kp->receive, counter, p + msg::data::kPayload, size - msg::data::kPayload)) return;
  {
    std::lock_guard lock(kp->replayMu);
    if (!kp->replay.accept(counter)) return;
  }
  const uint8_t* plain = p + msg::data::kPayload;
  const size_t plainLen = size - msg::kTransportMinSize;
  bool needHandshake = false;
  {
    std::lock_guard pl(peer->mu);
    if (peer->removed) return;
    if (kp == peer->next) {
      dropKeypairLocked(peer->previous);
      peer->previous = std::move(peer->current);
      peer->current = std::move(peer->next);
      timersHandshakeComplete(*peer);
      if (std::find(flush.begin(), flush.end(), peer) == flush.end()) flush.push_back(peer);
    }
    peer->endpoint = from;
    timersAnyAuthenticatedPacketReceived(*peer);
    timersAnyAuthenticatedPacketTraversal(*peer, now);
    if (plainLen > 0) timersDataReceived(*peer, now);
    if (kp == peer->current && kp->initiator && !peer->sentLastMinuteHandshake &&
        now - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
      peer->sentLastMinuteHandshake = true;
      needHandshake = true;
    }
  }
  peer->rxBytes += size;
  if (needHandshake) requestHandshake(peer, false);
  if (plainLen == 0) return;  // keepalive

  auto ip = parseIp(plain, plainLen);
  if (!ip) return;
  {
    // Cryptokey routing: the inner source must be one the peer may use.
    std::shared_lock lock(mu_);
    if (allowed_.lookup(ip->src) != peer) return;
  }
  toTun.emplace_back(plain, ip->length);
}

// ---------------------------------------------------------------------------
// Handshakes

void DeviceImpl::requestHandshake(const std::shared_ptr<Peer>& peer, bool isRetry) {
  std::lock_guard lock(hsMu_);
  for (auto& [p, retry] : hsRequests_) {
    if (p == peer) {
      retry = retry && isRetry;
      return;
    }
  }
  hsRequests_.emplace_back(peer, isRetry);
  hsCv_.notify_one();
}

void DeviceImpl::handshakeWorker() {
  for (;;) {
    std::unique_lock lock(hsMu_);
    hsCv_.wait(lock, [&] { return stopping_ || !hsJobs_.empty() || !hsRequests_.empty(); });
    if (stopping_) return;
    if (!hsRequests_.empty()) {
      auto [peer, isRetry] = std::move(hsRequests_.front());
      hsRequests_.pop_front();
      lock.unlock();
      sendInitiation(peer, isRetry);
      continue;
    }
    HandshakeJob job = std::move(hsJobs_.front());
    hsJobs_.pop_front();
    const bool underLoad = hsJobs_.size() >= kUnderLoadQueue;
    lock.unlock();
    switch (job.data[0]) {
      case msg::kInitiation:
        handleInitiation(job, underLoad);
        break;
      case msg::kResponse:
        handleResponse(job, underLoad);
        break;
      case msg::kCookieReply:
        handleCookieReply(job);
        break;
      default:
        break;
    }
  }
}

void DeviceImpl::sendInitiation(const std::shared_ptr<Peer>& peer, bool isRetry) {
  if (!up_) return;
  const auto now = clock_.now();
  Identity id;
  {
    std::shared_lock lock(mu_);
    id = identity_;
  }
  std::array<uint8_t, msg::kInitiationSize> m{};
  Endpoint ep;
  {
    std::lock_guard pl(peer->mu);
    if (peer->removed) return;
    if (!isRetry) peer->handshakeAttempts = 0;
    if (peer->lastInitiationSent && now - *peer->lastInitiationSent < kRekeyTimeout) return;
    ep = peer->endpoint;
    if (!ep.valid() || !id.has || isZero(peer->staticStatic)) {
      wipe(id.privateKey);
      return;
    }
    if (peer->handshake.localIndex) dropIndex(peer->handshake.localIndex);
    const uint32_t idx = newIndex(peer);
    if (!createInitiation(m.data(), peer->handshake, id, peer->publicKey, peer->staticStatic, idx,
                          tai64n(clock_.wallNow()))) {
      dropIndex(idx);
      peer->handshake.clear();
      wipe(id.privateKey);
      return;
    }
    peer->cookies.addMacs(m.data(), m.size(), now);
    peer->lastInitiationSent = now;
    timersAnyAuthenticatedPacketTraversal(*peer, now);
    timersAnyAuthenticatedPacketSent(*peer);
    timersHandshakeInitiated(*peer, now);
  }
  wipe(id.privateKey);
  peer->txBytes += m.size();
  OutDatagram d{std::span<const uint8_t>(m), ep};
  sendDatagrams(std::span<const OutDatagram>(&d, 1));
}

bool DeviceImpl::passesCookieCheck(const HandshakeJob& job, bool underLoad, uint32_t senderIndex) {
  if (!cookieChecker_.checkMac1(job.data.data(), job.data.size())) return false;
  if (!underLoad) return true;
  const auto src = cookieSource(job.from);
  const auto now = clock_.now();
  if (cookieChecker_.checkMac2(job.data.data(), job.data.size(), src, now)) return true;
  std::array<uint8_t, msg::kCookieReplySize> reply{};
  cookieChecker_.createReply(reply.data(), job.data.data(), job.data.size(), senderIndex, src, now);
  OutDatagram d{std::span<const uint8_t>(reply), job.from};
  sendDatagrams(std::span<const OutDatagram>(&d, 1));
  return false;
}

void DeviceImpl::handleInitiation(const HandshakeJob& job, bool underLoad) {
  const uint8_t* m = job.data.data();
  Identity id;
  {
    std::shared_lock lock(mu_);
    if (!identity_.has || !passesCookieCheck(job, underLoad, msg::getU32(m + msg::init::kSender))) return;
    id = identity_;
  }
  auto in = consumeInitiation(m, id);
  wipe(id.privateKey);
  if (!in) return;
  std::shared_ptr<Peer> peer;
  {
    std::shared_lock lock(mu_);
    auto it = peers_.find(in->remoteStatic);
    if (it == peers_.end()) return;
    peer = it->second;
  }
  const auto now = clock_.now();
  std::array<uint8_t, msg::kResponseSize> resp{};
  {
    std::lock_guard pl(peer->mu);
    if (peer->removed) return;
    // Replayed or flooding initiations are dropped before any state changes.
    if (std::memcmp(in->timestamp.data(), peer->lastTimestamp.data(), in->timestamp.size()) <= 0) return;
    if (peer->lastInitiationConsumed && now - *peer->lastInitiationConsumed < kInitiationMinInterval) return;
    const uint32_t pendingIndex = peer->handshake.localIndex;
    const uint32_t idx = newIndex(peer);
    auto keys = createResponse(resp.data(), peer->handshake, *in, peer->presharedKey, idx);
    if (!keys) {
      dropIndex(idx);
      return;
    }
    peer->lastTimestamp = in->timestamp;
    peer->lastInitiationConsumed = now;
    peer->cookies.addMacs(resp.data(), resp.size(), now);
    auto kp = std::make_shared<Keypair>();
    kp->send = keys->send;
    kp->receive = keys->receive;
    kp->localIndex = idx;
    kp->remoteIndex = in->senderIndex;
    kp->created = now;
    kp->initiator = false;
    wipe(keys->send);
    wipe(keys->receive);
    setIndexKeypair(idx, kp);
    // The index now belongs to the keypair, not to a pending handshake; an
    // initiation of ours still pending is superseded.
    if (pendingIndex) dropIndex(pendingIndex);
    peer->handshake.clear();
    dropKeypairLocked(peer->next);
    peer->next = kp;
    peer->endpoint = job.from;
    timersAnyAuthenticatedPacketReceived(*peer);
    timersAnyAuthenticatedPacketTraversal(*peer, now);
    timersAnyAuthenticatedPacketSent(*peer);
    timersSessionDerived(*peer, now);
  }
  peer->rxBytes += job.data.size();
  peer->txBytes += resp.size();
  OutDatagram d{std::span<const uint8_t>(resp), job.from};
  sendDatagrams(std::span<const OutDatagram>(&d, 1));
}

void DeviceImpl::handleResponse(const HandshakeJob& job, bool underLoad) {
  const uint8_t* m = job.data.data();
  const uint32_t receiver = msg::getU32(m + msg::resp::kReceiver);
  Identity id;
  {
    std::shared_lock lock(mu_);
    if (!identity_.has || !passesCookieCheck(job, underLoad, msg::getU32(m + msg::resp::kSender))) return;
    id = identity_;
  }
  auto entry = lookupIndex(receiver);
  if (!entry || entry->keypair) {
    wipe(id.privateKey);
    return;
  }
  const auto& peer = entry->peer;
  const auto now = clock_.now();
  bool hasStaged = false;
  {
    std::lock_guard pl(peer->mu);
    if (peer->removed || peer->handshake.localIndex != receiver) {
      wipe(id.privateKey);
      return;
    }
    auto keys = consumeResponse(m, peer->handshake, id, peer->presharedKey);
    wipe(id.privateKey);
    if (!keys) return;
    auto kp = std::make_shared<Keypair>();
    kp->send = keys->send;
    kp->receive = keys->receive;
    kp->localIndex = receiver;
    kp->remoteIndex = peer->handshake.remoteIndex;
    kp->created = now;
    kp->initiator = true;
    wipe(keys->send);
    wipe(keys->receive);
    setIndexKeypair(receiver, kp);
    peer->handshake.clear();
    dropKeypairLocked(peer->previous);
    if (peer->next) {
      peer->previous = std::move(peer->next);
      dropKeypairLocked(peer->current);
    } else {
      peer->previous = std::move(peer->current);
    }
    peer->current = kp;
    peer->endpoint = job.from;
    timersHandshakeComplete(*peer);
    timersSessionDerived(*peer, now);
    timersAnyAuthenticatedPacketReceived(*peer);
    timersAnyAuthenticatedPacketTraversal(*peer, now);
    hasStaged = !peer->staged.empty();
  }
  peer->rxBytes += job.data.size();
  // The responder may only send once it has seen data on the new session.
  if (hasStaged) {
    flushStaged(peer);
  } else {
    sendKeepalive(peer);
  }
}

void DeviceImpl::handleCookieReply(const HandshakeJob& job) {
  auto entry = lookupIndex(msg::getU32(job.data.data() + msg::cookie::kReceiver));
  if (!entry) return;
  std::lock_guard pl(entry->peer->mu);
  entry->peer->cookies.consumeReply(job.data.data(), clock_.now());
}

// ---------------------------------------------------------------------------
// Timers

void DeviceImpl::timersDataSent(Peer& p, Clock::time_point now) {
  if (!p.timers.newHandshake) p.timers.newHandshake = now + kKeepaliveTimeout + kRekeyTimeout + jitter();
}

void DeviceImpl::timersDataReceived(Peer& p, Clock::time_point now) {
  if (!p.timers.sendKeepalive) p.timers.sendKeepalive = now + kKeepaliveTimeout;
}

void DeviceImpl::timersAnyAuthenticatedPacketSent(Peer& p) { p.timers.sendKeepalive.reset(); }

void DeviceImpl::timersAnyAuthenticatedPacketReceived(Peer& p) { p.timers.newHandshake.reset(); }

void DeviceImpl::timersAnyAuthenticatedPacketTraversal(Peer& p, Clock::time_point now) {
  if (p.persistentKeepalive > 0) p.timers.persistentKeepalive = now + std::chrono::seconds(p.persistentKeepalive);
}

void DeviceImpl::timersHandshakeInitiated(Peer& p, Clock::time_point now) {
  p.timers.retransmitHandshake = now + kRekeyTimeout + jitter();
}

void DeviceImpl::timersHandshakeComplete(Peer& p) {
  p.timers.retransmitHandshake.reset();
  p.handshakeAttempts = 0;
  p.sentLastMinuteHandshake = false;
  p.lastHandshake = clock_.wallNow();
}

void DeviceImpl::timersSessionDerived(Peer& p, Clock::time_point now) {
  p.timers.zeroKeyMaterial = now + 3 * kRejectAfterTime;
}

void DeviceImpl::runTimers() {
  if (!up_) return;
  const auto now = clock_.now();
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock lock(mu_);
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  auto due = [&](std::optional<Clock::time_point>& t) {
    if (!t || *t > now) return false;
    t.reset();
    return true;
  };
  for (auto& peer : peers) {
    bool retry = false, rekey = false, keepalive = false;
    {
      std::lock_guard pl(peer->mu);
      if (peer->removed) continue;
      auto& t = peer->timers;
      if (due(t.retransmitHandshake)) {
        if (peer->handshakeAttempts >= kMaxHandshakeAttempts) {
          // Give up until new traffic asks again; drop what waited for the session.
          peer->staged.clear();
          if (!t.zeroKeyMaterial) t.zeroKeyMaterial = now + 3 * kRejectAfterTime;
        } else {
          ++peer->handshakeAttempts;
          retry = true;
        }
      }
      if (due(t.sendKeepalive)) keepalive = true;
      if (due(t.newHandshake)) rekey = true;
      if (due(t.zeroKeyMaterial)) expireKeysLocked(*peer);
      if (due(t.persistentKeepalive) && peer->persistentKeepalive > 0) keepalive = true;
    }
    if (retry) requestHandshake(peer, true);
    if (rekey) requestHandshake(peer, false);
    if (keepalive) sendKeepalive(peer);
  }
}

// ---------------------------------------------------------------------------
// Construction

std::unique_ptr<DeviceImpl> createDeviceForTest(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, ErrorLogger log,
                                                DeviceClock clock) {
  auto dev = std::make_unique<DeviceImpl>(std::move(tun), std::move(bind), std::move(log), std::move(clock));
  dev->start();
  return dev;
}

Expected<std::unique_ptr<Device>> Device::create(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind,
                                                 ErrorLogger log) {
  if (!tun || !bind) return fail("create device: missing TUN or UDP binding");
  auto dev = std::make_unique<DeviceImpl>(std::move(tun), std::move(bind), std::move(log), DeviceClock{});
  dev->start();
  return std::unique_ptr<Device>(std::move(dev));
}

}  // namespace halvex::wg
