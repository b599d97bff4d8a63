#include "screen/tile_hash.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
// GCC 12 reports the deliberately undefined pass-through operand inside some
// AVX-512 intrinsics as "maybe uninitialized"; the header is not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace tandro::tiles {

namespace {

uint64_t finish(uint64_t h) { return h == 0 ? 1 : h; }

// G tiles side by side, one scalar chain each; the chains interleave so the
// multiplier is kept busy instead of waiting for one chain's latency.
template <int G>
void hash_group_portable(const uint8_t* first, size_t stride, uint32_t rows, uint64_t* out) {
  uint64_t s[G];
  for (int g = 0; g < G; ++g) s[g] = kFnvBasis;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* row = first + r * stride;
    if constexpr (std::endian::native == std::endian::little) {
      for (uint32_t k = 0; k < kTileRowBytes; k += 8) {
        uint64_t w[G];
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) std::memcpy(&w[g], row + g * kTileRowBytes + k, 8);
#pragma GCC unroll 8
        for (int b = 0; b < 8; ++b) {
#pragma GCC unroll 8
          for (int g = 0; g < G; ++g) s[g] = (s[g] ^ ((w[g] >> (8 * b)) & 0xff)) * kFnvPrime;
        }
      }
    } else {
      for (uint32_t k = 0; k < kTileRowBytes; ++k) {
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) s[g] = (s[g] ^ row[g * kTileRowBytes + k]) * kFnvPrime;
      }
    }
  }
  for (int g = 0; g < G; ++g) out[g] = finish(s[g]);
}

void hash_portable(const uint8_t* first, size_t stride, uint32_t rows, uint32_t count,
                   uint64_t* out) {
  while (count > 0) {
    uint32_t n = std::min<uint32_t>(count, 8);
    switch (n) {
      case 8: hash_group_portable<8>(first, stride, rows, out); break;
      case 7: hash_group_portable<7>(first, stride, rows, out); break;
      case 6: hash_group_portable<6>(first, stride, rows, out); break;
      case 5: hash_group_portable<5>(first, stride, rows, out); break;
      case 4: hash_group_portable<4>(first, stride, rows, out); break;
      case 3: hash_group_portable<3>(first, stride, rows, out); break;
      case 2: hash_group_portable<2>(first, stride, rows, out); break;
      default: hash_group_portable<1>(first, stride, rows, out); break;
    }
    first += n * kTileRowBytes;
    out += n;
    count -= n;
  }
}

#if defined(__x86_64__)

#define TANDRO_AVX512 __attribute__((target("avx512f,avx512dq,avx512bw")))

// Transposes an 8 x 8 matrix of 64-bit words: out[j] lane i = in[i] lane j.
TANDRO_AVX512 inline void transpose8(const __m512i (&in)[8], __m512i (&out)[8]) {
  const __m512i pair_lo = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
  const __m512i pair_hi = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
  const __m512i half_lo = _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11);
  const __m512i half_hi = _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15);
  __m512i t0 = _mm512_unpacklo_epi64(in[0], in[1]), t1 = _mm512_unpackhi_epi64(in[0], in[1]);
  __m512i t2 = _mm512_unpacklo_epi64(in[2], in[3]), t3 = _mm512_unpackhi_epi64(in[2], in[3]);
  __m512i t4 = _mm512_unpacklo_epi64(in[4], in[5]), t5 = _mm512_unpackhi_epi64(in[4], in[5]);
  __m512i t6 = _mm512_unpacklo_epi64(in[6], in[7]), t7 = _mm512_unpackhi_epi64(in[6], in[7]);
  __m512i u0 = _mm512_permutex2var_epi64(t0, pair_lo, t2);
  __m512i u1 = _mm512_permutex2var_epi64(t0, pair_hi, t2);
  __m512i u2 = _mm512_permutex2var_epi64(t1, pair_lo, t3);
  __m512i u3 = _mm512_permutex2var_epi64(t1, pair_hi, t3);
  __m512i u4 = _mm512_permutex2var_epi64(t4, pair_lo, t6);
  __m512i u5 = _mm512_permutex2var_epi64(t4, pair_hi, t6);
  __m512i u6 = _mm512_permutex2var_epi64(t5, pair_lo, t7);
  __m512i u7 = _mm512_permutex2var_epi64(t5, pair_hi, t7);
  out[0] = _mm512_permutex2var_epi64(u0, half_lo, u4);
  out[4] = _mm512_permutex2var_epi64(u0, half_hi, u4);
  out[2] = _mm512_permutex2var_epi64(u1, half_lo, u5);
  out[6] = _mm512_permutex2var_epi64(u1, half_hi, u5);
  out[1] = _mm512_permutex2var_epi64(u2, half_lo, u6);
  out[5] = _mm512_permutex2var_epi64(u2, half_hi, u6);
  out[3] = _mm512_permutex2var_epi64(u3, half_lo, u7);
  out[7] = _mm512_permutex2var_epi64(u3, half_hi, u7);
}

