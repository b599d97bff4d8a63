// The window directory: "$HOME/Library/Application Support/Tandro", where the
// agent and its window process exchange small files (state, lock, raise, note).
#pragma once

#include <filesystem>
#include <optional>

namespace tandro::window_mac {

// Nothing when HOME is not set.
std::optional<std::filesystem::path> каталог();

}  // namespace tandro::window_mac
