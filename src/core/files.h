// File operations every module shares: bounded reads of regular files, whole
// writes, the write-to-temporary-then-rename pattern for polled state and for
// secrets, narrowing a file to 0600, directories created with 0777 before the
// umask.
#pragma once

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tandro::files {

// Reads at most this much unless the caller says otherwise: far above any
// file the agent keeps, so that a stray huge file cannot eat the memory.
inline constexpr size_t kDefaultReadLimit = 16 * 1024 * 1024;

// The whole content of a regular file of at most `limit` bytes. Anything else
// is refused without reading: a directory, a FIFO (opened without waiting for
// a writer), a device (a link to /dev/zero), a file larger than the limit.
// The error keeps errno: is_missing() tells a file that does not exist from
// one that cannot or may not be read.
struct ReadError {
  int code = 0;  // errno; EINVAL: not a regular file, EFBIG: larger than the limit
  Error error;
  bool missing() const { return code == ENOENT || code == ENOTDIR; }
};
std::expected<std::string, ReadError> read(const std::filesystem::path& path,
                                           size_t limit = kDefaultReadLimit);

// Replaces the file's content (created with 0666 before the umask).
Result<void> write(const std::filesystem::path& path, std::string_view bytes);

// Writes a temporary file beside path and renames it over path.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// A secret: written to a new file beside path that is created 0600 (never
// through a symbolic link, never readable by others at any moment), then
// renamed over path. A symbolic link at path is replaced, not followed.
Result<void> write_secret(const std::filesystem::path& path, std::string_view bytes);

// chmod 0600; the error is for the caller to report as a warning.
Result<void> narrow_to_owner(const std::filesystem::path& path);

// mkdir -p with mode 0777 (before the umask). Succeeds when the directory exists.
Result<void> create_dirs(const std::filesystem::path& dir);

}  // namespace tandro::files
