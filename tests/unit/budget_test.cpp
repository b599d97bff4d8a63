/*
 * Tests the shared bandwidth budget. A handle's copies point at the same atomic cells. On
 * congestion the budget halves down to a 64 KiB/s floor, and it grows by one 64 KiB/s step up to
 * an 8 MiB/s ceiling. Pacing delays and counter collection in KiB are checked too. Each case table
 * is traced through integer arithmetic, so truncation is part of what is tested. The last test
 * runs cuts and growth from four threads to show that no update is lost.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "screen/budget.h"

namespace tandro {
namespace {

TEST(Budget, StartsAt400KiBAndCopiesShareTheCells) {
  auto a = Budget::create();
  EXPECT_EQ(a->bandwidth.load(), 409600u);
  EXPECT_FALSE(a->congested.load());
  EXPECT_EQ(a->direct_bytes.load(), 0u);
  EXPECT_EQ(a->relay_bytes.load(), 0u);
  // Copying the handle shares its cells: a store through b is seen through a.
  Budget b = a;
  b->bandwidth.store(123456);
  b->congested.store(true);
  EXPECT_EQ(a->bandwidth.load(), 123456u);
  EXPECT_TRUE(a->congested.load());
  EXPECT_EQ(Budget::create()->bandwidth.load(), 409600u) << "a new budget has its own cells";
}

TEST(Budget, BackOffHalvesDownToTheFloorAndLogsRealCuts) {
  struct Case {
    uint64_t before, after;
    std::string line;
  } cases[] = {
      {409600, 204800, "[budget] затор, снижаю: 400 КБ/с -> 200 КБ/с\n"},
      {100000, 65536, "[budget] затор, снижаю: 97 КБ/с -> 64 КБ/с\n"},
      {65537, 65536, "[budget] затор, снижаю: 64 КБ/с -> 64 КБ/с\n"},
      {65536, 65536, ""},
      {8388608, 4194304, "[budget] затор, снижаю: 8192 КБ/с -> 4096 КБ/с\n"},
  };
  // 100000 halves to 50000, below the floor, so it lands on 65536. 65537 also clamps to 65536 but
  // still logs because the value changed, printed as 64 KB/s by integer division. At exactly 65536
  // nothing changes and nothing prints, yet the congested flag is set in every case.
  for (const auto& c : cases) {
    auto b = Budget::create();
    b->bandwidth.store(c.before);
    testing::internal::CaptureStdout();
    Cut cut = back_off_logged(b);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(cut.before, c.before);
    EXPECT_EQ(cut.after, c.after);
    EXPECT_EQ(b->bandwidth.load(), c.after);
    EXPECT_TRUE(b->congested.load()) << c.before;
    EXPECT_EQ(printed, c.line) << c.before;
  }
}

TEST(Budget, GrowAddsOneStepUpToTheCeilingUnlessCongested) {
  struct Case {
    uint64_t before;
    bool congested;
    uint64_t rate, after;
  } cases[] = {
      {409600, false, 50000, 475136},
      {8323072, false, 50000, 8388608},
      {8388608, false, 50000, 8388608},
      {8388000, false, 32768, 8388608},
      {409600, false, 32767, 409600},  // too little flowed
      {409600, true, 500000, 409600},  // congestion only clears the flag
  };
  // The step is 65536 (409600 to 475136). Growth past the ceiling clamps to 8388608. A rate of
  // 32767 is too little, while 32768 is enough. A congested budget only has its flag cleared.
  for (const auto& c : cases) {
    auto b = Budget::create();
    b->bandwidth.store(c.before);
    b->congested.store(c.congested);
    grow(b, c.rate);
    EXPECT_EQ(b->bandwidth.load(), c.after) << c.before << " " << c.congested << " " << c.rate;
    EXPECT_FALSE(b->congested.load());
  }
  // window_rate gives bytes per second: 100000 bytes over 2000 ms is 50000. Zero ms gives 0
  // instead of dividing.
  EXPECT_EQ(window_rate(100000, 2000), 50000u);
  EXPECT_EQ(window_rate(100000, 0), 0u);
}

TEST(Budget, PaceGivesTheTimeTheBytesNeedCappedAt200) {
  struct Case {
    uint64_t bandwidth, bytes, ms;
  } cases[] = {
      {409600, 50000, 122}, {409600, 500000, 200}, {409600, 300, 0},
      {409600, 410, 1},     {409600, 409, 0},      {65536, 13107, 199},
      {0, 1, 200},  // never set, but no division by zero
  };
  // The delay is bytes*1000/bandwidth ms, truncated. 50000 at 409600 is 122.07, giving 122; 410
  // gives 1 and 409 gives 0. 13107 at 65536 is 199.99, giving 199. Anything above 200 is capped,
  // and bandwidth 0 gives the cap.
  for (const auto& c : cases) {
    auto b = Budget::create();
    b->bandwidth.store(c.bandwidth);
    EXPECT_EQ(pace(b, c.bytes).count(), int64_t(c.ms)) << c.bandwidth << " " << c.bytes;
  }
}

TEST(Budget, CollectTakesTheCountersInKiB) {
  auto b = Budget::create();
  b->direct_bytes += 5000;
  b->relay_bytes += 1023;
  // Counters are divided by 1024 with truncation (5000 gives 4, 1023 gives 0) and then reset to
  // zero. Bandwidth 409600 reports as 400.
  auto f = collect(b);
  EXPECT_EQ(f.bandwidth_kb, 400u);
  EXPECT_EQ(f.direct_kb, 4u);
  EXPECT_EQ(f.relay_kb, 0u);
  EXPECT_EQ(b->direct_bytes.load(), 0u);
  EXPECT_EQ(b->relay_bytes.load(), 0u);
}

// Cuts from several senders at once: each halving lands exactly once.
TEST(Budget, ConcurrentCutsAllLand) {
  auto b = Budget::create();
  // 2^40 halved 20 times (4 threads × 5) is 2^20, far above the floor, so any lost halving would
  // change the result.
  b->bandwidth.store(uint64_t{1} << 40);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([b] {
      for (int i = 0; i < 5; ++i) back_off(b);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(b->bandwidth.load(), uint64_t{1} << 20);

  threads.clear();
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([b] {
      for (int i = 0; i < 100; ++i) grow(b, 100000);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(b->bandwidth.load(), Budget::kCeiling);
  // Growth from 2^20 must stay a whole number of steps. The 400 attempts exceed the 112 steps up
  // to the ceiling, and 8388608 − 2^20 divides evenly by the step.
  EXPECT_EQ((b->bandwidth.load() - (uint64_t{1} << 20)) % Budget::kStep, 0u);
}

}  // namespace
}  // namespace tandro
