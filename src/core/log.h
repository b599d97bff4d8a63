// Tagged log lines: "[tag] text", one event per line. Progress goes to
// standard output, failures to standard error. Never pass a secret here.
#pragma once

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

namespace tandro::log {

// Writes one whole line with a single call so that lines of several threads
// do not interleave.
void line(std::FILE* stream, std::string_view text);

template <typename... Args>
void out(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
  line(stdout, fmt::format("[{}] {}", tag, fmt::format(f, std::forward<Args>(args)...)));
}

template <typename... Args>
void err(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
  line(stderr, fmt::format("[{}] {}", tag, fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace tandro::log
