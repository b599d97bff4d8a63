// Small text helpers shared by every module: UTF-8 checks, trimming with the
// Unicode notion of white space, splitting into lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tandro::text {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool is_utf8(std::string_view s);

// Number of Unicode scalar values of valid UTF-8 text.
size_t count_chars(std::string_view s);

// Removes Unicode white space (ASCII blanks and controls 9-13, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at both ends.
std::string_view trim(std::string_view s);

// Splits at line feeds; a carriage return right before a line feed belongs to
// the line end. A final line feed does not start an empty last line.
std::vector<std::string_view> lines(std::string_view s);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace tandro::text
