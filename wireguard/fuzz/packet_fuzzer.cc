// Datagrams from a configured peer, delivered to a whole device through the
// UDP double: message dispatch, handshakes in both roles, cookie replies, and
// transport decryption with the replay window. The harness plays the peer with
// the engine's own handshake code, so inputs get past the MACs and the AEAD
// (records.h describes an input).
//
// The device runs always under load: every handshake message must carry a
// valid mac2, and one without gets a cookie reply. The harness uses that to
// know when the handshake worker has caught up (it sends a message without a
// cookie and waits for the reply), which keeps each input's steps in order.
//
// Properties checked beyond "no crash":
// - a valid initiation is answered with a response that completes the session;
// - for data queued without a session, the device initiates, and after a valid
//   response it sends the queued packet on the new session;
// - a transport packet reaches the TUN exactly when it authenticates, is
//   fresh by the replay rule (replay_model.h), within the session's lifetime,
//   and carries an IP packet from the peer's own tunnel address.
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <span>

#include "cookie.h"
#include "device_impl.h"
#include "fixture.h"
#include "fuzz_net.h"
#include "messages.h"
#include "records.h"
#include "replay_model.h"

namespace halvex::wg::fuzz {
namespace {

using namespace std::chrono_literals;

inline constexpr size_t kMaxRecords = 64;
inline constexpr auto kClockStep = 10ms;
// Before each handshake message of ours: past the device's limit of one
// accepted initiation per peer every 20 ms, and long enough to refill the
// source's whole handshake budget under load (stamped datagrams draw on it).
inline constexpr auto kInitiationSpacing =
    std::chrono::milliseconds(1000 * HandshakeRateLimiter::kBurst / HandshakeRateLimiter::kPerSecond);

class FakeClock {
 public:
  DeviceClock device() {
    return DeviceClock{[this] { return now(); }, [this] { return wallBase_ + std::chrono::nanoseconds(ns_.load()); }};
  }
  Clock::time_point now() const { return base_ + std::chrono::nanoseconds(ns_.load()); }
  void advance(Clock::duration d) { ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

 private:
  std::atomic<int64_t> ns_{0};
  const Clock::time_point base_ = Clock::now();
  const std::chrono::system_clock::time_point wallBase_ = std::chrono::system_clock::now();
};

struct Session {
  Key send{};
  Key receive{};
  uint32_t deviceIndex = 0;  // the device's receiver index for our transport packets
  Clock::time_point created{};
  ReplayModel replay;
  // A session we initiated is only the device's next keypair until our first
  // transport packet arrives; another initiation the device accepts before
  // that replaces it. After that the harness no longer knows what the device
  // holds, and checks nothing more on this session.
  bool confirmed = false;
  bool certain = true;
};

// XORs data over m[0..n); true when that changed anything.
bool xorInto(uint8_t* m, size_t n, std::span<const uint8_t> data) {
  uint8_t any = 0;
  for (size_t i = 0; i < std::min(n, data.size()); ++i) {
    m[i] ^= data[i];
    any |= data[i];
  }
  return any != 0;
}

uint8_t typeOf(const Packet& p) { return p.empty() ? 0 : p[0]; }

// What the device hands to its handshake worker rather than decrypting in place.
bool isHandshakeJob(const Packet& p) {
  if (p.size() < 4 || msg::getU32(p.data()) > msg::kTransport) return false;
  return (p[0] == msg::kInitiation && p.size() == msg::kInitiationSize) ||
         (p[0] == msg::kResponse && p.size() == msg::kResponseSize) ||
         (p[0] == msg::kCookieReply && p.size() == msg::kCookieReplySize);
}

// The length of the IP packet at the start of p when it is one the device
// must pass to its TUN from this peer: a complete IPv4 or IPv6 packet whose
// source is the peer's tunnel address.
std::optional<size_t> packetFromPeer(std::span<const uint8_t> p) {
  if (p.size() >= 20 && p[0] >> 4 == 4) {
    const size_t total = static_cast<size_t>(p[2]) << 8 | p[3];
    if (total < 20 || total > p.size()) return std::nullopt;
    if (!std::equal(p.begin() + 12, p.begin() + 16, IpAddr::parse(kPeerTunnelV4)->bytes.begin())) {
      return std::nullopt;
    }
    return total;
  }
  if (p.size() >= 40 && p[0] >> 4 == 6) {
    const size_t total = 40 + (static_cast<size_t>(p[4]) << 8 | p[5]);
    if (total > p.size()) return std::nullopt;
    if (!std::equal(p.begin() + 8, p.begin() + 24, IpAddr::parse(kPeerTunnelV6)->bytes.begin())) return std::nullopt;
    return total;
  }
  return std::nullopt;
}

class Harness {
 public:
  Harness() {
    initCryptoFirst();
    auto tun = std::make_unique<FuzzTun>();
    auto bind = std::make_unique<FuzzBind>(/*keepSent=*/true);
    tun_ = tun.get();
    bind_ = bind.get();
    DeviceOptions options{clock_.device()};
    options.underLoadQueue = 0;
    options.workers = 1;  // one batch in flight at a time: each input's effects are known when it is done
    dev_ = createDeviceForTest(std::move(tun), std::move(bind), [](std::string_view) {}, std::move(options));
    check(dev_->set("private_key=" + hexKey(deviceIdentity().privateKey) + "\nlisten_port=51820\n" + peerConfig())
              .has_value(),
          "configure the device");
    check(dev_->up().has_value(), "bring the device up");
    check(dh(staticStatic_, peerIdentity().privateKey, deviceIdentity().publicKey), "peer static DH");
    cookies_.init(deviceIdentity().publicKey);
    checker_.init(peerIdentity().publicKey);
  }

