// Content hashes of 64 x 64 tiles of a packed RGB frame: 64-bit FNV-1a over
// the tile's bytes, row after row from the top, each row's width * 3 bytes
// left to right; a result of 0 becomes 1 so that 0 can mean "unknown".
//
// FNV-1a is one serial multiply chain per tile, so a single tile cannot go
// faster than the multiplier's latency. The kernels here hash many tiles side
// by side instead: the chains of neighbouring tiles are independent and are
// interleaved (eight to a register with AVX-512 where the processor has it,
// eight scalar chains otherwise). Every kernel gives exactly the plain result.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tandro::tiles {

inline constexpr uint32_t kTileSize = 64;
inline constexpr uint32_t kTileRowBytes = kTileSize * 3;  // one row of a full-width tile
inline constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// One tile of any size: `rows` rows of `row_bytes` bytes, `stride` bytes apart.
uint64_t hash_tile(const uint8_t* first, size_t stride, uint32_t row_bytes, uint32_t rows);

enum class HashKernel : uint8_t { portable, avx512 };

// Whether this processor can run the kernel; `portable` always can.
bool hash_kernel_available(HashKernel kernel);

// The fastest kernel this processor runs (decided once).
HashKernel best_hash_kernel();

// `count` full-width tiles side by side in one tile row: tile i starts at
// first + i * 192 and is `rows` rows (1 ... 64) tall, rows `stride` bytes
// apart. Writes the hashes to out[0 .. count). The kernel must be available.
void hash_full_tiles(const uint8_t* first, size_t stride, uint32_t rows, uint32_t count,
                     uint64_t* out, HashKernel kernel);

inline void hash_full_tiles(const uint8_t* first, size_t stride, uint32_t rows, uint32_t count,
                            uint64_t* out) {
  hash_full_tiles(first, stride, rows, count, out, best_hash_kernel());
}

}  // namespace tandro::tiles
