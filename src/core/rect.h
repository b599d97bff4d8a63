// A pixel rectangle of the captured frame, shared by the whole screen
// pipeline, and what one grab changed.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

namespace tandro::capture {

// x, y, w, h in frame pixels, origin at the top-left.
struct Rect {
  uint32_t x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Debug form used in log lines: "Rect { x: 0, y: 0, w: 64, h: 64 }".
inline std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << "Rect { x: " << r.x << ", y: " << r.y << ", w: " << r.w << ", h: " << r.h << " }";
}

// The dirty rectangles of one grab, then the moved rectangles (none on this
// platform).
struct Update {
  std::vector<Rect> dirty;
  std::vector<Rect> moved;
};

}  // namespace tandro::capture
