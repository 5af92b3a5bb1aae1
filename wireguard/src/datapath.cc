// The data path: TUN -> encrypt -> UDP and UDP -> decrypt -> TUN, in batches.
// The reader of each direction does what must stay serial (routing, counters,
// index lookups) and hands whole batches to a pipeline that encrypts or
// decrypts them on a few threads and emits them in the order they were read:
// replay windows, peer state and the writes see each peer's packets in order.
// Encryption and decryption happen in place, one cipher context per thread.
#include <algorithm>
#include <cstring>

#include "batch_pipeline.h"
#include "device_impl.h"
#include "messages.h"
#include "packet.h"

namespace halvex::wg {
namespace {

Aead& dataAead() {
  thread_local Aead aead;
  return aead;
}

// Left uninitialised: only the pages a batch really uses become resident.
std::unique_ptr<uint8_t[]> rawBuffer(size_t n) { return std::make_unique_for_overwrite<uint8_t[]>(n); }

constexpr size_t kNone = ~size_t{0};

}  // namespace

// ---------------------------------------------------------------------------
// Outgoing data

struct DeviceImpl::TxSlot {
  static constexpr size_t kStride = (kHeadroom + kMaxPacket + kTailroom + 63) & ~size_t{63};
  std::unique_ptr<uint8_t[]> storage = rawBuffer(kBatch * kStride);
  std::array<std::span<uint8_t>, kBatch> spans;  // where the TUN puts packet i
  std::array<size_t, kBatch> sizes{};
  std::array<size_t, kBatch> group{};               // packet i's peer in `peers`, or kNone
  std::vector<std::shared_ptr<Peer>> peers;         // of this batch, while it is prepared
  std::array<uint8_t*, kBatch> bufs{};              // by run: headroom first
  std::array<size_t, kBatch> lens{};
  std::vector<SendRun> runs;
  std::vector<OutDatagram> out;

  TxSlot() {
    for (size_t i = 0; i < kBatch; ++i) spans[i] = std::span<uint8_t>(packet(i) + kHeadroom, kMaxPacket);
    peers.reserve(kBatch);
    runs.reserve(kBatch);
    out.reserve(kBatch);
  }
  uint8_t* packet(size_t i) { return storage.get() + i * kStride; }
};

void DeviceImpl::tunReader() {
  std::vector<TxSlot> slots(BatchPipeline::slotsFor(workers_));
  BatchPipeline pipe(
      workers_, [&](size_t s) { sealTx(slots[s]); }, [&](size_t s) { emitTx(slots[s]); });
  for (;;) {
    const size_t s = pipe.acquire();
    TxSlot& slot = slots[s];
    auto n = tun_->read(slot.spans, slot.sizes);
    if (!n) {
      if (stopping_) break;
      logError("read from " + name_ + ": " + n.error().text());
      break;
    }
    if (*n == 0) break;
    if (!up_) continue;
    prepareTx(slot, *n);
    if (!slot.runs.empty()) pipe.submit(s);
  }
}

void DeviceImpl::prepareTx(TxSlot& slot, size_t n) {
  {
    // Routing under one lock for the batch; a flow's packets come in runs, so
    // the last answer is reused while the destination stays the same.
    std::shared_lock lock(mu_);
    IpAddr lastDst;
    size_t lastGroup = kNone;
    for (size_t i = 0; i < n; ++i) {
      slot.group[i] = kNone;
      auto ip = parseIp(slot.spans[i].data(), slot.sizes[i]);
      if (!ip) continue;
      slot.sizes[i] = ip->length;
      if (lastGroup != kNone && ip->dst == lastDst) {
        slot.group[i] = lastGroup;
        continue;
      }
      const std::shared_ptr<Peer>* peer = allowed_.find(ip->dst);
      if (!peer || !*peer) continue;
      auto it = std::find(slot.peers.begin(), slot.peers.end(), *peer);
      if (it == slot.peers.end()) it = slot.peers.insert(it, *peer);
      lastDst = ip->dst;
      lastGroup = slot.group[i] = static_cast<size_t>(it - slot.peers.begin());
    }
  }
  // One run per peer keeps each peer's packets in their original order.
  size_t pos = 0;
  for (size_t g = 0; g < slot.peers.size(); ++g) {
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
      if (slot.group[i] != g) continue;
      slot.bufs[pos + count] = slot.packet(i);
      slot.lens[pos + count] = slot.sizes[i];
      ++count;
    }
    SendRun run;
    const std::span<uint8_t* const> bufs(slot.bufs.data() + pos, count);
    const std::span<const size_t> lens(slot.lens.data() + pos, count);
    if (!reserveSend(slot.peers[g], bufs, lens, run)) continue;  // staged: the positions are free again
    run.begin = pos;
    run.count = count;
    slot.runs.push_back(std::move(run));
    pos += count;
  }
  slot.peers.clear();
}

