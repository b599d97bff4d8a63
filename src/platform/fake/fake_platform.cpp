// The fake backend in one file, so that linking any part of it links all of it.
#include "platform/fake/fake_platform.h"

#include <algorithm>
#include <map>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/activity.h"

namespace tandro::platform {

namespace {

// One set_frame call: the version it produced and the rectangles it marked as changed, or none for
// a change of the whole frame.
struct FrameChange {
  uint64_t version = 0;
  std::optional<std::vector<capture::Rect>> damage;
};

// Per-display state. history keeps every change ever set, so a grabber of any age can gather the
// damage since its last grab. While failure is set, opening and grabbing fail with its text.
struct DisplayFrames {
  uint64_t version = 0;  // of the current frame; 0: none set yet
  fake::Frame frame;
  std::vector<FrameChange> history;
  std::optional<std::string> failure;
};

// The whole simulated desktop: the test controls below write it and the backend functions read it,
// all under mu.
struct Desktop {
  std::vector<fake::Display> displays;
  DisplayId main = 0;
  std::map<DisplayId, DisplayFrames> frames;
  int grabbers_opened = 0;
  int grabs_made = 0;
  bool capture_allowed = true;
  int capture_requests = 0;
  bool trusted = true;
  std::vector<fake::Posted> posted;
  std::optional<Point> pointer = Point{};
  std::optional<CursorImage> cursor;
  std::optional<std::string> pasteboard;
  int64_t change_count = 0;
  bool refuse_writes = false;
  PointerActivity activity;  // reported since the last wait_for_pointer_activity
  int pointer_queries = 0;
};

// Guards desk; every function here takes it before touching desk, and find expects it held.
std::mutex mu;
// Also notified by set_pointer and set_cursor, so both waits share it and each rechecks its own
// predicate on waking.
std::condition_variable frame_set;  // a new frame or failure, for wait_for_damage
Desktop desk;

// The caller must hold mu. The returned pointer points into desk.displays, so the next
// set_displays invalidates it.
const fake::Display* find(DisplayId id) {
  for (const auto& d : desk.displays)
    if (d.id == id) return &d;
  return nullptr;
}

}  // namespace

// The backend's grabber. seen lets the next grab tell whether anything is new and which damage to
// report since then.
struct Grab {
  DisplayId id = 0;
  uint64_t seen = 0;  // version of the frame the last grab returned; 0: none
  fake::Frame frame;  // a copy, so that the spans outlive a later set_frame
  std::vector<capture::Rect> damage;
};

// Deletes the grabber that open_grabber allocated with new.
void GrabClose::operator()(Grab* g) const { delete g; }

// ---- Displays

std::vector<DisplayId> active_displays() {
  std::lock_guard lock(mu);
  std::vector<DisplayId> ids;
  for (const auto& d : desk.displays)
    if (d.active) ids.push_back(d.id);
  return ids;
}

DisplayId main_display() {
  std::lock_guard lock(mu);
  return desk.main;
}

Bounds display_bounds(DisplayId id) {
  std::lock_guard lock(mu);
  const fake::Display* d = find(id);
  // An unknown display gives default bounds rather than an error.
  return d ? d->bounds : Bounds{};
}

uint32_t display_pixels_wide(DisplayId id) {
  std::lock_guard lock(mu);
  const fake::Display* d = find(id);
  return d ? d->pixels_wide : 0;
}

uint32_t display_pixels_high(DisplayId id) {
  std::lock_guard lock(mu);
  const fake::Display* d = find(id);
  return d ? d->pixels_high : 0;
}

std::optional<PixelSize> display_mode_size(DisplayId id) {
  std::lock_guard lock(mu);
  const fake::Display* d = find(id);
  // Both an unknown display and one without a mode give nullopt.
  return d ? d->mode : std::nullopt;
}

bool screen_capture_preflight() {
  std::lock_guard lock(mu);
  return desk.capture_allowed;
}

bool screen_capture_request() {
  std::lock_guard lock(mu);
  // Counted so that tests can check a request was made; the answer is the same flag that the
  // preflight reads.
  ++desk.capture_requests;
  return desk.capture_allowed;
}

// ---- Display images

Result<Grabber> open_grabber(DisplayId id) {
  std::lock_guard lock(mu);
  // operator[] inserts an empty entry. A failure set by fail_grabs therefore applies even to a
  // display that never had a frame.
  auto& f = desk.frames[id];
  if (f.failure) return fail("{}", *f.failure);
  // A display opens when it is listed or has had a frame set, so tests may set frames without
  // listing displays.
  if (!find(id) && f.version == 0) return fail("дисплея {} нет", id);
  ++desk.grabbers_opened;
  Grabber g(new Grab);
  g->id = id;
  return g;
}

std::string grab_method(const Grab&) { return "тестовый стол в памяти"; }

Result<Image> grab(Grab& g, bool whole_grab) {
  std::lock_guard lock(mu);
  // Counted before the checks, so failed grabs count too.
  ++desk.grabs_made;
  auto& f = desk.frames[g.id];
  if (f.failure) return fail("{}", *f.failure);
  if (f.version == 0) return fail("у дисплея {} нет кадра", g.id);

  // Same version and no whole grab asked: the cached frame is returned again, marked unchanged,
  // with no damage.
  bool unchanged = g.seen == f.version && !whole_grab;
  g.damage.clear();
  if (!unchanged) {
    // A first grab or a whole_grab reports the full frame. So does any skipped change that was set
    // without damage.
    bool whole = g.seen == 0 || whole_grab;
    for (const auto& change : f.history) {
      // Changes already returned are skipped. With seen 2 and versions 3 and 4 in history, the
      // rectangles of both are appended in order, and overlaps are kept.
      if (change.version <= g.seen) continue;
      if (!change.damage) whole = true;
      else g.damage.insert(g.damage.end(), change.damage->begin(), change.damage->end());
    }
    // One rectangle covering the current frame replaces any pieces collected above.
    if (whole) g.damage.assign(1, capture::Rect{0, 0, f.frame.width, f.frame.height});
    g.frame = f.frame;
    g.seen = f.version;
  }
  Image image;
  image.width = g.frame.width;
  image.height = g.frame.height;
  image.bytes_per_row = g.frame.bytes_per_row;
  // The image refers to the grabber's own copy, which the next changed grab of this grabber
  // replaces.
  image.bytes = g.frame.bytes;
  image.unchanged = unchanged;
  image.damage = g.damage;
  return image;
}

// Frames are set whole, never drawn in parts: nothing to wait for.
void settle_damage(Grab&, std::chrono::milliseconds, std::chrono::milliseconds) {}

bool wait_for_damage(Grab& g, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu);
  // True at once when a frame newer than the last grab exists or grabs are failing. A grabber that
  // never grabbed (seen 0) sees any frame as new. False once limit passes.
  return frame_set.wait_for(lock, limit, [&] {
    auto& f = desk.frames[g.id];
    return f.version != g.seen || f.failure.has_value();
  });
}

