// The scripted desktop, end to end: the real agent on a private 1920x1080
// Xvfb, a terminal (xterm) over a photo-like picture, and one viewer on the
// local road. Four phases, each reported with the bytes and messages the
// viewer received, the agent's CPU time and whether the viewer's picture
// equals the X screen afterwards:
//
// - idle: 10 s of a still screen;
// - typing: 200 keystrokes at 10 a second, sent by the viewer as key events;
//   each one's latency is the time from sending it until the first message
//   with picture records arrives (median and 90th percentile);
// - scroll: the terminal scrolls about 375 lines a second for 10 s;
// - whole: the whole screen changes every 100 ms for 10 s.
//
// It binds port 9000 and starts xterm, so it runs only when
// TANDRO_BENCH_VIEWER=1 is set, best in a private network namespace:
//   unshare -n bash -c 'ip link set lo up && TANDRO_BENCH_VIEWER=1
//     build/bench/tandro_bench --benchmark_filter=Scenario'
// The per-phase figures are the benchmark's counters, and a table on stderr.
//
// The agent's CPU time is the scheduler's own count of every thread's time
// on a CPU (/proc/PID/task/*/schedstat, nanoseconds). The user + system
// times of /proc/PID/stat are shown beside it ("ticks"), as earlier figures
// were taken: they come in clock ticks (10 ms), too coarse for the idle phase.
#include <benchmark/benchmark.h>

#include "../tests/integration/port9000/viewer_client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "../tests/unit/record_decoder.h"

namespace tandro::bench_scenario {
inline std::string agent_path() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tandro-agent").string();
}
}  // namespace tandro::bench_scenario
#define TANDRO_AGENT_PATH ::tandro::bench_scenario::agent_path()
#include "../tests/integration/agent_process.h"
#include "../tests/integration/x_client.h"
#include "../tests/integration/xvfb.h"

namespace tandro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::AgentSandbox;

constexpr uint32_t kWidth = 1920, kHeight = 1080;
// The terminal: 100 x 40 cells of the server's built-in 6 x 13 font.
constexpr int kTermX = 300, kTermY = 200;

// ---- The desktop

// A photo-like picture: soft shapes over gradients with grain, 0xRRGGBB.
std::vector<uint32_t> photo(uint32_t seed) {
  std::vector<uint32_t> px(size_t{kWidth} * kHeight);
  uint32_t noise = seed * 2654435761u + 1;
  const double cx = 400 + seed * 97 % 1100, cy = 300 + seed * 53 % 500;
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      noise = noise * 1103515245u + 12345u;
      const int grain = int((noise >> 16) % 9) - 4;
      const double d = std::hypot(x - cx, y - cy) / 600.0;
      const int r = int(120 + 90 * std::sin(x / 310.0 + seed) - 60 * d) + grain;
      const int g = int(110 + 70 * std::cos(y / 170.0 + seed * 0.7) + 30 * d) + grain;
      const int b = int(140 + 60 * std::sin((x + y) / 260.0 - seed) - 40 * d) + grain;
      auto c = [](int v) { return uint32_t(std::clamp(v, 0, 255)); };
      px[size_t{y} * kWidth + x] = c(r) << 16 | c(g) << 8 | c(b);
    }
  }
  return px;
}

void put_picture(test::XClient& c, Window win, const std::vector<uint32_t>& px) {
  const int screen = DefaultScreen(c.dpy);
  XImage* img = XCreateImage(c.dpy, DefaultVisual(c.dpy, screen), DefaultDepth(c.dpy, screen), ZPixmap, 0,
                             reinterpret_cast<char*>(const_cast<uint32_t*>(px.data())), kWidth, kHeight, 32, 0);
  GC gc = XCreateGC(c.dpy, win, 0, nullptr);
  XPutImage(c.dpy, win, gc, img, 0, 0, 0, 0, kWidth, kHeight);
  XFreeGC(c.dpy, gc);
  img->data = nullptr;  // not ours to free
  XDestroyImage(img);
  XSync(c.dpy, False);
}

