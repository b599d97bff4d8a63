// Soak: the real agent on a private Xvfb with a busy desktop (a terminal
// printing and scrolling, a clock, an animated square) and N viewers that
// connect, watch, send input and leave at random for M minutes. Reports the
// agent's resident memory, descriptors and threads before the viewers come,
// at their peak and after they have left; the largest delay from a change on
// the screen to a viewer's picture showing it; and how far each last viewer's
// picture is from the X screen once the desktop stands still.
//
//   tandro_soak [--viewers N] [--minutes M]      (defaults 8 and 1)
//
// Uses the fixed port 9000: run it inside a private network namespace
// (bench/soak/run does).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../../tests/integration/port9000/viewer_client.h"
#include "../../tests/integration/agent_process.h"
#include "../../tests/integration/x_client.h"
#include "../../tests/integration/xvfb.h"
#include "../../tests/unit/record_decoder.h"

// Xlib last: its macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace tandro;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned kWidth = 1280, kHeight = 800;
// The animated square: its colour changes every 500 ms; viewers time how long
// their picture takes to show each colour.
constexpr int kProbeX = 1000, kProbeY = 500, kProbeSize = 128;
constexpr unsigned long kProbeColours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff, 0xff00ff, 0xffffff};

struct ProcessFigures {
  long rss_kb = 0;
  long fds = 0;
  long threads = 0;
  std::vector<std::string> fd_targets;  // what each descriptor is, sorted
};

ProcessFigures figures(pid_t pid) {
  ProcessFigures f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) f.rss_kb = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) f.threads = std::stol(line.substr(8));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++f.fds;
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path(), link_ec);
    // Sockets and pipes carry their inode, which says nothing across runs.
    std::string t = link_ec ? "?" : target.string();
    if (const auto colon = t.find(":["); colon != std::string::npos) t = t.substr(0, colon);
    f.fd_targets.push_back(t);
  }
  std::sort(f.fd_targets.begin(), f.fd_targets.end());
  return f;
}

struct Probe {
  std::mutex mu;
  size_t index = 0;  // of the colour now on screen
  Clock::time_point shown_at = Clock::now();
};

bool near(const uint8_t* p, unsigned long rgb) {
  const int r = int(rgb >> 16 & 255), g = int(rgb >> 8 & 255), b = int(rgb & 255);
  return std::abs(p[0] - r) < 40 && std::abs(p[1] - g) < 40 && std::abs(p[2] - b) < 40;
}

struct Totals {
  std::atomic<uint64_t> sessions{0}, failed_connects{0}, bad_messages{0}, messages{0}, bytes{0}, inputs{0};
  // Tiles from bank slots a viewer never filled (it joined after the agent
  // stored them): the page skips them and asks for the whole picture again.
  std::atomic<uint64_t> bank_misses{0};
  std::atomic<int64_t> worst_delay_ms{0};
  std::atomic<int> connected{0}, peak_connected{0};
};

// Applies one message as the page does; a tile from an empty bank slot is
// skipped and the viewer asks for a refresh (at most once a second). False
// for anything else the canvas refuses.
struct PageCanvas {
  test::Canvas canvas;
  Clock::time_point asked{};

  bool apply(std::span<const uint8_t> message, test::Viewer& viewer, Totals& totals) {
    auto records = test::decode_message(message);
    if (!records) return false;
    bool missed = false;
    for (const auto& rec : *records) {
      if (rec.kind == RecordKind::cached && rec.slot < test::kBankSlots && canvas.bank[rec.slot].empty()) {
        missed = true;
        continue;
      }
      if (!canvas.apply(rec)) return false;
    }
    if (missed) {
      ++totals.bank_misses;
      if (Clock::now() - asked >= 1s) {
        asked = Clock::now();
        viewer.send_text(R"({"t":"refresh"})", 2s);
      }
    }
    return true;
  }
};

