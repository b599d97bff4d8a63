// The install step of an update and its watchdog script.
//
// The install step downloads the executable a verified manifest names, checks
// its SHA-256 (nothing is written before that), puts it beside the running
// executable as "tandro-agent.new", writes the watchdog "tandro-update.sh"
// and starts it with /bin/sh in a session of its own. The watchdog swaps the
// files, stops the old process, gets the new one started, waits for the new
// version's health file and rolls back when it does not come, listing the
// version in "tandro-update.failed".
//
// Every path and the version enter the script as single-quoted words (a
// single quote becomes '\''), and the pattern that stops processes of the
// executable is a quoted, escaped regular expression: no path or version text
// can change the script's commands.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "update/manifest.h"

namespace tandro::update {

inline constexpr size_t kMaxExecutable = 64 * 1024 * 1024;

// The script's waits in seconds; its own variables at the top, so that a test
// can shorten them without changing a command.
struct Waits {
  int stop = 20;    // for the old process to end after SIGTERM
  int health = 90;  // for the new version's health file
  int settle = 2;   // after stopping a failed version, before the restart
};

struct ScriptInputs {
  std::filesystem::path exe;  // the running executable
  pid_t pid = 0;              // the process that ran the install step
  std::string version;        // the version being installed
  bool service_installed = false;
  Waits waits;
};

// Tests hand the watchdog a process of their own to stop instead of this
// one, and shorter waits; pid 0 returns to the defaults.
void set_watchdog_for_tests(pid_t pid, Waits waits);

// A single-quoted shell word.
std::string shell_quoted(std::string_view s);

std::string watchdog_script(const ScriptInputs& in);

// The install step for this process; `in.exe`, `in.pid` and
// `in.service_installed` are filled in by the overload without them.
Result<void> install(const Manifest& m);
Result<void> install(const Manifest& m, ScriptInputs in);

}  // namespace tandro::update
