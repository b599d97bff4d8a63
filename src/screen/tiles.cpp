/*
 * Keeps a content hash per tile of a packed RGB frame and reports the tiles whose hash changed.
 * `diff` hashes the tiles under given rectangles, while `diff_damaged` walks the whole grid but
 * hashes only columns touched by damage or still holding hash 0. Both hand column ranges of one
 * tile row to `visit`, which writes each new hash back into `hashes`, so the next call compares
 * against it. `dirty_rects` consumes the caller's `dirty` marks. `SlotIndex` is a fixed-size
 * linear-probing table from hash to slot, which `TileCache` uses to track its rotating slots.
 */
#include "screen/tiles.h"

#include <algorithm>
#include <bit>

namespace tandro::tiles {

namespace {

// Ceiling division done in 64 bits so a width near UINT32_MAX cannot wrap; 0 pixels gives 0 tiles,
// and with kTileSize 64, 65 pixels give 2.
uint32_t tiles_for(uint32_t pixels) { return static_cast<uint32_t>((uint64_t{pixels} + kTileSize - 1) / kTileSize); }

// Tile range [first, last] a rectangle touches along one axis, clamped to the
// grid; empty (false) when it touches none.
bool span_of(uint32_t pos, uint32_t len, uint32_t count, uint32_t& first, uint32_t& last) {
  // A zero grid must return here, because `count - 1` would wrap to UINT32_MAX.
  if (len == 0 || count == 0) return false;
  first = pos / kTileSize;
  // Index of the tile holding the last pixel, in 64 bits so pos + len beyond 2^32 does not wrap;
  // with kTileSize 64, pos 100 len 50 gives first 1 and end 149/64 = 2.
  uint64_t end = (uint64_t{pos} + len - 1) / kTileSize;
  // Only `last` is clamped; a rectangle starting past the grid keeps first > last and is rejected
  // on the next line.
  last = static_cast<uint32_t>(std::min<uint64_t>(end, count - 1));
  return first <= last;
}

}  // namespace

TileMap TileMap::create(uint32_t width, uint32_t height) {
  TileMap m;
  m.cols = tiles_for(width);
  m.rows = tiles_for(height);
  m.width = width;
  m.height = height;
  // Hash 0 means unknown, so the first diff after create reports every tile it examines; sizes are
  // multiplied in size_t to avoid 32-bit overflow.
  m.hashes.assign(size_t{m.cols} * m.rows, 0);
  m.dirty.assign(size_t{m.cols} * m.rows, 0);
  return m;
}

void TileMap::visit(std::span<const uint8_t> rgb, uint32_t row, uint32_t first_col,
                    uint32_t last_col, std::vector<TileChange>& out) {
  const size_t stride = size_t{width} * 3;
  // The bottom tile row may be shorter than kTileSize; row < rows keeps this difference positive.
  const uint32_t tile_rows = std::min(kTileSize, height - row * kTileSize);
  const uint8_t* row_start = rgb.data() + size_t{row} * kTileSize * stride;
  uint64_t* row_hashes = hashes.data() + size_t{row} * cols;
  // When width is a multiple of kTileSize this equals cols and the clipped branch below never
  // runs.
  const uint32_t full_cols = width / kTileSize;  // columns not clipped by the right edge

  // Only a hash that differs from the stored one is saved and reported, so a tile visited twice by
  // overlapping rectangles is reported at most once.
  auto record = [&](uint32_t col, uint64_t h) {
    if (row_hashes[col] != h) {
      row_hashes[col] = h;
      out.push_back({h, col, row});
    }
  };

  uint32_t col = first_col;
  // Batch hashing is limited to unclipped columns; a requested right-edge column is left for the
  // single-tile call below.
  uint32_t last_full = std::min(last_col + 1, full_cols);  // one past
  uint64_t batch[32];
  while (col < last_full) {
    uint32_t n = std::min<uint32_t>(last_full - col, 32);
    // Each call hashes up to 32 adjacent full tiles into `batch`, starting at column `col`'s
    // offset within the tile row's first pixel row.
    hash_full_tiles(row_start + size_t{col} * kTileRowBytes, stride, tile_rows, n, batch);
    for (uint32_t i = 0; i < n; ++i) record(col + i, batch[i]);
    col += n;
  }
  // Reached only when last_col is the clipped column; with width 100 and kTileSize 64, column 1
  // has 36 pixels, so row_bytes is 108.
  if (col <= last_col) {  // the clipped last column
    uint32_t row_bytes = (width - col * kTileSize) * 3;
    record(col, hash_tile(row_start + size_t{col} * kTileRowBytes, stride, row_bytes, tile_rows));
  }
}

bool TileMap::diff(std::span<const uint8_t> rgb, std::span<const capture::Rect> rects,
                   std::vector<TileChange>& out) {
  out.clear();
  // The buffer is checked before anything is hashed, so a refused call leaves `out` empty and the
  // stored hashes untouched.
  if (!fits(rgb)) return false;
  for (const auto& r : rects) {
    uint32_t c0, c1, r0, r1;
    if (!span_of(r.x, r.w, cols, c0, c1) || !span_of(r.y, r.h, rows, r0, r1)) continue;
    for (uint32_t row = r0; row <= r1; ++row) visit(rgb, row, c0, c1, out);
  }
  return true;
}

std::vector<TileChange> TileMap::diff(std::span<const uint8_t> rgb,
                                      std::span<const capture::Rect> rects) {
  std::vector<TileChange> out;
  // The overload's bool is dropped; a refused buffer shows up only as an empty list.
  diff(rgb, rects, out);
  return out;
}

bool TileMap::diff_damaged(std::span<const uint8_t> rgb, std::span<const capture::Rect> damage,
                           std::vector<TileChange>& out) {
  out.clear();
  if (!fits(rgb)) return false;
  // Columns to examine in one tile row, 1024 at a time so nothing allocates.
  constexpr uint32_t kChunk = 1024;
  // One bit per column of the current chunk, 16 words on the stack.
  std::array<uint64_t, kChunk / 64> wanted;
  for (uint32_t row = 0; row < rows; ++row) {
    const uint64_t* row_hashes = hashes.data() + size_t{row} * cols;
    for (uint32_t base = 0; base < cols; base += kChunk) {
      const uint32_t n = std::min(kChunk, cols - base);
      wanted.fill(0);
      auto mark = [&](uint32_t from, uint32_t to) {  // chunk-relative, inclusive
        for (uint32_t c = from; c <= to; ++c) wanted[c / 64] |= uint64_t{1} << (c % 64);
      };
      for (const auto& r : damage) {
        uint32_t c0, c1, r0, r1;
        if (!span_of(r.x, r.w, cols, c0, c1) || !span_of(r.y, r.h, rows, r0, r1)) continue;
        // Damage that misses this tile row or this chunk of columns contributes nothing.
        if (row < r0 || row > r1 || c1 < base || c0 >= base + n) continue;
        // Clamps to the chunk and makes the range chunk-relative; with base 1024, n 1024, c0 1000
        // and c1 1100, bits 0 to 76 are set.
        mark(std::max(c0, base) - base, std::min(c1, base + n - 1) - base);
      }
      for (uint32_t c = 0; c < n; ++c) {
        // Tiles never hashed are always examined, so damage alone need not cover a freshly created
        // map.
        if (row_hashes[base + c] == 0) wanted[c / 64] |= uint64_t{1} << (c % 64);
      }
      // Visit each run of wanted columns, left to right.
      uint32_t c = 0;
      while (c < n) {
        uint64_t word = wanted[c / 64] >> (c % 64);
        if (word == 0) {
          // No wanted column from c to the end of its word, so jump to the next word boundary: c
          // 70 becomes 128.
          c = (c / 64 + 1) * 64;
          continue;
        }
        c += static_cast<uint32_t>(std::countr_zero(word));
        // Set bits exist only below n, but this stops a jump past the chunk's end.
        if (c >= n) break;
        uint32_t end = c;  // one past the run
        while (end < n && (wanted[end / 64] >> (end % 64)) & 1) ++end;
        // A whole run goes to one visit so its full tiles are hashed in batches.
        visit(rgb, row, base + c, base + end - 1, out);
        c = end;
      }
    }
  }
  return true;
}

std::vector<TileChange> TileMap::diff_damaged(std::span<const uint8_t> rgb,
                                              std::span<const capture::Rect> damage) {
  std::vector<TileChange> out;
  diff_damaged(rgb, damage, out);
  return out;
}

void TileMap::dirty_rects(std::vector<capture::Rect>& out) {
  out.clear();
  auto at = [&](uint32_t c, uint32_t r) -> uint8_t& { return dirty[size_t{r} * cols + c]; };
  for (uint32_t r = 0; r < rows; ++r) {
    uint32_t c = 0;
    while (c < cols) {
      if (at(c, r) == 0) {
        ++c;
        continue;
      }
      uint32_t e = c;
      while (e + 1 < cols && at(e + 1, r) != 0) ++e;
      uint32_t b = r;
      // The run grows down only while every column c..e of the next row is marked.
      while (b + 1 < rows) {
        bool whole = true;
        for (uint32_t k = c; k <= e && whole; ++k) whole = at(k, b + 1) != 0;
        if (!whole) break;
        ++b;
      }
      // Clearing the covered marks keeps later scans from starting a rectangle over the same
      // tiles, which is what makes the rectangles disjoint.
      for (uint32_t rr = r; rr <= b; ++rr) {
        for (uint32_t k = c; k <= e; ++k) at(k, rr) = 0;
      }
      uint64_t x = uint64_t{c} * kTileSize, y = uint64_t{r} * kTileSize;
      // Clipped to the frame edge: with width 100 and kTileSize 64, columns 1..1 give x 64 and w
      // 36.
      uint64_t right = std::min<uint64_t>((uint64_t{e} + 1) * kTileSize, width);
      uint64_t bottom = std::min<uint64_t>((uint64_t{b} + 1) * kTileSize, height);
      out.push_back({static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                     static_cast<uint32_t>(right - x), static_cast<uint32_t>(bottom - y)});
      c = e + 1;
    }
  }
}

std::vector<capture::Rect> TileMap::dirty_rects() {
  std::vector<capture::Rect> out;
  dirty_rects(out);
  return out;
}

std::optional<uint16_t> SlotIndex::find(uint64_t hash) const {
  if (hash == 0) return std::nullopt;
  // The mask wraps the probe because kBuckets is a power of two; put keeps at least one bucket
  // empty, so the loop ends.
  for (size_t i = home(hash);; i = (i + 1) & (kBuckets - 1)) {
    if (keys_[i] == hash) return slots_[i];
    // An empty bucket ends the probe run; this holds only because erase shifts entries back
    // instead of leaving gaps.
    if (keys_[i] == 0) return std::nullopt;
  }
}

void SlotIndex::put(uint64_t hash, uint16_t slot) {
  if (hash == 0) return;
  size_t i = home(hash);
  while (keys_[i] != 0 && keys_[i] != hash) i = (i + 1) & (kBuckets - 1);
  if (keys_[i] == 0) {
    // The cache holds at most 1024 distinct hashes, so an empty bucket always
    // remains; refuse rather than loop if a caller ever breaks that.
    if (size_ + 1 >= kBuckets) return;
    keys_[i] = hash;
    ++size_;
  }
  // Reached for a new key and for an existing one, whose slot is overwritten.
  slots_[i] = slot;
}

void SlotIndex::erase(uint64_t hash) {
  if (hash == 0) return;
  size_t i = home(hash);
  while (keys_[i] != hash) {
    if (keys_[i] == 0) return;
    i = (i + 1) & (kBuckets - 1);
  }
  // Backward-shift deletion: pull later entries of the probe run into the
  // hole when their home lies at or before it, so no tombstones are needed.
  size_t hole = i;
  for (size_t j = (hole + 1) & (kBuckets - 1); keys_[j] != 0; j = (j + 1) & (kBuckets - 1)) {
    size_t h = home(keys_[j]);
    // The entry at j may move to the hole unless its home lies cyclically in (hole, j].
    bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (!stays) {
      keys_[hole] = keys_[j];
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  // The last position vacated becomes the empty bucket that ends the shortened run.
  keys_[hole] = 0;
  --size_;
}

void SlotIndex::clear() {
  // slots_ need no reset: a slot value is only read for a matching nonzero key.
  keys_.fill(0);
  size_ = 0;
}

uint16_t TileCache::store(uint64_t hash) {
  uint16_t slot = next;
  // Slots are handed out round-robin and wrap at kSlots, regardless of lookups.
  next = static_cast<uint16_t>((next + 1) % kSlots);
  // The evicted hash leaves the index before the slot is reused; an empty slot holds 0, which has
  // no entry.
  if (slots[slot] != 0) by_hash.erase(slots[slot]);
  slots[slot] = hash;
  // For a hash already indexed, put overwrites it, so the index names the newest slot.
  by_hash.put(hash, slot);
  return slot;
}

void TileCache::clear() {
  by_hash.clear();
  std::fill(slots.begin(), slots.end(), 0);
  next = 0;
}

}  // namespace tandro::tiles
