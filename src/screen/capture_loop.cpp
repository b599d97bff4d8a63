#include "screen/capture_loop.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/ostream.h>

#include "commands/input.h"
#include "core/log.h"
#include "screen/capture.h"
#include "screen/encode.h"
#include "screen/motion.h"
#include "screen/records.h"
#include "screen/screen.h"
#include "screen/scroll.h"
#include "screen/tiles.h"

namespace tandro {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kCyclePeriod = milliseconds(66);
constexpr auto kIdlePoll = milliseconds(100);
constexpr auto kNoticeEvery = seconds(5);
constexpr auto kBudgetWindow = seconds(2);
constexpr auto kStatsEvery = seconds(1);
constexpr auto kBudgetLogEvery = seconds(5);
constexpr size_t kBackPressure = 4;
constexpr size_t kMaxRects = 33;
constexpr uint32_t kRecoverAfter = 6;
// Damage reports can miss drawing (some drivers and GL paths draw without
// them), so while anyone watches the whole screen is read and compared this
// often; a missed change then heals within this time.
constexpr auto kWholeCheckEvery = seconds(3);
// Between cycles the loop waits for the desktop to report a change, in slices
// of this length so that requests and viewers coming and going are seen (as
// often as the loop looks for a viewer while nobody watches). A change that
// arrives after a wait is given time for what belongs with it to be drawn
// too: a keystroke's glyph and the moved caret, a picture that arrives in
// strips. The grab follows once nothing more was drawn for kGather, or after
// kGatherLongest when the drawing goes on.
constexpr auto kWaitSlice = kIdlePoll;
constexpr auto kGather = milliseconds(4);
constexpr auto kGatherLongest = milliseconds(20);
constexpr uint32_t kTile = 64;
// Fewer changed tiles than this cannot be a scroll worth a copy record
// (typing changes one or two), so the search is not even tried.
constexpr size_t kScrollMinTiles = 4;

uint64_t ms_between(Clock::time_point a, Clock::time_point b) {
  return static_cast<uint64_t>(std::chrono::duration_cast<milliseconds>(b - a).count());
}

// Sleeps unless asked to stop; true when the loop should go on.
bool nap(std::stop_token& stop, Clock::duration d) {
  const auto end = Clock::now() + d;
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(end - now, milliseconds(50)));
  }
  return false;
}

std::string area_text(const platform::Bounds& b, std::string_view word) {
  return fmt::format("{}x{} {} {},{}", b.width, b.height, word, b.x, b.y);
}

capture::Rect whole(const capture::Capturer& c) { return {0, 0, c.width, c.height}; }

FrameView view(const capture::Capturer& c) { return {c.rgb, c.width, c.height}; }

// The bounding box of the changed tiles, clipped to the frame: everything the
// snapshot needs to take from this frame.
capture::Rect changed_box(const std::vector<tiles::TileChange>& changes, const capture::Capturer& c) {
  uint32_t c0 = UINT32_MAX, r0 = UINT32_MAX, c1 = 0, r1 = 0;
  for (const auto& t : changes) {
    c0 = std::min(c0, t.col), r0 = std::min(r0, t.row);
    c1 = std::max(c1, t.col), r1 = std::max(r1, t.row);
  }
  const uint32_t x = c0 * kTile, y = r0 * kTile;
  return {x, y, std::min((c1 + 1) * kTile, c.width) - x, std::min((r1 + 1) * kTile, c.height) - y};
}

// The smallest rectangle inside r that holds every pixel where `now` differs
// from `before` (both packed RGB frames `width` pixels wide); none when they
// are equal there.
std::optional<capture::Rect> changed_part(const Bytes& now, const Bytes& before, uint32_t width,
                                          capture::Rect r) {
  const size_t stride = size_t{width} * 3;
  auto at = [&](const Bytes& b, uint32_t x, uint32_t y) { return b.data() + y * stride + size_t{x} * 3; };
  uint32_t top = r.y + r.h, bottom = 0, left = r.x + r.w, right = 0;
  for (uint32_t y = r.y; y < r.y + r.h; ++y) {
    const uint8_t* a = at(now, r.x, y);
    const uint8_t* b = at(before, r.x, y);
    const size_t n = size_t{r.w} * 3;
    if (std::memcmp(a, b, n) == 0) continue;
    top = std::min(top, y), bottom = y;
    size_t i = 0;
    while (a[i] == b[i]) ++i;
    size_t j = n - 1;
    while (a[j] == b[j]) --j;
    left = std::min(left, r.x + uint32_t(i / 3));
    right = std::max(right, r.x + uint32_t(j / 3));
  }
  if (top > bottom) return std::nullopt;
  return capture::Rect{left, top, right - left + 1, bottom - top + 1};
}

