// Grabbing one display: its rectangle of the root window, copied through
// MIT-SHM (XGetImage when the server cannot share memory with us, e.g. over a
// network), and DAMAGE to copy only the rows that changed.
//
// DAMAGE is used at the NonEmpty level: the server sends one event when the
// damaged region of the root window stops being empty. A grab that has seen
// no such event since the last one copies nothing. Otherwise it takes the
// region from the server and empties it in one request (DamageSubtract into a
// region of ours), then copies the rows the region touches. Anything drawn
// after that request raises a new event, so no change is ever missed, and the
// copy always comes after the damage it reports.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "platform/activity.h"
#include "platform/platform.h"
#include "platform/x11/connection.h"
#include "platform/x11/monitors.h"

namespace tandro::platform {
namespace {

// More rectangles than this are reported as their bounding box, so that the
// damage list never grows past what was reserved for it.
constexpr size_t kMaxRects = 64;
// Row bands closer than this are copied as one; more bands than kMaxBands
// are copied as one band from the first changed row to the last.
constexpr uint32_t kBandGap = 32;
constexpr size_t kMaxBands = 4;

struct Band {
  uint32_t y0 = 0, y1 = 0;
};

}  // namespace

struct Grab {
  x11::Connection conn;  // a connection of its own: its events are the damage events
  DisplayId id = 0;
  Window root = 0;
  x11::Monitor where;  // the display's rectangle on the root window

  bool use_shm = false;
  XShmSegmentInfo shm{};
  XImage* image = nullptr;      // the shared-memory image
  std::vector<uint8_t> plain;   // the image without shared memory
  uint8_t* data = nullptr;
  size_t stride = 0;

  bool use_damage = false;
  Damage damage = 0;
  XserverRegion region = 0;
  int damage_event = 0;
  int randr_event = -1;

