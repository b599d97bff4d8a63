// Driving the window process's page in tests. The window runs a script put
// into its probe folder (TANDRO_TEST_PAGE_PROBE) in its page and answers with
// the view's address and the script's value; the X side (the toplevel, its
// map state, the CLIPBOARD) is read through the test's own X connection.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "x_client.h"

namespace tandro::test {

struct PageAnswer {
  std::string uri;
  nlohmann::json value;  // null when the script gave nothing or failed
  std::string error;
};

// Runs `script` in the page shown now; nothing when the window did not answer
// within the limit.
inline std::optional<PageAnswer> ask_page(const std::filesystem::path& probe, const std::string& script,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::error_code ec;
  std::filesystem::remove(probe / "probe.out", ec);
  if (!files::write_atomic(probe / "probe.js", script)) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto text = files::read(probe / "probe.out")) {
      auto j = nlohmann::json::parse(*text, nullptr, false);
      if (j.is_discarded()) return std::nullopt;
      PageAnswer a;
      a.uri = j.value("uri", "");
      a.error = j.value("error", "");
      if (j.contains("value")) a.value = nlohmann::json::parse(j["value"].get<std::string>(), nullptr, false);
      return a;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// Asks again and again until `good` accepts an answer; the last answer, or
// nothing when none came in time.
template <typename Pred>
std::optional<PageAnswer> wait_page(const std::filesystem::path& probe, const std::string& script, Pred good,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::optional<PageAnswer> last;
  while (std::chrono::steady_clock::now() < end) {
    last = ask_page(probe, script, std::chrono::milliseconds(5000));
    if (last && good(*last)) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// The toplevel window whose name is `title`, or None.
inline Window find_toplevel(XClient& c, const std::string& title) {
  Window root_ret, parent;
  Window* kids = nullptr;
  unsigned n = 0;
  Window found = None;
  if (!XQueryTree(c.dpy, c.root(), &root_ret, &parent, &kids, &n)) return None;
  for (unsigned i = 0; i < n && found == None; ++i) {
    char* name = nullptr;
    if (XFetchName(c.dpy, kids[i], &name) && name) {
      if (title == name) found = kids[i];
      XFree(name);
    }
  }
  if (kids) XFree(kids);
  return found;
}

inline bool viewable(XClient& c, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(c.dpy, w, &a) && a.map_state == IsViewable;
}

// What a window manager sends when the person clicks the close button.
inline void press_close(XClient& c, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(c.dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(c.dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(c.dpy, w, False, NoEventMask, &ev);
  XFlush(c.dpy);
}

// The text on the CLIPBOARD as an X application pastes it; nothing when
// nobody holds the clipboard.
inline std::optional<std::string> paste(XClient& c) {
  Window win = XCreateSimpleWindow(c.dpy, c.root(), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(c.dpy, "CLIPBOARD", False), prop = XInternAtom(c.dpy, "PASTED", False);
  XConvertSelection(c.dpy, clipboard, XInternAtom(c.dpy, "UTF8_STRING", False), prop, win, CurrentTime);
  XEvent ev;
  std::optional<std::string> out;
  if (c.wait(ev, [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == win; }) &&
      ev.xselection.property != None) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(c.dpy, win, prop, 0, 1 << 24, True, AnyPropertyType, &type, &format, &n, &after, &data);
    if (data && format == 8) out = std::string(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
  }
  XDestroyWindow(c.dpy, win);
  return out;
}

// A web site of its own on a loopback port: every request gets `page`.
class LoopbackSite {
 public:
  explicit LoopbackSite(std::string page) : page_(std::move(page)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[8192];
        (void)::read(c, buf, sizeof buf);
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                            std::to_string(page_.size()) + "\r\nConnection: close\r\n\r\n" + page_;
        (void)::write(c, reply.data(), reply.size());
        ::close(c);
      }
    });
  }
  ~LoopbackSite() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string page_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tandro::test
