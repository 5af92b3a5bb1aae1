#pragma once
// WireGuard keys (Curve25519, 32 bytes) and the device's key pair file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvex::keys {

// A 32-byte key. A value type: copies are cheap, and every copy wipes its
// bytes when it goes away so private keys do not linger in freed memory.
class Key {
 public:
  static constexpr size_t kSize = 32;

  Key() = default;  // all zero bytes
  explicit Key(std::span<const uint8_t, kSize> bytes);
  Key(const Key& other) = default;
  Key& operator=(const Key& other) = default;
  ~Key();

  // Standard base64 with padding: 44 characters.
  std::string Base64() const;
  // 64 lowercase hexadecimal digits.
  std::string Hex() const;

  const uint8_t* data() const { return bytes_.data(); }
  std::span<const uint8_t, kSize> bytes() const { return bytes_; }
  bool IsZero() const;

  // Constant-time comparison.
  bool operator==(const Key& other) const;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

struct Pair {
  Key Private;
  Key Public;
};

// Trims white space around the text, then decodes standard base64 with
// padding (CR and LF inside are skipped). Anything that is not exactly 32
// bytes gives "invalid WireGuard key".
Expected<Key> ParseBase64(std::string_view text);

// The pair of a private key as given (not clamped here) and its X25519 public key.
Expected<Pair> FromPrivate(const Key& privateKey);

// A new random, clamped private key and its public key.
Expected<Pair> Generate();

// Reads the private key at path; creates the file (0600, exclusively, flushed)
// with a new key when it does not exist. A corrupt file is reported, never replaced.
Expected<Pair> LoadOrCreate(const std::string& path);

// SHA-256 digest of bytes.
std::array<uint8_t, 32> Sha256(std::span<const uint8_t> bytes);
// Lowercase hexadecimal form of bytes.
std::string ToHex(std::span<const uint8_t> bytes);

}  // namespace halvex::keys
