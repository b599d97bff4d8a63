#include "window/ui.h"

#include <unistd.h>

#include <cstdio>

#include "core/log.h"

namespace tandro::ui {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

std::string console_box(std::string_view number, std::string_view code, bool terminal) {
  std::string box = "┌─ Tandro " + repeat("─", 29) + "\n";
  box += "│ номер компьютера: " + std::string(number) + "\n";
  if (terminal) box += "│ код доступа:      " + std::string(code) + "\n";
  box += "└" + repeat("─", 38) + "\n";
  return box;
}

void show(std::string_view number, std::string_view code) {
  const std::string box = console_box(number, code, ::isatty(STDOUT_FILENO) == 1);
  std::fwrite(box.data(), 1, box.size(), stdout);
  std::fflush(stdout);
}

void set_note(const std::optional<std::string>& note) {
  if (note) log::out("ui", "{}", *note);
}

}  // namespace tandro::ui
