// The local viewer server end to end: the real agent on a private 1920x1080
// Xvfb, viewers of the test's own over loopback, and an X client that draws
// and that checks what the injected input did against the X server's view.
// One agent and one X server serve the whole suite; each test leaves them as
// it found them.
//
// GoogleTest and Boost first: Xlib's macros (None, Bool, Status ...) would
// break their headers.
#include <gtest/gtest.h>

#include "viewer_client.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>

#include "../../unit/record_decoder.h"
#include "screen/frame_bus.h"
#include "../agent_process.h"
#include "../x_client.h"
#include "../xvfb.h"

namespace tandro {
namespace {

using namespace std::chrono_literals;
using testing::AgentSandbox;
using test::Viewer;
using test::ViewerMessage;
using test::ViewerOptions;
using test::XClient;

constexpr uint32_t kWidth = 1920, kHeight = 1080;

// ---- Plain HTTP

struct HttpAnswer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One request on a fresh connection; status 0 when there was no answer.
HttpAnswer http(const std::string& method, const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  beast::error_code ec;
  sock.connect({asio::ip::make_address_v4("127.0.0.1"), 9000}, ec);
  if (ec) return {};
  timeval limit{10, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, "127.0.0.1:9000");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.keep_alive(false);
  req.prepare_payload();
  bhttp::write(sock, req, ec);
  if (ec) return {};
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(16 << 20);
  // A HEAD-like answer to other methods still has a body length to read.
  bhttp::read(sock, buf, parser, ec);
  if (ec) return {};
  HttpAnswer a;
  auto res = parser.release();
  a.status = res.result_int();
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    a.headers[name] = std::string(f.value());
  }
  a.body = std::move(res.body());
  return a;
}

// ---- The picture an operator would see

// The viewer's canvas and tile bank as the test decoder rebuilds them, plus
// for every pixel whether it came from a JPEG (and so may differ a little
// from the screen) or from a PNG (and so must be exact).
struct Rebuilt {
  test::Canvas canvas;
  std::vector<uint8_t> lossy;
  std::vector<std::vector<uint8_t>> bank_lossy = std::vector<std::vector<uint8_t>>(test::kBankSlots);
  size_t messages = 0;
  size_t fulls = 0, patches = 0, copies = 0, cached = 0, stored = 0, pointers = 0;
  // Tiles drawn from a slot this viewer never had filled: it joined after the
  // agent stored them. The page then asks for a refresh, and so does catch_up.
  size_t misses = 0;

  void mark(uint32_t x, uint32_t y, uint32_t w, uint32_t h, const std::function<uint8_t(uint32_t, uint32_t)>& flag) {
    for (uint32_t row = 0; row < h && y + row < canvas.height; ++row)
      for (uint32_t col = 0; col < w && x + col < canvas.width; ++col)
        lossy[size_t(y + row) * canvas.width + x + col] = flag(col, row);
  }

  Result<void> apply(const std::vector<uint8_t>& message) {
    auto records = test::decode_message(message);
    if (!records) return fail_with(records.error());
    ++messages;
    for (const auto& rec : *records) {
      if (rec.kind == RecordKind::cached && rec.slot < test::kBankSlots && canvas.bank[rec.slot].empty()) {
        ++misses;
        continue;
      }
      // A copy moves the flags with the pixels; read them before the canvas moves.
      std::vector<uint8_t> moved_flags;
      if (rec.kind == RecordKind::copy) {
        ++copies;
        for (uint32_t row = 0; row < rec.height; ++row)
          for (uint32_t col = 0; col < rec.width; ++col)
            moved_flags.push_back(rec.src_y + row < canvas.height && rec.src_x + col < canvas.width
                                      ? lossy[size_t(rec.src_y + row) * canvas.width + rec.src_x + col]
                                      : 0);
        mark(rec.x, rec.y, rec.width, rec.height,
             [&](uint32_t c, uint32_t r) { return moved_flags[size_t(r) * rec.width + c]; });
      }
      if (auto r = canvas.apply(rec); !r) return r;
      const uint8_t jpeg = test::is_jpeg(rec.body) ? 1 : 0;
      switch (rec.kind) {
        case RecordKind::full:
          ++fulls;
          lossy.assign(size_t(canvas.width) * canvas.height, jpeg);
          break;
        case RecordKind::patch:
          ++patches;
          mark(rec.x, rec.y, rec.width, rec.height, [&](uint32_t, uint32_t) { return jpeg; });
          break;
        case RecordKind::store: {
          ++stored;
          auto& tile = bank_lossy[rec.slot];
          tile.assign(test::kTile * test::kTile, 0);
          for (uint32_t row = 0; row < test::kTile && rec.y + row < canvas.height; ++row)
            for (uint32_t col = 0; col < test::kTile && rec.x + col < canvas.width; ++col)
              tile[row * test::kTile + col] = lossy[size_t(rec.y + row) * canvas.width + rec.x + col];
          break;
        }
        case RecordKind::cached: {
          ++cached;
          const auto& tile = bank_lossy[rec.slot];
          mark(rec.x, rec.y, test::kTile, test::kTile, [&](uint32_t c, uint32_t r) { return tile[r * test::kTile + c]; });
          break;
        }
        case RecordKind::pointer:
          ++pointers;
          break;
        default:
          break;
      }
    }
    return {};
  }
};

// The root window as the X server has it, packed RGB.
std::vector<uint8_t> root_image(XClient& c) {
  XImage* img = XGetImage(c.dpy, c.root(), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
  std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      const unsigned long p = XGetPixel(img, int(x), int(y));
      uint8_t* o = &rgb[(size_t(y) * kWidth + x) * 3];
      o[0] = uint8_t(p >> 16), o[1] = uint8_t(p >> 8), o[2] = uint8_t(p);
    }
  XDestroyImage(img);
  return rgb;
}

// JPEG at quality 60 on the flat and smooth pictures these tests draw.
constexpr int kJpegWorst = 64;
constexpr double kJpegMean = 4.0;

// Empty when the rebuilt picture is the screen: exact where it came from
// PNG, close where it came from JPEG; else what differs.
std::string mismatch(const Rebuilt& r, const std::vector<uint8_t>& root) {
  if (r.canvas.width != kWidth || r.canvas.height != kHeight)
    return fmt::format("canvas is {}x{}", r.canvas.width, r.canvas.height);
  size_t exact_bad = 0, lossy_px = 0, first_bad = SIZE_MAX;
  int worst = 0;
  double sum = 0;
  for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) {
    int d = 0;
    for (int ch = 0; ch < 3; ++ch) d = std::max(d, std::abs(int(r.canvas.rgb[i * 3 + ch]) - int(root[i * 3 + ch])));
    if (r.lossy[i]) {
      ++lossy_px;
      worst = std::max(worst, d);
      sum += d;
    } else if (d != 0) {
      if (first_bad == SIZE_MAX) first_bad = i;
      ++exact_bad;
    }
  }
  const double mean = lossy_px ? sum / double(lossy_px) : 0;
  if (exact_bad == 0 && worst <= kJpegWorst && mean <= kJpegMean) return {};
  return fmt::format("{} PNG pixels differ (first at {},{}); JPEG pixels {}: worst {}, mean {:.2f}", exact_bad,
                     first_bad == SIZE_MAX ? 0 : first_bad % kWidth, first_bad == SIZE_MAX ? 0 : first_bad / kWidth,
                     lossy_px, worst, mean);
}

