// The window's note about the last file received: "[ui] {text}" on standard
// output and the "файл" field of the window state.
#pragma once

#include <string_view>

namespace tandro::ui {

void set_file_note(std::string_view text);

}  // namespace tandro::ui
