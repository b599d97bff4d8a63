#include "screen/encode.h"

#include <spng.h>
#include <turbojpeg.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tandro {

namespace {

constexpr int kJpegQuality = 60;
constexpr uint64_t kPngMaxPixels = 65536;
constexpr uint32_t kMaxSide = 65535;

// One TurboJPEG compressor per thread, reused for every rectangle, with an
// output buffer that only ever grows (the worst-case size for the largest
// rectangle seen), so a call allocates nothing of its own but the result.
struct JpegEncoder {
  tjhandle handle = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long capacity = 0;

  JpegEncoder() = default;
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
  ~JpegEncoder() {
    tjFree(buf);
    if (handle) tjDestroy(handle);
  }
};

thread_local JpegEncoder t_jpeg;

// Baseline JPEG at quality 60, no chroma subsampling, JFIF header (the
// library's defaults for a YCbCr image). Returns the bytes inside t_jpeg.buf.
Result<std::span<const uint8_t>> encode_jpeg(const uint8_t* first, size_t stride, uint32_t w,
                                             uint32_t h) {
  JpegEncoder& enc = t_jpeg;
  if (!enc.handle) return fail("JPEG: кодировщик не создан: {}", tjGetErrorStr2(nullptr));
  unsigned long need = tjBufSize(static_cast<int>(w), static_cast<int>(h), TJSAMP_444);
  if (need == static_cast<unsigned long>(-1) || need > INT_MAX) {
    return fail("JPEG: размер {}x{} не поддержан", w, h);
  }
  if (enc.capacity < need) {
    tjFree(enc.buf);
    enc.buf = tjAlloc(static_cast<int>(need));
    enc.capacity = enc.buf ? need : 0;
    if (!enc.buf) return fail("JPEG: нет памяти на {} байт", need);
  }
  unsigned long size = enc.capacity;
  if (tjCompress2(enc.handle, first, static_cast<int>(w), static_cast<int>(stride),
                  static_cast<int>(h), TJPF_RGB, &enc.buf, &size, TJSAMP_444, kJpegQuality,
                  TJFLAG_NOREALLOC) != 0) {
    return fail("JPEG: {}", tjGetErrorStr2(enc.handle));
  }
  return std::span<const uint8_t>(enc.buf, size);
}

// The PNG encoder's memory: libspng (and the zlib stream inside it) takes
// every allocation from this per-thread arena, which is emptied after each
// image and keeps its block, so steady operation allocates nothing. What
// does not fit goes to malloc for that image, and the block grows to the
// high-water mark for the next one.
class PngArena {
 public:
  void* allocate(size_t n) {
    n = (n + 15) & ~size_t{15};
    if (kHeader + n <= capacity_ - used_) {
      std::byte* p = block_.get() + used_;
      used_ += kHeader + n;
      last_ = p + kHeader;
      return with_size(p, n);
    }
    auto* p = static_cast<std::byte*>(std::malloc(kHeader + n));
    if (!p) return nullptr;
    spilled_ += kHeader + n;
    spill_.push_back(p);
    return with_size(p, n);
  }

  void* reallocate(void* old, size_t n) {
    if (!old) return allocate(n);
    size_t old_size = size_of(old);
    size_t rounded = (n + 15) & ~size_t{15};
    if (old == last_ && rounded <= capacity_ - (used_ - old_size)) {  // the newest block piece grows in place
      used_ += rounded - old_size;
      set_size(old, rounded);
      return old;
    }
    void* p = allocate(n);
    if (p) std::memcpy(p, old, std::min(old_size, n));
    return p;
  }

  // After an image: everything is released at once.
  void reset() {
    for (void* p : spill_) std::free(p);
    spill_.clear();
    if (spilled_ > 0) {  // make room for an image like this one next time
      size_t want = used_ + spilled_;
      block_ = std::make_unique_for_overwrite<std::byte[]>(want);
      capacity_ = want;
      spilled_ = 0;
    }
    used_ = 0;
    last_ = nullptr;
  }

 private:
  static constexpr size_t kHeader = 16;  // keeps 16-byte alignment and holds the size
  static void* with_size(std::byte* p, size_t n) {
    std::memcpy(p, &n, sizeof n);
    return p + kHeader;
  }
  static size_t size_of(void* user) {
    size_t n;
    std::memcpy(&n, static_cast<std::byte*>(user) - kHeader, sizeof n);
    return n;
  }
  static void set_size(void* user, size_t n) { std::memcpy(static_cast<std::byte*>(user) - kHeader, &n, sizeof n); }

