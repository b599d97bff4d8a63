#include "agent/run_mode.h"

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent/viewer_server.h"
#include "agent/app_state.h"
#include "commands/clipboard.h"
#include "link/access.h"
#include "core/args.h"
#include "core/log.h"
#include "enrol/bind.h"
#include "link/connection.h"
#include "places/health.h"
#include "places/relay_config.h"
#include "screen/capture_loop.h"
#include "rtc/stack.h"
#include "screen/cursor_loop.h"
#include "update/service.h"
#include "update/update.h"
#include "update/update_state.h"
#include "window/identity.h"
#include "window/single_instance.h"
#include "window/ui.h"

namespace tandro::agent {
namespace {

ui::StartKind start_kind(const std::vector<std::string>& args) {
  if (args::has(args, "--autostart")) return ui::StartKind::autostart;
  if (args::has(args, "--service") || args::has(args, "--secure-helper") ||
      args::has(args, "--session-helper")) {
    return ui::StartKind::background;
  }
  return ui::StartKind::person;
}

}  // namespace

Result<void> run_mode(const std::vector<std::string>& args) {
  // 1. One agent per user.
  if (!ui::take_place_at_start(start_kind(args))) return {};

  // 2. Where the relay is; nothing for a local-only run.
  const std::optional<std::string> relay = куда_звонить(args);

  // 3. Registered with the account portal, a pending join finished.
  bind::обеспечить();
  const std::optional<bind::Привязка> binding = bind::прочитать();

  // 4. The computer number.
  std::string number;
  if (auto id = args::value(args, "--id")) {
    number = std::string(*id);
  } else if (binding) {
    number = binding->номер;
  } else {
    number = ui::machine_id();
  }

  // 5-6. The one-time code and the shared state.
  AppState app;
  app.code = std::make_shared<const std::string>(ui::random_code());
  app.consent_disabled = args::has(args, "--no-consent");
  if (app.consent_disabled) {
    log::err("consent", "ВНИМАНИЕ: подтверждение отключено, экран показывается без запроса");
  }

  // 8. The cursor loop, the clipboard watcher and the capture supervisor, on
  // threads of their own that live as long as the process.
  std::thread(cursor_loop, app, std::stop_token{}).detach();
  std::thread(clipboard::watch, app.bus, std::cref(link::СМОТРЯТ), std::stop_token{}).detach();
  std::thread(capture_supervisor, app, std::stop_token{}).detach();

  // 9. The number and the code for the person (the code only on a
  // terminal), then the number alone in the log.
  ui::show(number, *app.code);
  log::out("tandro", "номер этого компьютера: {}", number);

  // 10. Update chores.
  if (!args::has(args, "--session-helper")) {
    update::write_health();
    update::прибрать_состояние();
    service::обновить_запись();
    update::следить();
  }

  // One thread injects every operator's events, from the relay and the
  // local server alike: injection waits for the desktop (on X11 a round trip
  // per event; typing a character the keyboard lacks may wait for a spare key
  // to rest), which must not hold up the runtime's threads, and the desktop
  // takes one event at a time anyway.
  input::Injector injector;
  boost::asio::io_context io;

  // The direct channel's stack and its certificate, before any operator
  // waits for them.
  if (relay) rtc::prepare();

  // 11. The relay link, for the life of the process.
  if (relay) {
    link::LinkOptions options;
    options.injector = &injector;
    // The binding's secret goes into the hello; read once at start, as the number is.
    std::optional<std::string> secret;
    if (binding) secret = binding->секрет;
    options.binding_secret = [secret] { return secret; };
    boost::asio::co_spawn(io, link::dial_forever(*relay, number, app, options), boost::asio::detached);
  }

  // 12. The local viewer server, on a multi-threaded runtime.
  return serve_viewer(io, app, "127.0.0.1", "9000", injector);
}

}  // namespace tandro::agent
