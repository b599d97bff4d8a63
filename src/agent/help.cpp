/*
 * Holds the help table and lays it out as text. kRows is the single list of options: help_rows
 * exposes it to callers, and help_text formats it into two columns. Each meaning starts at column
 * 38, which is two spaces of indent plus kColumn.
 */
#include "agent/help.h"

#include <algorithm>

#include "core/text.h"

namespace tandro::agent {
namespace {

// Rows print in this order, which is not the order pick_mode tests them in.
constexpr HelpRow kRows[] = {
    {"--help, -h", "prints this table"},
    {"--version", "prints the version"},
    {"--update-status", "update mode, state, login service and the executable's path"},
    {"--set-password", "sets the permanent password (from TANDRO_PASSWORD, or asked twice without echo)"},
    {"--clear-password", "removes the permanent password"},
    {"--password-status", "says whether a permanent password is set"},
    {"--show", "asks a running agent to bring its window forward"},
    {"--sas-status", "says that Ctrl+Alt+Del is not sent on this platform"},
    {"--probe-encoders", "lists the hardware H.264 encoders (there are none here)"},
    {"--test-encode", "grabs the main display and times its conversion, then stops: no H.264 encoder"},
    {"--bench-region", "waits up to 40 s for motion on the main display, then stops: no H.264 encoder"},
    {"--bench-synth", "error: no H.264 encoder on this platform"},
    {"--service", "error: the login service is systemd's business here"},
    {"--install-service", "installs and starts the login service (a systemd user unit)"},
    {"--uninstall-service", "stops and removes the login service"},
    {"--check-update", "asks the update server for a newer signed version, installs nothing"},
    {"--self-update", "the same, and installs a newer version through the watchdog script"},
    {"--bind CODE", "enrols the machine into an organisation with a one-time binding code"},
    {"--join KEY", "remembers an organisation key and joins with it (retried at every start until it works)"},
    {"--unbind", "removes the machine's binding"},
    {"--bind-status", "says whether the machine is enrolled and in which organisation"},
    {"--window, --client-window", "the agent's own window (the agent starts it); wins over every other option"},
    {"--operator [NUMBER], tandro://...", "a window with the portal's viewer for another computer"},
    {"--rtc-selftest [URL]", "checks the direct channel's stack: candidates gathered against a STUN server (default: the public one)"},
    {"(no mode option)", "runs the agent: local viewer server on http://127.0.0.1:9000, relay link"},
    {"--connect URL", "relay address for this run (before tandro.conf)"},
    {"--listen", "local-only run when no relay address is configured"},
    {"--id NUMBER", "the computer number to announce (digits only)"},
    {"--no-consent", "never ask the person for consent (prints a warning)"},
    {"--autostart", "started by the login service: ends quietly when an agent already runs"},
    {"--session-helper, --secure-helper",
     "started by the system: runs even beside another agent; --session-helper skips the update chores"},
};

}  // namespace

// The span views a static array, so it stays valid for the life of the program.
std::span<const HelpRow> help_rows() { return kRows; }

std::string help_text() {
  std::string out = "usage: tandro-agent [option ...]\n\n";
  constexpr size_t kColumn = 36;
  for (const auto& row : kRows) {
    out += "  ";
    out += row.options;
    // A long list of options gets the meaning on a line of its own.
    const size_t width = text::count_chars(row.options);
    if (width + 2 > kColumn) {
      out += '\n';
      out.append(kColumn + 2, ' ');
    } else {
      out.append(kColumn - width, ' ');
    }
    out += row.meaning;
    out += '\n';
  }
  return out;
}

}  // namespace tandro::agent
