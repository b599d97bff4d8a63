// Injecting the operator's events into the desktop, and the gate that decides
// whether an event from an operator's session may act at all.
//
// Pointer positions arrive as fractions of the picture the viewer shows and
// are mapped onto the capture area: the bounds of the display the capture
// loop has open, or the main display before it has opened one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/input_event.h"
#include "agent/app_state.h"
#include "platform/platform.h"

namespace tandro::input {

struct Area {
  int32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Area&, const Area&) = default;
};

// The capture area (process-wide, under its own mutex). The capture loop sets
// it from the bounds of the display it opens, saturating each value to 32 bits
// (NaN gives 0).
void set_area(const platform::Bounds& bounds);
std::optional<Area> area();
void clear_area();

// The platform's number of a button named by the viewer (macOS numbering: 0
// left, 1 right, 2 middle); any other name is the left button.
uint32_t button_number(const std::string& btn);

// Injects Move, Down, Up, Wheel, Key and Text; every other variant is ignored.
void apply(const Event& event);

}  // namespace tandro::input

namespace tandro::input::mac_input {

// Fractions of the picture to a point in global desktop coordinates.
platform::Point точка(double x, double y);

}  // namespace tandro::input::mac_input

namespace tandro {

// The watcher's access state that lets an operator act.
inline constexpr uint8_t kAccessOpen = 2;

// An event from an operator's session (relay or direct channel). Whether the
// session is open is decided once, before parsing; only "caps" acts before it
// is. Parse failures are logged as "[link] не разобрал {text}: {error}".
// Pointer, wheel, key and text events go to `inject` when given (the
// caller's injector queue), else straight to the desktop.
void apply_operator_input(std::string_view text, const AppState& state, uint8_t access,
                          const std::optional<std::string>& operator_id,
                          const std::function<void(input::Event)>& inject = {});

}  // namespace tandro
