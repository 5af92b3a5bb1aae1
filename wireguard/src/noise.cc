/*
 * Runs both ends of a two-message handshake: the initiator calls createInitiation and later
 * consumeResponse, the responder consumeInitiation and then createResponse. Both ends feed the
 * same public keys, ciphertexts and DH results, in the same order, into a chaining key and a
 * transcript hash, so a tag opens only if everything before it matched. Changing the order on one
 * side alone breaks the handshake. Messages are read and written at fixed offsets without a
 * length, so the caller must pass full-size buffers.
 */
#include "noise.h"

#include <cstring>
#include <string_view>

#include "messages.h"

namespace halvex::wg {
namespace {

Bytes text(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

struct Initial {
  Key chainingKey;
  Hash hash;
};

// Depends on constants alone, so it is computed on first use and then shared; C++ makes the
// initialisation of a local static thread-safe.
const Initial& initial() {
  static const Initial init = [] {
    Initial i{};
    Hash ck = hash({text("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")});
    std::memcpy(i.chainingKey.data(), ck.data(), kKeySize);
    i.hash = hash({bytes(ck), text("WireGuard v1 zx2c4 Jason@zx2c4.com")});
    return i;
  }();
  return init;
}

void mixHash(Hash& h, Bytes data) { h = hash({bytes(h), data}); }

// ck is output and key at once, as in several kdf2 and kdf3 calls below, so those functions must
// allow the aliasing.
void mixKey(Key& ck, Bytes input) { kdf1(ck, ck, input); }

// Scratch secrets wiped on every exit path.
template <size_t N>
struct Secret {
  std::array<uint8_t, N> v{};
  ~Secret() { wipe(v); }
};

}  // namespace

Tai64n tai64n(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  const auto secs = duration_cast<seconds>(since);
  const uint64_t label = 0x400000000000000aULL + static_cast<uint64_t>(secs.count());
  uint32_t nanos = static_cast<uint32_t>(duration_cast<nanoseconds>(since - secs).count());
  // Clearing the low 24 bits leaves steps of 16,777,216 ns, about 16.8 ms: 500,000,000
  // (0x1dcd6500) becomes 486,539,264 (0x1d000000). Two calls within one step return equal labels.
  nanos &= ~uint32_t{0xffffff};
  Tai64n out{};
  // Big-endian, so comparing two labels byte by byte orders them by time.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

void Handshake::clear() {
  wipe(hash);
  wipe(chainingKey);
  wipe(localEphemeral);
  wipe(remoteEphemeral);
  state = State::None;
  localIndex = 0;
  remoteIndex = 0;
}

// The new state is built in next, so hs keeps its old contents on a false return, though m may be
// partly written by then.
bool createInitiation(uint8_t* m, Handshake& hs, const Identity& self, const Key& peerPublic,
                      const Key& staticStatic, uint32_t localIndex, const Tai64n& timestamp) {
  if (!self.has || isZero(staticStatic)) return false;
  Handshake next;
  next.chainingKey = initial().chainingKey;
  next.hash = hash({bytes(initial().hash), bytes(peerPublic)});
  next.localEphemeral = generatePrivateKey();
  const Key ephPublic = publicKey(next.localEphemeral);

  msg::putType(m, msg::kInitiation);
  msg::putU32(m + msg::init::kSender, localIndex);
  std::memcpy(m + msg::init::kEphemeral, ephPublic.data(), kKeySize);
  mixKey(next.chainingKey, bytes(ephPublic));
  mixHash(next.hash, bytes(ephPublic));

  Secret<32> shared, key;
  if (!dh(shared.v, next.localEphemeral, peerPublic)) return false;
  // Each kdf2 step yields a fresh key that seals one field, which is why the nonce can stay 0.
  kdf2(next.chainingKey, key.v, next.chainingKey, bytes(shared.v));
  aeadSeal(m + msg::init::kStatic, key.v, 0, bytes(self.publicKey), bytes(next.hash));
  // The ciphertext with its tag is hashed, not the plaintext, so the responder can hash the same
  // bytes straight from the message.
  mixHash(next.hash, Bytes(m + msg::init::kStatic, kKeySize + kTagSize));

  kdf2(next.chainingKey, key.v, next.chainingKey, bytes(staticStatic));
  aeadSeal(m + msg::init::kTimestamp, key.v, 0, bytes(timestamp), bytes(next.hash));
  mixHash(next.hash, Bytes(m + msg::init::kTimestamp, timestamp.size() + kTagSize));

  next.localIndex = localIndex;
  next.state = Handshake::State::InitiationCreated;
  hs.clear();
  hs = next;
  next.clear();
  return true;
}

std::optional<ConsumedInitiation> consumeInitiation(const uint8_t* m, const Identity& self) {
  if (!self.has || m[0] != msg::kInitiation) return std::nullopt;
  ConsumedInitiation out;
  Secret<32> ck;
  Key& chaining = ck.v;
  chaining = initial().chainingKey;
  Hash h = hash({bytes(initial().hash), bytes(self.publicKey)});
  std::memcpy(out.remoteEphemeral.data(), m + msg::init::kEphemeral, kKeySize);
  mixKey(chaining, bytes(out.remoteEphemeral));
  mixHash(h, bytes(out.remoteEphemeral));

  Secret<32> shared, key;
  if (!dh(shared.v, self.privateKey, out.remoteEphemeral)) return std::nullopt;
  kdf2(chaining, key.v, chaining, bytes(shared.v));
  if (!aeadOpen(out.remoteStatic.data(), key.v, 0, Bytes(m + msg::init::kStatic, kKeySize + kTagSize), bytes(h))) {
    return std::nullopt;
  }
  mixHash(h, Bytes(m + msg::init::kStatic, kKeySize + kTagSize));

  // Gives the same secret as the initiator's staticStatic. The first open needed no more than our
  // public key on the sender's side; opening the timestamp is what backs the claimed remoteStatic.
  if (!dh(shared.v, self.privateKey, out.remoteStatic)) return std::nullopt;
  kdf2(chaining, key.v, chaining, bytes(shared.v));
  if (!aeadOpen(out.timestamp.data(), key.v, 0, Bytes(m + msg::init::kTimestamp, out.timestamp.size() + kTagSize),
                bytes(h))) {
    return std::nullopt;
  }
  mixHash(h, Bytes(m + msg::init::kTimestamp, out.timestamp.size() + kTagSize));

  out.hash = h;
  out.chainingKey = chaining;
  out.senderIndex = msg::getU32(m + msg::init::kSender);
  return out;
}

// Continues from copies of the hash and chaining key, so one ConsumedInitiation can be answered
// again. hs changes only after both DH steps succeed.
std::optional<SessionKeys> createResponse(uint8_t* m, Handshake& hs, const ConsumedInitiation& in,
                                          const Key& presharedKey, uint32_t localIndex) {
  Secret<32> chaining;
  Key& ck = chaining.v;
  ck = in.chainingKey;
  Hash h = in.hash;
  Secret<32> eph, shared, tau, key;
  eph.v = generatePrivateKey();
  const Key ephPublic = publicKey(eph.v);

  msg::putType(m, msg::kResponse);
  msg::putU32(m + msg::resp::kSender, localIndex);
  msg::putU32(m + msg::resp::kReceiver, in.senderIndex);
  std::memcpy(m + msg::resp::kEphemeral, ephPublic.data(), kKeySize);
  mixKey(ck, bytes(ephPublic));
  mixHash(h, bytes(ephPublic));

  if (!dh(shared.v, eph.v, in.remoteEphemeral)) return std::nullopt;
  mixKey(ck, bytes(shared.v));
  if (!dh(shared.v, eph.v, in.remoteStatic)) return std::nullopt;
  mixKey(ck, bytes(shared.v));
  // The preshared key affects tau, key and ck together, so a peer with a different one fails at
  // the tag below.
  kdf3(ck, tau.v, key.v, ck, bytes(presharedKey));
  mixHash(h, bytes(tau.v));
  aeadSeal(m + msg::resp::kEmpty, key.v, 0, {}, bytes(h));
  mixHash(h, Bytes(m + msg::resp::kEmpty, kTagSize));

  SessionKeys keys;
  // Receive comes first here and send first in consumeResponse, so each side sends with the key
  // the other receives with.
  kdf2(keys.receive, keys.send, ck, {});
  wipe(h);
  hs.clear();
  hs.localIndex = localIndex;
  hs.remoteIndex = in.senderIndex;
  hs.state = Handshake::State::ResponseCreated;
  return keys;
}

std::optional<SessionKeys> consumeResponse(const uint8_t* m, Handshake& hs, const Identity& self,
                                           const Key& presharedKey) {
  // Success moves the state on, so a second response to the same initiation stops here.
  if (hs.state != Handshake::State::InitiationCreated || m[0] != msg::kResponse) return std::nullopt;
  Secret<32> chaining;
  Key& ck = chaining.v;
  ck = hs.chainingKey;
  Hash h = hs.hash;
  Key remoteEph{};
  std::memcpy(remoteEph.data(), m + msg::resp::kEphemeral, kKeySize);
  mixKey(ck, bytes(remoteEph));
  mixHash(h, bytes(remoteEph));

  Secret<32> shared, tau, key;
  bool ok = dh(shared.v, hs.localEphemeral, remoteEph);
  if (ok) {
    mixKey(ck, bytes(shared.v));
    // Mirrors the responder's DH of its ephemeral with our static key, using the opposite private
    // halves.
    ok = dh(shared.v, self.privateKey, remoteEph);
  }
  if (ok) {
    mixKey(ck, bytes(shared.v));
    kdf3(ck, tau.v, key.v, ck, bytes(presharedKey));
    mixHash(h, bytes(tau.v));
    // No plaintext comes out; the array just supplies a pointer, since C++ has no zero-length
    // arrays.
    uint8_t empty[1];
    ok = aeadOpen(empty, key.v, 0, Bytes(m + msg::resp::kEmpty, kTagSize), bytes(h));
  }
  if (!ok) return std::nullopt;
  SessionKeys keys;
  kdf2(keys.send, keys.receive, ck, {});
  wipe(h);
  // Saved because clear() resets the indices along with the secrets.
  const uint32_t localIndex = hs.localIndex;
  hs.clear();
  hs.localIndex = localIndex;
  hs.remoteIndex = msg::getU32(m + msg::resp::kSender);
  hs.state = Handshake::State::ResponseConsumed;
  return keys;
}

}  // namespace halvex::wg
