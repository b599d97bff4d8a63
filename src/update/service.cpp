#include "update/service.h"

#include <cstdlib>

namespace tandro::service {

Result<std::filesystem::path> plist_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return fail("нет HOME");
  return std::filesystem::path(home) / "Library/LaunchAgents" / (std::string(kLabel) + ".plist");
}

bool установлена() {
  auto path = plist_path();
  if (!path) return false;
  std::error_code ec;
  return std::filesystem::exists(*path, ec);
}

Result<process::Output> launchctl(const std::vector<std::string>& args) {
  auto out = process::run("launchctl", args);
  if (!out) return fail_with(out.error().context("launchctl не запустился"));
  return out;
}

bool работает() {
  auto out = launchctl({"list", std::string(kLabel)});
  return out && out->success();
}

}  // namespace tandro::service
