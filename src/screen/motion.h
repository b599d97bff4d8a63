// Motion detection on the tile grid: finds an area that keeps changing from
// frame to frame (a video, a scrolling list) as opposed to scattered one-off
// changes (typing, a clock). Each tile has a heat that rises by 3 when the
// tile changes and cools by 1 every cycle; the largest 8-connected patch of
// warm tiles, if big and dense enough, is the candidate region, and `region`
// follows it over time with hysteresis: starting needs hot tiles (heat 6,
// three changes in a row), following needs lukewarm ones (heat 2), and the
// region survives up to 14 cycles without any candidate.
//
// Single-threaded: one detector per capture run, sized to the tile grid of
// its first frame for the whole run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/rect.h"
#include "screen/tiles.h"

namespace tandro::motion {

inline constexpr uint8_t kGain = 3;         // heat added per change
inline constexpr uint8_t kMaxHeat = 15;
inline constexpr uint8_t kHot = 6;          // a hot tile; also what a new region needs
inline constexpr uint8_t kFollow = 2;       // what keeps a held region going
inline constexpr uint32_t kMinTiles = 12;   // a blob qualifies with at least this many tiles
inline constexpr uint32_t kMaxMisses = 15;  // the region is dropped on this many misses in a row
// A blob qualifies when count / box area >= 3 / 10; a held region is replaced
// when more than 7 / 20 (0.35) of the hot tiles lie outside it.

// A connected patch of tiles at or above some heat, with its bounding box in
// tile units (inclusive).
struct Blob {
  uint32_t count = 0;
  uint32_t min_col = 0, min_row = 0, max_col = 0, max_row = 0;
  uint32_t box_cols() const { return max_col - min_col + 1; }
  uint32_t box_rows() const { return max_row - min_row + 1; }
};

struct Motion {
  std::vector<uint8_t> heat;         // cols * rows, row-major, 0 ... 15
  std::optional<capture::Rect> area;  // the region being followed
  uint32_t cols = 0;
  uint32_t rows = 0;
  uint32_t misses = 0;  // region calls in a row without a candidate while holding an area

  // A cold detector for a grid of cols x rows tiles.
  static Motion create(uint32_t cols, uint32_t rows);

  // Once per capture cycle with every changed tile of the cycle: cools every
  // tile by 1 (not below 0), then heats each changed tile by 3 (at most 15).
  // Tiles outside the grid are ignored.
  void warm(std::span<const tiles::TileChange> changes);

  // The largest 8-connected blob of tiles with heat >= min_heat; of equal
  // blobs, the one whose first tile comes first in row-major order.
  std::optional<Blob> largest_blob(uint8_t min_heat) const;

  // The largest blob as a pixel rectangle (not clipped to the frame), when it
  // has at least 12 tiles and fills at least 0.3 of its box.
  std::optional<capture::Rect> candidate(uint8_t min_heat) const;

  // The region after this cycle; updates `area` and `misses`.
  std::optional<capture::Rect> region();

  // Tiles with heat >= 6.
  uint32_t hot_count() const;

  // Back to the initial state: all heat 0, no area, no misses.
  void reset();
};

}  // namespace tandro::motion
