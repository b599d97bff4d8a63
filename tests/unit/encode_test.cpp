/*
 * Tests encode_rect and its single-format forms, which turn a rectangle of a packed RGB frame into
 * a PNG or a JPEG. Frames are built in memory as flat colour, text-like strokes or photo-like
 * gradients with grain. The output is decoded with spng or TurboJPEG and compared with the
 * rectangle's own pixels: exactly for PNG, within a loss limit for JPEG. Other checks cover the
 * pixel-count limit for trying PNG, the palette depth chosen by colour count, the JPEG's header
 * segments and quantisation tables, and the rejection of rectangles that cannot be encoded. A
 * final test encodes from several threads at once.
 */
#include <gtest/gtest.h>
#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "screen/encode.h"

namespace tandro {
namespace {

using capture::Rect;

// Pixels are 3 bytes each, rows are width pixels with no padding, and the frame starts black.
struct Frame {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  Frame(uint32_t w, uint32_t h) : width(w), height(h), rgb(size_t{w} * h * 3, 0) {}
  uint8_t* px(uint32_t x, uint32_t y) { return rgb.data() + (size_t{y} * width + x) * 3; }
  // No bounds check, so callers must keep r inside the frame.
  void fill(Rect r, uint8_t cr, uint8_t cg, uint8_t cb) {
    for (uint32_t y = r.y; y < r.y + r.h; ++y) {
      for (uint32_t x = r.x; x < r.x + r.w; ++x) {
        uint8_t* p = px(x, y);
        p[0] = cr, p[1] = cg, p[2] = cb;
      }
    }
  }
  // The packed bytes of a rectangle.
  std::vector<uint8_t> cut(Rect r) const {
    // Copies r.w * 3 bytes from each row, giving the layout the PNG decodes to.
    std::vector<uint8_t> out;
    for (uint32_t y = r.y; y < r.y + r.h; ++y) {
      auto* row = rgb.data() + (size_t{y} * width + r.x) * 3;
      out.insert(out.end(), row, row + size_t{r.w} * 3);
    }
    return out;
  }
};

Frame flat(uint32_t w, uint32_t h) {
  Frame f(w, h);
  f.fill({0, 0, w, h}, 40, 90, 160);
  return f;
}

// Dark glyph-like strokes on a light background, like a line of text.
Frame text_like(uint32_t w, uint32_t h) {
  // Strokes repeat every 9 columns and 18 rows, and k varies their widths and bar heights. The
  // bounds keep each glyph inside the frame.
  Frame f(w, h);
  f.fill({0, 0, w, h}, 250, 250, 248);
  for (uint32_t x0 = 2; x0 + 7 < w; x0 += 9) {
    for (uint32_t y0 = 4; y0 + 12 < h; y0 += 18) {
      uint32_t k = x0 * 7 + y0;
      f.fill({x0, y0, 1 + k % 2, 11}, 20, 20, 30);            // stem
      f.fill({x0, y0 + (k % 3) * 5, 6, 1}, 20, 20, 30);      // bar
      if (k % 4 == 0) f.fill({x0 + 5, y0 + 3, 1, 8}, 20, 20, 30);
    }
  }
  return f;
}

// A smooth photograph-like area: gradients, a soft disc and fine grain.
Frame photo_like(uint32_t w, uint32_t h) {
  Frame f(w, h);
  // A fixed seed makes the grain, and so the encoder's choice, the same on every run.
  std::mt19937 gen(1);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      double dx = x - w * 0.6, dy = y - h * 0.4;
      // The "+ 1" keeps the divisor positive for tiny frames.
      double disc = std::exp(-(dx * dx + dy * dy) / (0.05 * w * h + 1));
      uint8_t* p = f.px(x, y);
      int grain = static_cast<int>(gen() % 9) - 4;
      p[0] = static_cast<uint8_t>(std::clamp(60 + 150 * disc + 40.0 * x / w + grain, 0.0, 255.0));
      p[1] = static_cast<uint8_t>(std::clamp(90 + 80 * disc + 60.0 * y / h + grain, 0.0, 255.0));
      p[2] = static_cast<uint8_t>(std::clamp(140 - 90 * disc + grain, 0.0, 255.0));
    }
  }
  return f;
}

bool is_png(const std::vector<uint8_t>& b) {
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return b.size() >= 8 && std::memcmp(b.data(), sig, 8) == 0;
}
// Only the first two bytes are checked, the JPEG start-of-image marker.
bool is_jpeg(const std::vector<uint8_t>& b) { return b.size() >= 4 && b[0] == 0xff && b[1] == 0xd8; }