void DeviceImpl::sealTx(TxSlot& slot) {
  for (const SendRun& run : slot.runs) {
    seal(run, std::span<uint8_t* const>(slot.bufs.data() + run.begin, run.count),
         std::span<const size_t>(slot.lens.data() + run.begin, run.count), slot.out);
  }
}

void DeviceImpl::emitTx(TxSlot& slot) {
  sendDatagrams(slot.out);
  slot.out.clear();
  slot.runs.clear();
}

bool DeviceImpl::reserveSend(const std::shared_ptr<Peer>& peer, std::span<uint8_t* const> bufs,
                             std::span<const size_t> lens, SendRun& run) {
  const auto now = clock_.now();
  const size_t n = bufs.size();
  bool usable = false, needHandshake = false;
  {
    std::lock_guard pl(peer->mu);
    if (peer->removed) return false;
    auto& kp = peer->current;
    usable = kp && peer->endpoint.valid() && now - kp->created < kRejectAfterTime;
    if (usable) {
      run.first = kp->sendCounter.fetch_add(n);
      usable = run.first <= kRejectAfterMessages - n;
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
      run.peer = peer;
      run.kp = kp;
      run.ep = peer->endpoint;
      run.local = peer->endpointLocal;
      timersAnyAuthenticatedPacketTraversal(*peer, now);
      timersAnyAuthenticatedPacketSent(*peer);
      if (std::any_of(lens.begin(), lens.end(), [](size_t l) { return l > 0; })) timersDataSent(*peer, now);
      if ((kp->initiator && now - kp->created >= kRekeyAfterTime) || run.first + n >= kRekeyAfterMessages) {
        needHandshake = true;
      }
    }
  }
  if (needHandshake) requestHandshake(peer, false);
  return usable;
}

void DeviceImpl::seal(const SendRun& run, std::span<uint8_t* const> bufs, std::span<const size_t> lens,
                      std::vector<OutDatagram>& out) {
  const int mtu = mtu_.load(std::memory_order_relaxed);
  const Keypair& kp = *run.kp;
  thread_local std::vector<AeadMessage> messages;  // grows to the largest run once
  messages.clear();
  for (size_t i = 0; i < bufs.size(); ++i) {
    uint8_t* b = bufs[i];
    const uint64_t counter = run.first + i;
    const size_t padded = paddedSize(lens[i], mtu);
    std::memset(b + kHeadroom + lens[i], 0, padded - lens[i]);
    msg::putType(b, msg::kTransport);
    msg::putU32(b + msg::data::kReceiver, kp.remoteIndex);
    msg::putU64(b + msg::data::kCounter, counter);
    messages.push_back(AeadMessage{b + kHeadroom, padded, counter, false});
  }
  dataAead().sealMany(kp.send, messages);
  uint64_t tx = 0;
  for (const AeadMessage& m : messages) {
    const size_t total = kHeadroom + m.len + kTagSize;
    out.push_back(OutDatagram{std::span<const uint8_t>(m.data - kHeadroom, total), run.ep, run.local});
    tx += total;
  }
  run.peer->txBytes += tx;
}

