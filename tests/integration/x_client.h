// A small X client for tests: a connection of the test's own, windows that
// cover a part of the screen, drawing, and reading what the server delivers.
// It checks the platform code against the X server's own view.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace tandro::test {

struct XClient {
  Display* dpy = nullptr;

  explicit XClient(const std::string& display) : dpy(XOpenDisplay(display.c_str())) {}
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  ~XClient() {
    if (dpy) XCloseDisplay(dpy);
  }

  Window root() const { return DefaultRootWindow(dpy); }

  // Waits up to `timeout` for an event that `match` accepts, leaving the others queued.
  bool wait(XEvent& ev, const std::function<bool(const XEvent&)>& match,
            std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    struct Arg {
      const std::function<bool(const XEvent&)>* match;
    } arg{&match};
    auto pred = [](Display*, XEvent* e, XPointer p) -> Bool {
      return (*reinterpret_cast<Arg*>(p)->match)(*e) ? True : False;
    };
    for (;;) {
      if (XCheckIfEvent(dpy, &ev, pred, reinterpret_cast<XPointer>(&arg))) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      ::poll(&p, 1, int(std::min<long>(left.count(), 20)));
    }
  }

  // A mapped override-redirect window (no window manager moves it), black,
  // selecting `mask`; returns once the server has mapped it.
  Window cover(int x, int y, unsigned w, unsigned h, long mask = 0) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = BlackPixel(dpy, DefaultScreen(dpy));
    a.event_mask = mask | StructureNotifyMask | ExposureMask;
    Window win = XCreateWindow(dpy, root(), x, y, w, h, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    XMapRaised(dpy, win);
    XEvent ev;
    wait(ev, [&](const XEvent& e) { return e.type == Expose && e.xexpose.window == win; });
    XSync(dpy, False);
    return win;
  }

  // Fills a rectangle with 0xRRGGBB and waits until the server has drawn it.
  void fill(Window win, int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    GC gc = XCreateGC(dpy, win, 0, nullptr);
    XSetForeground(dpy, gc, rgb);
    XFillRectangle(dpy, win, gc, x, y, w, h);
    XFreeGC(dpy, gc);
    XSync(dpy, False);
  }

  // Puts an image of w x h pixels whose colour is pixel(x, y) (0xRRGGBB).
  void put(Window win, int x, int y, unsigned w, unsigned h,
           const std::function<unsigned long(unsigned, unsigned)>& pixel) {
    int screen = DefaultScreen(dpy);
    XImage* img = XCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap,
                               0, nullptr, w, h, 32, 0);
    img->data = static_cast<char*>(std::malloc(size_t(img->bytes_per_line) * h));
    for (unsigned j = 0; j < h; ++j)
      for (unsigned i = 0; i < w; ++i) XPutPixel(img, int(i), int(j), pixel(i, j));
    GC gc = XCreateGC(dpy, win, 0, nullptr);
    XPutImage(dpy, win, gc, img, 0, 0, x, y, w, h);
    XFreeGC(dpy, gc);
    XDestroyImage(img);
    XSync(dpy, False);
  }

  // Every event the server has sent so far.
  std::vector<XEvent> events() {
    XSync(dpy, False);
    std::vector<XEvent> out;
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      out.push_back(ev);
    }
    return out;
  }

  // The keysym the server's keymap has now in the keycode's first column.
  KeySym keysym(KeyCode code) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(dpy, code, 1, &per);
    KeySym s = syms && per > 0 ? syms[0] : NoSymbol;
    if (syms) XFree(syms);
    return s;
  }
};

}  // namespace tandro::test
