#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "platform/fake/fake_platform.h"
#include "screen/capture.h"

namespace tandro {
namespace {

namespace fake = platform::fake;
using capture::Capturer;
using capture::Rect;

struct Rgb {
  uint8_t r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// A B,G,R,A frame of w x h whose rows are `pad` bytes longer than the pixels;
// padding and alpha bytes hold junk that must never reach the RGB buffer.
fake::Frame frame(uint32_t w, uint32_t h, size_t pad, auto pixel) {
  fake::Frame f{w, h, w * 4 + pad, {}};
  f.bytes.assign(f.bytes_per_row * h, 0xEE);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      Rgb c = pixel(x, y);
      uint8_t* p = &f.bytes[y * f.bytes_per_row + x * 4];
      p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 0x5A;
    }
  return f;
}

Rgb gradient(uint32_t x, uint32_t y) {
  return {uint8_t(x * 7 + y), uint8_t(200 - x), uint8_t(y * 13 + 1)};
}

Rgb at(const Capturer& c, uint32_t x, uint32_t y) {
  size_t i = (size_t{y} * c.width + x) * 3;
  return {c.rgb[i], c.rgb[i + 1], c.rgb[i + 2]};
}

// Every pixel of the capturer equals pixel(x, y).
::testing::AssertionResult holds(const Capturer& c, auto pixel) {
  if (c.rgb.size() != size_t{c.width} * c.height * 3)
    return ::testing::AssertionFailure() << "rgb has " << c.rgb.size() << " bytes";
  for (uint32_t y = 0; y < c.height; ++y)
    for (uint32_t x = 0; x < c.width; ++x)
      if (!(at(c, x, y) == pixel(x, y)))
        return ::testing::AssertionFailure() << "pixel " << x << "," << y << " differs";
  return ::testing::AssertionSuccess();
}

fake::Display display(platform::DisplayId id, uint32_t w, uint32_t h,
                      std::optional<platform::PixelSize> mode = {}) {
  return {id, {0, 0, double(w), double(h)}, w, h, mode};
}

class Capture : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
};

TEST_F(Capture, MonitorListFollowsTheActiveDisplays) {
  EXPECT_TRUE(capture::активные().empty());
  EXPECT_TRUE(capture::мониторы().empty());

  // The mode's size wins over the display's pixel size; without a mode the
  // pixel size is used.
  fake::set_displays({display(5, 1440, 900, platform::PixelSize{2880, 1800}), display(9, 1280, 1024),
                      display(12, 800, 600)},
                     9);
  EXPECT_EQ(capture::активные(), (std::vector<uint32_t>{5, 9, 12}));
  std::vector<capture::Монитор> want = {{"CGDisplay 5", 2880, 1800, false, 0},
                                         {"CGDisplay 9", 1280, 1024, true, 1},
                                         {"CGDisplay 12", 800, 600, false, 2}};
  EXPECT_EQ(capture::мониторы(), want);
}

TEST_F(Capture, ConvertsBgraRowsWithPaddingToPackedRgb) {
  fake::set_displays({display(1, 5, 3)}, 1);
  fake::set_frame(1, frame(5, 3, 12, gradient));
  auto c = Capturer::для_дисплея(1, 0);
  ASSERT_TRUE(c) << c.error().with_causes();
  EXPECT_EQ(c->display, 1u);
  EXPECT_EQ(c->index, 0);
  EXPECT_EQ(c->width, 5u);
  EXPECT_EQ(c->height, 3u);
  EXPECT_TRUE(holds(*c, gradient));
  EXPECT_FALSE(c->unchanged);
  EXPECT_EQ(c->changes.dirty, (std::vector<Rect>{{0, 0, 5, 3}}));

  // Byte for byte, for one pixel: B,G,R,A in memory becomes R,G,B.
  auto f = fake::Frame{5, 3, 20, std::vector<uint8_t>(60, 0)};
  f.bytes[20 + 4] = 0x11, f.bytes[20 + 5] = 0x22, f.bytes[20 + 6] = 0x33, f.bytes[20 + 7] = 0x44;
  fake::set_frame(1, f);
  ASSERT_TRUE(c->снять());
  EXPECT_EQ((std::array<uint8_t, 3>{c->rgb[18], c->rgb[19], c->rgb[20]}),
            (std::array<uint8_t, 3>{0x33, 0x22, 0x11}));
}

TEST_F(Capture, WideFramesConvertExactly) {
  // Long enough rows for the vectorised path plus an odd tail.
  const uint32_t w = 1283, h = 4;
  fake::set_displays({display(1, w, h)}, 1);
  fake::set_frame(1, frame(w, h, 4, gradient));
  auto c = Capturer::для_дисплея(1, 0);
  ASSERT_TRUE(c) << c.error().with_causes();
  EXPECT_TRUE(holds(*c, gradient));
}

TEST_F(Capture, TheImageSizeWinsOverTheReportedSize) {
  // A high-density display reports 3x2 and returns a 6x4 image.
  fake::set_displays({display(1, 3, 2)}, 1);
  fake::set_frame(1, frame(6, 4, 0, gradient));
  auto c = Capturer::для_дисплея(1, 0);
  ASSERT_TRUE(c) << c.error().with_causes();
  EXPECT_EQ(c->width, 6u);
  EXPECT_EQ(c->height, 4u);
  EXPECT_TRUE(holds(*c, gradient));

  // A later change of resolution resizes again.
  auto other = [](uint32_t x, uint32_t y) { return Rgb{uint8_t(x), uint8_t(y), 9}; };
  fake::set_frame(1, frame(2, 7, 8, other));
  ASSERT_TRUE(c->снять());
  EXPECT_EQ(c->width, 2u);
  EXPECT_EQ(c->height, 7u);
  EXPECT_TRUE(holds(*c, other));
  EXPECT_EQ(c->changes.dirty, (std::vector<Rect>{{0, 0, 2, 7}}));
}

TEST_F(Capture, ShortDataFailsAndTheNextGrabConvertsEverything) {
  fake::set_displays({display(1, 4, 3)}, 1);
  fake::set_frame(1, frame(4, 3, 0, gradient));
  auto c = Capturer::для_дисплея(1, 0);
  ASSERT_TRUE(c);

  auto shorter = frame(4, 3, 0, gradient);
  shorter.bytes.resize(47);
  fake::set_frame(1, shorter);
  auto r = c->снять();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().with_causes(), "кадр короче ожидаемого: 47 < 48");
  EXPECT_EQ(c->rgb.size(), 36u);

