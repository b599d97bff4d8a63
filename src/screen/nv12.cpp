/*
 * Converts packed RGB to NV12 in two passes over one output buffer. The first pass writes a luma
 * byte for every pixel. The second writes, after the luma plane, one U,V pair per 2 x 2 block,
 * taken from the block's top-left pixel. The vector overload sizes its buffer with nv12_size and
 * passes it to the span overload.
 */
#include "screen/nv12.h"

namespace tandro::h264 {

namespace {

// White gives ((220 * 255 + 128) >> 8) + 16 = 235 and black gives 16; for any grey the chroma
// coefficients sum to 0, so U and V come out at 128.
uint8_t luma(int r, int g, int b) { return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }
// Right shifts of negative values are arithmetic (floor), as the formula means.
uint8_t chroma_u(int r, int g, int b) { return static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128); }
uint8_t chroma_v(int r, int g, int b) { return static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128); }

}  // namespace

size_t nv12_size(uint32_t width, uint32_t height) {
  size_t pairs_per_row = (size_t{width} + 1) / 2, chroma_rows = (size_t{height} + 1) / 2;
  // A 5 x 3 frame needs 15 luma bytes plus 2 * 3 * 2 = 12 chroma bytes, 27 in all.
  return size_t{width} * height + 2 * pairs_per_row * chroma_rows;
}

Result<void> to_nv12(std::span<const uint8_t> rgb, uint32_t width, uint32_t height,
                     std::span<uint8_t> out) {
  const size_t pixels = size_t{width} * height;
  if (rgb.size() < pixels * 3) return fail("кадр {}x{} короче своего размера: {} байт", width, height, rgb.size());
  if (out.size() < nv12_size(width, height)) return fail("буфер NV12 мал: {} байт", out.size());
  const size_t stride = size_t{width} * 3;
  uint8_t* y_plane = out.data();
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = rgb.data() + i * 3;
    y_plane[i] = luma(p[0], p[1], p[2]);
  }
  uint8_t* uv = out.data() + pixels;
  const size_t chroma_stride = 2 * ((size_t{width} + 1) / 2);
  for (uint32_t y = 0; y < height; y += 2) {
    const uint8_t* row = rgb.data() + size_t{y} * stride;
    uint8_t* dst = uv + (y / 2) * chroma_stride;
    // With an odd width the last x is width - 1, and its V byte lands at dst[width]. For width 5
    // that writes bytes 4 and 5 of a 6-byte chroma row, still inside it.
    for (uint32_t x = 0; x < width; x += 2) {
      const uint8_t* p = row + size_t{x} * 3;
      dst[x] = chroma_u(p[0], p[1], p[2]);
      dst[x + 1] = chroma_v(p[0], p[1], p[2]);
    }
  }
  return {};
}

Result<std::vector<uint8_t>> to_nv12(std::span<const uint8_t> rgb, uint32_t width,
                                     uint32_t height) {
  std::vector<uint8_t> out(nv12_size(width, height));
  // The buffer here has exactly nv12_size bytes, so only a short RGB frame can make this fail.
  if (auto ok = to_nv12(rgb, width, height, out); !ok) return fail_with(ok.error());
  return out;
}

}  // namespace tandro::h264
