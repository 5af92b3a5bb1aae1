/*
 * Produces ChaCha20 keystream for up to 16 blocks at a time, one 64-byte block per vector lane,
 * and either stores it or XORs it into a message. A public call goes through the first entry of a
 * table built once from the CPU's features, into a wrapper compiled for that instruction set, then
 * into an inlined body that picks 4, 8 or 16 lanes. There the rounds run on all lanes together,
 * and a transpose puts each block's words side by side in memory. The table is the one piece of
 * shared state and is only read after it is built.
 */
#include "chacha20.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

// The vector helpers are all inlined into one function per instruction set,
// so no vector crosses a call boundary whose ABI the warning is about.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wunknown-warning-option"
#endif
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace halvex::wg::chacha20 {
namespace {

// Key, nonce and keystream are moved with plain memcpy and no byte swaps, while the cipher defines
// its words as little-endian. A big-endian host would compute a different stream.
static_assert(std::endian::native == std::endian::little, "keystream words are stored in host order");

// The state as the RFC lays it out, counter word left at zero.
struct Input {
  uint32_t w[16];
  Input(const uint8_t key[32], const uint8_t nonce[12]) {
    w[0] = 0x61707865;
    w[1] = 0x3320646e;
    w[2] = 0x79622d32;
    w[3] = 0x6b206574;
    std::memcpy(w + 4, key, 32);
    // Stays zero because the counter differs per lane: core() takes words 12 to 15 as vector
    // arguments and reads only w[0] to w[11] from here.
    w[12] = 0;
    std::memcpy(w + 13, nonce, 12);
  }
};

// Evaluates x twice, and n must lie in 1..31, since a shift by 32 is undefined. On vectors it
// rotates every lane separately.
#define HX_ROTL(x, n) (((x) << (n)) | ((x) >> (32 - (n))))
#define HX_QR(a, b, c, d) \
  a += b;                 \
  d ^= a;                 \
  d = HX_ROTL(d, 16);     \
  c += d;                 \
  b ^= c;                 \
  b = HX_ROTL(b, 12);     \
  a += b;                 \
  d ^= a;                 \
  d = HX_ROTL(d, 8);      \
  c += d;                 \
  b ^= c;                 \
  b = HX_ROTL(b, 7);

template <int L>
struct Lanes {
  typedef uint32_t Vec __attribute__((vector_size(4 * L)));
};

// Interleaves within each 128-bit lane, as the x86 unpack instructions do.
enum Pattern { kLo32, kHi32, kLo64, kHi64 };

// Index for __builtin_shufflevector: 0..lanes-1 picks from the first vector, lanes..2*lanes-1 from
// the second. With 8 lanes, kLo32 and i = 5, base is 4 and pos is 1, giving 8 + 4 + 0 = 12, which
// is element 4 of the second vector.
constexpr int patternIndex(int lanes, Pattern p, int i) {
  const int base = i & ~3, pos = i & 3;
  switch (p) {
    case kLo32: return (pos & 1 ? lanes : 0) + base + pos / 2;
    case kHi32: return (pos & 1 ? lanes : 0) + base + 2 + pos / 2;
    case kLo64: return (pos & 2 ? lanes : 0) + base + (pos & 1);
    case kHi64: return (pos & 2 ? lanes : 0) + base + 2 + (pos & 1);
  }
  return 0;
}

template <int L, Pattern P, class Vec, size_t... I>
[[gnu::always_inline]] inline Vec shuffleWith(Vec a, Vec b, std::index_sequence<I...>) {
  // The builtin accepts only constant indices, so they come from expanding a pack rather than from
  // a loop.
  return __builtin_shufflevector(a, b, patternIndex(L, P, static_cast<int>(I))...);
}

template <int L, Pattern P, class Vec>
[[gnu::always_inline]] inline Vec shuffle(Vec a, Vec b) {
  return shuffleWith<L, P>(a, b, std::make_index_sequence<L>());
}

// Words 4g..4g+3 of all L blocks, word-major in the registers, to their
// places in block-major memory: 4x4 transposes within each 128-bit lane,
// then each lane's 16 bytes straight to its block.
template <int L, class Vec>
[[gnu::always_inline]] inline void transposeGroup(uint8_t* ks, int g, Vec a, Vec b, Vec c, Vec d) {
  // Within one 128-bit lane, t0 is a0 b0 a1 b1 and t2 is c0 d0 c1 d1, so their low halves join to
  // a0 b0 c0 d0: four consecutive words of one block.
  const Vec t0 = shuffle<L, kLo32>(a, b), t1 = shuffle<L, kHi32>(a, b);
  const Vec t2 = shuffle<L, kLo32>(c, d), t3 = shuffle<L, kHi32>(c, d);
  const Vec u[4] = {shuffle<L, kLo64>(t0, t2), shuffle<L, kHi64>(t0, t2), shuffle<L, kLo64>(t1, t3),
                    shuffle<L, kHi64>(t1, t3)};
  for (int j = 0; j < 4; ++j) {
    for (int k = 0; k < L / 4; ++k) {
      // 128-bit lane k of u[j] belongs to block 4k + j. For j = 1, k = 1, g = 2 that is block 5,
      // and its words 8 to 11 go to offset 5 * 64 + 32 = 352.
      std::memcpy(ks + (4 * k + j) * 64 + g * 16, reinterpret_cast<const uint8_t*>(&u[j]) + 16 * k, 16);
    }
  }
}

// L blocks, one per lane, under one key: lane i's counter and nonce words
// (state words 12 to 15) are c12[i]..c15[i]. Written block after block to ks.
template <int L, class Vec = typename Lanes<L>::Vec>
[[gnu::always_inline]] inline void core(const Input& in, Vec c12, Vec c13, Vec c14, Vec c15, uint8_t* ks) {
  // Adding a scalar to a zero vector copies it into every lane, so all blocks start from the same
  // constants and key.
  Vec x0 = Vec{} + in.w[0], x1 = Vec{} + in.w[1], x2 = Vec{} + in.w[2], x3 = Vec{} + in.w[3];
  Vec x4 = Vec{} + in.w[4], x5 = Vec{} + in.w[5], x6 = Vec{} + in.w[6], x7 = Vec{} + in.w[7];
  Vec x8 = Vec{} + in.w[8], x9 = Vec{} + in.w[9], x10 = Vec{} + in.w[10], x11 = Vec{} + in.w[11];
  Vec x12 = c12, x13 = c13, x14 = c14, x15 = c15;
  // Ten double rounds make the cipher's 20: the first four quarter rounds work on columns, the
  // last four on diagonals.
  for (int r = 0; r < 10; ++r) {
    HX_QR(x0, x4, x8, x12)
    HX_QR(x1, x5, x9, x13)
    HX_QR(x2, x6, x10, x14)
    HX_QR(x3, x7, x11, x15)
    HX_QR(x0, x5, x10, x15)
    HX_QR(x1, x6, x11, x12)
    HX_QR(x2, x7, x8, x13)
    HX_QR(x3, x4, x9, x14)
  }
  x0 += in.w[0], x1 += in.w[1], x2 += in.w[2], x3 += in.w[3];
  x4 += in.w[4], x5 += in.w[5], x6 += in.w[6], x7 += in.w[7];
  x8 += in.w[8], x9 += in.w[9], x10 += in.w[10], x11 += in.w[11];
  // The starting state is added back, and for these words that means the per-lane arguments, not
  // in.w.
  x12 += c12, x13 += c13, x14 += c14, x15 += c15;
  transposeGroup<L>(ks, 0, x0, x1, x2, x3);
  transposeGroup<L>(ks, 1, x4, x5, x6, x7);
  transposeGroup<L>(ks, 2, x8, x9, x10, x11);
  transposeGroup<L>(ks, 3, x12, x13, x14, x15);
}

// L consecutive blocks of one message from `counter` on. With data, the first
// n bytes of their keystream are XORed into it; otherwise all of it goes to out.
template <int L>
[[gnu::always_inline]] inline void blocks(const Input& in, uint32_t counter, uint8_t* data, size_t n, uint8_t* out) {
  using Vec = typename Lanes<L>::Vec;
  Vec lane;
  for (int i = 0; i < L; ++i) lane[i] = static_cast<uint32_t>(i);
  // Lane i gets counter + i modulo 2^32; counter 7 with 4 lanes gives 7, 8, 9, 10.
  lane += counter;
  alignas(64) uint8_t ks[L * 64];
  core<L>(in, lane, Vec{} + in.w[13], Vec{} + in.w[14], Vec{} + in.w[15], ks);
  if (!data) {
    // Copies all L blocks however few were asked for, so out needs L * 64 bytes.
    std::memcpy(out, ks, sizeof ks);
    return;
  }
  // n never exceeds sizeof ks, because pass() picks a width that covers it.
  xorInto<64>(data, ks, n);
}

// Blocks of different messages under one key, `count` (1..16) of them.
template <int L>
[[gnu::always_inline]] inline void laneBlocks(const Input& in, const uint32_t words[4][kMaxBlocks], size_t count,
                                              uint8_t* out) {
  using Vec = typename Lanes<L>::Vec;
  Vec c[4];
  // Loads L words from each row even when count is smaller: 5 blocks read 8 words per row, and the
  // three surplus lanes are computed and then dropped.
  for (int k = 0; k < 4; ++k) std::memcpy(&c[k], words[k], sizeof(Vec));
  if (count == L) {
    core<L>(in, c[0], c[1], c[2], c[3], out);
    return;
  }
  // A partly used vector goes through a local buffer, so out needs room for count blocks only.
  alignas(64) uint8_t ks[L * 64];
  core<L>(in, c[0], c[1], c[2], c[3], ks);
  std::memcpy(out, ks, count * kBlockSize);
}

#undef HX_QR
#undef HX_ROTL

// One pass over up to 16 blocks with the narrowest vectors that cover them.
[[gnu::always_inline]] inline void pass(const Input& in, uint32_t counter, size_t nblocks, uint8_t* data, size_t n,
                                        uint8_t* out) {
  if (nblocks > 8) {
    blocks<16>(in, counter, data, n, out);
  } else if (nblocks > 4) {
    blocks<8>(in, counter, data, n, out);
  } else {
    blocks<4>(in, counter, data, n, out);
  }
}

[[gnu::always_inline]] inline void keystreamBody(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter,
                                                 size_t nblocks, uint8_t* out) {
  const Input in(key, nonce);
  // Full size because pass() writes whole vectors: 5 blocks fill 512 bytes here, of which 320
  // reach the caller. nblocks must already be within kMaxBlocks.
  alignas(64) uint8_t all[kMaxBlocks * kBlockSize];
  pass(in, counter, nblocks, nullptr, 0, all);
  std::memcpy(out, all, nblocks * kBlockSize);
}

[[gnu::always_inline]] inline void xorBody(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter,
                                           uint8_t* data, size_t len) {
  const Input in(key, nonce);
  // For 1100 bytes the first pass takes 1024 bytes as 16 blocks, the second the other 76 as 2
  // blocks with the counter 16 higher. Only the last pass can end inside a block, so no keystream
  // is skipped between passes.
  while (len > 0) {
    const size_t n = len < kMaxBlocks * kBlockSize ? len : kMaxBlocks * kBlockSize;
    const size_t nblocks = (n + kBlockSize - 1) / kBlockSize;
    pass(in, counter, nblocks, data, n, nullptr);
    counter += static_cast<uint32_t>(nblocks);
    data += n;
    len -= n;
  }
}

[[gnu::always_inline]] inline void lanesBody(const uint8_t key[32], const uint32_t words[4][kMaxBlocks], size_t count,
                                             uint8_t* out) {
  // Only fills the constructor's parameter; laneBlocks() takes the counter and nonce words from
  // `words`.
  const uint8_t noNonce[12] = {};
  const Input in(key, noNonce);
  if (count > 8) {
    laneBlocks<16>(in, words, count, out);
  } else if (count > 4) {
    laneBlocks<8>(in, words, count, out);
  } else {
    laneBlocks<4>(in, words, count, out);
  }
}

// x86-64: the same code built for AVX-512, AVX2 and the baseline, picked once
// by what the CPU has. Elsewhere the compiler's own vector lowering.
#if defined(__x86_64__) && defined(__GNUC__)
#define HX_VARIANT(suffix, isa)                                                                              \
  __attribute__((target(isa))) void keystream##suffix(const uint8_t* key, const uint8_t* nonce,              \
                                                         uint32_t counter, size_t nblocks, uint8_t* out) {      \
    keystreamBody(key, nonce, counter, nblocks, out);                                                           \
  }                                                                                                             \
  __attribute__((target(isa))) void xor##suffix(const uint8_t* key, const uint8_t* nonce, uint32_t counter, \
                                                   uint8_t* data, size_t len) {                                 \
    xorBody(key, nonce, counter, data, len);                                                                    \
  }                                                                                                             \
  __attribute__((target(isa))) void lanes##suffix(const uint8_t* key, const uint32_t words[4][kMaxBlocks],      \
                                                  size_t count, uint8_t* out) {                                 \
    lanesBody(key, words, count, out);                                                                          \
  }
