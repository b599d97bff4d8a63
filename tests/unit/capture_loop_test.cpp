#include <array>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "commands/input.h"
#include "platform/fake/fake_platform.h"
#include "record_decoder.h"
#include "screen/capture_loop.h"
#include "screen/encoder_modes.h"

namespace tandro {
namespace {

namespace fake = platform::fake;
using namespace std::chrono_literals;

// A desktop-like RGB picture: flat background with a few coloured blocks.
struct Picture {
  uint32_t w, h;
  Bytes rgb;
  Picture(uint32_t width, uint32_t height) : w(width), h(height), rgb(size_t(width) * height * 3) {
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) set(x, y, uint8_t(40 + (x / 64) * 20), uint8_t(90 + (y / 64) * 30), 200);
  }
  void set(uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
    p[0] = r, p[1] = g, p[2] = b;
  }
  void fill_tile(uint32_t col, uint32_t row, uint8_t r, uint8_t g, uint8_t b) {
    fill({col * 64, row * 64, 64, 64}, r, g, b);
  }
  void fill(capture::Rect a, uint8_t r, uint8_t g, uint8_t b) {
    for (uint32_t y = a.y; y < std::min(h, a.y + a.h); ++y)
      for (uint32_t x = a.x; x < std::min(w, a.x + a.w); ++x) set(x, y, r, g, b);
  }
  // As the desktop hands it over: B, G, R, A rows with some padding.
  fake::Frame frame() const {
    fake::Frame f{w, h, size_t(w) * 4 + 16, {}};
    f.bytes.assign(f.bytes_per_row * h, 0);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* s = &rgb[(size_t(y) * w + x) * 3];
        uint8_t* d = &f.bytes[y * f.bytes_per_row + x * 4];
        d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 255;
      }
    return f;
  }
};