  // The frame after says only one pixel changed, but after a failure the
  // whole buffer is rebuilt.
  std::fill(c->rgb.begin(), c->rgb.end(), 0);
  auto other = [](uint32_t x, uint32_t y) { return Rgb{uint8_t(x + 50), uint8_t(y + 60), 70}; };
  fake::set_frame(1, frame(4, 3, 0, other), std::vector<Rect>{{1, 1, 1, 1}});
  ASSERT_TRUE(c->снять());
  EXPECT_TRUE(holds(*c, other));
  EXPECT_EQ(c->changes.dirty, (std::vector<Rect>{{0, 0, 4, 3}}));
}

TEST_F(Capture, RowsNarrowerThanThePixelsAreRefused) {
  fake::set_displays({display(1, 4, 3)}, 1);
  fake::set_frame(1, fake::Frame{4, 3, 12, std::vector<uint8_t>(200, 0)});
  auto c = Capturer::для_дисплея(1, 0);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().with_causes(), "строка кадра короче ширины: 12 < 16");
}

TEST_F(Capture, UnchangedGrabLeavesTheBufferAlone) {
  fake::set_displays({display(1, 8, 8)}, 1);
  fake::set_frame(1, frame(8, 8, 4, gradient));
  auto c = Capturer::для_дисплея(1, 0);
  ASSERT_TRUE(c);

  c->rgb[0] = 0x77;  // would be overwritten by a conversion
  ASSERT_TRUE(c->снять());
  EXPECT_TRUE(c->unchanged);
  EXPECT_TRUE(c->changes.dirty.empty());
  EXPECT_EQ(c->rgb[0], 0x77);
}

