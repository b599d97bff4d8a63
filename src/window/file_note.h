// The window's note about the last file received. Until the window state
// carries it, the note is a log line "[ui] {text}".
#pragma once

#include <string_view>

namespace tandro::ui {

void set_file_note(std::string_view text);

}  // namespace tandro::ui
