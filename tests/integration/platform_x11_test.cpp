// The X11 backend and display capture against a private Xvfb, checked by
// an X client of the test's own: what it draws must come back from a grab,
// what is posted must reach it as X events, the clipboard must travel
// between it and the backend.
// GoogleTest first: Xlib's macros (None, Bool, Status ...) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <atomic>
#include <span>
#include <thread>

#include "core/process.h"
#include "platform/activity.h"
#include "platform/platform.h"
#include "screen/capture.h"
#include "x_client.h"
#include "xvfb.h"

namespace tandro {
namespace {

using capture::Capturer;
using capture::Rect;
using test::XClient;

struct Rgb {
  uint8_t r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
  // Printing as rgb(r,g,b) makes a failed pixel comparison readable.
  friend std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "rgb(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
  }
};

// Splits 0xRRGGBB into its bytes: 0x123456 gives (0x12,0x34,0x56). Higher bits are dropped by the
// casts.
Rgb rgb(unsigned long v) { return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// Capturer pixels are three bytes each, row after row with no padding. Pixel (1,2) of a 1920-wide
// capture starts at (2*1920+1)*3 = 11523.
Rgb at(const Capturer& c, uint32_t x, uint32_t y) {
  size_t i = (size_t{y} * c.width + x) * 3;
  return {c.rgb[i], c.rgb[i + 1], c.rgb[i + 2]};
}

// Checks pixel by pixel that every point of want lies in at least one rect. An empty want is
// always covered.
bool covers(const std::vector<Rect>& rects, Rect want) {
  for (uint32_t y = want.y; y < want.y + want.h; ++y)
    for (uint32_t x = want.x; x < want.x + want.w; ++x) {
      bool in = false;
      for (const auto& r : rects) in = in || (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h);
      if (!in) return false;
    }
  return true;
}

// Sums the rectangles' sizes in 64 bits. Overlaps count more than once, so the result is an upper
// bound on the area painted.
uint64_t area(std::span<const Rect> rects) {
  uint64_t a = 0;
  for (const auto& r : rects) a += uint64_t{r.w} * r.h;
  return a;
}

// One server shared by the tests that leave it as they found it.
class X11 : public ::testing::Test {
 protected:
  // One Xvfb serves the whole suite, so each test must leave the server's monitors, keymap and
  // cursor as it found them.
  static void SetUpTestSuite() {
    auto x = test::Xvfb::start();
    ASSERT_TRUE(x) << x.error().with_causes();
    server = new test::Xvfb(std::move(*x));
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // DisplayEnv points DISPLAY at the server for one test and is reset in TearDown.
  void SetUp() override {
    ASSERT_NE(server, nullptr);
    env.emplace(server->display());
  }
  void TearDown() override { env.reset(); }

  static std::string name() { return server->display(); }

  static test::Xvfb* server;
  std::optional<test::DisplayEnv> env;
};
test::Xvfb* X11::server = nullptr;

// ---- Displays

TEST_F(X11, TheScreenIsOneDisplay) {
  XClient c(name());
  int n = 0;
  // True asks for active monitors only. The plain server is expected to report exactly one.
  XRRMonitorInfo* m = XRRGetMonitors(c.dpy, c.root(), True, &n);
  ASSERT_EQ(n, 1);
  // A display id is the monitor's name atom, so ids can be compared with atoms directly.
  auto id = platform::DisplayId(m[0].name);
  XRRFreeMonitors(m);

  EXPECT_EQ(platform::active_displays(), std::vector<platform::DisplayId>{id});
  EXPECT_EQ(platform::main_display(), id);
  auto b = platform::display_bounds(id);
  EXPECT_EQ((std::array{b.x, b.y, b.width, b.height}), (std::array{0.0, 0.0, 1920.0, 1080.0}));
  EXPECT_EQ(platform::display_pixels_wide(id), 1920u);
  EXPECT_EQ(platform::display_pixels_high(id), 1080u);
  EXPECT_EQ(platform::display_mode_size(id), (platform::PixelSize{1920, 1080}));
  // An id with no monitor is expected to give a width of 0, not an error.
  EXPECT_EQ(platform::display_pixels_wide(id + 1000), 0u);

  // Expected: one monitor, labelled from its id, 1920x1080, primary, at index 0.
  std::vector<capture::Монитор> want = {{fmt::format("CGDisplay {}", id), 1920, 1080, true, 0}};
  EXPECT_EQ(capture::мониторы(), want);
  // With a reachable display this reports true; expect_no_desktop expects false.
  EXPECT_TRUE(platform::accessibility_trusted());
}

TEST_F(X11, MonitorsAreDisplaysAndAreGrabbedApart) {
  XClient c(name());
  // Two monitors side by side, the right one primary. The left one takes the
  // screen's output, so RandR drops its automatic monitor for the screen.
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(c.dpy, c.root());
  // Stops if the screen has no outputs, since the left monitor takes the first one.
  ASSERT_TRUE(res && res->noutput > 0);
  Atom left_name = XInternAtom(c.dpy, "LEFT", False), right_name = XInternAtom(c.dpy, "RIGHT", False);
  // The left monitor is allocated with room for one output, the right one with none.
  XRRMonitorInfo* left = XRRAllocateMonitor(c.dpy, 1);
  left->name = left_name, left->x = 0, left->y = 0, left->width = 960, left->height = 1080;
  left->mwidth = 254, left->mheight = 286, left->outputs[0] = res->outputs[0];
  XRRMonitorInfo* right = XRRAllocateMonitor(c.dpy, 0);
  right->name = right_name, right->primary = True, right->x = 960, right->y = 0;
  right->width = 960, right->height = 1080, right->mwidth = 254, right->mheight = 286;
  XRRSetMonitor(c.dpy, c.root(), left);
  XRRSetMonitor(c.dpy, c.root(), right);
  XSync(c.dpy, False);
  XFree(left);
  XFree(right);
  XRRFreeScreenResources(res);

  int n = 0;
  XRRMonitorInfo* m = XRRGetMonitors(c.dpy, c.root(), True, &n);
  std::vector<platform::DisplayId> ids;
  for (int i = 0; i < n; ++i) ids.push_back(platform::DisplayId(m[i].name));
  XRRFreeMonitors(m);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(platform::active_displays(), ids);
  // main_display follows the primary flag, not the order in which the monitors are listed.
  EXPECT_EQ(platform::main_display(), right_name);
  auto b = platform::display_bounds(right_name);
  EXPECT_EQ((std::array{b.x, b.y, b.width, b.height}), (std::array{960.0, 0.0, 960.0, 1080.0}));
  auto mons = capture::мониторы();
  ASSERT_EQ(mons.size(), 2u);
  for (const auto& mon : mons) {
    EXPECT_EQ(mon.width, 960u);
    EXPECT_EQ(mon.height, 1080u);
    // An index is a position in the order of ids, so only the entry whose id is RIGHT is expected
    // to be primary.
    EXPECT_EQ(mon.primary, ids[mon.index] == right_name);
  }

  // The covering window spans both monitors. The green square at x=1000 lies 40 pixels into the
  // right monitor.
  Window w = c.cover(0, 0, 1920, 1080);
  c.fill(w, 0, 0, 960, 1080, 0xFF0000);
  c.fill(w, 960, 0, 960, 1080, 0x0000FF);
  c.fill(w, 1000, 100, 20, 20, 0x00FF00);

  // Index 255 picks the main display, as the checks on main show.
  auto main = Capturer::открыть_монитор(255);
  ASSERT_TRUE(main) << main.error().with_causes();
  // The left monitor's index depends on the order RandR lists the monitors, so it is looked up in
  // ids.
  uint8_t left_index = ids[0] == left_name ? 0 : 1;
  auto other = Capturer::открыть_монитор(left_index);
  ASSERT_TRUE(other) << other.error().with_causes();
  EXPECT_EQ(main->display, right_name);
  EXPECT_EQ(main->index, 1 - left_index);
  EXPECT_EQ(main->width, 960u);
  EXPECT_EQ(at(*main, 0, 0), rgb(0x0000FF));
  // 1000-960 = 40: each capture counts pixels from its own monitor's left edge.
  EXPECT_EQ(at(*main, 40, 100), rgb(0x00FF00));
  EXPECT_EQ(at(*main, 959, 1079), rgb(0x0000FF));
  EXPECT_EQ(other->display, left_name);
  EXPECT_EQ(at(*other, 0, 0), rgb(0xFF0000));
  EXPECT_EQ(at(*other, 959, 1079), rgb(0xFF0000));

  // Drawing on the right monitor damages only its capture, in its own pixels.
  c.fill(w, 1500, 500, 10, 10, 0xFFFF00);
  ASSERT_TRUE(other->снять());
  EXPECT_TRUE(other->unchanged);
  ASSERT_TRUE(main->снять());
  EXPECT_FALSE(main->unchanged);
  // The square drawn at x=1500 lies at 1500-960 = 540 in the right monitor's pixels.
  EXPECT_TRUE(covers(main->changes.dirty, {540, 500, 10, 10}));
  EXPECT_EQ(at(*main, 545, 505), rgb(0xFFFF00));

  // Removing both monitors gives later tests the server's single automatic monitor again.
  XRRDeleteMonitor(c.dpy, c.root(), left_name);
  XRRDeleteMonitor(c.dpy, c.root(), right_name);
  XSync(c.dpy, False);
}

// ---- Grabbing, on servers with and without shared memory and DAMAGE

struct Variant {
  const char* name;
  // Extra Xvfb arguments for this variant. damage says whether DAMAGE is left on, and method is
  // the name Capturer must report.
  std::vector<std::string> extra;
  bool damage;
  const char* method;  // as the log and the health record name it
  friend void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }
};

class X11Capture : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    // Each parameter gets a server of its own, started with the variant's extra arguments.
    auto x = test::Xvfb::start({.extra = GetParam().extra});
    ASSERT_TRUE(x) << x.error().with_causes();
    server = std::move(*x);
    env.emplace(server.display());
  }
  void TearDown() override { env.reset(); }

