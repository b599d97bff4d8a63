/*
 * Logs the note under "ui" and stores it in the window state's файл field.
 */
#include "window/file_note.h"

#include <string>

#include "core/log.h"
#include "window/state.h"

namespace tandro::ui {

void set_file_note(std::string_view text) {
  log::out("ui", "{}", text);
  обновить_состояние([&](Состояние& s) { s.файл = std::string(text); });
}

}  // namespace tandro::ui