// Feeds the transposed 64-byte thirds t[v][0..7] into the chains s[v]: each
// register of t holds the same eight bytes of eight tiles, one per lane;
// byte b goes in with shift, xor-and-mask, and a 64-bit multiply. The V
// registers of chains interleave to hide the multiply's latency.
template <int V>
TANDRO_AVX512 inline void feed(__m512i (&s)[V], const __m512i (&t)[V][8]) {
  const __m512i prime = _mm512_set1_epi64(static_cast<long long>(kFnvPrime));
  const __m512i low_byte = _mm512_set1_epi64(0xff);
#pragma GCC unroll 1
  for (int j = 0; j < 8; ++j) {
#pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) {
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) {
        // 0x78: s ^ (bytes & 0xff)
        __m512i x = _mm512_ternarylogic_epi64(s[v], _mm512_srli_epi64(t[v][j], 8 * b), low_byte, 0x78);
        s[v] = _mm512_mullo_epi64(x, prime);
      }
    }
  }
}

TANDRO_AVX512 inline __m512i finish8(__m512i h) {
  __mmask8 zero = _mm512_cmpeq_epi64_mask(h, _mm512_setzero_si512());
  return _mm512_mask_mov_epi64(h, zero, _mm512_set1_epi64(1));
}

// 8 * (V - 1) < count <= 8 * V tiles, count >= 8: lane i of register v
// carries the chain of tile start[v] + i, where the last register starts
// early enough to end at the last tile (it may repeat tiles of the one
// before it, which only rewrites the same hashes). Every lane reads a real
// tile, so the loads need no masks and use fixed displacements.
template <int V>
TANDRO_AVX512 void hash_group_avx512(const uint8_t* first, size_t stride, uint32_t rows,
                                     uint32_t count, uint64_t* out) {
  const uint8_t* base[V];
  uint32_t start[V];
  __m512i s[V];
#pragma GCC unroll 4
  for (int v = 0; v < V; ++v) {
    start[v] = std::min<uint32_t>(8 * v, count - 8);
    base[v] = first + size_t{start[v]} * kTileRowBytes;
    s[v] = _mm512_set1_epi64(static_cast<long long>(kFnvBasis));
  }
  for (uint32_t r = 0; r < rows; ++r) {
    const size_t row = r * stride;
#pragma GCC unroll 1
    for (int third = 0; third < 3; ++third) {
      __m512i t[V][8];
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) {
        __m512i in[8];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) in[i] = _mm512_loadu_si512(base[v] + row + i * kTileRowBytes + third * 64);
        transpose8(in, t[v]);
      }
      feed<V>(s, t);
    }
  }
#pragma GCC unroll 4
  for (int v = 0; v < V; ++v) _mm512_storeu_si512(out + start[v], finish8(s[v]));
}

// Fewer than 8 tiles: one register, absent lanes masked off (they read nothing).
TANDRO_AVX512 void hash_few_avx512(const uint8_t* first, size_t stride, uint32_t rows,
                                   uint32_t count, uint64_t* out) {
  __m512i s[1] = {_mm512_set1_epi64(static_cast<long long>(kFnvBasis))};
  __mmask8 present[8];
  size_t offset[8];
  for (uint32_t i = 0; i < 8; ++i) {
    present[i] = i < count ? 0xff : 0;
    offset[i] = i < count ? size_t{i} * kTileRowBytes : 0;
  }
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* row = first + r * stride;
    for (int third = 0; third < 3; ++third) {
      __m512i in[8], t[1][8];
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) in[i] = _mm512_maskz_loadu_epi64(present[i], row + offset[i] + third * 64);
      transpose8(in, t[0]);
      feed<1>(s, t);
    }
  }
  _mm512_mask_storeu_epi64(out, static_cast<__mmask8>((1u << count) - 1), finish8(s[0]));
}

TANDRO_AVX512 void hash_avx512(const uint8_t* first, size_t stride, uint32_t rows, uint32_t count,
                               uint64_t* out) {
  if (count < 8) return hash_few_avx512(first, stride, rows, count, out);
  while (count > 0) {
    // Groups of 32; a remainder below 8 joins the group before it.
    uint32_t n = count <= 32 ? count : count - 32 < 8 ? count - 8 : 32;
    switch ((n + 7) / 8) {
      case 4: hash_group_avx512<4>(first, stride, rows, n, out); break;
      case 3: hash_group_avx512<3>(first, stride, rows, n, out); break;
      case 2: hash_group_avx512<2>(first, stride, rows, n, out); break;
      default: hash_group_avx512<1>(first, stride, rows, n, out); break;
    }
    first += n * kTileRowBytes;
    out += n;
    count -= n;
  }
}

bool cpu_has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512bw");
}

#endif

}  // namespace

uint64_t hash_tile(const uint8_t* first, size_t stride, uint32_t row_bytes, uint32_t rows) {
  uint64_t h = kFnvBasis;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* row = first + r * stride;
    for (uint32_t k = 0; k < row_bytes; ++k) h = (h ^ row[k]) * kFnvPrime;
  }
  return finish(h);
}

bool hash_kernel_available(HashKernel kernel) {
  switch (kernel) {
    case HashKernel::portable:
      return true;
    case HashKernel::avx512:
#if defined(__x86_64__)
      return cpu_has_avx512();
#else
      return false;
#endif
  }
  return false;
}

HashKernel best_hash_kernel() {
  static const HashKernel best =
      hash_kernel_available(HashKernel::avx512) ? HashKernel::avx512 : HashKernel::portable;
  return best;
}

void hash_full_tiles(const uint8_t* first, size_t stride, uint32_t rows, uint32_t count,
                     uint64_t* out, HashKernel kernel) {
#if defined(__x86_64__)
  if (kernel == HashKernel::avx512) return hash_avx512(first, stride, rows, count, out);
#endif
  (void)kernel;
  hash_portable(first, stride, rows, count, out);
}

}  // namespace tandro::tiles
