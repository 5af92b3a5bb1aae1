// The engine's standalone parsers and checks, without a device. The first
// byte picks one; the rest is its input. Handshake messages and cookie replies
// are fuzzed as a difference XORed over a valid message made at start-up, so
// an input of zeros is the valid message and every flip is a forgery attempt.
//
// Properties checked beyond "no crash":
// - parseIp agrees with the header rules written out here; padding stays
//   within a block of 16 and the MTU;
// - consumeInitiation, consumeResponse and CookieGenerator::consumeReply
//   accept a message exactly when none of the bytes they authenticate changed,
//   and then return what was sent; a refused response leaves the handshake as
//   it was;
// - mac1 checks exactly the bytes it covers;
// - the replay filter agrees with the plain replay rule (replay_model.h);
// - addresses, prefixes and endpoints read back the same from their text.
#include <array>
#include <cstring>
#include <span>

#include "cookie.h"
#include "fixture.h"
#include "messages.h"
#include "packet.h"
#include "replay_model.h"

namespace halvex::wg::fuzz {
namespace {

enum class Part : uint8_t { Ip, Initiation, Response, CookieReply, Replay, Text, kCount };

// True when d XORed over [0, n) changes any byte in [from, to).
bool touches(std::span<const uint8_t> d, size_t from, size_t to) {
  for (size_t i = from; i < std::min(to, d.size()); ++i) {
    if (d[i]) return true;
  }
  return false;
}

template <size_t N>
std::array<uint8_t, N> xored(const std::array<uint8_t, N>& m, std::span<const uint8_t> d) {
  auto out = m;
  for (size_t i = 0; i < std::min(N, d.size()); ++i) out[i] ^= d[i];
  return out;
}

bool sameHandshake(const Handshake& a, const Handshake& b) {
  return a.state == b.state && a.hash == b.hash && a.chainingKey == b.chainingKey &&
         a.localEphemeral == b.localEphemeral && a.remoteEphemeral == b.remoteEphemeral &&
         a.localIndex == b.localIndex && a.remoteIndex == b.remoteIndex;
}

// A complete handshake between the peer (initiator) and the device, and a
// cookie reply from the device, made once.
struct Messages {
  Tai64n timestamp = tai64n(std::chrono::system_clock::now());
  std::array<uint8_t, msg::kInitiationSize> initiation{};
  Handshake initiator;  // waiting for the response
  std::array<uint8_t, msg::kResponseSize> response{};
  SessionKeys responderKeys;
  CookieGenerator peerCookies;  // has stamped the initiation
  CookieChecker deviceCookies;
  std::array<uint8_t, 18> source{};
  Clock::time_point now = Clock::now();
  std::array<uint8_t, msg::kCookieReplySize> cookieReply{};

