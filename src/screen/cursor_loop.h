// The cursor loop: the pointer's position and shape, on an operating-system
// thread of its own. While the pointer moves it reads where it is every 16 ms
// and, only when that changed, publishes a 6-byte pointer record; once it has
// stood still for a second the loop waits for the desktop to report motion
// or a new cursor image instead, looking once a second all the same. The
// shape (a PNG of at most 128 x 128 pixels with its hot spot) goes with the
// first position after start, whenever the desktop reports a new cursor
// image, and when the operator asks for it. While nobody is subscribed
// to the frame bus it only checks that every 100 ms and asks the desktop
// nothing; the first position after such a pause carries the shape again.
#pragma once

#include <optional>
#include <stop_token>

#include "agent/app_state.h"
#include "core/error.h"
#include "platform/platform.h"
#include "screen/records.h"

namespace tandro {

// Never returns unless stopped (tests stop it).
void cursor_loop(const AppState& state, std::stop_token stop = {});

// The shape record of a cursor image, or nothing when the image is empty, larger
// than 128 x 128, or does not encode (which is logged).
std::optional<Bytes> shape_record(const platform::CursorImage& image);

// 8-bit RGBA as PNG with the encoder settings of the screen pictures.
Result<Bytes> encode_png_rgba(std::span<const uint8_t> rgba, uint32_t width, uint32_t height);

}  // namespace tandro
