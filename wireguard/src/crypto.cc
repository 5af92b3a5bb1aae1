#include "crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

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
  EVP_CIPHER* chachaPoly = nullptr;

  Algorithms() {
    if (sodium_init() < 0) std::abort();
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2sMac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    chachaPoly = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    // Without these the engine cannot work at all; failing loudly beats
    // running with broken cryptography.
    if (!blake2s || !blake2sMac || !hmac || !chachaPoly) std::abort();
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

Aead::Aead() : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
  if (!enc_ || !dec_ || EVP_EncryptInit_ex(enc_, algorithms().chachaPoly, nullptr, nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex(dec_, algorithms().chachaPoly, nullptr, nullptr, nullptr) != 1) {
    std::abort();
  }
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

void Aead::seal(const Key& key, uint64_t counter, uint8_t* data, size_t len, Bytes ad) {
  uint8_t nonce[12];
  makeNonce(nonce, counter);
  int outl = 0;
  EVP_EncryptInit_ex(enc_, nullptr, nullptr, key.data(), nonce);
  if (!ad.empty()) EVP_EncryptUpdate(enc_, nullptr, &outl, ad.data(), static_cast<int>(ad.size()));
  if (len > 0) EVP_EncryptUpdate(enc_, data, &outl, data, static_cast<int>(len));
  EVP_EncryptFinal_ex(enc_, data + len, &outl);
  EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), data + len);
}

bool Aead::open(const Key& key, uint64_t counter, uint8_t* data, size_t len, Bytes ad) {
  if (len < kTagSize) return false;
  const size_t plain = len - kTagSize;
  uint8_t nonce[12];
  makeNonce(nonce, counter);
  int outl = 0;
  EVP_DecryptInit_ex(dec_, nullptr, nullptr, key.data(), nonce);
  if (!ad.empty()) EVP_DecryptUpdate(dec_, nullptr, &outl, ad.data(), static_cast<int>(ad.size()));
  if (plain > 0) EVP_DecryptUpdate(dec_, data, &outl, data, static_cast<int>(plain));
  EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), data + plain);
  uint8_t scratch[16];
  return EVP_DecryptFinal_ex(dec_, scratch, &outl) == 1;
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
