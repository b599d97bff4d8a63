// Binary frame messages. A message is a run of records, each a kind byte
// followed by big-endian fields; the viewer decodes records one after another
// until the message ends. One capture cycle or one pointer update is exactly
// one message, so records that must be applied together travel together.
//
// The builders append one record to a caller's buffer, so that a cycle can
// build its whole message in one vector without further allocations:
//
//   Bytes msg;
//   append_cached(msg, 64, 0, 17);
//   append_patch(msg, 0, 0, 128, 64, jpeg);
//   append_store(msg, 0, 0, 18);
//
// A length field always says exactly how many bytes follow; a body longer
// than its field can say is cut to the field's maximum (texts of note and
// version records are cut on purpose, nothing else can reach the limits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tandro {

using Bytes = std::vector<uint8_t>;

enum class RecordKind : uint8_t {
  full = 0,
  patch = 1,
  copy = 2,
  store = 3,
  cached = 4,
  pointer = 5,
  shape = 6,
  video = 7,
  status = 8,
  version = 9,
  note = 10,
  file = 11,
  monitors = 12,
  clipboard = 13,
};

// Sizes of the fixed-size records and of the headers before a body.
inline constexpr size_t kFullHeader = 9;
inline constexpr size_t kPatchHeader = 13;
inline constexpr size_t kCopySize = 13;
inline constexpr size_t kStoreSize = 7;
inline constexpr size_t kCachedSize = 7;
inline constexpr size_t kPointerSize = 6;
inline constexpr size_t kShapeHeader = 13;
inline constexpr size_t kVideoHeader = 14;
inline constexpr size_t kStatusSize = 2;
inline constexpr size_t kNoteHeader = 4;
inline constexpr size_t kFileHeader = 6;
inline constexpr size_t kMonitorsHeader = 3;
inline constexpr size_t kMonitorEntrySize = 6;
inline constexpr size_t kClipboardHeader = 5;

// Video record flags.
inline constexpr uint8_t kVideoKeyFrame = 1;
inline constexpr uint8_t kVideoNewStream = 2;

// Note record codes.
inline constexpr uint8_t kNoteGoing = 0;
inline constexpr uint8_t kNoteDone = 1;
inline constexpr uint8_t kNoteFailed = 2;

// File record codes.
inline constexpr uint8_t kFileStart = 0;
inline constexpr uint8_t kFilePiece = 1;
inline constexpr uint8_t kFileEnd = 2;
inline constexpr uint8_t kFileFailure = 3;

inline constexpr size_t kMaxNoteText = 65535;
inline constexpr size_t kMaxVersionText = 255;
inline constexpr size_t kMaxMonitors = 255;
inline constexpr uint8_t kNoShownMonitor = 255;

// 0 full: the image replaces the whole canvas (resized to width x height).
void append_full(Bytes& out, uint16_t width, uint16_t height, std::span<const uint8_t> image);
// 1 patch: the image drawn with its top-left corner at x, y.
void append_patch(Bytes& out, uint16_t x, uint16_t y, uint16_t width, uint16_t height,
                  std::span<const uint8_t> image);
// 2 copy: width x height pixels from the source to the destination.
void append_copy(Bytes& out, uint16_t src_x, uint16_t src_y, uint16_t dst_x, uint16_t dst_y,
                 uint16_t width, uint16_t height);
// 3 store: the 64 x 64 tile at x, y of the canvas goes into bank slot `slot`.
void append_store(Bytes& out, uint16_t x, uint16_t y, uint16_t slot);
// 4 cached: bank slot `slot` is drawn at x, y.
void append_cached(Bytes& out, uint16_t x, uint16_t y, uint16_t slot);
// 5 pointer: position as 16-bit two's complement; visible is 1 when shown.
void append_pointer(Bytes& out, int16_t x, int16_t y, bool visible);
// 6 shape: the pointer image as PNG with its hot spot.
void append_shape(Bytes& out, uint16_t width, uint16_t height, uint16_t hot_x, uint16_t hot_y,
                  std::span<const uint8_t> png);
// 7 video: H.264 Annex B data for the given area; flags kVideoKeyFrame | kVideoNewStream.
void append_video(Bytes& out, uint16_t x, uint16_t y, uint16_t width, uint16_t height,
                  uint8_t flags, std::span<const uint8_t> data);
// 8 status: the watcher's access state while the session is not open.
void append_status(Bytes& out, uint8_t code);
// 9 version: UTF-8 text, cut to 255 bytes.
void append_version(Bytes& out, std::string_view text);
// 10 note: code (kNoteGoing, kNoteDone, kNoteFailed), text cut to 65535 bytes.
void append_note(Bytes& out, uint8_t code, std::string_view text);
// 11 file: code (kFileStart ... kFileFailure) and body.
void append_file(Bytes& out, uint8_t code, std::span<const uint8_t> body);
void append_file(Bytes& out, uint8_t code, std::string_view body);
// 13 clipboard: UTF-8 text.
void append_clipboard(Bytes& out, std::string_view text);

// One display as the monitors record lists it.
struct MonitorEntry {
  uint8_t index = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool primary = false;
};

// 12 monitors: `shown` is kNoShownMonitor when the operator cannot switch
// displays, and then the list is sent empty. Otherwise at most the first 255
// entries are listed, each side clamped to 65535.
void append_monitors(Bytes& out, uint8_t shown, std::span<const MonitorEntry> monitors);

// A note record on its own (file transfer status and operator notices).
Bytes pack_file(uint8_t code, std::string_view text);

}  // namespace tandro