  std::unique_ptr<std::byte[]> block_;
  size_t capacity_ = 0;
  size_t used_ = 0;
  size_t spilled_ = 0;
  void* last_ = nullptr;
  std::vector<void*> spill_;
};

thread_local PngArena t_arena;
thread_local std::vector<uint8_t> t_png;

void* arena_malloc(size_t n) { return t_arena.allocate(n); }
void* arena_realloc(void* p, size_t n) { return t_arena.reallocate(p, n); }
void* arena_calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = t_arena.allocate(count * size);
  if (p) std::memset(p, 0, count * size);
  return p;
}
void arena_free(void*) {}  // released together by reset()

int append_png(spng_ctx*, void* user, void* data, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(user);
  auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + length);
  return 0;
}

// The zlib window just large enough for the filtered image (9 ... 15 bits):
// the same matches as the full window, with less memory to set up.
int window_bits_for(uint32_t w, uint32_t h) {
  uint64_t bytes = (uint64_t{w} * 3 + 1) * h;
  int bits = 9;
  while (bits < 15 && (uint64_t{1} << bits) < bytes) ++bits;
  return bits;
}

// The colours of a rectangle when there are at most 256, with every pixel's
// index packed at the lowest bit depth that holds them (rows start on a byte).
struct Palette {
  std::vector<uint32_t> colours;  // 0xRRGGBB, in order of first appearance
  uint8_t depth = 8;
  size_t row_bytes = 0;
  std::vector<uint8_t> indices;  // h rows of row_bytes
};
thread_local Palette t_palette;

// Fills t_palette; false when the rectangle has more than 256 colours, or so
// many for its size that RGB rows are smaller.
bool find_palette(const uint8_t* first, size_t stride, uint32_t w, uint32_t h) {
  Palette& p = t_palette;
  p.colours.clear();
  // A small open-addressing table from colour to index; 512 slots, at most half full.
  std::array<uint32_t, 512> keys;
  std::array<uint16_t, 512> slots;
  keys.fill(UINT32_MAX);
  std::vector<uint8_t>& idx = p.indices;
  idx.resize(size_t{w} * h);  // one byte each for now, packed below
  uint32_t last = UINT32_MAX;
  uint8_t last_index = 0;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = first + y * stride;
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t c = uint32_t{row[3 * x]} << 16 | uint32_t{row[3 * x + 1]} << 8 | row[3 * x + 2];
      if (c != last) {
        size_t k = (c * 2654435761u) >> 23;
        while (keys[k] != UINT32_MAX && keys[k] != c) k = (k + 1) & 511;
        if (keys[k] == UINT32_MAX) {
          if (p.colours.size() == 256) return false;
          keys[k] = c;
          slots[k] = uint16_t(p.colours.size());
          p.colours.push_back(c);
        }
        last = c;
        last_index = uint8_t(slots[k]);
      }
      idx[size_t{y} * w + x] = last_index;
    }
  }
  const size_t n = p.colours.size();
  p.depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
  p.row_bytes = (size_t{w} * p.depth + 7) / 8;
  // The palette itself costs three bytes a colour: worth it only when it and
  // the indices are smaller than the RGB rows (not for a thin strip of many).
  if (3 * n + p.row_bytes * h >= size_t{w} * 3 * h) return false;
  if (p.depth < 8) {  // pack in place: a packed row never outruns the row it reads
    const uint32_t per_byte = 8 / p.depth;
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* src = idx.data() + size_t{y} * w;
      uint8_t* dst = idx.data() + size_t{y} * p.row_bytes;
      for (size_t b = 0; b < p.row_bytes; ++b) {
        uint8_t v = 0;
        for (uint32_t i = 0; i < per_byte; ++i) {
          const size_t x = b * per_byte + i;
          const uint8_t index = x < w ? src[x] : 0;
          v |= uint8_t(index << (8 - p.depth * (i + 1)));
        }
        dst[b] = v;
      }
    }
  }
  return true;
}

