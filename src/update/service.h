// The login service: a systemd user unit "ru.tandro.agent.service" in
// "$HOME/.config/systemd/user" that starts the agent with "--autostart" at
// log-in and starts it again whenever it ends other than with status 0
// (ten seconds apart, without ever giving up).
//
// The unit names the running executable (quoted and escaped, so that any path
// stays one argument and is taken as it is), carries the desktop session's DISPLAY and XAUTHORITY so
// that capture works under it, and appends the agent's output to files under
// "$XDG_STATE_HOME/tandro" (by default "~/.local/state/tandro"), which only
// the user can read. `Restart=always` with `RestartPreventExitStatus=0`: the
// update's watchdog stops the agent with SIGTERM, which systemd counts as a
// clean end and `on-failure` would leave down. `KillMode=process`: the
// watchdog must outlive the agent it stops.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace tandro::service {

inline constexpr std::string_view kLabel = "ru.tandro.agent";
inline constexpr std::string_view kUnit = "ru.tandro.agent.service";

// "$HOME/.config/systemd/user/ru.tandro.agent.service"; error "нет HOME".
Result<std::filesystem::path> unit_path();

// The running executable; error "не узнать путь своего бинаря".
Result<std::string> путь_агента();

// "$XDG_STATE_HOME/tandro" when absolute, else "$HOME/.local/state/tandro".
Result<std::filesystem::path> logs_dir();

// What the unit is built from.
struct UnitInputs {
  std::string agent;
  std::filesystem::path logs;
  std::optional<std::string> display;
  std::optional<std::string> xauthority;
};

// The unit's text. Fails for a value that no unit line can carry (a line
// break or another control character in a log path).
Result<std::string> unit_text(const UnitInputs& in);

// One word of a unit line: double-quoted, with \, " and control characters
// escaped and % doubled; $ doubled too where the line expands variables
// (the arguments of ExecStart, not its program).
std::string quoted_word(std::string_view s, bool expands_dollars);

// The ExecStart line. systemd refuses a program path with a quote, a
// backslash or a control character; such a path is handed to /bin/sh as an
// argument instead, which execs it.
std::string exec_start(std::string_view agent);

Result<void> install();
Result<void> uninstall();

// The unit file exists. Never fails.
bool установлена();

// `systemctl --user is-active` says so. Never fails.
bool работает();

// Start-up: rewrites a unit of this very executable whose text is outdated.
void обновить_запись();

// Runs `systemctl --user ARGS`; failure to start it has the context
// "systemctl не запустился".
Result<process::Output> systemctl(const std::vector<std::string>& args);

}  // namespace tandro::service