// The inlined bodies are compiled with each wrapper's target, so a wrapper may run only after the
// matching CPU check, or it can hit an illegal instruction.
HX_VARIANT(Avx512, "avx512f")
HX_VARIANT(Avx2, "avx2")
#undef HX_VARIANT
#endif

void keystreamBase(const uint8_t* key, const uint8_t* nonce, uint32_t counter, size_t nblocks, uint8_t* out) {
  keystreamBody(key, nonce, counter, nblocks, out);
}
void xorBase(const uint8_t* key, const uint8_t* nonce, uint32_t counter, uint8_t* data, size_t len) {
  xorBody(key, nonce, counter, data, len);
}
void lanesBase(const uint8_t* key, const uint32_t words[4][kMaxBlocks], size_t count, uint8_t* out) {
  lanesBody(key, words, count, out);
}

// Best first.
struct Variants {
  Variant list[3];
  size_t count = 0;
  Variants() {
#if defined(__x86_64__) && defined(__GNUC__)
    // Needed in case the table is first built during static initialisation, before the runtime has
    // filled in its CPU data.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) list[count++] = {"avx512f", keystreamAvx512, xorAvx512, lanesAvx512};
    if (__builtin_cpu_supports("avx2")) list[count++] = {"avx2", keystreamAvx2, xorAvx2, lanesAvx2};
#endif
    // Added unconditionally and last, so list[0] always exists and is the baseline only when
    // nothing better is supported.
    list[count++] = {"baseline", keystreamBase, xorBase, lanesBase};
  }
};

