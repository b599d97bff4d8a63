#include "places/data_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/build_settings.h"
#include "core/files.h"

namespace tandro::bind {
namespace {

// Whether an empty file can be created in dir (and is then removed again).
bool writable(const std::filesystem::path& dir) {
  const auto probe = dir / ".tandro-write-test";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

}  // namespace

Result<std::filesystem::path> user_data_dir() {
  // The XDG rule: a relative value is no value.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "tandro";
  const char* home = std::getenv("HOME");
  if (home == nullptr) return fail("нет HOME");
  return std::filesystem::path(home) / ".local/share/tandro";
}

Result<std::filesystem::path> каталог_при(const std::filesystem::path& machine_wide) {
  if (files::create_dirs(machine_wide) && writable(machine_wide)) return machine_wide;

  auto dir = user_data_dir();
  if (!dir) return fail_with(dir.error());
  if (auto made = files::create_dirs(*dir); !made) {
    return fail_with(made.error().context("завести " + dir->string()));
  }
  return *dir;
}

Result<std::filesystem::path> каталог() {
  // A relative setting (test builds use one) is taken from the working directory.
  std::error_code ec;
  auto machine = std::filesystem::absolute(std::string(settings::machine_data_dir), ec);
  return каталог_при(ec ? std::filesystem::path(std::string(settings::machine_data_dir)) : machine);
}

}  // namespace tandro::bind
