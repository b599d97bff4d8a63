// The platform layer: the desktop services the agent stands on, shaped after
// what the macOS services give it. One backend is linked into each binary:
// x11/ drives a real X11 desktop, fake/ is an in-memory desktop for unit tests.
//
// Coordinates are in points in the global desktop space with the origin at the
// top-left; on X11 a point is a pixel. Functions may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tandro::platform {

using DisplayId = uint32_t;

struct Bounds {
  double x = 0, y = 0, width = 0, height = 0;
};

}  // namespace tandro::platform
