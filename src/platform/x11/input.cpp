// Posting pointer, wheel, key and text events through XTEST, on a connection
// of its own under one lock.
//
// Text is typed through spare keycodes (keycodes the keymap leaves empty):
// each character's keysym is put on a spare keycode, which is then pressed and
// released. That types any character whatever the keyboard layout. A client
// reads the keymap when it handles the key event, which may be a little later,
// so a spare is given a new keysym only when it has not been pressed for a
// while; a character typed again reuses its spare without touching the keymap.
// The spares keep their last keysyms afterwards: they have no physical key, so
// nothing else can press them.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "core/text.h"
#include "platform/platform.h"
#include "platform/x11/connection.h"
#include "platform/x11/keys.h"

namespace tandro::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a spare keycode must rest before it gets another keysym.
constexpr auto kSettle = std::chrono::milliseconds(30);

struct Spare {
  KeyCode code = 0;
  KeySym sym = NoSymbol;  // what we put there; NoSymbol: still empty
  Clock::time_point used{};
  bool held = false;  // pressed by post_key and not yet released
};

struct Input {
  x11::Connection conn;
  uint64_t ready = 0;  // the connection generation set up for
  bool xtest = false;
  bool xkb = false;  // the server's keycode map names its keys
  int min = 0, max = 0, per = 0;
  std::vector<KeySym> map;  // the keymap, (max - min + 1) rows of `per` keysyms
  std::vector<Spare> spares;
};

std::mutex mu;
Input in;

KeySym sym_at(int code, int column) { return in.map[size_t(code - in.min) * in.per + column]; }

// Reads the keymap and works out which keycodes are spare: empty ones, and
// ours that still hold what we put there.
void read_keymap() {
  Display* dpy = in.conn.dpy;
  XDisplayKeycodes(dpy, &in.min, &in.max);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(dpy, KeyCode(in.min), in.max - in.min + 1, &per);
  if (!syms || per <= 0) {
    if (syms) XFree(syms);
    in.map.clear();
    in.per = 0;
    in.spares.clear();
    return;
  }
  in.per = per;
  in.map.assign(syms, syms + size_t(in.max - in.min + 1) * per);
  XFree(syms);

  std::vector<Spare> spares;
  for (int code = in.min; code <= in.max; ++code) {
    bool empty = true;
    for (int c = 0; c < per; ++c) empty = empty && sym_at(code, c) == NoSymbol;
    Spare* known = nullptr;
    for (auto& s : in.spares)
      if (s.code == code) known = &s;
    if (empty) {
      Spare s{KeyCode(code), NoSymbol, known ? known->used : Clock::time_point{}, false};
      spares.push_back(s);
    } else if (known && known->sym != NoSymbol && sym_at(code, 0) == known->sym) {
      // The server may repeat a one-group key in the columns of the other
      // groups: ours holds our keysym or nothing in every column.
      bool ours = true;
      for (int c = 1; c < per; ++c) ours = ours && (sym_at(code, c) == known->sym || sym_at(code, c) == NoSymbol);
      if (ours) spares.push_back(*known);
    }
  }
  in.spares = std::move(spares);
}

bool is_spare(int code) {
  for (const auto& s : in.spares)
    if (s.code == code) return true;
  return false;
}

// The keycode that carries the keysym in the keymap (the spares aside),
// preferring the unshifted column; 0 when none does.
KeyCode keycode_for(KeySym sym) {
  for (int c = 0; c < in.per; ++c)
    for (int code = in.min; code <= in.max; ++code)
      if (sym_at(code, c) == sym && !is_spare(code)) return KeyCode(code);
  return 0;
}

