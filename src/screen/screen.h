// The screen snapshot and the two ways of putting pictures on the frame bus.
//
// The snapshot is the last published picture as packed RGB (3 bytes a pixel,
// rows of width * 3 bytes, top row first), empty (no bytes, 0 x 0) until the
// first capture. `publish` updates it and publishes the cycle's message under
// the snapshot's lock; a new session copies the snapshot and subscribes under
// the same lock (snapshot_and_subscribe), so its first full picture is never
// older than the first message it forwards.
//
// Only the capture loop publishes, so the snapshot changes only on its
// thread, which may therefore read it without the lock (as the picture the
// viewers hold); every other reader takes the lock.
//
// Lock order: the snapshot's mutex, then the bus's own lock. Nothing else is
// held with them, and no encoding happens under the snapshot's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "screen/frame_bus.h"
#include "screen/records.h"
#include "core/rect.h"

namespace tandro {

struct Screen {
  Bytes rgb;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The agent's one snapshot; shared by handle (std::shared_ptr<SharedScreen>).
struct SharedScreen {
  std::mutex mutex;
  Screen picture;
};

// A captured frame as the capturer holds it: packed RGB of width x height.
struct FrameView {
  std::span<const uint8_t> rgb;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Concatenates the records in order into one message, stamps it with the
// current monotonic time and publishes it; returns its length. Nothing is
// published for an empty list (or only empty records), and 0 is returned. The
// result does not depend on whether anyone is subscribed.
size_t send_frame(const FrameBus& bus, std::span<const Bytes> records);
// The same for a message already built in one buffer; its bytes are moved,
// not copied.
size_t send_frame(const FrameBus& bus, Bytes&& message);

// Keeps the snapshot in step with what is sent. Under the snapshot's lock:
// when the snapshot has the frame's size, copies only the rows of `rect`
// (clipped to the frame); otherwise takes the frame's size and a full copy of
// its bytes; then sends the records with send_frame. Returns the bytes sent.
// A frame whose buffer is shorter than width * height * 3 leaves the snapshot
// as it is.
size_t publish(SharedScreen& screen, const FrameBus& bus, FrameView frame, capture::Rect rect,
               std::span<const Bytes> records);
size_t publish(SharedScreen& screen, const FrameBus& bus, FrameView frame, capture::Rect rect,
               Bytes&& message);

// A copy of the snapshot taken under its lock.
Screen copy_snapshot(SharedScreen& screen);

// What a new session starts from: a snapshot copy and a subscription taken
// together under the snapshot's lock.
struct SessionStart {
  Screen snapshot;
  Subscription subscription;
};
SessionStart snapshot_and_subscribe(SharedScreen& screen, const FrameBus& bus);

// The whole frame as one full record: a list of one message, or of none when
// the picture does not encode (logged as "[capture] не закодировал полный
// кадр: ..." with the error's causes, on standard error).
std::vector<Bytes> full_frame(FrameView frame);

// The full record of a snapshot copy, encoded on `blocking` (the blocking
// worker pool, never the async runtime's own threads). None for an empty
// snapshot, without encoding; none, silently, when encoding fails.
boost::asio::awaitable<std::optional<Bytes>> full_message(Screen snapshot,
                                                          boost::asio::any_io_executor blocking);

}  // namespace tandro
