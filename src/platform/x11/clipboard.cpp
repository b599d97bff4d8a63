// The pasteboard as the X CLIPBOARD selection.
//
// Writing makes a hidden window of ours the selection's owner; a thread of
// its own then answers other clients' requests (TARGETS, TIMESTAMP,
// UTF8_STRING, STRING) from the text kept here, so the text stays available
// while the process lives. The change count grows with each of our writes
// and with each change of owner by someone else, which XFixes reports.
// Reading asks the owner to convert the selection to UTF8_STRING (then STRING)
// into a property of our window, following the INCR protocol for large texts.
//
// One connection serves all of it, under one lock: the calls of this file and
// the serving thread take turns.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <mutex>
#include <thread>

#include "core/text.h"
#include "platform/platform.h"
#include "platform/x11/connection.h"

namespace tandro::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long another client may take to answer one step of a transfer.
constexpr auto kAnswerTime = std::chrono::seconds(1);
// The most we read from another client.
constexpr size_t kMaxRead = 64u << 20;

struct Clipboard {
  x11::Connection conn;
  uint64_t ready = 0;  // the connection generation set up for
  Window window = 0;
  Atom clipboard = 0, utf8 = 0, targets = 0, timestamp = 0, incr = 0, property = 0, stamp = 0;
  int fixes_event = -1;
  bool own = false;  // our window owns the selection
  std::string text;  // what we serve while we own it
  Time taken = CurrentTime;
  int64_t count = 0;
  bool thread_started = false;
  int wake[2] = {-1, -1};
};

std::mutex mu;
Clipboard cb;

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Characters outside Latin-1 become '?'.
std::string utf8_to_latin1(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (int k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (s[i + k] & 0x3F);
    out += c < 0x100 ? char(c) : '?';
    i += len;
  }
  return out;
}

void serve(const XSelectionRequestEvent& req) {
  Display* dpy = cb.conn.dpy;
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = dpy;
  reply.requestor = req.requestor;
  reply.selection = req.selection;
  reply.target = req.target;
  reply.property = None;
  reply.time = req.time;
  // Requests from before we took the selection are not ours to answer.
  bool ours = cb.own && req.selection == cb.clipboard && req.owner == cb.window &&
              (req.time == CurrentTime || cb.taken == CurrentTime || req.time >= cb.taken);
  Atom property = req.property != None ? req.property : req.target;  // old clients send None
  if (ours) {
    long max_bytes = std::max(XExtendedMaxRequestSize(dpy), XMaxRequestSize(dpy)) * 4 - 64;
    if (req.target == cb.targets) {
      Atom list[] = {cb.targets, cb.timestamp, cb.utf8, XA_STRING};
      XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), 4);
      reply.property = property;
    } else if (req.target == cb.timestamp) {
      long t = long(cb.taken);
      XChangeProperty(dpy, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&t), 1);
      reply.property = property;
    } else if (req.target == cb.utf8 || req.target == XA_STRING) {
      std::string data = req.target == cb.utf8 ? cb.text : utf8_to_latin1(cb.text);
      // Texts too large for one request would need INCR; they are refused.
      if (long(data.size()) <= max_bytes) {
        XChangeProperty(dpy, req.requestor, property, req.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
        reply.property = property;
      }
    }
  }
  XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(dpy);
}

// Handles every event that has arrived. Holds mu.
void pump() {
  Display* dpy = cb.conn.dpy;
  while (!x11::broken(dpy) && XEventsQueued(dpy, QueuedAfterReading) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == SelectionRequest) {
      serve(ev.xselectionrequest);
    } else if (ev.type == SelectionClear && ev.xselectionclear.selection == cb.clipboard) {
      // A clear may arrive after we took the selection again; only a real
      // loss ends our text.
      if (XGetSelectionOwner(dpy, cb.clipboard) != cb.window) {
        cb.own = false;
        cb.text.clear();
      }
    } else if (cb.fixes_event >= 0 && ev.type == cb.fixes_event + XFixesSelectionNotify) {
      auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
      // Our own takes were counted when we wrote.
      if (n.selection == cb.clipboard && n.owner != cb.window) ++cb.count;
    }
  }
}