  void run(std::span<const uint8_t> input) {
    // A fresh peer per input: no session, replay window, timestamp or timer
    // carries over from the inputs before.
    check(dev_->set(peerConfig()).has_value(), "reset the peer");
    session_.reset();
    deviceInitiation_.reset();
    deviceInitiated_ = false;
    tun_->takeWritten();
    bind_->clearSent();

    RecordReader reader(input);
    Record r;
    for (size_t n = 0; n < kMaxRecords && reader.next(r); ++n) {
      switch (r.op) {
        case Op::Raw:
        case Op::Stamped:
          datagram(r.data, r.roamed, r.op == Op::Stamped);
          break;
        case Op::Sealed:
          sealed(r.data, r.roamed);
          break;
        case Op::Initiate:
          initiate(r.data, r.roamed);
          break;
        case Op::DeviceInitiates:
          deviceInitiates(r.data, r.roamed);
          break;
        case Op::CookieToDevice:
          cookieToDevice(r.data, r.roamed);
          break;
        case Op::AdvanceClock: {
          const uint32_t steps = r.data.size() >= 2 ? (r.data[0] | r.data[1] << 8) : 0;
          clock_.advance(steps * kClockStep);
          break;
        }
        case Op::kCount:
          break;
      }
    }
  }

 private:
  Endpoint source(bool roamed) const { return roamed ? roamedEndpoint() : peerEndpoint(); }

  // Delivers a datagram and waits until the device is done with it.
  void deliver(const Packet& p, bool roamed) {
    bind_->deliver(p, source(roamed));
    if (isHandshakeJob(p)) syncHandshakes();
  }

  // Sends an initiation without a cookie and waits for the cookie reply; the
  // worker takes messages in order, so everything queued before is done. The
  // reply also gives the harness a fresh cookie.
  void syncHandshakes() {
    std::array<uint8_t, msg::kInitiationSize> m{};
    msg::putType(m.data(), msg::kInitiation);
    const uint32_t id = 0xf0000000u | (++markers_ & 0x0fffffffu);
    msg::putU32(m.data() + msg::init::kSender, id);
    const auto now = clock_.now();
    cookies_.addMacs(m.data(), m.size(), now);
    std::memset(m.data() + msg::init::kMac2, 0, kMacSize);
    bind_->deliver(Packet(m.begin(), m.end()), peerEndpoint());
    bool answered = false;
    bind_->waitSent(
        [&](const std::vector<Sent>& sent) {
          for (const Sent& s : sent) {
            if (typeOf(s.data) == msg::kCookieReply && s.data.size() == msg::kCookieReplySize &&
                msg::getU32(s.data.data() + msg::cookie::kReceiver) == id && cookies_.consumeReply(s.data.data(), now)) {
              answered = true;
              return true;
            }
          }
          return false;
        },
        kStuckAfter);
    check(answered, "the handshake worker did not answer a message without a cookie while under load");
    cookieAt_ = now;
  }

  // A cookie for the device's current secret, before a message of ours.
  void freshCookie() {
    if (!cookieAt_ || *cookieAt_ != clock_.now()) syncHandshakes();
  }

  Tai64n nextTimestamp() {
    // Later than any real clock reading, so seeds made with real times never
    // make ours look replayed.
    const uint64_t label = 0x7000000000000000ULL + ++timestamps_;
    Tai64n t{};
    for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(label >> (56 - 8 * i));
    return t;
  }