// One viewer slot: joins, watches for a while, leaves, again, until `end`.
// The last session stays connected and its canvas is returned.
void viewer_slot(int seed, Clock::time_point end, Probe& probe, Totals& totals, test::Canvas& last,
                 std::atomic<bool>& keep_last) {
  std::mt19937 rng(seed);
  for (;;) {
    test::Viewer viewer;
    if (!viewer.open()) {
      ++totals.failed_connects;
      std::this_thread::sleep_for(500ms);
      if (Clock::now() >= end) return;
      continue;
    }
    ++totals.sessions;
    const int now_connected = ++totals.connected;
    for (int p = totals.peak_connected; now_connected > p && !totals.peak_connected.compare_exchange_weak(p, now_connected);) {}
    PageCanvas page;
    test::Canvas& canvas = page.canvas;
    size_t seen_index = SIZE_MAX;
    const auto leave_at = std::min(end, Clock::now() + std::chrono::milliseconds(2000 + rng() % 18000));
    auto next_input = Clock::now();
    while (Clock::now() < leave_at) {
      if (auto m = viewer.next(100ms)) {
        if (m->text) continue;
        ++totals.messages;
        totals.bytes += m->data.size();
        if (!page.apply(m->data, viewer, totals)) ++totals.bad_messages;
        if (canvas.width > unsigned(kProbeX + kProbeSize / 2)) {
          std::lock_guard lock(probe.mu);
          if (probe.index != seen_index && near(canvas.pixel(kProbeX + kProbeSize / 2, kProbeY + kProbeSize / 2),
                                                kProbeColours[probe.index % std::size(kProbeColours)])) {
            // The first picture of a session shows what was there already.
            if (seen_index != SIZE_MAX) {
              const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(m->at - probe.shown_at).count();
              for (int64_t w = totals.worst_delay_ms; delay > w && !totals.worst_delay_ms.compare_exchange_weak(w, delay);) {}
            }
            seen_index = probe.index;
          }
        }
      }
      if (Clock::now() >= next_input) {
        // Pointer moves over the idle middle of the screen, now and then a refresh.
        const double x = 0.3 + (rng() % 1000) / 5000.0, y = 0.5 + (rng() % 1000) / 5000.0;
        const std::string event = rng() % 10 == 0 ? std::string(R"({"t":"refresh"})")
                                                  : fmt::format(R"({{"t":"move","x":{},"y":{}}})", x, y);
        viewer.send_text(event, 2s);
        ++totals.inputs;
        next_input = Clock::now() + std::chrono::milliseconds(100 + rng() % 900);
      }
    }
    if (Clock::now() >= end) {
      // The session of the end: keeps reading until told the desktop stands still and the picture settled.
      while (keep_last) {
        if (auto m = viewer.next(100ms); m && !m->text) {
          if (!page.apply(m->data, viewer, totals)) ++totals.bad_messages;
        }
      }
      // Drains what is left.
      while (auto m = viewer.next(1500ms)) {
        if (!m->text && !page.apply(m->data, viewer, totals)) ++totals.bad_messages;
      }
      last = std::move(canvas);
      --totals.connected;
      return;
    }
    --totals.connected;
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 3000));
  }
}

// Share of pixels of the canvas further than `tolerance` in any channel from the X screen.
double share_off(const test::Canvas& canvas, XImage* screen, int tolerance) {
  if (canvas.width != unsigned(screen->width) || canvas.height != unsigned(screen->height)) return 1.0;
  size_t off = 0;
  for (unsigned y = 0; y < canvas.height; ++y) {
    for (unsigned x = 0; x < canvas.width; ++x) {
      const unsigned long v = XGetPixel(screen, int(x), int(y));
      const uint8_t* p = canvas.pixel(x, y);
      if (std::abs(p[0] - int(v >> 16 & 255)) > tolerance || std::abs(p[1] - int(v >> 8 & 255)) > tolerance ||
          std::abs(p[2] - int(v & 255)) > tolerance)
        ++off;
    }
  }
  return double(off) / (double(canvas.width) * canvas.height);
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  return pid;
}

void print(const char* when, const ProcessFigures& f) {
  std::printf("%-28s rss %6ld KiB  fds %4ld  threads %3ld\n", when, f.rss_kb, f.fds, f.threads);
}

}  // namespace

