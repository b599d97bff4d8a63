#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "commands/input_event.h"
#include "commands/key_table.h"

namespace tandro::input {
namespace {

TEST(InputEvent, ParsesEveryVariant) {
  auto get = [](std::string_view text) {
    auto e = parse(text);
    EXPECT_TRUE(e) << text << ": " << (e ? "" : e.error().with_causes());
    return e.value_or(Event{Refresh{}});
  };
  auto m = std::get<Move>(get(R"({"t":"move","x":0.5,"y":1})"));
  EXPECT_EQ(m.x, 0.5);
  EXPECT_EQ(m.y, 1.0);
  auto d = std::get<Down>(get(R"({"t":"down","x":-0.5,"y":2,"btn":"back"})"));
  EXPECT_EQ(d.btn, "back");
  auto u = std::get<Up>(get(R"({"t":"up","x":0,"y":0,"btn":"left","ts":1})"));  // extra member ignored
  EXPECT_EQ(u.btn, "left");
  EXPECT_EQ(std::get<Wheel>(get(R"({"t":"wheel","x":0.1,"y":0.1,"dy":-250})")).dy, -250.0);
  auto k = std::get<Key>(get(R"({"t":"key","code":"ControlRight","down":true})"));
  EXPECT_EQ(k.code, "ControlRight");
  EXPECT_TRUE(k.down);
  EXPECT_EQ(std::get<Text>(get(R"({"t":"text","s":"Привет"})")).s, "Привет");
  EXPECT_TRUE(std::holds_alternative<Refresh>(get(R"({"t":"refresh"})")));
  EXPECT_TRUE(std::get<Caps>(get(R"({"t":"caps","video":true})")).video);
  EXPECT_EQ(std::get<Monitor>(get(R"({"t":"monitor","n":255})")).n, 255);
  EXPECT_TRUE(std::holds_alternative<Sas>(get(R"({"t":"sas"})")));
  EXPECT_TRUE(std::holds_alternative<Reboot>(get(R"({"t":"reboot"})")));
  EXPECT_EQ(std::get<Clipboard>(get(R"({"t":"clipboard","s":""})")).s, "");
  EXPECT_TRUE(std::holds_alternative<Keyframe>(get(R"({"t":"keyframe"})")));
}

TEST(InputEvent, RefusesWhatDoesNotFit) {
  const char* bad[] = {
      R"({"t":"monitor","n":300})",
      R"({"t":"monitor","n":-1})",
      R"({"t":"monitor","n":1.5})",
      R"({"t":"move","x":0.5})",
      R"({"t":"move","x":"0.5","y":0})",
      R"({"t":"key","code":"KeyA","down":1})",
      R"({"t":"caps"})",
      R"({"t":"text","s":null})",
      R"({"t":"fly"})",
      R"({"x":1})",
      R"({"t":7})",
      R"([1,2])",
      R"("move")",
      R"({"t":"move","x":0,)",
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(parse(text)) << text;
}

TEST(KeyTable, PhysicalKeysAndTheDeliberateExceptions) {
  struct Case {
    const char* code;
    std::optional<uint16_t> key;
  } cases[] = {
      {"KeyA", 0},          {"KeyM", 46},        {"Digit5", 23},      {"Backquote", 50},
      {"Enter", 36},        {"Return", 36},      {"Delete", 117},     {"ShiftRight", 60},
      {"AltRight", 58},     {"ControlRight", 59}, {"MetaRight", 55},  {"OSRight", 55},
      {"F1", 122},          {"F12", 111},        {"ArrowUp", 126},    {"PageDown", 121},
      {"NumpadEnter", std::nullopt}, {"Insert", std::nullopt}, {"F13", std::nullopt},
      {"ContextMenu", std::nullopt}, {"keya", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(virtual_key(c.code), c.key) << c.code;
}

TEST(KeyTable, WheelLines) {
  struct Case {
    double dy;
    int32_t lines;
  } cases[] = {
      {100, -3}, {-100, 3}, {-250, 7}, {250, -7}, {100000, -9}, {-100000, 9}, {0, 0}, {33, 0},
      {34, -1},  {std::numeric_limits<double>::infinity(), -9}, {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(wheel_lines(c.dy), c.lines) << c.dy;
}

}  // namespace
}  // namespace tandro::input
