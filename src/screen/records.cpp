/*
 * Serialises each record as a one-byte kind, then fixed big-endian fields, then for some kinds a
 * length-prefixed body. Records are appended to the caller's Bytes, so several can share one
 * buffer. Each append_* builds a Header with chained calls and passes it, with any body, to
 * append. A body longer than its length field can describe is cut first, so the written length
 * always matches the bytes that follow.
 */
#include "screen/records.h"

#include <algorithm>
#include <limits>

namespace tandro {
namespace {

// A record header of at most 16 bytes, written big-endian.
struct Header {
  // The largest header built in this file, the video record's, takes 14 bytes: kind, four u16
  // fields, flags and a u32 length.
  uint8_t bytes[16];
  size_t size = 0;

  Header& u8(uint8_t v) {
    bytes[size++] = v;
    return *this;
  }
  Header& u16(uint16_t v) {
    // The high byte goes first, so 0x1234 is written as 0x12 then 0x34.
    bytes[size++] = static_cast<uint8_t>(v >> 8);
    bytes[size++] = static_cast<uint8_t>(v);
    return *this;
  }
  Header& u32(uint32_t v) {
    bytes[size++] = static_cast<uint8_t>(v >> 24);
    bytes[size++] = static_cast<uint8_t>(v >> 16);
    bytes[size++] = static_cast<uint8_t>(v >> 8);
    bytes[size++] = static_cast<uint8_t>(v);
    return *this;
  }
  Header& kind(RecordKind k) { return u8(static_cast<uint8_t>(k)); }
};

// Appends header and body with at most one reallocation, keeping the
// vector's geometric growth so that many small records stay cheap.
void append(Bytes& out, const Header& h, std::span<const uint8_t> body = {}) {
  size_t need = out.size() + h.size + body.size();
  // With size 10, capacity 16 and need 30, this reserves max(30, 32) = 32. Reserving only what is
  // needed would give up the doubling, and each small record would then reallocate.
  if (need > out.capacity()) out.reserve(std::max(need, out.capacity() * 2));
  out.insert(out.end(), h.bytes, h.bytes + h.size);
  out.insert(out.end(), body.begin(), body.end());
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The body as far as a length field of `max` can describe it.
std::span<const uint8_t> cut(std::span<const uint8_t> body, size_t max) {
  // Taking the minimum keeps span::first within the body's size.
  return body.first(std::min(body.size(), max));
}

constexpr size_t kU32Max = std::numeric_limits<uint32_t>::max();

}  // namespace

void append_full(Bytes& out, uint16_t width, uint16_t height, std::span<const uint8_t> image) {
  // The size field is a u32, so an image is written only up to its first kU32Max bytes.
  image = cut(image, kU32Max);
  append(out, Header{}.kind(RecordKind::full).u16(width).u16(height).u32(uint32_t(image.size())),
         image);
}

void append_patch(Bytes& out, uint16_t x, uint16_t y, uint16_t width, uint16_t height,
                  std::span<const uint8_t> image) {
  image = cut(image, kU32Max);
  append(out,
         Header{}.kind(RecordKind::patch).u16(x).u16(y).u16(width).u16(height).u32(
             uint32_t(image.size())),
         image);
}

void append_copy(Bytes& out, uint16_t src_x, uint16_t src_y, uint16_t dst_x, uint16_t dst_y,
                 uint16_t width, uint16_t height) {
  append(out, Header{}
                  .kind(RecordKind::copy)
                  .u16(src_x)
                  .u16(src_y)
                  .u16(dst_x)
                  .u16(dst_y)
                  .u16(width)
                  .u16(height));
}

void append_store(Bytes& out, uint16_t x, uint16_t y, uint16_t slot) {
  append(out, Header{}.kind(RecordKind::store).u16(x).u16(y).u16(slot));
}

void append_cached(Bytes& out, uint16_t x, uint16_t y, uint16_t slot) {
  append(out, Header{}.kind(RecordKind::cached).u16(x).u16(y).u16(slot));
}

// The signed coordinates keep their two's-complement bits in the cast, so -1 goes out as 0xFFFF.
void append_pointer(Bytes& out, int16_t x, int16_t y, bool visible) {
  append(out, Header{}
                  .kind(RecordKind::pointer)
                  .u16(static_cast<uint16_t>(x))
                  .u16(static_cast<uint16_t>(y))
                  .u8(visible ? 1 : 0));
}

void append_shape(Bytes& out, uint16_t width, uint16_t height, uint16_t hot_x, uint16_t hot_y,
                  std::span<const uint8_t> png) {
  png = cut(png, kU32Max);
  append(out,
         Header{}
             .kind(RecordKind::shape)
             .u16(width)
             .u16(height)
             .u16(hot_x)
             .u16(hot_y)
             .u32(uint32_t(png.size())),
         png);
}

void append_video(Bytes& out, uint16_t x, uint16_t y, uint16_t width, uint16_t height,
                  uint8_t flags, std::span<const uint8_t> data) {
  data = cut(data, kU32Max);
  append(out,
         Header{}
             .kind(RecordKind::video)
             .u16(x)
             .u16(y)
             .u16(width)
             .u16(height)
             .u8(flags)
             .u32(uint32_t(data.size())),
         data);
}

void append_status(Bytes& out, uint8_t code) {
  append(out, Header{}.kind(RecordKind::status).u8(code));
}

void append_version(Bytes& out, std::string_view text) {
  // The version's length field is a single byte, written after cutting the text to
  // kMaxVersionText.
  auto body = cut(as_bytes(text), kMaxVersionText);
  append(out, Header{}.kind(RecordKind::version).u8(uint8_t(body.size())), body);
}

void append_note(Bytes& out, uint8_t code, std::string_view text) {
  auto body = cut(as_bytes(text), kMaxNoteText);
  // The note's length is a u16 and counts the text as cut to kMaxNoteText.
  append(out, Header{}.kind(RecordKind::note).u8(code).u16(uint16_t(body.size())), body);
}

void append_file(Bytes& out, uint8_t code, std::span<const uint8_t> body) {
  body = cut(body, kU32Max);
  append(out, Header{}.kind(RecordKind::file).u8(code).u32(uint32_t(body.size())), body);
}

void append_file(Bytes& out, uint8_t code, std::string_view body) {
  // The string's chars are sent as bytes, unchanged.
  append_file(out, code, as_bytes(body));
}

void append_clipboard(Bytes& out, std::string_view text) {
  auto body = cut(as_bytes(text), kU32Max);
  append(out, Header{}.kind(RecordKind::clipboard).u32(uint32_t(body.size())), body);
}

void append_monitors(Bytes& out, uint8_t shown, std::span<const MonitorEntry> monitors) {
  // Nothing to choose from: the viewer shows no switcher.
  if (shown == kNoShownMonitor) monitors = {};
  // The count byte written next describes the list after it is cut to kMaxMonitors.
  monitors = monitors.first(std::min(monitors.size(), kMaxMonitors));
  append(out, Header{}.kind(RecordKind::monitors).u8(shown).u8(uint8_t(monitors.size())));
  for (const auto& m : monitors) {
    // Each entry takes 6 bytes: index, width, height and the primary flag. A side of 70000 pixels
    // is sent as 65535.
    auto side = [](uint32_t v) { return static_cast<uint16_t>(std::min<uint32_t>(v, 65535)); };
    append(out, Header{}.u8(m.index).u16(side(m.width)).u16(side(m.height)).u8(m.primary ? 1 : 0));
  }
}

Bytes pack_file(uint8_t code, std::string_view text) {
  Bytes out;
  // Reserves kNoteHeader bytes plus the text as append_note will cut it, and returns a fresh
  // buffer holding that one note record.
  out.reserve(kNoteHeader + std::min(text.size(), kMaxNoteText));
  append_note(out, code, text);
  return out;
}

}  // namespace tandro
