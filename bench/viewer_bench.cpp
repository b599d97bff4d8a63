// The local viewer server with the real agent on a private 1920x1080 Xvfb and
// viewers over loopback:
//
// - BM_Viewer_DrawToPatch: the time from an X drawing change (a 64x64 block
//   in a colour not seen before, after the X server has drawn it) until the
//   message carrying its patch has arrived at each of two viewers. Manual
//   time per change; the counters give the median and the 90th percentile.
// - BM_Viewer_AgentCpu/<case>: the agent's CPU time (user + system, from
//   /proc/<pid>/stat) over 10 seconds, as a percentage of one core: nobody
//   watching, one viewer on a still screen, one viewer on a 400x300 area that
//   changes every 16 ms, one viewer on a whole screen that changes every 16 ms.
//
// They bind port 9000, so they run only when TANDRO_BENCH_VIEWER=1 is set
// (and nothing else holds the port), e.g.
//   TANDRO_BENCH_VIEWER=1 build/bench/tandro_bench --benchmark_filter=Viewer
#include <benchmark/benchmark.h>

#include "../tests/integration/port9000/viewer_client.h"

#include <unistd.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../tests/unit/record_decoder.h"

namespace tandro::bench_viewer {
// The agent built next to this benchmark (build/bench/tandro_bench, build/tandro-agent).
inline std::string agent_path() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tandro-agent").string();
}
}  // namespace tandro::bench_viewer
#define TANDRO_AGENT_PATH ::tandro::bench_viewer::agent_path()
#include "../tests/integration/agent_process.h"
#include "../tests/integration/x_client.h"
#include "../tests/integration/xvfb.h"

namespace tandro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::AgentSandbox;

constexpr uint32_t kWidth = 1920, kHeight = 1080;

bool enabled(benchmark::State& state) {
  const char* v = std::getenv("TANDRO_BENCH_VIEWER");
  if (v && std::string(v) == "1") return true;
  state.SkipWithError("set TANDRO_BENCH_VIEWER=1: binds port 9000 and starts the agent");
  return false;
}

// An Xvfb covered by a black window, and the agent on it.
struct Rig {
  test::Xvfb x;
  std::unique_ptr<test::XClient> client;
  Window window = 0;
  std::unique_ptr<AgentSandbox> box;
  AgentSandbox::Running agent{};

  static std::unique_ptr<Rig> start(benchmark::State& state) {
    auto rig = std::make_unique<Rig>();
    auto x = test::Xvfb::start();
    if (!x) {
      state.SkipWithError("Xvfb did not start");
      return nullptr;
    }
    rig->x = std::move(*x);
    rig->client = std::make_unique<test::XClient>(rig->x.display());
    rig->window = rig->client->cover(0, 0, kWidth, kHeight);
    rig->box = std::make_unique<AgentSandbox>();
    rig->box->env("DISPLAY", rig->x.display());
    rig->box->no_window();
    rig->agent = rig->box->start({"--listen"});
    if (!AgentSandbox::wait_for(rig->agent.out, "[capture] первый кадр снят\n") ||
        !AgentSandbox::wait_for(rig->agent.out, "слушаю http://127.0.0.1:9000\n")) {
      state.SkipWithError(("the agent did not start: " + AgentSandbox::read(rig->agent.err)).c_str());
      return nullptr;
    }
    return rig;
  }