// 8-bit RGB PNG (or a palette PNG for few colours), fast compression,
// adaptive filtering (none for palettes, as PNG advises), rows read straight
// from the frame. Returns the bytes inside t_png.
Result<std::span<const uint8_t>> encode_png(const uint8_t* first, size_t stride, uint32_t w,
                                            uint32_t h) {
  const bool indexed = find_palette(first, stride, w, h);
  static spng_alloc alloc{arena_malloc, arena_realloc, arena_calloc, arena_free};
  t_png.clear();
  int rc = 0;
  {
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new2(&alloc, SPNG_CTX_ENCODER),
                                                       spng_ctx_free);
    if (!ctx) {
      t_arena.reset();
      return fail("PNG: кодировщик не создан");
    }
    const Palette& pal = t_palette;
    spng_ihdr ihdr{};
    ihdr.width = w;
    ihdr.height = h;
    ihdr.bit_depth = indexed ? pal.depth : 8;
    ihdr.color_type = indexed ? SPNG_COLOR_TYPE_INDEXED : SPNG_COLOR_TYPE_TRUECOLOR;
    if (!rc) rc = spng_set_png_stream(ctx.get(), append_png, &t_png);
    if (!rc) rc = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);  // zlib's fastest
    if (!rc) rc = spng_set_option(ctx.get(), SPNG_IMG_WINDOW_BITS, window_bits_for(w, h));
    if (!rc) rc = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, indexed ? SPNG_DISABLE_FILTERING : SPNG_FILTER_CHOICE_ALL);
    if (!rc) rc = spng_set_ihdr(ctx.get(), &ihdr);
    if (!rc && indexed) {
      spng_plte plte{};
      plte.n_entries = uint32_t(pal.colours.size());
      for (size_t i = 0; i < pal.colours.size(); ++i) {
        plte.entries[i].red = uint8_t(pal.colours[i] >> 16);
        plte.entries[i].green = uint8_t(pal.colours[i] >> 8);
        plte.entries[i].blue = uint8_t(pal.colours[i]);
      }
      rc = spng_set_plte(ctx.get(), &plte);
    }
    if (!rc) {
      rc = spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG,
                             SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
    }
    for (uint32_t y = 0; y < h && !rc; ++y) {
      rc = indexed ? spng_encode_row(ctx.get(), pal.indices.data() + y * pal.row_bytes, pal.row_bytes)
                   : spng_encode_row(ctx.get(), first + y * stride, size_t{w} * 3);
    }
    if (rc == SPNG_EOI) rc = 0;  // the last row finalised the image
  }
  t_arena.reset();
  if (rc) return fail("PNG: {}", spng_strerror(rc));
  return std::span<const uint8_t>(t_png);
}

// The rectangle's first byte, once it is known to be encodable and inside the frame.
Result<const uint8_t*> locate(std::span<const uint8_t> rgb, uint32_t frame_width, capture::Rect rect) {
  if (rect.w == 0 || rect.h == 0 || rect.w > kMaxSide || rect.h > kMaxSide) {
    return fail("недопустимый размер прямоугольника {}x{}", rect.w, rect.h);
  }
  // Callers keep the rectangle inside the frame; a stray one is refused
  // rather than read past the buffer.
  const uint64_t stride = uint64_t{frame_width} * 3;
  const uint64_t end = (uint64_t{rect.y} + rect.h - 1) * stride + (uint64_t{rect.x} + rect.w) * 3;
  if (uint64_t{rect.x} + rect.w > frame_width || end > rgb.size()) {
    return fail("прямоугольник {}x{} на {},{} за пределами кадра", rect.w, rect.h, rect.x, rect.y);
  }
  return rgb.data() + (size_t{rect.y} * frame_width + rect.x) * 3;
}

std::vector<uint8_t> copy_of(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

Result<std::vector<uint8_t>> encode_rect(std::span<const uint8_t> rgb, uint32_t frame_width,
                                         capture::Rect rect) {
  auto first = locate(rgb, frame_width, rect);
  if (!first) return fail_with(first.error());
  const size_t stride = size_t{frame_width} * 3;
  auto jpeg = encode_jpeg(*first, stride, rect.w, rect.h);
  if (!jpeg) return fail_with(jpeg.error());
  if (uint64_t{rect.w} * rect.h <= kPngMaxPixels) {
    auto png = encode_png(*first, stride, rect.w, rect.h);  // a failure just leaves the JPEG
    if (png && png->size() < jpeg->size()) return copy_of(*png);
  }
  return copy_of(*jpeg);
}

Result<std::vector<uint8_t>> encode_rect_jpeg(std::span<const uint8_t> rgb, uint32_t frame_width,
                                              capture::Rect rect) {
  auto first = locate(rgb, frame_width, rect);
  if (!first) return fail_with(first.error());
  auto jpeg = encode_jpeg(*first, size_t{frame_width} * 3, rect.w, rect.h);
  if (!jpeg) return fail_with(jpeg.error());
  return copy_of(*jpeg);
}

Result<std::vector<uint8_t>> encode_rect_png(std::span<const uint8_t> rgb, uint32_t frame_width,
                                             capture::Rect rect) {
  auto first = locate(rgb, frame_width, rect);
  if (!first) return fail_with(first.error());
  auto png = encode_png(*first, size_t{frame_width} * 3, rect.w, rect.h);
  if (!png) return fail_with(png.error());
  return copy_of(*png);
}

}  // namespace tandro