TEST_F(Capture, DamageNarrowsTheConversionAndIsReported) {
  fake::set_displays({display(1, 8, 6)}, 1);
  fake::set_frame(1, frame(8, 6, 0, gradient));
  auto c = Capturer::для_дисплея(1, 0);
  ASSERT_TRUE(c);

  // Two frames between grabs: their damage adds up. Pixels outside the
  // declared damage are left alone, the ones inside are converted.
  auto white = [](uint32_t, uint32_t) { return Rgb{255, 255, 255}; };
  fake::set_frame(1, frame(8, 6, 0, white), std::vector<Rect>{{1, 1, 2, 2}});
  fake::set_frame(1, frame(8, 6, 0, white), std::vector<Rect>{{6, 4, 2, 2}});
  ASSERT_TRUE(c->снять());
  EXPECT_FALSE(c->unchanged);
  EXPECT_EQ(c->changes.dirty, (std::vector<Rect>{{1, 1, 2, 2}, {6, 4, 2, 2}}));
  auto want = [](uint32_t x, uint32_t y) {
    bool in = (x >= 1 && x < 3 && y >= 1 && y < 3) || (x >= 6 && y >= 4);
    return in ? Rgb{255, 255, 255} : gradient(x, y);
  };
  EXPECT_TRUE(holds(*c, want));

  // A frame that declares no damage counts as changed everywhere.
  fake::set_frame(1, frame(8, 6, 0, white), std::vector<Rect>{{0, 0, 1, 1}});
  fake::set_frame(1, frame(8, 6, 0, white));
  ASSERT_TRUE(c->снять());
  EXPECT_EQ(c->changes.dirty, (std::vector<Rect>{{0, 0, 8, 6}}));
  EXPECT_TRUE(holds(*c, white));
}

TEST_F(Capture, DamageOverUnchangedRowsIsDropped) {
  const uint32_t w = 8, h = 200;
  fake::set_displays({display(1, w, h)}, 1);
  fake::set_frame(1, frame(w, h, 4, gradient));
  auto c = Capturer::для_дисплея(1, 0);
  ASSERT_TRUE(c);
  const Rect all{0, 0, w, h};

  // The same picture again, said to be damaged everywhere: nothing changed.
  fake::set_frame(1, frame(w, h, 4, gradient), std::vector<Rect>{all});
  ASSERT_TRUE(c->снять());
  EXPECT_TRUE(c->unchanged);
  EXPECT_TRUE(c->changes.dirty.empty());

  // Changed rows come back as bands of whole rows of the damage; a gap of
  // a tile's height (64 rows) or more splits them, a shorter one does not.
  // After 16 changed rows in a row only every 16th row is compared, and the
  // ones between count as changed.
  auto rows_from = [](uint32_t a, uint32_t b) {
    std::vector<uint32_t> v;
    for (uint32_t y = a; y < b; ++y) v.push_back(y);
    return v;
  };
  const struct {
    std::vector<uint32_t> rows;
    std::vector<Rect> want;
  } cases[] = {
      {{10}, {{0, 10, w, 1}}},
      {{10, 11, 12, 40}, {{0, 10, w, 31}}},
      {{10, 74}, {{0, 10, w, 65}}},
      {{10, 75}, {{0, 10, w, 1}, {0, 75, w, 1}}},
      {{0, 100, 199}, {{0, 0, w, 1}, {0, 100, w, 1}, {0, 199, w, 1}}},
      {rows_from(20, 35), {{0, 20, w, 15}}},
      {rows_from(20, 50), {{0, 20, w, 32}}},
      {rows_from(20, h), {{0, 20, w, h - 20}}},
  };
  uint8_t shade = 0;
  for (const auto& k : cases) {
    ++shade;
    auto changed = [&](uint32_t x, uint32_t y) {
      const bool in = std::find(k.rows.begin(), k.rows.end(), y) != k.rows.end();
      return in && x == 3 ? Rgb{shade, 0, 0} : gradient(x, y);
    };
    fake::set_frame(1, frame(w, h, 4, changed), std::vector<Rect>{all});
    ASSERT_TRUE(c->снять());
    EXPECT_EQ(c->changes.dirty, k.want) << "rows from " << k.rows.front();
    EXPECT_TRUE(holds(*c, changed));
    fake::set_frame(1, frame(w, h, 4, gradient), std::vector<Rect>{all});  // back, for the next case
    ASSERT_TRUE(c->снять());
    EXPECT_TRUE(holds(*c, gradient));
  }
}

