#include "screen/encoder_modes.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/log.h"
#include "screen/capture.h"
#include "screen/motion.h"
#include "screen/nv12.h"
#include "screen/tiles.h"

namespace tandro {
namespace {

using Clock = std::chrono::steady_clock;

// The main display, at its position in the active list (0 when absent).
Result<capture::Capturer> open_main() {
  const uint32_t main = platform::main_display();
  const auto active = capture::активные();
  const auto it = std::find(active.begin(), active.end(), main);
  const uint8_t index = it == active.end() ? 0 : static_cast<uint8_t>(it - active.begin());
  return capture::Capturer::для_дисплея(main, index);
}

}  // namespace

Result<void> test_encode() {
  auto cap = open_main();
  if (!cap) return fail_with(cap.error());
  if (auto g = cap->снять(); !g) return fail_with(g.error());
  log::err("h264", "экран {}x{}", cap->width, cap->height);
  const auto start = Clock::now();
  auto nv12 = h264::to_nv12(cap->rgb, cap->width, cap->height);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (!nv12) return fail_with(nv12.error());
  log::err("h264", "перевод в NV12: {} мс", ms);
  return fail("{}", kNoH264);
}

Result<void> bench_region() {
  auto cap = open_main();
  if (!cap) return fail_with(cap.error());
  if (auto g = cap->снять(); !g) return fail_with(g.error());
  auto map = tiles::TileMap::create(cap->width, cap->height);
  const capture::Rect all{0, 0, cap->width, cap->height};
  std::vector<tiles::TileChange> changes;
  map.diff(cap->rgb, std::span(&all, 1), changes);
  auto motion = motion::Motion::create(map.cols, map.rows);
  log::err("bench", "экран {}x{}, жду движения", cap->width, cap->height);
  const auto end = Clock::now() + std::chrono::seconds(40);
  while (Clock::now() < end) {
    // Only a grab that brings a new frame is a cycle: on X11 an unchanged
    // grab takes microseconds, and counting those would cool every tile.
    if (!cap->снять()) continue;
    if (cap->unchanged) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    map.diff(cap->rgb, std::span(&all, 1), changes);
    motion.warm(changes);
    if (motion.region()) return fail("{}", kNoH264);
  }
  log::err("bench", "движения не дождался, сравнивать нечего");
  return {};
}

}  // namespace tandro