void wake_thread() {
  if (cb.wake[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(cb.wake[1], &b, 1);
  }
}

// Serves requests while nobody else holds the lock.
void serve_forever() {
  for (;;) {
    int fd = -1;
    {
      std::lock_guard lock(mu);
      if (cb.conn.dpy && !x11::broken(cb.conn.dpy)) {
        pump();
        fd = ConnectionNumber(cb.conn.dpy);
      }
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {cb.wake[0], POLLIN, 0}};
    ::poll(fds, 2, 250);
    char buf[64];
    while (::read(cb.wake[0], buf, sizeof buf) > 0) {
    }
  }
}

// Gets the connection, the window and the event selection ready. Holds mu.
bool connect() {
  if (!cb.thread_started) {
    if (::pipe2(cb.wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    std::thread(serve_forever).detach();
    cb.thread_started = true;
  }
  if (!x11::ensure(cb.conn)) return false;
  if (cb.ready == cb.conn.generation) return true;

  Display* dpy = cb.conn.dpy;
  // A new connection is a new desktop, or one that lost its clipboard with us.
  if (cb.ready != 0) ++cb.count;
  cb.own = false;
  cb.text.clear();
  Window root = DefaultRootWindow(dpy);
  cb.window = XCreateSimpleWindow(dpy, root, -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(dpy, cb.window, PropertyChangeMask);
  cb.clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  cb.utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  cb.targets = XInternAtom(dpy, "TARGETS", False);
  cb.timestamp = XInternAtom(dpy, "TIMESTAMP", False);
  cb.incr = XInternAtom(dpy, "INCR", False);
  cb.property = XInternAtom(dpy, "TANDRO_SELECTION", False);
  cb.stamp = XInternAtom(dpy, "TANDRO_TIME", False);
  int event_base, error_base, major = 5, minor = 0;
  cb.fixes_event = -1;
  if (XFixesQueryExtension(dpy, &event_base, &error_base) && XFixesQueryVersion(dpy, &major, &minor)) {
    cb.fixes_event = event_base;
    XFixesSelectSelectionInput(dpy, cb.window, cb.clipboard,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
  }
  XSync(dpy, False);
  if (x11::broken(dpy)) return false;
  cb.ready = cb.conn.generation;
  return true;
}

struct Match {
  int type;
  Atom atom;  // PropertyNotify: the property
};

Bool matches(Display*, XEvent* ev, XPointer arg) {
  auto* m = reinterpret_cast<Match*>(arg);
  if (ev->type != m->type) return False;
  if (m->type == SelectionNotify)
    return ev->xselection.requestor == cb.window && ev->xselection.selection == cb.clipboard;
  if (m->type == PropertyNotify)
    return ev->xproperty.window == cb.window && ev->xproperty.atom == m->atom &&
           ev->xproperty.state == PropertyNewValue;
  return False;
}

// Waits for one event of ours, leaving the others queued for pump().
bool wait_for(Match m, XEvent& ev) {
  Display* dpy = cb.conn.dpy;
  auto deadline = Clock::now() + kAnswerTime;
  for (;;) {
    if (x11::broken(dpy)) return false;
    if (XCheckIfEvent(dpy, &ev, matches, reinterpret_cast<XPointer>(&m))) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&fd, 1, int(std::min<long>(left.count(), 20)));
  }
}

// A server time stamp: the time of a zero-length change of our own property.
Time server_time() {
  Display* dpy = cb.conn.dpy;
  XChangeProperty(dpy, cb.window, cb.stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent ev;
  if (!wait_for({PropertyNotify, cb.stamp}, ev)) return CurrentTime;
  return ev.xproperty.time;
}

// Reads and deletes our property; none when it is missing.
std::optional<std::pair<Atom, std::string>> take_property() {
  Display* dpy = cb.conn.dpy;
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, cb.window, cb.property, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                         &format, &n, &after, &data) != Success ||
      type == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  std::string bytes;
  if (data && format == 8) bytes.assign(reinterpret_cast<char*>(data), n);
  if (data) XFree(data);
  return std::pair{type, std::move(bytes)};
}

// Asks the owner for the selection as `target`; none when it refuses.
std::optional<std::string> convert(Atom target) {
  Display* dpy = cb.conn.dpy;
  XDeleteProperty(dpy, cb.window, cb.property);
  XConvertSelection(dpy, cb.clipboard, target, cb.property, cb.window, CurrentTime);
  XEvent ev;
  if (!wait_for({SelectionNotify, 0}, ev) || ev.xselection.property == None) return std::nullopt;
  auto first = take_property();
  if (!first) return std::nullopt;
  if (first->first != cb.incr) {
    if (first->first != target) return std::nullopt;
    return std::move(first->second);
  }
  // INCR: deleting the property asked for the first piece; each piece comes as
  // a new value, and an empty one ends the text. A notice whose value we
  // already took (the INCR value's own, or a piece read early) finds no
  // property and is skipped.
  std::string all;
  for (;;) {
    if (!wait_for({PropertyNotify, cb.property}, ev)) return std::nullopt;
    auto piece = take_property();
    if (!piece) continue;
    if (piece->second.empty()) break;
    all += piece->second;
    if (all.size() > kMaxRead) return std::nullopt;
  }
  return all;
}

}  // namespace

int64_t pasteboard_change_count() {
  std::lock_guard lock(mu);
  if (connect()) {
    // Everything the server has reported up to now is counted.
    XSync(cb.conn.dpy, False);
    pump();
    wake_thread();
  }
  return cb.count;
}

std::optional<std::string> pasteboard_text() {
  std::lock_guard lock(mu);
  if (!connect()) return std::nullopt;
  Display* dpy = cb.conn.dpy;
  pump();
  std::optional<std::string> out;
  Window owner = XGetSelectionOwner(dpy, cb.clipboard);
  if (owner == cb.window) {
    if (cb.own) out = cb.text;
  } else if (owner != None) {
    out = convert(cb.utf8);
    if (out) {
      out = text::lossy_utf8(*out);
    } else if ((out = convert(XA_STRING))) {
      out = latin1_to_utf8(*out);
    }
  }
  wake_thread();  // events that arrived meanwhile are waiting in the queue
  return out;
}

Result<void> pasteboard_write_text(std::string_view text) {
  std::lock_guard lock(mu);
  if (!connect()) {
    std::string name = x11::display_name();
    if (name.empty()) return fail("X-дисплей не задан (переменная DISPLAY пуста)");
    return fail("X-дисплей {} не открылся", name);
  }
  Display* dpy = cb.conn.dpy;
  pump();
  Time t = server_time();
  XSetSelectionOwner(dpy, cb.clipboard, cb.window, t);
  bool taken = XGetSelectionOwner(dpy, cb.clipboard) == cb.window && !x11::broken(dpy);
  wake_thread();
  if (!taken) return fail("X-сервер не отдал буфер обмена");
  cb.own = true;
  cb.text = std::string(text);
  cb.taken = t;
  ++cb.count;
  return {};
}

}  // namespace tandro::platform