  // The agent's user + system CPU time so far.
  std::chrono::duration<double> cpu() const {
    std::ifstream f("/proc/" + std::to_string(agent.pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Fields after the command name (which may hold spaces) start after ')'.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return std::chrono::duration<double>(double(utime + stime) / double(::sysconf(_SC_CLK_TCK)));
  }
};

// Drains a viewer until a message holds a patch or cached record at (x, y);
// the time that message arrived, or none within the limit.
std::optional<Clock::time_point> arrival(test::Viewer& v, uint16_t x, uint16_t y, Clock::time_point limit) {
  while (Clock::now() < limit) {
    auto m = v.next(std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()));
    if (!m) return std::nullopt;
    auto records = test::decode_message(m->data);
    if (!records) continue;
    for (const auto& r : *records) {
      const bool covers =
          r.kind == RecordKind::full ||
          (r.kind == RecordKind::patch && x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) ||
          (r.kind == RecordKind::cached && r.x == x && r.y == y);
      if (covers) return m->at;
    }
  }
  return std::nullopt;
}

void drain(test::Viewer& v) {
  while (v.next(0ms)) {
  }
}

void BM_Viewer_DrawToPatch(benchmark::State& state) {
  if (!enabled(state)) return;
  auto rig = Rig::start(state);
  if (!rig) return;
  test::Viewer a, b;
  if (!a.open() || !b.open()) return state.SkipWithError("viewers did not connect");
  std::this_thread::sleep_for(1s);
  drain(a);
  drain(b);

  std::vector<double> ms;
  uint32_t n = 0;
  for (auto _ : state) {
    // A fresh colour on a tile not drawn just before, so it travels as a patch.
    const uint16_t x = uint16_t(64 * (3 + n % 24)), y = uint16_t(64 * (2 + (n / 24) % 12));
    const unsigned long colour = 0x200000 + (n * 2654435761u) % 0xDFFFFF;
    ++n;
    const auto drawn = Clock::now();
    rig->client->fill(rig->window, x, y, 64, 64, colour);
    const auto limit = drawn + 5s;
    auto ta = arrival(a, x, y, limit), tb = arrival(b, x, y, limit);
    if (!ta || !tb) return state.SkipWithError("a change never arrived");
    for (auto t : {*ta, *tb}) ms.push_back(std::chrono::duration<double, std::milli>(t - drawn).count());
    state.SetIterationTime(std::chrono::duration<double>(std::max(*ta, *tb) - drawn).count());
    // Let the next change fall anywhere in the capture cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + (n * 37) % 90));
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_Viewer_DrawToPatch)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

enum Case { nobody = 0, still = 1, area = 2, whole = 3 };

void BM_Viewer_AgentCpu(benchmark::State& state) {
  if (!enabled(state)) return;
  auto rig = Rig::start(state);
  if (!rig) return;
  const Case c = Case(state.range(0));
  std::optional<test::Viewer> viewer;
  if (c != nobody) {
    viewer.emplace();
    if (!viewer->open()) return state.SkipWithError("viewer did not connect");
  }
  // The viewer reads on its own thread and counts what it got.
  std::atomic<bool> stop{false}, counting{false};
  std::atomic<uint64_t> messages{0}, bytes{0};
  std::thread reader([&] {
    while (!stop) {
      if (!viewer) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      if (auto m = viewer->next(50ms); m && counting) {
        ++messages;
        bytes += m->data.size();
      }
    }
  });
  std::this_thread::sleep_for(2s);  // past the first picture

  // Its own X connection: the drawing happens on another thread.
  test::XClient painter(rig->x.display());
  uint64_t frames = 0;
  for (auto _ : state) {
    frames = 0;
    const auto cpu0 = rig->cpu();
    const auto t0 = Clock::now();
    counting = true;
    while (Clock::now() - t0 < 10s) {
      if (c == area) {
        painter.put(rig->window, 700, 400, 400, 300, [&](unsigned x, unsigned y) {
          return ((x + frames * 7) & 0xFF) << 16 | ((y + frames * 3) & 0xFF) << 8 | ((x ^ y) & 0xFF);
        });
      } else if (c == whole) {
        painter.fill(rig->window, 0, 0, kWidth, kHeight, 0x101010 * (frames % 15 + 1));
        painter.fill(rig->window, int(frames * 13 % 1800), int(frames * 7 % 1000), 120, 80, 0xFFFFFF);
      }
      ++frames;
      std::this_thread::sleep_for(16ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    counting = false;
    state.counters["agent_cpu_percent"] = 100.0 * (rig->cpu() - cpu0).count() / seconds;
    if (c == area || c == whole) state.counters["drawn_per_s"] = double(frames) / seconds;
    state.counters["messages_per_s"] = double(messages) / seconds;
    state.counters["kbytes_per_s"] = double(bytes) / 1024 / seconds;
    state.SetIterationTime(seconds);
  }
  stop = true;
  reader.join();
}
BENCHMARK(BM_Viewer_AgentCpu)
    ->ArgName("case")
    ->Arg(nobody)
    ->Arg(still)
    ->Arg(area)
    ->Arg(whole)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tandro
