/*
 * Finds the running executable's path and builds paths of files in its folder. own_exe returns a
 * test override when one is set, else the target of /proc/self/exe, and beside_exe swaps the file
 * name of that path. The override sits under a mutex so a test may set or clear it while other
 * threads read it.
 */
#include "places/beside_exe.h"

#include <mutex>

namespace tandro::update {
namespace {

std::mutex override_mutex;
std::filesystem::path exe_override;

}  // namespace

void set_own_exe_for_tests(std::filesystem::path exe) {
  std::lock_guard lock(override_mutex);
  exe_override = std::move(exe);
}

Result<std::filesystem::path> own_exe() {
  {
    std::lock_guard lock(override_mutex);
    // An empty override means none is set, so the real path is looked up.
    if (!exe_override.empty()) return exe_override;
  }
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail_with(Error::from_code(ec).context("путь к своему exe"));
  return p;
}

Result<std::filesystem::path> beside_exe(std::string_view name) {
  auto exe = own_exe();
  if (!exe) return fail_with(exe.error());
  return exe->parent_path() / std::filesystem::path(std::string(name));
}

}  // namespace tandro::update
