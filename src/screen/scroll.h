// Scroll detection: finds content that moved as a block between the picture
// the viewers hold and the new frame, so that it travels as one copy record
// instead of freshly encoded pixels.
//
// Scrolling text and lists move whole rows (or, sideways, whole columns).
// Each line of the changed area is hashed in both pictures; every changed
// line whose old content is unique in the area votes for the offset it moved
// by, and the winning offset is accepted only where lines match exactly
// (hash, then bytes). The result is the longest contiguous block of matching
// lines, and only if it spares at least kMinGain lines that changed.
//
// Both pictures are packed RGB, `width` pixels a row, of the same size; the
// area lies inside them. Pure functions: no state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/rect.h"

namespace tandro::scroll {

using Bytes = std::vector<uint8_t>;

// A move needs to save at least this many changed lines to be worth a record.
inline constexpr uint32_t kMinGain = 16;

// width x height pixels from (src_x, src_y) of the old picture now stand at
// (dst_x, dst_y) of the new one.
struct Move {
  uint32_t src_x = 0, src_y = 0, dst_x = 0, dst_y = 0, width = 0, height = 0;
  friend bool operator==(const Move&, const Move&) = default;
};

// The best vertical move inside `area`, else the best horizontal one.
std::optional<Move> find_move(const Bytes& now, const Bytes& before, uint32_t width, capture::Rect area);

// Applies the move to `picture` as a viewer does (the source read before any
// pixel is written, so overlapping blocks come out right).
void apply_move(Bytes& picture, uint32_t width, const Move& move);

}  // namespace tandro::scroll