// Within the loss of JPEG at quality 60 on flat colours.
::testing::AssertionResult close_to(const Bytes& got, const Bytes& want) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size();
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::abs(int(got[i]) - int(want[i])) > 8) {
      return ::testing::AssertionFailure() << "byte " << i << ": " << int(got[i]) << " vs " << int(want[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

class CaptureLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    input::clear_area();
  }
  void TearDown() override { loop.request_stop(); if (loop.joinable()) loop.join(); }

  void one_display(const Picture& p) {
    fake::set_displays({{7, {100, 50, double(p.w), double(p.h)}, p.w, p.h, {}, true}}, 7);
    fake::set_frame(7, p.frame());
  }
  void start() {
    loop = std::jthread([this](std::stop_token st) { capture_loop(state, st); });
  }
  // The next message that holds picture records.
  std::vector<test::Record> next(Subscription& sub) {
    for (;;) {
      auto r = sub.receive_for(5s);
      if (r.kind != Received::Kind::message) {
        ADD_FAILURE() << "no message";
        return {};
      }
      auto recs = test::decode_message(*r.message.bytes);
      EXPECT_TRUE(recs);
      EXPECT_TRUE(canvas.apply(*r.message.bytes));
      if (recs && !recs->empty()) return *recs;
    }
  }
  static std::vector<RecordKind> kinds(const std::vector<test::Record>& recs) {
    std::vector<RecordKind> k;
    for (const auto& r : recs) k.push_back(r.kind);
    return k;
  }

  AppState state;
  std::jthread loop;
  test::Canvas canvas;
};

TEST_F(CaptureLoop, FirstPictureThenPatchesStoresAndCachedTiles) {
  Picture p(640, 480);  // 10 x 8 tiles, the last row 32 pixels high
  one_display(p);
  auto sub = state.bus.subscribe();
  ::testing::internal::CaptureStdout();
  start();

  auto first = next(sub);
  ASSERT_EQ(kinds(first), std::vector{RecordKind::full});
  EXPECT_TRUE(close_to(canvas.rgb, p.rgb));  // a large picture travels as JPEG
  EXPECT_EQ(state.shown_monitor->load(), kNoMonitor);  // one display: nothing to switch
  EXPECT_EQ(state.selected_monitor->load(), 0);
  EXPECT_EQ(input::area(), (input::Area{100, 50, 640, 480}));

  // A caret in one tile: on, off, on, off.
  Picture on = p;
  on.fill_tile(3, 2, 0, 0, 0);
  fake::set_frame(7, on.frame());
  auto m1 = next(sub);
  EXPECT_EQ(kinds(m1), (std::vector{RecordKind::patch, RecordKind::store}));
  EXPECT_TRUE(close_to(canvas.rgb, on.rgb));
  fake::set_frame(7, p.frame());
  EXPECT_EQ(kinds(next(sub)), (std::vector{RecordKind::patch, RecordKind::store}));
  fake::set_frame(7, on.frame());
  auto cached = next(sub);
  EXPECT_EQ(kinds(cached), std::vector{RecordKind::cached});
  EXPECT_EQ(cached[0].x, 192);
  EXPECT_EQ(cached[0].y, 128);
  EXPECT_TRUE(close_to(canvas.rgb, on.rgb));
  fake::set_frame(7, p.frame());
  EXPECT_EQ(kinds(next(sub)), std::vector{RecordKind::cached});
  EXPECT_TRUE(close_to(canvas.rgb, p.rgb));

  // 40 scattered one-tile changes: 33 or more rectangles, so one full picture.
  Picture spots = p;
  for (uint32_t i = 0; i < 40; ++i) spots.fill_tile((i * 2 + (i / 5) % 2) % 10, (i * 2) / 10, 255, uint8_t(i * 5), 0);
  fake::set_frame(7, spots.frame());
  EXPECT_EQ(kinds(next(sub)), std::vector{RecordKind::full});
  EXPECT_TRUE(close_to(canvas.rgb, spots.rgb));

  // The snapshot follows what was sent.
  EXPECT_EQ(copy_snapshot(*state.screen).rgb, spots.rgb);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[capture] виртуальный стол 640x480 от 100,50; показываем 640x480 на 100,50\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[capture] экран 640x480 через тестовый стол в памяти\n"), std::string::npos);
  EXPECT_NE(out.find("[capture] монитор 0: 640x480, основной\n"), std::string::npos);
  EXPECT_NE(out.find("[capture] первый кадр снят\n"), std::string::npos);
  auto health = state.health.snapshot();
  EXPECT_EQ(health.source, "тестовый стол в памяти");
  EXPECT_EQ(health.virtual_area, "640x480 от 100,50");
  EXPECT_EQ(health.screen_width, 640u);
  EXPECT_TRUE(health.last_frame.has_value());
}

TEST_F(CaptureLoop, NobodyWatchingMeansNoGrabsButARefreshStillSendsOnePicture) {
  Picture p(128, 128);
  one_display(p);
  ::testing::internal::CaptureStdout();
  start();
  std::this_thread::sleep_for(400ms);  // the opening grabs, then idle
  const int grabs = fake::grabs_made();
  Picture changed = p;
  changed.fill_tile(1, 1, 9, 9, 9);
  fake::set_frame(7, changed.frame());
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(fake::grabs_made(), grabs);
  EXPECT_EQ(copy_snapshot(*state.screen).rgb, p.rgb);

  // A refresh request alone makes one picture, which keeps the snapshot current.
  state.full_frame_requested->store(true);
  for (int i = 0; i < 100 && copy_snapshot(*state.screen).rgb != changed.rgb; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(copy_snapshot(*state.screen).rgb, changed.rgb);
  EXPECT_FALSE(state.full_frame_requested->load());
  ::testing::internal::GetCapturedStdout();
}

TEST_F(CaptureLoop, MonitorSwitchWithOneDisplayChangesNothing) {
  Picture p(128, 128);
  one_display(p);
  auto sub = state.bus.subscribe();
  ::testing::internal::CaptureStderr();
  start();
  next(sub);
  state.selected_monitor->store(3);
  for (int i = 0; i < 50 && state.selected_monitor->load() != 0; ++i) std::this_thread::sleep_for(20ms);
  loop.request_stop();
  loop.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(state.selected_monitor->load(), 0);
  EXPECT_NE(err.find("[capture] переключить монитор нечем: снимаем через GDI, там только основной\n"), std::string::npos);
}

TEST_F(CaptureLoop, MonitorSwitchWithTwoDisplaysEndsTheRun) {
  Picture a(128, 128), b(256, 128);
  fake::set_displays({{1, {0, 0, 128, 128}, 128, 128, {}, true}, {2, {128, 0, 256, 128}, 256, 128, {}, true}}, 1);
  fake::set_frame(1, a.frame());
  fake::set_frame(2, b.frame());
  auto sub = state.bus.subscribe();
  ::testing::internal::CaptureStdout();
  Error ended;
  loop = std::jthread([&](std::stop_token st) { ended = capture_loop(state, st); });
  next(sub);
  EXPECT_EQ(state.shown_monitor->load(), 0);
  state.selected_monitor->store(1);
  loop.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ended.with_causes(), "оператор выбрал монитор 1 — переоткрываю захват");
  EXPECT_NE(out.find("[capture] монитор 0: 128x128, основной ← снимаем\n"), std::string::npos) << out;

  // The next run opens the chosen display.
  ::testing::internal::CaptureStdout();
  loop = std::jthread([this](std::stop_token st) { capture_loop(state, st); });
  auto recs = next(sub);
  ASSERT_EQ(kinds(recs), std::vector{RecordKind::full});
  EXPECT_EQ(recs[0].width, 256u);
  EXPECT_EQ(state.shown_monitor->load(), 1);
  loop.request_stop();
  loop.join();
  ::testing::internal::GetCapturedStdout();
}

TEST_F(CaptureLoop, SupervisorReportsAFailedOpenToTheOperator) {
  fake::set_displays({}, 0);
  auto sub = state.bus.subscribe();
  ::testing::internal::CaptureStderr();
  loop = std::jthread([this](std::stop_token st) { capture_supervisor(state, st); });
  auto r = sub.receive_for(5s);
  loop.request_stop();
  loop.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.kind, Received::Kind::message);
  auto recs = test::decode_message(*r.message.bytes);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ((*recs)[0].kind, RecordKind::note);
  EXPECT_EQ((*recs)[0].code, 2);
  EXPECT_TRUE((*recs)[0].text().starts_with("Экран не снимается: ")) << (*recs)[0].text();
  EXPECT_NE(err.find("[capture] поток захвата упал, поднимаю заново: "), std::string::npos);
  EXPECT_EQ(state.health.snapshot().falls, 1u);
}