// Applies what the viewer receives until its picture is the screen's, or the
// limit passes; returns the last mismatch (empty on success). Like the page,
// it asks for a refresh (at most once a second) when a tile was missing,
// unless told not to.
std::string catch_up(Viewer& v, Rebuilt& r, XClient& c, std::chrono::milliseconds limit = 15s,
                     bool refresh_on_miss = true) {
  const auto root = root_image(c);
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string last = "nothing received";
  std::optional<std::chrono::steady_clock::time_point> asked;
  size_t misses = r.misses;
  while (std::chrono::steady_clock::now() < end) {
    bool any = false;
    while (auto m = v.next(any ? 0ms : 200ms)) {
      if (m->text) return "text message from the agent";
      if (auto ok = r.apply(m->data); !ok) return ok.error().with_causes();
      any = true;
    }
    if (refresh_on_miss && r.misses != misses && (!asked || std::chrono::steady_clock::now() - *asked >= 1s)) {
      misses = r.misses;
      asked = std::chrono::steady_clock::now();
      if (!v.send_text(R"({"t":"refresh"})")) return "refresh not sent";
    }
    if (any || r.messages > 0) last = mismatch(r, root);
    if (last.empty()) return {};
  }
  return last;
}

// ---- X events

std::u32string chars_of(const std::vector<KeySym>& syms) {
  std::u32string out;
  for (KeySym s : syms) out += s >= 0x01000000 ? char32_t(s - 0x01000000) : char32_t(s);
  return out;
}

// What reached the window up to the sentinel (the release of F9, which the
// test sends last): button presses and releases, and the keysyms of key
// presses and releases read from the keymap as it stood at each event.
struct Seen {
  std::vector<std::pair<int, unsigned>> buttons;  // (ButtonPress/ButtonRelease, button)
  std::vector<std::pair<int, KeySym>> keys;       // (KeyPress/KeyRelease, keysym in column 0)
  bool sentinel = false;
};

KeySym keysym_now(Display* dpy, KeyCode code) {
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(dpy, code, 1, &per);
  KeySym s = syms && per > 0 ? syms[0] : NoSymbol;
  if (syms) XFree(syms);
  return s;
}

Seen until_sentinel(XClient& c, std::chrono::milliseconds limit = 10s) {
  Seen seen;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    XEvent ev;
    if (!c.wait(ev, [](const XEvent&) { return true; }, 100ms)) continue;
    if (ev.type == ButtonPress || ev.type == ButtonRelease) seen.buttons.push_back({ev.type, ev.xbutton.button});
    if (ev.type == KeyPress || ev.type == KeyRelease) {
      const KeySym s = keysym_now(c.dpy, KeyCode(ev.xkey.keycode));
      if (s == XK_F9) {
        if (ev.type == KeyRelease) {
          seen.sentinel = true;
          return seen;
        }
        continue;
      }
      seen.keys.push_back({ev.type, s});
    }
  }
  return seen;
}

void send_sentinel(Viewer& v) {
  ASSERT_TRUE(v.send_text(R"({"t":"key","code":"F9","down":true})"));
  ASSERT_TRUE(v.send_text(R"({"t":"key","code":"F9","down":false})"));
}