struct Run {
  Run(const AppState& state, std::stop_token token) : s(state), stop(std::move(token)) {}

  const AppState& s;
  std::stop_token stop;

  capture::Capturer cap;
  tiles::TileMap map;
  tiles::TileCache cache;
  motion::Motion motion;
  uint32_t failures = 0;
  uint32_t moves_missed = 0;  // scroll searches in a row that found nothing
  bool had_motion = false;
  std::optional<Error> ended;  // set when the run must end after this cycle
  bool watched = false;        // anyone subscribed during the last pass

  uint64_t window_bytes = 0;
  uint32_t cycles_with_output = 0;
  Clock::time_point last_notice = Clock::now() - seconds(60);
  Clock::time_point last_tempo{}, last_motion_log{}, last_budget_log{}, last_stats{}, window_start{};
  Clock::time_point last_whole_grab{};
  uint64_t logged_bandwidth = 0;

  // Reused every cycle so that a steady cycle allocates only its message.
  std::vector<tiles::TileChange> changes;
  std::vector<tiles::TileChange> kept;
  std::vector<capture::Rect> rects;
  Bytes message;
  // False while the viewers' picture is not known exactly: the last full
  // picture did not encode. Patches then stay whole and nothing is searched
  // for moves.
  bool sent_known = false;
  // The viewers' picture after a copy record, for the patches that follow it.
  Bytes moved;

  // The frame as the viewers were last sent it (exactly, before any JPEG
  // loss), so that a patch can hold only the pixels that changed; null when
  // not known. That is the snapshot, which every publish keeps equal to what
  // went out: only this loop writes it (under its lock), so this thread may
  // read it without the lock.
  const Bytes* viewers_picture() const {
    const Screen& p = s.screen->picture;
    if (!sent_known || p.width != cap.width || p.height != cap.height || p.rgb.size() != cap.rgb.size())
      return nullptr;
    return &p.rgb;
  }

  size_t publish_records(std::span<const Bytes> records, capture::Rect rect) {
    return publish(*s.screen, s.bus, view(cap), rect, records);
  }

  // The whole frame as one full record; zero bytes when it did not encode.
  size_t publish_full() {
    const size_t bytes = publish_records(full_frame(view(cap)), whole(cap));
    sent_known = bytes != 0;
    return bytes;
  }

  void note_to_operator(std::string_view text) { send_frame(s.bus, pack_file(2, text)); }

  // A new map, an empty cache and cold motion for the frame's current size.
  void fresh_map() {
    map = tiles::TileMap::create(cap.width, cap.height);
    cache.clear();
    motion = motion::Motion::create(map.cols, map.rows);
  }

  // The map must have the frame's size before any diff, or the diff reads
  // outside the frame. True when it had to be rebuilt.
  bool fit_map_to_frame() {
    if (cap.width == map.width && cap.height == map.height) return false;
    fresh_map();
    return true;
  }

