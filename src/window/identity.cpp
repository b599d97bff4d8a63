/*
 * Derives this machine's number by hashing its name, and draws a fresh six-digit code from the
 * kernel's entropy source. Both results are zero-padded decimal strings of fixed width.
 */
#include "window/identity.h"

#include <sys/random.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/process.h"
#include "core/text.h"

namespace tandro::ui {
namespace {

std::string machine_name() {
  if (const char* v = std::getenv("COMPUTERNAME")) return v;
  if (const char* v = std::getenv("HOSTNAME")) return v;
  auto out = process::run("hostname", {});
  // Output that is not UTF-8, or that trims to nothing, falls through to the fixed name.
  if (out && text::is_utf8(out->out)) {
    auto name = text::trim(out->out);
    if (!name.empty()) return std::string(name);
  }
  return "tandro";
}

}  // namespace

std::string machine_id_of(std::string_view name) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // The 64-bit hash is reduced to 0..999999999 and padded to nine digits, so a remainder of 42
  // prints as 000000042.
  return fmt::format("{:09}", h % 1'000'000'000ULL);
}

std::string machine_id() { return machine_id_of(machine_name()); }

std::string random_code() {
  unsigned char bytes[4];
  if (::getentropy(bytes, sizeof bytes) != 0) {
    std::fputs("система не выдала случайные числа для кода\n", stderr);
    std::exit(1);
  }
  // The four bytes form one 32-bit value with the first byte lowest; a remainder of 7 prints as
  // 000007.
  const uint32_t n = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                     uint32_t(bytes[3]) << 24;
  return fmt::format("{:06}", n % 1'000'000u);
}

}  // namespace tandro::ui
