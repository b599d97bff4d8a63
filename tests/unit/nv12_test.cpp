/*
 * Checks to_nv12, which turns packed 8-bit RGB (3 bytes per pixel) into NV12. NV12 is a full-size
 * luma plane followed by one interleaved U,V pair per 2 x 2 block. The expected numbers are
 * limited-range values: black luma 16, white luma 235, neutral chroma 128. Any change in
 * coefficients or rounding therefore shows up as a mismatch.
 */
#include <gtest/gtest.h>

#include <vector>

#include "screen/nv12.h"

namespace tandro::h264 {
namespace {

TEST(Nv12, ColoursConvertWithTheLimitedRangeFormulas) {
  struct Case {
    uint8_t r, g, b;
    uint8_t y, u, v;
  } cases[] = {
      {0, 0, 0, 16, 128, 128},     {255, 255, 255, 235, 128, 128}, {255, 0, 0, 82, 90, 240},
      {0, 255, 0, 144, 54, 34},    {0, 0, 255, 41, 240, 110},      {128, 128, 128, 126, 128, 128},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> rgb;
    // A 2 x 2 image in one colour yields four equal luma bytes and a single U,V pair: six bytes.
    for (int i = 0; i < 4; ++i) rgb.insert(rgb.end(), {c.r, c.g, c.b});
    auto out = to_nv12(rgb, 2, 2);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (std::vector<uint8_t>{c.y, c.y, c.y, c.y, c.u, c.v}))
        << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
}

// Luma per pixel; chroma per 2 x 2 block from its top-left pixel only, rows
// of interleaved pairs after the luma plane.
TEST(Nv12, ChromaComesFromTheTopLeftPixelOfEachBlock) {
  const uint32_t w = 4, h = 4;
  // Luma 235 everywhere except the pixels set below.
  std::vector<uint8_t> rgb(w * h * 3, 255);  // white, except the block corners
  auto put = [&](uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &rgb[(y * w + x) * 3];
    p[0] = r, p[1] = g, p[2] = b;
  };
  put(0, 0, 255, 0, 0);
  put(2, 0, 0, 0, 255);
  put(0, 2, 0, 255, 0);
  put(2, 2, 0, 0, 0);
  put(1, 1, 255, 0, 0);  // not a corner: changes luma only
  auto out = to_nv12(rgb, w, h);
  ASSERT_TRUE(out);
  // A 4 x 4 image takes 16 luma bytes plus 4 blocks x 2 chroma bytes = 24.
  ASSERT_EQ(out->size(), w * h * 3 / 2);
  std::vector<uint8_t> luma(out->begin(), out->begin() + 16);
  // Luma follows every pixel, so (1,1) shows red's 82 even though it is not a block corner. The
  // corners give red 82, blue 41, green 144 and black 16.
  EXPECT_EQ(luma, (std::vector<uint8_t>{82, 235, 41, 235, 235, 82, 235, 235, 144, 235, 16, 235, 235, 235, 235, 235}));
  std::vector<uint8_t> chroma(out->begin() + 16, out->end());
  // Chroma pairs come in block order: red (90,240), blue (240,110), green (54,34), black
  // (128,128). The red at (1,1) leaves no trace here.
  EXPECT_EQ(chroma, (std::vector<uint8_t>{90, 240, 240, 110, 54, 34, 128, 128}));
}

TEST(Nv12, OddSizesGetAHalfCoveredLastBlock) {
  EXPECT_EQ(nv12_size(1920, 1080), 1920u * 1080 * 3 / 2);
  // Chroma blocks round up for odd sizes: 3 x 3 has 2 x 2 blocks, so 9 luma + 4 pairs of 2 bytes =
  // 17.
  EXPECT_EQ(nv12_size(3, 3), 9u + 4 * 2);
  std::vector<uint8_t> rgb(3 * 3 * 3, 0);
  rgb[(2 * 3 + 2) * 3] = 255;  // red at (2, 2), the corner of the last block
  auto out = to_nv12(rgb, 3, 3);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 17u);
  // Index 8 is the last luma byte, the pixel at (2,2).
  EXPECT_EQ((*out)[8], 82);
  // The first three blocks are black and give 128,128. The last block's top-left pixel is the red
  // (2,2), giving 90,240.
  EXPECT_EQ(std::vector<uint8_t>(out->begin() + 9, out->end()),
            (std::vector<uint8_t>{128, 128, 128, 128, 128, 128, 90, 240}));
}

TEST(Nv12, ShortBuffersAreErrors) {
  // One byte short of w * h * 3 input is refused.
  std::vector<uint8_t> rgb(4 * 4 * 3 - 1);
  EXPECT_FALSE(to_nv12(rgb, 4, 4));
  std::vector<uint8_t> full(4 * 4 * 3), small(23);
  // A caller-supplied output buffer must hold nv12_size bytes: 24 for 4 x 4, so 23 fails and 24
  // passes.
  EXPECT_FALSE(to_nv12(full, 4, 4, small));
  std::vector<uint8_t> enough(24);
  EXPECT_TRUE(to_nv12(full, 4, 4, enough));
}

}  // namespace
}  // namespace tandro::h264