  Result<void> start() {
    auto opened = capture::Capturer::открыть_монитор(s.selected_monitor->load());
    if (!opened) return fail_with(opened.error());
    cap = std::move(*opened);

    const size_t active = capture::активные().size();
    s.shown_monitor->store(active < 2 ? kNoMonitor : cap.index);
    s.selected_monitor->store(cap.index);

    input::set_area(platform::display_bounds(cap.display));
    const input::Area a = input::area().value_or(input::Area{});
    const platform::Bounds read_back{double(a.x), double(a.y), double(a.width), double(a.height)};
    const std::string shown = area_text(platform::display_bounds(cap.display), "на");
    log::out("capture", "виртуальный стол {}x{} от {},{}; показываем {}", a.width, a.height, a.x, a.y, shown);
    s.health.with([&](HealthData& h) {
      h.virtual_area = area_text(read_back, "от");
      h.area = shown;
    });

    // The capture method is the path the backend took (shared memory or not, damage or not).
    const std::string source = cap.method();
    log::out("capture", "экран {}x{} через {}", cap.width, cap.height, source);
    const auto monitors = capture::мониторы();
    for (const auto& m : monitors) {
      log::out("capture", "монитор {}: {}x{}{}{}", m.index, m.width, m.height, m.primary ? ", основной" : "",
               active >= 2 && m.index == cap.index ? " ← снимаем" : "");
    }
    if (monitors.empty()) log::out("capture", "мониторы не перечислены (запасной путь GDI — только основной экран)");
    s.health.with([&](HealthData& h) {
      h.source = source;
      h.screen_width = cap.width;
      h.screen_height = cap.height;
    });

    fresh_map();

    if (auto g = cap.снять(true); !g) return fail_with(g.error());
    last_whole_grab = Clock::now();
    fit_map_to_frame();
    std::fill(map.hashes.begin(), map.hashes.end(), 0);
    const capture::Rect all = whole(cap);
    map.diff(cap.rgb, std::span(&all, 1), changes);
    publish_full();
    log::out("capture", "первый кадр снят");

    const auto now = Clock::now();
    last_stats = window_start = now;
    logged_bandwidth = s.budget->bandwidth.load();
    return {};
  }

  // After a size change or a recovered grab: a new map and a full picture.
  size_t reinitialise_and_send() {
    fresh_map();
    failures = 0;
    const capture::Rect all = whole(cap);
    map.diff(cap.rgb, std::span(&all, 1), changes);
    return publish_full();
  }

  // Step 5: the operator asked for the whole picture again.
  size_t refresh() {
    cache.clear();
    std::fill(map.hashes.begin(), map.hashes.end(), 0);
    motion.reset();
    const auto now = Clock::now();
    // A whole grab: if the damage reports missed a change, the picture the
    // operator asks for must still be the screen's.
    if (auto g = cap.снять(true); !g) {
      const std::string why = g.error().with_causes();
      log::err("capture", "не снял экран целиком по просьбе оператора: {}", why);
      s.health.note_error(fmt::format("не снял экран по просьбе оператора: {}", why));
      if (now - last_notice >= kNoticeEvery) {
        last_notice = now;
        note_to_operator("Не удаётся снять экран этой машины");
      }
      return 0;
    }
    last_whole_grab = now;
    fit_map_to_frame();
    const capture::Rect all = whole(cap);
    map.diff(cap.rgb, std::span(&all, 1), changes);
    const size_t bytes = publish_full();
    if (bytes == 0 && now - last_notice >= kNoticeEvery) {
      last_notice = now;
      log::err("capture", "экран снят, но кадр наружу не ушёл");
      s.health.note_error("экран снят, но кадр не закодировался");
      note_to_operator("Экран этой машины не удаётся передать");
    }
    return bytes;
  }

  // Grab failure: back off, retry, and after six failures in a row reopen.
  // When even that grab fails (the display is gone, e.g. a monitor switched
  // off) the run ends, so that the supervisor opens the main display.
  size_t grab_failed(const Error& error) {
    if (failures == 0) log::err("capture", "{}", error.with_causes());
    const uint32_t n = ++failures;
    if (!nap(stop, milliseconds(200u << std::min(n, 5u)))) return 0;
    if (n >= kRecoverAfter) {
      log::err("capture", "дупликация не вернулась, ухожу на GDI");
    } else if (!cap.снять()) {
      return 0;
    }
    size_t bytes = 0;
    fresh_map();
    if (auto g = cap.снять(true); !g) {
      log::err("capture", "захват открылся, но экран не снялся: {}", g.error().with_causes());
      if (n >= kRecoverAfter) {
        note_to_operator("Снимаемый экран пропал — переключаюсь на основной");
        s.selected_monitor->store(kNoMonitor);
        ended = Error(fmt::format("экран {} не снимается {} раз подряд, открываю основной: {}", cap.index, n,
                                  g.error().with_causes()));
      }
    } else {
      last_whole_grab = Clock::now();
      bytes = reinitialise_and_send();
      log::out("capture", "захват восстановлен: {}", cap.method());
    }
    failures = 0;
    return bytes;
  }

