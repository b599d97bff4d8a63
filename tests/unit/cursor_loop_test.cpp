#include <thread>

#include <gtest/gtest.h>

#include "platform/fake/fake_platform.h"
#include "record_decoder.h"
#include "screen/cursor_loop.h"

namespace tandro {
namespace {

namespace fake = platform::fake;
using namespace std::chrono_literals;

// The kinds of the records in the next message within the limit; empty when none came.
std::vector<test::Record> next_records(Subscription& sub, std::chrono::milliseconds limit) {
  Received r = sub.receive_for(limit);
  if (r.kind != Received::Kind::message) return {};
  auto records = test::decode_message(*r.message.bytes);
  return records ? *records : std::vector<test::Record>{};
}

class CursorLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fake::set_displays({{.id = 1, .bounds = {0, 0, 1920, 1080}, .pixels_wide = 1920, .pixels_high = 1080, .mode = platform::PixelSize{1920, 1080}}}, 1);
    platform::CursorImage cursor;
    cursor.width = cursor.height = 16;
    cursor.point_width = cursor.point_height = 16;
    cursor.hot_x = 2, cursor.hot_y = 3;
    cursor.rgba.assign(16 * 16 * 4, 0xFF);
    fake::set_cursor(cursor);
    fake::set_pointer(platform::Point{100, 200});
  }
  void TearDown() override {
    loop.request_stop();
    if (loop.joinable()) loop.join();
  }
  void start() {
    loop = std::jthread([app = app](std::stop_token stop) { cursor_loop(app, stop); });
  }

  AppState app;
  std::jthread loop;
};

TEST_F(CursorLoop, EachNewViewerAfterAPauseGetsShapeAndPositionThenOnlyChanges) {
  start();
  std::this_thread::sleep_for(150ms);  // nobody watching yet
  for (int round = 0; round < 2; ++round) {
    Subscription sub = app.bus.subscribe();
    auto first = next_records(sub, 3s);
    ASSERT_EQ(first.size(), 2u) << "round " << round;
    EXPECT_EQ(first[0].kind, RecordKind::shape);
    EXPECT_EQ(first[0].hot_x, 2);
    EXPECT_EQ(first[1].kind, RecordKind::pointer);
    EXPECT_EQ(first[1].pointer_x, 100);
    EXPECT_EQ(first[1].pointer_y, 200);

    // A still pointer sends nothing; a move sends the position alone.
    EXPECT_TRUE(next_records(sub, 200ms).empty());
    fake::set_pointer(platform::Point{-5, 7});
    auto moved = next_records(sub, 3s);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].kind, RecordKind::pointer);
    EXPECT_EQ(moved[0].pointer_x, -5);
    EXPECT_EQ(moved[0].pointer_y, 7);
    fake::set_pointer(platform::Point{100, 200});
    ASSERT_EQ(next_records(sub, 3s).size(), 1u);
    sub = Subscription();
    std::this_thread::sleep_for(150ms);  // a pause with nobody watching
  }
}

TEST_F(CursorLoop, StillPointerFollowsAMovedMainDisplay) {
  start();
  Subscription sub = app.bus.subscribe();
  ASSERT_EQ(next_records(sub, 3s).size(), 2u);
  // The main display moves under a pointer that stands still: positions are
  // relative to it, so the pointer's changes.
  fake::set_displays({{.id = 1, .bounds = {40, 50, 1920, 1080}, .pixels_wide = 1920, .pixels_high = 1080, .mode = platform::PixelSize{1920, 1080}}}, 1);
  auto moved = next_records(sub, 5s);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].pointer_x, 60);
  EXPECT_EQ(moved[0].pointer_y, 150);
}

TEST_F(CursorLoop, RefreshSendsTheShapeAgainWithAStillPointer) {
  start();
  Subscription sub = app.bus.subscribe();
  ASSERT_EQ(next_records(sub, 3s).size(), 2u);
  app.cursor_shape_requested->store(true);
  auto again = next_records(sub, 3s);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].kind, RecordKind::shape);
  EXPECT_EQ(again[1].kind, RecordKind::pointer);
}

}  // namespace
}  // namespace tandro