TEST_F(Capture, DamageOutsideTheFrameIsClipped) {
  fake::set_displays({display(1, 4, 4)}, 1);
  fake::set_frame(1, frame(4, 4, 0, gradient));
  auto c = Capturer::для_дисплея(1, 0);
  ASSERT_TRUE(c);
  auto black = [](uint32_t, uint32_t) { return Rgb{0, 0, 0}; };
  fake::set_frame(1, frame(4, 4, 0, black), std::vector<Rect>{{2, 3, 10, 10}, {9, 0, 1, 1}});
  ASSERT_TRUE(c->снять());
  EXPECT_EQ(c->changes.dirty, (std::vector<Rect>{{2, 3, 2, 1}}));
}

TEST_F(Capture, OpeningErrors) {
  // No permission: asked for, and refused with the instructions.
  fake::set_displays({display(1, 4, 4)}, 1);
  fake::set_frame(1, frame(4, 4, 0, gradient));
  fake::set_screen_capture_allowed(false);
  auto c = Capturer::для_дисплея(1, 0);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().with_causes(),
            "нет разрешения на запись экрана. Откройте Системные настройки → Конфиденциальность "
            "и безопасность → Запись экрана, включите Tandro и запустите программу заново");
  EXPECT_EQ(fake::screen_capture_requests(), 1);
  fake::set_screen_capture_allowed(true);

  // A display that reports no size.
  fake::set_displays({display(1, 4, 0)}, 1);
  c = Capturer::для_дисплея(1, 0);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().with_causes(), "дисплей вернул нулевой размер");

  // The first grab fails: its error, with the backend's reason as the cause.
  fake::set_displays({display(1, 4, 4)}, 1);
  fake::fail_grabs(1, "соединение с X-сервером оборвалось");
  c = Capturer::для_дисплея(1, 0);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().with_causes(),
            "CGDisplayCreateImage вернул пусто (нет прав на запись экрана?): соединение с "
            "X-сервером оборвалось");
}

TEST_F(Capture, AFailedGrabReopensTheDisplayNextTime) {
  fake::set_displays({display(1, 4, 4)}, 1);
  fake::set_frame(1, frame(4, 4, 0, gradient));
  auto c = Capturer::для_дисплея(1, 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(fake::grabbers_opened(), 1);

  fake::fail_grabs(1, "сбой");
  auto r = c->снять();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "CGDisplayCreateImage вернул пусто (нет прав на запись экрана?)");

  fake::fail_grabs(1, std::nullopt);
  std::fill(c->rgb.begin(), c->rgb.end(), 0);
  ASSERT_TRUE(c->снять());
  EXPECT_EQ(fake::grabbers_opened(), 2);
  EXPECT_FALSE(c->unchanged);
  EXPECT_TRUE(holds(*c, gradient));
}

TEST_F(Capture, OpenMonitorByRequest) {
  fake::set_displays({display(3, 4, 4), display(7, 6, 2), display(8, 2, 2)}, 7);
  for (auto id : {3, 7, 8}) fake::set_frame(id, frame(id, 2, 0, gradient));

  struct Case {
    uint8_t request;
    uint32_t display;
    uint8_t index;
  } cases[] = {{0, 3, 0}, {1, 7, 1}, {2, 8, 2}, {255, 7, 1}};
  for (const auto& k : cases) {
    auto c = Capturer::открыть_монитор(k.request);
    ASSERT_TRUE(c) << int(k.request) << ": " << c.error().with_causes();
    EXPECT_EQ(c->display, k.display) << int(k.request);
    EXPECT_EQ(c->index, k.index) << int(k.request);
    EXPECT_EQ(c->width, k.display) << int(k.request);  // the frame's width, from its grab
  }

  auto c = Capturer::открыть_монитор(3);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().with_causes(), "монитора 3 нет: активных дисплеев 3");
}

TEST_F(Capture, OpenMonitorEdgeCases) {
  // No displays at all.
  auto c = Capturer::открыть_монитор(0);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().with_causes(), "монитора 0 нет: активных дисплеев 0");

  // The main display is not in the active list: opened as position 0.
  fake::Display hidden = display(7, 4, 4);
  hidden.active = false;
  fake::set_displays({display(3, 4, 4), display(5, 4, 4), hidden}, 7);
  fake::set_frame(7, frame(4, 4, 0, gradient));
  c = Capturer::открыть_монитор(255);
  ASSERT_TRUE(c) << c.error().with_causes();
  EXPECT_EQ(c->display, 7u);
  EXPECT_EQ(c->index, 0);
}

}  // namespace
}  // namespace tandro
