// A test-side viewer: decodes frame messages into records and rebuilds the
// screen from them the way the viewer page does (an RGB canvas and a bank of
// 1024 tiles of 64 x 64), so tests can check what an operator would see.
// Images are told apart by content (JPEG or PNG signature).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <spng.h>
#include <turbojpeg.h>

#include "core/error.h"
#include "screen/records.h"

namespace tandro::test {

// One decoded record; only the fields its kind carries are set, the rest stay zero or empty.
struct Record {
  RecordKind kind{};
  size_t size = 0;  // encoded bytes, kind byte included
  // full: width, height; patch, video: x, y, width, height; copy: x, y is the
  // destination; store, cached: x, y, slot; shape: width, height, hot_x, hot_y.
  uint16_t x = 0, y = 0, width = 0, height = 0;
  // src_x, src_y is the top-left of the source area of a copy record.
  uint16_t src_x = 0, src_y = 0, hot_x = 0, hot_y = 0, slot = 0;
  // Signed: the pointer can sit left of or above the screen.
  int16_t pointer_x = 0, pointer_y = 0;
  uint8_t visible = 0;
  uint8_t flags = 0;  // video
  uint8_t code = 0;   // status, note, file
  uint8_t shown = 0;  // monitors
  std::vector<MonitorEntry> monitors;
  Bytes body;  // image, data or text
  // Reads body bytes as text unchanged, with no decoding of the encoding.
  std::string text() const { return std::string(body.begin(), body.end()); }
};

namespace detail {

// A big-endian cursor over one message. ok is sticky: after the first read that runs past the end,
// has() is false, so every later read returns 0 or empty and the caller checks ok once per record.
struct Reader {
  std::span<const uint8_t> in;
  size_t pos = 0;
  bool ok = true;