void DeviceImpl::sendToPeer(const std::shared_ptr<Peer>& peer, std::span<uint8_t* const> bufs,
                            std::span<const size_t> lens, std::vector<OutDatagram>& out) {
  SendRun run;
  if (!reserveSend(peer, bufs, lens, run)) return;
  seal(run, bufs, lens, out);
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

struct DeviceImpl::RxSlot {
  static constexpr size_t kBufSize = 65536 + 64;
  struct Packet {
    uint8_t* data;  // the whole transport message, decrypted in place
    size_t size;
    size_t run;
    size_t datagram;
    uint64_t counter;
    bool ok;  // authenticated, then also not a replay
  };
  // Packets under one keypair, with what the peer's state needs from them.
  struct Run {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> kp;
    bool accepted = false;  // at least one packet passed the replay window (and the peer is live)
    bool data = false;      // one of them was not a keepalive
    size_t lastDatagram = 0;
    uint64_t bytes = 0;
  };

  std::unique_ptr<uint8_t[]> storage = rawBuffer(kBatch * kBufSize);
  std::array<Datagram, kBatch> batch;
  std::vector<Packet> packets;
  std::vector<AeadMessage> messages;  // one keypair's stretch of packets, while it is opened
  std::vector<Run> runs;
  std::vector<std::span<const uint8_t>> toTun;
  std::vector<std::shared_ptr<Peer>> flush;

  RxSlot() {
    for (size_t i = 0; i < kBatch; ++i) batch[i].buf = std::span<uint8_t>(storage.get() + i * kBufSize, kBufSize);
    packets.reserve(kBatch * 64);  // joined datagrams bring up to 64 packets each
    messages.reserve(kBatch * 64);
    toTun.reserve(kBatch * 64);
    runs.reserve(kBatch);
  }
};

void DeviceImpl::udpReceiver() {
  std::vector<RxSlot> slots(BatchPipeline::slotsFor(workers_));
  BatchPipeline pipe(
      workers_, [&](size_t s) { openRx(slots[s]); }, [&](size_t s) { emitRx(slots[s]); });
  for (;;) {
    const size_t s = pipe.acquire();
    RxSlot& slot = slots[s];
    auto n = bind_->receive(slot.batch);
    if (!n) {
      if (stopping_ || !up_) break;
      logDataPathError("receive: " + n.error().text());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no busy loop on a persistent error
      continue;
    }
    if (*n == 0) break;
    prepareRx(slot, *n);
    if (!slot.packets.empty()) pipe.submit(s);
  }
}

void DeviceImpl::prepareRx(RxSlot& slot, size_t n) {
  slot.packets.clear();
  slot.runs.clear();
  const auto now = clock_.now();
  // Receiver indices under one lock for the batch, a run of one sender's
  // datagrams looked up once.
  std::shared_lock idx(idxMu_, std::defer_lock);
  bool haveLast = false;
  uint32_t lastReceiver = 0;
  size_t lastRun = kNone;
  for (size_t i = 0, off = 0; i < n;) {
    // A joined datagram is taken one segment at a time.
    const Datagram& d = slot.batch[i];
    const size_t datagram = i;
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
      if (size < msg::kTransportMinSize) continue;
      const uint32_t receiver = msg::getU32(p + msg::data::kReceiver);
      if (!haveLast || receiver != lastReceiver) {
        haveLast = true;
        lastReceiver = receiver;
        lastRun = kNone;
        if (!idx.owns_lock()) idx.lock();
        auto it = indices_.find(receiver);
        if (it == indices_.end() || !it->second.keypair) continue;
        const auto& kp = it->second.keypair;
        if (now - kp->created >= kRejectAfterTime) continue;
        auto run = std::find_if(slot.runs.begin(), slot.runs.end(), [&](const auto& r) { return r.kp == kp; });
        if (run == slot.runs.end()) {
          slot.runs.push_back(RxSlot::Run{it->second.peer, kp});
          run = slot.runs.end() - 1;
        }
        lastRun = static_cast<size_t>(run - slot.runs.begin());
      }
      if (lastRun == kNone) continue;
      const uint64_t counter = msg::getU64(p + msg::data::kCounter);
      if (counter >= kRejectAfterMessages) continue;
      slot.packets.push_back(RxSlot::Packet{p, size, lastRun, datagram, counter, false});
      continue;
    }
    if ((type == msg::kInitiation && size == msg::kInitiationSize) ||
        (type == msg::kResponse && size == msg::kResponseSize) ||
        (type == msg::kCookieReply && size == msg::kCookieReplySize)) {
      if (idx.owns_lock()) idx.unlock();
      std::lock_guard lock(hsMu_);
      if (hsJobs_.size() < kHandshakeQueueMax) {
        hsJobs_.push_back(HandshakeJob{std::vector<uint8_t>(p, p + size), d.from, d.local});
        hsCv_.notify_one();
      }
    }
  }
}

