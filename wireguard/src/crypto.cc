#include "crypto.h"

#include "chacha20.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace halvex::wg {
namespace {

// Fetched once: per-call fetching would dominate the cost of a handshake.
struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2sMac = nullptr;
  EVP_MAC* hmac = nullptr;
  EVP_MAC* poly1305 = nullptr;

  Algorithms() {
    if (sodium_init() < 0) std::abort();
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2sMac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    poly1305 = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    // Without these the engine cannot work at all; failing loudly beats
    // running with broken cryptography.
    if (!blake2s || !blake2sMac || !hmac || !poly1305) std::abort();
  }
};

const Algorithms& algorithms() {
  static const Algorithms a;
  return a;
}

}  // namespace

bool equalCt(Bytes a, Bytes b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

void randomBytes(std::span<uint8_t> out) {
  (void)algorithms();
  randombytes_buf(out.data(), out.size());
}

uint32_t randomU32() {
  (void)algorithms();
  return randombytes_random();
}

Hash hash(std::initializer_list<Bytes> parts) {
  Hash out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, algorithms().blake2s, nullptr) != 1) std::abort();
  for (Bytes p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

Mac mac(Bytes key, Bytes data) {
  Mac out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithms().blake2sMac);
  size_t size = kMacSize;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) std::abort();
  EVP_MAC_update(ctx, data.data(), data.size());
  size_t len = 0;
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

Hash hmac(Bytes key, std::initializer_list<Bytes> parts) {
  Hash out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithms().hmac);
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) std::abort();
  for (Bytes p : parts) EVP_MAC_update(ctx, p.data(), p.size());
  size_t len = 0;
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

namespace {

void kdf(Key* t1, Key* t2, Key* t3, const Key& chainingKey, Bytes input) {
  Hash prk = hmac(bytes(chainingKey), {input});
  const uint8_t one = 1, two = 2, three = 3;
  Hash o1 = hmac(bytes(prk), {Bytes(&one, 1)});
  *t1 = o1;
  if (t2) {
    Hash o2 = hmac(bytes(prk), {bytes(o1), Bytes(&two, 1)});
    *t2 = o2;
    if (t3) {
      Hash o3 = hmac(bytes(prk), {bytes(o2), Bytes(&three, 1)});
      *t3 = o3;
      wipe(o3);
    }
    wipe(o2);
  }
  wipe(o1);
  wipe(prk);
}

}  // namespace

void kdf1(Key& t1, const Key& chainingKey, Bytes input) { kdf(&t1, nullptr, nullptr, chainingKey, input); }
void kdf2(Key& t1, Key& t2, const Key& chainingKey, Bytes input) { kdf(&t1, &t2, nullptr, chainingKey, input); }
void kdf3(Key& t1, Key& t2, Key& t3, const Key& chainingKey, Bytes input) {
  kdf(&t1, &t2, &t3, chainingKey, input);
}

void clampPrivateKey(Key& k) {
  k[0] &= 248;
  k[31] = static_cast<uint8_t>((k[31] & 127) | 64);
}

Key generatePrivateKey() {
  Key k{};
  randomBytes(k);
  clampPrivateKey(k);
  return k;
}

Key publicKey(const Key& privateKey) {
  (void)algorithms();
  Key pub{};
  crypto_scalarmult_base(pub.data(), privateKey.data());
  return pub;
}

bool dh(Key& out, const Key& privateKey, const Key& pub) {
  (void)algorithms();
  return crypto_scalarmult(out.data(), privateKey.data(), pub.data()) == 0;
}