std::pair<int, int> pointer(XClient& c) {
  Window root, child;
  int rx = 0, ry = 0, wx, wy;
  unsigned mask;
  XQueryPointer(c.dpy, c.root(), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

// ---- Logs

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Waits until the file holds more occurrences of `what` than `before`.
bool more_of(const std::filesystem::path& file, const std::string& what, size_t before,
             std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (count(AgentSandbox::read(file), what) > before) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// ---- The suite's agent and X server

class Viewers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto x = test::Xvfb::start();
    ASSERT_TRUE(x) << x.error().with_causes();
    server = new test::Xvfb(std::move(*x));
    client = new XClient(server->display());
    ASSERT_NE(client->dpy, nullptr);
    // A flat screen (the server's default root is a stipple, which no JPEG
    // gets close to), and a window that takes the pointer's and keyboard's events.
    window = client->cover(0, 0, kWidth, kHeight, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask);
    XSetInputFocus(client->dpy, window, RevertToParent, CurrentTime);
    XSync(client->dpy, False);

    box = new AgentSandbox();
    box->env("DISPLAY", server->display());
    box->no_window();
    agent = box->start({"--listen", "--id", "42"});
    ASSERT_TRUE(AgentSandbox::wait_for(agent.out, "[tandro] слушаю http://127.0.0.1:9000\n"))
        << AgentSandbox::read(agent.err);
    ASSERT_TRUE(AgentSandbox::wait_for(agent.out, "[capture] первый кадр снят\n")) << AgentSandbox::read(agent.err);
  }
  static void TearDownTestSuite() {
    delete box;
    box = nullptr;
    delete client;
    client = nullptr;
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(box, nullptr);
    client->events();  // what earlier tests left
  }
  void TearDown() override {
    // The agent outlives everything a test sends it.
    EXPECT_FALSE(AgentSandbox::wait_exit(agent.pid, 10ms).has_value()) << AgentSandbox::read(agent.err);
  }

  static std::string out() { return AgentSandbox::read(agent.out); }
  static std::string err() { return AgentSandbox::read(agent.err); }

  static test::Xvfb* server;
  static XClient* client;
  static Window window;
  static AgentSandbox* box;
  static AgentSandbox::Running agent;
};

test::Xvfb* Viewers::server = nullptr;
XClient* Viewers::client = nullptr;
Window Viewers::window = 0;
AgentSandbox* Viewers::box = nullptr;
AgentSandbox::Running Viewers::agent{};

// ---- Routes

TEST_F(Viewers, RoutesAnswerWithoutCachingHeaders) {
  const HttpAnswer page = http("GET", "/");
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body.find("__WS_PATH__"), std::string::npos);
  EXPECT_EQ(page.body.find("__ВЕРСИЯ__"), std::string::npos);
  EXPECT_NE(page.body.find("/style.css?v=1.58.0"), std::string::npos);
  EXPECT_NE(page.body.find("window.__wsPath = \"/ws\";"), std::string::npos);
  // The page's query is ignored.
  EXPECT_EQ(http("GET", "/?op=7").body, page.body);

  const HttpAnswer style = http("GET", "/style.css?v=1.58.0");
  ASSERT_EQ(style.status, 200u);
  EXPECT_EQ(style.headers.at("content-type"), "text/css; charset=utf-8");
  EXPECT_FALSE(style.body.empty());
  EXPECT_EQ(http("GET", "/style.css").body, style.body);

  struct Case {
    std::string method, target;
    unsigned status;
  } cases[] = {
      {"GET", "/api/ice", 404},    {"GET", "/index.html", 404}, {"GET", "/ws/", 404},
      {"POST", "/api/ice", 404},   {"POST", "/", 405},          {"PUT", "/style.css", 405},
      {"DELETE", "/ws", 405},      {"HEAD", "/", 405},          {"GET", "/ws", 400},  // no upgrade
  };
  std::vector<HttpAnswer> answers = {page, style};
  for (const auto& c : cases) {
    const HttpAnswer a = http(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    if (c.status != 400) {
      EXPECT_EQ(a.body, "") << c.method << " " << c.target;
    }
    answers.push_back(a);
  }
  for (const auto& a : answers)
    for (const char* h : {"cache-control", "etag", "last-modified", "expires", "pragma", "age"})
      EXPECT_EQ(a.headers.count(h), 0u) << h << " in an answer with status " << a.status;
}

// A connection of the test's own to the agent, for requests no HTTP client
// would send. Reads block for at most `limit`.
struct RawConnection {
  int fd = -1;

  explicit RawConnection(std::chrono::seconds limit = 10s) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in agent{};
    agent.sin_family = AF_INET;
    agent.sin_port = htons(9000);
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval t{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&agent), sizeof agent) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawConnection() {
    if (fd >= 0) ::close(fd);
  }
  // False when not all of it could be written (the agent may close first).
  bool send(const std::string& bytes) {
    size_t at = 0;
    while (fd >= 0 && at < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += size_t(n);
    }
    return at == bytes.size();
  }
  // The answer's head (up to the empty line); empty when none came.
  std::string head() {
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got += c;
    return got;
  }
  // The status of the answer's head; 0 when none came.
  unsigned status() {
    const std::string h = head();
    return h.starts_with("HTTP/1.1 ") && h.size() >= 12 ? unsigned(std::stoul(h.substr(9, 3))) : 0;
  }
  // Reads and drops everything until the agent ends the connection; false
  // when a read waited out the limit first.
  bool ended() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }
};

