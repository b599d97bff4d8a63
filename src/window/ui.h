// What the person at the computer sees of the agent: the console box at
// start-up and the session note.
//
// Contract of ui::show: called once by the run mode after the number and the
// code are known. It prints the console box on standard output; the code line
// appears only when standard output is a terminal, so the one-time code never
// lands in a log file. The code reaches no other line and no file from here.
//
// ui::set_note may be called from any thread; it prints "[ui] " + note when a
// note is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tandro::ui {

// The box's text, each line ending with a line feed; the code line only when
// `terminal`.
std::string console_box(std::string_view number, std::string_view code, bool terminal);

void show(std::string_view number, std::string_view code);

// The session note: given when a session is going on, nothing when none is.
void set_note(const std::optional<std::string>& note);

}  // namespace tandro::ui