// One cycle's message is built by the loop itself: the tiles the bank holds
// as cached records first, then the patches, then the stores that put the
// patched tiles into the bank, where a later cached record finds them.
TEST_F(CaptureLoop, OneCycleMixesCachedPatchAndStoreInThatOrder) {
  Picture p(640, 480);
  one_display(p);
  auto sub = state.bus.subscribe();
  ::testing::internal::CaptureStdout();
  start();
  next(sub);
  Picture caret = p;
  caret.fill_tile(3, 2, 0, 0, 0);
  fake::set_frame(7, caret.frame());
  next(sub);  // patch + store: slot 0
  fake::set_frame(7, p.frame());
  next(sub);  // patch + store: slot 1

  Picture mixed = caret;
  mixed.fill_tile(6, 4, 250, 10, 10);
  fake::set_frame(7, mixed.frame());
  auto recs = next(sub);
  ASSERT_EQ(kinds(recs), (std::vector{RecordKind::cached, RecordKind::patch, RecordKind::store}));
  EXPECT_EQ(recs[0].x, 192);
  EXPECT_EQ(recs[0].slot, 0);
  EXPECT_EQ(recs[1].x, 384);
  EXPECT_EQ(recs[1].y, 256);
  EXPECT_EQ(recs[2].x, 384);
  EXPECT_EQ(recs[2].slot, 2);
  EXPECT_TRUE(close_to(canvas.rgb, mixed.rgb));

  // Both tiles go back, then the red one returns: it comes out of slot 2.
  fake::set_frame(7, p.frame());
  EXPECT_EQ(kinds(next(sub)), (std::vector{RecordKind::cached, RecordKind::patch, RecordKind::store}));
  Picture red = p;
  red.fill_tile(6, 4, 250, 10, 10);
  fake::set_frame(7, red.frame());
  auto back = next(sub);
  ASSERT_EQ(kinds(back), std::vector{RecordKind::cached});
  EXPECT_EQ(back[0].slot, 2);
  EXPECT_TRUE(close_to(canvas.rgb, red.rgb));
  ::testing::internal::GetCapturedStdout();
}