  // pos never passes in.size(), so the subtraction cannot wrap.
  bool has(size_t n) const { return ok && in.size() - pos >= n; }
  uint8_t u8() {
    if (!has(1)) return ok = false, 0;
    return in[pos++];
  }
  uint16_t u16() {
    if (!has(2)) return ok = false, 0;
    // Big-endian: bytes 0x01, 0x02 give 0x0102.
    uint16_t v = uint16_t(in[pos] << 8 | in[pos + 1]);
    pos += 2;
    return v;
  }
  uint32_t u32() {
    if (!has(4)) return ok = false, 0;
    uint32_t v = uint32_t(in[pos]) << 24 | uint32_t(in[pos + 1]) << 16 | uint32_t(in[pos + 2]) << 8 |
                 uint32_t(in[pos + 3]);
    pos += 4;
    return v;
  }
  Bytes bytes(size_t n) {
    if (!has(n)) return ok = false, Bytes{};
    Bytes b(in.begin() + pos, in.begin() + pos + n);
    pos += n;
    return b;
  }
};

}  // namespace detail

// Every record of one message, in order; an error for an unknown kind or a
// record cut short.
inline Result<std::vector<Record>> decode_message(std::span<const uint8_t> message) {
  std::vector<Record> out;
  detail::Reader r{message};
  // Records are packed back to back with no count or padding, so decoding runs until the bytes run
  // out.
  while (r.pos < message.size()) {
    size_t start = r.pos;
    Record rec;
    uint8_t kind = r.u8();
    rec.kind = static_cast<RecordKind>(kind);
    switch (rec.kind) {
      case RecordKind::full:
        rec.width = r.u16();
        rec.height = r.u16();
        // If the length read fails it yields 0, and bytes(0) still fails because ok is already
        // false.
        rec.body = r.bytes(r.u32());
        break;
      case RecordKind::patch:
        rec.x = r.u16();
        rec.y = r.u16();
        rec.width = r.u16();
        rec.height = r.u16();
        rec.body = r.bytes(r.u32());
        break;
      case RecordKind::copy:
        rec.src_x = r.u16();
        rec.src_y = r.u16();
        rec.x = r.u16();
        rec.y = r.u16();
        rec.width = r.u16();
        rec.height = r.u16();
        break;
      case RecordKind::store:
      case RecordKind::cached:
        rec.x = r.u16();
        rec.y = r.u16();
        rec.slot = r.u16();
        break;
      case RecordKind::pointer:
        // The 16-bit pattern is reinterpreted as signed: 0xFFFE gives -2.
        rec.pointer_x = static_cast<int16_t>(r.u16());
        rec.pointer_y = static_cast<int16_t>(r.u16());
        rec.visible = r.u8();
        break;
      case RecordKind::shape:
        rec.width = r.u16();
        rec.height = r.u16();
        rec.hot_x = r.u16();
        rec.hot_y = r.u16();
        rec.body = r.bytes(r.u32());
        break;
      case RecordKind::video:
        rec.x = r.u16();
        rec.y = r.u16();
        rec.width = r.u16();
        rec.height = r.u16();
        rec.flags = r.u8();
        rec.body = r.bytes(r.u32());
        break;
      case RecordKind::status:
        rec.code = r.u8();
        break;
      case RecordKind::version:
        rec.body = r.bytes(r.u8());
        break;
      case RecordKind::note:
        rec.code = r.u8();
        rec.body = r.bytes(r.u16());
        break;
      case RecordKind::file:
        rec.code = r.u8();
        rec.body = r.bytes(r.u32());
        break;
      case RecordKind::monitors: {
        rec.shown = r.u8();
        uint8_t count = r.u8();
        // Stops as soon as a read fails, so a short list adds no further zero entries; the check
        // after the switch then fails the record.
        for (uint8_t i = 0; i < count && r.ok; ++i) {
          MonitorEntry m;
          m.index = r.u8();
          m.width = r.u16();
          m.height = r.u16();
          m.primary = r.u8() == 1;
          rec.monitors.push_back(m);
        }
        break;
      }
      case RecordKind::clipboard:
        rec.body = r.bytes(r.u32());
        break;
      default:
        // An unknown kind fails the whole message; records decoded before it are not returned.
        return fail("unknown record kind {} at byte {}", kind, start);
    }
    if (!r.ok) return fail("record of kind {} at byte {} is cut short", kind, start);
    // Size counts the kind byte: a patch with a 300-byte body is 1 + 8 + 4 + 300 = 313.
    rec.size = r.pos - start;
    out.push_back(std::move(rec));
  }
  return out;
}

// A decoded picture: packed RGB.
struct Image {
  uint32_t width = 0, height = 0;
  Bytes rgb;
};

inline bool is_jpeg(std::span<const uint8_t> b) {
  return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

inline bool is_png(std::span<const uint8_t> b) {
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return b.size() >= 8 && std::memcmp(b.data(), sig, 8) == 0;
}

inline Result<Image> decode_image(std::span<const uint8_t> bytes) {
  Image img;
  if (is_jpeg(bytes)) {
    // The turbojpeg handle is released by tjDestroy on every return path.
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
    int w = 0, h = 0, sub = 0, space = 0;
    if (!tj || tjDecompressHeader3(tj.get(), bytes.data(), bytes.size(), &w, &h, &sub, &space) != 0)
      return fail("bad JPEG header");
    img.width = uint32_t(w);
    img.height = uint32_t(h);
    // Packed RGB, three bytes per pixel with no row padding, matching pitch 0 in the next call.
    img.rgb.resize(size_t(w) * h * 3);
    if (tjDecompress2(tj.get(), bytes.data(), bytes.size(), img.rgb.data(), w, 0, h, TJPF_RGB, 0) != 0)
      return fail("bad JPEG: {}", tjGetErrorStr2(tj.get()));
    return img;
  }
  if (is_png(bytes)) {
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
    spng_ihdr ihdr{};
    size_t size = 0;
    // Any failing setup step, including a size query, is reported as a bad header.
    if (!ctx || spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()) != 0 ||
        spng_get_ihdr(ctx.get(), &ihdr) != 0 ||
        spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &size) != 0)
      return fail("bad PNG header");
    img.width = ihdr.width;
    img.height = ihdr.height;
    // Size is what libspng reports for 8-bit RGB output, so the decode below converts other PNG
    // colour types to RGB8.
    img.rgb.resize(size);
    if (spng_decode_image(ctx.get(), img.rgb.data(), size, SPNG_FMT_RGB8, 0) != 0)
      return fail("bad PNG");
    return img;
  }
  // Images are recognised only by their signature, so a body with neither fails here.
  return fail("image is neither JPEG nor PNG");
}

