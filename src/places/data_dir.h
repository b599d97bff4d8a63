// The second of the agent's two places: the data directory. The machine-wide
// directory (a build setting, /var/lib/tandro by default) when it can be
// created and written, else the user's own data directory: $XDG_DATA_HOME/tandro,
// by default ~/.local/share/tandro.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace tandro::bind {

// The data directory, created if needed. Errors: "нет HOME", "завести {path}".
Result<std::filesystem::path> каталог();

// The same rule with the machine-wide directory given (tests point it into
// their own folder).
Result<std::filesystem::path> каталог_при(const std::filesystem::path& machine_wide);

// The user's own data directory for the agent, not created:
// $XDG_DATA_HOME/tandro when that variable holds an absolute path, else
// $HOME/.local/share/tandro. Error "нет HOME" when neither is there.
Result<std::filesystem::path> user_data_dir();

}  // namespace tandro::bind
