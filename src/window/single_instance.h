// One agent per user. The running agent holds an advisory lock on "lock" in
// the window directory for its whole life; a second start by the person asks
// the running agent's window to come forward by writing "raise", which the
// window consumes.
#pragma once

namespace tandro::ui {

// Takes the single-instance lock. True when this process now holds it, or when
// no lock is possible at all (no HOME, the file cannot be opened).
bool занять_место();

// Writes "raise" and waits up to 30 × 50 ms for the window to remove it.
bool поднять_окно();

enum class StartKind {
  person,      // no service-start flag
  autostart,   // "--autostart": the login service
  background,  // "--service", "--secure-helper", "--session-helper"
};

// The start-up rule per kind of start. Returns true when this start goes on as
// the agent; false when it must end with status 0 (another agent runs).
bool take_place_at_start(StartKind kind);

}  // namespace tandro::ui