// An RGB PNG of a packed picture, for building test messages.
inline Bytes encode_png(const Bytes& rgb, uint32_t width, uint32_t height) {
  // rgb is expected to hold width × height × 3 bytes; an empty result means encoding failed.
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(ctx.get(), &ihdr);
  if (spng_encode_image(ctx.get(), rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0)
    return {};
  size_t len = 0;
  int error = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &len, &error);
  if (buf == nullptr) return {};
  Bytes out(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
  // libspng hands over a malloc'd buffer, which is copied out and freed here.
  std::free(buf);
  return out;
}

inline constexpr uint32_t kTile = 64;
inline constexpr size_t kBankSlots = 1024;

// The viewer's picture state.
struct Canvas {
  uint32_t width = 0, height = 0;
  Bytes rgb;
  // Slots start empty; a cached record naming a slot that was never stored fails.
  std::vector<Bytes> bank = std::vector<Bytes>(kBankSlots);  // 64 x 64 RGB each, once stored

  // No bounds check: callers keep x below width and y below height.
  const uint8_t* pixel(uint32_t x, uint32_t y) const { return &rgb[(size_t(y) * width + x) * 3]; }

  // Applies the picture records of one message in order (full, patch, copy,
  // store, cached); other kinds leave the canvas alone.
  Result<void> apply(std::span<const uint8_t> message) {
    auto records = decode_message(message);
    // A message that does not decode changes nothing; a record that fails to apply stops the loop,
    // leaving earlier records of the message applied.
    if (!records) return fail_with(records.error());
    for (const auto& rec : *records) {
      if (auto r = apply(rec); !r) return r;
    }
    return {};
  }

  Result<void> apply(const Record& rec) {
    switch (rec.kind) {
      case RecordKind::full: {
        auto img = decode_image(rec.body);
        if (!img) return fail_with(img.error());
        // The header's size must match the image's own size before anything is replaced.
        if (img->width != rec.width || img->height != rec.height)
          return fail("full record says {}x{}, image is {}x{}", rec.width, rec.height, img->width,
                      img->height);
        width = rec.width;
        height = rec.height;
        // Replaces size and pixels at once; tiles already in the bank are kept.
        rgb = std::move(img->rgb);
        return {};
      }
      case RecordKind::patch: {
        auto img = decode_image(rec.body);
        if (!img) return fail_with(img.error());
        if (img->width != rec.width || img->height != rec.height)
          return fail("patch record says {}x{}, image is {}x{}", rec.width, rec.height, img->width,
                      img->height);
        // Draws at rec.x, rec.y, clipped by the canvas, so a patch before any full record draws
        // nothing.
        draw(img->rgb, img->width, img->height, rec.x, rec.y);
        return {};
      }
      case RecordKind::copy: {
        // Reads from a snapshot so an overlapping source and destination copy the pixels as they
        // were before the record.
        Bytes before = rgb;
        for (uint32_t row = 0; row < rec.height; ++row) {
          for (uint32_t col = 0; col < rec.width; ++col) {
            uint32_t sx = rec.src_x + col, sy = rec.src_y + row, dx = rec.x + col, dy = rec.y + row;
            // Each pixel is skipped if its source or destination falls outside the canvas.
            if (sx >= width || sy >= height || dx >= width || dy >= height) continue;
            std::memcpy(&rgb[(size_t(dy) * width + dx) * 3], &before[(size_t(sy) * width + sx) * 3], 3);
          }
        }
        return {};
      }
      case RecordKind::store: {
        if (rec.slot >= kBankSlots) return fail("store into slot {}", rec.slot);
        // The tile starts black, so the part outside the canvas stays zero: at 128, 64 on a 130 ×
        // 70 canvas only 2 columns × 6 rows are copied.
        Bytes tile(kTile * kTile * 3, 0);
        for (uint32_t row = 0; row < kTile && rec.y + row < height; ++row) {
          for (uint32_t col = 0; col < kTile && rec.x + col < width; ++col)
            std::memcpy(&tile[(row * kTile + col) * 3], pixel(rec.x + col, rec.y + row), 3);
        }
        // Storing again into a slot replaces its tile.
        bank[rec.slot] = std::move(tile);
        return {};
      }
      case RecordKind::cached: {
        if (rec.slot >= kBankSlots || bank[rec.slot].empty())
          return fail("cached record names empty slot {}", rec.slot);
        draw(bank[rec.slot], kTile, kTile, rec.x, rec.y);
        return {};
      }
      default:
        return {};
    }
  }

  // Draws a picture with its top-left corner at x, y, clipped by the canvas.
  void draw(const Bytes& src, uint32_t w, uint32_t h, uint32_t x, uint32_t y) {
    for (uint32_t row = 0; row < h && y + row < height; ++row) {
      // The same clipped width applies to every row: a 64-wide tile at x = 128 on a 130-wide
      // canvas copies 2 columns; x at or past the width copies nothing.
      uint32_t cols = x < width ? std::min(w, width - x) : 0;
      if (cols == 0) return;
      // Source rows are w × 3 bytes apart in src, canvas rows width × 3 apart in rgb.
      std::memcpy(&rgb[(size_t(y + row) * width + x) * 3], &src[size_t(row) * w * 3], size_t(cols) * 3);
    }
  }
};

}  // namespace tandro::test
