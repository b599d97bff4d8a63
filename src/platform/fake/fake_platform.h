// The in-memory desktop behind platform.h in unit tests. Tests set what the
// desktop shows (displays, frames, pointer, cursor, pasteboard, permissions)
// and read back what the code under test posted. All state is process-wide
// and guarded by one lock; call reset() at the start of every test.
//
// Frames: set_frame() gives a display a new B,G,R,A image with the stride the
// test chooses. A grab returns the display's current frame; a grab after which
// no new frame was set reports `unchanged`. The damage a grab reports is the
// union of what the frames set since that Grabber's previous grab declared,
// or the whole image when one of them declared nothing, on the first grab and
// on a whole grab. A frame set with an empty damage list is a change that the
// desktop drew without reporting it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tandro::platform::fake {

struct Display {
  DisplayId id = 0;
  Bounds bounds;
  uint32_t pixels_wide = 0, pixels_high = 0;
  std::optional<PixelSize> mode;  // none: the display reports no current mode
  bool active = true;             // false: known, but not in the active list
};

struct Frame {
  uint32_t width = 0, height = 0;
  size_t bytes_per_row = 0;
  std::vector<uint8_t> bytes;  // B, G, R, A; may be shorter than height * bytes_per_row
};

// One event posted through platform.h.
struct Posted {
  enum class Kind { move, button, scroll, key, text };
  Kind kind = Kind::move;
  Point at;                 // move, button
  uint32_t button = 0;      // button
  bool down = false;        // button, key
  int32_t vertical = 0;     // scroll
  int32_t horizontal = 0;   // scroll
  uint16_t key = 0;         // key
  std::string text;         // text
  friend bool operator==(const Posted&, const Posted&) = default;
};

// Everything back to an empty desktop: no displays, no frames, pointer at 0,0,
// no cursor, empty pasteboard with change count 0, all permissions granted,
// no posted events, nothing failing.
void reset();

void set_displays(std::vector<Display> displays, DisplayId main);
// The display's next grabs return this frame. `damage` declares what changed
// since the previous frame; none means everything may have.
void set_frame(DisplayId id, Frame frame, std::optional<std::vector<capture::Rect>> damage = {});
// While set, opening a grabber for the display or grabbing from it fails with
// this message.
void fail_grabs(DisplayId id, std::optional<std::string> message);
// Grabbers opened so far and grabs made so far (all displays).
int grabbers_opened();
int grabs_made();

void set_screen_capture_allowed(bool allowed);
int screen_capture_requests();
void set_accessibility_trusted(bool trusted);

// Events posted since the last reset or take, oldest first; take empties the log.
std::vector<Posted> posted();
std::vector<Posted> take_posted();
// Where pointer_location() says the pointer is (moves and buttons also set it).
// Reported as motion by wait_for_pointer_activity().
void set_pointer(std::optional<Point> at);
// How many times pointer_location() was asked.
int pointer_queries();

// The cursor's image; reported as a shape change by wait_for_pointer_activity().
void set_cursor(std::optional<CursorImage> image);

// Another application puts text on the pasteboard (or clears it): one change.
void set_pasteboard_text(std::optional<std::string> text);
// While set, pasteboard_write_text() fails and changes nothing.
void refuse_pasteboard_writes(bool refuse);

}  // namespace tandro::platform::fake
