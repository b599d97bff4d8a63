/*
 * Tests the cursor loop on one display of 1000 by 500 points. Each test starts cursor_loop in a
 * jthread, reads the records it publishes on the AppState's bus, and stops the thread in TearDown.
 * The subscription is made when the fixture is built, before the loop starts, so the first shape
 * and pointer records are not missed. Hot spots are rounded away from zero, pointer positions are
 * truncated, and both are scaled from points to pixels by the display's density.
 */
#include <thread>

#include <gtest/gtest.h>

#include "platform/fake/fake_platform.h"
#include "record_decoder.h"
#include "screen/cursor_loop.h"

namespace tandro {
namespace {

namespace fake = platform::fake;
using namespace std::chrono_literals;

// Builds a w by h image whose pixels are all zero except alpha 255 on every other pixel, since i
// starts at 3 and steps 8 bytes. point_height keeps the aspect ratio, so arrow(16, 24, 16, …) is
// 16 by 24 points.
platform::CursorImage arrow(uint32_t w, uint32_t h, double point_w, double hot_x, double hot_y) {
  platform::CursorImage c;
  c.width = w, c.height = h;
  c.point_width = point_w, c.point_height = point_w * h / w;
  c.hot_x = hot_x, c.hot_y = hot_y;
  c.rgba.assign(size_t(w) * h * 4, 0);
  for (size_t i = 3; i < c.rgba.size(); i += 8) c.rgba[i] = 255;
  return c;
}

class CursorShape : public ::testing::Test {
 protected:
  // The display's pixel size matches its point size, so positions and hot spots are not scaled in
  // the first test.
  void SetUp() override {
    fake::reset();
    fake::set_displays({{1, {0, 0, 1000, 500}, 1000, 500, {}, true}}, 1);
  }
  void TearDown() override {
    // Stopping and joining here ends the loop even when an ASSERT leaves a test early.
    loop.request_stop();
    if (loop.joinable()) loop.join();
  }
  void start() {
    loop = std::jthread([this](std::stop_token st) { cursor_loop(state, st); });
  }
  // Returns an empty vector on timeout or on a message that fails to decode. The latter is also
  // marked as a failure.
  std::vector<test::Record> next(std::chrono::milliseconds wait = 2s) {
    auto r = sub.receive_for(wait);
    if (r.kind != Received::Kind::message) return {};
    auto recs = test::decode_message(*r.message.bytes);
    EXPECT_TRUE(recs);
    return recs ? *recs : std::vector<test::Record>{};
  }
  AppState state;
  // Declared after state because it is initialised from state.bus.
  Subscription sub = state.bus.subscribe();
  std::jthread loop;
};

TEST_F(CursorShape, ShapeOnceThenPositionsOnlyOnChange) {
  fake::set_cursor(arrow(16, 24, 16, 2.5, 3));
  fake::set_pointer(platform::Point{10.9, -20});
  start();
  auto first = next();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].kind, RecordKind::shape);
  EXPECT_EQ(first[0].width, 16u);
  EXPECT_EQ(first[0].height, 24u);
  EXPECT_EQ(first[0].hot_x, 3);  // 2.5 rounds away from zero
  EXPECT_EQ(first[0].hot_y, 3);
  auto png = test::decode_image(first[0].body);
  ASSERT_TRUE(png) << png.error().with_causes();
  EXPECT_EQ(first[1].kind, RecordKind::pointer);
  EXPECT_EQ(first[1].pointer_x, 10);   // truncated
  EXPECT_EQ(first[1].pointer_y, -20);  // left of or above the main display: negative

  EXPECT_TRUE(next(200ms).empty());  // a still pointer sends nothing
  fake::set_pointer(platform::Point{300, 400});
  auto moved = next();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].pointer_x, 300);

  // Setting cursor_shape_requested makes the loop send the shape again with the current pointer,
  // even though nothing changed.
  state.cursor_shape_requested->store(true);  // a refresh: shape and pointer again
  auto again = next();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].kind, RecordKind::shape);
  EXPECT_EQ(again[1].pointer_x, 300);
}

TEST_F(CursorShape, HighDensityDoublesAndOversizedShapesAreSkipped) {
  // 2000 by 1000 pixels on 1000 by 500 points is a density of 2, so the pointer at 100, 50 is
  // reported as 200, 100.
  fake::set_displays({{1, {0, 0, 1000, 500}, 2000, 1000, {}, true}}, 1);
  fake::set_cursor(arrow(256, 256, 128, 1, 1));
  fake::set_pointer(platform::Point{100, 50});
  start();
  auto first = next();
  ASSERT_EQ(first.size(), 1u);  // no shape record for a 256 x 256 image
  EXPECT_EQ(first[0].pointer_x, 200);
  EXPECT_EQ(first[0].pointer_y, 100);

  // A 32-pixel image 16 points wide scales by 2, so a hot spot of 4, 5 becomes 8, 10.
  auto shape = shape_record(arrow(32, 32, 16, 4, 5));
  ASSERT_TRUE(shape);
  auto recs = test::decode_message(*shape);
  ASSERT_TRUE(recs);
  EXPECT_EQ((*recs)[0].hot_x, 8);
  EXPECT_EQ((*recs)[0].hot_y, 10);
}

}  // namespace
}  // namespace tandro
