#include "window/window_dir.h"

#include <cstdlib>

namespace tandro::window_mac {

std::optional<std::filesystem::path> каталог() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return std::filesystem::path(home) / "Library/Application Support/Tandro";
}

}  // namespace tandro::window_mac