  void datagram(std::span<const uint8_t> data, bool roamed, bool stamp) {
    Packet p(data.begin(), data.end());
    if (stamp && p.size() >= 2 * kMacSize) {
      freshCookie();
      cookies_.addMacs(p.data(), p.size(), clock_.now());
    }
    const size_t before = bind_->sentCount();
    deliver(p, roamed);
    // A response means the device took an initiation that was not ours and
    // replaced a session we have not confirmed yet.
    for (const Sent& s : bind_->sentSince(before)) {
      if (typeOf(s.data) == msg::kResponse && session_ && !session_->confirmed) session_->certain = false;
    }
  }

  void initiate(std::span<const uint8_t> xorData, bool roamed) {
    clock_.advance(kInitiationSpacing);
    freshCookie();
    Handshake hs;
    const uint32_t index = ++indices_;
    std::array<uint8_t, msg::kInitiationSize> m{};
    check(createInitiation(m.data(), hs, peerIdentity(), deviceIdentity().publicKey, staticStatic_, index,
                           nextTimestamp()),
          "create our initiation");
    const bool mutated = xorInto(m.data(), msg::init::kMac1, xorData);
    cookies_.addMacs(m.data(), m.size(), clock_.now());
    const size_t before = bind_->sentCount();
    deliver(Packet(m.begin(), m.end()), roamed);

    std::optional<SessionKeys> keys;
    for (const Sent& s : bind_->sentSince(before)) {
      if (!keys && typeOf(s.data) == msg::kResponse && s.data.size() == msg::kResponseSize) {
        keys = consumeResponse(s.data.data(), hs, peerIdentity(), presharedKey());
      }
    }
    // From elsewhere the cookie does not fit the source, so the device asks for a new one.
    if (!mutated && !roamed) check(keys.has_value(), "the device did not complete a valid initiation");
    if (!keys) return;
    session_.emplace();
    session_->send = keys->send;
    session_->receive = keys->receive;
    session_->deviceIndex = hs.remoteIndex;
    session_->created = clock_.now();
  }

  void deviceInitiates(std::span<const uint8_t> xorData, bool roamed) {
    // The device initiates only for a peer without a session, and at most once
    // per rekey timeout; the harness asks once per input.
    if (deviceInitiated_ || session_) return;
    deviceInitiated_ = true;
    const Packet queued = ipv4Packet(kDeviceTunnelV4, kPeerTunnelV4, 44, 0x30);
    const size_t before = bind_->sentCount();
    tun_->inject(queued);
    std::array<uint8_t, msg::kInitiationSize> init{};
    const bool initiated = bind_->waitSent(
        [&](const std::vector<Sent>& sent) {
          for (size_t i = before; i < sent.size(); ++i) {
            if (typeOf(sent[i].data) == msg::kInitiation && sent[i].data.size() == init.size()) {
              std::copy(sent[i].data.begin(), sent[i].data.end(), init.begin());
              return true;
            }
          }
          return false;
        },
        kStuckAfter);
    check(initiated, "the device did not initiate for data queued to a peer without a session");
    check(checker_.checkMac1(init.data(), init.size()), "the device's initiation carries a bad mac1");
    auto in = consumeInitiation(init.data(), peerIdentity());
    check(in && in->remoteStatic == deviceIdentity().publicKey, "the device's initiation does not authenticate");
    deviceInitiation_ = init;

    Handshake hs;
    const uint32_t index = ++indices_;
    std::array<uint8_t, msg::kResponseSize> resp{};
    auto keys = createResponse(resp.data(), hs, *in, presharedKey(), index);
    check(keys.has_value(), "create our response");
    const bool mutated = xorInto(resp.data(), msg::resp::kMac1, xorData);
    clock_.advance(kInitiationSpacing);
    freshCookie();
    cookies_.addMacs(resp.data(), resp.size(), clock_.now());
    const size_t answered = bind_->sentCount();
    deliver(Packet(resp.begin(), resp.end()), roamed);

    // The device confirms the session with the packet it held back.
    bool confirmed = false, carried = false;
    for (Sent& s : bind_->sentSince(answered)) {
      Packet& d = s.data;
      if (typeOf(d) != msg::kTransport || d.size() < msg::kTransportMinSize) continue;
      const uint64_t counter = msg::getU64(d.data() + msg::data::kCounter);
      if (!aead_.open(keys->receive, counter, d.data() + msg::data::kPayload, d.size() - msg::data::kPayload)) {
        continue;
      }
      confirmed = true;
      const size_t plainLen = d.size() - msg::kTransportMinSize;
      const uint8_t* plain = d.data() + msg::data::kPayload;
      if (plainLen >= queued.size() && plainLen - queued.size() < 16 &&
          std::equal(queued.begin(), queued.end(), plain) &&
          std::all_of(plain + queued.size(), plain + plainLen, [](uint8_t b) { return b == 0; })) {
        carried = true;
      }
    }
    if (!mutated && !roamed) check(carried, "after a valid response the device did not send the packet it queued");
    if (!confirmed) return;
    session_.emplace();
    session_->send = keys->send;
    session_->receive = keys->receive;
    session_->deviceIndex = in->senderIndex;
    session_->created = clock_.now();
    session_->confirmed = true;  // the device initiated: it is its current keypair
  }