// The root window as the X server has it, packed RGB.
std::vector<uint8_t> root_image(test::XClient& c) {
  XImage* img = XGetImage(c.dpy, c.root(), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
  std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
  for (uint32_t y = 0; y < kHeight; ++y) {
    const uint32_t* row = reinterpret_cast<const uint32_t*>(img->data + size_t(y) * img->bytes_per_line);
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint8_t* o = &rgb[(size_t(y) * kWidth + x) * 3];
      o[0] = uint8_t(row[x] >> 16), o[1] = uint8_t(row[x] >> 8), o[2] = uint8_t(row[x]);
    }
  }
  XDestroyImage(img);
  return rgb;
}

// A child process ended with the benchmark.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// ---- The viewer's side

// What the viewer received, with its picture rebuilt as the page does, and
// for every pixel whether it came from a JPEG (close) or a PNG (exact).
struct Seen {
  std::mutex mu;
  std::condition_variable arrived;
  test::Canvas canvas;
  std::vector<uint8_t> lossy;
  std::vector<std::vector<uint8_t>> bank_lossy = std::vector<std::vector<uint8_t>>(test::kBankSlots);
  uint64_t bytes = 0, messages = 0, records[16] = {};
  Clock::time_point last_picture{};
  std::string fault;

  void mark(uint32_t x, uint32_t y, uint32_t w, uint32_t h, const std::function<uint8_t(uint32_t, uint32_t)>& flag) {
    for (uint32_t row = 0; row < h && y + row < canvas.height; ++row)
      for (uint32_t col = 0; col < w && x + col < canvas.width; ++col)
        lossy[size_t(y + row) * canvas.width + x + col] = flag(col, row);
  }

  void take(const test::ViewerMessage& m) {
    std::lock_guard lock(mu);
    bytes += m.data.size();
    ++messages;
    auto recs = test::decode_message(m.data);
    if (!recs) {
      fault = recs.error().with_causes();
      return;
    }
    bool picture = false;
    for (const auto& rec : *recs) {
      ++records[size_t(rec.kind) & 15];
      if (auto r = canvas.apply(rec); !r) fault = r.error().with_causes();
      const uint8_t jpeg = test::is_jpeg(rec.body) ? 1 : 0;
      switch (rec.kind) {
        case RecordKind::full:
          lossy.assign(size_t(canvas.width) * canvas.height, jpeg);
          picture = true;
          break;
        case RecordKind::patch:
          mark(rec.x, rec.y, rec.width, rec.height, [&](uint32_t, uint32_t) { return jpeg; });
          picture = true;
          break;
        case RecordKind::copy: {
          const std::vector<uint8_t> before = lossy;
          mark(rec.x, rec.y, rec.width, rec.height, [&](uint32_t c, uint32_t r) {
            const uint32_t sx = rec.src_x + c, sy = rec.src_y + r;
            return sx < canvas.width && sy < canvas.height ? before[size_t(sy) * canvas.width + sx] : uint8_t(0);
          });
          picture = true;
          break;
        }
        case RecordKind::store: {
          auto& tile = bank_lossy[rec.slot];
          tile.assign(test::kTile * test::kTile, 0);
          for (uint32_t row = 0; row < test::kTile && rec.y + row < canvas.height; ++row)
            for (uint32_t col = 0; col < test::kTile && rec.x + col < canvas.width; ++col)
              tile[row * test::kTile + col] = lossy[size_t(rec.y + row) * canvas.width + rec.x + col];
          break;
        }
        case RecordKind::cached: {
          const auto& tile = bank_lossy[rec.slot];
          if (!tile.empty())
            mark(rec.x, rec.y, test::kTile, test::kTile, [&](uint32_t c, uint32_t r) { return tile[r * test::kTile + c]; });
          picture = true;
          break;
        }
        default:
          break;
      }
    }
    if (picture) last_picture = m.at;
    arrived.notify_all();
  }

  // Empty when the picture is the screen: exact where it came from PNG, close
  // (JPEG at quality 60 on these pictures) where it came from JPEG.
  std::string mismatch(const std::vector<uint8_t>& root) {
    std::lock_guard lock(mu);
    if (!fault.empty()) return fault;
    if (canvas.width != kWidth || canvas.height != kHeight) return fmt::format("canvas {}x{}", canvas.width, canvas.height);
    size_t exact_bad = 0, lossy_px = 0;
    int worst = 0;
    double sum = 0;
    for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) {
      int d = 0;
      for (int ch = 0; ch < 3; ++ch) d = std::max(d, std::abs(int(canvas.rgb[i * 3 + ch]) - int(root[i * 3 + ch])));
      if (lossy[i]) {
        ++lossy_px, sum += d;
        worst = std::max(worst, d);
      } else if (d != 0) {
        ++exact_bad;
      }
    }
    const double mean = lossy_px ? sum / double(lossy_px) : 0;
    if (exact_bad == 0 && worst <= 96 && mean <= 6.0) return {};
    return fmt::format("{} PNG pixels differ; JPEG pixels {}: worst {}, mean {:.2f}", exact_bad, lossy_px, worst, mean);
  }
};

