/*
 * Stamps handshake messages with two trailing MACs, checks them on arrival and trades encrypted
 * cookies. Generator and checker derive equal keys when the generator is given the checker's own
 * public key. A checker answers through createReply, consumeReply stores the cookie, and the next
 * addMacs keys mac2 with it, which checkMac2 recomputes from the source address. On both sides
 * init must come first.
 */
#include "cookie.h"

#include <cstring>
#include <string_view>

#include "messages.h"

namespace halvex::wg {
namespace {

Bytes label(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

Key labelledKey(std::string_view l, const Key& pub) {
  Hash h = hash({label(l), bytes(pub)});
  Key k{};
  std::memcpy(k.data(), h.data(), kKeySize);
  return k;
}

}  // namespace

void CookieGenerator::init(const Key& peerPublic) {
  mac1Key_ = labelledKey("mac1----", peerPublic);
  cookieKey_ = labelledKey("cookie--", peerPublic);
  // A cookie or mac1 from before belongs to the former keys, so mac2 stays zero until a new reply
  // arrives.
  hasCookie_ = false;
  hasLastMac1_ = false;
}

void CookieGenerator::addMacs(uint8_t* m, size_t size, Clock::time_point now) {
  // With size 148, mac1 starts at 116 and mac2 at 132; a size under 32 would wrap.
  const size_t mac1At = size - 2 * kMacSize;
  const size_t mac2At = size - kMacSize;
  Mac m1 = mac(bytes(mac1Key_), Bytes(m, mac1At));
  std::memcpy(m + mac1At, m1.data(), kMacSize);
  lastMac1_ = m1;
  hasLastMac1_ = true;
  if (hasCookie_ && now - cookieTime_ < kCookieRefreshTime) {
    // Covers mac1 as well, so mac1 has to be in place first.
    Mac m2 = mac(bytes(cookie_), Bytes(m, mac2At));
    std::memcpy(m + mac2At, m2.data(), kMacSize);
  } else {
    std::memset(m + mac2At, 0, kMacSize);
  }
}

bool CookieGenerator::consumeReply(const uint8_t* m, Clock::time_point now) {
  if (!hasLastMac1_) return false;
  std::array<uint8_t, kXNonceSize> nonce{};
  std::memcpy(nonce.data(), m + msg::cookie::kNonce, kXNonceSize);
  Mac cookie{};
  // A failed open leaves hasLastMac1_ set, so a forged reply does not use up the chance to take
  // the real one.
  if (!xaeadOpen(cookie.data(), cookieKey_, nonce, Bytes(m + msg::cookie::kCookie, kMacSize + kTagSize),
                 bytes(lastMac1_))) {
    return false;
  }
  cookie_ = cookie;
  cookieTime_ = now;
  hasCookie_ = true;
  // One reply per stamped message: a replayed reply must not refresh the cookie.
  hasLastMac1_ = false;
  return true;
}

void CookieChecker::init(const Key& ownPublic) {
  mac1Key_ = labelledKey("mac1----", ownPublic);
  cookieKey_ = labelledKey("cookie--", ownPublic);
}

bool CookieChecker::checkMac1(const uint8_t* m, size_t size) const {
  const size_t mac1At = size - 2 * kMacSize;
  Mac want = mac(bytes(mac1Key_), Bytes(m, mac1At));
  return equalCt(bytes(want), Bytes(m + mac1At, kMacSize));
}

Mac CookieChecker::cookieFor(Bytes source, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Once the secret is replaced, cookies made from the old one no longer pass checkMac2.
  if (!hasSecret_ || now - secretTime_ >= kCookieRefreshTime) {
    randomBytes(secret_);
    secretTime_ = now;
    hasSecret_ = true;
  }
  return mac(bytes(secret_), source);
}

bool CookieChecker::checkMac2(const uint8_t* m, size_t size, Bytes source, Clock::time_point now) {
  const size_t mac2At = size - kMacSize;
  Mac cookie = cookieFor(source, now);
  Mac want = mac(bytes(cookie), Bytes(m, mac2At));
  return equalCt(bytes(want), Bytes(m + mac2At, kMacSize));
}

void CookieChecker::createReply(uint8_t* out, const uint8_t* m, size_t size, uint32_t senderIndex, Bytes source,
                                Clock::time_point now) {
  const size_t mac1At = size - 2 * kMacSize;
  Mac cookie = cookieFor(source, now);
  std::array<uint8_t, kXNonceSize> nonce{};
  randomBytes(nonce);
  msg::putType(out, msg::kCookieReply);
  msg::putU32(out + msg::cookie::kReceiver, senderIndex);
  std::memcpy(out + msg::cookie::kNonce, nonce.data(), kXNonceSize);
  // The request's mac1 is the associated data; the sender kept the same bytes as lastMac1_.
  xaeadSeal(out + msg::cookie::kCookie, cookieKey_, nonce, bytes(cookie), Bytes(m + mac1At, kMacSize));
}

}  // namespace halvex::wg
