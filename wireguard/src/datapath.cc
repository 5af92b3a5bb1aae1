// The data path: TUN -> encrypt -> UDP and UDP -> decrypt -> TUN, in batches,
// encrypting and decrypting in place with one cipher context per thread.
#include <algorithm>
#include <cstring>

#include "device_impl.h"
#include "messages.h"
#include "packet.h"

namespace halvex::wg {
namespace {

Aead& dataAead() {
  thread_local Aead aead;
  return aead;
}

}  // namespace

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
  LocalAddr local;
  uint64_t first = 0;
  bool usable = false, needHandshake = false;
  {
    std::lock_guard pl(peer->mu);
    if (peer->removed) return;
    kp = peer->current;
    ep = peer->endpoint;
    local = peer->endpointLocal;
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

  const int mtu = mtu_.load(std::memory_order_relaxed);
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
    out.push_back(OutDatagram{std::span<const uint8_t>(b, total), ep, local});
    tx += total;
  }
  peer->txBytes += tx;
}

void DeviceImpl::sendDatagrams(std::span<const OutDatagram> d) {
  if (d.empty() || !up_) return;
  if (auto s = bind_->send(d); !s) logDataPathError("send: " + s.error().text());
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
  toTun.reserve(kBatch * 64);  // joined datagrams bring up to 64 packets each
  for (;;) {
    auto n = bind_->receive(batch);
    if (!n) {
      if (stopping_ || !up_) break;
      logDataPathError("receive: " + n.error().text());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no busy loop on a persistent error
      continue;
    }
    if (*n == 0) break;
    for (size_t i = 0, off = 0; i < *n;) {
      // A joined datagram is taken one segment at a time.
      const Datagram& d = batch[i];
      const size_t total = d.size;
      const size_t seg = d.segmentSize ? d.segmentSize : total;
      uint8_t* p = d.buf.data() + off;
      const size_t size = std::min(seg, total - off);
      off += seg;
      if (off >= total) {
        ++i;
        off = 0;
      }
      if (size < 4 || msg::getU32(p) > msg::kTransport) continue;
      const uint8_t type = p[0];
      if (type == msg::kTransport) {
        if (size >= msg::kTransportMinSize) receiveTransport(p, size, d.from, d.local, toTun, flush);
        continue;
      }
      if ((type == msg::kInitiation && size == msg::kInitiationSize) ||
          (type == msg::kResponse && size == msg::kResponseSize) ||
          (type == msg::kCookieReply && size == msg::kCookieReplySize)) {
        std::lock_guard lock(hsMu_);
        if (hsJobs_.size() < kHandshakeQueueMax) {
          hsJobs_.push_back(HandshakeJob{std::vector<uint8_t>(p, p + size), d.from, d.local});
          hsCv_.notify_one();
        }
      }
    }
    if (!toTun.empty()) {
      if (auto s = tun_->write(toTun); !s) logDataPathError("write to " + name_ + ": " + s.error().text());
      toTun.clear();
    }
    for (auto& peer : flush) flushStaged(peer);
    flush.clear();
  }
}

void DeviceImpl::receiveTransport(uint8_t* p, size_t size, const Endpoint& from, const LocalAddr& local,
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
    peer->endpointLocal = local;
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

}  // namespace halvex::wg
