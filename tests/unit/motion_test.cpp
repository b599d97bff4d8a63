/*
 * Checks Motion, a row-major heat grid over 64-pixel screen tiles (column 5 maps to x 320). warm
 * raises the heat of changed tiles and cools the rest. candidate and largest_blob look for the
 * biggest 8-connected group of tiles at or above a heat threshold. region holds an area across
 * cycles, follows new candidates, and drops the area after a run of misses. The helpers build
 * change lists and preset heat grids directly, so each rule can be tested on its own.
 */
#include <gtest/gtest.h>

#include <vector>

#include "screen/motion.h"

namespace tandro::motion {
namespace {

using capture::Rect;
using Tiles = std::vector<std::pair<uint32_t, uint32_t>>;  // (col, row)

std::vector<tiles::TileChange> changes(const Tiles& t) {
  std::vector<tiles::TileChange> out;
  // Derives the first field from the position so every change has a distinct value; column and row
  // follow it.
  for (auto [c, r] : t) out.push_back({c * 1000 + r + 1, c, r});
  return out;
}

// A 30 x 17 grid (a 1920 x 1080 frame) with the given tiles at `heat`.
Motion with_heat(const Tiles& t, uint8_t heat) {
  auto m = Motion::create(30, 17);
  // heat is indexed row * cols + col.
  for (auto [c, r] : t) m.heat[r * m.cols + c] = heat;
  return m;
}

Tiles block(uint32_t col, uint32_t row, uint32_t cols, uint32_t rows) {
  Tiles t;
  for (uint32_t r = row; r < row + rows; ++r) {
    for (uint32_t c = col; c < col + cols; ++c) t.emplace_back(c, r);
  }
  return t;
}

TEST(Motion, HeatRisesByThreeCapsAtFifteenAndCoolsByOne) {
  auto m = Motion::create(4, 4);
  std::vector<int> every_cycle, once;
  for (int cycle = 0; cycle < 8; ++cycle) {
    // Tile (1,1) changes every cycle. Tile (2,3) changes only in cycle 0, because the second
    // change moves to (3,3) afterwards.
    m.warm(changes({{1, 1}, {cycle == 0 ? 2u : 3u, 3}}));
    every_cycle.push_back(m.heat[1 * 4 + 1]);
    once.push_back(m.heat[3 * 4 + 2]);
  }
  // The first change gives 3, then cooling by one and rising by three nets +2 per cycle until the
  // cap of 15.
  EXPECT_EQ(every_cycle, (std::vector<int>{3, 5, 7, 9, 11, 13, 15, 15}));
  // After its one change, (2,3) cools by one per cycle and stops at 0.
  EXPECT_EQ(once, (std::vector<int>{3, 2, 1, 0, 0, 0, 0, 0}));

  auto hot = Motion::create(4, 4);
  std::vector<uint32_t> hot_counts;
  for (int cycle = 0; cycle < 3; ++cycle) {
    hot.warm(changes({{0, 0}}));
    hot_counts.push_back(hot.hot_count());
  }
  // Heat runs 3, 5, 7 over the three cycles, and only 7 is high enough to count in hot_count.
  EXPECT_EQ(hot_counts, (std::vector<uint32_t>{0, 0, 1})) << "hot from the third change in a row";
}

TEST(Motion, ChangesOutsideTheGridAreIgnored) {
  auto m = Motion::create(4, 4);
  // (0,4) lies one row past a 4-row grid and (100,100) is far outside, so only (3,3), index 15, is
  // warmed.
  m.warm(changes({{0, 4}, {100, 100}, {3, 3}}));
  std::vector<uint8_t> want(16, 0);
  want[15] = 3;
  EXPECT_EQ(m.heat, want);
}

TEST(Motion, CandidateNeedsTwelveTilesAndDensity) {
  // 12 tiles in a 5 x 8 box is exactly 0.3; in a 6 x 7 box it is 0.286.
  Tiles dense_enough = block(0, 0, 1, 8), too_sparse = block(0, 0, 1, 7);
  // A column of 8 plus 4 more along its bottom row: 12 tiles spanning 5 columns by 8 rows, density
  // 12/40.
  for (uint32_t c = 1; c <= 4; ++c) dense_enough.emplace_back(c, 7);
  // 7 plus 5 along row 6: 12 tiles spanning 6 by 7, density 12/42.
  for (uint32_t c = 1; c <= 5; ++c) too_sparse.emplace_back(c, 6);
  Tiles l_shape = block(10, 2, 1, 10);
  l_shape.emplace_back(11, 11);
  l_shape.emplace_back(19, 11);  // not connected: an 11-tile L and a single tile
  Tiles l_connected = block(10, 2, 1, 10);
  l_connected.emplace_back(11, 11);
  l_connected.emplace_back(12, 10);  // diagonal neighbours connect

  struct Case {
    const char* name;
    Tiles hot;
    std::optional<Rect> want;
  } cases[] = {
      {"nothing", {}, std::nullopt},
      {"eleven in a row", block(2, 3, 11, 1), std::nullopt},
      {"twelve in a 3 x 4 block", block(5, 6, 3, 4), Rect{320, 384, 192, 256}},
      {"twelve spread over a 10 x 10 box (0.12)", [] {
         // Ten diagonal tiles plus (0,1) and (1,2) make 12 connected tiles, but their box is 10 by
         // 10, so the density is only 0.12.
         Tiles t{{0, 1}, {1, 2}};
         for (uint32_t i = 0; i < 10; ++i) t.emplace_back(i, i);  // a diagonal is 8-connected
         return t;
       }(), std::nullopt},
      {"density exactly 0.3", dense_enough, Rect{0, 0, 320, 512}},
      {"density just below 0.3", too_sparse, std::nullopt},
      {"eleven and a stray tile", l_shape, std::nullopt},
      {"8-connected through a diagonal", l_connected, Rect{640, 128, 192, 640}},
      {"whole grid", block(0, 0, 30, 17), Rect{0, 0, 1920, 1088}},
  };
  // Every listed tile is preset to heat 6 and the threshold is 6, so all of them qualify. The
  // whole-grid case shows the pixel rect is not clipped to 1080.
  for (const auto& c : cases) {
    EXPECT_EQ(with_heat(c.hot, 6).candidate(6), c.want) << c.name;
  }
  // Tiles 26..29 by 13..16 give x 1664, y 832 and a width of 256. Row 16 ends at 17 * 64 = 1088,
  // past the 1080-pixel frame, and still counts as a full 64-pixel row.
  EXPECT_EQ(with_heat(block(26, 13, 4, 4), 6).candidate(6), (Rect{1664, 832, 256, 256}))
      << "the last row of tiles counts as 64 high";
  // Tiles just below the threshold give no candidate; lowering the threshold to 2 accepts heat 2.
  EXPECT_EQ(with_heat(block(5, 6, 3, 4), 5).candidate(6), std::nullopt) << "too cool";
  EXPECT_EQ(with_heat(block(5, 6, 3, 4), 2).candidate(2), (Rect{320, 384, 192, 256}));
}

TEST(Motion, EqualBlobsTheFirstInRowMajorOrderWins) {
  Tiles t = block(20, 10, 4, 3);  // 12 tiles, first tile at row 10
  for (auto p : block(2, 11, 3, 4)) t.push_back(p);  // 12 tiles, first at row 11
  // Both blobs have 12 tiles. The one whose first tile comes earlier in a row-major scan wins: row
  // 10 is before row 11. Its rect is 20*64, 10*64, 4*64, 3*64.
  EXPECT_EQ(with_heat(t, 9).candidate(6), (Rect{1280, 640, 256, 192}));
  // (5,14) touches (4,14), so the second blob grows to 13 tiles over columns 2..5 and rows 11..14
  // and becomes the larger one.
  t.emplace_back(5, 14);  // now the second blob is larger
  EXPECT_EQ(with_heat(t, 9).candidate(6), (Rect{128, 704, 256, 256}));
}

TEST(Motion, RegionStartsHotAndFollowsLukewarm) {
  // region starts an area only from tiles hot enough to start one.
  auto m = with_heat(block(3, 3, 4, 4), 5);
  EXPECT_EQ(m.region(), std::nullopt) << "heat 5 does not start a region";
  m = with_heat(block(3, 3, 4, 4), 6);
  EXPECT_EQ(m.region(), (Rect{192, 192, 256, 256}));
  // Every nonzero tile drops to heat 2 and zeros stay 0. The held area still counts as found, so
  // misses stays 0.
  for (auto& h : m.heat) h = h ? 2 : 0;
  EXPECT_EQ(m.region(), (Rect{192, 192, 256, 256})) << "heat 2 keeps it";
  EXPECT_EQ(m.misses, 0u);
}

TEST(Motion, RegionSurvivesFourteenMissesAndIsDroppedOnTheFifteenth) {
  auto m = with_heat(block(0, 0, 4, 4), 15);
  ASSERT_TRUE(m.region());
  // With all heat at zero, each region call is a miss that still returns the held area.
  std::fill(m.heat.begin(), m.heat.end(), 0);
  for (int i = 1; i <= 14; ++i) {
    ASSERT_EQ(m.region(), (Rect{0, 0, 256, 256})) << "miss " << i;
    ASSERT_EQ(m.misses, uint32_t(i));
  }
  // The 15th miss clears the area and resets misses to 0.
  EXPECT_EQ(m.region(), std::nullopt);
  EXPECT_EQ(m.misses, 0u);

  // A candidate in between resets the count.
  m = with_heat(block(0, 0, 4, 4), 15);
  m.region();
  auto saved = m.heat;
  std::fill(m.heat.begin(), m.heat.end(), 0);
  // Ten misses, then the restored heat gives a hit that resets misses to 0. After that, 14 more
  // zero-heat calls all return the area again.
  for (int i = 0; i < 10; ++i) m.region();
  m.heat = saved;
  m.region();
  EXPECT_EQ(m.misses, 0u);
  std::fill(m.heat.begin(), m.heat.end(), 0);
  for (int i = 0; i < 14; ++i) ASSERT_TRUE(m.region());
}

TEST(Motion, MotionThatStopsCoolsThenMisses) {
  auto m = Motion::create(30, 17);
  for (int i = 0; i < 8; ++i) {  // heat 15
    // Eight cycles of changes bring the 4 x 4 block to heat 3, 5, ..., 15.
    m.warm(changes(block(10, 5, 4, 4)));
    m.region();
  }
  ASSERT_EQ(m.area, (Rect{640, 320, 256, 256}));
  int cycles = 0;
  // region runs before warm in each pass, so it sees heat 15 down to 2 first. The bound of 100
  // stops a region that never drops.
  while (m.region()) {
    m.warm({});
    ++cycles;
    ASSERT_LT(cycles, 100);
  }
  // Heat 15 down to 2 keeps a candidate for 14 cycles, then 14 misses keep
  // the area and the 15th drops it.
  EXPECT_EQ(cycles, 14 + 14);
}

TEST(Motion, HeldAreaMovesOnlyWhenMoreThan35PercentOfHotTilesLieOutside) {
  // A 4 x 5 block at heat 9 becomes the held area: 256 by 320 pixels.
  auto start = with_heat(block(0, 0, 4, 5), 9);  // area: tiles 0..3 x 0..4
  ASSERT_EQ(start.region(), (Rect{0, 0, 256, 320}));

  // 13 hot tiles inside and 7 outside: exactly 0.35, the area stays.
  Tiles t = block(0, 0, 4, 3);
  // Together with the 4 x 3 block, (0,3) makes 13 inside. Column 4 plus (5,0) and (5,1) put 7
  // outside: 7 of 20 is 0.35, which is not more than 0.35.
  t.emplace_back(0, 3);
  for (auto p : block(4, 0, 1, 5)) t.push_back(p);
  t.emplace_back(5, 0);
  t.emplace_back(5, 1);
  auto m = start;
  // Only the heat is replaced; the held area and misses come from start.
  m.heat = with_heat(t, 9).heat;
  EXPECT_EQ(m.region(), (Rect{0, 0, 256, 320}));

  // One more outside: 8 of 21, the area becomes the new candidate.
  t.emplace_back(5, 2);
  m.heat = with_heat(t, 9).heat;
  // 8 of 21 outside is about 0.38. The new candidate covers columns 0..5 and rows 0..4: 384 by
  // 320.
  EXPECT_EQ(m.region(), (Rect{0, 0, 384, 320}));

  // Lukewarm tiles outside do not count as hot: the area stays.
  m = start;
  m.heat = with_heat(block(0, 0, 4, 5), 9).heat;
  // A 6 x 5 block at heat 3 next to the area; 30 is the grid's column count. These tiles are not
  // hot, so they do not count as outside.
  for (auto [c, r] : block(4, 0, 6, 5)) m.heat[r * 30 + c] = 3;
  EXPECT_EQ(m.region(), (Rect{0, 0, 256, 320}));
}

TEST(Motion, ResetForgetsEverything) {
  auto m = with_heat(block(0, 0, 4, 4), 12);
  m.region();
  m.misses = 3;
  // reset zeroes every heat cell, clears area and misses, and keeps the 30 x 17 size.
  m.reset();
  EXPECT_EQ(m.heat, std::vector<uint8_t>(30 * 17, 0));
  EXPECT_EQ(m.area, std::nullopt);
  EXPECT_EQ(m.misses, 0u);
}

TEST(Motion, LargestBlobReportsCountAndBox) {
  Tiles t = block(3, 2, 5, 1);
  // Five tiles along row 2 (columns 3..7) plus (8,3), joined diagonally: 6 tiles in a 6 x 2 box
  // starting at (3,2).
  t.emplace_back(8, 3);
  auto blob = with_heat(t, 7).largest_blob(6);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->count, 6u);
  EXPECT_EQ(blob->box_cols(), 6u);
  EXPECT_EQ(blob->box_rows(), 2u);
  EXPECT_EQ(blob->min_col, 3u);
  EXPECT_EQ(blob->min_row, 2u);
  // A threshold of 8 is above the preset heat of 7, so no blob is found.
  EXPECT_FALSE(with_heat(t, 7).largest_blob(8));
}

}  // namespace
}  // namespace tandro::motion