  void log_motion(bool has_region, Clock::time_point now) {
    if (now - last_motion_log < seconds(1)) return;
    const uint32_t hot = motion.hot_count();
    if (hot == 0) return;
    last_motion_log = now;
    if (has_region) {
      log::out("motion", "горячих {}, изменилось {}", hot, changes.size());
      return;
    }
    const auto blob = motion.largest_blob(motion::kHot);
    const uint32_t bw = blob ? blob->box_cols() : 0, bh = blob ? blob->box_rows() : 0;
    const double density = static_cast<double>(hot) / (static_cast<double>(bw) * bh);
    log::out("motion", "горячих {}, области нет: крупнейшее пятно {} тайлов, рамка {}x{}, плотность {:.2} (нужно {} и {} тайлов)",
             hot, hot, bw, bh, density, 0.3, motion::kMinTiles);
  }

  // Content that moved as a block (scrolling) goes first as one copy record;
  // `before` then points at what the viewers have after it (`moved`, valid
  // inside `box`, the changed tiles' box, where every patch lies). True when
  // one was sent.
  // After a few searches in a row found nothing (a video, a slide show), only
  // every fourth cycle searches until one finds a move again.
  bool copy_what_moved(const Bytes*& before, const capture::Rect& box) {
    if (!before || changes.size() < kScrollMinTiles) return false;
    if (moves_missed >= 3 && moves_missed % 4 != 0) {
      ++moves_missed;
      return false;
    }
    const auto m = scroll::find_move(cap.rgb, *before, cap.width, box);
    moves_missed = m ? 0 : moves_missed + 1;
    if (!m) return false;
    append_copy(message, static_cast<uint16_t>(m->src_x), static_cast<uint16_t>(m->src_y),
                static_cast<uint16_t>(m->dst_x), static_cast<uint16_t>(m->dst_y), static_cast<uint16_t>(m->width),
                static_cast<uint16_t>(m->height));
    // The snapshot changes only with the message that carries the copy, so
    // the move is made on a scratch copy of the box.
    moved.resize(cap.rgb.size());
    const size_t stride = size_t{cap.width} * 3;
    for (uint32_t y = box.y; y < box.y + box.h; ++y)
      std::memcpy(moved.data() + y * stride + size_t{box.x} * 3, before->data() + y * stride + size_t{box.x} * 3,
                  size_t{box.w} * 3);
    scroll::apply_move(moved, cap.width, *m);
    before = &moved;
    return true;
  }

  capture::Rect tile_rect(const tiles::TileChange& t) const {
    const uint32_t x = t.col * kTile, y = t.row * kTile;
    return {x, y, std::min(kTile, cap.width - x), std::min(kTile, cap.height - y)};
  }

