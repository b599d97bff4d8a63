#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "screen/scroll.h"

namespace tandro::scroll {
namespace {

// A page of "text": every row of the area its own random pattern, as lines
// of text are; the rest of the picture a flat colour.
struct Page {
  uint32_t w, h;
  Bytes rgb;
  Page(uint32_t width, uint32_t height) : w(width), h(height), rgb(size_t(width) * height * 3, 77) {}
  uint8_t* at(uint32_t x, uint32_t y) { return &rgb[(size_t(y) * w + x) * 3]; }
  void scribble(capture::Rect a, uint32_t seed) {
    std::mt19937 rng(seed);
    for (uint32_t y = a.y; y < a.y + a.h; ++y)
      for (uint32_t x = a.x; x < a.x + a.w; ++x)
        for (int c = 0; c < 3; ++c) at(x, y)[c] = uint8_t(rng() % 4 == 0 ? rng() : 255);
  }
};

// `now` is `before` with the area's content moved by (dx, dy) and fresh
// lines where nothing came from.
Page scrolled(const Page& before, capture::Rect a, int dx, int dy, uint32_t seed) {
  Page now = before;
  now.scribble(a, seed);
  for (uint32_t y = a.y; y < a.y + a.h; ++y)
    for (uint32_t x = a.x; x < a.x + a.w; ++x) {
      const int64_t sx = int64_t(x) - dx, sy = int64_t(y) - dy;
      if (sx < a.x || sx >= a.x + a.w || sy < a.y || sy >= a.y + a.h) continue;
      std::memcpy(now.at(x, y), const_cast<Page&>(before).at(uint32_t(sx), uint32_t(sy)), 3);
    }
  return now;
}

TEST(Scroll, FindsTheMoveAndTheCopyLeavesOnlyTheNewLinesToSend) {
  const capture::Rect area{40, 30, 300, 200};
  struct Case {
    const char* name;
    int dx, dy;
    Move want;
  } cases[] = {
      {"up 17 rows", 0, -17, {40, 47, 40, 30, 300, 183}},
      {"down 64 rows", 0, 64, {40, 30, 40, 94, 300, 136}},
      {"one row up", 0, -1, {40, 31, 40, 30, 300, 199}},
      {"left 25 columns", -25, 0, {65, 30, 40, 30, 275, 200}},
      {"right 90 columns", 90, 0, {40, 30, 130, 30, 210, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page before(400, 300);
    before.scribble(area, 1);
    const Page now = scrolled(before, area, c.dx, c.dy, 2);
    const auto m = find_move(now.rgb, before.rgb, now.w, area);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, c.want);
    // After the copy, exactly the lines that came into view still differ.
    Bytes viewer = before.rgb;
    apply_move(viewer, now.w, *m);
    uint32_t differing_rows = 0, differing_cols = 0;
    for (uint32_t y = 0; y < now.h; ++y)
      if (std::memcmp(&viewer[size_t(y) * now.w * 3], &now.rgb[size_t(y) * now.w * 3], size_t(now.w) * 3) != 0)
        ++differing_rows;
    for (uint32_t x = 0; x < now.w; ++x)
      for (uint32_t y = 0; y < now.h; ++y)
        if (std::memcmp(&viewer[(size_t(y) * now.w + x) * 3], &now.rgb[(size_t(y) * now.w + x) * 3], 3) != 0) {
          ++differing_cols;
          break;
        }
    EXPECT_EQ(c.dy != 0 ? differing_rows : differing_cols, uint32_t(std::abs(c.dy + c.dx)));
  }
}

TEST(Scroll, NoMoveWhereNothingMovedOrTooLittleWouldBeSaved) {
  const capture::Rect area{0, 0, 200, 120};
  Page before(200, 120);
  before.scribble(area, 1);
  Page redrawn = before;
  redrawn.scribble(area, 9);  // everything new: nothing to copy
  // A move inside 12 rows saves fewer lines than the minimum.
  const capture::Rect strip{0, 50, 200, 12};
  const Page short_area = scrolled(before, strip, 0, -3, 4);
  Page blank(200, 120);  // flat before and after: no line is unique
  Page blank_now = blank;
  blank_now.scribble({0, 0, 200, 3}, 5);
  EXPECT_FALSE(find_move(redrawn.rgb, before.rgb, 200, area));
  EXPECT_FALSE(find_move(before.rgb, before.rgb, 200, area));
  EXPECT_FALSE(find_move(short_area.rgb, before.rgb, 200, strip));
  EXPECT_FALSE(find_move(blank_now.rgb, blank.rgb, 200, area));
  EXPECT_FALSE(find_move(before.rgb, Bytes(10), 200, area)) << "pictures of different sizes";
}

// A moved line that differs in its last byte only is not part of the block.
TEST(Scroll, ASpoiledLineEndsTheBlock) {
  const capture::Rect area{0, 0, 64, 100};
  Page before(64, 100);
  before.scribble(area, 3);
  Page now = scrolled(before, area, 0, -10, 6);
  // Spoil one moved line in its very last byte: the block must stop there.
  now.at(63, 50)[2] ^= 1;
  const auto m = find_move(now.rgb, before.rgb, 64, area);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->dst_y + m->height <= 50 || m->dst_y > 50) << m->dst_y << "+" << m->height;
}

TEST(Scroll, OverlappingMovesReadTheSourceFirst) {
  Page p(50, 40);
  p.scribble({0, 0, 50, 40}, 8);
  for (const Move m : {Move{0, 5, 0, 0, 50, 30}, Move{0, 0, 0, 7, 50, 30}, Move{3, 2, 0, 2, 40, 20},
                       Move{0, 2, 9, 2, 40, 20}}) {
    Bytes want = p.rgb, got = p.rgb;
    for (uint32_t y = 0; y < m.height; ++y)
      for (uint32_t x = 0; x < m.width; ++x)
        std::memcpy(&want[(size_t(m.dst_y + y) * 50 + m.dst_x + x) * 3], &p.rgb[(size_t(m.src_y + y) * 50 + m.src_x + x) * 3], 3);
    apply_move(got, 50, m);
    EXPECT_EQ(got, want) << m.src_x << "," << m.src_y << " -> " << m.dst_x << "," << m.dst_y;
  }
}

}  // namespace
}  // namespace tandro::scroll
