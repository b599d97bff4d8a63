// The first of the agent's two places: the folder of the running executable.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace tandro::update {

// Path of the running executable. Error "путь к своему exe" when unknown.
Result<std::filesystem::path> own_exe();

// Tests stand a path of their own in for the running executable; an empty
// path returns to the real one.
void set_own_exe_for_tests(std::filesystem::path exe);

// A file beside the executable: its own path with the file name replaced.
Result<std::filesystem::path> beside_exe(std::string_view name);

}  // namespace tandro::update
