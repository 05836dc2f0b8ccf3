#include "files/sha256_lanes.h"

#include <algorithm>
#include <cstring>
#include <openssl/evp.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <stdexcept>

namespace velmora {

namespace {

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

void hashOneByOne(std::span<const std::span<const std::uint8_t>> messages,
                  std::span<std::array<std::uint8_t, 32>> out) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    unsigned int length = 0;
    if (EVP_Digest(messages[i].data(), messages[i].size(), out[i].data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != 32) {
      throw std::runtime_error("OpenSSL SHA-256 failed");
    }
  }
}

#if defined(__x86_64__)

// The 16 big-endian words of each lane's block, word t of every lane in w[t].
template <class V, int N>
[[gnu::always_inline]] inline void loadWords(V (&w)[16], const std::uint8_t* const* blocks) {
#pragma GCC unroll 16
  for (int t = 0; t < 16; ++t) {
#pragma GCC unroll 16
    for (int lane = 0; lane < N; ++lane) {
      std::uint32_t word;
      std::memcpy(&word, blocks[lane] + 4 * t, 4);
      w[t][lane] = __builtin_bswap32(word);
    }
  }
}

// One 64-byte block into each lane's state; V holds one 32-bit word of every lane, w the block's
// words as loadWords gives them. state is [word][lane], as the driver keeps it.
template <class V, int N>
[[gnu::always_inline]] inline void compressLanes(std::uint32_t (&state)[8][N], V (&w)[16]) {
// A macro, not a function: a vector passed by value would change the calling convention.
#define rotr(x, n) (((x) >> (n)) | ((x) << (32 - (n))))
  V s[8];
  for (int i = 0; i < 8; ++i) std::memcpy(&s[i], state[i], sizeof(V));
  V a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
  // Unrolled, so that the schedule's words stay in registers.
#pragma GCC unroll 64
  for (int t = 0; t < 64; ++t) {
    V word;
    if (t < 16) {
      word = w[t];
    } else {
      const V w15 = w[(t - 15) & 15];
      const V w2 = w[(t - 2) & 15];
      const V s0 = rotr(w15, 7) ^ rotr(w15, 18) ^ (w15 >> 3);
      const V s1 = rotr(w2, 17) ^ rotr(w2, 19) ^ (w2 >> 10);
      word = w[t & 15] = w[t & 15] + s0 + w[(t - 7) & 15] + s1;
    }
    const V t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[t] + word;
    const V t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  s[0] += a, s[1] += b, s[2] += c, s[3] += d, s[4] += e, s[5] += f, s[6] += g, s[7] += h;
  for (int i = 0; i < 8; ++i) std::memcpy(state[i], &s[i], sizeof(V));
#undef rotr
}

typedef std::uint32_t Lanes8 __attribute__((vector_size(32)));
typedef std::uint32_t Lanes16 __attribute__((vector_size(64)));

__attribute__((target("avx2"))) void compress8(std::uint32_t (&state)[8][8], const std::uint8_t* const* blocks) {
  Lanes8 w[16];
  loadWords<Lanes8, 8>(w, blocks);
  compressLanes<Lanes8, 8>(state, w);
}

// GCC 12's unpack intrinsics start from a deliberately undefined vector, which it then warns of.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The 16 blocks as a 16 by 16 matrix of words, transposed: whole-block loads and 64 shuffles
// instead of 256 word inserts, which took a sixth of the hashing's instructions.
__attribute__((target("avx512f"))) void compress16(std::uint32_t (&state)[8][16], const std::uint8_t* const* blocks) {
  __m512i rows[16];
  for (int lane = 0; lane < 16; ++lane) rows[lane] = _mm512_loadu_si512(blocks[lane]);
  // Within each 128-bit lane j, a 4 by 4 transpose of each group g of four rows: b[g][k] holds
  // word 4j+k of rows 4g..4g+3 in lane j.
  __m512i b[4][4];
  for (int g = 0; g < 4; ++g) {
    const __m512i a0 = _mm512_unpacklo_epi32(rows[4 * g], rows[4 * g + 1]);
    const __m512i a1 = _mm512_unpackhi_epi32(rows[4 * g], rows[4 * g + 1]);
    const __m512i a2 = _mm512_unpacklo_epi32(rows[4 * g + 2], rows[4 * g + 3]);
    const __m512i a3 = _mm512_unpackhi_epi32(rows[4 * g + 2], rows[4 * g + 3]);
    b[g][0] = _mm512_unpacklo_epi64(a0, a2);
    b[g][1] = _mm512_unpackhi_epi64(a0, a2);
    b[g][2] = _mm512_unpacklo_epi64(a1, a3);
    b[g][3] = _mm512_unpackhi_epi64(a1, a3);
  }
  // Then the 128-bit lanes transposed: word 4j+k of every row is lane j of each b[g][k].
  const __m512i low = _mm512_set1_epi32(0x00ff00ff);
  Lanes16 w[16];
  for (int k = 0; k < 4; ++k) {
    const __m512i c0 = _mm512_shuffle_i32x4(b[0][k], b[1][k], 0x44);
    const __m512i c1 = _mm512_shuffle_i32x4(b[0][k], b[1][k], 0xee);
    const __m512i c2 = _mm512_shuffle_i32x4(b[2][k], b[3][k], 0x44);
    const __m512i c3 = _mm512_shuffle_i32x4(b[2][k], b[3][k], 0xee);
    const __m512i words[4] = {_mm512_shuffle_i32x4(c0, c2, 0x88), _mm512_shuffle_i32x4(c0, c2, 0xdd),
                              _mm512_shuffle_i32x4(c1, c3, 0x88), _mm512_shuffle_i32x4(c1, c3, 0xdd)};
    for (int j = 0; j < 4; ++j) {
      // Big-endian: bytes 0 and 2 from the word rotated left by 8, 1 and 3 from it rotated right.
      const __m512i swapped =
          _mm512_ternarylogic_epi32(low, _mm512_rol_epi32(words[j], 8), _mm512_ror_epi32(words[j], 8), 0xca);
      std::memcpy(&w[4 * j + k], &swapped, sizeof swapped);
    }
  }
  compressLanes<Lanes16, 16>(state, w);
}
#pragma GCC diagnostic pop

// Keeps every lane busy: a lane whose message is done takes the next one, so messages of
// unequal length waste no more than the last few blocks.
template <int N, void (*Compress)(std::uint32_t (&)[8][N], const std::uint8_t* const*)>
void hashInLanes(std::span<const std::span<const std::uint8_t>> messages, std::span<std::array<std::uint8_t, 32>> out) {
  struct Lane {
    std::size_t message = 0;
    std::size_t block = 0;   // the next one
    std::size_t blocks = 0;  // the message's, padding included
    std::size_t whole = 0;   // blocks taken from the message as it lies
    std::uint8_t tail[128];  // the rest, padded
    bool active = false;
  };
  static const std::uint8_t kIdle[64] = {};
  std::uint32_t state[8][N];
  Lane lanes[N];
  std::size_t next = 0;
  auto load = [&](int i) {
    Lane& lane = lanes[i];
    lane.active = next < messages.size();
    if (!lane.active) return;
    lane.message = next++;
    const auto message = messages[lane.message];
    lane.whole = message.size() / 64;
    const std::size_t rest = message.size() % 64;
    const std::size_t tailBlocks = rest < 56 ? 1 : 2;
    std::memset(lane.tail, 0, sizeof lane.tail);
    if (rest > 0) std::memcpy(lane.tail, message.data() + lane.whole * 64, rest);
    lane.tail[rest] = 0x80;
    const std::uint64_t bits = static_cast<std::uint64_t>(message.size()) * 8;
    for (int k = 0; k < 8; ++k) lane.tail[tailBlocks * 64 - 1 - k] = static_cast<std::uint8_t>(bits >> (8 * k));
    lane.block = 0;
    lane.blocks = lane.whole + tailBlocks;
    for (int word = 0; word < 8; ++word) state[word][i] = kInitial[word];
  };
  for (int i = 0; i < N; ++i) load(i);
  const std::uint8_t* blocks[N];
  for (;;) {
    bool any = false;
    for (int i = 0; i < N; ++i) {
      const Lane& lane = lanes[i];
      any = any || lane.active;
      if (!lane.active) {
        blocks[i] = kIdle;
      } else if (lane.block < lane.whole) {
        blocks[i] = messages[lane.message].data() + lane.block * 64;
      } else {
        blocks[i] = lane.tail + (lane.block - lane.whole) * 64;
      }
    }
    if (!any) return;
    Compress(state, blocks);
    for (int i = 0; i < N; ++i) {
      Lane& lane = lanes[i];
      if (!lane.active || ++lane.block < lane.blocks) continue;
      for (int word = 0; word < 8; ++word) {
        const std::uint32_t value = state[word][i];
        for (int k = 0; k < 4; ++k) out[lane.message][word * 4 + k] = static_cast<std::uint8_t>(value >> (24 - 8 * k));
      }
      load(i);
    }
  }
}

#endif

}  // namespace

Sha256Lanes bestSha256Lanes() {
#if defined(__x86_64__)
  static const Sha256Lanes best = __builtin_cpu_supports("avx512f") ? Sha256Lanes::avx512
                                  : __builtin_cpu_supports("avx2")  ? Sha256Lanes::avx2
                                                                    : Sha256Lanes::none;
  return best;
#else
  return Sha256Lanes::none;
#endif
}

void sha256Each(std::span<const std::span<const std::uint8_t>> messages, std::span<std::array<std::uint8_t, 32>> out,
                Sha256Lanes lanes) {
  if (out.size() < messages.size()) throw std::invalid_argument("sha256Each: fewer digests than messages");
  const Sha256Lanes best = bestSha256Lanes();
  if (lanes == Sha256Lanes::avx512 && best != Sha256Lanes::avx512) lanes = best;
  if (lanes == Sha256Lanes::avx2 && best == Sha256Lanes::none) lanes = best;
#if defined(__x86_64__)
  if (lanes == Sha256Lanes::avx512) return hashInLanes<16, compress16>(messages, out);
  if (lanes == Sha256Lanes::avx2) return hashInLanes<8, compress8>(messages, out);
#endif
  hashOneByOne(messages, out);
}

}  // namespace velmora
