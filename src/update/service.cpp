/*
 * Builds and manages a systemd user unit that runs the agent with --autostart. current_inputs
 * gathers the executable path, the log directory and DISPLAY and XAUTHORITY; unit_text renders
 * them, escaping each value for the unit file's syntax. install writes the unit atomically and
 * re-enables it through `systemctl --user`, while uninstall disables and deletes it.
 * обновить_запись rewrites an existing unit only when its ExecStart line already names this
 * executable and the text would change.
 */
#include "update/service.h"

#include <algorithm>
#include <cstdlib>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "places/beside_exe.h"

namespace tandro::service {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // Unset and empty variables are treated alike.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool has_control(std::string_view s) {
  for (unsigned char c : s) {
    // Read as unsigned so UTF-8 bytes above 0x7f are not counted as control characters.
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A value of an assignment in a unit line: specifiers expand, so % doubles.
std::string percent_doubled(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    // "a%b" becomes "a%%b".
    if (c == '%') out += '%';
  }
  return out;
}

Result<UnitInputs> current_inputs() {
  auto agent = путь_агента();
  if (!agent) return fail_with(agent.error());
  auto logs = logs_dir();
  if (!logs) return fail_with(logs.error());
  // Either path failing fails the whole; the two display variables are optional.
  return UnitInputs{*agent, *logs, env("DISPLAY"), env("XAUTHORITY")};
}

}  // namespace

Result<std::filesystem::path> unit_path() {
  auto home = env("HOME");
  if (!home) return fail("нет HOME");
  return std::filesystem::path(*home) / ".config/systemd/user" / std::string(kUnit);
}

Result<std::string> путь_агента() {
  auto exe = update::own_exe();
  // own_exe's error is replaced by a fixed message.
  if (!exe) return fail("не узнать путь своего бинаря");
  return text::lossy_utf8(exe->string());
}

Result<std::filesystem::path> logs_dir() {
  // XAUTHORITY-style relative values are not trusted as locations: XDG_STATE_HOME counts only when
  // absolute, so "state" falls back to HOME/.local/state/tandro.
  if (auto state = env("XDG_STATE_HOME"); state && state->front() == '/') {
    return std::filesystem::path(*state) / "tandro";
  }
  auto home = env("HOME");
  if (!home) return fail("нет HOME");
  return std::filesystem::path(*home) / ".local/state/tandro";
}

// Produces a double-quoted word for a unit line: backslash, quote and \n \t \r get backslash
// escapes, other control bytes become \xNN, and % doubles; `a"$b` with dollars expanding becomes
// "a\"$$b".
std::string quoted_word(std::string_view s, bool expands_dollars) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '$': out += expands_dollars ? "$$" : "$"; break;
      case '%': out += "%%"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string exec_start(std::string_view agent) {
  const bool plain = std::none_of(agent.begin(), agent.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\' || c == '"' || c == '\'';
  });
  // A path without control bytes, backslashes or quotes is quoted directly.
  if (plain) return "ExecStart=" + quoted_word(agent, false) + " --autostart";
  // Otherwise the path reaches the shell only as $0, so its text never becomes part of the command
  // string; $$0 leaves a literal $0 after systemd's own expansion.
  return "ExecStart=/bin/sh -c \"exec \\\"$$0\\\" --autostart\" " + quoted_word(agent, true);
}

Result<std::string> unit_text(const UnitInputs& in) {
  const std::string out_log = (in.logs / "tandro-agent.out.log").string();
  const std::string err_log = (in.logs / "tandro-agent.err.log").string();
  // The output paths are taken to the end of their line, without escapes.
  if (has_control(out_log)) return fail("путь журнала с управляющим символом: {}", log::quote(out_log));
  std::string t;
  t += "[Unit]\n";
  t += "Description=Tandro agent\n";
  // Turns off start rate limiting so Restart=always keeps retrying.
  t += "StartLimitIntervalSec=0\n";
  t += "\n";
  t += "[Service]\n";
  t += "Type=simple\n";
  t += exec_start(in.agent) + "\n";
  if (in.display) t += "Environment=" + quoted_word("DISPLAY=" + *in.display, false) + "\n";
  if (in.xauthority) t += "Environment=" + quoted_word("XAUTHORITY=" + *in.xauthority, false) + "\n";
  t += "Restart=always\n";
  // An exit with status 0 is not restarted.
  t += "RestartPreventExitStatus=0\n";
  t += "RestartSec=10\n";
  // Stopping or restarting the unit signals only the main process, leaving its other processes
  // running.
  t += "KillMode=process\n";
  // append: takes the path to the end of the line, so only % needs doubling.
  t += "StandardOutput=append:" + percent_doubled(out_log) + "\n";
  t += "StandardError=append:" + percent_doubled(err_log) + "\n";
  t += "\n";
  t += "[Install]\n";
  t += "WantedBy=default.target\n";
  return t;
}