int main(int argc, char** argv) {
  int viewers = 8;
  double minutes = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--viewers") viewers = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--minutes") minutes = std::max(0.1, std::atof(argv[i + 1]));
  }
  auto x = test::Xvfb::start({.screen = fmt::format("{}x{}x24", kWidth, kHeight), .extra = {}});
  if (!x) {
    std::fprintf(stderr, "Xvfb: %s\n", x.error().with_causes().c_str());
    return 1;
  }
  test::DisplayEnv display(x->display());

  // The desktop: a terminal printing and scrolling, a clock, the animated square.
  std::vector<pid_t> desktop;
  desktop.push_back(spawn({"xterm", "-geometry", "100x40+0+0", "-e", "sh", "-c",
                           "i=0; while :; do i=$((i+1)); echo \"line $i $(date +%T.%N)\"; sleep 0.05; done"}));
  desktop.push_back(spawn({"xclock", "-update", "1", "-geometry", "200x200+1050+10"}));
  test::XClient painter(x->display());
  const Window square = painter.cover(kProbeX, kProbeY, kProbeSize, kProbeSize);
  Probe probe;
  std::atomic<bool> animate{true};
  std::thread animator([&] {
    while (animate) {
      size_t index;
      {
        std::lock_guard lock(probe.mu);
        index = probe.index + 1;
      }
      painter.fill(square, 0, 0, kProbeSize, kProbeSize, kProbeColours[index % std::size(kProbeColours)]);
      {
        std::lock_guard lock(probe.mu);
        probe.index = index;
        probe.shown_at = Clock::now();
      }
      std::this_thread::sleep_for(500ms);
    }
  });

  testing::AgentSandbox box;
  box.env("DISPLAY", x->display());
  box.no_window();
  auto agent = box.start({"--listen", "--id", "42"});
  if (!testing::AgentSandbox::wait_for(agent.out, "слушаю", 30s)) {
    std::fprintf(stderr, "the agent did not start:\n%s\n", testing::AgentSandbox::read(agent.err).c_str());
    return 1;
  }
  // One short session first: what the agent opens once for good on first use
  // (its input connection to the X server, say) belongs to its level.
  {
    test::Viewer warm;
    if (warm.open()) {
      warm.send_text(R"({"t":"move","x":0.5,"y":0.5})", 2s);
      const auto until = Clock::now() + 2s;
      while (Clock::now() < until) warm.next(100ms);
    }
  }
  std::this_thread::sleep_for(3s);
  const auto start = figures(agent.pid);
  print("before the viewers", start);

  Totals totals;
  std::atomic<bool> keep_last{true};
  std::vector<test::Canvas> last(viewers);
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::milliseconds(int64_t(minutes * 60000));
  std::vector<std::thread> slots;
  for (int i = 0; i < viewers; ++i) {
    slots.emplace_back(viewer_slot, 1000 + i, end, std::ref(probe), std::ref(totals), std::ref(last[i]),
                       std::ref(keep_last));
  }
  ProcessFigures peak;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(1s);
    const auto f = figures(agent.pid);
    peak.rss_kb = std::max(peak.rss_kb, f.rss_kb);
    peak.fds = std::max(peak.fds, f.fds);
    peak.threads = std::max(peak.threads, f.threads);
  }
  print("peak with viewers", peak);

  // The desktop stands still; the last viewers' pictures catch up with it.
  animate = false;
  animator.join();
  for (pid_t p : desktop) ::kill(p, SIGSTOP);
  std::this_thread::sleep_for(3s);
  keep_last = false;
  for (auto& t : slots) t.join();

  XImage* screen = XGetImage(painter.dpy, painter.root(), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
  std::printf("sessions %llu (peak %d at once), failed connects %llu, messages %llu (%.1f MiB), bad messages %llu, "
              "input events %llu\n",
              (unsigned long long)totals.sessions, totals.peak_connected.load(),
              (unsigned long long)totals.failed_connects, (unsigned long long)totals.messages,
              totals.bytes / 1048576.0, (unsigned long long)totals.bad_messages, (unsigned long long)totals.inputs);
  std::printf("tiles from empty bank slots (refresh asked): %llu messages\n",
              (unsigned long long)totals.bank_misses);
  std::printf("largest change-to-picture delay %lld ms\n", (long long)totals.worst_delay_ms);
  for (int i = 0; i < viewers; ++i) {
    std::printf("viewer %d: %.3f%% of pixels off by more than 48, %.3f%% by more than 16\n", i,
                100 * share_off(last[i], screen, 48), 100 * share_off(last[i], screen, 16));
  }
  XDestroyImage(screen);

  std::this_thread::sleep_for(5s);
  const auto after = figures(agent.pid);
  print("5 s after the viewers left", after);
  for (pid_t p : desktop) ::kill(p, SIGKILL);
  for (pid_t p : desktop) ::waitpid(p, nullptr, 0);
  // What is open now and was not before, and the other way round.
  std::vector<std::string> opened, closed;
  std::set_difference(after.fd_targets.begin(), after.fd_targets.end(), start.fd_targets.begin(),
                      start.fd_targets.end(), std::back_inserter(opened));
  std::set_difference(start.fd_targets.begin(), start.fd_targets.end(), after.fd_targets.begin(),
                      after.fd_targets.end(), std::back_inserter(closed));
  for (const auto& t : opened) std::printf("  open now, not before: %s\n", t.c_str());
  for (const auto& t : closed) std::printf("  open before, not now: %s\n", t.c_str());
  // Back to its level: no more descriptors and threads than before, memory
  // within 10 MiB.
  const bool settled = after.fds <= start.fds && after.threads <= start.threads && after.rss_kb <= start.rss_kb + 10240;
  std::printf("%s\n", settled ? "agent back to its level" : "AGENT DID NOT COME BACK TO ITS LEVEL");
  return settled && totals.bad_messages == 0 ? 0 : 1;
}
