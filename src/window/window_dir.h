// The window directory: the user's own data directory for the agent
// ($XDG_DATA_HOME/tandro, by default ~/.local/share/tandro), where the agent
// and its window process exchange small files (state, lock, raise, note).
#pragma once

#include <filesystem>
#include <optional>

namespace tandro::window_mac {

// Nothing when neither XDG_DATA_HOME nor HOME is set.
std::optional<std::filesystem::path> каталог();

}  // namespace tandro::window_mac
