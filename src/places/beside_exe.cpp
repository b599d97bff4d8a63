#include "places/beside_exe.h"

namespace tandro::update {

Result<std::filesystem::path> own_exe() {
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