// The keycode at the place the XKB key name stands for (aliases included),
// read from the server's keycode map, so that a key goes to the same place
// whatever layout is selected; 0 when the server has no XKB or no such key.
KeyCode keycode_at(Display* dpy, const char* name) {
  if (!in.xkb || name == nullptr) return 0;
  XkbDescPtr desc = XkbGetMap(dpy, 0, XkbUseCoreKbd);
  if (!desc) return 0;
  KeyCode found = 0;
  // A server answering while its keymap changes may leave the names out.
  if (XkbGetNames(dpy, XkbKeyNamesMask | XkbKeyAliasesMask, desc) == Success && desc->names &&
      desc->names->keys) {
    auto is = [&](const char* key_name) { return std::strncmp(key_name, name, XkbKeyNameLength) == 0; };
    auto lookup = [&](auto&& matches) -> KeyCode {
      for (int code = desc->min_key_code; code <= desc->max_key_code; ++code)
        if (matches(desc->names->keys[code].name)) return KeyCode(code);
      return 0;
    };
    found = lookup(is);
    for (int i = 0; !found && desc->names->key_aliases && i < desc->names->num_key_aliases; ++i) {
      const XkbKeyAliasRec& alias = desc->names->key_aliases[i];
      if (is(alias.alias)) {
        found = lookup([&](const char* key_name) { return std::strncmp(key_name, alias.real, XkbKeyNameLength) == 0; });
      }
    }
  }
  XkbFreeKeyboard(desc, XkbAllComponentsMask, True);
  return found;
}

// A spare keycode that types `sym`: one that already does, else the one
// rested longest, given the keysym. Null when every spare is held down.
Spare* spare_for(KeySym sym) {
  Spare* oldest = nullptr;
  for (auto& s : in.spares) {
    if (s.held) continue;
    if (s.sym == sym) return &s;
    if (!oldest || s.used < oldest->used) oldest = &s;
  }
  if (!oldest) return nullptr;
  Display* dpy = in.conn.dpy;
  if (auto since = Clock::now() - oldest->used; since < kSettle) {
    XSync(dpy, False);
    std::this_thread::sleep_for(kSettle - since);
  }
  KeySym pair[2] = {sym, sym};  // the same with and without Shift
  XChangeKeyboardMapping(dpy, oldest->code, 2, pair, 1);
  oldest->sym = sym;
  return oldest;
}

// Takes the lock's connection to a usable state; an error when it cannot.
Result<Display*> connect() {
  if (!x11::ensure(in.conn)) {
    std::string name = x11::display_name();
    if (name.empty()) return fail("X-дисплей не задан (переменная DISPLAY пуста)");
    return fail("X-дисплей {} не открылся", name);
  }
  Display* dpy = in.conn.dpy;
  if (in.ready != in.conn.generation) {
    int event_base, error_base, major, minor;
    in.xtest = XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor);
    // Let posted events through even while another client grabs the server.
    if (in.xtest) XTestGrabControl(dpy, True);
    int opcode = 0, xkb_event = 0, xkb_error = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
    in.xkb = XkbQueryExtension(dpy, &opcode, &xkb_event, &xkb_error, &xkb_major, &xkb_minor);
    in.spares.clear();
    in.ready = in.conn.generation;
  }
  if (!in.xtest) return fail("у X-сервера нет расширения XTEST");
  // Nothing is read from this connection; drop whatever the server sent.
  while (XEventsQueued(dpy, QueuedAfterReading) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
  }
  x11::trap_begin(dpy);
  return dpy;
}

// Waits until the server has taken the events and reports its complaints.
Result<void> finish(Display* dpy) {
  if (int error = x11::trap_end(dpy)) return fail("X-сервер не принял событие: {}", x11::error_text(dpy, error));
  return {};
}

