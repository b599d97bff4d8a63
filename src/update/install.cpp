#include "update/install.h"

#include <unistd.h>

#include <mutex>

#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "places/beside_exe.h"
#include "update/service.h"
#include "update/update.h"

namespace tandro::update {
namespace {

std::mutex test_mutex;
pid_t test_pid = 0;
Waits test_waits;

// An extended regular expression that matches exactly this text.
std::string regex_literal(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string restart_command(const ScriptInputs& in) {
  const std::string exe = shell_quoted(in.exe.string());
  if (in.service_installed) {
    // systemd brings the agent up again after a kill on its own; the restart
    // also covers an update started by hand, where the process the script
    // stopped was not the service's.
    return "say 'подъём за службой'\n  systemctl --user restart " + std::string(service::kUnit) +
           " >/dev/null 2>&1\n";
  }
  // Without the service an agent started by hand may still hold the port and
  // the single-instance place (an update asked for with --self-update names
  // its own short-lived process, not that agent): everything still running
  // this executable's old code stops before the new version starts.
  return "say 'службы нет, поднимаю сам'\n  stop_all\n  ( setsid " + exe + " >/dev/null 2>&1 & ) || ( " + exe +
         " >/dev/null 2>&1 & )\n";
}

}  // namespace

void set_watchdog_for_tests(pid_t pid, Waits waits) {
  std::lock_guard lock(test_mutex);
  test_pid = pid;
  test_waits = waits;
}

std::string shell_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string watchdog_script(const ScriptInputs& in) {
  const std::string restart = restart_command(in);
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Сторож обновления Tandro. Пишется агентом, живёт до конца обновления.\n";
  s += "dir=" + shell_quoted(in.exe.parent_path().string()) + "\n";
  s += "exe=" + shell_quoted(in.exe.string()) + "\n";
  s += "new=\"$dir/tandro-agent.new\"\n";
  s += "old=\"$dir/tandro-agent.old\"\n";
  s += "health=\"$dir/tandro-health.txt\"\n";
  s += "failed=\"$dir/tandro-update.failed\"\n";
  s += "log=\"$dir/tandro-update.log\"\n";
  s += "want=" + shell_quoted(in.version) + "\n";
  s += "pid=" + std::to_string(in.pid) + "\n";
  s += "exe_pattern=" + shell_quoted("^" + regex_literal(in.exe.string())) + "\n";
  s += "stop_wait=" + std::to_string(in.waits.stop) + "\n";
  s += "health_wait=" + std::to_string(in.waits.health) + "\n";
  s += "settle=" + std::to_string(in.waits.settle) + "\n";
  s += "\n";
  s += "say() { printf '%s %s\\n' \"$(date -u +%Y-%m-%dT%H:%M:%SZ)\" \"$1\" >> \"$log\"; }\n";
  s += "\n";
  s += "say \"обновление до $want, начинаю\"\n";
  s += "if [ ! -f \"$new\" ]; then say \"нового файла нет, выхожу\"; exit 1; fi\n";
  s += "rm -f \"$old\"\n";
  s += "if ! cp -p \"$exe\" \"$old\"; then say \"не смог сохранить прежнюю версию, выхожу\"; exit 1; fi\n";
  s += "if ! mv -f \"$new\" \"$exe\"; then say \"не смог поставить новый файл — прежний на месте, выхожу\"; exit 1; "
       "fi\n";
  s += "say \"файл подменён, гашу прежний процесс\"\n";
  s += "rm -f \"$health\"\n";
  s += "kill \"$pid\" 2>/dev/null\n";
  s += "i=0\n";
  s += "while [ \"$i\" -lt \"$stop_wait\" ]; do\n";
  s += "  kill -0 \"$pid\" 2>/dev/null || break\n";
  s += "  sleep 1\n";
  s += "  i=$((i + 1))\n";
  s += "done\n";
  s += "kill -9 \"$pid\" 2>/dev/null\n";
  s += "stop_all() {\n";
  s += "  pkill -f \"$exe_pattern\" 2>/dev/null\n";
  s += "  i=0\n";
  s += "  while [ \"$i\" -lt \"$stop_wait\" ] && pgrep -f \"$exe_pattern\" >/dev/null 2>&1; do\n";
  s += "    sleep 1\n";
  s += "    i=$((i + 1))\n";
  s += "  done\n";
  s += "  pkill -9 -f \"$exe_pattern\" 2>/dev/null\n";
  s += "}\n";
  s += "restart() {\n  " + restart + "}\n";
  s += "restart\n";
  s += "ok=0\n";
  s += "i=0\n";
  s += "while [ \"$i\" -lt \"$health_wait\" ]; do\n";
  s += "  sleep 1\n";
  s += "  if [ -f \"$health\" ] && [ \"$(tr -d '[:space:]' < \"$health\")\" = \"$want\" ]; then ok=1; break; fi\n";
  s += "  i=$((i + 1))\n";
  s += "done\n";
  s += "if [ \"$ok\" = 1 ]; then\n";
  s += "  say \"новая версия $want отозвалась, обновление удалось\"\n";
  s += "  rm -f \"$old\"\n";
  s += "else\n";
  s += "  say \"новая версия не отозвалась — ОТКАТ\"\n";
  s += "  printf '%s\\n' \"$want\" >> \"$failed\"\n";
  s += "  mv -f \"$exe\" \"$dir/tandro-agent.failed\"\n";
  s += "  mv -f \"$old\" \"$exe\"\n";
  s += "  chmod 755 \"$exe\"\n";
  s += "  pkill -f \"$exe_pattern\"\n";
  s += "  sleep \"$settle\"\n";
  s += "  restart\n";
  s += "  say \"вернул прежнюю версию, $want больше не пробую\"\n";
  s += "fi\n";
  return s;
}

Result<void> install(const Manifest& m) {
  ScriptInputs in;
  auto exe = own_exe();
  if (!exe) return fail_with(exe.error().context("путь к своему бинарю"));
  in.exe = *exe;
  in.pid = ::getpid();
  in.service_installed = service::установлена();
  {
    std::lock_guard lock(test_mutex);
    if (test_pid != 0) {
      in.pid = test_pid;
      in.waits = test_waits;
    }
  }
  return install(m, std::move(in));
}

Result<void> install(const Manifest& m, ScriptInputs in) {
  // 1-2. Download and check; nothing is written before the sum matches.
  auto bytes = get_bytes(m.url, kMaxExecutable);
  if (!bytes) return fail_with(bytes.error());
  const std::string got = sha256_hex(*bytes);
  std::string want_sum(text::trim(m.sha256));
  for (char& c : want_sum) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (want_sum != got) return fail("сумма не сошлась: ждали {}, получили {}", text::trim(m.sha256), got);

  // 3-5. The new executable beside the running one.
  const auto dir = in.exe.parent_path();
  if (dir.empty()) return fail("папка бинаря");
  const auto fresh = dir / "tandro-agent.new";
  if (auto w = files::write(fresh, *bytes); !w) return fail_with(w.error().context("записать " + fresh.string()));
  std::error_code ec;
  std::filesystem::permissions(fresh, static_cast<std::filesystem::perms>(0755), std::filesystem::perm_options::replace,
                               ec);
  if (ec) return fail_with(Error::from_code(ec).context("сделать " + fresh.string() + " исполняемым"));

  // 6-7. The script.
  in.version = m.version;
  const auto script = dir / "tandro-update.sh";
  if (auto w = files::write(script, watchdog_script(in)); !w) {
    return fail_with(w.error().context("записать " + script.string()));
  }
  std::filesystem::permissions(script, static_cast<std::filesystem::perms>(0755),
                               std::filesystem::perm_options::replace, ec);
  if (ec) return fail_with(Error::from_code(ec).context("сделать сторожа исполняемым"));

  // 8. Only an agent started after this point can write the health file again.
  ::unlink((dir / "tandro-health.txt").c_str());

  // 9-10. The watchdog in a session of its own, its output in the error log.
  const auto err_log = (dir / "tandro-update.err.log").string();
  process::Detached io{err_log, err_log};
  if (auto started = process::start_detached("/bin/sh", {script.string()}, io); !started) {
    return fail_with(started.error().context("запустить сторожа обновления"));
  }
  return {};
}

}  // namespace tandro::update