  test::Xvfb server;
  std::optional<test::DisplayEnv> env;
};

// Red holds x, green holds y, and blue holds (3x+y)&0xFF, so every pixel of a 256×256 patch
// differs. (10,20) gives 0x0A1432.
unsigned long gradient(unsigned x, unsigned y) { return (x << 16) | (y << 8) | ((x * 3 + y) & 0xFF); }

TEST_P(X11Capture, WhatAClientDrewComesBackAsRgb) {
  XClient c(server.display());
  Window w = c.cover(0, 0, 1920, 1080);
  c.fill(w, 0, 0, 960, 540, 0xFF0000);
  c.fill(w, 960, 0, 960, 540, 0x00FF00);
  c.fill(w, 0, 540, 960, 540, 0x0000FF);
  c.fill(w, 960, 540, 960, 540, 0xFFFFFF);
  c.put(w, 100, 100, 256, 256, gradient);

  auto cap = Capturer::открыть_монитор(255);
  ASSERT_TRUE(cap) << cap.error().with_causes();
  EXPECT_EQ(cap->width, 1920u);
  EXPECT_EQ(cap->height, 1080u);
  EXPECT_EQ(cap->index, 0);
  EXPECT_EQ(cap->rgb.size(), 1920u * 1080 * 3);
  EXPECT_EQ(cap->method(), GetParam().method);
  EXPECT_EQ(at(*cap, 0, 0), rgb(0xFF0000));
  EXPECT_EQ(at(*cap, 1919, 0), rgb(0x00FF00));
  EXPECT_EQ(at(*cap, 0, 1079), rgb(0x0000FF));
  EXPECT_EQ(at(*cap, 1919, 1079), rgb(0xFFFFFF));
  // The pixels on either side of the quadrant corner at (960,540).
  EXPECT_EQ(at(*cap, 959, 539), rgb(0xFF0000));
  EXPECT_EQ(at(*cap, 960, 540), rgb(0xFFFFFF));
  // Counts mismatches instead of failing per pixel, so one failure reports the whole 65536-pixel
  // patch.
  int wrong = 0;
  for (unsigned y = 0; y < 256; ++y)
    for (unsigned x = 0; x < 256; ++x) wrong += !(at(*cap, 100 + x, 100 + y) == rgb(gradient(x, y)));
  EXPECT_EQ(wrong, 0);
}

