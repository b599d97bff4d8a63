#include "screen/cursor_loop.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include <spng.h>

#include "core/log.h"
#include "platform/activity.h"
#include "screen/screen.h"

namespace tandro {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLargestShape = 128;

int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);  // truncation
}

uint32_t hot_spot(double points, double scale) {
  const double v = std::round(points * scale);  // half away from zero
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(v);
}

int append_png(spng_ctx*, void* user, void* data, size_t length) {
  auto* out = static_cast<Bytes*>(user);
  const auto* p = static_cast<const uint8_t*>(data);
  out->insert(out->end(), p, p + length);
  return 0;
}

}  // namespace

Result<Bytes> encode_png_rgba(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || rgba.size() < size_t(width) * height * 4) return fail("PNG: пустое или короткое изображение");
  Bytes out;
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) return fail("PNG: нет памяти");
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  int rc = spng_set_png_stream(ctx.get(), append_png, &out);
  if (!rc) rc = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  if (!rc) rc = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);
  if (!rc) rc = spng_set_ihdr(ctx.get(), &ihdr);
  if (!rc) rc = spng_encode_image(ctx.get(), rgba.data(), size_t(width) * height * 4, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  if (rc) return fail("PNG: {}", spng_strerror(rc));
  return out;
}

std::optional<Bytes> shape_record(const platform::CursorImage& image) {
  const uint32_t w = image.width, h = image.height;
  if (w == 0 || h == 0 || w > kLargestShape || h > kLargestShape) return std::nullopt;
  const double scale = image.point_width > 0 ? w / image.point_width : 1.0;
  const uint32_t hx = hot_spot(image.hot_x, scale), hy = hot_spot(image.hot_y, scale);
  auto png = encode_png_rgba(image.rgba, w, h);
  if (!png) {
    log::err("cursor", "не закодировал: {}", png.error().with_causes());
    return std::nullopt;
  }
  Bytes record;
  append_shape(record, static_cast<uint16_t>(w), static_cast<uint16_t>(h), static_cast<uint16_t>(hx),
               static_cast<uint16_t>(hy), *png);
  return record;
}

void cursor_loop(const AppState& state, std::stop_token stop) {
  bool shape_known = false;
  bool sent_any = false;
  int32_t last_x = 0, last_y = 0;
  // Where the pointer stood in desktop points at the last pass, and when the
  // main display's geometry was last read for it.
  std::optional<platform::Point> last_at;
  auto mapped_at = std::chrono::steady_clock::time_point{};
  auto moved_at = std::chrono::steady_clock::time_point{};  // the last reported or seen motion
  while (!stop.stop_requested()) {
    // Nobody would receive anything: ask the desktop nothing (on X11 every
    // question is a round trip to the server). The next viewer gets the
    // shape and the position afresh.
    if (state.secure_desktop->load() || state.bus.subscriber_count() == 0) {
      shape_known = false;
      sent_any = false;
      last_at.reset();
      std::this_thread::sleep_for(100ms);
      continue;
    }
    if (state.cursor_shape_requested->exchange(false)) shape_known = false;

    // The desktop reports motion and new cursor images, so a pointer that has
    // not moved for a second is not asked about (but for a look once a
    // second, for programs that warp it): the wait takes the place of the
    // pass's sleep until something happens.
    {
      const auto now = std::chrono::steady_clock::now();
      const bool settled = shape_known && sent_any && now - moved_at >= 1s;
      const auto activity = platform::wait_for_pointer_activity(settled ? 250ms : 0ms);
      if (activity.shape_changed) shape_known = false;
      if (activity.moved) moved_at = std::chrono::steady_clock::now();
      if (settled && !activity.moved && !activity.shape_changed &&
          std::chrono::steady_clock::now() - mapped_at < 1s)
        continue;
    }

    if (auto at = platform::pointer_location()) {
      // A pointer that stands still sends nothing, so the display geometry is
      // not read again for it; still, at least once a second, so that a
      // rearranged desktop moves the position within that time.
      const auto now = std::chrono::steady_clock::now();
      if (shape_known && sent_any && at == last_at && now - mapped_at < 1s) {
        std::this_thread::sleep_for(16ms);
        continue;
      }
      if (at != last_at) moved_at = now;
      last_at = at;
      mapped_at = now;
      // Pixels of the main display, whichever display the capture shows.
      const platform::DisplayId main = platform::main_display();
      const platform::Bounds b = platform::display_bounds(main);
      const double scale = b.width > 0 ? platform::display_pixels_wide(main) / b.width : 1.0;
      const int32_t x = to_i32((at->x - b.x) * scale), y = to_i32((at->y - b.y) * scale);

      std::optional<Bytes> shape;
      if (!shape_known) {
        if (auto image = platform::cursor_image()) shape = shape_record(*image);
      }
      if (shape || !sent_any || x != last_x || y != last_y) {
        Bytes message = shape ? std::move(*shape) : Bytes{};
        append_pointer(message, static_cast<int16_t>(x), static_cast<int16_t>(y), true);
        send_frame(state.bus, std::move(message));
        last_x = x, last_y = y, sent_any = true;
      }
      shape_known = true;
    }
    std::this_thread::sleep_for(16ms);
  }
}

}  // namespace tandro