  // Step 7.5: cached records, patches and stores, or one full picture.
  size_t encode_and_publish(bool& whole_picture) {
    message.clear();
    kept.clear();
    const Bytes* before = viewers_picture();
    const capture::Rect box = changed_box(changes, cap);
    const bool copied = copy_what_moved(before, box);
    for (const auto& t : changes) {
      // A tile the copy already made right needs nothing more.
      if (copied && !changed_part(cap.rgb, *before, cap.width, tile_rect(t))) continue;
      std::optional<uint16_t> slot;
      if (!cache.by_hash.empty()) slot = cache.lookup(t.hash);
      if (slot) {
        append_cached(message, static_cast<uint16_t>(t.col * kTile), static_cast<uint16_t>(t.row * kTile), *slot);
      } else {
        kept.push_back(t);
      }
    }
    std::fill(map.dirty.begin(), map.dirty.end(), 0);
    for (const auto& t : kept) map.dirty[size_t(t.row) * map.cols + t.col] = 1;
    map.dirty_rects(rects);

    uint64_t area = 0;
    for (const auto& r : rects) area += uint64_t(r.w) * r.h;
    if (2 * area > uint64_t(cap.width) * cap.height || rects.size() >= kMaxRects) {
      whole_picture = true;
      return publish_full();
    }
    for (const auto& merged : rects) {
      // Only the part that changed travels; the stores below still name whole
      // tiles, which the viewer holds whole (the rest it already had).
      const auto part = before ? changed_part(cap.rgb, *before, cap.width, merged) : std::optional(merged);
      if (!part) continue;
      const capture::Rect r = *part;
      auto image = encode_rect(cap.rgb, cap.width, r);
      if (!image) {
        log::err("capture", "не закодировал {}: {}", fmt::streamed(r), image.error().with_causes());
        continue;
      }
      append_patch(message, static_cast<uint16_t>(r.x), static_cast<uint16_t>(r.y), static_cast<uint16_t>(r.w),
                   static_cast<uint16_t>(r.h), *image);
    }
    for (const auto& t : kept) {
      const uint16_t slot = cache.store(t.hash);
      append_store(message, static_cast<uint16_t>(t.col * kTile), static_cast<uint16_t>(t.row * kTile), slot);
    }
    // The snapshot's rows of the box become the frame's: what the viewers
    // hold once they have drawn this message.
    return publish(*s.screen, s.bus, view(cap), box, std::move(message));
  }

  // Steps 6 and 7: the ordinary grab and what follows it.
  size_t grab_and_send() {
    const auto before = Clock::now();
    const bool whole_grab = before - last_whole_grab >= kWholeCheckEvery;
    if (auto g = cap.снять(whole_grab); !g) return grab_failed(g.error());
    failures = 0;
    if (whole_grab) last_whole_grab = before;
    if (fit_map_to_frame()) return reinitialise_and_send();

    const auto grabbed = Clock::now();
    // Only the damaged tiles can have changed (a whole grab damages all of
    // them); the result is the same as a whole-frame diff.
    map.diff_damaged(cap.rgb, cap.changes.dirty, changes);
    const auto diffed = Clock::now();

    motion.warm(changes);
    const auto region = motion.region();
    log_motion(region.has_value(), diffed);
    if (region && !had_motion) {
      log::out("motion", "движение в области {}x{} на {},{}", cap.width & ~1u, cap.height & ~1u, 0, 0);
    } else if (!region && had_motion) {
      log::out("motion", "движение прекратилось");
    }
    had_motion = region.has_value();
    if (region && s.viewer_decodes_video->load()) {
      log::err("video", "кодировщик не открылся: кодировщик H.264 на этой платформе пока не поддержан");
    }
    const auto video_done = Clock::now();

    size_t bytes = 0;
    bool whole_picture = false;
    if (!changes.empty()) bytes = encode_and_publish(whole_picture);
    const auto sent = Clock::now();

    if (sent - last_tempo >= seconds(1)) {
      last_tempo = sent;
      log::err("темп", "снял {} мс · сверил {} мс · видео {} мс · сжал+разослал {} мс · всего {} мс · тайлов {} · {} · байт {}",
               ms_between(before, grabbed), ms_between(grabbed, diffed), ms_between(diffed, video_done),
               ms_between(video_done, sent), ms_between(before, sent), changes.size(),
               whole_picture ? "ЦЕЛИКОМ" : "заплатки", bytes);
    }
    return bytes;
  }

  // Steps 8 to 13, after the cycle's bytes are known.
  void account(size_t cycle_bytes, Clock::time_point cycle_start) {
    keep_books(cycle_bytes);
    if (s.bus.pending() >= kBackPressure) nap(stop, pace(s.budget, cycle_bytes));
    const auto spent = Clock::now() - cycle_start;
    if (spent < kCyclePeriod) nap(stop, kCyclePeriod - spent);
  }

