#include "screen/scroll.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace tandro::scroll {
namespace {

constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;

uint64_t rotl(uint64_t v, int s) { return (v << s) | (v >> (64 - s)); }
uint64_t mix(uint64_t h, uint64_t w) { return rotl((h ^ w) * kMul, 31); }

uint64_t load(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// A hash of one row for finding candidates: one 8-byte word of every 32
// (and the tail), in four independent chains so that the multiplies overlap.
// It only has to tell lines apart well enough to vote; every match is then
// confirmed byte by byte.
uint64_t hash_row(const uint8_t* p, size_t n) {
  uint64_t a = 1, b = 2, c = 3, d = 4;
  size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    a = mix(a, load(p + i));
    b = mix(b, load(p + i + 32));
    c = mix(c, load(p + i + 64));
    d = mix(d, load(p + i + 96));
  }
  for (; i + 8 <= n; i += 32) a = mix(a, load(p + i));
  if (n >= 8) a = mix(a, load(p + n - 8));
  return mix(mix(mix(mix(a, b), c), d), n);
}

struct Lines {
  std::vector<uint64_t> now, before;
};

Lines row_hashes(const Bytes& now, const Bytes& before, uint32_t width, capture::Rect area) {
  const size_t stride = size_t{width} * 3, off = size_t{area.x} * 3, n = size_t{area.w} * 3;
  Lines l;
  l.now.resize(area.h);
  l.before.resize(area.h);
  for (uint32_t i = 0; i < area.h; ++i) {
    const size_t at = (area.y + i) * stride + off;
    l.now[i] = hash_row(now.data() + at, n);
    l.before[i] = hash_row(before.data() + at, n);
  }
  return l;
}

// Column hashes over every fourth row: the picture is walked row by row,
// each column keeping its own chain, so memory is read in order and the
// chains run side by side.
Lines column_hashes(const Bytes& now, const Bytes& before, uint32_t width, capture::Rect area) {
  const size_t stride = size_t{width} * 3;
  Lines l;
  l.now.assign(area.w, 1);
  l.before.assign(area.w, 1);
  for (uint32_t y = area.y; y < area.y + area.h; y += 4) {
    const uint8_t* pn = now.data() + y * stride + size_t{area.x} * 3;
    const uint8_t* pb = before.data() + y * stride + size_t{area.x} * 3;
    for (uint32_t i = 0; i < area.w; ++i, pn += 3, pb += 3) {
      l.now[i] = mix(l.now[i], uint64_t{pn[0]} | uint64_t{pn[1]} << 8 | uint64_t{pn[2]} << 16);
      l.before[i] = mix(l.before[i], uint64_t{pb[0]} | uint64_t{pb[1]} << 8 | uint64_t{pb[2]} << 16);
    }
  }
  return l;
}

// The longest block [first, first + length) of new lines that are old lines
// moved by `offset` (new index - old index), confirmed by `same`, and how
// many of them changed in place.
struct Block {
  int64_t offset = 0;
  uint32_t first = 0, length = 0, gain = 0;
};

template <typename Same>
std::optional<Block> best_block(const Lines& l, Same same) {
  const int64_t n = static_cast<int64_t>(l.now.size());
  if (n <= int64_t{kMinGain}) return std::nullopt;

  // Old lines by content; content seen twice (blank lines) cannot vote.
  std::unordered_map<uint64_t, int64_t> where;
  where.reserve(static_cast<size_t>(n));
  for (int64_t j = 0; j < n; ++j) {
    auto [it, fresh] = where.emplace(l.before[j], j);
    if (!fresh) it->second = -1;
  }
  std::vector<uint32_t> votes(static_cast<size_t>(2 * n), 0);
  for (int64_t i = 0; i < n; ++i) {
    if (l.now[i] == l.before[i]) continue;
    const auto it = where.find(l.now[i]);
    if (it == where.end() || it->second < 0) continue;
    ++votes[static_cast<size_t>(i - it->second + n)];
  }
  const auto top = std::max_element(votes.begin(), votes.end());
  if (*top == 0) return std::nullopt;
  const int64_t offset = (top - votes.begin()) - n;

  Block best;
  uint32_t run = 0, gain = 0;
  for (int64_t i = std::max<int64_t>(0, offset); i < std::min(n, n + offset); ++i) {
    const int64_t j = i - offset;
    if (l.now[i] == l.before[j] && same(i, j)) {
      ++run;
      if (l.now[i] != l.before[i]) ++gain;
      if (gain > best.gain || (gain == best.gain && run > best.length))
        best = {offset, static_cast<uint32_t>(i + 1 - run), run, gain};
    } else {
      run = gain = 0;
    }
  }
  if (best.gain < kMinGain) return std::nullopt;
  return best;
}

}  // namespace

std::optional<Move> find_move(const Bytes& now, const Bytes& before, uint32_t width, capture::Rect area) {
  if (now.size() != before.size() || area.w == 0 || area.h == 0) return std::nullopt;
  const size_t stride = size_t{width} * 3;

  const auto rows = row_hashes(now, before, width, area);
  const auto same_row = [&](int64_t i, int64_t j) {
    const size_t off = size_t{area.x} * 3;
    return std::memcmp(now.data() + (area.y + i) * stride + off, before.data() + (area.y + j) * stride + off,
                       size_t{area.w} * 3) == 0;
  };
  if (auto b = best_block(rows, same_row)) {
    const uint32_t dst = area.y + b->first;
    return Move{area.x, static_cast<uint32_t>(dst - b->offset), area.x, dst, area.w, b->length};
  }

  const auto cols = column_hashes(now, before, width, area);
  const auto same_column = [&](int64_t i, int64_t j) {
    for (uint32_t y = area.y; y < area.y + area.h; ++y) {
      const uint8_t* a = now.data() + y * stride + (area.x + i) * 3;
      const uint8_t* b = before.data() + y * stride + (area.x + j) * 3;
      if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) return false;
    }
    return true;
  };
  if (auto b = best_block(cols, same_column)) {
    const uint32_t dst = area.x + b->first;
    return Move{static_cast<uint32_t>(dst - b->offset), area.y, dst, area.y, b->length, area.h};
  }
  return std::nullopt;
}

void apply_move(Bytes& picture, uint32_t width, const Move& m) {
  const size_t stride = size_t{width} * 3, n = size_t{m.width} * 3;
  auto line = [&](uint32_t r) {
    std::memmove(picture.data() + (m.dst_y + r) * stride + size_t{m.dst_x} * 3,
                 picture.data() + (m.src_y + r) * stride + size_t{m.src_x} * 3, n);
  };
  // Moving down, the lowest line goes first so that no source line is
  // overwritten before it is read; moving up or sideways, the top one.
  if (m.dst_y > m.src_y) {
    for (uint32_t r = m.height; r-- > 0;) line(r);
  } else {
    for (uint32_t r = 0; r < m.height; ++r) line(r);
  }
}

}  // namespace tandro::scroll