struct Decoded {
  spng_ihdr ihdr{};
  std::vector<uint8_t> rgb;
};

Decoded decode_png(const std::vector<uint8_t>& png) {
  Decoded d;
  spng_ctx* ctx = spng_ctx_new(0);
  EXPECT_EQ(spng_set_png_buffer(ctx, png.data(), png.size()), 0);
  EXPECT_EQ(spng_get_ihdr(ctx, &d.ihdr), 0);
  size_t size = 0;
  EXPECT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size), 0);
  d.rgb.resize(size);
  // Decodes to 8-bit RGB whatever the stored colour type, so palette PNGs compare byte for byte
  // with the frame.
  EXPECT_EQ(spng_decode_image(ctx, d.rgb.data(), size, SPNG_FMT_RGB8, 0), 0);
  spng_ctx_free(ctx);
  return d;
}

struct Jpeg {
  int width = 0, height = 0, subsamp = -1, colorspace = -1;
  std::vector<uint8_t> rgb;
};

Jpeg decode_jpeg(const std::vector<uint8_t>& jpeg) {
  Jpeg j;
  tjhandle h = tjInitDecompress();
  auto* buf = const_cast<unsigned char*>(jpeg.data());
  EXPECT_EQ(tjDecompressHeader3(h, buf, jpeg.size(), &j.width, &j.height, &j.subsamp, &j.colorspace), 0);
  // The output buffer is sized for packed RGB. A pitch of 0 tells TurboJPEG to use width * 3.
  j.rgb.resize(size_t(j.width) * j.height * 3);
  EXPECT_EQ(tjDecompress2(h, buf, jpeg.size(), j.rgb.data(), j.width, 0, j.height, TJPF_RGB, 0), 0)
      << tjGetErrorStr2(h);
  tjDestroy(h);
  return j;
}

// Mean and worst absolute channel difference.
std::pair<double, int> difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int d = std::abs(int(a[i]) - int(b[i]));
    sum += d;
    worst = std::max(worst, d);
  }
  // Divides by a.size(), so both vectors must have the same size and must not be empty.
  return {sum / a.size(), worst};
}

TEST(EncodeRect, PicksPngOnlyWhenSmallerAndSmallEnough) {
  struct Case {
    const char* name;
    Frame frame;
    bool png;
  } cases[] = {
      {"flat 64x64 tile", flat(64, 64), true},
      {"text-like 64x64 tile", text_like(64, 64), true},
      {"photo-like 64x64 tile", photo_like(64, 64), false},
      {"flat 256x256: 65536 pixels, PNG still tried", flat(256, 256), true},
      {"flat 257x255: 65535 pixels", flat(257, 255), true},
      {"flat 257x256: 65792 pixels, JPEG only", flat(257, 256), false},
      {"flat 300x300: 90000 pixels, JPEG only", flat(300, 300), false},
      {"photo-like 300x300", photo_like(300, 300), false},
  };
  for (const auto& c : cases) {
    auto out = encode_rect(c.frame.rgb, c.frame.width, {0, 0, c.frame.width, c.frame.height});
    ASSERT_TRUE(out) << c.name << ": " << out.error().with_causes();
    EXPECT_EQ(is_png(*out), c.png) << c.name << " (" << out->size() << " bytes)";
    EXPECT_EQ(is_jpeg(*out), !c.png) << c.name;
  }
}

// The PNG is 8-bit RGB and gives back exactly the rectangle's pixels, taken
// at an offset inside a larger frame whose other pixels differ.
TEST(EncodeRect, PngDecodesBackExactly) {
  Frame f = text_like(300, 200);
  // The changed right column sits outside most rectangles, so a rectangle read at the wrong offset
  // or stride shows up as wrong pixels.
  for (uint32_t y = 0; y < 200; ++y) f.px(299, y)[0] = static_cast<uint8_t>(y);  // the right edge differs
  struct Case {
    Rect rect;
  } cases[] = {{{0, 0, 64, 64}}, {{64, 128, 64, 64}}, {{236, 136, 64, 64}}, {{3, 5, 17, 9}},
               {{0, 0, 300, 200}}, {{299, 0, 1, 200}}, {{10, 199, 290, 1}}, {{1, 1, 1, 1}}};
  for (const auto& c : cases) {
    // Rectangles over 65536 pixels, such as the full 300 × 200 frame, only need to come back as
    // JPEG.
    if (uint64_t{c.rect.w} * c.rect.h > 65536) {
      auto out = encode_rect(f.rgb, f.width, c.rect);
      ASSERT_TRUE(out);
      EXPECT_TRUE(is_jpeg(*out)) << c.rect;
      continue;
    }
    auto out = encode_rect(f.rgb, f.width, c.rect);
    ASSERT_TRUE(out) << c.rect;
    ASSERT_TRUE(is_png(*out)) << c.rect;
    auto d = decode_png(*out);
    EXPECT_EQ(d.ihdr.width, c.rect.w);
    EXPECT_EQ(d.ihdr.height, c.rect.h);
    // The PNG must not be interlaced.
    EXPECT_EQ(d.ihdr.interlace_method, 0);
    EXPECT_EQ(d.rgb, f.cut(c.rect)) << c.rect;
  }
}

