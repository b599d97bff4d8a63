// One file coming from the operator onto the machine (`files::Incoming`).
//
// The bytes go to a hidden temporary file in the target folder; only
// finish() gives the file its announced name, by a rename that never
// replaces anything. So a transfer that is cancelled, overflows, fails to
// write or is cut off leaves nothing that looks complete, and a crash of the
// agent mid-transfer leaves only the temporary name (".tandro-part-...").
// Destroying an unfinished Incoming removes its temporary file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tandro::files {

inline constexpr uint64_t kLargestIncoming = 209715200;  // 200 MiB
inline constexpr uint64_t kOverflowAllowance = 1024;
inline constexpr std::string_view kTemporaryPrefix = ".tandro-part-";

class Incoming {
 public:
  // The target folder from the desktop rule (file_names.h).
  static Result<Incoming> begin(std::string_view name, uint64_t size);
  // The same into the given folder, which is created if missing.
  static Result<Incoming> begin_in(const std::filesystem::path& folder, std::string_view name, uint64_t size);

  Incoming(Incoming&& other) noexcept;
  Incoming& operator=(Incoming&& other) noexcept;
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;
  ~Incoming();

  // Counts the bytes first: beyond the announced size (at least 1) plus 1024
  // fails with "прислано больше обещанного" and writes nothing; otherwise
  // writes them all, retrying interrupted and short writes (context
  // "запись в файл").
  Result<void> chunk(std::span<const uint8_t> bytes);

  // Closes the file and gives it its name; the final path, which differs
  // from the announced one only when that name was taken meanwhile. On
  // failure the temporary file is removed.
  Result<std::filesystem::path> finish();

  // Closes and removes the temporary file; errors are ignored.
  void abort();

  // The final file name (after cleaning and de-duplication), for messages.
  std::string name() const;
  const std::filesystem::path& target() const { return target_; }
  uint64_t announced() const { return announced_; }
  uint64_t received() const { return received_; }

 private:
  Incoming() = default;

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  uint64_t announced_ = 0;
  uint64_t received_ = 0;
  int fd_ = -1;
};

}  // namespace tandro::files