int coordinate(double v) {
  if (std::isnan(v)) return 0;
  // X coordinates are 16-bit on the wire.
  return int(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

void move_to(Display* dpy, Point at) {
  XTestFakeMotionEvent(dpy, DefaultScreen(dpy), coordinate(at.x), coordinate(at.y), CurrentTime);
}

void click(Display* dpy, unsigned int button, int32_t times) {
  for (int32_t i = 0; i < times; ++i) {
    XTestFakeButtonEvent(dpy, button, True, CurrentTime);
    XTestFakeButtonEvent(dpy, button, False, CurrentTime);
  }
}

// UTF-8 (already made valid) to code points.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (int k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (s[i + k] & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

}  // namespace

Result<void> post_pointer_move(Point at) {
  std::lock_guard lock(mu);
  auto dpy = connect();
  if (!dpy) return fail_with(dpy.error());
  move_to(*dpy, at);
  return finish(*dpy);
}

Result<void> post_pointer_button(Point at, uint32_t button, bool down) {
  // macOS numbers left, right, middle as 0, 1, 2; X as 1, 3, 2. The further
  // buttons (back, forward ...) are X's 8 and up.
  unsigned int x_button = button == 0 ? 1 : button == 1 ? 3 : button == 2 ? 2 : button + 5;
  if (button > 250) return fail("кнопки {} нет", button);
  std::lock_guard lock(mu);
  auto dpy = connect();
  if (!dpy) return fail_with(dpy.error());
  move_to(*dpy, at);
  XTestFakeButtonEvent(*dpy, x_button, down, CurrentTime);
  return finish(*dpy);
}

Result<void> post_scroll(int32_t vertical_lines, int32_t horizontal_lines) {
  std::lock_guard lock(mu);
  auto dpy = connect();
  if (!dpy) return fail_with(dpy.error());
  // X wheels are buttons: 4 up, 5 down, 6 left, 7 right; one click a line.
  auto magnitude = [](int32_t v) { return v == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max() : std::abs(v); };
  click(*dpy, vertical_lines > 0 ? 4 : 5, magnitude(vertical_lines));
  click(*dpy, horizontal_lines > 0 ? 6 : 7, magnitude(horizontal_lines));
  return finish(*dpy);
}

Result<void> post_key(uint16_t virtual_key, bool down) {
  KeySym sym = x11::keysym_for_virtual_key(virtual_key);
  if (sym == NoSymbol) return fail("клавише {} нечего соответствовать", virtual_key);
  std::lock_guard lock(mu);
  auto dpy = connect();
  if (!dpy) return fail_with(dpy.error());
  read_keymap();

  KeyCode code = 0;
  for (auto& s : in.spares)
    if (s.held && s.sym == sym) {
      code = s.code;
      s.held = down;
    }
  // By place first; by what a US keyboard prints there only without XKB.
  if (!code) code = keycode_at(*dpy, x11::xkb_name_for_virtual_key(virtual_key));
  if (!code) code = keycode_for(sym);
  if (!code) {
    // The layout has no such key: put it on a spare, kept until released.
    Spare* s = spare_for(sym);
    if (!s) return fail("нет свободного кода клавиши");
    s->held = down;
    s->used = Clock::now();
    code = s->code;
  }
  XTestFakeKeyEvent(*dpy, code, down, CurrentTime);
  return finish(*dpy);
}

Result<void> post_text(std::string_view text) {
  std::u32string chars = decode(text::lossy_utf8(text));
  std::lock_guard lock(mu);
  auto dpy = connect();
  if (!dpy) return fail_with(dpy.error());
  read_keymap();
  if (in.spares.empty() && !chars.empty()) {
    x11::trap_end(*dpy, false);
    return fail("в раскладке нет свободного кода клавиши для набора текста");
  }
  for (size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == U'\r' && i + 1 < chars.size() && chars[i + 1] == U'\n') continue;
    KeySym sym = x11::keysym_for_char(chars[i]);
    if (sym == NoSymbol) continue;
    Spare* s = spare_for(sym);
    if (!s) {
      x11::trap_end(*dpy);
      return fail("все свободные коды клавиш заняты нажатыми клавишами");
    }
    XTestFakeKeyEvent(*dpy, s->code, True, CurrentTime);
    XTestFakeKeyEvent(*dpy, s->code, False, CurrentTime);
    s->used = Clock::now();
  }
  return finish(*dpy);
}

}  // namespace tandro::platform