Result<process::Output> systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> all{"--user"};
  all.insert(all.end(), args.begin(), args.end());
  // A non-zero exit still returns Output; callers check success() themselves.
  auto out = process::run("systemctl", all);
  if (!out) return fail_with(out.error().context("systemctl не запустился"));
  return out;
}

Result<void> install() {
  auto in = current_inputs();
  if (!in) return fail_with(in.error());
  auto path = unit_path();
  if (!path) return fail_with(path.error());
  auto text = unit_text(*in);
  if (!text) return fail_with(text.error());
  const auto dir = path->parent_path();
  if (auto made = files::create_dirs(dir); !made) {
    return fail_with(made.error().context("создать " + dir.string()));
  }
  if (auto made = files::create_dirs(in->logs); !made) {
    return fail_with(made.error().context("создать " + in->logs.string()));
  }
  std::error_code ec;
  // A failure to restrict the log directory to its owner is ignored.
  std::filesystem::permissions(in->logs, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (auto w = files::write_atomic(*path, *text); !w) {
    return fail_with(w.error().context("записать " + path->string()));
  }
  // A unit loaded before is dropped and the new text read.
  (void)systemctl({"disable", "--now", std::string(kUnit)});
  (void)systemctl({"daemon-reload"});
  // --now both enables the unit for the login session and starts it.
  auto enabled = systemctl({"enable", "--now", std::string(kUnit)});
  if (!enabled) return fail_with(enabled.error());
  if (!enabled->success()) {
    return fail("systemctl --user enable не удался: {}", text::trim(text::lossy_utf8(enabled->err)));
  }
  log::out("service", "автозапуск включён (systemd, {})", path->string());
  return {};
}

Result<void> uninstall() {
  auto path = unit_path();
  if (!path) return fail_with(path.error());
  (void)systemctl({"disable", "--now", std::string(kUnit)});
  std::error_code ec;
  // symlink_status makes a dangling symlink count as present and get removed.
  if (std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) {
    std::filesystem::remove(*path, ec);
    if (ec) return fail_with(Error::from_code(ec).context("удалить " + path->string()));
    (void)systemctl({"daemon-reload"});
  }
  log::out("service", "автозапуск выключен (systemd)");
  return {};
}

bool установлена() {
  auto path = unit_path();
  if (!path) return false;
  std::error_code ec;
  // Presence of the file only; any error reads as not installed.
  return std::filesystem::exists(*path, ec);
}

bool работает() {
  auto out = systemctl({"is-active", "--quiet", std::string(kUnit)});
  // is-active --quiet answers by exit status alone; a systemctl that cannot run also reads as not
  // running.
  return out && out->success();
}

void обновить_запись() {
  auto in = current_inputs();
  auto path = unit_path();
  if (!in || !path) return;
  // A start outside the desktop session cannot tell the session's display;
  // the unit keeps what it has.
  if (!in->display) return;
  // A unit larger than 64 KiB is left alone.
  auto old = files::read(*path, 64 * 1024);
  if (!old) return;
  auto text = unit_text(*in);
  if (!text) return;
  // Only a unit of this very executable is brought up to date.
  if (old->find(exec_start(in->agent) + "\n") == std::string::npos) return;
  // An identical unit is not rewritten.
  if (*old == *text) return;
  if (files::write_atomic(*path, *text)) log::out("service", "запись автозапуска приведена к нынешней форме");
}

}  // namespace tandro::service
