#include "commands/key_table.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tandro::input {
namespace {

constexpr std::pair<std::string_view, uint16_t> kKeys[] = {
    // Letters
    {"KeyA", 0}, {"KeyS", 1}, {"KeyD", 2}, {"KeyF", 3}, {"KeyH", 4}, {"KeyG", 5}, {"KeyZ", 6},
    {"KeyX", 7}, {"KeyC", 8}, {"KeyV", 9}, {"KeyB", 11}, {"KeyQ", 12}, {"KeyW", 13}, {"KeyE", 14},
    {"KeyR", 15}, {"KeyY", 16}, {"KeyT", 17}, {"KeyO", 31}, {"KeyU", 32}, {"KeyI", 34}, {"KeyP", 35},
    {"KeyL", 37}, {"KeyJ", 38}, {"KeyK", 40}, {"KeyN", 45}, {"KeyM", 46},
    // Digits
    {"Digit1", 18}, {"Digit2", 19}, {"Digit3", 20}, {"Digit4", 21}, {"Digit6", 22}, {"Digit5", 23},
    {"Digit9", 25}, {"Digit7", 26}, {"Digit8", 28}, {"Digit0", 29},
    // Punctuation
    {"Equal", 24}, {"Minus", 27}, {"BracketRight", 30}, {"BracketLeft", 33}, {"Quote", 39},
    {"Semicolon", 41}, {"Backslash", 42}, {"Comma", 43}, {"Slash", 44}, {"Period", 47}, {"Backquote", 50},
    // Editing
    {"Enter", 36}, {"Return", 36}, {"Tab", 48}, {"Space", 49}, {"Backspace", 51}, {"Escape", 53},
    {"Delete", 117},
    // Modifiers: the right-hand Option, Control and Command press the left-hand ones.
    {"MetaLeft", 55}, {"MetaRight", 55}, {"OSLeft", 55}, {"OSRight", 55}, {"ShiftLeft", 56},
    {"CapsLock", 57}, {"AltLeft", 58}, {"AltRight", 58}, {"ControlLeft", 59}, {"ControlRight", 59},
    {"ShiftRight", 60},
    // Function keys
    {"F1", 122}, {"F2", 120}, {"F3", 99}, {"F4", 118}, {"F5", 96}, {"F6", 97}, {"F7", 98}, {"F8", 100},
    {"F9", 101}, {"F10", 109}, {"F11", 103}, {"F12", 111},
    // Navigation
    {"Home", 115}, {"PageUp", 116}, {"End", 119}, {"PageDown", 121}, {"ArrowLeft", 123},
    {"ArrowRight", 124}, {"ArrowDown", 125}, {"ArrowUp", 126},
};

}  // namespace

std::optional<uint16_t> virtual_key(std::string_view code) {
  for (const auto& [name, key] : kKeys) {
    if (name == code) return key;
  }
  return std::nullopt;
}

int32_t wheel_lines(double dy) {
  if (std::isnan(dy)) return 0;
  const double lines = std::trunc(-3.0 * std::clamp(dy / 100.0, -3.0, 3.0));
  // The clamp bounds it to ±9, so the conversion cannot overflow.
  return static_cast<int32_t>(lines);
}

}  // namespace tandro::input
