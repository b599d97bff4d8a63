#include "core/log.h"

#include <unistd.h>

#include <algorithm>
#include <string>

namespace tandro::log {
namespace {

// Length of the valid UTF-8 sequence of two or more bytes at s[i]; 0 when
// there is none.
size_t utf8_sequence(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = at(0);
  const size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k)
    if ((at(k) & 0xC0) != 0x80) return 0;
  // Overlong forms, surrogates and code points above U+10FFFF.
  if (c == 0xE0 && at(1) < 0xA0) return 0;
  if (c == 0xED && at(1) >= 0xA0) return 0;
  if (c == 0xF0 && at(1) < 0x90) return 0;
  if (c == 0xF4 && at(1) >= 0x90) return 0;
  return len;
}

// U+0085, U+2028 and U+2029 end lines in some viewers of logs.
bool is_line_separator(std::string_view s, size_t i, size_t len) {
  const std::string_view seq = s.substr(i, len);
  return seq == "\xC2\x85" || seq == "\xE2\x80\xA8" || seq == "\xE2\x80\xA9";
}

}  // namespace

std::string quote(std::string_view outside, size_t limit) {
  const size_t shown = std::min(outside.size(), limit);
  std::string out;
  out.reserve(shown + 16);
  size_t i = 0;
  while (i < shown) {
    const unsigned char c = static_cast<unsigned char>(outside[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t len = c >= 0x80 ? utf8_sequence(outside, i) : 0;
    if (len != 0 && i + len <= shown && !is_line_separator(outside, i, len)) {
      out.append(outside.substr(i, len));
      i += len;
      continue;
    }
    if (len != 0 && i + len > shown) break;  // a character cut by the limit is left out whole
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\x{:02x}", c);
    }
    ++i;
  }
  if (i < outside.size()) out += fmt::format("… (ещё {} байт)", outside.size() - i);
  return out;
}

void line(std::FILE* stream, std::string_view text) {
  std::string buf;
  buf.reserve(text.size() + 1);
  buf.append(text);
  buf.push_back('\n');
  std::fwrite(buf.data(), 1, buf.size(), stream);
  std::fflush(stream);
}

void last_line(std::string_view text, int status) {
  // Both locks are kept until _exit: a thread that prints from now on waits
  // for a process that will not come back.
  ::flockfile(stdout);
  std::fflush(stdout);
  ::flockfile(stderr);
  std::string buf(text);
  buf.push_back('\n');
  std::fwrite(buf.data(), 1, buf.size(), stderr);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace tandro::log