namespace {

void makeNonce(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

// ChaCha20-Poly1305 as RFC 8439 builds it from its parts: the keystream is
// ours (chacha20.cc), the one-time authenticator OpenSSL's. Going through
// OpenSSL's combined cipher instead costs about as much per packet in
// parameter handling as the cipher work itself.
Aead::Aead() : mac_(EVP_MAC_CTX_new(algorithms().poly1305)) {
  if (!mac_) std::abort();
}

Aead::~Aead() { EVP_MAC_CTX_free(mac_); }

namespace {

// The first pass of keystream: block 0 gives the one-time key, the rest
// covers the start of the message.
size_t firstPassBlocks(size_t len) {
  return std::min(chacha20::kMaxBlocks, 1 + (len + chacha20::kBlockSize - 1) / chacha20::kBlockSize);
}

}  // namespace

void Aead::tag(const uint8_t polyKey[32], Bytes ad, const uint8_t* cipher, size_t len, uint8_t out[kTagSize]) {
  static constexpr uint8_t kZeros[16] = {};
  uint8_t lengths[16];
  for (int i = 0; i < 8; ++i) {
    lengths[i] = static_cast<uint8_t>(static_cast<uint64_t>(ad.size()) >> (8 * i));
    lengths[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(len) >> (8 * i));
  }
  size_t outl = 0;
  if (EVP_MAC_init(mac_, polyKey, 32, nullptr) != 1) std::abort();
  if (!ad.empty()) {
    EVP_MAC_update(mac_, ad.data(), ad.size());
    if (ad.size() % 16) EVP_MAC_update(mac_, kZeros, 16 - ad.size() % 16);
  }
  if (len > 0) {
    EVP_MAC_update(mac_, cipher, len);
    if (len % 16) EVP_MAC_update(mac_, kZeros, 16 - len % 16);
  }
  EVP_MAC_update(mac_, lengths, sizeof lengths);
  EVP_MAC_final(mac_, out, &outl, kTagSize);
}

void Aead::seal(const Key& key, uint64_t counter, uint8_t* data, size_t len, Bytes ad) {
  uint8_t nonce[12];
  makeNonce(nonce, counter);
  alignas(64) uint8_t ks[chacha20::kMaxBlocks * chacha20::kBlockSize];
  const size_t blocks = firstPassBlocks(len);
  chacha20::keystream(key.data(), nonce, 0, blocks, ks);
  const size_t head = std::min(len, (blocks - 1) * chacha20::kBlockSize);
  chacha20::xorInto(data, ks + chacha20::kBlockSize, head);
  chacha20::xorStream(key.data(), nonce, static_cast<uint32_t>(blocks), data + head, len - head);
  tag(ks, ad, data, len, data + len);
  wipe(ks, 32);
}

bool Aead::open(const Key& key, uint64_t counter, uint8_t* data, size_t len, Bytes ad) {
  if (len < kTagSize) return false;
  const size_t plain = len - kTagSize;
  uint8_t nonce[12];
  makeNonce(nonce, counter);
  alignas(64) uint8_t ks[chacha20::kMaxBlocks * chacha20::kBlockSize];
  const size_t blocks = firstPassBlocks(plain);
  chacha20::keystream(key.data(), nonce, 0, blocks, ks);
  // Authenticated before anything is decrypted: a forgery leaves data as it was.
  uint8_t expected[kTagSize];
  tag(ks, ad, data, plain, expected);
  wipe(ks, 32);
  if (CRYPTO_memcmp(expected, data + plain, kTagSize) != 0) return false;
  const size_t head = std::min(plain, (blocks - 1) * chacha20::kBlockSize);
  chacha20::xorInto(data, ks + chacha20::kBlockSize, head);
  chacha20::xorStream(key.data(), nonce, static_cast<uint32_t>(blocks), data + head, plain - head);
  return true;
}

namespace {

// Blocks of many messages, one per keystream lane; every full set of lanes
// is computed at once and handed to the sink, a stretch of consecutive blocks
// of one message at a time: sink(message, first block, blocks, keystream).
template <class Sink>
class LaneFiller {
 public:
  LaneFiller(const Key& key, Sink sink) : key_(key), sink_(sink) {}
  ~LaneFiller() { flush(); }

  void add(size_t message, uint64_t counter, uint32_t block) {
    words_[0][n_] = block;
    words_[1][n_] = 0;  // the nonce's first four bytes
    words_[2][n_] = static_cast<uint32_t>(counter);
    words_[3][n_] = static_cast<uint32_t>(counter >> 32);
    lanes_[n_] = {message, block};
    if (++n_ == chacha20::kMaxBlocks) flush();
  }

  void flush() {
    if (n_ == 0) return;
    alignas(64) uint8_t ks[chacha20::kMaxBlocks * chacha20::kBlockSize];
    chacha20::laneKeystream(key_.data(), words_, n_, ks);
    for (size_t i = 0; i < n_;) {
      size_t j = i + 1;
      while (j < n_ && lanes_[j].message == lanes_[i].message && lanes_[j].block == lanes_[j - 1].block + 1) ++j;
      sink_(lanes_[i].message, lanes_[i].block, j - i, ks + i * chacha20::kBlockSize);
      // Block 0 holds a one-time key; the others are spent keystream.
      if (lanes_[i].block == 0) wipe(ks + i * chacha20::kBlockSize, 32);
      i = j;
    }
    n_ = 0;
  }

 private:
  struct Lane {
    size_t message;
    uint32_t block;
  };
  const Key& key_;
  Sink sink_;
  uint32_t words_[4][chacha20::kMaxBlocks] = {};
  Lane lanes_[chacha20::kMaxBlocks] = {};
  size_t n_ = 0;
};

// Messages are taken this many at a time, their one-time keys kept meanwhile.
constexpr size_t kManyChunk = 64;

uint32_t blocksOf(size_t len) { return static_cast<uint32_t>((len + chacha20::kBlockSize - 1) / chacha20::kBlockSize); }

// Blocks first.. of the keystream (first >= 1) onto a message of len bytes:
// block b covers bytes 64 (b - 1) onwards.
void applyBlocks(uint8_t* data, size_t len, uint32_t first, size_t blocks, const uint8_t* ks) {
  const size_t off = (first - 1) * chacha20::kBlockSize;
  chacha20::xorInto<chacha20::kBlockSize>(data + off, ks, std::min(blocks * chacha20::kBlockSize, len - off));
}

}  // namespace

void Aead::sealMany(const Key& key, std::span<AeadMessage> messages) {
  uint8_t polyKeys[kManyChunk][32];
  for (size_t start = 0; start < messages.size(); start += kManyChunk) {
    const auto chunk = messages.subspan(start, std::min(kManyChunk, messages.size() - start));
    {
      LaneFiller fill(key, [&](size_t m, uint32_t first, size_t blocks, const uint8_t* ks) {
        if (first == 0) {
          std::memcpy(polyKeys[m], ks, 32);
          ++first, --blocks, ks += chacha20::kBlockSize;
        }
        if (blocks > 0) applyBlocks(chunk[m].data, chunk[m].len, first, blocks, ks);
      });
      for (size_t m = 0; m < chunk.size(); ++m) {
        const uint32_t n = blocksOf(chunk[m].len);
        for (uint32_t b = 0; b <= n; ++b) fill.add(m, chunk[m].counter, b);
      }
    }
    for (size_t m = 0; m < chunk.size(); ++m) {
      tag(polyKeys[m], {}, chunk[m].data, chunk[m].len, chunk[m].data + chunk[m].len);
      chunk[m].ok = true;
    }
  }
  wipe(polyKeys, sizeof polyKeys);
}

void Aead::openMany(const Key& key, std::span<AeadMessage> messages) {
  uint8_t polyKeys[kManyChunk][32];
  for (size_t start = 0; start < messages.size(); start += kManyChunk) {
    const auto chunk = messages.subspan(start, std::min(kManyChunk, messages.size() - start));
    // Every one-time key first, then only what authenticated is decrypted.
    {
      LaneFiller fill(key, [&](size_t m, uint32_t, size_t, const uint8_t* ks) { std::memcpy(polyKeys[m], ks, 32); });
      for (size_t m = 0; m < chunk.size(); ++m) {
        chunk[m].ok = chunk[m].len >= kTagSize;
        if (chunk[m].ok) fill.add(m, chunk[m].counter, 0);
      }
    }
    for (size_t m = 0; m < chunk.size(); ++m) {
      if (!chunk[m].ok) continue;
      const size_t plain = chunk[m].len - kTagSize;
      uint8_t expected[kTagSize];
      tag(polyKeys[m], {}, chunk[m].data, plain, expected);
      chunk[m].ok = CRYPTO_memcmp(expected, chunk[m].data + plain, kTagSize) == 0;
    }
    LaneFiller fill(key, [&](size_t m, uint32_t first, size_t blocks, const uint8_t* ks) {
      applyBlocks(chunk[m].data, chunk[m].len - kTagSize, first, blocks, ks);
    });
    for (size_t m = 0; m < chunk.size(); ++m) {
      if (!chunk[m].ok) continue;
      const uint32_t n = blocksOf(chunk[m].len - kTagSize);
      for (uint32_t b = 1; b <= n; ++b) fill.add(m, chunk[m].counter, b);
    }
  }
  wipe(polyKeys, sizeof polyKeys);
}

namespace {
Aead& threadAead() {
  thread_local Aead aead;
  return aead;
}
}  // namespace

void aeadSeal(uint8_t* out, const Key& key, uint64_t counter, Bytes plaintext, Bytes ad) {
  if (!plaintext.empty()) std::memmove(out, plaintext.data(), plaintext.size());
  threadAead().seal(key, counter, out, plaintext.size(), ad);
}

bool aeadOpen(uint8_t* out, const Key& key, uint64_t counter, Bytes ciphertext, Bytes ad) {
  if (ciphertext.size() < kTagSize) return false;
  // Decrypt a copy so that a forged message never leaves partial plaintext in out.
  uint8_t buf[256];
  if (ciphertext.size() > sizeof buf) return false;
  std::memcpy(buf, ciphertext.data(), ciphertext.size());
  bool ok = threadAead().open(key, counter, buf, ciphertext.size(), ad);
  if (ok) std::memcpy(out, buf, ciphertext.size() - kTagSize);
  wipe(buf, sizeof buf);
  return ok;
}

void xaeadSeal(uint8_t* out, const Key& key, const std::array<uint8_t, kXNonceSize>& nonce, Bytes plaintext,
               Bytes ad) {
  (void)algorithms();
  unsigned long long outLen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &outLen, plaintext.data(), plaintext.size(), ad.data(), ad.size(),
                                             nullptr, nonce.data(), key.data());
}

bool xaeadOpen(uint8_t* out, const Key& key, const std::array<uint8_t, kXNonceSize>& nonce, Bytes ciphertext,
               Bytes ad) {
  (void)algorithms();
  unsigned long long outLen = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &outLen, nullptr, ciphertext.data(), ciphertext.size(),
                                                    ad.data(), ad.size(), nonce.data(), key.data()) == 0;
}

}  // namespace halvex::wg