// Few colours travel as a palette at the lowest bit depth that holds them;
// more than 256 as 8-bit RGB. Each decodes back exactly, rows of any width
// (the packed rows end mid-byte).
TEST(EncodeRect, FewColoursMakeAPalettePngOfTheLowestDepth) {
  struct Case {
    uint32_t colours, width;
    int depth, type;
  } cases[] = {{1, 37, 1, SPNG_COLOR_TYPE_INDEXED},    {2, 61, 1, SPNG_COLOR_TYPE_INDEXED},
               {3, 33, 2, SPNG_COLOR_TYPE_INDEXED},    {4, 64, 2, SPNG_COLOR_TYPE_INDEXED},
               {5, 9, 4, SPNG_COLOR_TYPE_INDEXED},     {16, 63, 4, SPNG_COLOR_TYPE_INDEXED},
               {17, 64, 8, SPNG_COLOR_TYPE_INDEXED},   {256, 64, 8, SPNG_COLOR_TYPE_INDEXED},
               {257, 64, 8, SPNG_COLOR_TYPE_TRUECOLOR}};
  for (const auto& c : cases) {
    // Five extra columns and a grey background around r, so pixels read from outside the rectangle
    // change the result.
    Frame f(c.width + 5, 70);
    f.fill({0, 0, f.width, f.height}, 200, 200, 200);
    const Rect r{5, 3, c.width, 64};
    // Colour i in stripes, so every one appears and the first pixel is colour 0.
    for (uint32_t y = 0; y < r.h; ++y)
      for (uint32_t x = 0; x < r.w; ++x) {
        // 37 is odd, so i * 37 is distinct for every i up to 255, and the middle byte sets 256
        // apart from 0. That gives exactly c.colours distinct colours.
        const uint32_t i = (y * r.w + x) % c.colours;
        uint8_t* p = f.px(r.x + x, r.y + y);
        p[0] = uint8_t(i * 37), p[1] = uint8_t(i >> 8), p[2] = uint8_t(i * 11 + 3);
      }
    // At depth 1, a width of 37 packs into 37 bits, so each row ends part way through its fifth
    // byte.
    auto out = encode_rect_png(f.rgb, f.width, r);
    ASSERT_TRUE(out) << c.colours;
    auto d = decode_png(*out);
    EXPECT_EQ(d.ihdr.bit_depth, c.depth) << c.colours << " colours";
    EXPECT_EQ(d.ihdr.color_type, c.type) << c.colours << " colours";
    EXPECT_EQ(d.rgb, f.cut(r)) << c.colours << " colours";
  }
}

// Each format on its own, whichever would be smaller.
TEST(EncodeRect, SingleFormatEncoders) {
  Frame photo = photo_like(100, 70);
  // PNG is forced even for photo-like content, and it still decodes exactly.
  auto png = encode_rect_png(photo.rgb, 100, {10, 5, 90, 65});
  ASSERT_TRUE(png);
  ASSERT_TRUE(is_png(*png));
  EXPECT_EQ(decode_png(*png).rgb, photo.cut({10, 5, 90, 65}));
  Frame f = flat(64, 64);
  auto jpeg = encode_rect_jpeg(f.rgb, 64, {0, 0, 64, 64});
  ASSERT_TRUE(jpeg);
  EXPECT_TRUE(is_jpeg(*jpeg));
  // A width of 65 runs past a 64-pixel frame, and a height of 0 is empty. Both are errors from the
  // single-format encoders too.
  EXPECT_FALSE(encode_rect_png(f.rgb, 64, {0, 0, 65, 64}));
  EXPECT_FALSE(encode_rect_jpeg(f.rgb, 64, {0, 0, 64, 0}));
}

