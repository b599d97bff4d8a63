// Connections to the X server named by $DISPLAY, one per concern, and the
// process-wide Xlib error handling they need.
//
// Xlib's default handlers end the process on any protocol error and on a lost
// connection. Here protocol errors are recorded per connection (and read back
// through a trap where a call wants to know), and a lost connection is marked
// broken instead; the owner reopens it on next use. SIGPIPE is ignored in the
// process, so that writing to a server that has gone fails instead of ending it. A Connection is not
// thread-safe: each owner guards its own with a lock.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>

namespace tandro::platform::x11 {

struct Connection {
  Display* dpy = nullptr;
  std::string name;         // the $DISPLAY it was opened for
  uint64_t generation = 0;  // grows with every (re)open, so owners can set up again
};

// The current $DISPLAY, or "" when unset.
std::string display_name();

// Makes the connection usable: opens it, or reopens it when it broke, its
// server has gone or $DISPLAY changed. False when no X server can be reached.
// Events that have arrived are read into the connection's queue.
bool ensure(Connection& c);
// Opens without reopening: false when $DISPLAY is unset or cannot be reached.
bool open(Connection& c);
void close(Connection& c);
// The connection was lost; nothing may be asked of it but close().
bool broken(Display* dpy);

// Collects the protocol errors of one sequence of calls:
//   trap_begin(dpy); XFoo(...); int code = trap_end(dpy);
// trap_end waits for the server (XSync) unless `sync` is false, and returns
// the first error code seen since trap_begin (0: none).
void trap_begin(Display* dpy);
int trap_end(Display* dpy, bool sync = true);
// The error code's name as Xlib tells it.
std::string error_text(Display* dpy, int code);

}  // namespace tandro::platform::x11