const Variants& all() {
  // Built on the first call; the language makes that initialisation thread-safe.
  static const Variants v;
  return v;
}

}  // namespace

void keystream(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, size_t blocks, uint8_t* out) {
  if (blocks == 0) return;
  // A larger request is cut without notice: asking for 20 blocks writes 16 and leaves the rest of
  // out untouched.
  if (blocks > kMaxBlocks) blocks = kMaxBlocks;
  all().list[0].keystream(key, nonce, counter, blocks, out);
}

// Each call starts at the beginning of block `counter`. A message processed in pieces must be cut
// at multiples of 64 bytes with the counter moved on to match, by 2 after 128 bytes.
void xorStream(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, uint8_t* data, size_t len) {
  if (len > 0) all().list[0].xorStream(key, nonce, counter, data, len);
}

// Block i uses words[0][i] to words[3][i] as state words 12 to 15 and lands at out + 64 * i.
// Counts above kMaxBlocks are cut to it.
void laneKeystream(const uint8_t key[32], const uint32_t words[4][kMaxBlocks], size_t count, uint8_t* out) {
  if (count > 0) all().list[0].lanes(key, words, std::min(count, kMaxBlocks), out);
}

// The span points into the static table, so it stays valid after the call, and it lists only what
// this CPU can run.
std::span<const Variant> variants() { return std::span<const Variant>(all().list, all().count); }

}  // namespace halvex::wg::chacha20
