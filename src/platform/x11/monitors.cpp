#include "platform/x11/monitors.h"

#include <X11/extensions/Xrandr.h>

namespace tandro::platform::x11 {

std::vector<Monitor> monitors(Display* dpy) {
  std::vector<Monitor> out;
  Window root = DefaultRootWindow(dpy);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // Monitors came with RandR 1.5.
  if (XRRQueryExtension(dpy, &event_base, &error_base) && XRRQueryVersion(dpy, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int n = 0;
    if (XRRMonitorInfo* list = XRRGetMonitors(dpy, root, True, &n)) {
      for (int i = 0; i < n; ++i) {
        const XRRMonitorInfo& m = list[i];
        if (m.width <= 0 || m.height <= 0) continue;
        out.push_back({static_cast<DisplayId>(m.name), m.x, m.y, static_cast<uint32_t>(m.width),
                       static_cast<uint32_t>(m.height), m.primary != 0});
      }
      XRRFreeMonitors(list);
    }
  }
  if (out.empty()) {
    int screen = DefaultScreen(dpy);
    out.push_back({static_cast<DisplayId>(root), 0, 0,
                   static_cast<uint32_t>(DisplayWidth(dpy, screen)),
                   static_cast<uint32_t>(DisplayHeight(dpy, screen)), true});
  }
  return out;
}

std::optional<Monitor> main_monitor(const std::vector<Monitor>& list) {
  for (const auto& m : list)
    if (m.primary) return m;
  if (list.empty()) return std::nullopt;
  return list.front();
}

std::optional<Monitor> find_monitor(const std::vector<Monitor>& list, DisplayId id) {
  for (const auto& m : list)
    if (m.id == id) return m;
  return std::nullopt;
}

}  // namespace tandro::platform::x11
