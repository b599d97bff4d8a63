// The operator event: one JSON text whose member "t" names the variant. The
// same type arrives by the relay, the reliable data channel and the local
// viewer server. Parsing is strict about the fields a variant needs (present,
// right type, "n" within 0..255) and ignores members it does not know.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace tandro::input {

struct Move { double x, y; };
struct Down { double x, y; std::string btn; };
struct Up { double x, y; std::string btn; };
struct Wheel { double x, y, dy; };
struct Key { std::string code; bool down; };
struct Text { std::string s; };
struct Refresh {};
struct Caps { bool video; };
struct Monitor { uint8_t n; };
struct Sas {};
struct Reboot {};
struct Clipboard { std::string s; };
struct Keyframe {};

using Event = std::variant<Move, Down, Up, Wheel, Key, Text, Refresh, Caps, Monitor, Sas, Reboot,
                           Clipboard, Keyframe>;

Result<Event> parse(std::string_view text);

// Whether the event acts on the pointer or keyboard (and so is injected).
bool is_injected(const Event& e);

}  // namespace tandro::input
