// Helpers shared by the fuzz targets: reading structured choices out of the
// fuzzer's bytes, and a check that stops the run (so the fuzzer records the
// input as a crash) when a property of the code under test does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <span>
#include <string_view>

#include <unistd.h>

#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace tandro::fuzz {

// Takes numbers from the front and byte runs from wherever the reader is;
// once the bytes run out every number is 0 and every run is empty.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(data, size) {}

  bool empty() const { return rest_.empty(); }
  size_t left() const { return rest_.size(); }

  uint8_t u8() { return static_cast<uint8_t>(take_number(1)); }
  uint16_t u16() { return static_cast<uint16_t>(take_number(2)); }
  uint32_t u32() { return static_cast<uint32_t>(take_number(4)); }
  bool flag() { return u8() & 1; }

  // Up to n bytes.
  std::span<const uint8_t> bytes(size_t n) {
    if (n > rest_.size()) n = rest_.size();
    auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }
  // A run whose length (up to max) is the next byte pair.
  std::span<const uint8_t> sized_bytes(size_t max) { return bytes(u16() % (max + 1)); }
  std::string_view text(std::span<const uint8_t> b) const {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  std::span<const uint8_t> rest() { return bytes(rest_.size()); }

 private:
  uint64_t take_number(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n && !rest_.empty(); ++i) {
      v = v << 8 | rest_.front();
      rest_ = rest_.subspan(1);
    }
    return v;
  }
  std::span<const uint8_t> rest_;
};

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tandro::fuzz

namespace tandro::fuzz {

// A folder of this process's own under the temporary directory, removed at
// a normal exit (afl-fuzz ends its runs with a kill, which leaves it).
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view name)
      : path_(std::filesystem::temp_directory_path() /
              (std::string(name) + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tandro::fuzz
