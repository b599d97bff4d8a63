#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tandro::files {
namespace {

std::unexpected<ReadError> read_error(int code) { return std::unexpected(ReadError{code, Error::from_errno(code)}); }

Result<void> write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_with(Error::from_errno(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<std::string, ReadError> read(const std::filesystem::path& path, size_t limit) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return read_error(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st;
  if (::fstat(fd, &st) != 0) return read_error(errno);
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(ReadError{EINVAL, Error("не обычный файл")});
  }
  auto too_large = [&] {
    return std::unexpected(ReadError{EFBIG, Error(fmt::format("файл больше {} байт", limit))});
  };
  if (static_cast<uintmax_t>(st.st_size) > limit) return too_large();

  // The file may grow while it is read: never take more than the limit.
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (data.size() + static_cast<size_t>(n) > limit) return too_large();
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_error(errno);
    break;
  }
  return data;
}

Result<void> write(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail_with(Error::from_errno(errno));
  if (auto w = write_all(fd, bytes); !w) {
    ::close(fd);
    return w;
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

Result<void> write_secret(const std::filesystem::path& path, std::string_view bytes) {
  // mkostemp creates the file with O_CREAT | O_EXCL and mode 0600: it never
  // follows a link and nobody else may open it, whatever the umask.
  std::string tmp = path.string() + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail_with(Error::from_errno(errno));
  auto give_up = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail_with(Error::from_errno(e));
  };
  if (::fchmod(fd, 0600) != 0) return give_up(errno);
  if (auto w = write_all(fd, bytes); !w) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return w;
  }
  if (::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail_with(Error::from_errno(e));
  }
  // rename replaces whatever is at path, a symbolic link included, without following it.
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
