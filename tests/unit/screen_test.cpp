#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "screen/screen.h"

namespace tandro {
namespace {

using namespace std::chrono_literals;
using Kind = Received::Kind;

// A w x h frame whose every byte is `v`.
Bytes filled(uint32_t w, uint32_t h, uint8_t v) { return Bytes(size_t(w) * h * 3, v); }

TEST(Screen, SameSizeCopiesOnlyTheRowsOfTheRect) {
  FrameBus bus;
  SharedScreen screen;
  Bytes first = filled(8, 6, 1);
  publish(screen, bus, {first, 8, 6}, {0, 0, 8, 6}, std::vector<Bytes>{});
  ASSERT_EQ(screen.picture.rgb, first);

  Bytes second = filled(8, 6, 2);
  publish(screen, bus, {second, 8, 6}, {2, 1, 3, 2}, std::vector<Bytes>{});
  for (uint32_t y = 0; y < 6; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      bool inside = x >= 2 && x < 5 && y >= 1 && y < 3;
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(screen.picture.rgb[(y * 8 + x) * 3 + c], inside ? 2 : 1) << x << "," << y;
    }
  }

  // A rectangle reaching past the frame is clipped, not followed out of it.
  Bytes third = filled(8, 6, 3);
  publish(screen, bus, {third, 8, 6}, {6, 4, 100, 100}, std::vector<Bytes>{});
  EXPECT_EQ(screen.picture.rgb[(5 * 8 + 7) * 3], 3);
  EXPECT_EQ(screen.picture.rgb[(3 * 8 + 7) * 3], 1);
  publish(screen, bus, {third, 8, 6}, {9, 9, 4, 4}, std::vector<Bytes>{});
}

TEST(Screen, NewSizeReplacesTheWholeSnapshot) {
  FrameBus bus;
  SharedScreen screen;
  EXPECT_TRUE(copy_snapshot(screen).rgb.empty());

  Bytes small = filled(4, 4, 9);
  publish(screen, bus, {small, 4, 4}, {0, 0, 1, 1}, std::vector<Bytes>{});
  Screen copy = copy_snapshot(screen);
  EXPECT_EQ(copy.width, 4u);
  EXPECT_EQ(copy.height, 4u);
  EXPECT_EQ(copy.rgb, small) << "a new size copies everything, whatever the rect";

  Bytes big = filled(6, 5, 4);
  publish(screen, bus, {big, 6, 5}, {0, 0, 1, 1}, std::vector<Bytes>{});
  copy = copy_snapshot(screen);
  EXPECT_EQ(copy.width, 6u);
  EXPECT_EQ(copy.rgb, big);

  // A frame shorter than its size says is not read.
  Bytes short_frame(10, 7);
  publish(screen, bus, {short_frame, 6, 5}, {0, 0, 6, 5}, std::vector<Bytes>{});
  EXPECT_EQ(copy_snapshot(screen).rgb, big);
}

TEST(Screen, PublishSendsTheRecordsAsOneMessage) {
  FrameBus bus;
  SharedScreen screen;
  Bytes frame = filled(2, 2, 5);

  EXPECT_EQ(publish(screen, bus, {frame, 2, 2}, {0, 0, 2, 2}, std::vector<Bytes>{{1, 2}, {3}}), 3u)
      << "counted without subscribers too";
  auto sub = bus.subscribe();
  EXPECT_EQ(publish(screen, bus, {frame, 2, 2}, {0, 0, 2, 2}, std::vector<Bytes>{{1, 2}, {3}}), 3u);
  EXPECT_EQ(publish(screen, bus, {frame, 2, 2}, {0, 0, 2, 2}, Bytes{4, 5}), 2u);
  EXPECT_EQ(publish(screen, bus, {frame, 2, 2}, {0, 0, 2, 2}, std::vector<Bytes>{}), 0u);
  EXPECT_EQ(send_frame(bus, std::vector<Bytes>{{}, {}}), 0u);
  EXPECT_EQ(send_frame(bus, Bytes{}), 0u);

  auto r = sub.try_receive();
  ASSERT_EQ(r.kind, Kind::message);
  EXPECT_EQ(*r.message.bytes, (Bytes{1, 2, 3}));
  r = sub.try_receive();
  ASSERT_EQ(r.kind, Kind::message);
  EXPECT_EQ(*r.message.bytes, (Bytes{4, 5}));
  EXPECT_EQ(sub.try_receive().kind, Kind::nothing) << "empty messages are not published";
}

// A session that copies the snapshot and subscribes under the snapshot's lock
// never misses a picture: the first message it receives is the one published
// right after its copy.
TEST(Screen, SnapshotAndSubscriptionAreTakenTogether) {
  FrameBus bus;
  SharedScreen screen;
  auto keep_capturing = bus.subscribe();  // the capture loop publishes only to watchers
  std::atomic<bool> done{false};
  std::atomic<int> checked{0};

  // Publishes until the sessions have checked enough starts (bounded), so a
  // loaded machine cannot let the publisher finish before any check.
  std::thread capture([&] {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    for (uint32_t k = 1; k < (1u << 24) && (k <= 3000 || checked < 20) &&
                         std::chrono::steady_clock::now() < give_up;
         ++k) {
      Bytes frame = {uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k)};
      Bytes message = frame;
      publish(screen, bus, {frame, 1, 1}, {0, 0, 1, 1}, std::move(message));
      if (k % 16 == 0) std::this_thread::yield();
    }
    done = true;
  });

  int wrong = 0;
  while (!done) {
    auto start = snapshot_and_subscribe(screen, bus);
    uint32_t seen = 0;
    if (!start.snapshot.rgb.empty()) {
      const auto& p = start.snapshot.rgb;
      seen = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
    auto r = start.subscription.receive_for(100ms);
    if (r.kind != Kind::message) continue;
    const auto& m = *r.message.bytes;
    uint32_t first = uint32_t(m[0]) << 16 | uint32_t(m[1]) << 8 | m[2];
    ++checked;
    if (first != seen + 1) ++wrong;
  }
  capture.join();
  EXPECT_GT(checked, 0);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tandro
