// File operations every module shares: whole-file reads and writes, the
// write-to-temporary-then-rename pattern for polled state, narrowing a
// secret file to 0600, directories created with 0777 before the umask.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tandro::files {

// The whole file. The error keeps errno in `missing` form: is_missing() tells
// a file that does not exist from one that cannot be read.
struct ReadError {
  int code = 0;  // errno
  Error error;
  bool missing() const { return code == ENOENT || code == ENOTDIR; }
};
std::expected<std::string, ReadError> read(const std::filesystem::path& path);

// Replaces the file's content (created with 0666 before the umask).
Result<void> write(const std::filesystem::path& path, std::string_view bytes);

// Writes a temporary file beside path and renames it over path.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// chmod 0600; the error is for the caller to report as a warning.
Result<void> narrow_to_owner(const std::filesystem::path& path);

// mkdir -p with mode 0777 (before the umask). Succeeds when the directory exists.
Result<void> create_dirs(const std::filesystem::path& dir);

}  // namespace tandro::files
