/*
 * Keeps the shared RGB snapshot in step with the messages put on the frame bus. publish takes the
 * snapshot's mutex, updates the snapshot from the captured frame and then hands the records to
 * send_frame, which joins them into one message and publishes it. copy_snapshot and
 * snapshot_and_subscribe take the same mutex, so a new session's picture matches the stream it
 * then receives.
 */
#include "screen/screen.h"

#include <algorithm>
#include <cstring>

namespace tandro {
namespace {

// Copies the rows of `rect` from the frame into a snapshot of the same size.
void copy_rows(Screen& pic, FrameView frame, capture::Rect rect) {
  // Clamping x0 and y0 first keeps frame.width - x0 from wrapping; for example width 100, x 90, w
  // 30 gives w 10.
  uint32_t x0 = std::min(rect.x, frame.width);
  uint32_t y0 = std::min(rect.y, frame.height);
  uint32_t w = std::min(rect.w, frame.width - x0);
  uint32_t h = std::min(rect.h, frame.height - y0);
  if (w == 0) return;
  size_t row_bytes = size_t(w) * 3;
  for (uint32_t row = y0; row < y0 + h; ++row) {
    // The snapshot has the frame's size, so the same offset fits both buffers.
    size_t offset = (size_t(row) * frame.width + x0) * 3;
    std::memcpy(pic.rgb.data() + offset, frame.rgb.data() + offset, row_bytes);
  }
}

void update_snapshot(Screen& pic, FrameView frame, capture::Rect rect) {
  size_t need = size_t(frame.width) * frame.height * 3;
  // A short buffer leaves the snapshot unchanged, though the records are still sent.
  if (frame.rgb.size() < need) return;
  if (pic.width == frame.width && pic.height == frame.height && pic.rgb.size() == need) {
    copy_rows(pic, frame, rect);
    return;
  }
  // A size change ignores the rectangle and copies the whole frame.
  pic.width = frame.width;
  pic.height = frame.height;
  pic.rgb.assign(frame.rgb.begin(), frame.rgb.begin() + need);
}

}  // namespace

size_t send_frame(const FrameBus& bus, std::span<const Bytes> records) {
  size_t total = 0;
  for (const auto& r : records) total += r.size();
  // When the records add up to no bytes, nothing is published.
  if (total == 0) return 0;
  // Nobody would receive it: skip building the message.
  if (bus.subscriber_count() == 0) return total;
  auto message = std::make_shared<Bytes>();
  message->reserve(total);
  for (const auto& r : records) message->insert(message->end(), r.begin(), r.end());
  return bus.publish(std::move(message));
}

size_t send_frame(const FrameBus& bus, Bytes&& message) {
  size_t total = message.size();
  if (total == 0) return 0;
  if (bus.subscriber_count() == 0) return total;
  return bus.publish(std::make_shared<const Bytes>(std::move(message)));
}

size_t publish(SharedScreen& screen, const FrameBus& bus, FrameView frame, capture::Rect rect,
               std::span<const Bytes> records) {
  std::lock_guard lock(screen.mutex);
  update_snapshot(screen.picture, frame, rect);
  return send_frame(bus, records);
}

size_t publish(SharedScreen& screen, const FrameBus& bus, FrameView frame, capture::Rect rect,
               Bytes&& message) {
  std::lock_guard lock(screen.mutex);
  update_snapshot(screen.picture, frame, rect);
  return send_frame(bus, std::move(message));
}

Screen copy_snapshot(SharedScreen& screen) {
  std::lock_guard lock(screen.mutex);
  return screen.picture;
}

SessionStart snapshot_and_subscribe(SharedScreen& screen, const FrameBus& bus) {
  std::lock_guard lock(screen.mutex);
  return SessionStart{screen.picture, bus.subscribe()};
}

}  // namespace tandro
