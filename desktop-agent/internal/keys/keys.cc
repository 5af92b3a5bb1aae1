/*
 * Makes, parses, formats and stores key pairs on top of libsodium. ParseBase64, FromPrivate and
 * Generate each run initSodium first, and LoadOrCreate reaches it through them. Both ways of
 * getting a pair, from new random bytes or from the text in the file, end in FromPrivate, so the
 * public key is derived each time and never read from disk.
 */
#include "keys/keys.h"

#include <sodium.h>

#include <mutex>

#include "base/files.h"

namespace halvex::keys {
namespace {

constexpr std::string_view kInvalidKey = "invalid WireGuard key";

Status initSodium() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] { rc = sodium_init(); });
  // rc is static, so a failure of the one real call is reported to later callers too. sodium_init
  // gives 1 when already initialised, so only a negative value is a failure.
  if (rc < 0) return fail("libsodium initialisation failed");
  return {};
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(space);
  return s.substr(first, last - first + 1);
}

}  // namespace

Key::Key(std::span<const uint8_t, kSize> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }

Key::~Key() { sodium_memzero(bytes_.data(), bytes_.size()); }

std::string Key::Base64() const {
  // 45 for 32 bytes: 44 characters and the terminator.
  constexpr size_t len = sodium_base64_ENCODED_LEN(kSize, sodium_base64_VARIANT_ORIGINAL);
  char buf[len];
  sodium_bin2base64(buf, len, bytes_.data(), bytes_.size(), sodium_base64_VARIANT_ORIGINAL);
  return std::string(buf);
}

std::string Key::Hex() const { return ToHex(bytes_); }

bool Key::IsZero() const { return sodium_is_zero(bytes_.data(), bytes_.size()) == 1; }

bool Key::operator==(const Key& other) const { return sodium_memcmp(bytes_.data(), other.bytes_.data(), kSize) == 0; }

Expected<Key> ParseBase64(std::string_view text) {
  if (auto st = initSodium(); !st) return fail(st.error());
  std::string_view t = trimSpace(text);
  // Room for one byte more than a key so that 33-byte inputs are seen as such.
  std::array<uint8_t, Key::kSize + 1> buf{};
  size_t n = 0;
  // With a null end pointer, leftover characters after the base64 make the call fail rather than
  // being ignored.
  int rc = sodium_base642bin(buf.data(), buf.size(), t.data(), t.size(), "\r\n", &n, nullptr,
                             sodium_base64_VARIANT_ORIGINAL);
  if (rc != 0 || n != Key::kSize) {
    sodium_memzero(buf.data(), buf.size());
    return fail(std::string(kInvalidKey));
  }
  Key k(std::span<const uint8_t, Key::kSize>(buf.data(), Key::kSize));
  sodium_memzero(buf.data(), buf.size());
  return k;
}

Expected<Pair> FromPrivate(const Key& privateKey) {
  if (auto st = initSodium(); !st) return fail(st.error());
  // The curve's base point, u = 9, in little-endian order: 9 and then 31 zero bytes.
  static constexpr std::array<uint8_t, 32> basePoint{9};
  std::array<uint8_t, Key::kSize> pub{};
  // X25519 clamps the scalar itself and refuses an all-zero result.
  if (crypto_scalarmult_curve25519(pub.data(), privateKey.data(), basePoint.data()) != 0)
    return fail("x25519: low order point");
  return Pair{privateKey, Key(pub)};
}

Expected<Pair> Generate() {
  if (auto st = initSodium(); !st) return fail(st.error());
  std::array<uint8_t, Key::kSize> b{};
  // libsodium's random source aborts the process rather than return weak bytes.
  randombytes_buf(b.data(), b.size());
  // Clamping: the low three bits and bit 255 are cleared and bit 254 is set, which leaves b[31]
  // from 64 to 127.
  b[0] &= 248;
  b[31] &= 127;
  b[31] |= 64;
  Key priv(b);
  sodium_memzero(b.data(), b.size());
  return FromPrivate(priv);
}

Expected<Pair> LoadOrCreate(const std::string& path) {
  auto content = readFile(path);
  if (!content) {
    // Only absence leads to a new key; another read error is returned, so an existing file is not
    // replaced.
    if (!isNotExist(content.error())) return fail(content.error());
    auto pair = Generate();
    if (!pair) return pair;
    std::string text = pair->Private.Base64();
    auto st = createFileExclusive(path, text, 0600);
    sodium_memzero(text.data(), text.size());
    // A pair whose file could not be written is not handed out.
    if (!st) return fail(st.error());
    return pair;
  }
  auto key = ParseBase64(*content);
  // key holds its own copy, so the text can be wiped whether or not it parsed.
  sodium_memzero(content->data(), content->size());
  if (!key) return fail(Error::wrap("device key " + path + " is corrupt", key.error()));
  return FromPrivate(*key);
}

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  // libsodium's encoder runs in constant time, which matters for private keys.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  // sodium_bin2hex writes a terminator, hence the extra byte: 32 bytes need 65 and leave 64.
  out.pop_back();
  return out;
}

}  // namespace halvex::keys
