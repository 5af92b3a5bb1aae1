/*
 * Checks the crypto wrappers against fixed vectors and against libsodium called directly, then
 * against themselves, batch against single calls. The AEAD tests work in place on buffers with
 * room for the tag, seal them, compare with the reference, and then open both genuine and altered
 * copies. AeadInspector reaches into a context after a call to show that the key and keystream are
 * gone. A last test covers the handshake timestamp's byte order.
 */
#include "crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "noise.h"
#include "uapi.h"

namespace halvex::wg {
namespace {

// Views the string without copying it. A temporary, as in text("abc"), lives to the end of the
// full expression, which is long enough for a direct call but not for a stored result.
Bytes text(const std::string& s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The parse result is dereferenced without a check, so hex must be a valid key.
Key keyOf(std::string_view hex) { return *keyFromHex(hex); }

TEST(Crypto, Blake2sMatchesRfc7693) {
  EXPECT_EQ(toHex(bytes(hash({text("abc")}))), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts are concatenated, not hashed separately.
  EXPECT_EQ(hash({text("a"), text("bc")}), hash({text("abc")}));
}

TEST(Crypto, KeyedMacAndHmacMatchIndependentImplementation) {
  const std::string key(32, 'k');
  EXPECT_EQ(toHex(bytes(mac(text(key), text("abc")))), "da5b50d8f2073c6d2bc49dc3f556bde3");
  EXPECT_EQ(toHex(bytes(hmac(text(key), {text("abc")}))),
            "b70725d70c7e0930deea9820c9ef327868469e10a6c471d12e18d4c8fff0bc63");
}

TEST(Crypto, KdfOutputsChainAsHkdf) {
  Key ck{};
  for (size_t i = 0; i < ck.size(); ++i) ck[i] = static_cast<uint8_t>(i);
  Key t1{}, t2{}, t3{};
  kdf3(t1, t2, t3, ck, text("input"));
  EXPECT_EQ(toHex(bytes(t1)), "87b7f70b24183c6db5dc4f6d9f4c47cdb203321aa2a0bef714896adb3107a040");
  EXPECT_EQ(toHex(bytes(t2)), "538a02e1eb2e31b7e4d4b82476d1fe2acf50085d3fb584537279195f5d1f5824");
  EXPECT_EQ(toHex(bytes(t3)), "9ad858025593be88de0f9442a589cfe84a88dc19e4753d93684d1c5efc4837f9");
  Key o1{}, o2{};
  // kdf2 stops one step earlier in the same chain, so its outputs must equal the first two of
  // kdf3.
  kdf2(o1, o2, ck, text("input"));
  EXPECT_EQ(o1, t1);
  EXPECT_EQ(o2, t2);
  // The output may alias the chaining key, as the handshake uses it.
  kdf1(ck, ck, text("input"));
  // Aliasing works because kdf reads the chaining key only for its first HMAC, before it writes
  // any output.
  EXPECT_EQ(ck, t1);
}

TEST(Crypto, X25519MatchesRfc7748) {
  const Key alice = keyOf("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bob = keyOf("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(toHex(bytes(publicKey(alice))), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(toHex(bytes(publicKey(bob))), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key s1{}, s2{};
  ASSERT_TRUE(dh(s1, alice, publicKey(bob)));
  ASSERT_TRUE(dh(s2, bob, publicKey(alice)));
  EXPECT_EQ(toHex(bytes(s1)), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Both sides must reach the same secret, each from its own private key and the other's public
  // key.
  EXPECT_EQ(s1, s2);
}

TEST(Crypto, DhRefusesLowOrderPoint) {
  Key zero{}, out{};
  // An all-zero point gives an all-zero shared secret whatever the private key, and dh reports
  // that as failure.
  EXPECT_FALSE(dh(out, generatePrivateKey(), zero));
}

TEST(Crypto, GeneratedKeysAreClampedAndDistinct) {
  Key a = generatePrivateKey(), b = generatePrivateKey();
  EXPECT_NE(a, b);
  // Clamping clears the low three bits of the first byte; in the last byte it clears bit 7 and
  // sets bit 6, so masking with 0xc0 leaves 0x40.
  EXPECT_EQ(a[0] & 7, 0);
  EXPECT_EQ(a[31] & 0xc0, 0x40);
}

TEST(Crypto, AeadAgreesWithLibsodiumAndRejectsTampering) {
  Key key{};
  randomBytes(key);
  const std::string plain = "an IP packet of some length, not a multiple of sixteen";
  const std::string ad = "associated";
  // Eight different bytes, so a wrong byte order in the nonce would change the result.
  const uint64_t counter = 0x0102030405060708ULL;

  std::vector<uint8_t> buf(plain.begin(), plain.end());
  buf.resize(plain.size() + kTagSize);
  Aead aead;
  aead.seal(key, counter, buf.data(), plain.size(), text(ad));

  // Same nonce layout: 32 zero bits, then the counter little-endian.
  uint8_t nonce[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  std::vector<uint8_t> ref(plain.size() + kTagSize);
  unsigned long long refLen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(ref.data(), &refLen, reinterpret_cast<const uint8_t*>(plain.data()),
                                            plain.size(), reinterpret_cast<const uint8_t*>(ad.data()), ad.size(),
                                            nullptr, nonce, key.data());
  // Compares ciphertext and tag together, since the tag directly follows the 54 bytes of text.
  EXPECT_EQ(buf, ref);

  std::vector<uint8_t> copy = buf;
  ASSERT_TRUE(aead.open(key, counter, copy.data(), copy.size(), text(ad)));
  EXPECT_EQ(std::string(copy.begin(), copy.begin() + static_cast<long>(plain.size())), plain);

  struct Case {
    const char* what;
    size_t flipByte;
    uint64_t counter;
    std::string ad;
  };
  // SIZE_MAX means no byte is flipped and only the counter or associated data differs.
  // plain.size() + 2 lands on the third byte of the tag.
  for (const Case& c : {Case{"ciphertext bit", 3, counter, ad}, Case{"tag bit", plain.size() + 2, counter, ad},
                        Case{"other counter", SIZE_MAX, counter + 1, ad}, Case{"other ad", SIZE_MAX, counter, "x"}}) {
    std::vector<uint8_t> t = buf;
    if (c.flipByte != SIZE_MAX) t[c.flipByte] ^= 1;
    EXPECT_FALSE(aead.open(key, c.counter, t.data(), t.size(), text(c.ad))) << c.what;
  }
}

// Lengths around keystream block boundaries, the 16-byte padding, datagram
// sizes, and past the largest keystream computed in one go (64 KiB).
constexpr size_t kLengths[] = {0,    1,    15,   16,   17,   63,   64,    65,    191,   192,  193,  255,
                               256,  257,  447,  448,  449,  511,  512,   513,   959,   960,  961,  1023,
                               1024, 1025, 1360, 1424, 1440, 1984, 2047,  2048,  2049,  4096, 9000, 65535,
                               65536, 65537, 70000};

// Multiplying by 131 alone would repeat every 256 bytes. The i >> 8 term shifts each such stretch:
// byte 0 is seed, byte 256 is seed + 1, so keystream or data taken from the wrong offset shows up.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 131 + (i >> 8));
  return v;
}

// Lengths up to 65536 take the path with a precomputed keystream; 65537 and 70000 take the
// streaming one. Both must give the same bytes as libsodium.
TEST(Crypto, AeadMatchesLibsodiumAtEveryLengthAndLeavesForgeriesUntouched) {
  Key key{};
  randomBytes(key);
  const uint64_t counter = 0x1122334455667788ULL;
  const uint8_t nonce[12] = {0, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  Aead aead;
  // No associated data, 13 bytes that need three zero bytes of padding, and 32 that need none.
  for (size_t adLen : {size_t{0}, size_t{13}, size_t{32}}) {
    const std::vector<uint8_t> ad = pattern(adLen, 77);
    for (size_t len : kLengths) {
      const std::vector<uint8_t> plain = pattern(len, 5);
      std::vector<uint8_t> ref(len + kTagSize);
      unsigned long long refLen = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(ref.data(), &refLen, plain.data(), len, ad.data(), adLen, nullptr,
                                                nonce, key.data());
      std::vector<uint8_t> buf = plain;
      buf.resize(len + kTagSize);
      aead.seal(key, counter, buf.data(), len, Bytes(ad));
      ASSERT_EQ(buf, ref) << "seal, length " << len << ", ad " << adLen;

      // Decrypts buf in place, so from here on the forgeries are made from ref, which still holds
      // the ciphertext.
      ASSERT_TRUE(aead.open(key, counter, buf.data(), buf.size(), Bytes(ad))) << len;
      ASSERT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin())) << "open, length " << len;

      // A flipped bit anywhere, in the message or its tag: refused, and the
      // buffer still holds exactly what arrived.
      for (size_t flip : {size_t{0}, len / 2, len + kTagSize - 1}) {
        if (flip >= ref.size()) continue;
        std::vector<uint8_t> forged = ref;
        forged[flip] ^= 0x40;
        const std::vector<uint8_t> arrived = forged;
        EXPECT_FALSE(aead.open(key, counter, forged.data(), forged.size(), Bytes(ad))) << len << " flip " << flip;
        EXPECT_EQ(forged, arrived) << len << " flip " << flip;
      }
    }
  }
}

// A run mixing every length, with forgeries and a message shorter than a tag
// among them: the same as one message at a time.
TEST(Crypto, AeadBatchesMatchOneByOne) {
  Key key{};
  randomBytes(key);
  std::vector<std::vector<uint8_t>> plains;
  for (int round = 0; round < 3; ++round) {
    // Seeds run 0 to 38, 79 to 117 and 158 to 196 over the three rounds, so no two messages share
    // one and a mix-up between messages of equal length is noticed.
    for (size_t len : kLengths) plains.push_back(pattern(len, static_cast<uint8_t>(round * 40 + plains.size())));
  }
  // Message 16 is the first with counter 0x100000000.
  const uint64_t first = 0xfffffff0ULL;  // the counter's high word changes within the batch
  std::vector<std::vector<uint8_t>> bufs;
  std::vector<AeadMessage> batch;
  for (size_t i = 0; i < plains.size(); ++i) {
    bufs.push_back(plains[i]);
    bufs.back().resize(plains[i].size() + kTagSize);
  }
  // The batch holds raw pointers into bufs, so those buffers must not be resized while it is in
  // use. For sealing, len leaves out the tag; for opening below it includes it.
  for (size_t i = 0; i < plains.size(); ++i) batch.push_back({bufs[i].data(), plains[i].size(), first + i, false});
  Aead aead;
  aead.sealMany(key, batch);
  for (size_t i = 0; i < plains.size(); ++i) {
    std::vector<uint8_t> one = plains[i];
    one.resize(plains[i].size() + kTagSize);
    aead.seal(key, first + i, one.data(), plains[i].size());
    ASSERT_EQ(bufs[i], one) << "message " << i << ", length " << plains[i].size();
  }

  // Message 0 is among the forged ones. It is also the one that sets the key for the run, so the
  // messages after it show that a refusal does not lose the key. For an empty message the flipped
  // byte, 16 / 2 = 8, lies in the tag.
  for (size_t i = 0; i < bufs.size(); i += 5) bufs[i][bufs[i].size() / 2] ^= 1;  // forged
  const std::vector<std::vector<uint8_t>> arrived = bufs;
  batch.clear();
  for (size_t i = 0; i < bufs.size(); ++i) batch.push_back({bufs[i].data(), bufs[i].size(), first + i, false});
  std::vector<uint8_t> tooShort(kTagSize - 1, 0);
  // ok starts as true, so the final check proves that openMany writes false for a message too
  // short to hold a tag.
  batch.push_back({tooShort.data(), tooShort.size(), 0, true});
  aead.openMany(key, batch);
  for (size_t i = 0; i < plains.size(); ++i) {
    if (i % 5 == 0) {
      EXPECT_FALSE(batch[i].ok) << i;
      EXPECT_EQ(bufs[i], arrived[i]) << "a forgery must be left as it arrived, message " << i;
    } else {
      ASSERT_TRUE(batch[i].ok) << i;
      EXPECT_TRUE(std::equal(plains[i].begin(), plains[i].end(), bufs[i].begin())) << "message " << i;
    }
  }
  EXPECT_FALSE(batch.back().ok);
}

}  // namespace

// What an Aead keeps between calls, looked at from inside.
struct AeadInspector {
  // The first n bytes of the keystream buffer.
  static std::vector<uint8_t> buffer(const Aead& a, size_t n) { return {a.ks_.get(), a.ks_.get() + n}; }
  // Block 0 of message `counter` under the key the context still holds.
  static std::vector<uint8_t> blockWithKeptKey(Aead& a, uint64_t counter) {
    // A null key keeps whatever key the context has and sets only the IV. Encrypting zeros then
    // yields the bare keystream, which reveals which key that is.
    a.start(nullptr, counter);
    std::vector<uint8_t> zeros(64, 0), out(64);
    int outl = 0;
    EVP_EncryptUpdate(a.stream_, out.data(), &outl, zeros.data(), 64);
    return out;
  }
};

namespace {

// The reference for blockWithKeptKey, from libsodium: four zero bytes, then the counter
// little-endian, starting at block 0.
std::vector<uint8_t> chachaBlock0(const Key& key, uint64_t counter) {
  uint8_t nonce[12] = {};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  std::vector<uint8_t> out(64);
  crypto_stream_chacha20_ietf(out.data(), out.size(), nonce, key.data());
  return out;
}

// The context is kept per thread long after a keypair is destroyed: after
// every call, neither the key nor any of the keystream may stay in it.
TEST(Crypto, NoKeyOrKeystreamStaysBehindAfterAnyCall) {
  Key key{};
  randomBytes(key);
  const Key zero{};
  constexpr size_t kLen = 1500;
  // Block 0 plus 1500 bytes rounded up to 24 whole blocks. The 1516 bytes that open receives round
  // to the same 1536.
  const size_t cover = 64 + 1536;
  struct Call {
    const char* name;
    void (*run)(Aead&, const Key&, std::vector<uint8_t>&);
  };
  const Call calls[] = {
      {"seal", [](Aead& a, const Key& k, std::vector<uint8_t>& b) { a.seal(k, 7, b.data(), kLen); }},
      {"open", [](Aead& a, const Key& k, std::vector<uint8_t>& b) { (void)a.open(k, 7, b.data(), b.size()); }},
      {"sealMany",
       [](Aead& a, const Key& k, std::vector<uint8_t>& b) {
         // The wipe has to reach the longest message of the run, not just the first 100 bytes.
         AeadMessage m[2] = {{b.data(), 100, 6, false}, {b.data(), kLen, 7, false}};
         a.sealMany(k, m);
       }},
      {"openMany",
       [](Aead& a, const Key& k, std::vector<uint8_t>& b) {
         AeadMessage m[1] = {{b.data(), b.size(), 7, false}};
         a.openMany(k, m);
       }},
  };
  for (const Call& c : calls) {
    // A new context for each call, so that anything left behind comes from that call alone.
    Aead aead;
    std::vector<uint8_t> buf(kLen + kTagSize, 0x5a);
    c.run(aead, key, buf);
    const auto left = AeadInspector::buffer(aead, cover);
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](uint8_t b) { return b == 0; })) << c.name << ": keystream left";
    const auto block = AeadInspector::blockWithKeptKey(aead, 9);
    EXPECT_NE(block, chachaBlock0(key, 9)) << c.name << ": the key stays in the context";
    // forget sets an all-zero key in place of the real one, so the kept key must produce the zero
    // key's keystream.
    EXPECT_EQ(block, chachaBlock0(zero, 9)) << c.name;
  }
}

TEST(Crypto, Tai64nIsBigEndianLabelAndIncreases) {
  using namespace std::chrono;
  const system_clock::time_point t{seconds(1700000000) + milliseconds(500)};
  Tai64n a = tai64n(t);
  // 2^62 + 10 + seconds, big-endian.
  const uint64_t label = 0x400000000000000aULL + 1700000000ULL;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(a[i], static_cast<uint8_t>(label >> (56 - 8 * i))) << i;
  // Both times fall within the same second, at .5 and .6, so the label is equal and the order must
  // come from the bytes after it.
  Tai64n b = tai64n(t + milliseconds(100));
  EXPECT_LT(std::memcmp(a.data(), b.data(), a.size()), 0);
}

}  // namespace
}  // namespace halvex::wg