TEST_P(X11Capture, DamageTellsWhatChanged) {
  XClient c(server.display());
  Window w = c.cover(0, 0, 1920, 1080);
  auto cap = Capturer::открыть_монитор(255);
  ASSERT_TRUE(cap) << cap.error().with_causes();

  // Nothing drawn: with damage nothing is read; without, the whole screen
  // is read and every row compares equal.
  ASSERT_TRUE(cap->снять());
  // The first snapshot after opening is expected to find nothing to report.
  EXPECT_TRUE(cap->unchanged);
  EXPECT_TRUE(cap->changes.dirty.empty());

  // A rectangle drawn on the window, and one drawn on a window of its own.
  c.fill(w, 300, 200, 50, 40, 0x123456);
  Window small = c.cover(1700, 900, 30, 20);
  c.fill(small, 0, 0, 30, 20, 0xABCDEF);
  ASSERT_TRUE(cap->снять());
  EXPECT_FALSE(cap->unchanged);
  EXPECT_EQ(at(*cap, 300, 200), rgb(0x123456));
  EXPECT_EQ(at(*cap, 349, 239), rgb(0x123456));
  EXPECT_EQ(at(*cap, 1729, 919), rgb(0xABCDEF));
  EXPECT_TRUE(covers(cap->changes.dirty, {300, 200, 50, 40}));
  // Both drawn areas must lie within the reported rectangles. With DAMAGE the total area must stay
  // under 1% of the screen (20736 pixels); without it, under 100 full rows (192000 pixels).
  EXPECT_TRUE(covers(cap->changes.dirty, {1700, 900, 30, 20}));
  // Without damage whole rows are reported, those that changed (and a few
  // after a long run of them), not the whole screen.
  if (GetParam().damage) EXPECT_LT(area(cap->changes.dirty), 1920u * 1080 / 100);
  else EXPECT_LT(area(cap->changes.dirty), 1920u * 100);
  // A grab right after the previous one finds nothing new.
  ASSERT_TRUE(cap->снять());
  EXPECT_TRUE(cap->unchanged);
}

TEST_P(X11Capture, AnUnchangedGrabCopiesNothing) {
  XClient c(server.display());
  Window w = c.cover(0, 0, 1920, 1080);
  // open_grabber and grab are the layer beneath Capturer; they give the raw image and its damage
  // rectangles.
  auto g = platform::open_grabber(platform::main_display());
  ASSERT_TRUE(g) << g.error().with_causes();
  auto first = platform::grab(**g);
  ASSERT_TRUE(first) << first.error().with_causes();
  // The first grab reports one rectangle of damage.
  EXPECT_EQ(first->damage.size(), 1u);
  // Four bytes per pixel, possibly with padding at the end of each row.
  EXPECT_GE(first->bytes_per_row, 1920u * 4);

  // Scribble on the grabbed image: only what is copied again gets repaired.
  auto* bytes = const_cast<uint8_t*>(first->bytes.data());
  // Writing into the grabber's own buffer shows which pixels a later grab copies again. far is
  // pixel (10,1000), outside anything drawn later; near is pixel (310,210), inside the 50×40
  // rectangle at (300,200) drawn below.
  size_t far = 1000 * first->bytes_per_row + 10 * 4, near = 210 * first->bytes_per_row + 310 * 4;
  bytes[far] = 0x77;
  bytes[near] = 0x77;
  auto second = platform::grab(**g);
  ASSERT_TRUE(second);
  // The grabber reuses one buffer, so both grabs see the same bytes.
  EXPECT_EQ(second->bytes.data(), first->bytes.data());
  EXPECT_EQ(second->unchanged, GetParam().damage);
  // With DAMAGE nothing is copied and the scribble stays. Without it the screen is read again, and
  // the window's 0x00 comes back.
  EXPECT_EQ(bytes[near], GetParam().damage ? 0x77 : 0x00);

  c.fill(w, 300, 200, 50, 40, 0x123456);
  auto third = platform::grab(**g);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->unchanged);
  // Byte 0 of a pixel is blue, so recopying the rectangle leaves 0x56 there.
  EXPECT_EQ(bytes[near], 0x56);  // B of 0x123456
  // With DAMAGE only the damaged rectangle is recopied, so the far scribble survives.
  EXPECT_EQ(bytes[far], GetParam().damage ? 0x77 : 0x00);
}

