#include "screen/capture.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/activity.h"

namespace tandro::capture {
namespace {

constexpr const char* kNoPermission =
    "нет разрешения на запись экрана. Откройте Системные настройки → Конфиденциальность и "
    "безопасность → Запись экрана, включите Tandro и запустите программу заново";
constexpr const char* kNoImage = "CGDisplayCreateImage вернул пусто (нет прав на запись экрана?)";

// ThreadSanitizer instruments the resolver that picks a clone, which runs
// while the program is being loaded, before its runtime is up: such a build
// crashed at start. It keeps the plain version.
#if defined(__SANITIZE_THREAD__)
#define TANDRO_ROW_CLONES
#else
#define TANDRO_ROW_CLONES target_clones("avx2", "ssse3", "default"),
#endif

// One row: B,G,R,A in, R,G,B out. Built for several instruction sets and
// vectorised (a byte shuffle per 16 bytes) where the CPU has SSSE3 or AVX2;
// the plain build is the scalar fallback. About 0.2 ms for a 1920x1080 frame.
__attribute__((TANDRO_ROW_CLONES optimize("tree-vectorize", "vect-cost-model=dynamic"))) void
row_bgra_to_rgb(const uint8_t* __restrict s, uint8_t* __restrict d, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    d[3 * k] = s[4 * k + 2];
    d[3 * k + 1] = s[4 * k + 1];
    d[3 * k + 2] = s[4 * k];
  }
}

// Rows of unchanged pixels that end a band of changed ones: a tile's height,
// so that bands never share a row of tiles with a gap between them.
constexpr uint32_t kBandGap = 64;

// After this many changed rows in a row the rows that follow are taken to be
// changing too (a new picture, a video) and converted straight into the
// frame, but for every this-many-th, which is compared again: comparing
// every row would only add a copy of each.
constexpr uint32_t kDirectAfter = 16;

// Converts rectangle r like bgra_to_rgb, but rows equal to what rgb holds are
// left alone, and the others are appended to `changed` as bands of whole rows
// of r. Damage over-reports (a window redrawn the same, a whole grab of a
// still screen), and a row compared here is far cheaper than the tiles the
// caller would hash over it.
void convert_changed_rows(const uint8_t* bgra, size_t bgra_stride, Rect r, uint8_t* rgb, uint32_t rgb_width,
                          std::vector<Rect>& changed) {
  thread_local std::vector<uint8_t> converted;
  const size_t n = size_t{r.w} * 3;
  converted.resize(n);
  uint32_t first = 0, last = 0, run = 0;
  bool open = false;
  for (uint32_t i = 0; i < r.h; ++i) {
    const uint8_t* src = bgra + (size_t{r.y} + i) * bgra_stride + size_t{r.x} * 4;
    uint8_t* dst = rgb + ((size_t{r.y} + i) * rgb_width + r.x) * 3;
    if (run >= kDirectAfter && run % kDirectAfter != 0) {
      row_bgra_to_rgb(src, dst, r.w);
    } else {
      row_bgra_to_rgb(src, converted.data(), r.w);
      if (std::memcmp(converted.data(), dst, n) == 0) {
        run = 0;
        continue;
      }
      std::memcpy(dst, converted.data(), n);
    }
    ++run;
    if (open && i - last > kBandGap) {
      changed.push_back({r.x, r.y + first, r.w, last - first + 1});
      open = false;
    }
    if (!open) first = i, open = true;
    last = i;
  }
  if (open) changed.push_back({r.x, r.y + first, r.w, last - first + 1});
}

}  // namespace

void bgra_to_rgb(const uint8_t* bgra, size_t bgra_stride, Rect r, uint8_t* rgb, uint32_t rgb_width) {
  for (uint32_t i = 0; i < r.h; ++i) {
    size_t y = size_t{r.y} + i;
    row_bgra_to_rgb(bgra + y * bgra_stride + size_t{r.x} * 4,
                    rgb + (y * rgb_width + r.x) * 3, r.w);
  }
}

std::vector<uint32_t> активные() { return platform::active_displays(); }

std::vector<Монитор> мониторы() {
  platform::DisplayId main = platform::main_display();
  std::vector<uint32_t> ids = активные();
  std::vector<Монитор> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    uint32_t id = ids[i];
    Монитор m;
    m.name = fmt::format("CGDisplay {}", id);
    if (auto mode = platform::display_mode_size(id)) {
      m.width = mode->width;
      m.height = mode->height;
    } else {
      m.width = platform::display_pixels_wide(id);
      m.height = platform::display_pixels_high(id);
    }
    m.primary = id == main;
    m.index = static_cast<uint8_t>(i);
    out.push_back(std::move(m));
  }
  return out;
}