PointerActivity wait_for_pointer_activity(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu);
  // The predicate is checked before waiting, so activity flagged earlier returns at once. The
  // flags are taken and cleared even on timeout, when both are normally false.
  frame_set.wait_for(lock, limit, [] { return desk.activity.moved || desk.activity.shape_changed; });
  return std::exchange(desk.activity, PointerActivity{});
}

// ---- Events

namespace {
Result<void> post(fake::Posted p) {
  std::lock_guard lock(mu);
  // Moves and clicks also place the pointer, so pointer_location follows posted events. No
  // activity is flagged and no waiter is woken.
  if (p.kind == fake::Posted::Kind::move || p.kind == fake::Posted::Kind::button) desk.pointer = p.at;
  desk.posted.push_back(std::move(p));
  return {};
}
}  // namespace

Result<void> post_pointer_move(Point at) {
  fake::Posted p;
  p.kind = fake::Posted::Kind::move;
  p.at = at;
  return post(std::move(p));
}

Result<void> post_pointer_button(Point at, uint32_t button, bool down) {
  fake::Posted p;
  p.kind = fake::Posted::Kind::button;
  p.at = at;
  p.button = button;
  p.down = down;
  return post(std::move(p));
}

Result<void> post_scroll(int32_t vertical_lines, int32_t horizontal_lines) {
  fake::Posted p;
  p.kind = fake::Posted::Kind::scroll;
  p.vertical = vertical_lines;
  p.horizontal = horizontal_lines;
  return post(std::move(p));
}

Result<void> post_key(uint16_t virtual_key, bool down) {
  fake::Posted p;
  p.kind = fake::Posted::Kind::key;
  p.key = virtual_key;
  p.down = down;
  return post(std::move(p));
}

