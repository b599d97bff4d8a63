// Tagged log lines: "[tag] text", one event per line. Progress goes to
// standard output, failures to standard error. Never pass a secret here.
//
// Text that comes from outside (a viewer's message, a command-line value)
// goes through quote() before it reaches a line: a newline in it could
// otherwise forge a line of the agent's own, and a huge message would make a
// huge line.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tandro::log {

// How much of an outside text a log line shows, in bytes of the original.
inline constexpr size_t kQuoteLimit = 256;
// An error text may carry a piece of the input (a parser's "last read"); the
// error's own words need more room than a quote.
inline constexpr size_t kErrorQuoteLimit = 1024;

// The text as a log line may show it: control characters, the Unicode line
// separators and bytes that are not UTF-8 escaped (\n, \r, \t, \\, \xNN),
// cut after `limit` bytes with "… (ещё N байт)" saying how much was left out.
std::string quote(std::string_view outside, size_t limit = kQuoteLimit);

// Writes one whole line with a single call so that lines of several threads
// do not interleave.
void line(std::FILE* stream, std::string_view text);

// The process's last words: writes the line to standard error and ends the
// process with the status at once, so that no other thread can print after
// it. Standard output is flushed first; other threads that try to print
// meanwhile wait on the streams' locks until the process is gone.
[[noreturn]] void last_line(std::string_view text, int status);

template <typename... Args>
void out(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
  line(stdout, fmt::format("[{}] {}", tag, fmt::format(f, std::forward<Args>(args)...)));
}

template <typename... Args>
void err(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
  line(stderr, fmt::format("[{}] {}", tag, fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace tandro::log
