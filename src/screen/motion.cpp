/*
 * Keeps a heat value for every tile of the grid and follows the screen region that the heat points
 * at. Each capture cycle should call warm with that cycle's changed tiles and then region. region
 * asks candidate, and candidate asks largest_blob, so all three read the same heat. The followed
 * area and its miss count stay in the struct from one cycle to the next. warm, region and reset
 * change this state; the other methods only read it.
 */
#include "screen/motion.h"

#include <algorithm>

namespace tandro::motion {

Motion Motion::create(uint32_t cols, uint32_t rows) {
  Motion m;
  m.cols = cols;
  m.rows = rows;
  m.heat.assign(size_t{cols} * rows, 0);
  return m;
}

void Motion::warm(std::span<const tiles::TileChange> changes) {
  // Cooling comes before heating, so a tile at 5 that changes again ends at 5 - 1 + 3 = 7, and one
  // at 14 ends at min(13 + 3, 15) = 15.
  for (auto& h : heat) h = h > 0 ? static_cast<uint8_t>(h - 1) : 0;  // saturating, vectorised
  for (const auto& c : changes) {
    size_t i = size_t{c.row} * cols + c.col;
    if (i >= heat.size()) continue;
    heat[i] = static_cast<uint8_t>(std::min<unsigned>(heat[i] + kGain, kMaxHeat));
  }
}

std::optional<Blob> Motion::largest_blob(uint8_t min_heat) const {
  std::vector<uint8_t> visited(heat.size(), 0);
  std::vector<uint32_t> stack;
  std::optional<Blob> best;
  for (uint32_t row = 0; row < rows; ++row) {
    for (uint32_t col = 0; col < cols; ++col) {
      size_t start = size_t{row} * cols + col;
      if (visited[start] || heat[start] < min_heat) continue;
      // Tiles are marked when pushed rather than when popped, so each tile enters the stack at
      // most once.
      visited[start] = 1;
      stack.assign(1, static_cast<uint32_t>(start));
      Blob blob{0, col, row, col, row};
      while (!stack.empty()) {
        uint32_t i = stack.back();
        stack.pop_back();
        uint32_t c = i % cols, r = i / cols;
        ++blob.count;
        blob.min_col = std::min(blob.min_col, c);
        blob.max_col = std::max(blob.max_col, c);
        blob.min_row = std::min(blob.min_row, r);
        blob.max_row = std::max(blob.max_row, r);
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            if (dx == 0 && dy == 0) continue;
            int64_t nc = int64_t{c} + dx, nr = int64_t{r} + dy;
            if (nc < 0 || nr < 0 || nc >= cols || nr >= rows) continue;
            size_t n = static_cast<size_t>(nr) * cols + static_cast<size_t>(nc);
            if (visited[n] || heat[n] < min_heat) continue;
            visited[n] = 1;
            stack.push_back(static_cast<uint32_t>(n));
          }
        }
      }
      // The strict comparison keeps the earlier blob when two blobs have the same count.
      if (!best || blob.count > best->count) best = blob;
    }
  }
  return best;
}

std::optional<capture::Rect> Motion::candidate(uint8_t min_heat) const {
  auto blob = largest_blob(min_heat);
  if (!blob || blob->count < kMinTiles) return std::nullopt;
  uint64_t box = uint64_t{blob->box_cols()} * blob->box_rows();
  // Cross-multiplying keeps this in integers. For example, 12 tiles in a 5 x 8 box give 120
  // against 120 and pass at exactly 0.3, while 11 tiles give 110 and fail.
  if (uint64_t{blob->count} * 10 < box * 3) return std::nullopt;  // density below 0.3
  // The bounding box in tile units is scaled by the tile side into pixels.
  return capture::Rect{blob->min_col * tiles::kTileSize, blob->min_row * tiles::kTileSize,
                       blob->box_cols() * tiles::kTileSize, blob->box_rows() * tiles::kTileSize};
}

std::optional<capture::Rect> Motion::region() {
  if (area) {
    auto c = candidate(kFollow);
    if (!c) {
      // Cycles without a candidate at the lower follow threshold are counted in a row. On the 15th
      // the area is dropped, and a new one must then start from hot tiles.
      if (++misses >= kMaxMisses) {
        area.reset();
        misses = 0;
      }
    } else {
      misses = 0;
      // Only hot tiles vote, each placed by its top-left pixel. With 12 inside and 8 outside, 8 *
      // 20 = 160 > 20 * 7 = 140, so the area jumps to the candidate. With 13 and 7 it is 140, so
      // the area stays. When there are no hot tiles at all, the held area is kept unchanged.
      uint64_t inside = 0, outside = 0;
      const uint64_t x0 = area->x, x1 = uint64_t{area->x} + area->w;
      const uint64_t y0 = area->y, y1 = uint64_t{area->y} + area->h;
      for (uint32_t row = 0; row < rows; ++row) {
        for (uint32_t col = 0; col < cols; ++col) {
          if (heat[size_t{row} * cols + col] < kHot) continue;
          uint64_t px = uint64_t{col} * tiles::kTileSize, py = uint64_t{row} * tiles::kTileSize;
          bool in = py >= y0 && py < y1 && px >= x0 && px < x1;
          ++(in ? inside : outside);
        }
      }
      // outside / (inside + outside) > 0.35
      if (inside + outside > 0 && outside * 20 > (inside + outside) * 7) area = c;
    }
  } else if (auto c = candidate(kHot)) {
    // Starting a region needs the candidate at kHot, a stricter bar than the kFollow that keeps a
    // held one.
    area = c;
    misses = 0;
  }
  return area;
}

uint32_t Motion::hot_count() const {
  return static_cast<uint32_t>(std::count_if(heat.begin(), heat.end(), [](uint8_t h) { return h >= kHot; }));
}

void Motion::reset() {
  // cols, rows and the heat vector's size are kept, so the detector stays sized to the same grid.
  std::fill(heat.begin(), heat.end(), 0);
  area.reset();
  misses = 0;
}

}  // namespace tandro::motion