Result<Capturer> Capturer::для_дисплея(uint32_t display, uint8_t index) {
  if (!platform::screen_capture_preflight()) {
    platform::screen_capture_request();
    return fail("{}", kNoPermission);
  }
  uint32_t w = platform::display_pixels_wide(display);
  uint32_t h = platform::display_pixels_high(display);
  if (w == 0 || h == 0) return fail("дисплей вернул нулевой размер");

  Capturer c;
  c.rgb.assign(size_t{w} * h * 3, 0);
  c.display = display;
  c.width = w;
  c.height = h;
  c.index = index;
  c.changes.dirty.reserve(64);
  if (auto grabbed = c.снять(); !grabbed) return fail_with(std::move(grabbed.error()));
  return c;
}

Result<Capturer> Capturer::открыть_монитор(uint8_t request) {
  std::vector<uint32_t> ids = активные();
  if (request == 255) {
    platform::DisplayId main = platform::main_display();
    auto it = std::find(ids.begin(), ids.end(), main);
    size_t position = it == ids.end() ? 0 : static_cast<size_t>(it - ids.begin());
    return для_дисплея(main, static_cast<uint8_t>(position));
  }
  if (request >= ids.size()) return fail("монитора {} нет: активных дисплеев {}", request, ids.size());
  return для_дисплея(ids[request], request);
}

std::string Capturer::method() const { return grabber ? platform::grab_method(*grabber) : std::string(); }

bool Capturer::ждать_изменений(std::chrono::milliseconds limit) {
  if (!grabber || !rgb_whole) return true;
  return platform::wait_for_damage(*grabber, limit);
}

void Capturer::settle(std::chrono::milliseconds quiet, std::chrono::milliseconds longest) {
  if (grabber && rgb_whole) platform::settle_damage(*grabber, quiet, longest);
}

Result<void> Capturer::снять(bool whole_grab) {
  // Any failure leaves rgb's content unspecified, so the next grab converts
  // the whole frame whatever the backend says changed.
  rgb_whole = rgb_whole && grabber != nullptr;
  if (!grabber) {
    auto opened = platform::open_grabber(display);
    if (!opened) return fail_with(opened.error().context(kNoImage));
    grabber = std::move(*opened);
  }
  auto grabbed = platform::grab(*grabber, whole_grab);
  if (!grabbed) {
    grabber.reset();
    rgb_whole = false;
    return fail_with(grabbed.error().context(kNoImage));
  }
  const platform::Image& image = *grabbed;

  if (image.width != width || image.height != height) {
    width = image.width;
    height = image.height;
    rgb.assign(size_t{width} * height * 3, 0);
    rgb_whole = false;
  }
  size_t needed = size_t{height} * image.bytes_per_row;
  if (image.bytes.size() < needed) {
    rgb_whole = false;
    return fail("кадр короче ожидаемого: {} < {}", image.bytes.size(), needed);
  }
  // A row narrower than its pixels would make the conversion read past the
  // image's end.
  if (image.bytes_per_row < size_t{width} * 4) {
    rgb_whole = false;
    return fail("строка кадра короче ширины: {} < {}", image.bytes_per_row, size_t{width} * 4);
  }

  changes.dirty.clear();
  changes.moved.clear();
  if (rgb_whole && image.unchanged) {
    unchanged = true;
    return {};
  }
  unchanged = false;
  const Rect whole{0, 0, width, height};
  if (rgb_whole) {
    for (Rect r : image.damage) {
      // The backend keeps damage inside the image; clip all the same, since
      // a rectangle outside it would write outside rgb.
      if (r.x >= width || r.y >= height) continue;
      r.w = std::min(r.w, width - r.x);
      r.h = std::min(r.h, height - r.y);
      if (r.w == 0 || r.h == 0) continue;
      convert_changed_rows(image.bytes.data(), image.bytes_per_row, r, rgb.data(), width, changes.dirty);
    }
  } else {
    bgra_to_rgb(image.bytes.data(), image.bytes_per_row, whole, rgb.data(), width);
    changes.dirty.push_back(whole);
    rgb_whole = true;
  }
  if (changes.dirty.empty()) unchanged = true;
  return {};
}

}  // namespace tandro::capture
