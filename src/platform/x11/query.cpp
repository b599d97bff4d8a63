// Questions to the desktop that change nothing: displays, pointer, cursor,
// permissions. One connection, under one lock, for all of them.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/activity.h"
#include "platform/platform.h"
#include "platform/x11/connection.h"
#include "platform/x11/monitors.h"

namespace tandro::platform {
namespace {

std::mutex mu;
x11::Connection conn;

// Connects, and drops the events the server sends every client (keymap
// changes), which nothing here reads. Holds mu.
bool connect() {
  if (!x11::ensure(conn)) return false;
  while (XEventsQueued(conn.dpy, QueuedAfterReading) > 0) {
    XEvent ev;
    XNextEvent(conn.dpy, &ev);
  }
  return !x11::broken(conn.dpy);
}

// The connection's monitors; empty without a desktop. Holds mu.
std::vector<x11::Monitor> listed() {
  if (!connect()) return {};
  auto list = x11::monitors(conn.dpy);
  if (x11::broken(conn.dpy)) return {};
  return list;
}

std::optional<x11::Monitor> monitor(DisplayId id) {
  std::lock_guard lock(mu);
  return x11::find_monitor(listed(), id);
}

}  // namespace

std::vector<DisplayId> active_displays() {
  std::lock_guard lock(mu);
  std::vector<DisplayId> ids;
  for (const auto& m : listed()) ids.push_back(m.id);
  return ids;
}

DisplayId main_display() {
  std::lock_guard lock(mu);
  auto m = x11::main_monitor(listed());
  return m ? m->id : 0;
}

Bounds display_bounds(DisplayId id) {
  auto m = monitor(id);
  if (!m) return {};
  return {double(m->x), double(m->y), double(m->width), double(m->height)};
}

uint32_t display_pixels_wide(DisplayId id) {
  auto m = monitor(id);
  return m ? m->width : 0;
}

uint32_t display_pixels_high(DisplayId id) {
  auto m = monitor(id);
  return m ? m->height : 0;
}

std::optional<PixelSize> display_mode_size(DisplayId id) {
  auto m = monitor(id);
  if (!m) return std::nullopt;
  return PixelSize{m->width, m->height};
}

// X11 lets every client of the display read the screen.
bool screen_capture_preflight() { return true; }
bool screen_capture_request() { return true; }

bool accessibility_trusted() {
  std::lock_guard lock(mu);
  if (!connect()) return false;
  int event_base, error_base, major, minor;
  return XTestQueryExtension(conn.dpy, &event_base, &error_base, &major, &minor) &&
         !x11::broken(conn.dpy);
}

std::optional<Point> pointer_location() {
  std::lock_guard lock(mu);
  if (!connect()) return std::nullopt;
  Window root_back, child;
  int root_x, root_y, win_x, win_y;
  unsigned int mask;
  if (!XQueryPointer(conn.dpy, DefaultRootWindow(conn.dpy), &root_back, &child, &root_x, &root_y,
                     &win_x, &win_y, &mask) ||
      x11::broken(conn.dpy))
    return std::nullopt;
  return Point{double(root_x), double(root_y)};
}

std::optional<CursorImage> cursor_image() {
  std::lock_guard lock(mu);
  if (!connect()) return std::nullopt;
  static uint64_t fixes_ready = 0;  // the connection generation XFixes was set up for
  if (fixes_ready != conn.generation) {
    int event_base, error_base, major = 4, minor = 0;
    if (!XFixesQueryExtension(conn.dpy, &event_base, &error_base) ||
        !XFixesQueryVersion(conn.dpy, &major, &minor))
      return std::nullopt;
    fixes_ready = conn.generation;
  }
  x11::trap_begin(conn.dpy);
  XFixesCursorImage* image = XFixesGetCursorImage(conn.dpy);
  int error = x11::trap_end(conn.dpy, false);
  if (!image || error) {
    if (image) XFree(image);
    return std::nullopt;
  }
  CursorImage out;
  out.width = image->width;
  out.height = image->height;
  out.point_width = image->width;
  out.point_height = image->height;
  out.hot_x = image->xhot;
  out.hot_y = image->yhot;
  size_t n = size_t{out.width} * out.height;
  out.rgba.resize(n * 4);
  // Each pixel is premultiplied ARGB in the low 32 bits of an unsigned long.
  for (size_t i = 0; i < n; ++i) {
    auto argb = static_cast<uint32_t>(image->pixels[i]);
    uint32_t a = argb >> 24, r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
    if (a != 0 && a != 255) {
      r = std::min<uint32_t>(255, (r * 255 + a / 2) / a);
      g = std::min<uint32_t>(255, (g * 255 + a / 2) / a);
      b = std::min<uint32_t>(255, (b * 255 + a / 2) / a);
    }
    uint8_t* p = &out.rgba[i * 4];
    p[0] = uint8_t(r), p[1] = uint8_t(g), p[2] = uint8_t(b), p[3] = uint8_t(a);
  }
  XFree(image);
  return out;
}

namespace {

// The connection that listens for pointer activity: raw motion of every
// pointer device and changes of the displayed cursor, selected on the root.
struct Watch {
  std::mutex mu;
  x11::Connection conn;
  uint64_t ready = 0;  // the connection generation the selections were made for
  int xi_opcode = -1;  // -1: no XInput 2, so motion is not reported
  int fixes_event = -1;
} watch;

// Holds watch.mu. False when there is no desktop.
bool watch_ready() {
  if (!x11::ensure(watch.conn)) return false;
  Display* dpy = watch.conn.dpy;
  if (watch.ready == watch.conn.generation) return true;
  const Window root = DefaultRootWindow(dpy);
  int event, error, major = 2, minor = 0;
  watch.xi_opcode = -1;
  if (XQueryExtension(dpy, "XInputExtension", &watch.xi_opcode, &event, &error) &&
      XIQueryVersion(dpy, &major, &minor) == Success) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
    XISelectEvents(dpy, root, &mask, 1);
  } else {
    watch.xi_opcode = -1;
  }
  watch.fixes_event = -1;
  if (XFixesQueryExtension(dpy, &event, &error)) {
    watch.fixes_event = event;
    XFixesSelectCursorInput(dpy, root, XFixesDisplayCursorNotifyMask);
  }
  XFlush(dpy);
  watch.ready = watch.conn.generation;
  return !x11::broken(dpy);
}

// Holds watch.mu: reads what has arrived into `a`.
void read_activity(PointerActivity& a) {
  Display* dpy = watch.conn.dpy;
  while (XEventsQueued(dpy, QueuedAfterReading) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == GenericEvent && ev.xcookie.extension == watch.xi_opcode) a.moved = true;
    if (watch.fixes_event >= 0 && ev.type == watch.fixes_event + XFixesCursorNotify) a.shape_changed = true;
  }
}

}  // namespace

PointerActivity wait_for_pointer_activity(std::chrono::milliseconds limit) {
  std::lock_guard lock(watch.mu);
  PointerActivity a;
  if (!watch_ready() || watch.xi_opcode < 0) {
    a.moved = a.shape_changed = true;
    return a;
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    read_activity(a);
    if (a.moved || a.shape_changed || x11::broken(watch.conn.dpy)) return a;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return a;
    pollfd p{ConnectionNumber(watch.conn.dpy), POLLIN, 0};
    ::poll(&p, 1, int(left.count()));
  }
}

}  // namespace tandro::platform
