#include "crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace halvex::wg {
namespace {

// Fetched once: per-call fetching would dominate the cost of a handshake.
struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2sMac = nullptr;
  EVP_MAC* hmac = nullptr;
  EVP_CIPHER* chacha20 = nullptr;
  EVP_MAC* poly1305 = nullptr;

  Algorithms() {
    if (sodium_init() < 0) std::abort();
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2sMac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    chacha20 = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    poly1305 = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    // Without these the engine cannot work at all; failing loudly beats
    // running with broken cryptography.
    if (!blake2s || !blake2sMac || !hmac || !chacha20 || !poly1305) std::abort();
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

// ChaCha20-Poly1305 put together as RFC 8439 builds it, from OpenSSL's
// ChaCha20 and Poly1305: block 0 of the keystream keys the authenticator, the
// message is encrypted from block 1 on. OpenSSL's combined cipher spends about
// as much per packet on parameter handling as on the cipher work. Here the
// keystream of a message (block 0 and whole blocks to cover it) comes from one
// call over zeros, so OpenSSL never computes a block alone for the key or for
// a partial tail, and a run of packets under one key sets the key once.
namespace {

// Block 0 and a whole-block cover of the largest datagram.
constexpr size_t kStreamMax = 64 + 65536;
// What the cipher runs over to give the bare keystream; never written.
alignas(64) uint8_t gZeros[kStreamMax];

void xorInto(uint8_t* data, const uint8_t* with, size_t n) {
  typedef uint8_t Chunk __attribute__((vector_size(16)));
  size_t i = 0;
  for (; i + sizeof(Chunk) <= n; i += sizeof(Chunk)) {
    Chunk a, b;
    std::memcpy(&a, data + i, sizeof a);
    std::memcpy(&b, with + i, sizeof b);
    a ^= b;
    std::memcpy(data + i, &a, sizeof a);
  }
  for (; i < n; ++i) data[i] ^= with[i];
}

}  // namespace

Aead::Aead()
    : stream_(EVP_CIPHER_CTX_new()),
      mac_(EVP_MAC_CTX_new(algorithms().poly1305)),
      ks_(std::make_unique_for_overwrite<uint8_t[]>(kStreamMax)) {
  if (!stream_ || !mac_ || EVP_EncryptInit_ex(stream_, algorithms().chacha20, nullptr, nullptr, nullptr) != 1) {
    std::abort();
  }
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(stream_);
  EVP_MAC_CTX_free(mac_);
}

void Aead::start(const Key* key, uint64_t counter) {
  // Block counter (32 bits), then the nonce: 32 zero bits and the message counter.
  uint8_t iv[16] = {};
  for (int i = 0; i < 8; ++i) iv[8 + i] = static_cast<uint8_t>(counter >> (8 * i));
  if (EVP_EncryptInit_ex(stream_, nullptr, nullptr, key ? key->data() : nullptr, iv) != 1) std::abort();
}

bool Aead::keystream(const Key* key, uint64_t counter, size_t len) {
  if (len > kStreamMax - 64) return false;
  start(key, counter);
  int outl = 0;
  EVP_EncryptUpdate(stream_, ks_.get(), &outl, gZeros, static_cast<int>(64 + ((len + 63) & ~size_t{63})));
  return true;
}

void Aead::begin(const Key* key, uint64_t counter, uint8_t polyKey[64]) {
  start(key, counter);
  int outl = 0;
  EVP_EncryptUpdate(stream_, polyKey, &outl, gZeros, 64);
}

void Aead::crypt(uint8_t* data, size_t len) {
  int outl = 0;
  if (len > 0) EVP_EncryptUpdate(stream_, data, &outl, data, static_cast<int>(len));
}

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

void Aead::forget(size_t longest) {
  // Keyed with zeros, so that neither the key nor the last Poly1305 key stay
  // behind in OpenSSL's contexts once the keypair is gone, and the keystream
  // (of the longest message) is cleared.
  static constexpr uint8_t kZeroKey[32] = {};
  static constexpr uint8_t kZeroIv[16] = {};
  if (EVP_EncryptInit_ex(stream_, nullptr, nullptr, kZeroKey, kZeroIv) != 1 ||
      EVP_MAC_init(mac_, kZeroKey, sizeof kZeroKey, nullptr) != 1) {
    std::abort();
  }
  wipe(ks_.get(), std::min(kStreamMax, 64 + ((longest + 63) & ~size_t{63})));
}

void Aead::seal(const Key& key, uint64_t counter, uint8_t* data, size_t len, Bytes ad) {
  sealOne(&key, counter, data, len, ad);
  forget(len);
}

void Aead::sealOne(const Key* key, uint64_t counter, uint8_t* data, size_t len, Bytes ad) {
  if (keystream(key, counter, len)) {
    xorInto(data, ks_.get() + 64, len);
    tag(ks_.get(), ad, data, len, data + len);
    return;
  }
  uint8_t polyKey[64];
  begin(key, counter, polyKey);
  crypt(data, len);
  tag(polyKey, ad, data, len, data + len);
  wipe(polyKey, sizeof polyKey);
}

bool Aead::open(const Key& key, uint64_t counter, uint8_t* data, size_t len, Bytes ad) {
  if (len < kTagSize) return false;
  const bool ok = openOne(&key, counter, data, len - kTagSize, ad);
  forget(len);
  return ok;
}

bool Aead::openOne(const Key* key, uint64_t counter, uint8_t* data, size_t plain, Bytes ad) {
  // Authenticated before anything is decrypted: a forgery leaves data as it was.
  uint8_t expected[kTagSize];
  if (keystream(key, counter, plain)) {
    tag(ks_.get(), ad, data, plain, expected);
    if (CRYPTO_memcmp(expected, data + plain, kTagSize) != 0) return false;
    xorInto(data, ks_.get() + 64, plain);
    return true;
  }
  uint8_t polyKey[64];
  begin(key, counter, polyKey);
  tag(polyKey, ad, data, plain, expected);
  wipe(polyKey, sizeof polyKey);
  if (CRYPTO_memcmp(expected, data + plain, kTagSize) != 0) return false;
  crypt(data, plain);
  return true;
}

void Aead::sealMany(const Key& key, std::span<AeadMessage> messages) {
  const Key* k = &key;  // the key once, then only IVs
  size_t longest = 0;
  for (AeadMessage& m : messages) {
    sealOne(k, m.counter, m.data, m.len, {});
    k = nullptr;
    m.ok = true;
    longest = std::max(longest, m.len);
  }
  forget(longest);
}

void Aead::openMany(const Key& key, std::span<AeadMessage> messages) {
  const Key* k = &key;
  size_t longest = 0;
  for (AeadMessage& m : messages) {
    m.ok = m.len >= kTagSize && openOne(k, m.counter, m.data, m.len - kTagSize, {});
    if (m.len >= kTagSize) k = nullptr;
    longest = std::max(longest, m.len);
  }
  forget(longest);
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
