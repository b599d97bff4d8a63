#include "window/file_note.h"

#include "core/log.h"

namespace tandro::ui {

void set_file_note(std::string_view text) { log::out("ui", "{}", text); }

}  // namespace tandro::ui
