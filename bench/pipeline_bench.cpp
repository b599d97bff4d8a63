// Hot paths of the screen pipeline on a 1920 x 1080 desktop-like picture:
// the tile diff beside a plain memcmp of the same bytes, a one-tile change
// from diff to encoded patch, a whole-picture encode, and PNG against JPEG
// for single tiles.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "screen/encode.h"
#include "screen/tiles.h"

namespace tandro {
namespace {

using capture::Rect;

constexpr uint32_t kW = 1920, kH = 1080;

struct Picture {
  uint32_t width, height;
  std::vector<uint8_t> rgb;
  Picture(uint32_t w, uint32_t h) : width(w), height(h), rgb(size_t{w} * h * 3) {}
  uint8_t* px(uint32_t x, uint32_t y) { return rgb.data() + (size_t{y} * width + x) * 3; }
  void fill(Rect r, uint8_t cr, uint8_t cg, uint8_t cb) {
    for (uint32_t y = r.y; y < r.y + r.h; ++y) {
      for (uint32_t x = r.x; x < r.x + r.w; ++x) {
        uint8_t* p = px(x, y);
        p[0] = cr, p[1] = cg, p[2] = cb;
      }
    }
  }
  // Lines of glyph-like strokes (a stem, bars, a bowl) in 8 x 14 cells.
  void text(Rect area, uint32_t seed) {
    std::mt19937 gen(seed);
    for (uint32_t y = area.y + 4; y + 14 <= area.y + area.h; y += 18) {
      uint32_t line_end = area.x + area.w - (gen() % (area.w / 3 + 1));
      for (uint32_t x = area.x + 6; x + 8 <= line_end; x += 8) {
        uint32_t g = gen();
        if (g % 7 == 0) continue;  // a space
        uint8_t ink = 30;
        fill({x + 1, y + 2 + (g >> 3) % 3, 1, 9 - (g >> 3) % 3}, ink, ink, ink + 10);
        if (g & 16) fill({x + 1, y + 6, 5, 1}, ink, ink, ink + 10);
        if (g & 32) fill({x + 1, y + 10, 5, 1}, ink, ink, ink + 10);
        if (g & 64) fill({x + 5, y + 6, 1, 5}, ink, ink, ink + 10);
        if (g & 128) fill({x + 2, y + 2, 3, 1}, ink, ink, ink + 10);
      }
    }
  }
  // A photograph-like area: soft shapes over gradients with grain.
  void photo(Rect area, uint32_t seed) {
    std::mt19937 gen(seed);
    for (uint32_t y = 0; y < area.h; ++y) {
      for (uint32_t x = 0; x < area.w; ++x) {
        double u = double(x) / area.w, v = double(y) / area.h;
        double sky = 1 - v, hill = std::sin(u * 9) * 0.1 + 0.6 < v ? 1.0 : 0.0;
        double sun = std::exp(-((u - 0.7) * (u - 0.7) + (v - 0.25) * (v - 0.25)) * 60);
        int grain = int(gen() % 13) - 6;
        uint8_t* p = px(area.x + x, area.y + y);
        p[0] = uint8_t(std::clamp(70 + 120 * sky * (1 - hill) + 180 * sun + 40 * hill * u + grain, 0.0, 255.0));
        p[1] = uint8_t(std::clamp(110 + 90 * sky * (1 - hill) + 150 * sun + 90 * hill + grain, 0.0, 255.0));
        p[2] = uint8_t(std::clamp(180 * sky * (1 - hill) + 60 * sun + 30 * hill + grain, 0.0, 255.0));
      }
    }
  }
};

// A desktop: flat wallpaper, a task bar, an editor window full of text, a
// photo viewer, and a dialog with a gradient title.
Picture desktop() {
  Picture p(kW, kH);
  p.fill({0, 0, kW, kH}, 38, 70, 110);
  p.fill({0, 1040, kW, 40}, 28, 28, 32);
  for (uint32_t i = 0; i < 8; ++i) p.fill({12 + i * 52, 1046, 40, 28}, 70, 80, 95);
  // editor
  p.fill({60, 50, 900, 900}, 235, 235, 235);
  p.fill({60, 50, 900, 32}, 60, 60, 66);
  p.fill({60, 82, 900, 868}, 252, 252, 250);
  p.text({70, 90, 880, 850}, 1);
  // photo viewer
  p.fill({1000, 120, 860, 560}, 45, 45, 50);
  p.photo({1010, 160, 840, 510}, 2);
  // dialog with a gradient title bar
  p.fill({1100, 720, 600, 260}, 240, 240, 240);
  for (uint32_t x = 0; x < 600; ++x) p.fill({1100 + x, 720, 1, 30}, uint8_t(30 + x / 5), uint8_t(90 + x / 8), 200);
  p.text({1110, 760, 580, 200}, 3);
  return p;
}

const Rect kWhole{0, 0, kW, kH};

// --- the diff of an unchanged frame beside memcmp of the same bytes --------

void BM_Memcmp1080p(benchmark::State& state) {
  Picture a = desktop(), b = a;
  for (auto _ : state) {
    int r = std::memcmp(a.rgb.data(), b.rgb.data(), a.rgb.size());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * a.rgb.size());
}
BENCHMARK(BM_Memcmp1080p);

void BM_DiffUnchanged1080p(benchmark::State& state) {
  Picture a = desktop();
  auto map = tiles::TileMap::create(kW, kH);
  std::vector<tiles::TileChange> changes;
  map.diff(a.rgb, std::span(&kWhole, 1), changes);
  for (auto _ : state) {
    map.diff(a.rgb, std::span(&kWhole, 1), changes);
    benchmark::DoNotOptimize(changes.data());
  }
  if (!changes.empty()) state.SkipWithError("the frame did not stay unchanged");
  state.SetBytesProcessed(int64_t(state.iterations()) * a.rgb.size());
}
BENCHMARK(BM_DiffUnchanged1080p);

// Both in alternation inside one benchmark, so they share the machine's
// state; the counters give each one's mean and their ratio. Timed by the
// thread's own processor time, so other processes on this small machine
// only slow both instead of whichever happened to be preempted.
double thread_us() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

void BM_DiffVsMemcmp1080p(benchmark::State& state) {
  Picture a = desktop(), b = a;
  auto map = tiles::TileMap::create(kW, kH);
  std::vector<tiles::TileChange> changes;
  map.diff(a.rgb, std::span(&kWhole, 1), changes);
  double in_diff = 0, in_memcmp = 0;
  for (auto _ : state) {
    double t0 = thread_us();
    int r = std::memcmp(a.rgb.data(), b.rgb.data(), a.rgb.size());
    benchmark::DoNotOptimize(r);
    double t1 = thread_us();
    map.diff(a.rgb, std::span(&kWhole, 1), changes);
    benchmark::DoNotOptimize(changes.data());
    double t2 = thread_us();
    in_memcmp += t1 - t0;
    in_diff += t2 - t1;
  }
  double n = double(state.iterations());
  state.counters["diff_us"] = in_diff / n;
  state.counters["memcmp_us"] = in_memcmp / n;
  state.counters["diff/memcmp"] = in_diff / in_memcmp;
}
BENCHMARK(BM_DiffVsMemcmp1080p);

// The hashing kernels on their own over a whole frame (every tile hashed).
void BM_HashAllTiles1080p(benchmark::State& state) {
  auto kernel = static_cast<tiles::HashKernel>(state.range(0));
  if (!tiles::hash_kernel_available(kernel)) {
    state.SkipWithError("kernel not available on this processor");
    return;
  }
  state.SetLabel(kernel == tiles::HashKernel::avx512 ? "avx512" : "portable");
  Picture a = desktop();
  std::vector<uint64_t> out(30);
  for (auto _ : state) {
    for (uint32_t row = 0; row < 17; ++row) {
      tiles::hash_full_tiles(a.px(0, row * 64), kW * 3, std::min(64u, kH - row * 64), 30, out.data(), kernel);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * a.rgb.size());
}
BENCHMARK(BM_HashAllTiles1080p)->Arg(int(tiles::HashKernel::portable))->Arg(int(tiles::HashKernel::avx512));

// --- a one-tile change: a caret blinking in the editor ---------------------

struct CaretScene {
  Picture on = desktop(), off = on;
  Rect caret{517, 301, 2, 16};
  CaretScene() { on.fill(caret, 0, 0, 0); }
};

// diff over the whole frame, mark, merge, encode: what one cycle of a caret
// blink costs and sends.
void BM_OneTileChange(benchmark::State& state) {
  const bool damaged = state.range(0) == 1;
  state.SetLabel(damaged ? "diff of the damaged area" : "diff of the whole frame");
  CaretScene s;
  auto map = tiles::TileMap::create(kW, kH);
  map.diff(s.off.rgb, std::span(&kWhole, 1));
  std::vector<tiles::TileChange> changes;
  std::vector<Rect> rects;
  size_t bytes = 0, patches = 0, tiles_changed = 0;
  bool show = true;
  for (auto _ : state) {
    const Picture& f = show ? s.on : s.off;
    show = !show;
    if (damaged) {
      map.diff_damaged(f.rgb, std::span(&s.caret, 1), changes);
    } else {
      map.diff(f.rgb, std::span(&kWhole, 1), changes);
    }
    std::fill(map.dirty.begin(), map.dirty.end(), 0);
    for (const auto& c : changes) map.dirty[c.row * map.cols + c.col] = 1;
    map.dirty_rects(rects);
    for (const auto& r : rects) {
      auto img = encode_rect(f.rgb, kW, r);
      if (!img) {
        state.SkipWithError("encode failed");
        return;
      }
      bytes += img->size();
      ++patches;
    }
    tiles_changed += changes.size();
  }
  state.counters["tiles"] = double(tiles_changed) / state.iterations();
  state.counters["patch_bytes"] = double(bytes) / patches;
}
BENCHMARK(BM_OneTileChange)->Arg(0)->Arg(1);

// The encoded size of a typed letter's tile and of the caret tile, once.
void BM_OneTileSizes(benchmark::State& state) {
  CaretScene s;
  Picture typed = s.off;
  typed.text({517, 301, 8, 14}, 77);
  Rect tile{512, 256, 64, 64};
  std::vector<uint8_t> caret, letter;
  for (auto _ : state) {
    caret = *encode_rect(s.on.rgb, kW, tile);
    letter = *encode_rect(typed.rgb, kW, tile);
  }
  state.counters["caret_tile_bytes"] = double(caret.size());
  state.counters["caret_is_png"] = caret[0] == 0x89;
  state.counters["letter_tile_bytes"] = double(letter.size());
  state.counters["letter_is_png"] = letter[0] == 0x89;
}
BENCHMARK(BM_OneTileSizes);

// --- a full picture --------------------------------------------------------

void BM_FullPicture1080p(benchmark::State& state) {
  Picture p = desktop();
  size_t bytes = 0;
  for (auto _ : state) {
    auto img = encode_rect(p.rgb, kW, kWhole);
    bytes = img->size();
    benchmark::DoNotOptimize(img->data());
  }
  state.counters["bytes"] = double(bytes);
  state.SetBytesProcessed(int64_t(state.iterations()) * p.rgb.size());
}
BENCHMARK(BM_FullPicture1080p)->Unit(benchmark::kMillisecond);

// --- PNG against JPEG for single 64 x 64 tiles -----------------------------

// A tile of each kind taken from the desktop: wallpaper, editor text, photo.
Rect tile_of(int kind) {
  switch (kind) {
    case 0: return {1408, 0, 64, 64};     // flat wallpaper
    case 1: return {128, 320, 64, 64};    // text
    default: return {1280, 320, 64, 64};  // photo
  }
}
const char* kind_name(int kind) { return kind == 0 ? "flat" : kind == 1 ? "text" : "photo"; }

void BM_Tile64(benchmark::State& state) {
  const int kind = int(state.range(0)), format = int(state.range(1));
  static const Picture p = desktop();
  Rect r = tile_of(kind);
  state.SetLabel(fmt::format("{} {}", kind_name(kind), format == 0 ? "jpeg" : format == 1 ? "png" : "encode_rect"));
  size_t bytes = 0;
  for (auto _ : state) {
    auto img = format == 0 ? encode_rect_jpeg(p.rgb, kW, r) : format == 1 ? encode_rect_png(p.rgb, kW, r) : encode_rect(p.rgb, kW, r);
    bytes = img->size();
    benchmark::DoNotOptimize(img->data());
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_Tile64)->ArgsProduct({{0, 1, 2}, {0, 1, 2}});

}  // namespace
}  // namespace tandro

