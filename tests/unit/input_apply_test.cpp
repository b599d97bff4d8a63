#include <gtest/gtest.h>

#include "commands/input.h"
#include "platform/fake/fake_platform.h"
#include "screen/records.h"

namespace tandro {
namespace {

namespace fake = platform::fake;
using Kind = fake::Posted::Kind;

class InputApply : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    input::clear_area();
    fake::set_displays({{1, {0, 0, 1280, 800}, 1280, 800, {}, true}, {2, {1440, 0, 1920, 1080}, 1920, 1080, {}, true}},
                       1);
  }
  AppState state;
};

TEST_F(InputApply, PointsMapOntoTheCaptureAreaOrTheMainDisplay) {
  // Before the capture loop opened a display: the main display.
  EXPECT_EQ(input::mac_input::точка(0.5, 0.5), (platform::Point{640, 400}));
  input::set_area({1440, 0, 1920, 1080});
  EXPECT_EQ(input::mac_input::точка(0.5, 0.5), (platform::Point{2400, 540}));
  EXPECT_EQ(input::mac_input::точка(-0.1, 1.5), (platform::Point{1248, 1620}));  // not clamped
  input::set_area({1e12, std::nan(""), -1e12, 10.9});
  EXPECT_EQ(input::area(), (input::Area{INT32_MAX, 0, INT32_MIN, 10}));
}

TEST_F(InputApply, InjectionOfEachKind) {
  input::set_area({0, 0, 1000, 100});
  const char* events[] = {
      R"({"t":"move","x":0.5,"y":0.5})",
      R"({"t":"down","x":0,"y":0,"btn":"back"})",
      R"({"t":"up","x":0,"y":0,"btn":"right"})",
      R"({"t":"down","x":0,"y":0,"btn":"middle"})",
      R"({"t":"wheel","x":0.1,"y":0.1,"dy":-250})",
      R"({"t":"key","code":"ControlRight","down":true})",
      R"({"t":"key","code":"NumpadEnter","down":true})",
      R"({"t":"text","s":"Щука"})",
  };
  for (const char* e : events) apply_operator_input(e, state, kAccessOpen, std::nullopt);
  auto log = fake::take_posted();
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[0].kind, Kind::move);
  EXPECT_EQ(log[0].at, (platform::Point{500, 50}));
  EXPECT_EQ(log[1].kind, Kind::button);
  EXPECT_EQ(log[1].button, 0u);  // an unknown button is the left one
  EXPECT_TRUE(log[1].down);
  EXPECT_EQ(log[2].button, 1u);
  EXPECT_FALSE(log[2].down);
  EXPECT_EQ(log[3].button, 2u);
  EXPECT_EQ(log[4].kind, Kind::move);  // the wheel moves first
  EXPECT_EQ(log[4].at, (platform::Point{100, 10}));
  EXPECT_EQ(log[5].kind, Kind::scroll);
  EXPECT_EQ(log[5].vertical, 7);
  EXPECT_EQ(log[6].kind, Kind::key);
  EXPECT_EQ(log[6].key, 59);  // the left Control key; NumpadEnter posts nothing
  EXPECT_EQ(log[7].kind, Kind::text);
  EXPECT_EQ(log[7].text, "Щука");
}

TEST_F(InputApply, GateBeforeAccessIsOpen) {
  auto sub = state.bus.subscribe();
  for (uint8_t access : {uint8_t{1}, uint8_t{4}, uint8_t{5}}) {
    apply_operator_input(R"({"t":"refresh"})", state, access, std::nullopt);
    apply_operator_input(R"({"t":"monitor","n":1})", state, access, std::nullopt);
    apply_operator_input(R"({"t":"move","x":0,"y":0})", state, access, std::nullopt);
    apply_operator_input(R"({"t":"sas"})", state, access, std::nullopt);
    apply_operator_input(R"({"t":"clipboard","s":"x"})", state, access, std::nullopt);
  }
  EXPECT_FALSE(state.full_frame_requested->load());
  EXPECT_EQ(state.selected_monitor->load(), kNoMonitor);
  EXPECT_TRUE(fake::posted().empty());
  EXPECT_EQ(platform::pasteboard_change_count(), 0);
  EXPECT_EQ(sub.try_receive().kind, Received::Kind::nothing);
  // Caps is the one event honoured before access is open.
  apply_operator_input(R"({"t":"caps","video":true})", state, 4, std::nullopt);
  EXPECT_TRUE(state.viewer_decodes_video->load());
}

TEST_F(InputApply, RequestsOnceOpen) {
  auto sub = state.bus.subscribe();
  apply_operator_input(R"({"t":"monitor","n":1})", state, kAccessOpen, std::nullopt);
  EXPECT_EQ(state.selected_monitor->load(), 1);
  EXPECT_TRUE(state.full_frame_requested->exchange(false));
  EXPECT_TRUE(state.cursor_shape_requested->exchange(false));
  apply_operator_input(R"({"t":"refresh"})", state, kAccessOpen, std::nullopt);
  EXPECT_TRUE(state.full_frame_requested->load());
  apply_operator_input(R"({"t":"keyframe"})", state, kAccessOpen, std::nullopt);
  EXPECT_TRUE(state.keyframe_requested->load());

  apply_operator_input(R"({"t":"sas"})", state, kAccessOpen, std::nullopt);
  auto r = sub.try_receive();
  ASSERT_EQ(r.kind, Received::Kind::message);
  EXPECT_EQ(*r.message.bytes, pack_file(2, "Ctrl+Alt+Del не отправлен: Ctrl+Alt+Del доступен только на Windows"));

  apply_operator_input(R"({"t":"clipboard","s":"из буфера"})", state, kAccessOpen, std::nullopt);
  EXPECT_EQ(platform::pasteboard_text(), "из буфера");
}

TEST_F(InputApply, SecureDesktopAndBrokenMessages) {
  state.secure_desktop->store(true);
  ::testing::internal::CaptureStderr();
  apply_operator_input(R"({"t":"move","x":0,"y":0})", state, kAccessOpen, std::nullopt);
  apply_operator_input(R"({"t":"monitor","n":300})", state, kAccessOpen, std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fake::posted().empty());
  EXPECT_NE(err.find("[link] ввод на защищённый стол не ушёл\n"), std::string::npos);
  EXPECT_NE(err.find(R"([link] не разобрал {"t":"monitor","n":300}: )"), std::string::npos) << err;
}

}  // namespace
}  // namespace tandro
