// The platform layer: the desktop services the agent stands on, shaped after
// what the macOS services give it. One backend is linked into each binary:
// x11/ drives a real X11 desktop, fake/ is an in-memory desktop for unit tests
// (its test controls are in fake/fake_platform.h).
//
// Coordinates are in points in the global desktop space with the origin at the
// top-left; on X11 a point is a pixel. Every function may be called from any
// thread, except that one Grabber is used by one thread at a time. Nothing here
// throws or ends the process: without a desktop, lists are empty, queries give
// nothing and actions fail with an Error.
//
// X11 backend threading: Xlib is initialised for threads (XInitThreads), and
// each concern has a connection of its own to $DISPLAY, each used under its own
// lock: one per Grabber (capture), one for input injection, one for queries
// (displays, pointer, cursor), one for the clipboard, which also has a thread
// that serves the CLIPBOARD selection to other clients. A connection that breaks,
// or whose $DISPLAY changed, is reopened on next use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/rect.h"

namespace tandro::platform {

// A display's id. X11: the RandR monitor's name atom, or the root window when
// RandR lists no monitor (the whole screen is then the one display).
using DisplayId = uint32_t;

struct Bounds {
  double x = 0, y = 0, width = 0, height = 0;
};

struct PixelSize {
  uint32_t width = 0, height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// ---- Displays

// The active displays in the system's order; empty when there are none or no
// desktop can be reached.
std::vector<DisplayId> active_displays();
// The main display (X11: the primary monitor, else the first); 0 when none.
DisplayId main_display();
// Bounds in points; all zero for an unknown display.
Bounds display_bounds(DisplayId id);
// Pixel width and height of the display; 0 for an unknown display.
uint32_t display_pixels_wide(DisplayId id);
uint32_t display_pixels_high(DisplayId id);
// The pixel size of the display's current mode; none when it has no mode.
std::optional<PixelSize> display_mode_size(DisplayId id);
// Whether the screen may be recorded, and asking the person to allow it (the
// answer takes effect later). X11 has no such permission: both say true.
bool screen_capture_preflight();
bool screen_capture_request();

// ---- Display images

// The backend's state for grabbing one display (X11: its own connection, a
// shared-memory image, a DAMAGE handle). Opaque; close by dropping the Grabber.
struct Grab;
struct GrabClose {
  void operator()(Grab* g) const;
};
using Grabber = std::unique_ptr<Grab, GrabClose>;

// One grab. The bytes hold `height` rows of `bytes_per_row` bytes; each pixel
// is B, G, R, A (the A byte carries no meaning). The spans stay valid until the
// next grab with the same Grabber or until it is closed.
//
// `damage` lists the areas (in image pixels, within the image) that may differ
// from the image the previous grab returned: the whole image on the first grab,
// after a size change, on a `whole` grab or when the backend cannot tell. An
// `unchanged` grab has no damage and returns the previous image again without
// copying anything.
struct Image {
  uint32_t width = 0, height = 0;
  size_t bytes_per_row = 0;
  std::span<const uint8_t> bytes;
  bool unchanged = false;
  std::span<const capture::Rect> damage;
};

Result<Grabber> open_grabber(DisplayId id);
// Allocates nothing of its own in the steady state. A `whole` grab reads the
// entire display again whatever the damage reports said, for changes that a
// driver drew without reporting them.
Result<Image> grab(Grab& grabber, bool whole = false);
// How the grabber reads the screen, for the log and the health record (X11:
// "X11 MIT-SHM + DAMAGE", "X11 XGetImage" ...); settled by its first grab.
std::string grab_method(const Grab& grabber);

// ---- Events

// Pointer buttons are numbered as on macOS: 0 left, 1 right, 2 middle, 3 and up
// the further buttons.
Result<void> post_pointer_move(Point at);
// Moves the pointer to `at` and presses (down) or releases the button there.
Result<void> post_pointer_button(Point at, uint32_t button, bool down);
// Scrolls by whole lines: vertical > 0 up, < 0 down; horizontal > 0 left, < 0
// right. X11: one click of button 4/5 (6/7 across) per line.
Result<void> post_scroll(int32_t vertical_lines, int32_t horizontal_lines);
// Presses or releases the key with this macOS virtual key number (kVK_*); the
// key of the same place on the keyboard, whatever the layout. An unknown
// number is an error.
Result<void> post_key(uint16_t virtual_key, bool down);
// Types the text (UTF-8) as it is, whatever the keyboard layout; invalid bytes
// type U+FFFD.
Result<void> post_text(std::string_view text);
// Where the pointer is; none when it cannot be told.
std::optional<Point> pointer_location();

// ---- Cursor

struct CursorImage {
  uint32_t width = 0, height = 0;         // pixels
  double point_width = 0, point_height = 0;
  double hot_x = 0, hot_y = 0;            // the hot spot, in points from the top-left
  std::vector<uint8_t> rgba;              // width * height * 4 bytes, not premultiplied
};

// The pointer's current image; none when it cannot be had.
std::optional<CursorImage> cursor_image();

// ---- Pasteboard (X11: the CLIPBOARD selection)

// Grows whenever the pasteboard gets new content, from this process or another.
int64_t pasteboard_change_count();
// The plain text on the pasteboard; none when it holds no text or none can be had.
std::optional<std::string> pasteboard_text();
// Puts plain text on the pasteboard (which then counts one change); an error
// when the pasteboard refused it.
Result<void> pasteboard_write_text(std::string_view text);

// ---- Permissions

// Whether posted events reach the desktop (X11: the XTEST extension is there).
bool accessibility_trusted();

}  // namespace tandro::platform
