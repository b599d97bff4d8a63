#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "commands/injector.h"
#include "commands/input.h"
#include "platform/fake/fake_platform.h"

namespace tandro::input {
namespace {

namespace fake = platform::fake;
using Kind = fake::Posted::Kind;

// A desktop that records what is injected and can be held on its first
// event, so that a test can queue more while one slice is in progress.
struct HeldDesktop {
  std::mutex mu;
  std::condition_variable cv;
  bool holding = true;
  bool entered = false;
  std::vector<Event> injected;

  std::function<void(const Event&)> inject() {
    return [this](const Event& e) {
      std::unique_lock lock(mu);
      injected.push_back(e);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [this] { return !holding; });
    };
  }
  void wait_entered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    holding = false;
    cv.notify_all();
  }
};

std::string text_of(const Event& e) { return std::holds_alternative<Text>(e) ? std::get<Text>(e).s : "<other>"; }

class Injecting : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    clear_area();
    fake::set_displays({{1, {0, 0, 1000, 100}, 1000, 100, {}, true}}, 1);
  }
};

TEST_F(Injecting, LongTextGoesInSlicesBetweenOtherSourcesEvents) {
  HeldDesktop desk;
  Injector injector(desk.inject());
  const auto typist = injector.open(), other = injector.open();
  std::string text;
  for (int i = 0; i < 40; ++i) text += "ж";
  text += "1234567\r\nab";  // the line break falls on a slice's edge
  ASSERT_TRUE(injector.offer(typist, Text{text}));
  desk.wait_entered();  // the first slice is being typed
  ASSERT_TRUE(injector.offer(other, Move{0.5, 0.5}));
  ASSERT_TRUE(injector.offer(other, Key{"KeyA", true}));
  desk.release();
  injector.drain();

  std::vector<std::string> got;
  for (const auto& e : desk.injected) got.push_back(text_of(e));
  const std::vector<std::string> want = {"жжжжжжжж", "<other>",  "жжжжжжжж", "<other>",
                                         "жжжжжжжж", "жжжжжжжж", "жжжжжжжж", "1234567\r\n", "ab"};
  EXPECT_EQ(got, want);
}

TEST_F(Injecting, ClosingDropsTheRestOfTheTextAndTheQueue) {
  HeldDesktop desk;
  Injector injector(desk.inject());
  const auto source = injector.open();
  ASSERT_TRUE(injector.offer(source, Text{std::string(1000, 'x')}));
  desk.wait_entered();
  // The queue is bounded while the desktop is busy.
  size_t queued = 0;
  while (injector.offer(source, Move{0, 0})) ++queued;
  EXPECT_EQ(queued, Injector::kMaxQueued - 1);
  injector.close(source);
  EXPECT_FALSE(injector.offer(source, Move{0, 0}));
  desk.release();
  injector.drain();
  ASSERT_EQ(desk.injected.size(), 1u);  // only the slice in progress
  EXPECT_EQ(text_of(desk.injected[0]), std::string(Injector::kSliceChars, 'x'));
}

TEST_F(Injecting, TextIsCutToTheBound) {
  Injector injector;
  const auto source = injector.open();
  ::testing::internal::CaptureStderr();
  std::string text;
  for (size_t i = 0; i < Injector::kMaxTextChars + 10; ++i) text += "я";
  ASSERT_TRUE(injector.offer(source, Text{text}));
  injector.drain();
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::string typed;
  for (const auto& p : fake::take_posted()) {
    ASSERT_EQ(p.kind, Kind::text);
    typed += p.text;
  }
  EXPECT_EQ(typed, text.substr(0, Injector::kMaxTextChars * 2));
  EXPECT_NE(err.find("[input] текст из 4106 знаков обрезан до 4096\n"), std::string::npos) << err;
}

TEST_F(Injecting, ClosingReleasesWhatTheSourceHoldsAndNoOtherSourceDoes) {
  Injector injector;
  const auto gone = injector.open(), staying = injector.open();
  for (Event e : std::vector<Event>{Key{"ShiftLeft", true}, Key{"ControlRight", true}, Key{"KeyA", true},
                                    Key{"KeyA", false}, Down{0.5, 0.5, "left"}, Down{0.5, 0.5, "right"},
                                    Up{0.5, 0.5, "right"}, Key{"NumpadEnter", true}})
    ASSERT_TRUE(injector.offer(gone, e));
  ASSERT_TRUE(injector.offer(staying, Key{"ShiftRight", true}));
  ASSERT_TRUE(injector.offer(staying, Key{"ShiftLeft", true}));
  injector.drain();
  fake::take_posted();
  fake::set_pointer(platform::Point{700, 20});  // the pointer moved on since

  injector.close(gone);
  injector.drain();
  auto posted = fake::take_posted();
  ASSERT_EQ(posted.size(), 2u);
  // Control (59) only: the other source holds the left Shift too.
  EXPECT_EQ(posted[0].kind, Kind::key);
  EXPECT_EQ(posted[0].key, 59);
  EXPECT_FALSE(posted[0].down);
  EXPECT_EQ(posted[1].kind, Kind::button);
  EXPECT_EQ(posted[1].button, 0u);
  EXPECT_FALSE(posted[1].down);
  EXPECT_EQ(posted[1].at, (platform::Point{700, 20}));

  injector.close(staying);
  injector.drain();
  posted = fake::take_posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].key, 56);  // left Shift
  EXPECT_EQ(posted[1].key, 60);  // right Shift
}

}  // namespace
}  // namespace tandro::input
