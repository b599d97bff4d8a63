// The clipboard roads against a private Xvfb: what another X client copies
// reaches the watcher, what the operator sends reaches other X clients and is
// not sent back.
// GoogleTest first: Xlib's macros (None, Bool, Status ...) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "commands/clipboard.h"
#include "places/journal.h"
#include "platform/platform.h"
#include "x_client.h"
#include "xvfb.h"

namespace tandro {
namespace {

using test::XClient;

// Repeats the Cyrillic letter n times. Each letter is two bytes in UTF-8, so ж(150000) is 300000
// bytes.
std::string ж(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "ж";
  return s;
}

// Checks and strips the clipboard record's header: tag 13, then the length as four bytes, most
// significant first. For "ab" the record is 13,0,0,0,2,'a','b'. The checks are EXPECTs, so a
// record with a wrong length still returns everything after its fifth byte.
std::string text_of(const Bytes& record) {
  // [13][length u32][text]
  EXPECT_GE(record.size(), 5u);
  EXPECT_EQ(record[0], 13);
  const uint32_t n = (uint32_t(record[1]) << 24) | (uint32_t(record[2]) << 16) | (uint32_t(record[3]) << 8) | record[4];
  EXPECT_EQ(record.size(), 5u + n);
  return std::string(record.begin() + 5, record.end());
}

// An X application that copies: owns CLIPBOARD and serves `text` as
// UTF8_STRING (in INCR pieces of 64 KiB when longer), or only an image type.
struct Copier {
  XClient c;
  // The text served for UTF8_STRING; image_only offers image/png instead and refuses text.
  std::string text;
  bool image_only;
  Window win = 0;
  Atom clipboard, utf8, targets, incr, png;
  std::atomic<bool> stop{false};
  std::thread thread;
  // sending_to, sending_prop and sent describe the one INCR transfer in progress; a new long
  // request restarts them.
  Window sending_to = 0;
  Atom sending_prop = 0;
  size_t sent = 0;
  // Texts up to this size go in a single property; longer ones are sent by INCR in pieces of this
  // size.
  static constexpr size_t kPiece = 64 * 1024;

