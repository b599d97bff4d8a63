// Browser key codes (KeyboardEvent.code) to macOS virtual key numbers, and
// the wheel arithmetic: the operator's page speaks the browser's terms, the
// platform layer speaks the Mac's.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tandro::input {

// The virtual key of the same physical key on an ANSI keyboard. Right-hand
// Option, Control and Command deliberately map to their left-hand keys, and
// "Return" is an alias of "Enter". Nothing for codes outside the table
// (keypad keys, Insert, F13 and above, ContextMenu ...).
std::optional<uint16_t> virtual_key(std::string_view code);

// Lines to scroll for a browser deltaY: truncate(-3 * clamp(dy / 100, -3, 3)),
// 0 for NaN. Positive dy (scroll down) gives negative lines.
int32_t wheel_lines(double dy);

}  // namespace tandro::input
