// The second of the agent's two places: the data directory. The machine-wide
// directory (a build setting) when it is writable, else
// "Library/Application Support/Tandro" under HOME.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace tandro::bind {

// The data directory, created if needed. Errors: "нет HOME", "завести {path}".
Result<std::filesystem::path> каталог();

// The same rule with the machine-wide directory given (tests point it into
// their own folder).
Result<std::filesystem::path> каталог_при(const std::filesystem::path& machine_wide);

}  // namespace tandro::bind