TEST_F(Viewers, LargeHeadsBodiesAndRequestsThatNeedNoBody) {
  // A browser that holds many cookies for 127.0.0.1 (cookies ignore ports)
  // still loads the page.
  const std::string page = http("GET", "/").body;
  const HttpAnswer cookies = http("GET", "/", {{"Cookie", "a=" + std::string(20 * 1024, 'c')}});
  EXPECT_EQ(cookies.status, 200u);
  EXPECT_EQ(cookies.body, page);

  struct Case {
    std::string name, request;
    unsigned status;
  } cases[] = {
      {"head above the limit", "GET / HTTP/1.1\r\nHost: x\r\nCookie: a=" + std::string(300 * 1024, 'c') + "\r\n\r\n",
       431},
      // Answered at once, without waiting for a body that never comes.
      {"404 with a body", "POST /api/ice HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n", 404},
      {"405 with a body", "PUT /style.css HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n", 405},
      {"body above the limit", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", 413},
      {"chunked body above the limit",
       "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8000\r\n" + std::string(0x8000, 'b') + "\r\n",
       413},
      {"small body", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 200},
  };
  for (auto& c : cases) {
    RawConnection conn;
    ASSERT_GE(conn.fd, 0);
    (void)conn.send(c.request);
    EXPECT_EQ(conn.status(), c.status) << c.name;
  }
  EXPECT_EQ(http("GET", "/").status, 200u);
}

// The WebSocket handshake by hand, for a viewer that then says nothing.
const char* const kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

TEST_F(Viewers, ConnectionsThatSayNothingEndAndLiveViewersStay) {
  RawConnection half(90s), mute(90s);
  ASSERT_GE(half.fd, 0);
  ASSERT_GE(mute.fd, 0);
  ASSERT_TRUE(half.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:9000\r\n"));  // and never the end of it
  ASSERT_TRUE(mute.send(kUpgrade));
  ASSERT_TRUE(mute.head().starts_with("HTTP/1.1 101 "));
  Viewer live;
  ASSERT_TRUE(live.open()) << live.failure();
  Rebuilt r;
  ASSERT_EQ(catch_up(live, r, *client), "");

  const auto start = std::chrono::steady_clock::now();
  auto seconds_since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  EXPECT_TRUE(half.ended());
  std::cout << "an unfinished request ended after " << seconds_since() << " s\n";
  // The mute viewer takes the pictures but answers no ping.
  EXPECT_TRUE(mute.ended());
  std::cout << "a viewer that answers nothing ended after " << seconds_since() << " s\n";

  // The live viewer answered the pings and is still there, and still served.
  EXPECT_FALSE(live.wait_ended(0ms)) << live.end_reason();
  while (live.next(0ms)) {
  }
  ASSERT_TRUE(live.send_text(R"({"t":"refresh"})"));
  EXPECT_TRUE(live.next(10s));
}

TEST_F(Viewers, UpgradeAdmitsOnlyThisServersPagesAndEchoesTheSubprotocol) {
  struct Case {
    std::optional<std::string> origin, second_origin;
    bool admitted;
  } cases[] = {
      {std::nullopt, std::nullopt, true},
      {"http://127.0.0.1:9000", std::nullopt, true},
      {"http://localhost:9000", std::nullopt, true},
      {"http://LocalHost:9000", std::nullopt, true},
      {"http://127.0.0.1:9000", "http://localhost:9000", true},
      // Another web server on this machine is another site.
      {"http://localhost:8080", std::nullopt, false},
      {"http://127.0.0.1", std::nullopt, false},
      {"https://127.0.0.1:9000", std::nullopt, false},
      {"http://[::1]:9000", std::nullopt, false},
      {"http://127.0.0.1:90000", std::nullopt, false},
      {"http://127.0.0.1:9000/", std::nullopt, false},
      // Every Origin header counts, not the first.
      {"http://127.0.0.1:9000", "https://example.com", false},
      {"https://example.com", std::nullopt, false},
      {"http://127.0.0.1.example.com", std::nullopt, false},
      {"http://localhost.evil.net:9000", std::nullopt, false},
      {"null", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Viewer v({.origin = c.origin, .second_origin = c.second_origin, .read = false});
    const std::string what = c.origin.value_or("(no Origin)") + " " + c.second_origin.value_or("");
    EXPECT_EQ(v.open(), c.admitted) << what << ": " << v.failure();
    EXPECT_EQ(v.response().result_int(), c.admitted ? 101u : 403u) << what;
  }

  // Browsers give up on a handshake that does not name a subprotocol they offered.
  Viewer offered({.origin = "http://127.0.0.1:9000", .protocol = "tandro-key.abc, other"});
  ASSERT_TRUE(offered.open()) << offered.failure();
  EXPECT_EQ(offered.response()[boost::beast::http::field::sec_websocket_protocol], "tandro-key.abc");
  Viewer plain;
  ASSERT_TRUE(plain.open()) << plain.failure();
  EXPECT_EQ(plain.response().count(boost::beast::http::field::sec_websocket_protocol), 0u);
}

// ---- Pictures

bool has_full(const ViewerMessage& m) {
  auto records = test::decode_message(m.data);
  if (!records) return false;
  for (const auto& r : *records)
    if (r.kind == RecordKind::full) return true;
  return false;
}

// A smooth picture with a few flat bars: what JPEG and PNG both meet on screens.
unsigned long gradient(unsigned x, unsigned y) {
  if ((y / 16) % 4 == 0) return 0x2050A0;
  return ((x & 0xFF) << 16) | (((y * 2) & 0xFF) << 8) | 0x40;
}

TEST_F(Viewers, TwoViewersRebuildTheScreenAndOneLeavingDisturbsNoOne) {
  auto a = std::make_unique<Viewer>();
  Viewer b({.origin = "http://127.0.0.1:9000"});
  ASSERT_TRUE(a->open()) << a->failure();
  ASSERT_TRUE(b.open()) << b.failure();

  // The first message each gets is the full picture.
  Rebuilt ra, rb;
  for (auto [viewer, rebuilt] : {std::pair{a.get(), &ra}, std::pair{&b, &rb}}) {
    auto first = viewer->next(10s);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->text);
    EXPECT_TRUE(has_full(*first));
    ASSERT_TRUE(rebuilt->apply(first->data));
  }
  EXPECT_EQ(catch_up(*a, ra, *client), "");
  EXPECT_EQ(catch_up(b, rb, *client), "");

  // A flat rectangle and a smooth picture: both arrive as patches.
  client->fill(window, 100, 120, 300, 200, 0xC03020);
  client->put(window, 900, 500, 255, 130, gradient);
  EXPECT_EQ(catch_up(*a, ra, *client), "");
  EXPECT_EQ(catch_up(b, rb, *client), "");
  EXPECT_GT(ra.patches, 0u);
  EXPECT_GT(rb.patches, 0u);
  // Some of it came as PNG, and was held to exactness.
  EXPECT_GT(std::count(rb.lossy.begin(), rb.lossy.end(), 0), 0);

  // The first viewer leaves; the second goes on receiving.
  a.reset();
  client->fill(window, 1500, 800, 200, 100, 0x10E040);
  client->fill(window, 100, 120, 300, 200, 0x000000);
  EXPECT_EQ(catch_up(b, rb, *client), "");

  // Put the screen back as it was.
  client->fill(window, 0, 0, kWidth, kHeight, 0x000000);
  EXPECT_EQ(catch_up(b, rb, *client), "");
}

// Text scrolling in a window: the viewers get copy records and the lines
// that came into view, and their picture is the screen's after every step.
TEST_F(Viewers, ScrolledTextIsCopiedAndThePictureStaysTheScreens) {
  Viewer v;
  ASSERT_TRUE(v.open()) << v.failure();
  Rebuilt r;
  auto first = v.next(10s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(r.apply(first->data));
  EXPECT_EQ(catch_up(v, r, *client), "");

  // "Lines of text": dark marks on white, every pixel row its own pattern.
  constexpr unsigned kW = 300, kH = 200;  // small enough for lossless patches
  auto line_pixel = [](unsigned x, unsigned line) {
    uint32_t h = x * 2654435761u + line * 2246822519u;
    h ^= h >> 15, h *= 0x2c1b3c6du, h ^= h >> 12;
    return h % 9 == 0 ? 0x202020ul : 0xF8F8F8ul;
  };
  unsigned top = 0;
  client->put(window, 300, 200, kW, kH, [&](unsigned x, unsigned y) { return line_pixel(x, top + y); });
  EXPECT_EQ(catch_up(v, r, *client), "");
  for (unsigned step : {17u, 1u, 64u, 150u}) {
    SCOPED_TRACE(step);
    top += step;
    client->put(window, 300, 200, kW, kH, [&](unsigned x, unsigned y) { return line_pixel(x, top + y); });
    EXPECT_EQ(catch_up(v, r, *client), "");
  }
  // Back up: the other direction.
  top -= 40;
  client->put(window, 300, 200, kW, kH, [&](unsigned x, unsigned y) { return line_pixel(x, top + y); });
  EXPECT_EQ(catch_up(v, r, *client), "");
  EXPECT_GE(r.copies, 3u);
  EXPECT_EQ(r.fulls, 1u) << "a scroll must not need a whole picture";

  client->fill(window, 0, 0, kWidth, kHeight, 0x000000);
  EXPECT_EQ(catch_up(v, r, *client), "");
}

// ---- Input

TEST_F(Viewers, PointerAndWheelReachTheXServer) {
  Viewer v;
  ASSERT_TRUE(v.open()) << v.failure();

  struct Move {
    double x, y;
    int want_x, want_y;
  } moves[] = {{0.5, 0.5, 960, 540}, {0, 0, 0, 0}, {0.25, 0.75, 480, 810}, {0.999, 0.001, 1918, 1}};
  for (const auto& m : moves) {
    ASSERT_TRUE(v.send_text(fmt::format(R"({{"t":"move","x":{},"y":{}}})", m.x, m.y)));
    send_sentinel(v);
    ASSERT_TRUE(until_sentinel(*client).sentinel);
    EXPECT_EQ(pointer(*client), std::pair(m.want_x, m.want_y)) << m.x << "," << m.y;
  }

  // Buttons: the press and release at the point, by name; unknown names press the left one.
  struct Click {
    std::string btn;
    unsigned x_button;
  } clicks[] = {{"right", 3}, {"middle", 2}, {"left", 1}, {"back", 1}};
  for (const auto& c : clicks) {
    ASSERT_TRUE(v.send_text(fmt::format(R"({{"t":"down","x":0.5,"y":0.5,"btn":"{}"}})", c.btn)));
    ASSERT_TRUE(v.send_text(fmt::format(R"({{"t":"up","x":0.5,"y":0.5,"btn":"{}","ts":1}})", c.btn)));
    send_sentinel(v);
    const Seen seen = until_sentinel(*client);
    ASSERT_TRUE(seen.sentinel);
    const std::vector<std::pair<int, unsigned>> want = {{ButtonPress, c.x_button}, {ButtonRelease, c.x_button}};
    EXPECT_EQ(seen.buttons, want) << c.btn;
  }

  // The wheel: one notch down (100) is three lines down, X's button 5; -250
  // is seven lines up, button 4; no more than nine lines per event.
  struct Turn {
    std::string dy;
    unsigned x_button;
    int clicks;
  } turns[] = {{"100", 5, 3}, {"-250", 4, 7}, {"100000", 5, 9}, {"30", 5, 0}};
  for (const auto& t : turns) {
    ASSERT_TRUE(v.send_text(fmt::format(R"({{"t":"wheel","x":0.1,"y":0.2,"dy":{}}})", t.dy)));
    send_sentinel(v);
    const Seen seen = until_sentinel(*client);
    ASSERT_TRUE(seen.sentinel);
    std::vector<std::pair<int, unsigned>> want;
    for (int i = 0; i < t.clicks; ++i) {
      want.push_back({ButtonPress, t.x_button});
      want.push_back({ButtonRelease, t.x_button});
    }
    EXPECT_EQ(seen.buttons, want) << "dy " << t.dy;
    // The pointer went to the wheel's point first.
    EXPECT_EQ(pointer(*client), std::pair(192, 216));
  }
}

// Replaces the letter keys' keysyms for the life of the value.
struct LayoutOverride {
  XClient& c;
  std::vector<std::pair<KeyCode, std::vector<KeySym>>> saved;

  LayoutOverride(XClient& client, const char* latin, const char32_t* replacement) : c(client) {
    for (int i = 0; latin[i]; ++i) {
      KeyCode code = XKeysymToKeycode(c.dpy, KeySym(latin[i]));
      int per = 0;
      KeySym* syms = XGetKeyboardMapping(c.dpy, code, 1, &per);
      saved.push_back({code, std::vector<KeySym>(syms, syms + per)});
      XFree(syms);
      KeySym two[2] = {0x01000000 + KeySym(replacement[i]), 0x01000000 + KeySym(replacement[i])};
      XChangeKeyboardMapping(c.dpy, code, 2, two, 1);
    }
    XSync(c.dpy, False);
  }
  ~LayoutOverride() {
    for (auto& [code, syms] : saved) XChangeKeyboardMapping(c.dpy, code, int(syms.size()), syms.data(), 1);
    XSync(c.dpy, False);
  }
};

bool keymap_has_cyrillic(XClient& c) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(c.dpy, &min, &max);
  KeySym* syms = XGetKeyboardMapping(c.dpy, KeyCode(min), max - min + 1, &per);
  bool found = false;
  for (int i = 0; i < (max - min + 1) * per; ++i) {
    const KeySym s = syms[i];
    found = found || (s >= 0x6a1 && s <= 0x6ff) || (s >= 0x1000400 && s <= 0x10004ff);
  }
  XFree(syms);
  return found;
}

TEST_F(Viewers, KeysAndTextReachTheXServer) {
  Viewer v;
  ASSERT_TRUE(v.open()) << v.failure();

  // Right-hand Control presses the left one; keypad keys do nothing.
  for (const char* msg : {R"({"t":"key","code":"ControlRight","down":true})",
                          R"({"t":"key","code":"ControlRight","down":false})",
                          R"({"t":"key","code":"NumpadEnter","down":true})",
                          R"({"t":"key","code":"NumpadEnter","down":false})",
                          R"({"t":"key","code":"KeyA","down":true})", R"({"t":"key","code":"KeyA","down":false})"})
    ASSERT_TRUE(v.send_text(msg));
  send_sentinel(v);
  Seen seen = until_sentinel(*client);
  ASSERT_TRUE(seen.sentinel);
  const std::vector<std::pair<int, KeySym>> want = {
      {KeyPress, XK_Control_L}, {KeyRelease, XK_Control_L}, {KeyPress, XK_a}, {KeyRelease, XK_a}};
  EXPECT_EQ(seen.keys, want);

  // A layout with no Cyrillic at all, and not even the Latin letters: Greek
  // on the letter keys.
  LayoutOverride greek(*client, "qwertyuiopasdfghjklzxcvbnm", U";ςερτυθιοπασδφγηξκλζχψωβνμ");
  ASSERT_FALSE(keymap_has_cyrillic(*client));
  client->events();
  const std::u32string typed = U"Привет, Мир! ёЁ hi";
  ASSERT_TRUE(v.send_text(R"({"t":"text","s":"Привет, Мир! ёЁ hi"})"));
  send_sentinel(v);
  seen = until_sentinel(*client);
  ASSERT_TRUE(seen.sentinel);
  std::vector<KeySym> pressed;
  size_t releases = 0;
  for (const auto& [type, sym] : seen.keys) {
    if (type == KeyPress) pressed.push_back(sym);
    else ++releases;
  }
  EXPECT_EQ(chars_of(pressed), typed);
  EXPECT_EQ(releases, typed.size());  // nothing stays pressed
}

// Typing takes the injecting side a while: every character the layout lacks
// goes through one of the few spare keycodes, which must rest before it is
// given another. A long text from one viewer must not hold up the others.
TEST_F(Viewers, LongTextFromOneViewerHoldsUpNoOtherViewer) {
  Viewer typist, watcher;
  ASSERT_TRUE(typist.open()) << typist.failure();
  ASSERT_TRUE(watcher.open()) << watcher.failure();
  Rebuilt r;
  ASSERT_EQ(catch_up(watcher, r, *client), "");

  // 2000 different CJK characters: far more than there are spare keycodes
  // (a couple of dozen), so typing them takes seconds.
  constexpr size_t kChars = 2000;
  std::string text;
  for (char32_t c = 0x4E00; c < 0x4E00 + kChars; ++c) {
    text += char(0xE0 | (c >> 12));
    text += char(0x80 | ((c >> 6) & 0x3F));
    text += char(0x80 | (c & 0x3F));
  }
  client->events();
  ASSERT_TRUE(typist.send_text(R"({"t":"text","s":")" + text + "\"}"));
  send_sentinel(typist);
  // Once the text has begun to type, the watcher's pointer moves.
  XEvent first;
  ASSERT_TRUE(client->wait(first, [](const XEvent& e) { return e.type == KeyPress; }, 10s));
  ASSERT_TRUE(watcher.send_text(R"({"t":"move","x":0.3,"y":0.3})"));
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (pointer(*client) != std::pair(576, 324) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pointer(*client), std::pair(576, 324));
  size_t typed = 1;
  bool sentinel = false;
  auto tally = [&] {
    for (const auto& ev : client->events()) {
      if (ev.type != KeyPress && ev.type != KeyRelease) continue;
      if (keysym_now(client->dpy, KeyCode(ev.xkey.keycode)) == XK_F9) {
        sentinel = sentinel || ev.type == KeyRelease;
      } else {
        typed += ev.type == KeyPress;
      }
    }
  };
  tally();
  EXPECT_LT(typed, kChars) << "the watcher's pointer waited for the whole text";
  // And the watcher keeps watching.
  client->fill(window, 1200, 100, 128, 128, 0x8040C0);
  EXPECT_EQ(catch_up(watcher, r, *client, 120s), "");
  tally();

  // Every character arrives all the same.
  if (!sentinel) {
    const Seen seen = until_sentinel(*client, 120s);
    ASSERT_TRUE(seen.sentinel);
    for (const auto& [type, sym] : seen.keys) typed += type == KeyPress;
  }
  EXPECT_EQ(typed, kChars);
  client->fill(window, 1200, 100, 128, 128, 0x000000);
  EXPECT_EQ(catch_up(watcher, r, *client), "");
}

// True when the X server has no key and no pointer button down.
bool nothing_held(XClient& c) {
  char keys[32];
  XQueryKeymap(c.dpy, keys);
  for (char k : keys)
    if (k) return false;
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(c.dpy, c.root(), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return (mask & (Button1Mask | Button2Mask | Button3Mask)) == 0;
}

TEST_F(Viewers, WhatAViewerHeldIsReleasedWhenItGoes) {
  ASSERT_TRUE(nothing_held(*client));
  auto v = std::make_unique<Viewer>();
  ASSERT_TRUE(v->open()) << v->failure();
  for (const char* msg : {R"({"t":"key","code":"ShiftLeft","down":true})",
                          R"({"t":"key","code":"ControlRight","down":true})",
                          R"({"t":"key","code":"KeyB","down":true})", R"({"t":"key","code":"KeyB","down":false})",
                          R"({"t":"down","x":0.5,"y":0.5,"btn":"left"})",
                          R"({"t":"down","x":0.5,"y":0.5,"btn":"right"})"})
    ASSERT_TRUE(v->send_text(msg));
  // The sentinel key, pressed and released, says the rest has arrived.
  send_sentinel(*v);
  ASSERT_TRUE(until_sentinel(*client).sentinel);
  ASSERT_FALSE(nothing_held(*client));

  // The viewer drops off without letting go.
  v.reset();
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!nothing_held(*client) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(nothing_held(*client));
}

TEST_F(Viewers, TextStopsWhenItsViewerGoes) {
  // Distinct CJK characters type slowly (each through a spare keycode).
  constexpr size_t kChars = 4000;
  std::string text;
  for (char32_t c = 0x5000; c < 0x5000 + kChars; ++c) {
    text += char(0xE0 | (c >> 12));
    text += char(0x80 | ((c >> 6) & 0x3F));
    text += char(0x80 | (c & 0x3F));
  }
  client->events();
  auto typist = std::make_unique<Viewer>();
  ASSERT_TRUE(typist->open()) << typist->failure();
  ASSERT_TRUE(typist->send_text(R"({"t":"text","s":")" + text + "\"}"));
  XEvent ev;
  ASSERT_TRUE(client->wait(ev, [](const XEvent& e) { return e.type == KeyPress; }, 10s));
  typist.reset();

  // Count until no key has come for two seconds.
  size_t typed = 1;
  auto quiet_since = std::chrono::steady_clock::now();
  const auto end = quiet_since + 120s;
  while (std::chrono::steady_clock::now() - quiet_since < 2s && std::chrono::steady_clock::now() < end) {
    if (client->wait(ev, [](const XEvent&) { return true; }, 100ms) && ev.type == KeyPress) {
      ++typed;
      quiet_since = std::chrono::steady_clock::now();
    }
  }
  EXPECT_LT(typed, kChars / 2);
  std::cout << typed << " of " << kChars << " characters typed before the viewer's end stopped the text\n";
}

// ---- What a viewer may send

TEST_F(Viewers, BadMessagesAreLoggedOrIgnoredAndTheConnectionGoesOn) {
  Viewer v;
  ASSERT_TRUE(v.open()) << v.failure();
  Rebuilt r;
  ASSERT_EQ(catch_up(v, r, *client), "");

  struct Case {
    std::string message;
    std::string line;  // standard error
  } cases[] = {
      {"{not json", "[input] не разобрал {not json: "},
      {R"({"t":"rtc-offer","sdp":"v=0"})", R"([input] не разобрал {"t":"rtc-offer","sdp":"v=0"}: )"},
      {R"({"t":"move","x":"left","y":0})", R"([input] не разобрал {"t":"move","x":"left","y":0}: )"},
      {R"({"t":"monitor","n":300})", R"([input] не разобрал {"t":"monitor","n":300}: )"},
      {"", "[input] не разобрал : "},
  };
  for (const auto& c : cases) {
    const size_t before = count(err(), c.line);
    ASSERT_TRUE(v.send_text(c.message));
    EXPECT_TRUE(more_of(agent.err, c.line, before)) << c.message;
  }

  // Binary frames are not events, even when they hold one.
  ASSERT_TRUE(v.send_text(R"({"t":"move","x":0.5,"y":0.5})"));
  const std::string as_text = R"({"t":"move","x":0.1,"y":0.1})";
  ASSERT_TRUE(v.send_binary(std::vector<uint8_t>(as_text.begin(), as_text.end())));
  ASSERT_TRUE(v.send_binary({0xFF, 0x00, 0x81}));
  send_sentinel(v);
  ASSERT_TRUE(until_sentinel(*client).sentinel);
  EXPECT_EQ(pointer(*client), std::pair(960, 540));

  // The viewer says whether it decodes video.
  const std::pair<const char*, const char*> caps[] = {
      {R"({"t":"caps","video":false})", "[ws] оператор НЕ умеет разбирать видео\n"},
      {R"({"t":"caps","video":true})", "[ws] оператор умеет разбирать видео\n"},
  };
  for (const auto& [message, line] : caps) {
    const size_t before = count(out(), line);
    ASSERT_TRUE(v.send_text(message));
    EXPECT_TRUE(more_of(agent.out, line, before)) << line;
  }
  ASSERT_TRUE(v.send_text(R"({"t":"caps","video":false})"));

  // A clipboard request changes nothing here; a refresh sends the whole picture.
  const Atom clipboard = XInternAtom(client->dpy, "CLIPBOARD", False);
  const Window owner = XGetSelectionOwner(client->dpy, clipboard);
  ASSERT_TRUE(v.send_text(R"({"t":"clipboard","s":"x"})"));
  ASSERT_TRUE(v.send_text(R"({"t":"sas"})"));
  send_sentinel(v);
  ASSERT_TRUE(until_sentinel(*client).sentinel);
  EXPECT_EQ(XGetSelectionOwner(client->dpy, clipboard), owner);
  ASSERT_TRUE(v.send_text(R"({"t":"refresh"})"));
  const size_t fulls = r.fulls;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (r.fulls == fulls && std::chrono::steady_clock::now() < end) {
    if (auto m = v.next(100ms)) {
      ASSERT_TRUE(r.apply(m->data));
    }
  }
  EXPECT_EQ(r.fulls, fulls + 1);

  // And the connection still carries the picture.
  client->fill(window, 300, 300, 100, 100, 0x4080FF);
  EXPECT_EQ(catch_up(v, r, *client), "");
  client->fill(window, 300, 300, 100, 100, 0x000000);
  EXPECT_EQ(catch_up(v, r, *client), "");
  EXPECT_FALSE(v.wait_ended(0ms)) << v.end_reason();
}

TEST_F(Viewers, OversizedMessageEndsOnlyItsOwnConnection) {
  Viewer other;
  ASSERT_TRUE(other.open()) << other.failure();
  Rebuilt r;
  ASSERT_EQ(catch_up(other, r, *client), "");

  // Just under the cap is a message like any other.
  Viewer big;
  ASSERT_TRUE(big.open()) << big.failure();
  const std::string caps = "[ws] оператор НЕ умеет разбирать видео\n";
  size_t before = count(out(), caps);
  std::string padded = R"({"t":"caps","video":false,"pad":")" + std::string((1 << 20) - 100, 'a') + "\"}";
  ASSERT_TRUE(big.send_text(padded));
  EXPECT_TRUE(more_of(agent.out, caps, before));
  EXPECT_FALSE(big.wait_ended(200ms)) << big.end_reason();

  // Above it the connection is closed as "message too big".
  padded = R"({"t":"caps","video":false,"pad":")" + std::string(4 << 20, 'a') + "\"}";
  before = count(out(), caps);
  (void)big.send_text(padded);  // may fail half-way once the agent closes
  EXPECT_TRUE(big.wait_ended(10s));
  EXPECT_EQ(count(out(), caps), before);

  // The other viewer, new viewers and the page are untouched.
  client->fill(window, 700, 200, 128, 128, 0xFFFF00);
  EXPECT_EQ(catch_up(other, r, *client), "");
  Viewer later;
  ASSERT_TRUE(later.open()) << later.failure();
  Rebuilt rl;
  EXPECT_EQ(catch_up(later, rl, *client), "");
  EXPECT_EQ(http("GET", "/").status, 200u);
  client->fill(window, 700, 200, 128, 128, 0x000000);
  EXPECT_EQ(catch_up(other, r, *client), "");
  EXPECT_EQ(catch_up(later, rl, *client), "");
}