  bool fresh = true;     // the next grab copies everything
  bool pending = false;  // a damage event was read while waiting, not yet grabbed
  bool relocate = false; // the screen's layout changed: look the display up again
  // Damage taken off the server, to copy at the next grab; after a grab, what
  // it copied (the image's `damage` points here) until damage is taken again.
  std::vector<capture::Rect> rects;
  bool rects_copied = false;
  std::array<Band, kMaxRects + 1> bands{};
};

namespace {

void drop_image(Grab& g) {
  if (g.image) {
    if (!x11::broken(g.conn.dpy)) XShmDetach(g.conn.dpy, &g.shm);
    XDestroyImage(g.image);  // frees the header only: the data is the shared segment
    g.image = nullptr;
  }
  if (g.shm.shmaddr && g.shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(g.shm.shmaddr);
  g.shm = {};
  g.plain.clear();
  g.plain.shrink_to_fit();
  g.data = nullptr;
}

// A shared-memory image of the display's size; false when the server cannot
// attach the segment (then the plain buffer is used).
bool make_shm_image(Grab& g) {
  Display* dpy = g.conn.dpy;
  int screen = DefaultScreen(dpy);
  g.image = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap,
                            nullptr, &g.shm, g.where.width, g.where.height);
  if (!g.image) return false;
  size_t size = size_t(g.image->bytes_per_line) * g.image->height;
  g.shm.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (g.shm.shmid < 0) {
    XDestroyImage(g.image);
    g.image = nullptr;
    return false;
  }
  g.shm.shmaddr = g.image->data = static_cast<char*>(shmat(g.shm.shmid, nullptr, 0));
  g.shm.readOnly = False;
  bool attached = false;
  if (g.shm.shmaddr != reinterpret_cast<char*>(-1)) {
    x11::trap_begin(dpy);
    XShmAttach(dpy, &g.shm);
    attached = x11::trap_end(dpy) == 0;
  }
  // Removed now, so the segment goes away with the last detach even if this
  // process dies.
  shmctl(g.shm.shmid, IPC_RMID, nullptr);
  if (!attached) {
    if (g.shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(g.shm.shmaddr);
    g.shm = {};
    XDestroyImage(g.image);
    g.image = nullptr;
    return false;
  }
  g.data = reinterpret_cast<uint8_t*>(g.image->data);
  g.stride = size_t(g.image->bytes_per_line);
  return true;
}

Result<void> make_image(Grab& g) {
  drop_image(g);
  if (g.use_shm && make_shm_image(g)) return {};
  g.use_shm = false;
  g.stride = size_t{g.where.width} * 4;
  g.plain.assign(g.stride * g.where.height, 0);
  g.data = g.plain.data();
  return {};
}

// Copies rows [y0, y1) of the display into the image.
Result<void> copy_rows(Grab& g, uint32_t y0, uint32_t y1) {
  Display* dpy = g.conn.dpy;
  if (g.use_shm) {
    XImage part = *g.image;
    part.height = int(y1 - y0);
    part.data = g.image->data + size_t{y0} * g.stride;
    x11::trap_begin(dpy);
    Bool ok = XShmGetImage(dpy, g.root, &part, g.where.x, g.where.y + int(y0), AllPlanes);
    int error = x11::trap_end(dpy, false);
    if (!ok || error) return fail("XShmGetImage не снял экран: {}", x11::error_text(dpy, error));
    return {};
  }
  x11::trap_begin(dpy);
  XImage* got = XGetImage(dpy, g.root, g.where.x, g.where.y + int(y0), g.where.width, y1 - y0,
                          AllPlanes, ZPixmap);
  int error = x11::trap_end(dpy, false);
  if (!got || error) {
    if (got) XDestroyImage(got);
    return fail("XGetImage не снял экран: {}", x11::error_text(dpy, error));
  }
  size_t row = size_t{g.where.width} * 4;
  if (got->bits_per_pixel != 32 || size_t(got->bytes_per_line) < row) {
    XDestroyImage(got);
    return fail("XGetImage вернул {} бит на точку", got->bits_per_pixel);
  }
  for (uint32_t i = 0; i < y1 - y0; ++i)
    std::memcpy(g.data + (y0 + i) * g.stride, got->data + size_t(i) * got->bytes_per_line, row);
  XDestroyImage(got);
  return {};
}

// The screen must be 32-bit B,G,R,x pixels, as every true-colour X server of
// depth 24 or 32 on a little-endian machine gives them.
Result<void> check_format(Display* dpy) {
  int screen = DefaultScreen(dpy);
  Visual* v = DefaultVisual(dpy, screen);
  int depth = DefaultDepth(dpy, screen);
  int bits = 0, count = 0;
  if (XPixmapFormatValues* formats = XListPixmapFormats(dpy, &count)) {
    for (int i = 0; i < count; ++i)
      if (formats[i].depth == depth) bits = formats[i].bits_per_pixel;
    XFree(formats);
  }
  if ((depth != 24 && depth != 32) || bits != 32 || v->red_mask != 0xFF0000 ||
      v->green_mask != 0xFF00 || v->blue_mask != 0xFF || ImageByteOrder(dpy) != LSBFirst)
    return fail("формат точек экрана не поддержан: глубина {}, {} бит на точку", depth, bits);
  return {};
}

Result<void> locate(Grab& g) {
  auto found = x11::find_monitor(x11::monitors(g.conn.dpy), g.id);
  if (x11::broken(g.conn.dpy)) return fail("соединение с X-сервером оборвалось");
  if (!found) return fail("дисплея {} больше нет", g.id);
  bool resized = found->width != g.where.width || found->height != g.where.height;
  g.where = *found;
  if (resized || !g.data) {
    if (auto made = make_image(g); !made) return made;
  }
  g.fresh = true;
  return {};
}

// Reads the events that have arrived: damage, and changes of the layout.
// Returns whether the root window was damaged.
bool drain_events(Grab& g) {
  bool damaged = false;
  Display* dpy = g.conn.dpy;
  while (XEventsQueued(dpy, QueuedAfterReading) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (g.use_damage && ev.type == g.damage_event + XDamageNotify) {
      damaged = true;
    } else if (ev.type == ConfigureNotify && ev.xconfigure.window == g.root) {
      g.relocate = true;
    } else if (g.randr_event >= 0 && ev.type == g.randr_event + RRScreenChangeNotify) {
      XRRUpdateConfiguration(&ev);
      g.relocate = true;
    }
  }
  return damaged;
}

void add_rect(Grab& g, capture::Rect r) {
  if (g.rects.size() < kMaxRects) {
    g.rects.push_back(r);
    return;
  }
  // Full: fold everything into the bounding box.
  capture::Rect& box = g.rects.front();
  uint32_t x0 = box.x, y0 = box.y, x1 = box.x + box.w, y1 = box.y + box.h;
  for (const auto& q : g.rects) {
    x0 = std::min(x0, q.x), y0 = std::min(y0, q.y);
    x1 = std::max(x1, q.x + q.w), y1 = std::max(y1, q.y + q.h);
  }
  x0 = std::min(x0, r.x), y0 = std::min(y0, r.y);
  x1 = std::max(x1, r.x + r.w), y1 = std::max(y1, r.y + r.h);
  g.rects.resize(1);
  g.rects[0] = {x0, y0, x1 - x0, y1 - y0};
}

// Takes the damaged region off the server (emptying it, so that further
// drawing is reported again) and adds its part that lies on this display, in
// display pixels, to what is still to copy.
void take_damage(Grab& g) {
  Display* dpy = g.conn.dpy;
  if (std::exchange(g.rects_copied, false)) g.rects.clear();
  XDamageSubtract(dpy, g.damage, None, g.region);
  int n = 0;
  XRectangle bounds;
  XRectangle* list = XFixesFetchRegionAndBounds(dpy, g.region, &n, &bounds);
  if (!list) return;
  int mx0 = g.where.x, my0 = g.where.y;
  int mx1 = mx0 + int(g.where.width), my1 = my0 + int(g.where.height);
  for (int i = 0; i < n; ++i) {
    int x0 = std::max<int>(list[i].x, mx0), y0 = std::max<int>(list[i].y, my0);
    int x1 = std::min<int>(list[i].x + list[i].width, mx1);
    int y1 = std::min<int>(list[i].y + list[i].height, my1);
    if (x0 >= x1 || y0 >= y1) continue;
    add_rect(g, {uint32_t(x0 - mx0), uint32_t(y0 - my0), uint32_t(x1 - x0), uint32_t(y1 - y0)});
  }
  XFree(list);
}

// Copies the rows the damage touches, in as few requests as sensible.
Result<void> copy_damaged_rows(Grab& g) {
  size_t n = 0;
  for (const auto& r : g.rects) g.bands[n++] = {r.y, r.y + r.h};
  std::sort(g.bands.begin(), g.bands.begin() + n, [](Band a, Band b) { return a.y0 < b.y0; });
  size_t merged = 0;
  for (size_t i = 0; i < n; ++i) {
    if (merged > 0 && g.bands[i].y0 <= g.bands[merged - 1].y1 + kBandGap)
      g.bands[merged - 1].y1 = std::max(g.bands[merged - 1].y1, g.bands[i].y1);
    else
      g.bands[merged++] = g.bands[i];
  }
  if (merged > kMaxBands) {
    g.bands[0].y1 = g.bands[merged - 1].y1;
    merged = 1;
  }
  for (size_t i = 0; i < merged; ++i)
    if (auto copied = copy_rows(g, g.bands[i].y0, g.bands[i].y1); !copied) return copied;
  return {};
}

}  // namespace

void GrabClose::operator()(Grab* g) const {
  if (!g) return;
  if (g->conn.dpy && !x11::broken(g->conn.dpy)) {
    if (g->damage) XDamageDestroy(g->conn.dpy, g->damage);
    if (g->region) XFixesDestroyRegion(g->conn.dpy, g->region);
  }
  if (g->conn.dpy) drop_image(*g);
  x11::close(g->conn);
  delete g;
}

Result<Grabber> open_grabber(DisplayId id) {
  Grabber g(new Grab);
  g->id = id;
  if (!x11::open(g->conn)) {
    std::string name = x11::display_name();
    if (name.empty()) return fail("X-дисплей не задан (переменная DISPLAY пуста)");
    return fail("X-дисплей {} не открылся", name);
  }
  Display* dpy = g->conn.dpy;
  g->root = DefaultRootWindow(dpy);
  if (auto ok = check_format(dpy); !ok) return fail_with(ok.error());

  int event_base = 0, error_base = 0, major = 0, minor = 0;
  Bool pixmaps = False;
  int opcode = 0;
  // Asked by name first: XShmQueryVersion prints a complaint when it is missing.
  g->use_shm = XQueryExtension(dpy, "MIT-SHM", &opcode, &event_base, &error_base) &&
               XShmQueryVersion(dpy, &major, &minor, &pixmaps);

  major = 1, minor = 1;
  int fixes_event = 0, fixes_error = 0, fixes_major = 2, fixes_minor = 0;
  if (XDamageQueryExtension(dpy, &event_base, &error_base) &&
      XDamageQueryVersion(dpy, &major, &minor) &&
      XFixesQueryExtension(dpy, &fixes_event, &fixes_error) &&
      XFixesQueryVersion(dpy, &fixes_major, &fixes_minor) && fixes_major >= 2) {
    x11::trap_begin(dpy);
    g->damage = XDamageCreate(dpy, g->root, XDamageReportNonEmpty);
    g->region = XFixesCreateRegion(dpy, nullptr, 0);
    if (x11::trap_end(dpy) == 0) {
      g->use_damage = true;
      g->damage_event = event_base;
    } else {
      g->damage = 0;
      g->region = 0;
    }
  }
  if (XRRQueryExtension(dpy, &event_base, &error_base)) {
    g->randr_event = event_base;
    XRRSelectInput(dpy, g->root, RRScreenChangeNotifyMask);
  }
  XSelectInput(dpy, g->root, StructureNotifyMask);

  if (auto located = locate(*g); !located) return fail_with(located.error());
  g->rects.reserve(kMaxRects);
  return g;
}

std::string grab_method(const Grab& g) {
  std::string method = g.use_shm ? "X11 MIT-SHM" : "X11 XGetImage";
  if (g.use_damage) method += " + DAMAGE";
  return method;
}

Result<Image> grab(Grab& g, bool whole_grab) {
  Display* dpy = g.conn.dpy;
  if (x11::broken(dpy)) return fail("соединение с X-сервером оборвалось");
  // Damage read while waiting counts as well as damage read now.
  bool damaged = std::exchange(g.pending, false);
  if (drain_events(g)) damaged = true;
  if (whole_grab) g.fresh = true;
  if (g.relocate) {
    g.relocate = false;
    if (auto located = locate(g); !located) return fail_with(located.error());
  }

  const capture::Rect whole{0, 0, g.where.width, g.where.height};
  Image image;
  image.width = g.where.width;
  image.height = g.where.height;
  image.bytes_per_row = g.stride;
  image.bytes = {g.data, g.stride * g.where.height};

  const bool taken = !g.rects_copied && !g.rects.empty();  // by settle_damage
  if (g.fresh || !g.use_damage) {
    // Empty the damage first, so that anything drawn from here on is news.
    if (g.use_damage) XDamageSubtract(dpy, g.damage, None, None);
    if (auto copied = copy_rows(g, 0, g.where.height); !copied) return fail_with(copied.error());
    g.fresh = false;
    g.rects.assign(1, whole);
  } else if (!damaged && !taken) {
    g.rects.clear();
  } else {
    if (damaged) take_damage(g);
    if (auto copied = copy_damaged_rows(g); !copied) return fail_with(copied.error());
  }
  g.rects_copied = true;
  if (x11::broken(dpy)) return fail("соединение с X-сервером оборвалось");
  image.unchanged = g.rects.empty();
  image.damage = g.rects;
  return image;
}

void settle_damage(Grab& g, std::chrono::milliseconds quiet, std::chrono::milliseconds longest) {
  Display* dpy = g.conn.dpy;
  if (!g.use_damage || g.fresh) return;
  const auto end = std::chrono::steady_clock::now() + longest;
  while (!x11::broken(dpy)) {
    if (drain_events(g)) g.pending = true;
    if (!g.pending || g.relocate) return;
    // The server reports a damaged region once, until it is emptied: take it
    // now, so that drawing that goes on is reported again.
    g.pending = false;
    take_damage(g);
    const auto left = std::chrono::floor<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_for_damage(g, std::min(quiet, left))) return;
  }
}

bool wait_for_damage(Grab& g, std::chrono::milliseconds limit) {
  Display* dpy = g.conn.dpy;
  if (!g.use_damage || g.fresh || x11::broken(dpy)) return true;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (drain_events(g)) g.pending = true;
    if (g.pending || g.relocate || x11::broken(dpy)) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Events arrive on the connection's socket; Xlib reads them off it in
    // drain_events above.
    XFlush(dpy);
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&p, 1, int(left.count()));
  }
}

}  // namespace tandro::platform