// A change travels as the smallest rectangle around the pixels that changed
// (a typed glyph, not its tile), while the store still names the whole tile.
TEST_F(CaptureLoop, PatchHoldsOnlyTheChangedPixels) {
  Picture p(640, 480);
  one_display(p);
  auto sub = state.bus.subscribe();
  ::testing::internal::CaptureStdout();
  start();
  next(sub);
  Picture glyph = p;
  glyph.fill({200, 140, 6, 13}, 0, 0, 0);  // inside tile (3, 2)
  glyph.set(203, 139, 0, 0, 0);
  fake::set_frame(7, glyph.frame());
  auto recs = next(sub);
  ASSERT_EQ(kinds(recs), (std::vector{RecordKind::patch, RecordKind::store}));
  EXPECT_EQ((std::array{recs[0].x, recs[0].y, recs[0].width, recs[0].height}), (std::array<uint16_t, 4>{200, 139, 6, 14}));
  EXPECT_EQ((std::array{recs[1].x, recs[1].y}), (std::array<uint16_t, 2>{192, 128}));
  EXPECT_TRUE(close_to(canvas.rgb, glyph.rgb));

  // Across a tile edge: one rectangle around both parts.
  Picture wide = glyph;
  wide.fill({250, 100, 20, 3}, 255, 0, 0);
  fake::set_frame(7, wide.frame());
  recs = next(sub);
  ASSERT_EQ(kinds(recs), (std::vector{RecordKind::patch, RecordKind::store, RecordKind::store}));
  EXPECT_EQ((std::array{recs[0].x, recs[0].y, recs[0].width, recs[0].height}), (std::array<uint16_t, 4>{250, 100, 20, 3}));
  EXPECT_TRUE(close_to(canvas.rgb, wide.rgb));

  // The bank holds whole tiles: the glyph's tile comes back from it whole.
  fake::set_frame(7, p.frame());
  next(sub);
  fake::set_frame(7, glyph.frame());
  recs = next(sub);
  EXPECT_EQ(kinds(recs).front(), RecordKind::cached);
  EXPECT_TRUE(close_to(canvas.rgb, glyph.rgb));
  ::testing::internal::GetCapturedStdout();
}