Result<void> post_text(std::string_view text) {
  fake::Posted p;
  p.kind = fake::Posted::Kind::text;
  p.text = std::string(text);
  return post(std::move(p));
}

std::optional<Point> pointer_location() {
  std::lock_guard lock(mu);
  // Counted so tests can tell whether a caller polled the pointer instead of waiting.
  ++desk.pointer_queries;
  return desk.pointer;
}

std::optional<CursorImage> cursor_image() {
  std::lock_guard lock(mu);
  return desk.cursor;
}

// ---- Pasteboard

int64_t pasteboard_change_count() {
  std::lock_guard lock(mu);
  return desk.change_count;
}

std::optional<std::string> pasteboard_text() {
  std::lock_guard lock(mu);
  return desk.pasteboard;
}

Result<void> pasteboard_write_text(std::string_view text) {
  std::lock_guard lock(mu);
  // A refused write changes neither the text nor the change count.
  if (desk.refuse_writes) return fail("буфер обмена не принял текст");
  desk.pasteboard = std::string(text);
  // Every accepted write counts as a change, even for identical text.
  ++desk.change_count;
  return {};
}

bool accessibility_trusted() {
  std::lock_guard lock(mu);
  return desk.trusted;
}

// ---- Test controls

namespace fake {

void reset() {
  std::lock_guard lock(mu);
  // Open grabbers are not touched: their seen versions refer to the old history, and frame
  // versions restart from zero.
  desk = Desktop{};
}

void set_displays(std::vector<Display> displays, DisplayId main) {
  std::lock_guard lock(mu);
  // Frames are left alone, so frames set for displays no longer listed stay grabbable.
  desk.displays = std::move(displays);
  desk.main = main;
}

void set_frame(DisplayId id, Frame frame, std::optional<std::vector<capture::Rect>> damage) {
  std::lock_guard lock(mu);
  auto& f = desk.frames[id];
  f.frame = std::move(frame);
  // Versions start at 1, since 0 means no frame.
  ++f.version;
  // A damage of nullopt is recorded as a whole-frame change.
  f.history.push_back({f.version, std::move(damage)});
  frame_set.notify_all();
}

void fail_grabs(DisplayId id, std::optional<std::string> message) {
  std::lock_guard lock(mu);
  // nullopt clears the failure. No waiter is notified, so a blocked wait_for_damage notices the
  // failure only on its next wakeup or at its limit.
  desk.frames[id].failure = std::move(message);
}

int grabbers_opened() {
  std::lock_guard lock(mu);
  return desk.grabbers_opened;
}

int grabs_made() {
  std::lock_guard lock(mu);
  return desk.grabs_made;
}

void set_screen_capture_allowed(bool allowed) {
  std::lock_guard lock(mu);
  desk.capture_allowed = allowed;
}

int screen_capture_requests() {
  std::lock_guard lock(mu);
  return desk.capture_requests;
}

void set_accessibility_trusted(bool trusted) {
  std::lock_guard lock(mu);
  desk.trusted = trusted;
}

std::vector<Posted> posted() {
  std::lock_guard lock(mu);
  return desk.posted;
}

std::vector<Posted> take_posted() {
  std::lock_guard lock(mu);
  // Returns the record and clears it, so a test can check events step by step.
  return std::exchange(desk.posted, {});
}

void set_pointer(std::optional<Point> at) {
  std::lock_guard lock(mu);
  desk.pointer = at;
  // Flags motion for wait_for_pointer_activity even when the position is unchanged or set to
  // nullopt.
  desk.activity.moved = true;
  frame_set.notify_all();
}

int pointer_queries() {
  std::lock_guard lock(mu);
  return desk.pointer_queries;
}

void set_cursor(std::optional<CursorImage> image) {
  std::lock_guard lock(mu);
  desk.cursor = std::move(image);
  // Flags a shape change for wait_for_pointer_activity even when the image is the same or cleared.
  desk.activity.shape_changed = true;
  frame_set.notify_all();
}

void set_pasteboard_text(std::optional<std::string> text) {
  std::lock_guard lock(mu);
  desk.pasteboard = std::move(text);
  // Counts a change, as a copy made by another program would.
  ++desk.change_count;
}

void refuse_pasteboard_writes(bool refuse) {
  std::lock_guard lock(mu);
  desk.refuse_writes = refuse;
}

}  // namespace fake
}  // namespace tandro::platform
