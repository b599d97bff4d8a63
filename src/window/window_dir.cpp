/*
 * Returns the user data directory as the window directory, or nothing when it has no location.
 */
#include "window/window_dir.h"

#include "places/data_dir.h"

namespace tandro::window_mac {

std::optional<std::filesystem::path> каталог() {
  auto dir = bind::user_data_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

}  // namespace tandro::window_mac