// A screen of noise, which no picture compresses much.
void noise(XClient& c, Window w, uint32_t seed) {
  std::minstd_rand rnd(seed);
  c.put(w, 0, 0, kWidth, kHeight, [&](unsigned, unsigned) { return rnd() & 0xFFFFFF; });
}

// Reads on until a full picture arrives after the refresh this asks for.
void refresh_and_wait(Viewer& v, Rebuilt& r) {
  const size_t fulls = r.fulls;
  ASSERT_TRUE(v.send_text(R"({"t":"refresh"})"));
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (r.fulls == fulls && std::chrono::steady_clock::now() < end) {
    if (auto m = v.next(100ms)) {
      ASSERT_TRUE(r.apply(m->data));
    }
  }
  ASSERT_GT(r.fulls, fulls);
}

// Row `row` of the screen's tiles, from the third column on, one colour per tile.
void tile_row(XClient& c, Window w, uint32_t row, size_t count, const std::function<unsigned long(size_t)>& colour) {
  for (size_t i = 0; i < count; ++i) c.fill(w, int(64 * (2 + i)), int(64 * row), 64, 64, colour(i));
}

// The viewer's tile bank outlives a lag: the tiles the agent stored while the
// viewer was not reading are lost to it, and its bank still holds older ones
// in those slots. What it draws afterwards must be the screen all the same.
TEST_F(Viewers, ViewerThatFellBehindSeesTheScreenAgainWithItsOwnBank) {
  Viewer fast;
  ASSERT_TRUE(fast.open()) << fast.failure();
  Rebuilt rf;
  ASSERT_EQ(catch_up(fast, rf, *client), "");
  // The slow viewer reads at first, through a small receive buffer.
  Viewer slow({.receive_buffer = 4096});
  ASSERT_TRUE(slow.open()) << slow.failure();
  Rebuilt rs;
  ASSERT_EQ(catch_up(slow, rs, *client), "");

  // After a refresh the agent's cache starts again at slot 0: 32 tiles of
  // their own colours go into slots 0 to 31 of every viewer's bank.
  refresh_and_wait(slow, rs);
  auto reds = [](size_t i) { return 0xC00010ul | (i * 6) << 8; };
  auto blues = [](size_t i) { return 0x1000E0ul | (i * 12) << 8; };
  tile_row(*client, window, 3, 16, reds);
  tile_row(*client, window, 4, 16, [&](size_t i) { return reds(16 + i); });
  ASSERT_EQ(catch_up(slow, rs, *client), "");
  ASSERT_EQ(catch_up(fast, rf, *client), "");
  ASSERT_GE(rs.stored, 32u);
  client->fill(window, 0, 0, kWidth, kHeight, 0x000000);
  ASSERT_EQ(catch_up(slow, rs, *client), "");
  slow.pause_reading();

  const std::string lag = "[ws] клиент отстал на ";
  const size_t lags_before = count(err(), lag);

  // Whole pictures of noise fill every buffer between the agent and the slow
  // viewer. (JPEG does not come close to noise; the fast viewer just takes them.)
  for (uint32_t i = 0; i < 4; ++i) {
    noise(*client, window, i + 1);
    const size_t fulls = rf.fulls;
    // The agent paces itself while the slow viewer holds messages back.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (rf.fulls == fulls && std::chrono::steady_clock::now() < end) {
      if (auto m = fast.next(100ms)) {
        ASSERT_TRUE(rf.apply(m->data));
      }
    }
    ASSERT_GT(rf.fulls, fulls) << "noise " << i;
  }
  client->fill(window, 0, 0, kWidth, kHeight, 0x000000);
  EXPECT_EQ(catch_up(fast, rf, *client), "");

  // While the slow viewer is away the cache starts again, and slots 0 to 15
  // get other tiles, which then leave the screen.
  refresh_and_wait(fast, rf);
  tile_row(*client, window, 8, 16, blues);
  ASSERT_EQ(catch_up(fast, rf, *client), "");
  client->fill(window, 0, 64 * 8, kWidth, 64, 0x000000);
  ASSERT_EQ(catch_up(fast, rf, *client), "");

  // Then many small messages (pointer positions) and a few patches: the slow
  // viewer falls more than the bus holds behind, while the fast one sees
  // every change.
  const size_t start_messages = rf.messages;
  std::vector<double> delays_ms;
  int step = 0;
  while (rf.messages - start_messages < 2 * FrameBus::kCapacity && step < 4000) {
    for (int i = 0; i < 20; ++i, ++step) {
      XWarpPointer(client->dpy, 0L, client->root(), 0, 0, 0, 0, 100 + step % 800, 100 + (step / 800) % 600);
      XSync(client->dpy, False);
      std::this_thread::sleep_for(5ms);
    }
    const unsigned long colour = 0x102030 + uint32_t(step) * 0x010101 % 0xEFEFEF;
    const auto drawn = std::chrono::steady_clock::now();
    client->fill(window, 64 * (step / 20 % 28), 640, 64, 64, colour);
    ASSERT_EQ(catch_up(fast, rf, *client), "") << "step " << step;
    delays_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - drawn).count());
  }
  EXPECT_GE(rf.messages - start_messages, 2 * FrameBus::kCapacity);
  std::sort(delays_ms.begin(), delays_ms.end());
  if (!delays_ms.empty())
    std::cout << "fast viewer caught up with " << delays_ms.size() << " changes, median "
              << delays_ms[delays_ms.size() / 2] << " ms, worst " << delays_ms.back() << " ms\n";

  // Once it reads again it is told of its loss.
  slow.start_reading();
  EXPECT_TRUE(more_of(agent.err, lag, lags_before, 30s)) << err().substr(err().size() > 2000 ? err().size() - 2000 : 0);
  // The tiles of slots 0 to 15 come back: the agent may send them as cached
  // records, which the slow viewer's bank holds other tiles for.
  tile_row(*client, window, 8, 16, blues);
  EXPECT_EQ(catch_up(fast, rf, *client), "");
  EXPECT_EQ(catch_up(slow, rs, *client, 30s), "");
  EXPECT_FALSE(slow.wait_ended(0ms)) << slow.end_reason();

  client->fill(window, 0, 0, kWidth, kHeight, 0x000000);
  EXPECT_EQ(catch_up(fast, rf, *client), "");
  EXPECT_EQ(catch_up(slow, rs, *client), "");
}

}  // namespace
}  // namespace tandro
