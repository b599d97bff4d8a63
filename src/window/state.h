// The window state: what the agent's window shows, kept in "state.json" in
// the window directory. The agent writes it, the window process polls it.
//
// Contract:
// - прочитать_состояние parses the file's text: unknown keys are ignored,
//   missing keys take their empty value; a key given twice, a value of the
//   wrong type or anything but an object makes the text unreadable.
// - текст_состояния writes the eight keys compactly in their fixed order.
// - обновить_состояние reads the file (an absent or unreadable file counts as
//   the empty state), applies the change and puts the result in place: a new
//   file under a unique temporary name, created 0600, renamed over
//   "state.json", so a reader never sees half a file. Updates within the
//   process are serialised, so two threads never drop each other's change.
//   The directory is created and kept 0700: the file holds the one-time code.
//   Failures are silent; the previous file stays. Nothing happens when the
//   window directory is unknown.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tandro::ui {

struct Состояние {
  std::string номер;
  std::string код;
  std::string версия;
  std::string организация;
  bool пароль = false;
  std::string сеанс;
  bool идёт = false;
  std::string файл;

  bool operator==(const Состояние&) const = default;
};

std::optional<Состояние> прочитать_состояние(std::string_view text);
std::string текст_состояния(const Состояние& s);

// The file within a directory; the window directory when none is given.
void обновить_состояние(const std::function<void(Состояние&)>& change);
void обновить_состояние_в(const std::filesystem::path& dir, const std::function<void(Состояние&)>& change);

// Creates the window directory (parents 0777 before the umask) and narrows
// the directory itself to 0700. False when it cannot be made.
bool завести_каталог(const std::filesystem::path& dir);

inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kSessionNoteFile = "session-note";

}  // namespace tandro::ui
