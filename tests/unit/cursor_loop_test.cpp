#include <thread>

#include <gtest/gtest.h>

#include "platform/fake/fake_platform.h"
#include "record_decoder.h"
#include "screen/cursor_loop.h"

namespace tandro {
namespace {

namespace fake = platform::fake;
using namespace std::chrono_literals;

platform::CursorImage arrow(uint32_t w, uint32_t h, double point_w, double hot_x, double hot_y) {
  platform::CursorImage c;
  c.width = w, c.height = h;
  c.point_width = point_w, c.point_height = point_w * h / w;
  c.hot_x = hot_x, c.hot_y = hot_y;
  c.rgba.assign(size_t(w) * h * 4, 0);
  for (size_t i = 3; i < c.rgba.size(); i += 8) c.rgba[i] = 255;
  return c;
}

// The records of the next message within the limit; empty when none came.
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

// The desktop reports motion and new cursor images: a pointer that stands
// still is asked about once a second at most, and a new image is sent
// without anybody asking for it.
TEST_F(CursorLoop, StillPointerIsNotPolledAndANewImageIsSent) {
  start();
  Subscription sub = app.bus.subscribe();
  ASSERT_EQ(next_records(sub, 3s).size(), 2u);
  std::this_thread::sleep_for(1300ms);
  const int asked = fake::pointer_queries();
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(fake::pointer_queries() - asked, 1);

  fake::set_cursor(arrow(24, 24, 24, 5, 6));
  auto shape = next_records(sub, 3s);
  ASSERT_EQ(shape.size(), 2u);
  EXPECT_EQ(shape[0].kind, RecordKind::shape);
  EXPECT_EQ(shape[0].width, 24u);
  EXPECT_EQ(shape[0].hot_x, 5);

  // Motion is polled at once, and every 16 ms while it goes on.
  fake::set_pointer(platform::Point{300, 301});
  auto moved = next_records(sub, 3s);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].pointer_x, 300);
  fake::set_pointer(platform::Point{310, 311});
  moved = next_records(sub, 3s);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].pointer_y, 311);
}

TEST_F(CursorLoop, HotSpotRoundsAwayFromZeroAndPositionsTruncate) {
  fake::set_cursor(arrow(16, 24, 16, 2.5, 3));
  fake::set_pointer(platform::Point{10.9, -20});
  start();
  Subscription sub = app.bus.subscribe();
  auto first = next_records(sub, 3s);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].kind, RecordKind::shape);
  EXPECT_EQ(first[0].width, 16u);
  EXPECT_EQ(first[0].height, 24u);
  EXPECT_EQ(first[0].hot_x, 3);  // 2.5 rounds away from zero
  EXPECT_EQ(first[0].hot_y, 3);
  auto png = test::decode_image(first[0].body);
  ASSERT_TRUE(png) << png.error().with_causes();
  EXPECT_EQ(png->width, 16u);
  EXPECT_EQ(first[1].pointer_x, 10);   // truncated
  EXPECT_EQ(first[1].pointer_y, -20);  // above the main display: negative
}

TEST_F(CursorLoop, HighDensityDoublesAndOversizedShapesAreSkipped) {
  fake::set_displays({{1, {0, 0, 1000, 500}, 2000, 1000, {}, true}}, 1);
  fake::set_cursor(arrow(256, 256, 128, 1, 1));
  fake::set_pointer(platform::Point{100, 50});
  start();
  Subscription sub = app.bus.subscribe();
  auto first = next_records(sub, 3s);
  ASSERT_EQ(first.size(), 1u);  // no shape record for a 256 x 256 image
  EXPECT_EQ(first[0].pointer_x, 200);
  EXPECT_EQ(first[0].pointer_y, 100);

  auto shape = shape_record(arrow(32, 32, 16, 4, 5));
  ASSERT_TRUE(shape);
  auto recs = test::decode_message(*shape);
  ASSERT_TRUE(recs);
  EXPECT_EQ((*recs)[0].hot_x, 8);
  EXPECT_EQ((*recs)[0].hot_y, 10);
}

}  // namespace
}  // namespace tandro