  // Takes CLIPBOARD ownership and syncs before starting the thread, so the owner change is on the
  // server when the constructor returns. From then on only the thread uses the connection.
  Copier(const std::string& display, std::string t, bool image = false)
      : c(display), text(std::move(t)), image_only(image) {
    clipboard = XInternAtom(c.dpy, "CLIPBOARD", False);
    utf8 = XInternAtom(c.dpy, "UTF8_STRING", False);
    targets = XInternAtom(c.dpy, "TARGETS", False);
    incr = XInternAtom(c.dpy, "INCR", False);
    png = XInternAtom(c.dpy, "image/png", False);
    win = XCreateSimpleWindow(c.dpy, c.root(), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(c.dpy, clipboard, win, CurrentTime);
    XSync(c.dpy, False);
    thread = std::thread([this] { run(); });
  }
  // Setting stop ends the run loop within one 20 ms poll; join then waits for the thread.
  ~Copier() {
    stop = true;
    thread.join();
  }

  // Handles every queued event, then polls the socket for up to 20 ms, so stop is rechecked at
  // least that often.
  void run() {
    while (!stop) {
      while (XPending(c.dpy)) {
        XEvent ev;
        XNextEvent(c.dpy, &ev);
        if (ev.type == SelectionRequest) answer(ev.xselectionrequest);
        if (ev.type == PropertyNotify && ev.xproperty.window == sending_to && ev.xproperty.atom == sending_prop &&
            ev.xproperty.state == PropertyDelete)
          next_piece();
      }
      pollfd p{ConnectionNumber(c.dpy), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }

  // The reply mirrors the request. A property of None in it tells the requestor that the target
  // was refused.
  void answer(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = r.requestor, reply.selection = r.selection, reply.target = r.target;
    reply.time = r.time, reply.property = r.property;
    if (r.target == targets) {
      // TARGETS lists itself and one data type: image/png when image_only, otherwise UTF8_STRING.
      Atom list[] = {targets, image_only ? png : utf8};
      XChangeProperty(c.dpy, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), 2);
    } else if (image_only && r.target == png) {
      // A short image/png payload whose content is never checked.
      const unsigned char bytes[] = {0x89, 'P', 'N', 'G'};
      XChangeProperty(c.dpy, r.requestor, r.property, png, 8, PropModeReplace, bytes, 4);
    } else if (!image_only && r.target == utf8 && text.size() <= kPiece) {
      XChangeProperty(c.dpy, r.requestor, r.property, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    } else if (!image_only && r.target == utf8) {
      // Watching the requestor's window lets the copier see each PropertyDelete, which is the
      // requestor's request for the next piece.
      XSelectInput(c.dpy, r.requestor, PropertyChangeMask);
      sending_to = r.requestor, sending_prop = r.property, sent = 0;
      long size = long(text.size());
      // The INCR property carries only the total size; the data follows in next_piece.
      XChangeProperty(c.dpy, r.requestor, r.property, incr, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&size), 1);
    } else {
      reply.property = None;
    }
    XSendEvent(c.dpy, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(c.dpy);
  }

  // Sends at most kPiece bytes per call. When nothing is left it writes an empty property, which
  // ends the transfer, and stops watching. 300000 bytes go as four pieces of 65536, one of 37856,
  // then the empty one.
  void next_piece() {
    size_t n = std::min(kPiece, text.size() - sent);
    XChangeProperty(c.dpy, sending_to, sending_prop, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data() + sent), int(n));
    sent += n;
    if (n == 0) {
      XSelectInput(c.dpy, sending_to, NoEventMask);
      sending_to = 0;
    }
    XFlush(c.dpy);
  }
};

// An X application that pastes: asks the CLIPBOARD's owner for UTF8_STRING.
std::optional<std::string> paste(XClient& c) {
  // A fresh window receives the answer and is destroyed before returning.
  Window win = XCreateSimpleWindow(c.dpy, c.root(), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(c.dpy, "CLIPBOARD", False), prop = XInternAtom(c.dpy, "PASTED", False);
  XConvertSelection(c.dpy, clipboard, XInternAtom(c.dpy, "UTF8_STRING", False), prop, win, CurrentTime);
  XEvent ev;
  std::optional<std::string> out;
  // A None property in the SelectionNotify means the owner refused, and the result stays empty.
  if (c.wait(ev, [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == win; }) &&
      ev.xselection.property != None) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    // Reads with delete set, so the property is removed. Only 8-bit data becomes text.
    XGetWindowProperty(c.dpy, win, prop, 0, 1 << 24, True, AnyPropertyType, &type, &format, &n, &after, &data);
    if (data && format == 8) out = std::string(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
  }
  XDestroyWindow(c.dpy, win);
  return out;
}

// The watcher's next look, after the server has had time to report an owner
// change (XFixes events arrive asynchronously).
std::optional<Bytes> look_soon(uint32_t watching) {
  // Up to 50 looks 20 ms apart, about one second in all, returning the first record found.
  for (int i = 0; i < 50; ++i) {
    if (auto r = clipboard::look(watching)) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

class ClipboardX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto x = test::Xvfb::start();
    ASSERT_TRUE(x) << x.error().with_causes();
    // The server lives on the heap for the whole suite and is freed in TearDownTestSuite.
    server = new test::Xvfb(std::move(*x));
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server, nullptr);
    // Each test points DISPLAY at the suite's server.
    env.emplace(server->display());
    // The count the watcher knows is the one the desktop has now.
    clipboard::reset_for_tests();
    (void)look_soon(0);
  }
  static std::string name() { return server->display(); }
  static test::Xvfb* server;
  std::optional<test::DisplayEnv> env;
};
test::Xvfb* ClipboardX11::server = nullptr;

TEST_F(ClipboardX11, CopiedInAnXClientReachesTheOperatorsOnlyWhileSomeoneWatches) {
  {
    Copier nobody_watches(name(), "при пустом зале");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // With nothing watching, the copy yields no record.
    EXPECT_FALSE(look_soon(0));
    EXPECT_FALSE(clipboard::look(1));  // used up, never sent later
  }
  (void)look_soon(0);  // the owner's leaving is a change too
  // After the earlier owner's departure has been consumed, this copy is the only change left to
  // report.
  Copier copier(name(), "скопировано в X");
  auto record = look_soon(1);
  ASSERT_TRUE(record);
  EXPECT_EQ(text_of(*record), "скопировано в X");
  // The record comes once; the next look finds nothing new.
  EXPECT_FALSE(clipboard::look(1));
}

TEST_F(ClipboardX11, ALongTextArrivesCut) {
  Copier copier(name(), ж(150000));  // 300 kB, in INCR pieces
  auto record = look_soon(1);
  ASSERT_TRUE(record);
  // The operator receives the first 100000 letters (200000 bytes) followed by kCutNote.
  EXPECT_TRUE(text_of(*record) == ж(100000) + std::string(clipboard::kCutNote));
}

TEST_F(ClipboardX11, AnImageIsNotSent) {
  Copier copier(name(), "", /*image=*/true);
  // The pause gives the watcher time to see the owner change; an image-only owner must still yield
  // no record.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(look_soon(1));
}

TEST_F(ClipboardX11, OperatorTextIsPastedByOthersAndNotSentBack) {
  // Empties the journal queue, so only this test's entries are compared below.
  secret_link::забрать_очередь();
  clipboard::write_from_operator("вставлено оператором");
  XClient other(name());
  EXPECT_EQ(paste(other), "вставлено оператором");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Text the operator wrote must not come back as a change to send.
  EXPECT_FALSE(clipboard::look(1));
  // The journal gives the length in characters: "вставлено оператором" is 20 characters but 39
  // bytes. The text itself is not logged.
  EXPECT_EQ(secret_link::забрать_очередь(), std::deque<std::string>{"оператор положил в буфер обмена 20 знаков"});

  clipboard::write_from_operator(ж(150000));
  // Operator text is cut the same way before other clients can paste it.
  EXPECT_EQ(paste(other), ж(100000) + std::string(clipboard::kCutNote));
  EXPECT_FALSE(clipboard::look(1));

  // The watcher thread itself, with the bus, sees a copy made after that.
  FrameBus bus;
  auto sub = bus.subscribe();
  std::atomic<uint32_t> watching{1};
  std::stop_source stop;
  // The thread reads watching by reference through std::cref; request_stop on the source ends it.
  std::thread watcher(clipboard::watch, bus, std::cref(watching), stop.get_token());
  Copier copier(name(), "снова с машины");
  // Waits up to 5 s for the record of the new copy.
  Received r = sub.receive_for(std::chrono::seconds(5));
  stop.request_stop();
  watcher.join();
  ASSERT_EQ(r.kind, Received::Kind::message);
  EXPECT_EQ(text_of(*r.message.bytes), "снова с машины");
  EXPECT_EQ(sub.try_receive().kind, Received::Kind::nothing);  // once
}

}  // namespace
}  // namespace tandro
