// Turning pixels into bytes: one rectangle of the packed RGB frame becomes a
// self-describing image (baseline JPEG at quality 60, 4:4:4, JFIF; or PNG when
// that is strictly smaller for a rectangle of at most 65536 pixels). A PNG of
// at most 256 colours (text, flat controls) is a palette image at the lowest
// bit depth that holds them (1, 2, 4 or 8 bits a pixel).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/rect.h"

namespace tandro {

// rgb is the packed frame (row stride frame_width * 3); the rectangle lies
// inside the frame. A side of 0 or above 65535 is an error.
Result<std::vector<uint8_t>> encode_rect(std::span<const uint8_t> rgb, uint32_t frame_width,
                                         capture::Rect rect);

// The two formats on their own, same arguments and checks (the PNG one for
// any size): for measuring and comparing them.
Result<std::vector<uint8_t>> encode_rect_jpeg(std::span<const uint8_t> rgb, uint32_t frame_width,
                                              capture::Rect rect);
Result<std::vector<uint8_t>> encode_rect_png(std::span<const uint8_t> rgb, uint32_t frame_width,
                                             capture::Rect rect);

}  // namespace tandro