void DeviceImpl::openRx(RxSlot& slot) {
  // Stretches of one keypair are opened together.
  Aead& aead = dataAead();
  auto& messages = slot.messages;
  for (size_t begin = 0; begin < slot.packets.size();) {
    const size_t run = slot.packets[begin].run;
    size_t end = begin;
    messages.clear();
    for (; end < slot.packets.size() && slot.packets[end].run == run; ++end) {
      const auto& pk = slot.packets[end];
      messages.push_back(AeadMessage{pk.data + msg::data::kPayload, pk.size - msg::data::kPayload, pk.counter, false});
    }
    aead.openMany(slot.runs[run].kp->receive, messages);
    for (size_t i = begin; i < end; ++i) slot.packets[i].ok = messages[i - begin].ok;
    begin = end;
  }
}

void DeviceImpl::emitRx(RxSlot& slot) {
  // The replay window in arrival order, one lock per stretch of one keypair.
  {
    std::unique_lock<std::mutex> replay;
    const Keypair* locked = nullptr;
    for (auto& pk : slot.packets) {
      if (!pk.ok) continue;
      auto& run = slot.runs[pk.run];
      if (run.kp.get() != locked) {
        replay = std::unique_lock(run.kp->replayMu);
        locked = run.kp.get();
      }
      pk.ok = run.kp->replay.accept(pk.counter);
      if (!pk.ok) continue;
      run.accepted = true;
      run.data = run.data || pk.size > msg::kTransportMinSize;
      run.lastDatagram = pk.datagram;
      run.bytes += pk.size;
    }
  }
  // The peer's state once per run.
  const auto now = clock_.now();
  for (auto& run : slot.runs) {
    if (!run.accepted) continue;
    Peer& peer = *run.peer;
    bool needHandshake = false;
    {
      std::lock_guard pl(peer.mu);
      if (peer.removed) {
        run.accepted = false;
        continue;
      }
      if (run.kp == peer.next) {
        dropKeypairLocked(peer.previous);
        peer.previous = std::move(peer.current);
        peer.current = std::move(peer.next);
        timersHandshakeComplete(peer);
        if (std::find(slot.flush.begin(), slot.flush.end(), run.peer) == slot.flush.end()) {
          slot.flush.push_back(run.peer);
        }
      }
      const Datagram& last = slot.batch[run.lastDatagram];
      peer.endpoint = last.from;
      peer.endpointLocal = last.local;
      timersAnyAuthenticatedPacketReceived(peer);
      timersAnyAuthenticatedPacketTraversal(peer, now);
      if (run.data) timersDataReceived(peer, now);
      if (run.kp == peer.current && run.kp->initiator && !peer.sentLastMinuteHandshake &&
          now - run.kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
        peer.sentLastMinuteHandshake = true;
        needHandshake = true;
      }
    }
    peer.rxBytes += run.bytes;
    transportReceived_.fetch_add(1, std::memory_order_relaxed);
    if (needHandshake) requestHandshake(run.peer, false);
  }
  {
    // Cryptokey routing: the inner source must be one the peer may use.
    std::shared_lock lock(mu_);
    IpAddr lastSrc;
    const Peer* lastOwner = nullptr;
    bool haveLast = false;
    for (const auto& pk : slot.packets) {
      if (!pk.ok || !slot.runs[pk.run].accepted) continue;
      const uint8_t* plain = pk.data + msg::data::kPayload;
      const size_t plainLen = pk.size - msg::kTransportMinSize;
      if (plainLen == 0) continue;  // keepalive
      auto ip = parseIp(plain, plainLen);
      if (!ip) continue;
      if (!haveLast || ip->src != lastSrc) {
        const std::shared_ptr<Peer>* owner = allowed_.find(ip->src);
        lastOwner = owner ? owner->get() : nullptr;
        lastSrc = ip->src;
        haveLast = true;
      }
      if (lastOwner != slot.runs[pk.run].peer.get()) continue;
      slot.toTun.emplace_back(plain, ip->length);
    }
  }
  if (!slot.toTun.empty()) {
    if (auto s = tun_->write(slot.toTun); !s) logDataPathError("write to " + name_ + ": " + s.error().text());
    slot.toTun.clear();
  }
  for (auto& peer : slot.flush) flushStaged(peer);
  slot.flush.clear();
  slot.runs.clear();
}

}  // namespace halvex::wg
