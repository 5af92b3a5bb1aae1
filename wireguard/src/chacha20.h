// ChaCha20 keystream in the IETF layout (32-bit block counter, 96-bit nonce),
// many blocks at a time across vector lanes. The data path's packets are a
// few dozen blocks each, so both the per-call cost and the tail matter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace halvex::wg::chacha20 {

constexpr size_t kBlockSize = 64;
constexpr size_t kMaxBlocks = 16;

// Writes `blocks` (1..kMaxBlocks) keystream blocks, counters counter, counter+1, ..., to out.
void keystream(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, size_t blocks, uint8_t* out);

// XORs the keystream that starts at block `counter` into data[0..len).
// The counter must not wrap within len (true for any datagram).
void xorStream(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, uint8_t* data, size_t len);

// Blocks of different messages under one key, one per lane: block i uses
// state words 12..15 (counter, then the nonce's three words, little-endian)
// words[0][i]..words[3][i]. Writes count (1..kMaxBlocks) blocks to out.
void laneKeystream(const uint8_t key[32], const uint32_t words[4][kMaxBlocks], size_t count, uint8_t* out);

// data[0..n) ^= with[0..n), Width bytes at a time in vector registers.
template <size_t Width = 16>
inline void xorInto(uint8_t* data, const uint8_t* with, size_t n) {
  typedef uint8_t Chunk __attribute__((vector_size(Width)));
  size_t i = 0;
  for (; i + Width <= n; i += Width) {
    Chunk a, b;
    std::memcpy(&a, data + i, Width);
    std::memcpy(&b, with + i, Width);
    a ^= b;
    std::memcpy(data + i, &a, Width);
  }
  for (; i < n; ++i) data[i] ^= with[i];
}

// Every build of the above this CPU can run (the first is the one in use), so
// that tests cover each instruction set, not only the best one.
struct Variant {
  const char* name;
  void (*keystream)(const uint8_t* key, const uint8_t* nonce, uint32_t counter, size_t blocks, uint8_t* out);
  void (*xorStream)(const uint8_t* key, const uint8_t* nonce, uint32_t counter, uint8_t* data, size_t len);
  void (*lanes)(const uint8_t* key, const uint32_t words[4][kMaxBlocks], size_t count, uint8_t* out);
};
std::span<const Variant> variants();

}  // namespace halvex::wg::chacha20
