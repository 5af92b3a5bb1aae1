// Per-peer timers: handshake retransmission, keepalives, rekeying and the
// erasure of old key material.
#include "device_impl.h"

namespace halvex::wg {
namespace {

Clock::duration jitter() { return std::chrono::milliseconds(randomU32() % 334); }

}  // namespace

// ---------------------------------------------------------------------------
// Timers

void DeviceImpl::timersDataSent(Peer& p, Clock::time_point now) {
  // An armed deadline stays put, so it counts from the first data packet still unanswered, however
  // many follow.
  if (!p.timers.newHandshake) p.timers.newHandshake = now + kKeepaliveTimeout + kRekeyTimeout + jitter();
}

void DeviceImpl::timersDataReceived(Peer& p, Clock::time_point now) {
  // Counts from the first data received; an authenticated packet sent in the meantime cancels it,
  // since that already answers the peer.
  if (!p.timers.sendKeepalive) p.timers.sendKeepalive = now + kKeepaliveTimeout;
}

void DeviceImpl::timersAnyAuthenticatedPacketSent(Peer& p) { p.timers.sendKeepalive.reset(); }

void DeviceImpl::timersAnyAuthenticatedPacketReceived(Peer& p) { p.timers.newHandshake.reset(); }

void DeviceImpl::timersAnyAuthenticatedPacketTraversal(Peer& p, Clock::time_point now) {
  // Each call pushes the deadline back, so it expires only after a full interval without one.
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

void DeviceImpl::refreshMtu() {
  if (stopping_) return;  // close() releases the TUN once the threads are gone
  mtu_.store(tun_->mtu(), std::memory_order_relaxed);
}

void DeviceImpl::runTimers() {
  // Done ahead of the up_ check, so the stored MTU is refreshed even while up_ is false.
  refreshMtu();
  if (!up_) return;
  const auto now = clock_.now();
  std::vector<std::shared_ptr<Peer>> peers;
  {
    // Copying lets mu_ go before a peer is locked. The shared pointers keep a peer alive if it
    // leaves the map meanwhile, and the removed flag then skips it.
    std::shared_lock lock(mu_);
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  // Clears an expired deadline before its action runs, so it fires once unless armed again.
  auto due = [&](std::optional<Clock::time_point>& t) {
    if (!t || *t > now) return false;
    t.reset();
    return true;
  };
  for (auto& peer : peers) {
    // Decided under the peer's lock, acted on after its release.
    bool retry = false, rekey = false, keepalive = false;
    {
      std::lock_guard pl(peer->mu);
      if (peer->removed) continue;
      auto& t = peer->timers;
      if (due(t.retransmitHandshake)) {
        if (peer->handshakeAttempts >= kMaxHandshakeAttempts) {
          // Give up until new traffic asks again; drop what waited for the session.
          peer->staged.clear();
          // An erasure already pending keeps its earlier deadline.
          if (!t.zeroKeyMaterial) t.zeroKeyMaterial = now + 3 * kRejectAfterTime;
        } else {
          ++peer->handshakeAttempts;
          retry = true;
        }
      }
      if (due(t.sendKeepalive)) keepalive = true;
      if (due(t.newHandshake)) rekey = true;
      if (due(t.zeroKeyMaterial)) expireKeysLocked(*peer);
      // due() is tested first, so a deadline left over once the interval is 0 gets cleared without
      // sending. Both keepalive causes share one flag, so a run requests at most one per peer.
      if (due(t.persistentKeepalive) && peer->persistentKeepalive > 0) keepalive = true;
    }
    if (retry) requestHandshake(peer, true);
    if (rekey) requestHandshake(peer, false);
    if (keepalive) sendKeepalive(peer);
  }
}

}  // namespace halvex::wg
