// Packed RGB to NV12, the input a hardware H.264 encoder takes: BT.601,
// limited range, integer arithmetic. The buffer holds the w * h luma bytes,
// then one row of interleaved chroma pairs (U, V) per two luma rows, each
// pair taken from the top-left pixel of its 2 x 2 block. For even sizes that
// is w * h * 3 / 2 bytes; an odd width or height gets a last, half-covered
// block column or row (chroma rows of 2 * ceil(w / 2) bytes, ceil(h / 2) rows).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace tandro::h264 {

// Bytes of the NV12 image of a w x h frame.
size_t nv12_size(uint32_t width, uint32_t height);

// Converts a packed RGB frame (row stride width * 3) into `out`, which must
// hold nv12_size bytes. A short frame or buffer is an error.
Result<void> to_nv12(std::span<const uint8_t> rgb, uint32_t width, uint32_t height,
                     std::span<uint8_t> out);

Result<std::vector<uint8_t>> to_nv12(std::span<const uint8_t> rgb, uint32_t width,
                                     uint32_t height);

}  // namespace tandro::h264