bool enabled(benchmark::State& state) {
  const char* v = std::getenv("TANDRO_BENCH_VIEWER");
  if (v && std::string(v) == "1") return true;
  state.SkipWithError("set TANDRO_BENCH_VIEWER=1: binds port 9000, starts the agent and xterm");
  return false;
}

// The agent's threads' time on a CPU so far. The threads are the ones alive
// now: one that ended during a phase would take its time with it, and in
// these phases (one viewer throughout) none do.
double cpu_seconds(pid_t pid) {
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  unsigned long long ns = 0;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream f(t.path() / "schedstat");
    unsigned long long on_cpu = 0;
    if (f >> on_cpu) ns += on_cpu;
  }
  return double(ns) / 1e9;
}

// The same from user + system time, counted in clock ticks.
double tick_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

struct Phase {
  std::string name;
  double cpu = 0, ticks = 0;
  uint64_t bytes = 0, messages = 0;
  std::string picture;  // empty: equal to the screen
  std::vector<double> latency_ms;
};

void BM_Scenario(benchmark::State& state) {
  if (!enabled(state)) return;
  auto x = test::Xvfb::start();
  if (!x) return state.SkipWithError("Xvfb did not start");
  test::XClient desk(x->display());
  const Window back = desk.cover(0, 0, kWidth, kHeight);
  put_picture(desk, back, photo(1));

  // The terminal: prints what arrives on a pipe (the scroll phase), and
  // echoes what is typed (the terminal's own line discipline).
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("tandro-scenario-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "lines").string();
  ::mkfifo(fifo.c_str(), 0600);
  const int lines = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  Child term;
  {
    const std::string display = "DISPLAY=" + x->display();
    const std::string script = "stty -ixon; cat " + fifo + " & exec cat >/dev/null";
    std::vector<std::string> args = {"xterm", "-fn", "fixed", "-geometry", fmt::format("100x40+{}+{}", kTermX, kTermY),
                                     "-bg", "white", "-fg", "black", "-e", "sh", "-c", script};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp = {const_cast<char*>(display.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    if (::posix_spawnp(&term.pid, "xterm", nullptr, nullptr, argv.data(), envp.data()) != 0)
      return state.SkipWithError("xterm did not start");
  }
  std::this_thread::sleep_for(1500ms);
  XWarpPointer(desk.dpy, None, desk.root(), 0, 0, 0, 0, kTermX + 300, kTermY + 250);
  XSync(desk.dpy, False);

  AgentSandbox box;
  box.env("DISPLAY", x->display());
  box.no_window();
  auto agent = box.start({"--listen"});
  if (!AgentSandbox::wait_for(agent.out, "[capture] первый кадр снят\n") ||
      !AgentSandbox::wait_for(agent.out, "слушаю http://127.0.0.1:9000\n"))
    return state.SkipWithError(("the agent did not start: " + AgentSandbox::read(agent.err)).c_str());

  test::Viewer viewer({.origin = "http://127.0.0.1:9000"});
  if (!viewer.open()) return state.SkipWithError(("viewer: " + viewer.failure()).c_str());
  Seen got;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      if (auto m = viewer.next(50ms)) got.take(*m);
    }
  });
  std::this_thread::sleep_for(2s);  // past the first picture

  std::vector<Phase> phases;
  auto run_phase = [&](const std::string& name, const std::function<void(Phase&)>& body) {
    Phase p;
    p.name = name;
    uint64_t bytes0, messages0;
    {
      std::lock_guard lock(got.mu);
      bytes0 = got.bytes, messages0 = got.messages;
    }
    const double cpu0 = cpu_seconds(agent.pid), ticks0 = tick_seconds(agent.pid);
    body(p);
    p.cpu = cpu_seconds(agent.pid) - cpu0;
    p.ticks = tick_seconds(agent.pid) - ticks0;
    // Whatever the phase caused arrives within this; then the picture must be the screen's.
    std::this_thread::sleep_for(1500ms);
    {
      std::lock_guard lock(got.mu);
      p.bytes = got.bytes - bytes0, p.messages = got.messages - messages0;
    }
    p.picture = got.mismatch(root_image(desk));
    phases.push_back(std::move(p));
  };
  auto for_10s = [](const std::function<void(int)>& step, std::chrono::milliseconds every) {
    const auto t0 = Clock::now();
    for (int n = 0; Clock::now() - t0 < 10s; ++n) {
      step(n);
      std::this_thread::sleep_until(t0 + every * (n + 1));
    }
  };

  for (auto _ : state) {
    phases.clear();
    run_phase("idle", [&](Phase&) { std::this_thread::sleep_for(10s); });

    run_phase("typing", [&](Phase& p) {
      const auto t0 = Clock::now();
      for (int n = 0; n < 200; ++n) {
        const std::string code = n % 9 == 8 ? "Space" : fmt::format("Key{}", char('A' + n * 7 % 26));
        const auto sent = Clock::now();
        viewer.send_text(fmt::format(R"({{"t":"key","code":"{}","down":true}})", code));
        viewer.send_text(fmt::format(R"({{"t":"key","code":"{}","down":false}})", code));
        std::unique_lock lock(got.mu);
        if (got.arrived.wait_until(lock, sent + 1s, [&] { return got.last_picture > sent; }))
          p.latency_ms.push_back(std::chrono::duration<double, std::milli>(got.last_picture - sent).count());
        lock.unlock();
        std::this_thread::sleep_until(t0 + 100ms * (n + 1));
      }
    });

    run_phase("scroll", [&](Phase&) {
      int line = 0;
      for_10s([&](int) {
        std::string chunk;
        for (int i = 0; i < 6; ++i, ++line)
          chunk += fmt::format("{:6} scrolling text {} the quick brown fox jumps over the lazy dog {}\n", line,
                               std::string(size_t(line % 13), '='), line * 7919 % 100000);
        (void)!::write(lines, chunk.data(), chunk.size());
      }, 16ms);
    });

    std::vector<std::vector<uint32_t>> pictures;
    for (uint32_t i = 0; i < 10; ++i) pictures.push_back(photo(10 + i));
    XRaiseWindow(desk.dpy, back);
    run_phase("whole", [&](Phase&) { for_10s([&](int n) { put_picture(desk, back, pictures[size_t(n) % 10]); }, 100ms); });

    std::string table =
        "\nphase   bytes       messages  agent CPU s (ticks)  keystroke ms (median / p90)  picture\n";
    for (auto& p : phases) {
      std::string lat = "-";
      if (!p.latency_ms.empty()) {
        std::sort(p.latency_ms.begin(), p.latency_ms.end());
        const double med = p.latency_ms[p.latency_ms.size() / 2], p90 = p.latency_ms[p.latency_ms.size() * 9 / 10];
        lat = fmt::format("{:.1f} / {:.1f} ({} of 200)", med, p90, p.latency_ms.size());
        state.counters[p.name + "_latency_median_ms"] = med;
        state.counters[p.name + "_latency_p90_ms"] = p90;
        state.counters[p.name + "_bytes_per_key"] = double(p.bytes) / 200;
      }
      state.counters[p.name + "_kB"] = double(p.bytes) / 1000;
      state.counters[p.name + "_messages"] = double(p.messages);
      state.counters[p.name + "_cpu_s"] = p.cpu;
      state.counters[p.name + "_cpu_ticks_s"] = p.ticks;
      state.counters[p.name + "_picture_ok"] = p.picture.empty() ? 1 : 0;
      table += fmt::format("{:7} {:>9.1f} kB {:8} {:12.3f} ({:.2f})  {:28}  {}\n", p.name, double(p.bytes) / 1000,
                           p.messages, p.cpu, p.ticks, lat, p.picture.empty() ? "equals the screen" : p.picture);
    }
    std::fprintf(stderr, "%s", table.c_str());
    state.SetIterationTime(1);
  }
  stop = true;
  reader.join();
  ::close(lines);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Scenario)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tandro
