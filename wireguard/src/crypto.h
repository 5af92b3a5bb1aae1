#pragma once
// The primitives of the WireGuard construction: BLAKE2s hash, keyed BLAKE2s MAC,
// HMAC-BLAKE2s KDF, X25519, ChaCha20-Poly1305 and XChaCha20-Poly1305. Thin wrappers
// over OpenSSL 3 and libsodium; nothing here implements a cipher itself.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace halvex::wg {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kHashSize = 32;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kXNonceSize = 24;

using Key = std::array<uint8_t, kKeySize>;
using Hash = std::array<uint8_t, kHashSize>;
using Mac = std::array<uint8_t, kMacSize>;
using Bytes = std::span<const uint8_t>;

template <size_t N>
Bytes bytes(const std::array<uint8_t, N>& a) {
  return Bytes(a.data(), N);
}

// Constant-time comparison and wiping, for secrets.
bool equalCt(Bytes a, Bytes b);
void wipe(void* p, size_t n);
template <size_t N>
void wipe(std::array<uint8_t, N>& a) {
  wipe(a.data(), N);
}
template <size_t N>
bool isZero(const std::array<uint8_t, N>& a) {
  uint8_t acc = 0;
  for (uint8_t b : a) acc |= b;
  return acc == 0;
}

void randomBytes(std::span<uint8_t> out);
uint32_t randomU32();

// BLAKE2s-256 over the concatenation of the parts.
Hash hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 128-bit output (key up to 32 bytes).
Mac mac(Bytes key, Bytes data);
// HMAC over BLAKE2s-256.
Hash hmac(Bytes key, std::initializer_list<Bytes> parts);
// HKDF as the Noise framework uses it: one, two or three 32-byte outputs.
void kdf1(Key& t1, const Key& chainingKey, Bytes input);
void kdf2(Key& t1, Key& t2, const Key& chainingKey, Bytes input);
void kdf3(Key& t1, Key& t2, Key& t3, const Key& chainingKey, Bytes input);

// X25519. Private keys are clamped on generation; dh() fails on an all-zero
// shared secret (a low-order public key).
Key generatePrivateKey();
void clampPrivateKey(Key& k);
Key publicKey(const Key& privateKey);
bool dh(Key& out, const Key& privateKey, const Key& publicKey);

// One ChaCha20-Poly1305 (IETF) context; not thread-safe, keep one per thread.
// The 96-bit nonce is 32 zero bits followed by the little-endian counter.
// One message of a batch under one key. For sealing, data[0..len) is the
// plaintext with room for the tag after it; for opening, len counts the
// ciphertext and its tag, and ok tells whether it authenticated.
struct AeadMessage {
  uint8_t* data;
  size_t len;
  uint64_t counter;
  bool ok;
};

class Aead {
 public:
  Aead();
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Encrypts data[0..len) in place and writes the tag to data[len..len+16).
  void seal(const Key& key, uint64_t counter, uint8_t* data, size_t len, Bytes ad = {});
  // data[0..len) is ciphertext followed by its tag (len >= 16); decrypts in
  // place. False when the tag does not authenticate.
  bool open(const Key& key, uint64_t counter, uint8_t* data, size_t len, Bytes ad = {});

  // The same for a run of messages under one key, without associated data;
  // the key is set once for the run. A message that fails to authenticate is
  // left as it arrived.
  void sealMany(const Key& key, std::span<AeadMessage> messages);
  void openMany(const Key& key, std::span<AeadMessage> messages);

 private:
  // Starts the keystream of one message at block 0 (a null key keeps the last one).
  void start(const Key* key, uint64_t counter);
  // Block 0 and whole blocks for len bytes into ks_; false when len is too long for it.
  bool keystream(const Key* key, uint64_t counter, size_t len);
  // For longer messages: block 0 alone (its first half keys the
  // authenticator), then the message through the same stream.
  void begin(const Key* key, uint64_t counter, uint8_t polyKey[64]);
  void crypt(uint8_t* data, size_t len);
  void tag(const uint8_t polyKey[32], Bytes ad, const uint8_t* cipher, size_t len, uint8_t out[kTagSize]);
  void sealOne(const Key* key, uint64_t counter, uint8_t* data, size_t len, Bytes ad);
  bool openOne(const Key* key, uint64_t counter, uint8_t* data, size_t plain, Bytes ad);
  // After each call: nothing of the key or the keystream stays in the
  // context (one is kept per thread, long after its keypair is destroyed).
  void forget(size_t longest);
  friend struct AeadInspector;  // tests look at what stays behind

  EVP_CIPHER_CTX* stream_;  // ChaCha20
  EVP_MAC_CTX* mac_;        // Poly1305, keyed afresh for every message
  std::unique_ptr<uint8_t[]> ks_;  // one message's keystream
};

// Handshake-sized helpers with a per-thread context.
void aeadSeal(uint8_t* out, const Key& key, uint64_t counter, Bytes plaintext, Bytes ad);
bool aeadOpen(uint8_t* out, const Key& key, uint64_t counter, Bytes ciphertext, Bytes ad);

// XChaCha20-Poly1305 for cookie replies.
void xaeadSeal(uint8_t* out, const Key& key, const std::array<uint8_t, kXNonceSize>& nonce, Bytes plaintext,
               Bytes ad);
bool xaeadOpen(uint8_t* out, const Key& key, const std::array<uint8_t, kXNonceSize>& nonce, Bytes ciphertext,
               Bytes ad);

}  // namespace halvex::wg
