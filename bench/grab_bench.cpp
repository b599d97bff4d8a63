// Display capture: the MIT-SHM grab of a 1920x1080 screen, the B,G,R,A to
// packed RGB conversion, and the grabs DAMAGE makes cheap (nothing changed,
// one tile changed). Runs against $DISPLAY, or a private Xvfb when it is
// unset; the full-copy figures always use a private Xvfb without DAMAGE,
// where every grab copies the whole screen. The X benchmarks report wall
// time: the copying is done by the X server, not by this process.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>

#include <time.h>

#include <cstdlib>
#include <optional>

#include "../tests/integration/x_client.h"
#include "../tests/integration/xvfb.h"
#include "platform/platform.h"
#include "screen/capture.h"
#include "screen/tiles.h"

namespace tandro {
namespace {

struct Servers {
  std::optional<test::Xvfb> own;        // when $DISPLAY was unset
  std::optional<test::Xvfb> no_damage;  // every grab copies everything
  std::string display, full_display;

  static Servers& get() {
    static Servers s = [] {
      Servers s;
      if (const char* d = std::getenv("DISPLAY"); d && *d) {
        s.display = d;
      } else if (auto x = test::Xvfb::start()) {
        s.own.emplace(std::move(*x));
        s.display = s.own->display();
      }
      if (auto x = test::Xvfb::start({.extra = {"-extension", "DAMAGE"}})) {
        s.no_damage.emplace(std::move(*x));
        s.full_display = s.no_damage->display();
      }
      return s;
    }();
    return s;
  }
};

void BM_BgraToRgb_1920x1080(benchmark::State& state) {
  const uint32_t w = 1920, h = 1080;
  std::vector<uint8_t> bgra(size_t{w} * h * 4), rgb(size_t{w} * h * 3);
  for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = uint8_t(i * 31);
  for (auto _ : state) {
    capture::bgra_to_rgb(bgra.data(), w * 4, {0, 0, w, h}, rgb.data(), w);
    benchmark::DoNotOptimize(rgb.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bgra.size()));
}
BENCHMARK(BM_BgraToRgb_1920x1080)->Unit(benchmark::kMicrosecond);

// The backend's grab alone: XShmGetImage of the whole screen.
void BM_GrabShmWholeScreen(benchmark::State& state) {
  auto& s = Servers::get();
  if (s.full_display.empty()) return state.SkipWithError("Xvfb не запустился");
  test::DisplayEnv env(s.full_display);
  auto g = platform::open_grabber(platform::main_display());
  if (!g) return state.SkipWithError(g.error().with_causes().c_str());
  for (auto _ : state) {
    auto image = platform::grab(**g);
    if (!image || image->unchanged) return state.SkipWithError("grab failed or skipped the copy");
    benchmark::DoNotOptimize(image->bytes.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1920 * 1080 * 4);
}
BENCHMARK(BM_GrabShmWholeScreen)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A whole frame through the capturer: grab plus conversion.
void BM_CaptureWholeScreen(benchmark::State& state) {
  auto& s = Servers::get();
  if (s.full_display.empty()) return state.SkipWithError("Xvfb не запустился");
  test::DisplayEnv env(s.full_display);
  auto cap = capture::Capturer::открыть_монитор(255);
  if (!cap) return state.SkipWithError(cap.error().with_causes().c_str());
  for (auto _ : state) {
    if (!cap->снять()) return state.SkipWithError("grab failed");
    benchmark::DoNotOptimize(cap->rgb.data());
  }
}
BENCHMARK(BM_CaptureWholeScreen)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Nothing changed: DAMAGE says so and nothing is copied or converted.
void BM_CaptureUnchanged(benchmark::State& state) {
  auto& s = Servers::get();
  if (s.display.empty()) return state.SkipWithError("Xvfb не запустился");
  test::DisplayEnv env(s.display);
  auto cap = capture::Capturer::открыть_монитор(255);
  if (!cap) return state.SkipWithError(cap.error().with_causes().c_str());
  int64_t unchanged = 0;
  for (auto _ : state) {
    if (!cap->снять()) return state.SkipWithError("grab failed");
    unchanged += cap->unchanged;
  }
  state.counters["unchanged"] = benchmark::Counter(double(unchanged) / double(state.iterations()));
}
BENCHMARK(BM_CaptureUnchanged)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One 64x64 tile drawn between grabs (drawing not timed): the grab copies the
// rows DAMAGE names and converts the damaged rectangle only.
void BM_CaptureOneTileChanged(benchmark::State& state) {
  auto& s = Servers::get();
  if (s.display.empty()) return state.SkipWithError("Xvfb не запустился");
  test::DisplayEnv env(s.display);
  test::XClient c(s.display);
  if (!c.dpy) return state.SkipWithError("no X connection");
  Window w = c.cover(0, 0, 1920, 1080);
  auto cap = capture::Capturer::открыть_монитор(255);
  if (!cap) return state.SkipWithError(cap.error().with_causes().c_str());
  uint64_t i = 0, dirty = 0;
  for (auto _ : state) {
    state.PauseTiming();
    c.fill(w, int((i * 64) % 1856), int((i * 64 / 1856 * 64) % 1016), 64, 64, (i * 0x10203) & 0xFFFFFF);
    ++i;
    state.ResumeTiming();
    if (!cap->снять()) return state.SkipWithError("grab failed");
    for (const auto& r : cap->changes.dirty) dirty += uint64_t{r.w} * r.h;
  }
  state.counters["dirty_px"] = benchmark::Counter(double(dirty) / double(state.iterations()));
}
BENCHMARK(BM_CaptureOneTileChanged)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One capture cycle with nothing changed, as the capture loop runs it: grab,
// convert what changed, diff what DAMAGE names. The "whole" variant is the
// same cycle on a server without DAMAGE: every grab copies and converts the
// whole screen and the diff examines every tile.
void capture_cycle(benchmark::State& state, bool whole) {
  auto& s = Servers::get();
  const std::string& display = whole ? s.full_display : s.display;
  if (display.empty()) return state.SkipWithError("Xvfb не запустился");
  test::DisplayEnv env(display);
  auto cap = capture::Capturer::открыть_монитор(255);
  if (!cap) return state.SkipWithError(cap.error().with_causes().c_str());
  auto map = tiles::TileMap::create(cap->width, cap->height);
  const capture::Rect all{0, 0, cap->width, cap->height};
  std::vector<tiles::TileChange> changes;
  map.diff(cap->rgb, std::span(&all, 1), changes);
  for (auto _ : state) {
    if (!cap->снять()) return state.SkipWithError("grab failed");
    if (whole) {
      map.diff(cap->rgb, std::span(&all, 1), changes);
    } else {
      map.diff_damaged(cap->rgb, cap->changes.dirty, changes);
    }
    benchmark::DoNotOptimize(changes.data());
  }
  state.counters["changed_tiles"] = double(changes.size());
}
void BM_CycleUnchangedDamage(benchmark::State& state) { capture_cycle(state, false); }
void BM_CycleUnchangedWhole(benchmark::State& state) { capture_cycle(state, true); }
BENCHMARK(BM_CycleUnchangedDamage)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CycleUnchangedWhole)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The capture loop's periodic whole-screen check while someone watches: a
// whole grab (DAMAGE is not trusted) with its conversion and the diff of
// every tile, on a still screen. The CPU time is this process's share (the
// copy into shared memory is the X server's); `share_percent` is that time
// as a share of one core at one check every 3 seconds.
void BM_WholeScreenCheck(benchmark::State& state) {
  auto& s = Servers::get();
  if (s.display.empty()) return state.SkipWithError("Xvfb не запустился");
  test::DisplayEnv env(s.display);
  auto cap = capture::Capturer::открыть_монитор(255);
  if (!cap) return state.SkipWithError(cap.error().with_causes().c_str());
  auto map = tiles::TileMap::create(cap->width, cap->height);
  const capture::Rect all{0, 0, cap->width, cap->height};
  std::vector<tiles::TileChange> changes;
  map.diff(cap->rgb, std::span(&all, 1), changes);
  auto cpu_now = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  };
  const double cpu0 = cpu_now();
  for (auto _ : state) {
    if (!cap->снять(true)) return state.SkipWithError("grab failed");
    map.diff_damaged(cap->rgb, cap->changes.dirty, changes);
    benchmark::DoNotOptimize(changes.data());
  }
  const double per_check = (cpu_now() - cpu0) / double(state.iterations());
  state.counters["cpu_ms_per_check"] = per_check * 1000;
  state.counters["share_percent"] = per_check / 3.0 * 100.0;
}
BENCHMARK(BM_WholeScreenCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tandro