  Messages() {
    Key staticStatic{};
    check(dh(staticStatic, peerIdentity().privateKey, deviceIdentity().publicKey), "static DH");
    check(createInitiation(initiation.data(), initiator, peerIdentity(), deviceIdentity().publicKey, staticStatic,
                           0x01020304, timestamp),
          "create initiation");
    peerCookies.init(deviceIdentity().publicKey);
    peerCookies.addMacs(initiation.data(), initiation.size(), now);
    auto in = consumeInitiation(initiation.data(), deviceIdentity());
    check(in.has_value(), "consume initiation");
    Handshake responder;
    auto keys = createResponse(response.data(), responder, *in, presharedKey(), 0x0a0b0c0d);
    check(keys.has_value(), "create response");
    responderKeys = *keys;
    deviceCookies.init(deviceIdentity().publicKey);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(0xfd - i);
    deviceCookies.createReply(cookieReply.data(), initiation.data(), initiation.size(), 0x01020304, bytes(source),
                              now);
  }
};

Messages& messages() {
  static Messages m;
  return m;
}

void fuzzIp(std::span<const uint8_t> d) {
  const auto info = parseIp(d.data(), d.size());
  std::optional<size_t> length;
  size_t srcAt = 0, addrLen = 0;
  if (d.size() >= 20 && d[0] >> 4 == 4) {
    const size_t total = static_cast<size_t>(d[2]) << 8 | d[3];
    if (total >= 20 && total <= d.size()) length = total;
    srcAt = 12;
    addrLen = 4;
  } else if (d.size() >= 40 && d[0] >> 4 == 6) {
    const size_t total = 40 + (static_cast<size_t>(d[4]) << 8 | d[5]);
    if (total <= d.size()) length = total;
    srcAt = 8;
    addrLen = 16;
  }
  check(info.has_value() == length.has_value(), "parseIp accepts exactly the complete IPv4 and IPv6 packets");
  if (info) {
    check(info->length == *length, "parseIp reports the header's length");
    check(info->src.size() == addrLen && std::equal(d.begin() + srcAt, d.begin() + srcAt + addrLen,
                                                    info->src.bytes.begin()),
          "parseIp reports the source address");
    check(std::equal(d.begin() + srcAt + addrLen, d.begin() + srcAt + 2 * addrLen, info->dst.bytes.begin()),
          "parseIp reports the destination address");
  }

  // Padding, for lengths and MTUs taken from the input.
  if (d.size() >= 4) {
    const size_t len = static_cast<size_t>(d[0]) << 8 | d[1];
    const int mtu = static_cast<int16_t>(static_cast<uint16_t>(d[2] << 8 | d[3]));
    const size_t padded = paddedSize(len, mtu);
    if (len == 0) {
      check(padded == 0, "nothing to pad");
      return;
    }
    check(padded >= len && padded - len < 16, "padding adds less than a block");
    const bool clamped = mtu > 0 && padded == std::max(len, static_cast<size_t>(mtu));
    check(padded % 16 == 0 || clamped, "padding fills the block unless the MTU stops it");
    check(mtu <= 0 || padded <= std::max(len, static_cast<size_t>(mtu)), "padding never passes the MTU");
  }
}

void fuzzInitiation(std::span<const uint8_t> d) {
  const auto& m = messages();
  const auto msg = xored(m.initiation, d);
  // Authenticated: the type byte, the ephemeral key and both sealed fields.
  const bool forged = touches(d, 0, 1) || touches(d, msg::init::kEphemeral, msg::init::kMac1);
  const auto in = consumeInitiation(msg.data(), deviceIdentity());
  check(in.has_value() == !forged, "an initiation is accepted exactly when its authenticated bytes are intact");
  if (in) {
    check(in->remoteStatic == peerIdentity().publicKey, "the initiation names its sender");
    check(in->timestamp == m.timestamp, "the initiation carries its timestamp");
    check(in->senderIndex == msg::getU32(msg.data() + msg::init::kSender), "the initiation carries its index");
  }
  CookieChecker checker;
  checker.init(deviceIdentity().publicKey);
  check(checker.checkMac1(msg.data(), msg.size()) == !touches(d, 0, msg::init::kMac2),
        "mac1 holds exactly when the bytes it covers are intact");
}

void fuzzResponse(std::span<const uint8_t> d) {
  const auto& m = messages();
  const auto msg = xored(m.response, d);
  // The receiver index is the device's business; the sender index is free.
  const bool forged = touches(d, 0, 1) || touches(d, msg::resp::kEphemeral, msg::resp::kMac1);
  Handshake hs = m.initiator;
  const auto keys = consumeResponse(msg.data(), hs, peerIdentity(), presharedKey());
  check(keys.has_value() == !forged, "a response is accepted exactly when its authenticated bytes are intact");
  if (keys) {
    check(keys->send == m.responderKeys.receive && keys->receive == m.responderKeys.send,
          "both sides derive crossed keys");
    check(hs.remoteIndex == msg::getU32(msg.data() + msg::resp::kSender), "the response carries its index");
  } else {
    check(sameHandshake(hs, m.initiator), "a refused response leaves the handshake as it was");
  }
}

void fuzzCookieReply(std::span<const uint8_t> d) {
  auto& m = messages();
  const auto msg = xored(m.cookieReply, d);
  // Type and receiver index are the device's business; nonce and cookie are sealed.
  const bool forged = touches(d, msg::cookie::kNonce, msg::kCookieReplySize);
  CookieGenerator gen = m.peerCookies;
  const bool taken = gen.consumeReply(msg.data(), m.now);
  check(taken == !forged, "a cookie reply is taken exactly when it is intact");
  if (!taken) return;
  check(!gen.consumeReply(msg.data(), m.now), "a cookie reply is taken once");
  // The cookie now proves the source: a message stamped with it passes mac2.
  auto stamped = m.initiation;
  gen.addMacs(stamped.data(), stamped.size(), m.now);
  check(m.deviceCookies.checkMac2(stamped.data(), stamped.size(), bytes(m.source), m.now),
        "the cookie from a reply passes mac2 where it came from");
}

void fuzzReplay(std::span<const uint8_t> d) {
  ReplayFilter filter;
  ReplayModel model;
  for (size_t at = 0; at + 9 <= d.size(); at += 9) {
    uint64_t v = 0;
    std::memcpy(&v, d.data() + at + 1, 8);
    const uint64_t top = model.highest();
    uint64_t counter = 0;
    switch (d[at] % 5) {
      case 0:
        counter = v;
        break;
      case 1:
        counter = top + v % 16384;
        break;
      case 2:
        counter = top - std::min(top, v % 16384);
        break;
      case 3:
        counter = top + (v % 256) * 64;
        break;
      default:
        counter = kRejectAfterMessages - 8 + v % 16;
        break;
    }
    const bool want = model.accept(counter);
    check(filter.accept(counter) == want, "the replay filter follows the replay rule");
  }
}

void fuzzText(std::span<const uint8_t> d) {
  const std::string_view text(reinterpret_cast<const char*>(d.data()), d.size());
  if (auto a = IpAddr::parse(text)) {
    check(IpAddr::parse(a->toString()) == a, "an address reads back from its text");
  }
  if (auto p = Prefix::parse(text)) {
    check(p->bits <= p->addr.size() * 8, "a prefix is no longer than its address");
    check(p->contains(p->addr), "a prefix contains its own address");
    check(Prefix::parse(p->toString()) == p, "a prefix reads back from its text");
  }
  if (auto e = Endpoint::parse(text)) {
    check(Endpoint::parse(e->toString()) == e, "an endpoint reads back from its text");
  }
}

}  // namespace
}  // namespace halvex::wg::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvex::wg::fuzz;
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (static_cast<Part>(data[0] % static_cast<uint8_t>(Part::kCount))) {
    case Part::Ip:
      fuzzIp(rest);
      break;
    case Part::Initiation:
      fuzzInitiation(rest);
      break;
    case Part::Response:
      fuzzResponse(rest);
      break;
    case Part::CookieReply:
      fuzzCookieReply(rest);
      break;
    case Part::Replay:
      fuzzReplay(rest);
      break;
    case Part::Text:
      fuzzText(rest);
      break;
    case Part::kCount:
      break;
  }
  return 0;
}
