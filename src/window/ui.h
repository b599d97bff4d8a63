// What the person at the computer sees of the agent: the console box at
// start-up, the window state and the agent's own window process.
//
// Contract of ui::show: called once by the run mode after the number and the
// code are known. It prints the console box on standard output (the code line
// only when standard output is a terminal, so the one-time code never lands in
// a log file), resets the window state for this run (number, code, version,
// organisation, password flag; no session, no file note), empties the session
// note and starts the window process ("--window"), which reads the code from
// the state file (0600 in a 0700 directory), never from its command line.
//
// ui::set_note and ui::set_file_note may be called from any thread; each
// prints "[ui] " + its text and changes its own fields of the state file
// without touching the others.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tandro::ui {

// The box's text, each line ending with a line feed; the code line only when
// `terminal`.
std::string console_box(std::string_view number, std::string_view code, bool terminal);

void show(std::string_view number, std::string_view code);

// The state part of show: this run's identity fields, no session, no file
// note, an empty session note.
void сбросить_состояние(std::string_view number, std::string_view code);

// The session note: given when a session is going on, nothing when none is.
void set_note(const std::optional<std::string>& note);

// Writes "session-note" in the window directory with exactly these bytes.
void записать_состояние_сеанса(std::string_view text);

}  // namespace tandro::ui
