// The handshake worker: our initiations, and the initiations, responses and
// cookie replies that arrive, off the data path.
#include <cstring>

#include "device_impl.h"
#include "messages.h"

namespace halvex::wg {
namespace {

// The bytes a cookie is bound to: the address in its family's length, then the port high byte
// first, so port 51820 adds 0xca 0x6c. A sender whose port changes therefore needs a new cookie.
std::vector<uint8_t> cookieSource(const Endpoint& e) {
  std::vector<uint8_t> out(e.addr.bytes.begin(), e.addr.bytes.begin() + static_cast<long>(e.addr.size()));
  out.push_back(static_cast<uint8_t>(e.port >> 8));
  out.push_back(static_cast<uint8_t>(e.port));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Handshakes

void DeviceImpl::requestHandshake(const std::shared_ptr<Peer>& peer, bool isRetry) {
  std::lock_guard lock(hsMu_);
  for (auto& [p, retry] : hsRequests_) {
    if (p == peer) {
      // A peer is queued at most once. A fresh request turns a queued retry into a fresh one, but
      // a retry never downgrades a fresh one, so sendInitiation still resets the attempt count.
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
    // Stopping wins over queued work: whatever is left in either queue is not processed.
    if (stopping_) return;
    // Our own initiations go before received messages. Both branches release hsMu_ before the slow
    // work, so other threads can keep queueing.
    if (!hsRequests_.empty()) {
      auto [peer, isRetry] = std::move(hsRequests_.front());
      hsRequests_.pop_front();
      lock.unlock();
      sendInitiation(peer, isRetry);
      continue;
    }
    HandshakeJob job = std::move(hsJobs_.front());
    hsJobs_.pop_front();
    // Counts what is still waiting after this job was taken: with underLoadQueue_ at 8, nine
    // queued jobs leave eight and the device is under load.
    const bool underLoad = hsJobs_.size() >= underLoadQueue_;
    lock.unlock();
    // Only the type byte is looked at here, and the handlers read at fixed offsets, so a job must
    // already have the full length of its message type when it is queued.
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
  LocalAddr local;
  {
    std::lock_guard pl(peer->mu);
    if (peer->removed) return;
    // Reset before the rate check below, so a fresh request restarts the attempt count even when
    // it sends nothing.
    if (!isRetry) peer->handshakeAttempts = 0;
    // At most one initiation per kRekeyTimeout goes to a peer, however many requests arrive.
    if (peer->lastInitiationSent && now - *peer->lastInitiationSent < kRekeyTimeout) return;
    ep = peer->endpoint;
    local = peer->endpointLocal;
    if (!ep.valid() || !id.has || isZero(peer->staticStatic)) return;
    // A new attempt replaces the pending one. Dropping the old index means a late response to the
    // earlier initiation no longer finds this peer.
    if (peer->handshake.localIndex) dropIndex(peer->handshake.localIndex);
    const uint32_t idx = newIndex(peer);
    if (!createInitiation(m.data(), peer->handshake, id, peer->publicKey, peer->staticStatic, idx,
                          tai64n(clock_.wallNow()))) {
      dropIndex(idx);
      peer->handshake.clear();
      return;
    }
    // The MACs fill the tail of the message and cover the bytes before them, so this must come
    // after createInitiation has written the rest.
    peer->cookies.addMacs(m.data(), m.size(), now);
    peer->lastInitiationSent = now;
    timersAnyAuthenticatedPacketTraversal(*peer, now);
    timersAnyAuthenticatedPacketSent(*peer);
    timersHandshakeInitiated(*peer, now);
  }
  peer->txBytes += m.size();
  OutDatagram d{std::span<const uint8_t>(m), ep, local};
  sendDatagrams(std::span<const OutDatagram>(&d, 1));
}

// Gate in front of the Diffie-Hellman work. A wrong mac1 is dropped silently; without load, mac1
// is enough. Under load a message lacking a valid mac2 is answered with a cookie and refused, and
// the sender has to try again using that cookie. Both callers hold mu_ shared while this runs.
bool DeviceImpl::passesCookieCheck(const HandshakeJob& job, bool underLoad, uint32_t senderIndex) {
  if (!cookieChecker_.checkMac1(job.data.data(), job.data.size())) return false;
  if (!underLoad) return true;
  const auto src = cookieSource(job.from);
  const auto now = clock_.now();
  if (cookieChecker_.checkMac2(job.data.data(), job.data.size(), src, now)) {
    // A valid cookie proves the address, nothing more: each source still gets
    // only so much Diffie-Hellman work while the device is under load.
    return handshakeLimiter_.allow(job.from.addr, now);
  }
  std::array<uint8_t, msg::kCookieReplySize> reply{};
  cookieChecker_.createReply(reply.data(), job.data.data(), job.data.size(), senderIndex, src, now);
  OutDatagram d{std::span<const uint8_t>(reply), job.from, job.local};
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
  ++handshakeDhWork_;
  auto in = consumeInitiation(m, id);
  if (!in) return;
  std::shared_ptr<Peer> peer;
  {
    std::shared_lock lock(mu_);
    // The static key is known only after consumeInitiation has decrypted it, so the peer is looked
    // up here and not earlier. The shared_ptr keeps the peer alive once mu_ is released, and the
    // removed flag is tested again under its own lock.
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
    // Read before createResponse gets peer->handshake together with the new idx, so that the index
    // of our own pending initiation can still be dropped below.
    const uint32_t pendingIndex = peer->handshake.localIndex;
    const uint32_t idx = newIndex(peer);
    auto keys = createResponse(resp.data(), peer->handshake, *in, peer->presharedKey, idx);
    if (!keys) {
      dropIndex(idx);
      return;
    }
    // Recorded only once the response exists, so an initiation that fails in createResponse does
    // not use up its timestamp.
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
    // The new session waits in next, not current: as responder we may not send on it until the
    // initiator has sent data on it.
    peer->next = kp;
    peer->endpoint = job.from;
    peer->endpointLocal = job.local;
    timersAnyAuthenticatedPacketReceived(*peer);
    timersAnyAuthenticatedPacketTraversal(*peer, now);
    timersAnyAuthenticatedPacketSent(*peer);
    timersSessionDerived(*peer, now);
  }
  peer->rxBytes += job.data.size();
  peer->txBytes += resp.size();
  OutDatagram d{std::span<const uint8_t>(resp), job.from, job.local};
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
  // An index that already has a keypair belongs to a finished handshake, so a duplicate response
  // stops here, before any Diffie-Hellman work.
  if (!entry || entry->keypair) return;
  const auto& peer = entry->peer;
  const auto now = clock_.now();
  bool hasStaged = false;
  {
    std::lock_guard pl(peer->mu);
    // The lookup ran without the peer lock, so the pending handshake may have been replaced since;
    // only a response to the current one is accepted.
    if (peer->removed || peer->handshake.localIndex != receiver) return;
    ++handshakeDhWork_;
    auto keys = consumeResponse(m, peer->handshake, id, peer->presharedKey);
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
    // One older session is kept for packets still in flight. An unconfirmed next is newer than
    // current, so it becomes previous and current is dropped; without a next, current moves to
    // previous. The moves leave next empty in both cases.
    dropKeypairLocked(peer->previous);
    if (peer->next) {
      peer->previous = std::move(peer->next);
      dropKeypairLocked(peer->current);
    } else {
      peer->previous = std::move(peer->current);
    }
    peer->current = kp;
    // The address is taken over only after consumeResponse has accepted the message, so an
    // unauthenticated packet cannot redirect the peer.
    peer->endpoint = job.from;
    peer->endpointLocal = job.local;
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
  // Unlike handleResponse, this accepts an index that already has a keypair: a cookie reply may
  // also answer our response, whose index handleInitiation gives to the keypair at once.
  auto entry = lookupIndex(msg::getU32(job.data.data() + msg::cookie::kReceiver));
  if (!entry) return;
  std::lock_guard pl(entry->peer->mu);
  entry->peer->cookies.consumeReply(job.data.data(), clock_.now());
}

}  // namespace halvex::wg
