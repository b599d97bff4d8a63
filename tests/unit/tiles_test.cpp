#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

#include "screen/tiles.h"

namespace tandro::tiles {
namespace {

using capture::Rect;

// A packed RGB frame the tests can paint on.
struct Frame {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;

  Frame(uint32_t w, uint32_t h, uint32_t seed) : width(w), height(h), rgb(size_t{w} * h * 3) {
    std::mt19937 gen(seed);
    for (auto& b : rgb) b = static_cast<uint8_t>(gen());
  }
  uint8_t* px(uint32_t x, uint32_t y) { return rgb.data() + (size_t{y} * width + x) * 3; }
};

// The plain definition, written independently of the library: FNV-1a over
// the tile's bytes row by row, 0 replaced by 1.
uint64_t reference_hash(const Frame& f, uint32_t col, uint32_t row) {
  uint64_t h = 0xcbf29ce484222325ull;
  uint32_t x_end = std::min(col * 64 + 64, f.width), y_end = std::min(row * 64 + 64, f.height);
  for (uint32_t y = row * 64; y < y_end; ++y) {
    for (uint32_t x = col * 64; x < x_end; ++x) {
      for (int ch = 0; ch < 3; ++ch) h = (h ^ f.rgb[(size_t{y} * f.width + x) * 3 + ch]) * 0x100000001b3ull;
    }
  }
  return h == 0 ? 1 : h;
}

// A straightforward diff over given rectangles, on its own hash table.
std::vector<TileChange> reference_diff(std::vector<uint64_t>& hashes, const Frame& f,
                                       const std::vector<Rect>& rects) {
  uint32_t cols = (f.width + 63) / 64, rows = (f.height + 63) / 64;
  std::vector<TileChange> out;
  for (const auto& r : rects) {
    if (r.w == 0 || r.h == 0) continue;
    uint32_t c0 = r.x / 64, r0 = r.y / 64;
    uint32_t c1 = std::min((r.x + r.w - 1) / 64, cols - 1), r1 = std::min((r.y + r.h - 1) / 64, rows - 1);
    for (uint32_t row = r0; row <= r1 && r0 < rows; ++row) {
      for (uint32_t col = c0; col <= c1 && c0 < cols; ++col) {
        uint64_t h = reference_hash(f, col, row);
        if (hashes[row * cols + col] != h) {
          hashes[row * cols + col] = h;
          out.push_back({h, col, row});
        }
      }
    }
  }
  return out;
}

Rect whole(const Frame& f) { return {0, 0, f.width, f.height}; }

// 178 zero bytes and these 14 make one 64-pixel row whose FNV-1a is exactly 0.
std::vector<uint8_t> zero_hash_row() {
  std::vector<uint8_t> row(178, 0);
  for (uint8_t b : {0x0b, 0x03, 0x35, 0x3f, 0x02, 0x03, 0x00, 0x0c, 0x1f, 0x39, 0x0d, 0x03, 0x01, 0x03}) row.push_back(b);
  return row;
}

TEST(TileMap, GridFollowsTheFrameSize) {
  struct Case {
    uint32_t w, h, cols, rows;
  } cases[] = {
      {1920, 1080, 30, 17}, {65, 65, 2, 2}, {64, 64, 1, 1}, {1, 1, 1, 1},
      {1366, 768, 22, 12},  {0, 0, 0, 0},   {3840, 2160, 60, 34},
  };
  for (const auto& c : cases) {
    auto m = TileMap::create(c.w, c.h);
    EXPECT_EQ(m.cols, c.cols) << c.w << "x" << c.h;
    EXPECT_EQ(m.rows, c.rows) << c.w << "x" << c.h;
    EXPECT_EQ(m.hashes, std::vector<uint64_t>(size_t{c.cols} * c.rows, 0));
    EXPECT_EQ(m.dirty, std::vector<uint8_t>(size_t{c.cols} * c.rows, 0));
  }
}

// Every kernel against the plain definition: counts that fill and half-fill
// the vector lanes, and every tile height from 1 to 64, on random bytes.
TEST(TileHash, EveryKernelMatchesThePlainDefinition) {
  Frame f(64 * 41, 64, 7);
  const size_t stride = size_t{f.width} * 3;
  for (auto kernel : {HashKernel::portable, HashKernel::avx512}) {
    if (!hash_kernel_available(kernel)) continue;
    for (uint32_t count : {1u, 2u, 7u, 8u, 9u, 16u, 24u, 31u, 32u, 33u, 41u}) {
      for (uint32_t rows : {1u, 2u, 17u, 56u, 63u, 64u}) {
        // Start at column 0 and at an odd column so lanes see both alignments.
        for (uint32_t first : {0u, 41u - count}) {
          std::vector<uint64_t> got(count);
          hash_full_tiles(f.rgb.data() + first * 192, stride, rows, count, got.data(), kernel);
          Frame cut(64 * count, rows, 0);
          for (uint32_t y = 0; y < rows; ++y) {
            std::copy_n(f.px(first * 64, y), 192 * count, cut.px(0, y));
          }
          for (uint32_t i = 0; i < count; ++i) {
            ASSERT_EQ(got[i], reference_hash(cut, i, 0))
                << "kernel " << int(kernel) << " count " << count << " rows " << rows << " tile " << i;
          }
        }
      }
    }
  }
  EXPECT_TRUE(hash_kernel_available(HashKernel::portable));
  EXPECT_TRUE(hash_kernel_available(best_hash_kernel()));
}

// Whole-frame diffs on frames of awkward sizes (clipped last column and row,
// more than 32 full columns) give the reference's records and hashes.
TEST(TileMap, DiffMatchesTheReferenceOnRandomFrames) {
  struct Size {
    uint32_t w, h;
  } sizes[] = {{1920, 1080}, {65, 65}, {1000, 333}, {2100, 70}, {64, 1}, {1, 64}, {130, 129}};
  for (const auto& s : sizes) {
    Frame f(s.w, s.h, s.w * 31 + s.h);
    auto map = TileMap::create(s.w, s.h);
    std::vector<uint64_t> ref(map.hashes.size(), 0);

    auto first = map.diff(f.rgb, std::vector{whole(f)});
    EXPECT_EQ(first, reference_diff(ref, f, {whole(f)})) << s.w << "x" << s.h;
    EXPECT_EQ(first.size(), map.hashes.size());
    EXPECT_EQ(map.hashes, ref);

    EXPECT_TRUE(map.diff(f.rgb, std::vector{whole(f)}).empty()) << "an unchanged frame";

    // A few scattered pixels change: exactly their tiles, in row-major order.
    std::mt19937 gen(s.w);
    for (int i = 0; i < 5; ++i) f.px(gen() % s.w, gen() % s.h)[gen() % 3] ^= 0x5a;
    auto changes = map.diff(f.rgb, std::vector{whole(f)});
    EXPECT_EQ(changes, reference_diff(ref, f, {whole(f)}));
    EXPECT_FALSE(changes.empty());
    EXPECT_EQ(map.hashes, ref);
  }
}

TEST(TileMap, ZeroedHashesReportEveryTileAgain) {
  Frame f(200, 100, 3);
  auto map = TileMap::create(200, 100);
  map.diff(f.rgb, std::vector{whole(f)});
  std::fill(map.hashes.begin(), map.hashes.end(), 0);
  auto changes = map.diff(f.rgb, std::vector{whole(f)});
  ASSERT_EQ(changes.size(), 8u);
  EXPECT_EQ(changes[0], (TileChange{reference_hash(f, 0, 0), 0, 0}));
  EXPECT_EQ(changes[7], (TileChange{reference_hash(f, 3, 1), 3, 1}));
}

TEST(TileMap, TileWhoseHashIsZeroIsStoredAsOne) {
  // Ten full tiles in one pixel row; columns 3 and 9 (two different vector
  // registers of the wide kernel) hold the bytes that hash to 0.
  Frame f(640, 1, 11);
  auto row = zero_hash_row();
  for (uint32_t col : {3u, 9u}) std::copy(row.begin(), row.end(), f.px(col * 64, 0));
  ASSERT_EQ(hash_tile(row.data(), 192, 192, 1), 1u);

  auto map = TileMap::create(640, 1);
  auto changes = map.diff(f.rgb, std::vector{whole(f)});
  ASSERT_EQ(changes.size(), 10u);
  EXPECT_EQ(changes[3], (TileChange{1, 3, 0}));
  EXPECT_EQ(changes[9], (TileChange{1, 9, 0}));
  EXPECT_EQ(map.hashes[3], 1u);
  EXPECT_TRUE(map.diff(f.rgb, std::vector{whole(f)}).empty());
  EXPECT_TRUE(map.diff_damaged(f.rgb, {}).empty()) << "1 is a known hash, not 0";

  for (auto kernel : {HashKernel::portable, HashKernel::avx512}) {
    if (!hash_kernel_available(kernel)) continue;
    uint64_t got[10];
    hash_full_tiles(f.rgb.data(), 640 * 3, 1, 10, got, kernel);
    EXPECT_EQ(got[3], 1u);
    EXPECT_EQ(got[9], 1u);
  }
}

// Rectangles are visited one after another, rows then columns within each;
// the range is clamped to the grid, and a tile seen twice is reported once.
TEST(TileMap, DiffVisitsTheTilesOfEachRectangleInOrder) {
  Frame f(300, 200, 5);  // 5 x 4 tiles, the last column 44 wide, the last row 8 high
  struct Case {
    const char* name;
    std::vector<Rect> rects;
    std::vector<std::pair<uint32_t, uint32_t>> tiles;  // (col, row) in report order
  } cases[] = {
      {"one pixel", {{130, 70, 1, 1}}, {{2, 1}}},
      {"tile edges", {{63, 63, 2, 2}}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
      {"clipped corner", {{299, 199, 1, 1}}, {{4, 3}}},
      {"beyond the frame", {{250, 150, 500, 500}}, {{3, 2}, {4, 2}, {3, 3}, {4, 3}}},
      {"outside entirely", {{400, 10, 10, 10}}, {}},
      {"empty width", {{65, 0, 0, 64}}, {}},
      {"empty height", {{0, 65, 64, 0}}, {}},
      {"second rect first", {{128, 128, 10, 10}, {0, 0, 10, 10}}, {{2, 2}, {0, 0}}},
      {"overlap", {{0, 0, 128, 64}, {64, 0, 128, 64}}, {{0, 0}, {1, 0}, {2, 0}}},
  };
  for (const auto& c : cases) {
    auto map = TileMap::create(300, 200);
    auto changes = map.diff(f.rgb, c.rects);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const auto& ch : changes) {
      got.emplace_back(ch.col, ch.row);
      EXPECT_EQ(ch.hash, reference_hash(f, ch.col, ch.row)) << c.name;
    }
    EXPECT_EQ(got, c.tiles) << c.name;
  }
}

// Damage that covers every changed pixel gives exactly the whole-frame
// records, over a run of frames with small edits, scattered and overlapping
// damage rectangles, a damage list larger than needed, and a reset.
TEST(TileMap, DamagedDiffEqualsWholeFrameDiffWhenDamageCoversTheChanges) {
  struct Size {
    uint32_t w, h;
  } sizes[] = {{1920, 1080}, {1000, 333}, {65, 65}, {64 * 1030 + 5, 3}};
  for (const auto& s : sizes) {
    Frame f(s.w, s.h, 99);
    auto full = TileMap::create(s.w, s.h);
    auto damaged = TileMap::create(s.w, s.h);
    std::mt19937 gen(s.w ^ s.h);
    for (int step = 0; step < 40; ++step) {
      std::vector<Rect> damage;
      if (step > 0) {
        int edits = static_cast<int>(gen() % 6);
        for (int e = 0; e < edits; ++e) {
          uint32_t w = 1 + gen() % std::min<uint32_t>(s.w, 150), h = 1 + gen() % std::min<uint32_t>(s.h, 90);
          uint32_t x = gen() % (s.w - w + 1), y = gen() % (s.h - h + 1);
          for (uint32_t yy = y; yy < y + h; ++yy) {
            for (uint32_t xx = x; xx < x + w; ++xx) f.px(xx, yy)[(xx + yy) % 3] += 1 + gen() % 7;
          }
          // Report the edit as it might come: whole, split in two, or enlarged.
          switch (gen() % 3) {
            case 0: damage.push_back({x, y, w, h}); break;
            case 1:
              damage.push_back({x, y, w, h / 2 + 1});
              damage.push_back({x, y + h / 2, w, h - h / 2});
              break;
            default: damage.push_back({x > 10 ? x - 10 : 0, y, w + 20, h + 5}); break;
          }
        }
        if (gen() % 4 == 0) damage.push_back({uint32_t(gen() % s.w), uint32_t(gen() % s.h), 3, 3});  // damage without change
      }
      if (step == 20) {  // a reset between two frames
        std::fill(full.hashes.begin(), full.hashes.end(), 0);
        std::fill(damaged.hashes.begin(), damaged.hashes.end(), 0);
      }
      auto want = full.diff(f.rgb, std::vector{whole(f)});
      auto got = damaged.diff_damaged(f.rgb, damage);
      ASSERT_EQ(got, want) << s.w << "x" << s.h << " step " << step;
      ASSERT_EQ(damaged.hashes, full.hashes);
    }
  }
}

// A frame of another size must never be compared against the map: a
// 1920x1080 map over a 1280x800 frame would read 3 MB past its end.
TEST(TileMap, DiffRefusesAFrameSmallerThanTheMap) {
  TileMap map = TileMap::create(192, 128);
  const std::vector<uint8_t> small(size_t{128} * 96 * 3, 7);
  const Rect all{0, 0, 192, 128};
  std::vector<TileChange> out = {{1, 2, 3}};
  EXPECT_FALSE(map.diff(small, std::span(&all, 1), out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(map.diff_damaged(small, std::span(&all, 1), out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(std::all_of(map.hashes.begin(), map.hashes.end(), [](uint64_t h) { return h == 0; }));
  const std::vector<uint8_t> fitting(size_t{192} * 128 * 3, 7);
  EXPECT_TRUE(map.diff(fitting, std::span(&all, 1), out));
  EXPECT_EQ(out.size(), 6u);
}

TEST(TileMap, DiffIntoReusesTheCallersList) {
  Frame f(128, 64, 1);
  auto map = TileMap::create(128, 64);
  std::vector<TileChange> out{{9, 9, 9}};
  map.diff(f.rgb, std::vector{whole(f)}, out);
  EXPECT_EQ(out.size(), 2u);
  map.diff(f.rgb, std::vector{whole(f)}, out);
  EXPECT_TRUE(out.empty());
}

TileMap marked(uint32_t w, uint32_t h, const std::vector<std::pair<uint32_t, uint32_t>>& tiles) {
  auto m = TileMap::create(w, h);
  for (auto [c, r] : tiles) m.dirty[r * m.cols + c] = 1;
  return m;
}

TEST(DirtyRects, MergesGreedilyInScanOrder) {
  struct Case {
    const char* name;
    uint32_t w, h;
    std::vector<std::pair<uint32_t, uint32_t>> tiles;
    std::vector<Rect> rects;
  } cases[] = {
      {"nothing", 256, 192, {}, {}},
      {"one tile", 256, 192, {{2, 1}}, {{128, 64, 64, 64}}},
      {"L: full top row and the left half of the second",
       256, 192, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1}},
       {{0, 0, 256, 64}, {0, 64, 128, 64}}},
      {"a block grows down", 256, 192, {{1, 0}, {2, 0}, {1, 1}, {2, 1}, {1, 2}, {2, 2}}, {{64, 0, 128, 192}}},
      {"a block takes its columns out of a longer run below",
       256, 192, {{1, 0}, {0, 1}, {1, 1}, {2, 1}},
       {{64, 0, 64, 128}, {0, 64, 64, 64}, {128, 64, 64, 64}}},
      {"a row with a gap stops the growth",
       256, 192, {{0, 0}, {1, 0}, {0, 1}, {0, 2}, {1, 2}},
       {{0, 0, 128, 64}, {0, 64, 64, 128}, {64, 128, 64, 64}}},
      {"two runs in one row", 256, 64, {{0, 0}, {2, 0}, {3, 0}}, {{0, 0, 64, 64}, {128, 0, 128, 64}}},
      {"clipped edge tiles", 65, 65, {{1, 0}, {1, 1}, {0, 1}}, {{64, 0, 1, 65}, {0, 64, 64, 1}}},
      {"last row of 1080 is 56 high", 1920, 1080, {{29, 16}}, {{1856, 1024, 64, 56}}},
  };
  for (const auto& c : cases) {
    auto m = marked(c.w, c.h, c.tiles);
    EXPECT_EQ(m.dirty_rects(), c.rects) << c.name;
    EXPECT_EQ(std::count(m.dirty.begin(), m.dirty.end(), 1), 0) << c.name << ": marks cleared";
  }
}

TEST(DirtyRects, FullyDirtyMaskIsTheWholeFrame) {
  for (auto [w, h] : {std::pair{1920u, 1080u}, {65u, 65u}, {1u, 1u}, {640u, 480u}}) {
    auto m = TileMap::create(w, h);
    std::fill(m.dirty.begin(), m.dirty.end(), 1);
    EXPECT_EQ(m.dirty_rects(), (std::vector<Rect>{{0, 0, w, h}})) << w << "x" << h;
  }
}

// On random masks the rectangles never overlap and cover exactly the marks.
TEST(DirtyRects, CoverExactlyTheMarkedTiles) {
  std::mt19937 gen(4);
  for (int round = 0; round < 200; ++round) {
    uint32_t w = 1 + gen() % 700, h = 1 + gen() % 500;
    auto m = TileMap::create(w, h);
    for (auto& d : m.dirty) d = gen() % 3 == 0 ? 0 : 1;
    auto want = m.dirty;
    std::vector<uint8_t> covered(want.size(), 0);
    for (const auto& r : m.dirty_rects()) {
      ASSERT_EQ(r.x % 64, 0u);
      ASSERT_EQ(r.y % 64, 0u);
      ASSERT_LE(r.x + r.w, w);
      ASSERT_LE(r.y + r.h, h);
      for (uint32_t row = r.y / 64; row <= (r.y + r.h - 1) / 64; ++row) {
        for (uint32_t col = r.x / 64; col <= (r.x + r.w - 1) / 64; ++col) {
          ASSERT_EQ(covered[row * m.cols + col]++, 0) << "overlap";
        }
      }
    }
    ASSERT_EQ(covered, want);
  }
}

TEST(TileCache, StoresInRotationAndEvictsTheOldest) {
  TileCache cache;
  EXPECT_FALSE(cache.lookup(42));
  for (uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(cache.store(1000 + i), i);
  EXPECT_EQ(cache.next, 0);
  EXPECT_EQ(cache.lookup(1000), 0);
  EXPECT_EQ(cache.lookup(2023), 1023);
  EXPECT_EQ(cache.by_hash.size(), 1024u);

  // The 1025th store reuses slot 0 and forgets what slot 0 held.
  EXPECT_EQ(cache.store(5000), 0);
  EXPECT_FALSE(cache.lookup(1000));
  EXPECT_EQ(cache.lookup(5000), 0);
  EXPECT_EQ(cache.slots[0], 5000u);
  EXPECT_EQ(cache.lookup(1001), 1) << "use does not protect a slot; nothing else moved";
  EXPECT_EQ(cache.by_hash.size(), 1024u);
}

TEST(TileCache, SameHashInTwoSlotsDisappearsWhenTheEarlierIsEvicted) {
  TileCache cache;
  EXPECT_EQ(cache.store(77), 0);
  EXPECT_EQ(cache.store(88), 1);
  EXPECT_EQ(cache.store(77), 2);
  EXPECT_EQ(cache.lookup(77), 2) << "the later slot";
  for (int i = 3; i < 1024; ++i) cache.store(10'000 + i);
  EXPECT_EQ(cache.store(99), 0);  // evicts the earlier copy of 77
  EXPECT_FALSE(cache.lookup(77)) << "so its next appearance is encoded again";
  EXPECT_EQ(cache.slots[2], 77u);
  EXPECT_EQ(cache.lookup(88), 1);
}

TEST(TileCache, ClearEmptiesTheBankAndRestartsTheRotation) {
  TileCache cache;
  for (int i = 1; i <= 10; ++i) cache.store(i);
  cache.clear();
  EXPECT_TRUE(cache.by_hash.empty());
  EXPECT_EQ(cache.next, 0);
  EXPECT_EQ(cache.slots, std::vector<uint64_t>(1024, 0));
  EXPECT_FALSE(cache.lookup(3));
  EXPECT_EQ(cache.store(3), 0);
  EXPECT_EQ(cache.lookup(3), 0);
}

// The fixed-room index behaves like a map through long runs of inserts,
// overwrites and erases at full load, with keys built to collide.
TEST(SlotIndex, BehavesLikeAMap) {
  std::mt19937_64 gen(8);
  SlotIndex index;
  std::unordered_map<uint64_t, uint16_t> model;
  std::vector<uint64_t> keys;
  for (int i = 0; i < 1500; ++i) keys.push_back(gen() % 4 == 0 ? uint64_t(i) + 1 : gen() | 1);
  for (int op = 0; op < 200'000; ++op) {
    uint64_t k = keys[gen() % keys.size()];
    if (gen() % 2 == 0 && model.size() < 1024) {
      uint16_t v = static_cast<uint16_t>(gen() % 1024);
      index.put(k, v);
      model[k] = v;
    } else {
      index.erase(k);
      model.erase(k);
    }
    if (op % 1000 == 0) {
      ASSERT_EQ(index.size(), model.size());
      for (uint64_t key : keys) {
        auto it = model.find(key);
        auto got = index.find(key);
        ASSERT_EQ(got.has_value(), it != model.end()) << op;
        if (got) {
          ASSERT_EQ(*got, it->second);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tandro::tiles
