// The tile map: what changed between two grabs, and in which rectangles it
// should travel. The frame is cut into 64 x 64 tiles (the last column and row
// clipped by the frame edge); each tile keeps the hash of its content as last
// seen (tile_hash.h), `diff` reports the tiles whose hash moved, and the caller
// marks the tiles that need pixels in `dirty` for `dirty_rects` to merge.
//
// Beside it, the tile cache mirrors the viewer's bank of 1024 remembered
// tiles, keyed by tile hash, so that a tile that reappears can travel as a
// reference to a bank slot instead of an image. Slots are reused strictly in
// rotation, oldest store first, whatever was used since.
//
// Single-threaded: only the capture thread touches a map and its cache. After
// construction neither allocates, except for the result lists of diff and
// dirty_rects (none at all with the overloads that refill a caller's vector).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/rect.h"
#include "screen/tile_hash.h"

namespace tandro::tiles {

// One changed tile: its new hash and its place in the grid.
struct TileChange {
  uint64_t hash = 0;
  uint32_t col = 0;
  uint32_t row = 0;
  friend bool operator==(const TileChange&, const TileChange&) = default;
};

struct TileMap {
  std::vector<uint64_t> hashes;  // cols * rows, row-major; 0 = unknown, never a real hash
  std::vector<uint8_t> dirty;    // cols * rows, row-major; 1 = the tile needs pixels
  uint32_t cols = 0;
  uint32_t rows = 0;
  uint32_t width = 0;   // frame width in pixels
  uint32_t height = 0;  // frame height in pixels

  // A map for a width x height frame: every hash unknown, nothing dirty.
  static TileMap create(uint32_t width, uint32_t height);

  // Hashes the tiles touched by each rectangle in turn (rows top to bottom,
  // columns left to right within a rectangle), stores every hash that
  // differs and reports those tiles in the order visited. `rgb` is the packed
  // frame, at least width * height * 3 bytes, row stride width * 3. A
  // rectangle of zero width or height examines nothing; parts of rectangles
  // beyond the frame are ignored. After the hashes are zeroed every tile a
  // rectangle touches is reported. A buffer shorter than the map's frame is
  // refused (false, nothing examined, nothing reported): it belongs to a frame
  // of another size.
  std::vector<TileChange> diff(std::span<const uint8_t> rgb,
                               std::span<const capture::Rect> rects);
  bool diff(std::span<const uint8_t> rgb, std::span<const capture::Rect> rects,
            std::vector<TileChange>& out);

  // The same result as `diff` over the whole frame, provided every pixel that
  // changed since the frame of this map's previous diff lies inside `damage`
  // (the display's damage reports, accumulated between the two): examines
  // only the tiles some damage rectangle touches and the tiles whose hash is
  // unknown, in the whole-frame order (rows, then columns, ascending). A
  // short buffer is refused as by `diff`.
  std::vector<TileChange> diff_damaged(std::span<const uint8_t> rgb,
                                       std::span<const capture::Rect> damage);
  bool diff_damaged(std::span<const uint8_t> rgb, std::span<const capture::Rect> damage,
                    std::vector<TileChange>& out);

  // Merges the marked tiles greedily into rectangles and clears their marks:
  // scanning rows, then columns, a run of marked tiles in one row grows down
  // over every following row whose same columns are all marked. Rectangles
  // come in scan order, in pixels, clipped by the frame edge; they never
  // overlap and together cover exactly the marked tiles.
  std::vector<capture::Rect> dirty_rects();
  void dirty_rects(std::vector<capture::Rect>& out);

  // Whether rgb holds a whole frame of this map's size.
  bool fits(std::span<const uint8_t> rgb) const { return rgb.size() / 3 / std::max(width, 1u) >= height; }

 private:
  // Hashes tiles first_col ... last_col of one tile row, records the changes.
  void visit(std::span<const uint8_t> rgb, uint32_t row, uint32_t first_col, uint32_t last_col,
             std::vector<TileChange>& out);
};

// Hash -> slot index with fixed room: open addressing with linear probing in
// 2048 buckets, so it never allocates after construction and stays at most
// half full. Hash 0 is never stored (it is no tile's hash).
class SlotIndex {
 public:
  static constexpr size_t kBuckets = 2048;

  std::optional<uint16_t> find(uint64_t hash) const;
  void put(uint64_t hash, uint16_t slot);  // insert or overwrite
  void erase(uint64_t hash);
  void clear();
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  static size_t home(uint64_t hash) { return (hash * 0x9E3779B97F4A7C15ull) >> 53; }
  std::array<uint64_t, kBuckets> keys_{};  // 0 = empty bucket
  std::array<uint16_t, kBuckets> slots_{};
  size_t size_ = 0;
};

// The agent's mirror of the viewer's tile bank.
struct TileCache {
  static constexpr uint16_t kSlots = 1024;  // the viewer's 32 x 32 bank

  std::vector<uint64_t> slots = std::vector<uint64_t>(kSlots, 0);  // hash per slot; 0 = empty
  SlotIndex by_hash;  // tile hash -> the slot that holds it
  uint16_t next = 0;  // the slot the next store uses

  // The slot holding this hash, if any.
  std::optional<uint16_t> lookup(uint64_t hash) const { return by_hash.find(hash); }

  // Puts the hash into slot `next` (evicting whatever the slot held: its hash
  // leaves `by_hash` whichever slot its entry names) and returns that slot.
  uint16_t store(uint64_t hash);

  // Empty bank, rotation back to slot 0.
  void clear();
};

}  // namespace tandro::tiles
