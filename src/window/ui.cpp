/*
 * Prints the agent's number and code on the console, seeds the window state file and spawns the
 * window process. It then keeps the session fields and the session-note file current. The window
 * process reads everything else from the window directory.
 */
#include "window/ui.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "core/version.h"
#include "enrol/bind.h"
#include "enrol/secret.h"
#include "places/beside_exe.h"
#include "window/state.h"
#include "window/window_dir.h"

extern char** environ;

namespace tandro::ui {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The window process: this executable with "--window", sharing the agent's
// standard streams. A thread of its own reaps it when it ends, so an ended
// window leaves no zombie behind.
void start_window() {
  auto exe = update::own_exe();
  if (!exe) {
    log::err("ui", "не узнать путь бинаря — окно не открыть, номер и код в консоли");
    return;
  }
  const std::string program = exe->string();
  char arg0[] = "tandro-agent";
  char arg1[] = "--window";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  // posix_spawn reports failure through its return value, not errno, hence strerror(rc).
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) {
    log::err("ui", "окно-помощник не запустился ({}); номер и код в консоли", std::strerror(rc));
    return;
  }
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

std::string console_box(std::string_view number, std::string_view code, bool terminal) {
  // Both rules are 39 characters wide: "┌─ Tandro " is 10 characters plus 29 dashes, and "└" is 1
  // plus 38.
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

  // The state is written before the window process is spawned, so its first poll already finds
  // this run's number and code.
  сбросить_состояние(number, code);
  start_window();
}

void сбросить_состояние(std::string_view number, std::string_view code) {
  const bool password = secret::is_set();
  const auto binding = bind::прочитать();
  // Two separate updates, each rereading the file: the first sets this run's identity, the second
  // clears the session fields.
  обновить_состояние([&](Состояние& s) {
    s.номер = number;
    s.код = code;
    s.версия = kVersion;
    s.организация = binding ? binding->организация : std::string();
    s.пароль = password;
  });
  обновить_состояние([](Состояние& s) {
    s.сеанс.clear();
    s.идёт = false;
    s.файл.clear();
  });
  записать_состояние_сеанса("");
}

void set_note(const std::optional<std::string>& note) {
  if (note) log::out("ui", "{}", *note);
  записать_состояние_сеанса(note.value_or(""));
  // The note file is written before the state. A session counts as going on exactly when a note is
  // given, even an empty one.
  обновить_состояние([&](Состояние& s) {
    s.сеанс = note.value_or("");
    s.идёт = note.has_value();
  });
}

void записать_состояние_сеанса(std::string_view text) {
  auto dir = window_mac::каталог();
  if (!dir || !завести_каталог(*dir)) return;
  (void)files::write(*dir / kSessionNoteFile, text);
}

}  // namespace tandro::ui