// Text scrolled in a window travels as one copy record and a patch for the
// lines that came into view, and the viewer's picture is the screen's after
// each step, whichever way it scrolls.
TEST_F(CaptureLoop, ScrolledTextTravelsAsACopyAndTheNewLines) {
  Picture p(640, 480);
  // Lines of "text": every pixel row of the window its own pattern.
  const capture::Rect window{64, 64, 256, 192};  // small enough for lossless patches
  std::mt19937 rng(5);
  std::vector<Bytes> lines(2000);
  for (auto& l : lines) {
    l.assign(size_t(window.w) * 3, 240);
    for (size_t x = 0; x < window.w; ++x)
      if (rng() % 10 == 0) l[3 * x] = l[3 * x + 1] = l[3 * x + 2] = 0;
  }
  auto show = [&](size_t first_line) {
    Picture q = p;
    for (uint32_t y = 0; y < window.h; ++y)
      std::memcpy(&q.rgb[(size_t(window.y + y) * q.w + window.x) * 3], lines[first_line + y].data(), lines[0].size());
    return q;
  };
  // An empty window first; its text then comes as lossless patches, so
  // that what the copies move is exactly the screen's.
  // The background's first picture is a JPEG, so only the window is
  // compared exactly.
  auto window_as_shown = [&](const Picture& q) {
    for (uint32_t y = window.y; y < window.y + window.h; ++y) {
      const size_t at = (size_t(y) * q.w + window.x) * 3;
      if (std::memcmp(&canvas.rgb[at], &q.rgb[at], size_t(window.w) * 3) != 0) return false;
    }
    return true;
  };
  Picture shown = p;
  shown.fill(window, 240, 240, 240);
  one_display(shown);
  auto sub = state.bus.subscribe();
  ::testing::internal::CaptureStdout();
  start();
  next(sub);
  shown = show(0);
  fake::set_frame(7, shown.frame());
  next(sub);
  EXPECT_TRUE(window_as_shown(shown));
  size_t first = 0;
  for (int step : {13, 40, 1, -25, 100}) {
    SCOPED_TRACE(step);
    first += step;
    shown = show(first);
    fake::set_frame(7, shown.frame());
    auto recs = next(sub);
    ASSERT_FALSE(recs.empty());
    ASSERT_EQ(recs.front().kind, RecordKind::copy);
    // The copy moves the window's lines; only |step| new lines are patched.
    uint64_t patched = 0;
    for (const auto& r : recs) {
      EXPECT_NE(r.kind, RecordKind::full);
      if (r.kind == RecordKind::patch) patched += uint64_t(r.width) * r.height;
    }
    EXPECT_LE(patched, uint64_t(window.w) * std::abs(step));
    EXPECT_TRUE(window_as_shown(shown));
    EXPECT_TRUE(close_to(canvas.rgb, shown.rgb));
  }
  ::testing::internal::GetCapturedStdout();
}