// Splits a JPEG into its marker segments up to the scan.
struct Segment {
  uint8_t marker;
  std::vector<uint8_t> body;
};
std::vector<Segment> segments(const std::vector<uint8_t>& j) {
  std::vector<Segment> out;
  // Starts after the 2-byte start-of-image marker. Each segment has FF, a marker byte and a
  // big-endian length that counts its own two bytes, so the body runs from i + 4 to i + 2 + len.
  size_t i = 2;
  while (i + 4 <= j.size() && j[i] == 0xff) {
    uint8_t m = j[i + 1];
    size_t len = size_t(j[i + 2]) << 8 | j[i + 3];
    out.push_back({m, std::vector<uint8_t>(j.begin() + i + 4, j.begin() + i + 2 + len)});
    // Stops at the start of scan, because entropy-coded data follows and is not in segment form.
    if (m == 0xda) break;
    i += 2 + len;
  }
  return out;
}

// The JPEG standard's example tables (Annex K), natural order, scaled the
// usual way for quality 60: (entry * 80 + 50) / 100, at least 1.
std::vector<int> quality_60(const int (&table)[64]) {
  static const int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  std::vector<int> out;
  // Quality 60 scales by 80%. For example, the first luminance entry 16 gives (16 * 80 + 50) / 100
  // = 13.
  for (int k = 0; k < 64; ++k) out.push_back(std::max(1, (table[zigzag[k]] * 80 + 50) / 100));
  return out;  // in the zig-zag order of the file
}
const int kLuminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                            14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                            18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                            49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const int kChrominance[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                              24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                              99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                              99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

TEST(EncodeRect, JpegIsBaselineFullChromaJfifAtQuality60) {
  Frame f = photo_like(400, 260);
  const Rect rect{30, 20, 330, 210};
  auto out = encode_rect(f.rgb, f.width, rect);
  ASSERT_TRUE(out);
  ASSERT_TRUE(is_jpeg(*out));

  auto segs = segments(*out);
  ASSERT_FALSE(segs.empty());
  // The JFIF APP0 segment must come first.
  EXPECT_EQ(segs[0].marker, 0xe0) << "JFIF header right after the start";
  ASSERT_GE(segs[0].body.size(), 5u);
  EXPECT_EQ(std::string(segs[0].body.begin(), segs[0].body.begin() + 5), std::string("JFIF\0", 5));

  std::map<int, std::vector<int>> tables;
  bool baseline = false;
  for (const auto& s : segs) {
    EXPECT_NE(s.marker, 0xc2) << "progressive";
    EXPECT_NE(s.marker, 0xc1) << "extended sequential";
    if (s.marker == 0xc0) {
      baseline = true;
      const auto& b = s.body;
      // The start-of-frame body is 6 bytes of precision, height, width and component count, then 3
      // bytes for each component.
      ASSERT_EQ(b.size(), 6u + 3 * 3);
      EXPECT_EQ(b[0], 8) << "precision";
      EXPECT_EQ(b[1] << 8 | b[2], int(rect.h));
      EXPECT_EQ(b[3] << 8 | b[4], int(rect.w));
      EXPECT_EQ(b[5], 3) << "Y, Cb, Cr";
      // Sampling byte 0x11 means 1 × 1 for every component, so chroma is not subsampled.
      for (int c = 0; c < 3; ++c) EXPECT_EQ(b[6 + 3 * c + 1], 0x11) << "component " << c << " sampled 1 x 1";
    }
    if (s.marker == 0xdb) {
      // Each table is 65 bytes: one byte with precision in the high nibble and table id in the low
      // nibble, then 64 entries in zig-zag order. Tables are stored by id.
      for (size_t i = 0; i + 65 <= s.body.size(); i += 65) {
        ASSERT_EQ(s.body[i] >> 4, 0) << "8-bit table";
        tables[s.body[i] & 15] = std::vector<int>(s.body.begin() + i + 1, s.body.begin() + i + 65);
      }
    }
  }
  EXPECT_TRUE(baseline);
  EXPECT_EQ(tables[0], quality_60(kLuminance));
  EXPECT_EQ(tables[1], quality_60(kChrominance));

  auto j = decode_jpeg(*out);
  EXPECT_EQ(j.width, int(rect.w));
  EXPECT_EQ(j.height, int(rect.h));
  // The decoder must also report 4:4:4 and YCbCr.
  EXPECT_EQ(j.subsamp, TJSAMP_444);
  EXPECT_EQ(j.colorspace, TJCS_YCbCr);
  auto [mean, worst] = difference(j.rgb, f.cut(rect));
  EXPECT_LT(mean, 3.0) << "the loss of quality 60 on smooth content";
  EXPECT_LT(worst, 40);
}

// The JPEG of a rectangle shows that rectangle, not its neighbours: the
// frame around it is a different colour.
TEST(EncodeRect, JpegTakesTheRectangleAtItsOffset) {
  Frame f(500, 400);
  f.fill({0, 0, 500, 400}, 255, 0, 255);
  // 301 × 257 is 77357 pixels, over the PNG limit, so the result is a JPEG. The magenta border
  // would raise the difference if it leaked in.
  Frame inner = photo_like(301, 257);
  for (uint32_t y = 0; y < 257; ++y) std::memcpy(f.px(123, 77 + y), inner.px(0, y), 301 * 3);
  auto out = encode_rect(f.rgb, f.width, {123, 77, 301, 257});
  ASSERT_TRUE(out);
  ASSERT_TRUE(is_jpeg(*out));
  auto j = decode_jpeg(*out);
  auto [mean, worst] = difference(j.rgb, inner.rgb);
  EXPECT_LT(mean, 3.0);
  EXPECT_LT(worst, 40);
}

TEST(EncodeRect, UnencodableRectanglesAreErrors) {
  Frame f = flat(100, 50);
  struct Case {
    const char* name;
    uint32_t frame_width;
    Rect rect;
    size_t rgb_size;
  } cases[] = {
      {"zero width", 100, {0, 0, 0, 10}, f.rgb.size()},
      {"zero height", 100, {0, 0, 10, 0}, f.rgb.size()},
      {"width above 65535", 70000, {0, 0, 65536, 1}, f.rgb.size()},
      {"height above 65535", 1, {0, 0, 1, 65536}, f.rgb.size()},
      {"past the right edge", 100, {90, 0, 11, 10}, f.rgb.size()},
      {"past the last row", 100, {0, 45, 10, 6}, f.rgb.size()},
      {"frame bytes cut short", 100, {0, 0, 100, 50}, f.rgb.size() - 1},
      {"zero frame width", 0, {0, 0, 1, 1}, f.rgb.size()},
      {"coordinates that overflow", 100, {0xffffffffu, 0xffffffffu, 1, 1}, f.rgb.size()},
  };
  for (const auto& c : cases) {
    // The frame bytes are trimmed through the span for the "cut short" case, and all other cases
    // pass the full frame.
    auto out = encode_rect(std::span(f.rgb).first(c.rgb_size), c.frame_width, c.rect);
    EXPECT_FALSE(out) << c.name;
  }
}

// Extreme shapes allowed by the size limits, and the per-thread PNG memory
// growing and shrinking between images, still give exact pictures.
TEST(EncodeRect, LongThinAndVaryingSizesRoundTrip) {
  struct Case {
    uint32_t w, h;
  } cases[] = {{16, 16}, {65500, 1}, {64, 64}, {1, 65500}, {256, 256}, {2, 2}, {4096, 16}, {64, 64}};
  for (const auto& c : cases) {
    Frame f = text_like(c.w, c.h);
    // Changing the green byte of the very last pixel makes a lost or misplaced final byte fail the
    // comparison.
    f.px(c.w - 1, c.h - 1)[1] = 7;
    auto out = encode_rect(f.rgb, c.w, {0, 0, c.w, c.h});
    ASSERT_TRUE(out) << c.w << "x" << c.h << ": " << out.error().with_causes();
    ASSERT_TRUE(is_png(*out)) << c.w << "x" << c.h;
    EXPECT_EQ(decode_png(*out).rgb, f.rgb) << c.w << "x" << c.h;
  }
}

// Encoders are per thread; several threads encoding at once do not disturb
// each other.
TEST(EncodeRect, ThreadsEncodeIndependently) {
  Frame text = text_like(320, 240), photo = photo_like(320, 240);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 gen(t);
      for (int i = 0; i < 60; ++i) {
        // x and y are chosen so that every rectangle fits in the 320 × 240 frame. Rectangles reach
        // at most 200 × 200, or 40000 pixels, so PNG is always tried.
        uint32_t w = 1 + gen() % 200, h = 1 + gen() % 200, x = gen() % (320 - w + 1), y = gen() % (240 - h + 1);
        const Frame& f = i % 2 ? text : photo;
        auto out = encode_rect(f.rgb, 320, {x, y, w, h});
        if (!out) {
          ++failures;
          continue;
        }
        if (is_png(*out)) {
          if (decode_png(*out).rgb != f.cut({x, y, w, h})) ++failures;
        } else if (difference(decode_jpeg(*out).rgb, f.cut({x, y, w, h})).first > 10.0) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Failures are counted rather than asserted, since gtest assertions inside these threads would
  // not stop the test.
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tandro