  // Steps 8 to 11: health, budget window, statistics and the budget log;
  // also while the loop waits for a change, so that they stay current.
  void keep_books(size_t cycle_bytes) {
    const auto now = Clock::now();
    if (cycle_bytes != 0) {
      s.health.with([&](HealthData& h) {
        h.last_error.clear();
        h.last_frame = now;
      });
      ++cycles_with_output;
    }
    window_bytes += cycle_bytes;
    if (now - window_start >= kBudgetWindow) {
      grow(s.budget, window_rate(window_bytes, ms_between(window_start, now)));
      window_bytes = 0;
      window_start = now;
    }
    if (now - last_stats >= kStatsEvery) {
      last_stats = now;
      const BudgetFigures f = collect(s.budget);
      s.health.with([&](HealthData& h) {
        h.budget_kb = f.bandwidth_kb;
        h.fps = cycles_with_output;
        h.path_direct_kb = f.direct_kb;
        h.path_relay_kb = f.relay_kb;
      });
      cycles_with_output = 0;
    }
    if (now - last_budget_log >= kBudgetLogEvery) {
      const uint64_t b = s.budget->bandwidth.load(), p = logged_bandwidth;
      if (4 * b < 3 * p || 4 * p < 3 * b) {
        last_budget_log = now;
        log::out("budget", "полоса канала ~{} КБ/с (было {})", b / 1024, p / 1024);
        logged_bandwidth = b;
      }
    }
  }

  // Waits for a reason to run a cycle: a change the desktop reported, the
  // operator's refresh or the periodic whole check. False when a slice
  // passed without one.
  bool wait_for_work() {
    if (s.full_frame_requested->load() || Clock::now() - last_whole_grab >= kWholeCheckEvery) return true;
    if (cap.ждать_изменений(milliseconds(0))) return true;
    if (!cap.ждать_изменений(kWaitSlice)) return false;
    cap.settle(kGather, kGatherLongest);
    return true;
  }

  Error run() {
    if (auto started = start(); !started) return started.error();
    while (!stop.stop_requested()) {
      const bool watched_now = s.bus.subscriber_count() != 0;
      if (watched && !watched_now) {
        // The last viewer left: the heap the sessions used (their queues,
        // encoders' buffers, connection state on other threads) goes back to
        // the system instead of staying with the idle agent for days.
        ::malloc_trim(0);
      }
      watched = watched_now;
      if (s.secure_desktop->load() || (!watched_now && !s.full_frame_requested->load())) {
        nap(stop, kIdlePoll);
        continue;
      }
      const uint8_t wanted = s.selected_monitor->load();
      if (wanted != kNoMonitor && wanted != cap.index) {
        if (capture::активные().size() >= 2) {
          return Error(fmt::format("оператор выбрал монитор {} — переоткрываю захват", wanted));
        }
        log::err("capture", "переключить монитор нечем: снимаем через GDI, там только основной");
        s.selected_monitor->store(cap.index);
      }
      if (!wait_for_work()) {
        keep_books(0);
        continue;
      }
      const auto cycle_start = Clock::now();
      size_t bytes = 0;
      if (s.full_frame_requested->exchange(false)) bytes += refresh();
      bytes += grab_and_send();
      if (ended) return std::move(*ended);
      account(bytes, cycle_start);
    }
    return Error("остановлен");
  }
};

}  // namespace

Error capture_loop(const AppState& state, std::stop_token stop) {
  Run run(state, stop);
  return run.run();
}

void capture_supervisor(const AppState& state, std::stop_token stop) {
  auto delay = seconds(1);
  std::string last_text;
  Clock::time_point printed_at{};
  while (!stop.stop_requested()) {
    const std::string text = capture_loop(state, stop).with_causes();
    if (stop.stop_requested()) return;
    const auto now = Clock::now();
    if (text != last_text) {
      log::err("capture", "поток захвата упал, поднимаю заново: {}", text);
      last_text = text;
      printed_at = now;
    } else if (now - printed_at >= seconds(600)) {
      log::err("capture", "всё ещё не снимается ({} попыток): {}", state.health.snapshot().falls + 1, text);
      printed_at = now;
    }
    state.health.note_error(fmt::format("поток захвата упал: {}", text));
    send_frame(state.bus, pack_file(2, fmt::format("Экран не снимается: {}", text)));
    if (!nap(stop, delay)) return;
    delay = std::min(delay * 2, std::chrono::duration_cast<seconds>(seconds(30)));
    state.full_frame_requested->store(true);
  }
}

}  // namespace tandro
