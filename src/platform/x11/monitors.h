// The displays of an X server: its RandR monitors, or, when RandR lists none,
// the whole root window as one display. On X11 a point is a pixel.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/platform.h"

namespace tandro::platform::x11 {

struct Monitor {
  DisplayId id = 0;  // the monitor's name atom; the root window for the whole screen
  int x = 0, y = 0;  // on the root window
  uint32_t width = 0, height = 0;
  bool primary = false;
};

// The active monitors of the default screen, in RandR's order.
std::vector<Monitor> monitors(Display* dpy);
// The main display among them: the primary one, else the first.
std::optional<Monitor> main_monitor(const std::vector<Monitor>& list);
std::optional<Monitor> find_monitor(const std::vector<Monitor>& list, DisplayId id);

}  // namespace tandro::platform::x11
