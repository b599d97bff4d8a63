/*
 * UTF-8 helpers built on one decoder that reads a single scalar value. It rejects truncated
 * sequences, bad continuation bytes, overlong forms, surrogates and values above U+10FFFF.
 * is_utf8, trim and lossy_utf8 all step through text with it. count_chars only counts bytes that
 * are not continuation bytes, and lines splits on line feeds without decoding.
 */
#include "core/text.h"

#include <cstdint>

namespace tandro::text {
namespace {

// Decodes one scalar value at s[i]; returns its length, or 0 when invalid.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const uint8_t c = b(0);
  const size_t left = s.size() - i;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // cont checks bounds first, so a sequence cut off by the end of the text is invalid instead of
  // reading past it.
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    cp = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    // E0 80 80 would decode to 0 in three bytes, an overlong form, so values below 0x800 are
    // refused, as are the UTF-16 surrogates D800 to DFFF.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    cp = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

bool is_space(char32_t c) {
  return (c >= 9 && c <= 13) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_utf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    // Fast path over ASCII runs.
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t count_chars(std::string_view s) {
  size_t n = 0;
  // Each byte outside the 10xxxxxx pattern starts a scalar value, so "é!" (C3 A9 21) counts 2.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  char32_t cp;
  while (begin < s.size()) {
    const size_t n = decode(s, begin, cp);
    // Trimming also stops at the first byte that does not decode, so such bytes are kept as
    // content.
    if (n == 0 || !is_space(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last scalar value.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    // If the backward step did not land on a sequence that ends exactly at end, the tail does not
    // decode cleanly and trimming stops there.
    const size_t n = decode(s, start, cp);
    if (n == 0 || start + n != end || !is_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Empty input gives no lines, and text ending in a line feed stops without adding an empty line.
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    size_t stop = nl == std::string_view::npos ? s.size() : nl;
    std::string_view line = s.substr(start, stop - start);
    // Only a carriage return before a found line feed is dropped; one on an unterminated last line
    // stays. For "a\r\nb" the result is "a", "b".
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t n = decode(s, i, cp);
    if (n == 0) {
      // Each undecodable byte becomes one U+FFFD and decoding restarts at the next byte, so C3
      // followed by 41 yields U+FFFD then A.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace tandro::text
