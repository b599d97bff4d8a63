#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tandro::files {

std::expected<std::string, ReadError> read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return std::unexpected(ReadError{e, Error::from_errno(e)});
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(ReadError{e, Error::from_errno(e)});
    }
    break;
  }
  ::close(fd);
  return data;
}

Result<void> write(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail_with(Error::from_errno(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail_with(Error::from_errno(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail_with(Error::from_errno(errno));
  return {};
}

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  auto tmp = path;
  tmp += ".tmp";
  if (auto w = write(tmp, bytes); !w) return w;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail_with(Error::from_errno(e));
  }
  return {};
}

Result<void> narrow_to_owner(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) return fail_with(Error::from_errno(errno));
  return {};
}

Result<void> create_dirs(const std::filesystem::path& dir) {
  // Walk down from the root creating each missing level with 0777.
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (cur == cur.root_path()) continue;
    if (::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) return fail_with(Error::from_errno(errno));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fail_with(Error::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return fail_with(Error::from_errno(ENOTDIR));
  return {};
}

}  // namespace tandro::files
