/*
 * Turns a command line into one action and an exit status. entry checks that every argument is
 * UTF-8, prints help when asked, and only then lets check_arguments reject unknown words before
 * the switch runs the mode pick_mode chose. Only the run mode also checks the value of --id. Each
 * mode that can fail hands its result to report, and the helpers below hold the modes whose whole
 * work fits in a few lines.
 */
#include "agent/entry.h"

#include <cstdio>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "agent/help.h"
#include "agent/modes.h"
#include "agent/run_mode.h"
#include "core/args.h"
#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "core/version.h"
#include "core/args.h"
#include "enrol/bind.h"
#include "enrol/secret.h"
#include "places/beside_exe.h"
#include "places/relay_config.h"
#include "rtc/selftest.h"
#include "screen/encoder_modes.h"
#include "update/service.h"
#include "update/update.h"
#include "update/update_state.h"
#include "window/messages.h"
#include "window/shell.h"
#include "window/single_instance.h"

namespace tandro::agent {
namespace {

// A failed mode's last line; the process ends right after it, so that no
// thread of the run mode can print below it.
int report(const Result<void>& r) {
  if (r) return 0;
  log::last_line("Error: " + r.error().with_causes(), 1);
}

// "--update-status": six lines, each label padded to 15 characters.
Result<void> update_status() {
  // Everything that can fail is fetched before the first row is printed, so this mode prints
  // either all six rows or only the error.
  auto exe = update::own_exe();
  if (!exe) return fail_with(exe.error());
  const bool installed = service::установлена();
  std::string state = update::состояние();
  auto row = [](std::string_view label, std::string_view value) {
    // Padding counts characters, not bytes: the labels are Cyrillic.
    std::string line(label);
    // "версия:" is 7 characters but 13 bytes, so it gets 8 spaces and its value starts at column
    // 15; "поднимут меня:" is 14 characters and gets one space, and a label of 15 or more
    // characters would get none.
    for (size_t n = text::count_chars(label); n < 15; ++n) line.push_back(' ');
    line.append(value);
    line.push_back('\n');
    std::fputs(line.c_str(), stdout);
  };
  row("версия:", kVersion);
  row("режим:", update::обновляться_самой() ? "сама" : "вручную");
  // An empty state string is shown as a phrase rather than as a blank value.
  row("состояние:", state.empty() ? "ничего не происходит" : state);
  row("автозапуск:", installed ? "есть" : "нет");
  row("поднимут меня:", installed ? "да" : "нет, подниму себя сам");
  row("мой файл:", exe->string());
  return {};
}

// When no running window could be raised, this picks the message: a missing service or one that is
// already running gets kNotRunning, and an installed but stopped service gets the note that
// starting it is a Windows mechanism. The exit status is 0 either way.
void show() {
  if (ui::поднять_окно()) return;
  if (!service::установлена() || service::работает()) {
    log::err("ui", "{}", ui::kNotRunning);
  } else {
    log::err("ui", "запуск службы — механизм Windows; на этой платформе его нет");
  }
}

Result<void> clear_password() {
  // The result carries a flag: true when a password was removed, false when none was set. Both
  // count as success; only an error fails the mode.
  auto removed = secret::clear();
  if (!removed) return fail_with(removed.error());
  if (*removed) {
    log::out("secret", "постоянный пароль снят: подключение снова только с кодом и подтверждением");
  } else {
    log::out("secret", "постоянного пароля и так не было");
  }
  return {};
}

}  // namespace

int entry(int argc, char** argv) {
  // Both run before any argument is looked at, so every mode, help included, starts after them.
  OPENSSL_init_ssl(0, nullptr);
  config::migrate_relay_address();

  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    args.emplace_back(argv[i]);
    // The check stops at the first bad argument and names its index, with the program itself
    // counted as 0.
    if (!text::is_utf8(args.back())) {
      return report(fail("аргумент {} не в UTF-8: агент понимает только UTF-8", i));
    }
  }

  // Nothing of a mode runs before the whole command line is understood.
  const Pick pick = pick_mode(args);
  // Help is printed before check_arguments runs, so "--help --typo" prints the table instead of an
  // error. "--window --help" still opens the window, because pick_mode tests --window first.
  if (pick.mode == Mode::help) {
    std::fputs(help_text().c_str(), stdout);
    return 0;
  }
  if (auto known = check_arguments(args); !known) return report(known);

  switch (pick.mode) {
    // Help has already returned above; this case only lets the switch name every mode.
    case Mode::help:
      break;
    case Mode::window:
      return report(window_mac::запустить(std::nullopt, true));
    case Mode::operator_window:
      return report(window_mac::запустить(pick.target, false));
    case Mode::service:
      return report(fail("режим --service — механизм службы Windows; на этой платформе автозапуск ведёт "
                         "launchd/systemd"));
    case Mode::show:
      show();
      return 0;
    case Mode::set_password:
      return report(secret::set_password());
    case Mode::clear_password:
      return report(clear_password());
    case Mode::version:
      std::printf("%.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
      return 0;
    case Mode::update_status:
      return report(update_status());
    case Mode::rtc_selftest: {
      // The URL is optional; without one the default STUN server is used.
      auto url = args::value(args, "--rtc-selftest");
      return report(rtc::selftest(url ? std::string(*url) : rtc::default_stun_url()));
    }
    case Mode::sas_status:
      log::out("sas", "Ctrl+Alt+Del — механизм Windows, на этой платформе его нет");
      return 0;
    case Mode::password_status:
      log::out("secret", "постоянный пароль {}", secret::is_set() ? "ЗАДАН" : "не задан");
      return 0;
    case Mode::probe_encoders:
      log::out("h264", "кодировщиков H.264 не найдено вовсе");
      return 0;
    case Mode::test_encode:
      return report(test_encode());
    case Mode::bench_region:
      return report(bench_region());
    case Mode::bench_synth:
      return report(fail("кодировщик H.264 на этой платформе пока не поддержан"));
    case Mode::install_service:
      return report(service::install());
    case Mode::uninstall_service:
      return report(service::uninstall());
    case Mode::check_update:
      update::report_update(false);
      return 0;
    case Mode::self_update:
      update::report_update(true);
      return 0;
    case Mode::bind:
      bind::cli_bind(args::value(args, "--bind"));
      return 0;
    case Mode::join:
      bind::cli_join(args::value(args, "--join"));
      return 0;
    case Mode::unbind:
      bind::cli_unbind();
      return 0;
    case Mode::bind_status:
      bind::cli_status();
      return 0;
    case Mode::run:
      // Only the run mode checks --id; every other mode ignores it.
      if (auto id = check_id(args); !id) return report(id);
      return report(run_mode(args));
  }
  return 0;
}

}  // namespace tandro::agent
