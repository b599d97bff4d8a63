// Display capture: the agent's only source of pixels. Lists the active
// displays, opens one and, on each grab, turns its B,G,R,A image (rows of any
// stride) into a tightly packed RGB buffer: rows top to bottom, three bytes
// R, G, B per pixel, the pixel at (x, y) at byte (y * width + x) * 3.
//
// A Capturer is used by one thread. активные() and мониторы() keep no state
// and may be called from anywhere. Failures are returned, never logged or retried.
//
// A grab also tells what changed since the previous one (`changes.dirty`, and
// `unchanged` when nothing did), so a caller can narrow its diff. On an
// unchanged grab `rgb` is left as it was; after a partial change only the
// rows that changed inside the reported damage are rewritten, and only those
// are reported. Either way `rgb` always holds the display's whole current
// image after a successful grab.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/platform.h"
#include "core/rect.h"

namespace tandro::capture {

// One entry of the display list.
struct Монитор {
  std::string name;  // "CGDisplay {id}"
  uint32_t width = 0;
  uint32_t height = 0;
  bool primary = false;
  uint8_t index = 0;  // position in the active-display list
  friend bool operator==(const Монитор&, const Монитор&) = default;
};

// The active display ids; empty when there are none.
std::vector<uint32_t> активные();
// One Монитор per active display, in order; sizes are the current mode's.
std::vector<Монитор> мониторы();

struct Capturer {
  std::vector<uint8_t> rgb;  // width * height * 3 bytes after every successful grab
  uint32_t display = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t index = 0;  // position in the active-display list when opened

  // What the last successful grab changed: `changes.dirty` covers every pixel
  // of `rgb` that differs from the grab before (the whole frame after an
  // open, a resize or a failure), empty when `unchanged`.
  Update changes;
  bool unchanged = false;

  platform::Grabber grabber;  // opened by the first grab, dropped after a failed one
  bool rgb_whole = false;     // rgb holds a complete image, so a partial update is enough

  // Opens the display and grabs once.
  static Result<Capturer> для_дисплея(uint32_t display, uint8_t index);
  // Opens the requested monitor number; 255 means the main display.
  static Result<Capturer> открыть_монитор(uint8_t request);

  // Fills rgb with the display's current image. A `whole` grab reads the
  // entire display again instead of trusting its damage reports.
  Result<void> снять(bool whole = false);

  // How the display is read (platform::grab_method); empty before a grab.
  std::string method() const;

  // Waits up to `limit` for the display to change; true when the next grab
  // has something new (or may have: no grabber, or an incomplete image).
  bool ждать_изменений(std::chrono::milliseconds limit);
  // After a reported change: lets the drawing finish (platform::settle_damage).
  void settle(std::chrono::milliseconds quiet, std::chrono::milliseconds longest);
};

// Converts the rectangle r of a B,G,R,A image (rows of bgra_stride bytes) into
// the same rectangle of a packed RGB frame rgb_width pixels wide. The caller
// makes sure both hold the rectangle.
void bgra_to_rgb(const uint8_t* bgra, size_t bgra_stride, Rect r, uint8_t* rgb, uint32_t rgb_width);

}  // namespace tandro::capture