// The capture loop sleeps until the server reports damage; a whole grab
// copies everything again, whatever the damage said (a driver may draw
// without reporting it).
TEST_P(X11Capture, WaitingEndsWithDamageAndAWholeGrabCopiesEverything) {
  XClient c(server.display());
  Window w = c.cover(0, 0, 1920, 1080);
  auto g = platform::open_grabber(platform::main_display());
  ASSERT_TRUE(g) << g.error().with_causes();
  EXPECT_TRUE(platform::wait_for_damage(**g, std::chrono::milliseconds(0)));  // never grabbed yet
  auto first = platform::grab(**g);
  ASSERT_TRUE(first) << first.error().with_causes();
  // A still screen: with DAMAGE the wait runs out; without, it cannot tell.
  EXPECT_EQ(platform::wait_for_damage(**g, std::chrono::milliseconds(200)), !GetParam().damage);
  // Drawing creates damage, so the next wait must end early with true.
  c.fill(w, 600, 400, 20, 10, 0x00FF00);
  EXPECT_TRUE(platform::wait_for_damage(**g, std::chrono::seconds(5)));
  auto second = platform::grab(**g);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->unchanged);
  // Pixel (610,405) lies inside the green rectangle, and byte 1 is the green channel.
  EXPECT_EQ(second->bytes[size_t(405) * second->bytes_per_row + 610 * 4 + 1], 0xFF);  // G of green

  auto* bytes = const_cast<uint8_t*>(second->bytes.data());
  const size_t far = 1000 * second->bytes_per_row + 10 * 4;
  bytes[far] = 0x77;
  // true asks for a whole grab, whatever the damage reports say.
  auto whole = platform::grab(**g, true);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->unchanged);
  ASSERT_EQ(whole->damage.size(), 1u);
  // The whole grab reports the full screen as damage and repaints the scribbled far pixel.
  EXPECT_EQ(whole->damage[0], (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(bytes[far], 0x00);
}

// A picture drawn in parts: settling after the first part's report waits
// until the drawing stops, so that one grab copies all of it; drawing that
// never stops is waited for only so long.
TEST_P(X11Capture, SettlingWaitsUntilTheDrawingStops) {
  using namespace std::chrono_literals;
  XClient c(server.display());
  Window w = c.cover(0, 0, 1920, 1080);
  auto g = platform::open_grabber(platform::main_display());
  ASSERT_TRUE(g) << g.error().with_causes();
  ASSERT_TRUE(platform::grab(**g));
  // Byte 0 of a four-byte pixel is blue in this layout.
  auto blue_at = [](const platform::Image& i, size_t x, size_t y) { return i.bytes[y * i.bytes_per_row + x * 4]; };

  // The first part, whose damage report wakes wait_for_damage.
  c.fill(w, 100, 100, 20, 10, 0xFF0000);
  ASSERT_TRUE(platform::wait_for_damage(**g, 5s));
  std::atomic<bool> rest_drawn{false};
  // A second client draws the rest 10 ms later, inside the 500 ms quiet period that settle_damage
  // waits for.
  std::thread rest([&] {
    XClient d(server.display());
    std::this_thread::sleep_for(10ms);
    d.fill(w, 1500, 900, 20, 10, 0x0000FF);
    rest_drawn = true;
  });
  // Expected to return once no damage has come for 500 ms, or after 5 s at most.
  platform::settle_damage(**g, 500ms, 5s);
  // Read before join, so it shows whether settling lasted past the second drawing.
  const bool waited_for_the_rest = rest_drawn;
  rest.join();
  auto img = platform::grab(**g);
  ASSERT_TRUE(img);
  // In every variant, the grab after settling must hold the blue part.
  EXPECT_EQ(blue_at(*img, 1505, 905), 0xFF);
  if (!GetParam().damage) return;  // nothing tells it that drawing goes on
  EXPECT_TRUE(waited_for_the_rest);
  // Settling waits; it does not widen the damage, so the area stays under 1% of the screen.
  EXPECT_LT(area(img->damage), 1920u * 1080 / 100);  // still only what was drawn
  // Settling has taken every report, so no damage is left for the next wait.
  EXPECT_FALSE(platform::wait_for_damage(**g, 100ms));  // nothing left over

  std::atomic<bool> stop{false}, stopped{false};
  // Draws every 5 ms, up to 400 times, so the screen never stays quiet for 100 ms.
  std::thread busy([&] {
    XClient d(server.display());
    for (int i = 0; !stop && i < 400; ++i) {
      d.fill(w, 500, 500, 10, 10, i % 2 ? 0x00FF00 : 0xFF00FF);
      std::this_thread::sleep_for(5ms);
    }
    stopped = true;
  });
  ASSERT_TRUE(platform::wait_for_damage(**g, 5s));
  // The 300 ms cap must end settling while drawing still goes on.
  platform::settle_damage(**g, 100ms, 300ms);
  // The busy thread must still be running, showing that the cap, not a quiet spell, ended
  // settling.
  EXPECT_FALSE(stopped);
  stop = true;
  busy.join();
}

// "-extension NAME" switches that extension off in Xvfb. The generator names each instance after
// its variant.
INSTANTIATE_TEST_SUITE_P(Servers, X11Capture,
                         ::testing::Values(Variant{"shm_damage", {}, true, "X11 MIT-SHM + DAMAGE"},
                                           Variant{"no_shm", {"-extension", "MIT-SHM"}, true,
                                                   "X11 XGetImage + DAMAGE"},
                                           Variant{"no_damage", {"-extension", "DAMAGE"}, false, "X11 MIT-SHM"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Input

TEST_F(X11, PointerGoesWhereItIsPosted) {
  XClient c(name());
  // Fractions go to the nearest pixel: 12.6 becomes 13 and 7.4 becomes 7.
  struct Case {
    platform::Point to;
    int x, y;
  } cases[] = {{{300, 400}, 300, 400},
               {{0, 0}, 0, 0},
               {{1919, 1079}, 1919, 1079},
               {{12.6, 7.4}, 13, 7},
               {{5000, -20}, 1919, 0}};  // the server keeps the pointer on the screen
  for (const auto& k : cases) {
    ASSERT_TRUE(platform::post_pointer_move(k.to));
    Window r, child;
    int x, y, wx, wy;
    unsigned mask;
    // Reads the pointer position from the server itself, not from the backend.
    XQueryPointer(c.dpy, c.root(), &r, &child, &x, &y, &wx, &wy, &mask);
    EXPECT_EQ(x, k.x) << k.to.x;
    EXPECT_EQ(y, k.y) << k.to.y;
    EXPECT_EQ(platform::pointer_location(), (platform::Point{double(k.x), double(k.y)}));
  }
}

struct Press {
  int type;
  unsigned int button;
  int x, y;
  friend bool operator==(const Press&, const Press&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Press& p) {
    return os << (p.type == ButtonPress ? "press " : "release ") << p.button << " at " << p.x << "," << p.y;
  }
};

TEST_F(X11, ButtonsAndWheelArriveAsXButtons) {
  XClient c(name());
  // The covering window selects button events, so every press and release lands in this client's
  // queue.
  c.cover(0, 0, 1920, 1080, ButtonPressMask | ButtonReleaseMask);
  // Drains earlier events, so only this test's presses are compared.
  c.events();

  // macOS numbering: 0 left, 1 right, 2 middle, 3 back.
  for (uint32_t b : {0u, 1u, 2u, 3u}) {
    // Press and release at slightly different points, so the coordinates show that each one moves
    // the pointer first.
    ASSERT_TRUE(platform::post_pointer_button({10, 20}, b, true));
    ASSERT_TRUE(platform::post_pointer_button({11, 21}, b, false));
  }
  ASSERT_TRUE(platform::post_scroll(2, 0));   // up
  ASSERT_TRUE(platform::post_scroll(-1, 0));  // down
  ASSERT_TRUE(platform::post_scroll(0, 1));   // left
  ASSERT_TRUE(platform::post_scroll(0, -2));  // right
  ASSERT_TRUE(platform::post_scroll(0, 0));   // nothing

  std::vector<Press> got;
  for (const auto& ev : c.events())
    if (ev.type == ButtonPress || ev.type == ButtonRelease)
      got.push_back({ev.type, ev.xbutton.button, ev.xbutton.x_root, ev.xbutton.y_root});
  std::vector<Press> want;
  // The agent's buttons 0..3 map to the X buttons for left 1, right 3, middle 2 and back 8.
  for (unsigned b : {1u, 3u, 2u, 8u}) {
    want.push_back({ButtonPress, b, 10, 20});
    want.push_back({ButtonRelease, b, 11, 21});
  }
  // Each scroll step is a press and release of a wheel button at the last pointer position. Two
  // steps up give button 4 twice, one down gives 5, one left gives 6, two right give 7 twice, and
  // (0,0) gives nothing.
  for (unsigned b : {4u, 4u, 5u, 6u, 7u, 7u}) {
    want.push_back({ButtonPress, b, 11, 21});
    want.push_back({ButtonRelease, b, 11, 21});
  }
  EXPECT_EQ(got, want);
}

TEST_F(X11, KeysArriveByVirtualKeyNumber) {
  XClient c(name());
  Window w = c.cover(0, 0, 1920, 1080, KeyPressMask | KeyReleaseMask);
  // Focus on the window so key events reach this client.
  XSetInputFocus(c.dpy, w, RevertToParent, CurrentTime);
  c.events();

  // Pairs the agent's key number with the keysym that key must produce on the server's default
  // map.
  struct Case {
    uint16_t vk;
    KeySym sym;
  } cases[] = {{0, XK_a},          {11, XK_b},         {46, XK_m},         {29, XK_0},
               {18, XK_1},         {50, XK_grave},     {24, XK_equal},     {42, XK_backslash},
               {36, XK_Return},    {48, XK_Tab},       {49, XK_space},     {51, XK_BackSpace},
               {53, XK_Escape},    {117, XK_Delete},   {55, XK_Super_L},   {56, XK_Shift_L},
               {57, XK_Caps_Lock}, {58, XK_Alt_L},     {59, XK_Control_L}, {60, XK_Shift_R},
               {122, XK_F1},       {111, XK_F12},      {115, XK_Home},     {121, XK_Next},
               {123, XK_Left},     {126, XK_Up},       {0x53, XK_KP_1},    {0x4C, XK_KP_Enter}};
  std::vector<std::pair<int, KeyCode>> want;
  for (const auto& k : cases) {
    ASSERT_TRUE(platform::post_key(k.vk, true)) << k.vk;
    ASSERT_TRUE(platform::post_key(k.vk, false)) << k.vk;
    // The expected keycode is looked up from the keysym on this server, so the test holds whatever
    // keycodes the server assigns.
    KeyCode code = XKeysymToKeycode(c.dpy, k.sym);
    ASSERT_NE(code, 0) << k.vk;
    want.push_back({KeyPress, code});
    want.push_back({KeyRelease, code});
  }
  // Numbers without a key here.
  for (uint16_t vk : {63, 0x34, 0x66, 200, 65535}) EXPECT_FALSE(platform::post_key(vk, true)) << vk;

  std::vector<std::pair<int, KeyCode>> got;
  for (const auto& ev : c.events())
    if (ev.type == KeyPress || ev.type == KeyRelease) got.push_back({ev.type, KeyCode(ev.xkey.keycode)});
  // Presses and releases must arrive in order, with nothing from the refused numbers.
  EXPECT_EQ(got, want);
}

// Keys travel by their place on the keyboard: on a German or French layout
// the key where a US keyboard has Z still goes to that place, and types what
// that layout puts there.
TEST(X11Layouts, KeysGoByPlaceWhateverTheLayout) {
  auto x = test::Xvfb::start();
  ASSERT_TRUE(x) << x.error().with_causes();
  test::DisplayEnv env(x->display());
  // Xvfb starts afresh when its last client leaves, and refuses connections
  // meanwhile: one client stays connected while setxkbmap comes and goes.
  XClient keeper(x->display());
  ASSERT_NE(keeper.dpy, nullptr);
  struct Key {
    uint16_t vk;
    KeySym typed;
  };
  // Key 6 types z, y and w in the three layouts, the same physical key each time.
  struct Layout {
    const char* name;
    std::vector<Key> keys;
  } layouts[] = {
      {"us", {{6, XK_z}, {16, XK_y}, {0, XK_a}, {12, XK_q}, {41, XK_semicolon}, {18, XK_1}}},
      {"de", {{6, XK_y}, {16, XK_z}, {0, XK_a}, {12, XK_q}, {41, XK_odiaeresis}, {18, XK_1}}},
      {"fr", {{6, XK_w}, {16, XK_y}, {0, XK_q}, {12, XK_a}, {13, XK_z}, {46, XK_comma}, {41, XK_m}, {18, XK_ampersand}}},
  };
  for (const auto& layout : layouts) {
    // setxkbmap changes the layout on the server for every client.
    auto set = process::run("setxkbmap", {"-display", x->display(), "-layout", layout.name});
    ASSERT_TRUE(set && set->status == 0) << layout.name << (set ? set->err : set.error().with_causes());
    // A new client for each layout, connected after setxkbmap, so it reads the new keymap.
    XClient c(x->display());
    ASSERT_NE(c.dpy, nullptr) << layout.name;
    Window w = c.cover(0, 0, 1920, 1080, KeyPressMask | KeyReleaseMask);
    XSetInputFocus(c.dpy, w, RevertToParent, CurrentTime);
    c.events();
    std::vector<KeySym> want, got;
    for (const auto& k : layout.keys) {
      ASSERT_TRUE(platform::post_key(k.vk, true)) << layout.name << " " << k.vk;
      ASSERT_TRUE(platform::post_key(k.vk, false)) << layout.name << " " << k.vk;
      want.push_back(k.typed);
    }
    // keysym resolves through this client's view of the keymap, so it is what the layout puts on
    // that key.
    for (const auto& ev : c.events())
      if (ev.type == KeyPress) got.push_back(c.keysym(KeyCode(ev.xkey.keycode)));
    EXPECT_EQ(got, want) << layout.name;
  }
}

// The characters a run of key presses typed, read from the server's keymap.
std::u32string typed(XClient& c, const std::vector<XEvent>& events, int* remaps = nullptr) {
  std::u32string out;
  for (const auto& ev : events) {
    // MappingNotify marks a keymap change; the count is kept only when remaps is given.
    if (ev.type == MappingNotify && remaps) ++*remaps;
    if (ev.type != KeyPress) continue;
    KeySym s = c.keysym(KeyCode(ev.xkey.keycode));
    // Return becomes \n. Keysyms from 0x01000000 up carry a Unicode code point plus that offset,
    // and the Latin-1 keysyms typed here equal their code points.
    if (s == XK_Return) out += U'\n';
    else if (s >= 0x01000000) out += char32_t(s - 0x01000000);
    else out += char32_t(s);
  }
  return out;
}

TEST_F(X11, TextTypesCyrillicWhateverTheLayout) {
  XClient c(name());
  Window w = c.cover(0, 0, 1920, 1080, KeyPressMask | KeyReleaseMask);
  XSetInputFocus(c.dpy, w, RevertToParent, CurrentTime);

  // Put Cyrillic letters where the Latin ones were, as a Russian layout does.
  const char32_t* russian = U"йцукенгшщзфывапролдячсмить";
  const char* latin = "qwertyuiopasdfghjklzxcvbnm";
  // The Cyrillic letter at each index goes on the key of the Latin letter at the same index, as a
  // Russian layout does.
  std::vector<std::pair<KeyCode, std::vector<KeySym>>> saved;
  for (int i = 0; latin[i]; ++i) {
    KeyCode code = XKeysymToKeycode(c.dpy, KeySym(latin[i]));
    int per = 0;
    // The old mapping is saved so that the keymap can be restored at the end for the tests that
    // share the server.
    KeySym* syms = XGetKeyboardMapping(c.dpy, code, 1, &per);
    saved.push_back({code, std::vector<KeySym>(syms, syms + per)});
    XFree(syms);
    KeySym cyr[2] = {0x01000000 + russian[i], 0x01000000 + russian[i]};
    // Two identical keysyms, unshifted and shifted, on this one key.
    XChangeKeyboardMapping(c.dpy, code, 2, cyr, 1);
  }
  XSync(c.dpy, False);
  // Drains the MappingNotify events from the remapping, so they are not counted later.
  c.events();

  // The Latin lowercase letters no longer sit on any key, yet both scripts must come out, and \r\n
  // must come out as one Return.
  ASSERT_TRUE(platform::post_text("Hello, Мир! ёЁ\r\n"));
  EXPECT_EQ(typed(c, c.events()), U"Hello, Мир! ёЁ\n");

  // Characters typed before are typed again without touching the keymap.
  int remaps = 0;
  // No MappingNotify may occur for characters that were typed before.
  ASSERT_TRUE(platform::post_text("Мир, Hello"));
  EXPECT_EQ(typed(c, c.events(), &remaps), U"Мир, Hello");
  EXPECT_EQ(remaps, 0);

  // Every key press is released.
  ASSERT_TRUE(platform::post_text("ж"));
  // One letter must give exactly one press and one release.
  int presses = 0, releases = 0;
  for (const auto& ev : c.events()) presses += ev.type == KeyPress, releases += ev.type == KeyRelease;
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(releases, 1);
  // An empty text succeeds without typing anything.
  EXPECT_TRUE(platform::post_text(""));

  // Restores each key's saved keysyms, with as many per key as were saved.
  for (auto& [code, syms] : saved) XChangeKeyboardMapping(c.dpy, code, int(syms.size()), syms.data(), 1);
  XSync(c.dpy, False);
}

// ---- Clipboard

struct Selection {
  // For format 8 the data is kept as bytes, for format 32 as atoms.
  Atom type = None;
  std::string bytes;
  std::vector<Atom> atoms;
};

// Asks the CLIPBOARD's owner for `target`, as any X application would.
std::optional<Selection> request(XClient& c, Window win, Atom target) {
  // The same exchange as an application's paste, reading a single property with no INCR handling.
  Atom clipboard = XInternAtom(c.dpy, "CLIPBOARD", False), prop = XInternAtom(c.dpy, "TEST_SEL", False);
  XConvertSelection(c.dpy, clipboard, target, prop, win, CurrentTime);
  XEvent ev;
  if (!c.wait(ev, [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == win; }))
    return std::nullopt;
  if (ev.xselection.property == None) return std::nullopt;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  // Reads up to 1<<24 32-bit units and deletes the property.
  XGetWindowProperty(c.dpy, win, prop, 0, 1 << 24, True, AnyPropertyType, &type, &format, &n, &after, &data);
  Selection s;
  s.type = type;
  if (format == 8) s.bytes.assign(reinterpret_cast<char*>(data), n);
  if (format == 32)
    for (unsigned long i = 0; i < n; ++i) s.atoms.push_back(reinterpret_cast<Atom*>(data)[i]);
  if (data) XFree(data);
  return s;
}

TEST_F(X11, ClipboardWrittenIsServedToOtherClients) {
  XClient c(name());
  Window win = XCreateSimpleWindow(c.dpy, c.root(), 0, 0, 1, 1, 0, 0, 0);
  Atom utf8 = XInternAtom(c.dpy, "UTF8_STRING", False), targets = XInternAtom(c.dpy, "TARGETS", False);

  int64_t before = platform::pasteboard_change_count();
  ASSERT_TRUE(platform::pasteboard_write_text("Привет, буфер"));
  // Each write must raise the change count by exactly one.
  EXPECT_EQ(platform::pasteboard_change_count(), before + 1);
  EXPECT_EQ(platform::pasteboard_text(), "Привет, буфер");

  auto s = request(c, win, utf8);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, utf8);
  EXPECT_EQ(s->bytes, "Привет, буфер");
  s = request(c, win, targets);
  ASSERT_TRUE(s);
  // TARGETS must include at least these three atoms; others may be listed too.
  for (Atom a : {targets, utf8, Atom(XA_STRING)})
    EXPECT_NE(std::find(s->atoms.begin(), s->atoms.end(), a), s->atoms.end()) << XGetAtomName(c.dpy, a);

  // STRING is Latin-1; what Latin-1 lacks becomes '?'.
  ASSERT_TRUE(platform::pasteboard_write_text("Grüße ж"));
  s = request(c, win, XA_STRING);
  ASSERT_TRUE(s);
  // ü and ß are 0xFC and 0xDF in Latin-1. ж has no Latin-1 code and becomes '?'.
  EXPECT_EQ(s->bytes, "Gr\xFC\xDF" "e ?");

  // A large text, 300 kB of UTF-8.
  std::string big;
  for (int i = 0; i < 150000; ++i) big += "ж";
  ASSERT_TRUE(platform::pasteboard_write_text(big));
  s = request(c, win, utf8);
  ASSERT_TRUE(s);
  // request reads a single property, so the full 300000 bytes must arrive without INCR.
  EXPECT_TRUE(s->bytes == big) << s->bytes.size();

  // Reading changes nothing; every write counted once.
  EXPECT_EQ(platform::pasteboard_change_count(), before + 3);
  // No image type is offered, so the request is refused.
  EXPECT_FALSE(request(c, win, XInternAtom(c.dpy, "image/png", False)));
}

// Another application owning the CLIPBOARD: serves its text from a thread,
// in pieces (INCR) when it is longer than `piece`.
struct Owner {
  XClient c;
  std::string text;
  // Texts longer than piece go in INCR pieces of that size; the 1 MiB default keeps most texts in
  // one property.
  size_t piece;
  Window win = 0;
  Atom clipboard, utf8, targets, incr;
  std::atomic<bool> stop{false};
  std::thread thread;
  Window sending_to = 0;
  Atom sending_prop = 0;
  size_t sent = 0;

  // As in Copier, ownership is taken and synced before the thread starts, and only the thread uses
  // the connection after that.
  Owner(const std::string& display, std::string t, size_t piece_size = 1 << 20)
      : c(display), text(std::move(t)), piece(piece_size) {
    clipboard = XInternAtom(c.dpy, "CLIPBOARD", False);
    utf8 = XInternAtom(c.dpy, "UTF8_STRING", False);
    targets = XInternAtom(c.dpy, "TARGETS", False);
    incr = XInternAtom(c.dpy, "INCR", False);
    win = XCreateSimpleWindow(c.dpy, c.root(), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(c.dpy, clipboard, win, CurrentTime);
    XSync(c.dpy, False);
    thread = std::thread([this] { run(); });
  }
  ~Owner() {
    stop = true;
    thread.join();
  }

  void run() {
    while (!stop) {
      while (XPending(c.dpy)) {
        XEvent ev;
        XNextEvent(c.dpy, &ev);
        if (ev.type == SelectionRequest) answer(ev.xselectionrequest);
        if (ev.type == PropertyNotify && ev.xproperty.window == sending_to &&
            ev.xproperty.atom == sending_prop && ev.xproperty.state == PropertyDelete)
          next_piece();
      }
      pollfd p{ConnectionNumber(c.dpy), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }

  void answer(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = r.requestor, reply.selection = r.selection, reply.target = r.target;
    reply.time = r.time, reply.property = r.property;
    if (r.target == targets) {
      Atom list[] = {targets, utf8};
      XChangeProperty(c.dpy, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), 2);
    } else if (r.target == utf8 && text.size() <= piece) {
      XChangeProperty(c.dpy, r.requestor, r.property, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    } else if (r.target == utf8) {
      // Watching the requestor's window lets the owner see each PropertyDelete, which asks for the
      // next piece.
      XSelectInput(c.dpy, r.requestor, PropertyChangeMask);
      sending_to = r.requestor, sending_prop = r.property, sent = 0;
      long size = long(text.size());
      XChangeProperty(c.dpy, r.requestor, r.property, incr, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&size), 1);
    } else {
      reply.property = None;
    }
    XSendEvent(c.dpy, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(c.dpy);
  }

  // Sends at most piece bytes; an empty property once all is sent ends the transfer and stops the
  // watching.
  void next_piece() {
    size_t n = std::min(piece, text.size() - sent);
    XChangeProperty(c.dpy, sending_to, sending_prop, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data() + sent), int(n));
    sent += n;
    if (n == 0) {
      XSelectInput(c.dpy, sending_to, NoEventMask);
      sending_to = 0;
    }
    XFlush(c.dpy);
  }
};

TEST_F(X11, ClipboardOfAnotherClientIsCountedAndRead) {
  int64_t before = platform::pasteboard_change_count();
  {
    Owner other(name(), "из другого приложения");
    // Another client taking the clipboard counts as one change.
    EXPECT_EQ(platform::pasteboard_change_count(), before + 1);
    EXPECT_EQ(platform::pasteboard_text(), "из другого приложения");
    // Reading the other client's text leaves the count unchanged.
    EXPECT_EQ(platform::pasteboard_change_count(), before + 1);

    std::string big;
    // Each entry is six digits and a space, 7 bytes, so 100000 entries make 700000 bytes.
    for (int i = 0; i < 100000; ++i) big += fmt::format("{:06} ", i);  // 700 kB
    // 64 KiB pieces force the backend to read by INCR: ten pieces of 65536, one of 44640, then the
    // empty end.
    Owner pieces(name(), big, 64 * 1024);
    EXPECT_EQ(platform::pasteboard_change_count(), before + 2);
    auto got = platform::pasteboard_text();
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == big) << got->size();
  }
  // Both owners have gone: the clipboard is empty, which counts as a change.
  EXPECT_EQ(platform::pasteboard_text(), std::nullopt);
  int64_t after = platform::pasteboard_change_count();
  // At least one more change; each departure may count on its own.
  EXPECT_GE(after, before + 3);

  ASSERT_TRUE(platform::pasteboard_write_text("снова наш"));
  // Writing after the departures counts once more, as any write does.
  EXPECT_EQ(platform::pasteboard_change_count(), after + 1);
  EXPECT_EQ(platform::pasteboard_text(), "снова наш");
}

// ---- Cursor

TEST_F(X11, CursorImageIsTheCursorOnScreen) {
  XClient c(name());
  Window w = c.cover(0, 0, 1920, 1080);
  // 16 x 16: the top half shows, its left half in the foreground colour (red),
  // its right half in the background colour (blue); the bottom half is clear.
  unsigned char source[32], mask[32];
  // Each row is two bitmap bytes. 0xFF sets the left eight pixels to the foreground and 0x00
  // leaves the right eight as background; the mask keeps rows 0 to 7 only.
  for (int row = 0; row < 16; ++row) {
    source[row * 2] = 0xFF, source[row * 2 + 1] = 0x00;
    mask[row * 2] = mask[row * 2 + 1] = row < 8 ? 0xFF : 0x00;
  }
  Pixmap src = XCreateBitmapFromData(c.dpy, w, reinterpret_cast<char*>(source), 16, 16);
  Pixmap msk = XCreateBitmapFromData(c.dpy, w, reinterpret_cast<char*>(mask), 16, 16);
  XColor red{}, blue{};
  red.red = 0xFFFF, blue.blue = 0xFFFF;
  // Hot spot at (3,5), red foreground, blue background.
  Cursor cursor = XCreatePixmapCursor(c.dpy, src, msk, &red, &blue, 3, 5);
  XDefineCursor(c.dpy, w, cursor);
  XSync(c.dpy, False);
  // Moving the pointer over w puts this cursor on screen.
  ASSERT_TRUE(platform::post_pointer_move({500, 500}));

  auto image = platform::cursor_image();
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 16u);
  ASSERT_EQ(image->height, 16u);
  EXPECT_EQ(image->point_width, 16.0);
  EXPECT_EQ(image->hot_x, 3.0);
  EXPECT_EQ(image->hot_y, 5.0);
  ASSERT_EQ(image->rgba.size(), 16u * 16 * 4);
  auto px = [&](int x, int y) {
    // Four bytes per pixel in RGBA order, rows of 16 pixels.
    const uint8_t* p = &image->rgba[(y * 16 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(0, 0), (std::array{255, 0, 0, 255}));
  EXPECT_EQ(px(7, 7), (std::array{255, 0, 0, 255}));
  EXPECT_EQ(px(8, 0), (std::array{0, 0, 255, 255}));
  EXPECT_EQ(px(15, 7), (std::array{0, 0, 255, 255}));
  // Masked-out pixels are fully transparent; their colour is not checked.
  EXPECT_EQ(px(0, 8)[3], 0);
  EXPECT_EQ(px(15, 15)[3], 0);

  XUndefineCursor(c.dpy, w);
  XFreeCursor(c.dpy, cursor);
  XFreePixmap(c.dpy, src);
  XFreePixmap(c.dpy, msk);
}

// The cursor loop waits for these reports instead of asking where the
// pointer is sixty times a second.
TEST_F(X11, PointerMotionAndNewCursorImagesAreReported) {
  XClient c(name());
  Window w = c.cover(0, 0, 1920, 1080);
  ASSERT_TRUE(platform::post_pointer_move({700, 700}));
  // Drains the reports of earlier moves, so the next wait starts with the pointer still.
  for (int i = 0; i < 20; ++i) platform::wait_for_pointer_activity(std::chrono::milliseconds(20));  // settle
  // A still pointer with an unchanged cursor must give neither flag within 300 ms.
  auto still = platform::wait_for_pointer_activity(std::chrono::milliseconds(300));
  EXPECT_FALSE(still.moved);
  EXPECT_FALSE(still.shape_changed);

  ASSERT_TRUE(platform::post_pointer_move({720, 705}));
  auto moved = platform::wait_for_pointer_activity(std::chrono::seconds(5));
  EXPECT_TRUE(moved.moved);

  Cursor cursor = XCreateFontCursor(c.dpy, 58);  // XC_hand2
  XDefineCursor(c.dpy, w, cursor);
  XSync(c.dpy, False);
  // The shape report may take several waits to arrive, so up to 50 waits of 100 ms are tried.
  platform::PointerActivity shape;
  for (int i = 0; i < 50 && !shape.shape_changed; ++i)
    shape = platform::wait_for_pointer_activity(std::chrono::milliseconds(100));
  EXPECT_TRUE(shape.shape_changed);
  XUndefineCursor(c.dpy, w);
  XFreeCursor(c.dpy, cursor);
}

// ---- Without a desktop

void expect_no_desktop() {
  // Each call must fail or return empty when no server can be reached.
  EXPECT_TRUE(platform::active_displays().empty());
  EXPECT_EQ(platform::main_display(), 0u);
  EXPECT_EQ(platform::display_pixels_wide(1), 0u);
  EXPECT_TRUE(capture::мониторы().empty());
  auto cap = Capturer::открыть_монитор(255);
  ASSERT_FALSE(cap);
  // The exact error text for a display of zero size.
  EXPECT_EQ(cap.error().with_causes(), "дисплей вернул нулевой размер");
  EXPECT_FALSE(platform::open_grabber(1));
  EXPECT_FALSE(platform::post_pointer_move({1, 1}));
  EXPECT_FALSE(platform::post_key(0, true));
  EXPECT_FALSE(platform::post_text("x"));
  EXPECT_FALSE(platform::post_scroll(1, 0));
  EXPECT_EQ(platform::pointer_location(), std::nullopt);
  EXPECT_FALSE(platform::cursor_image().has_value());
  EXPECT_EQ(platform::pasteboard_text(), std::nullopt);
  EXPECT_FALSE(platform::pasteboard_write_text("x"));
  EXPECT_FALSE(platform::accessibility_trusted());
  // Called only to show that it returns without a server; its value is not checked.
  platform::pasteboard_change_count();
}

TEST(X11Absent, WithoutADisplayEverythingFailsCleanly) {
  {
    // First an empty DISPLAY, then a name where no server listens.
    test::DisplayEnv env("");
    expect_no_desktop();
  }
  {
    test::DisplayEnv env(":987");  // nobody there
    expect_no_desktop();
  }
}

TEST(X11Absent, ALostServerFailsCleanlyAndTheNextOneServes) {
  auto first = test::Xvfb::start();
  ASSERT_TRUE(first) << first.error().with_causes();
  std::optional<test::DisplayEnv> env(std::in_place, first->display());
  auto cap = Capturer::открыть_монитор(255);
  ASSERT_TRUE(cap) << cap.error().with_causes();
  ASSERT_TRUE(platform::post_pointer_move({5, 5}));
  ASSERT_TRUE(platform::pasteboard_write_text("до падения"));
  ASSERT_TRUE(platform::cursor_image());

  // The server goes away under an open capture and earlier input and clipboard calls.
  first->stop();
  auto grabbed = cap->снять();
  ASSERT_FALSE(grabbed);
  // The grab on the lost server fails with this exact message.
  EXPECT_EQ(grabbed.error().message(), "CGDisplayCreateImage вернул пусто (нет прав на запись экрана?)");
  // After the loss, every call behaves as it does with no desktop.
  expect_no_desktop();

  // Another server under the same name ($DISPLAY unchanged) or another name.
  auto second = test::Xvfb::start();
  ASSERT_TRUE(second) << second.error().with_causes();
  // The old DisplayEnv is reset before the new one is set.
  env.reset();
  env.emplace(second->display());
  // A new capture and the input and clipboard calls must work against the second server within the
  // same process.
  auto again = Capturer::открыть_монитор(255);
  ASSERT_TRUE(again) << again.error().with_causes();
  EXPECT_TRUE(again->снять());
  EXPECT_TRUE(platform::post_pointer_move({7, 8}));
  EXPECT_EQ(platform::pointer_location(), (platform::Point{7, 8}));
  EXPECT_TRUE(platform::pasteboard_write_text("после"));
  EXPECT_EQ(platform::pasteboard_text(), "после");
}

}  // namespace
}  // namespace tandro
