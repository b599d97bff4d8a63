#include "platform/x11/connection.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace tandro::platform::x11 {
namespace {

struct Slot {
  Display* dpy = nullptr;
  int first_error = 0;
  bool broken = false;
};

std::mutex slots_mu;
std::vector<Slot> slots;  // one per open connection

Slot* find(Display* dpy) {
  for (auto& s : slots)
    if (s.dpy == dpy) return &s;
  return nullptr;
}

int on_error(Display* dpy, XErrorEvent* e) {
  std::lock_guard lock(slots_mu);
  if (Slot* s = find(dpy); s && s->first_error == 0) s->first_error = e->error_code;
  return 0;
}

int on_io_error(Display*) { return 0; }

// Called instead of exit() when a connection is lost; Xlib marks the display
// dead and returns from the call that noticed.
void on_io_exit(Display* dpy, void*) {
  std::lock_guard lock(slots_mu);
  if (Slot* s = find(dpy)) s->broken = true;
}

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A write to a server that has gone must fail, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    XInitThreads();
    XSetErrorHandler(on_error);
    XSetIOErrorHandler(on_io_error);
  });
}

}  // namespace

std::string display_name() {
  const char* env = std::getenv("DISPLAY");
  return env ? env : "";
}

bool open(Connection& c) {
  if (c.dpy) return true;
  std::string name = display_name();
  if (name.empty()) return false;
  init_once();
  Display* dpy = XOpenDisplay(name.c_str());
  if (!dpy) return false;
  {
    std::lock_guard lock(slots_mu);
    slots.push_back({dpy, 0, false});
  }
  XSetIOErrorExitHandler(dpy, on_io_exit, nullptr);
  c.dpy = dpy;
  c.name = std::move(name);
  ++c.generation;
  return true;
}

bool ensure(Connection& c) {
  bool same = c.dpy && c.name == display_name();
  // Reading what has arrived notices a server that has gone (end of file),
  // so that the connection is replaced now rather than failing this call.
  if (same && !broken(c.dpy)) XEventsQueued(c.dpy, QueuedAfterReading);
  if (c.dpy && (!same || broken(c.dpy))) close(c);
  return open(c);
}

void close(Connection& c) {
  if (!c.dpy) return;
  if (broken(c.dpy)) {
    // Xlib leaves a lost connection locked by the thread that noticed the
    // loss; any other thread touching it would wait forever. So it is never
    // touched again: its socket is closed and its memory left behind.
    ::close(ConnectionNumber(c.dpy));
  } else {
    XCloseDisplay(c.dpy);
  }
  {
    std::lock_guard lock(slots_mu);
    std::erase_if(slots, [&](const Slot& s) { return s.dpy == c.dpy; });
  }
  c.dpy = nullptr;
}

bool broken(Display* dpy) {
  std::lock_guard lock(slots_mu);
  Slot* s = find(dpy);
  return s && s->broken;
}

void trap_begin(Display* dpy) {
  std::lock_guard lock(slots_mu);
  if (Slot* s = find(dpy)) s->first_error = 0;
}

int trap_end(Display* dpy, bool sync) {
  if (sync && !broken(dpy)) XSync(dpy, False);
  std::lock_guard lock(slots_mu);
  Slot* s = find(dpy);
  if (!s) return 0;
  if (s->broken && s->first_error == 0) return -1;
  return std::exchange(s->first_error, 0);
}

std::string error_text(Display* dpy, int code) {
  if (code < 0) return "соединение с X-сервером оборвалось";
  char buf[128] = {};
  XGetErrorText(dpy, code, buf, sizeof buf);
  return buf;
}

}  // namespace tandro::platform::x11