  void cookieToDevice(std::span<const uint8_t> xorData, bool roamed) {
    if (!deviceInitiation_) return;
    const auto& init = *deviceInitiation_;
    const std::array<uint8_t, 6> deviceAddress{198, 18, 0, 1, 0xca, 0x6c};
    std::array<uint8_t, msg::kCookieReplySize> reply{};
    checker_.createReply(reply.data(), init.data(), init.size(), msg::getU32(init.data() + msg::init::kSender),
                         bytes(deviceAddress), clock_.now());
    xorInto(reply.data(), reply.size(), xorData);
    deliver(Packet(reply.begin(), reply.end()), roamed);
  }

  void sealed(std::span<const uint8_t> data, bool roamed) {
    const uint8_t flags = data.empty() ? 0 : data[0];
    std::array<uint8_t, 8> counterBytes{};
    for (size_t i = 0; i < 8 && i + 1 < data.size(); ++i) counterBytes[i] = data[i + 1];
    const uint64_t counter = msg::getU64(counterBytes.data());
    const auto payload = data.subspan(std::min<size_t>(9, data.size()));

    if (!session_) initiate({}, false);
    Session& s = *session_;
    Packet p(msg::data::kPayload + payload.size() + kTagSize);
    msg::putType(p.data(), msg::kTransport);
    msg::putU32(p.data() + msg::data::kReceiver, flags & kSealWrongIndex ? s.deviceIndex ^ 0x5a5a5a5a : s.deviceIndex);
    msg::putU64(p.data() + msg::data::kCounter, counter);
    std::copy(payload.begin(), payload.end(), p.begin() + msg::data::kPayload);
    aead_.seal(s.send, counter, p.data() + msg::data::kPayload, payload.size());
    if (flags & kSealCorruptTag) p.back() ^= 1;

    tun_->takeWritten();
    deliver(p, roamed);
    const auto written = tun_->takeWritten();

    if (!s.certain) return;
    std::optional<size_t> expected;
    const bool authentic = !(flags & (kSealCorruptTag | kSealWrongIndex));
    if (authentic && counter < kRejectAfterMessages && clock_.now() - s.created < kRejectAfterTime &&
        s.replay.accept(counter)) {
      s.confirmed = true;
      expected = packetFromPeer(payload);
    }
    if (!expected) {
      check(written.empty(), "the device passed on a transport packet it must drop");
      return;
    }
    check(written.size() == 1 && written[0].size() == *expected &&
              std::equal(written[0].begin(), written[0].end(), payload.begin()),
          "the device did not pass on exactly the IP packet of a valid transport packet");
  }

  FakeClock clock_;
  FuzzTun* tun_ = nullptr;
  FuzzBind* bind_ = nullptr;
  std::unique_ptr<DeviceImpl> dev_;
  Key staticStatic_{};
  CookieGenerator cookies_;  // stamps the peer's messages to the device
  std::optional<Clock::time_point> cookieAt_;
  CookieChecker checker_;  // the peer's side of cookies for the device
  Aead aead_;
  uint64_t timestamps_ = 0;
  uint32_t indices_ = 0x100;
  uint32_t markers_ = 0;

  // Per input.
  std::optional<Session> session_;
  std::optional<std::array<uint8_t, msg::kInitiationSize>> deviceInitiation_;
  bool deviceInitiated_ = false;
};

}  // namespace
}  // namespace halvex::wg::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One device for the whole run. Closed at exit, before the crypto
  // libraries clean up, so no worker of it is still using them.
  static halvex::wg::fuzz::Harness harness;
  harness.run(std::span<const uint8_t>(data, size));
  return 0;
}