// The loop narrows its work to what the desktop reports damaged; with exact
// damage reports it must send byte for byte what it sends when every frame
// is reported changed as a whole.
TEST(CaptureLoopDamage, PartialDamageSendsWhatWholeDamageSends) {
  struct Step {
    std::vector<capture::Rect> areas;
    uint8_t r = 0, g = 0, b = 0;
    bool background = false;  // the areas go back to the background
  };
  const std::vector<Step> steps = {
      {{{260, 70, 30, 10}}, 0, 0, 0},                       // inside one tile
      {{{60, 60, 10, 10}}, 255, 0, 0},                      // across four tiles
      {{{630, 470, 10, 10}}, 0, 255, 0},                    // the clipped corner tile
      {{{5, 300, 200, 3}, {400, 20, 3, 200}}, 0, 0, 255},   // two areas at once
      {{{260, 70, 30, 10}}, 0, 0, 0, true},                 // the first change undone
      {{{260, 70, 30, 10}}, 0, 0, 0},                       // and redone: from the bank
      {{{0, 0, 640, 480}}, 30, 30, 30},                     // everything
  };
  auto run = [&](bool partial) {
    fake::reset();
    input::clear_area();
    AppState state;
    Picture p(640, 480);
    fake::set_displays({{7, {0, 0, 640, 480}, 640, 480, {}, true}}, 7);
    fake::set_frame(7, p.frame());
    auto sub = state.bus.subscribe();
    std::vector<Bytes> sent;
    auto take = [&] {
      auto r = sub.receive_for(5s);
      EXPECT_EQ(r.kind, Received::Kind::message);
      sent.push_back(r.kind == Received::Kind::message ? *r.message.bytes : Bytes{});
    };
    std::jthread loop([&](std::stop_token st) { capture_loop(state, st); });
    take();
    for (const auto& step : steps) {
      // Where the picture goes back to the background, the background's colour.
      for (const auto& a : step.areas) {
        if (step.background) {
          for (uint32_t y = a.y; y < a.y + a.h; ++y)
            for (uint32_t x = a.x; x < a.x + a.w; ++x) p.set(x, y, uint8_t(40 + (x / 64) * 20), uint8_t(90 + (y / 64) * 30), 200);
        } else {
          p.fill(a, step.r, step.g, step.b);
        }
      }
      fake::set_frame(7, p.frame(), partial ? std::optional(step.areas) : std::nullopt);
      take();
    }
    loop.request_stop();
    return sent;
  };
  ::testing::internal::CaptureStdout();
  const auto whole = run(false);
  const auto partial = run(true);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(whole.size(), steps.size() + 1);
  ASSERT_EQ(partial.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(partial[i], whole[i]) << "message " << i;
  auto kinds_of = [](const Bytes& m) {
    std::vector<RecordKind> k;
    auto recs = test::decode_message(m);
    if (recs)
      for (const auto& r : *recs) k.push_back(r.kind);
    return k;
  };
  EXPECT_EQ(kinds_of(whole[6]), std::vector{RecordKind::cached});
  EXPECT_EQ(kinds_of(whole[7]), std::vector{RecordKind::full});
}

// Between changes the loop waits for the desktop's damage reports instead
// of grabbing on a timer; a change then goes out without waiting for a tick.
TEST_F(CaptureLoop, StillScreenIsNotGrabbedWhileWatched) {
  Picture p(128, 128);
  one_display(p);
  auto sub = state.bus.subscribe();
  ::testing::internal::CaptureStdout();
  start();
  next(sub);
  std::this_thread::sleep_for(200ms);
  const int grabs = fake::grabs_made();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(fake::grabs_made(), grabs);
  Picture changed = p;
  changed.fill_tile(1, 1, 0, 0, 0);
  fake::set_frame(7, changed.frame());
  EXPECT_EQ(kinds(next(sub)), (std::vector{RecordKind::patch, RecordKind::store}));
  EXPECT_EQ(fake::grabs_made(), grabs + 1);
  ::testing::internal::GetCapturedStdout();
}

// A change drawn without a damage report (some drivers and GL paths): the
// operator's refresh reads the screen again, and so does the periodic check
// while someone watches.
TEST_F(CaptureLoop, RefreshAndThePeriodicCheckSeeChangesTheDamageMissed) {
  Picture p(640, 480);
  one_display(p);
  auto sub = state.bus.subscribe();
  ::testing::internal::CaptureStdout();
  start();
  next(sub);
  Picture hidden = p;
  hidden.fill_tile(2, 2, 0, 0, 0);
  fake::set_frame(7, hidden.frame(), std::vector<capture::Rect>{});
  state.full_frame_requested->store(true);
  EXPECT_EQ(kinds(next(sub)), std::vector{RecordKind::full});
  EXPECT_TRUE(close_to(canvas.rgb, hidden.rgb));

  Picture later = hidden;
  later.fill_tile(5, 5, 255, 255, 0);
  fake::set_frame(7, later.frame(), std::vector<capture::Rect>{});
  auto r = sub.receive_for(10s);
  ASSERT_EQ(r.kind, Received::Kind::message) << "the missed change never arrived";
  ASSERT_TRUE(canvas.apply(*r.message.bytes));
  EXPECT_TRUE(close_to(canvas.rgb, later.rgb));
  ::testing::internal::GetCapturedStdout();
}

// The screen changes size between grabs, here just before a refresh: the
// map, motion and cache are rebuilt before anything compares the new frame
// (the old map read far past the smaller frame).
TEST_F(CaptureLoop, SizeChangeBeforeARefreshAndBetweenGrabs) {
  Picture big(1920, 1080), small(1280, 800);
  one_display(big);
  ::testing::internal::CaptureStdout();
  start();
  for (int i = 0; i < 200 && copy_snapshot(*state.screen).width != 1920; ++i) std::this_thread::sleep_for(10ms);
  fake::set_frame(7, small.frame());
  state.full_frame_requested->store(true);
  for (int i = 0; i < 300 && copy_snapshot(*state.screen).width != 1280; ++i) std::this_thread::sleep_for(10ms);
  Screen shot = copy_snapshot(*state.screen);
  EXPECT_EQ(shot.width, 1280u);
  EXPECT_EQ(shot.rgb, small.rgb);

  // Watched: the ordinary grab meets the old size again and sends it whole.
  auto sub = state.bus.subscribe();
  fake::set_frame(7, big.frame());
  auto recs = next(sub);
  ASSERT_EQ(kinds(recs), std::vector{RecordKind::full});
  EXPECT_EQ(recs[0].width, 1920u);
  EXPECT_TRUE(close_to(canvas.rgb, big.rgb));
  Picture dot = big;
  dot.fill_tile(29, 16, 0, 0, 0);  // the last tile of the bigger grid
  fake::set_frame(7, dot.frame());
  EXPECT_EQ(kinds(next(sub)), (std::vector{RecordKind::patch, RecordKind::store}));
  EXPECT_TRUE(close_to(canvas.rgb, dot.rgb));
  ::testing::internal::GetCapturedStdout();
}

// The shown display goes away (a monitor switched off): after the retries
// and the re-initialisation fail, the run ends and tells the operator, and
// the next run opens the main display.
TEST_F(CaptureLoop, VanishedDisplayEndsTheRunForTheMainDisplay) {
  Picture a(128, 128), b(256, 128);
  fake::set_displays({{1, {0, 0, 128, 128}, 128, 128, {}, true}, {2, {128, 0, 256, 128}, 256, 128, {}, true}}, 1);
  fake::set_frame(1, a.frame());
  fake::set_frame(2, b.frame());
  state.selected_monitor->store(1);
  auto sub = state.bus.subscribe();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::promise<Error> ended;
  auto result = ended.get_future();
  loop = std::jthread([&](std::stop_token st) { ended.set_value(capture_loop(state, st)); });
  EXPECT_EQ(next(sub)[0].width, 256u);
  fake::fail_grabs(2, "дисплея 2 больше нет");
  fake::set_displays({{1, {0, 0, 128, 128}, 128, 128, {}, true}}, 1);
  // The retries wait 400 + 800 + 1600 + 3200 + 6400 + 6400 ms.
  const bool ended_in_time = result.wait_for(40s) == std::future_status::ready;
  if (!ended_in_time) {
    loop.request_stop();
    loop.join();
  }
  ASSERT_TRUE(ended_in_time) << "the run never ended";
  const std::string text = result.get().with_causes();
  EXPECT_TRUE(text.starts_with("экран 1 не снимается 6 раз подряд, открываю основной: ")) << text;
  EXPECT_EQ(state.selected_monitor->load(), kNoMonitor);
  auto note = sub.receive_for(1s);
  ASSERT_EQ(note.kind, Received::Kind::message);
  auto recs = test::decode_message(*note.message.bytes);
  ASSERT_TRUE(recs && recs->size() == 1);
  EXPECT_EQ((*recs)[0].kind, RecordKind::note);
  EXPECT_EQ((*recs)[0].text(), "Снимаемый экран пропал — переключаюсь на основной");
  loop.join();

  loop = std::jthread([this](std::stop_token st) { capture_loop(state, st); });
  auto first = next(sub);
  ASSERT_EQ(kinds(first), std::vector{RecordKind::full});
  EXPECT_EQ(first[0].width, 128u);
  loop.request_stop();
  loop.join();
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
}

// The region benchmark counts only grabs that bring a new frame: a desktop
// that redraws a large area 20 times a second is motion, however many
// unchanged grabs fall between its frames.
TEST(BenchRegion, FindsMotionBetweenUnchangedGrabs) {
  fake::reset();
  Picture p(640, 480);
  fake::set_displays({{7, {0, 0, 640, 480}, 640, 480, {}, true}}, 7);
  fake::set_frame(7, p.frame());
  std::jthread painter([&](std::stop_token st) {
    for (uint8_t n = 0; !st.stop_requested(); ++n) {
      Picture q = p;
      q.fill({64, 64, 384, 320}, n, uint8_t(n * 7), uint8_t(255 - n));
      fake::set_frame(7, q.frame());
      std::this_thread::sleep_for(50ms);
    }
  });
  ::testing::internal::CaptureStderr();
  auto result = bench_region();
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().with_causes(), kNoH264);
}

}  // namespace
}  // namespace tandro
